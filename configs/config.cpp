#include "configs/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "configs/load_internal.h"
#include "pkg/base/uuid.h"
#include "configs/dump_kinds.h"

namespace configs {

// ---------------------------------------------------------------------------
// Record operations.

std::shared_ptr<const NAT> Config::GetNAT() const {
  if (nats.empty() || consul.addressFromServiceIface.empty()) return nullptr;
  auto it = nats.find(consul.addressFromServiceIface);
  return it == nats.end() ? nullptr : it->second;
}

namespace {

// oneOf accepts value when it equals one of the allowed texts exactly.
template <class Text, size_t N>
base::Error oneOf(std::string_view value, const std::array<Text, N>& allowed) {
  for (const auto& a : allowed) {
    if (value == a) return {};
  }
  return base::Errorf("must be one of: vals=[{}], actual={}", fmt::join(allowed, " "), value);
}

// An enabled jitter buffer addresses its slots with a 16-bit count and puts
// each packet into slot (sequence number mod count), so the count must be 1
// to 65535. A disabled one is never built and may carry any value. An absent
// record is reported by the field validation.
base::Error validateJitterBuffer(const std::shared_ptr<const JitterBufferConfig>& jb) {
  if (!jb || !jb->isEnabled) return {};
  if (jb->sizeInPackets < 1 || jb->sizeInPackets > 65535) {
    return base::Errorf("sizeInPackets must be from 1 to 65535, actual={}", jb->sizeInPackets);
  }
  return {};
}

}  // namespace

base::Error Config::Validate() const {
  if (auto err = validateDumps()) return base::Error::Wrap("validate dumps", err);
  if (auto err = validateJitterBuffer(lumo.videoJitterBuffer)) {
    return base::Error::Wrap("validate videoJitterBuffer", err);
  }
  if (auto err = validateJitterBuffer(lumo.screensharingJitterBuffer)) {
    return base::Error::Wrap("validate screensharingJitterBuffer", err);
  }
  return {};
}

base::Error Config::validateDumps() const {
  if (!dumps.enabled) return {};
  if (auto err = oneOf(dumps.writeMode, tdump::kWriteModes)) return base::Error::Wrap("validate writeMode", err);
  if (auto err = oneOf(dumps.dumpMode, tdump::kDumpModes)) return base::Error::Wrap("validate dumpMode", err);
  if (tdump::ParseWriteMode(dumps.writeMode) == tdump::WriteMode::kS3) {
    if (dumps.s3Bucket.empty()) return base::Error::New("empty s3 bucket for dumps");
    if (!s3.enabled) return base::Error::New("enable s3 for dumps");
  }
  if (dumps.kinds.empty()) return base::Error::New("empty kinds");
  for (const auto& kind : dumps.kinds) {
    auto parsed = tdump::ParseMediaKind(kind);
    if (!parsed.ok()) return base::Error::Wrap("validate kind", parsed.error());
  }
  return {};
}

bool ValidatePlatformName(std::string_view name) { return name == "web" || name == "mobile" || name == "default"; }

bool ValidateAutoInputQuality(const ScreenResolution& mediumFrom, const ScreenResolution& mediumTo,
                              const ScreenResolution& goodFrom, const ScreenResolution& goodTo) {
  return mediumFrom.Square() <= mediumTo.Square() && mediumTo.Square() <= goodFrom.Square() &&
         goodFrom.Square() <= goodTo.Square();
}

// ---------------------------------------------------------------------------
// Field validation. The walk follows the record's field order, so failures are
// listed in the order of the file's sections; each line names the field by its
// path ("Config.Platforms[0].Name") and the rule that failed.

namespace {

class FieldValidator {
 public:
  void Fail(const std::string& ns, std::string_view field, std::string_view tag) {
    failures_.push_back(
        fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", ns, field, tag));
  }

  // `required`: a number or duration non-zero, a text non-empty, a record or list present.
  template <class T>
  bool Required(const std::string& parent, std::string_view field, const T& value) {
    if (IsZero(value)) {
      Fail(parent + "." + std::string(field), field, "required");
      return false;
    }
    return true;
  }

  // A TCP port: lowest (0 where the listener may pick a free port) to 65535.
  void Port(const std::string& parent, std::string_view field, int64_t value, int64_t lowest) {
    if (value < lowest || value > 65535) Fail(parent + "." + std::string(field), field, "port");
  }

  // The lowest port of a range: `required`, and at most the highest port once
  // that one is given (an absent highest port is reported on its own).
  void LowestOfRange(const std::string& parent, std::string_view field, int64_t lowest, int64_t highest) {
    if (Required(parent, field, lowest) && highest != 0 && lowest > highest) {
      Fail(parent + "." + std::string(field), field, "ltefield");
    }
  }

  base::Error Finish() const {
    if (failures_.empty()) return {};
    return base::Errorf("missing required attributes {}", fmt::join(failures_, "\n"));
  }

 private:
  static bool IsZero(const std::string& v) { return v.empty(); }
  static bool IsZero(Duration v) { return v.count() == 0; }
  template <class I>
  requires std::is_arithmetic_v<I>
  static bool IsZero(I v) { return v == 0; }
  template <class T>
  static bool IsZero(const std::shared_ptr<const T>& v) {
    return v == nullptr;
  }
  template <class T>
  static bool IsZero(const std::optional<T>& v) {
    return !v.has_value();
  }

  std::vector<std::string> failures_;
};

// Entries of a `dive` list must exist: a null entry would be dereferenced by the
// code that reads the list.
template <class T>
void DiveRequired(FieldValidator& v, const std::string& parent, std::string_view field,
                  const std::optional<std::vector<std::shared_ptr<const T>>>& list,
                  void (*each)(FieldValidator&, const std::string&, const T&)) {
  if (!v.Required(parent, field, list)) return;
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string name = fmt::format("{}[{}]", field, i);
    const std::string ns = parent + "." + name;
    if (!(*list)[i]) {
      v.Fail(ns, name, "required");
      continue;
    }
    if (each) each(v, ns, *(*list)[i]);
  }
}

void ValidateSVCLayersConfigs(FieldValidator& v, const std::string& ns, const SVCLayersFromServerToClientsConfig& s) {
  v.Required(ns, "MediumQuality", s.medium);
  // Absent passes; present bands must not shrink from medium to good.
  if (s.auto_ &&
      !ValidateAutoInputQuality(s.auto_->medium.from, s.auto_->medium.to, s.auto_->good.from, s.auto_->good.to)) {
    v.Fail(ns + ".AutoQuality", "AutoQuality", "AutoInputQualityValidator");
  }
}

void ValidatePlatform(FieldValidator& v, const std::string& ns, const Platform& p) {
  if (v.Required(ns, "Name", p.name) && !ValidatePlatformName(p.name)) {
    v.Fail(ns + ".Name", "Name", "PlatformNameValidator");
  }
  v.Required(ns, "Speeds", p.speedsFromClientToServer);
  if (v.Required(ns, "SVCLayers", p.svcLayersFromServerToClients)) {
    ValidateSVCLayersConfigs(v, ns + ".SVCLayers", *p.svcLayersFromServerToClients);
  }
  v.Required(ns, "DefaultMosaicMaxTiles", p.defaultMosaicMaxTiles);
}

}  // namespace

base::Error ValidateFields(const Config& cfg) {
  FieldValidator v;
  const std::string root = "Config";

  v.Required(root + ".HTTP", "TLS", cfg.http.tls);

  if (cfg.http.isEnabled) v.Port(root + ".HTTP", "Port", cfg.http.port, 0);

  const std::string grpc = root + ".GRPC";
  if (v.Required(grpc, "Port", cfg.grpc.port)) v.Port(grpc, "Port", cfg.grpc.port, 1);
  v.Required(grpc, "MaxConcurrentStreams", cfg.grpc.maxConcurrentStreams);
  v.Required(grpc, "DefaultServerTimeout", cfg.grpc.defaultServerTimeout);
  v.Required(grpc, "DefaultClientTimeout", cfg.grpc.defaultClientTimeout);
  v.Required(grpc, "TLS", cfg.grpc.tls);

  const std::string gw = root + ".MKGateway";
  if (const auto& list = cfg.mediacontrollerGateway.addresses; v.Required(gw, "Addresses", list)) {
    // An empty list would pass here only to fail at start-up with nothing to dial.
    if (list->empty()) v.Fail(gw + ".Addresses", "Addresses", "min");
    for (size_t i = 0; i < list->size(); ++i) {
      v.Port(fmt::format("{}.Addresses[{}]", gw, i), "Port", (*list)[i].port, 1);
    }
  }
  v.Required(gw, "TLS", cfg.mediacontrollerGateway.tls);

  if (cfg.pprof.isEnabled) v.Port(root + ".Pprof", "Port", cfg.pprof.port, 0);

  const std::string lumo = root + ".Lumo";
  // A range whose lowest port lies above its highest would load and then fail
  // on the first session or audio-hub link that asks it for a port.
  v.LowestOfRange(lumo, "MinInternalUDPPort", cfg.lumo.minInternalUDPPort, cfg.lumo.maxInternalUDPPort);
  v.Required(lumo, "MaxInternalUDPPort", cfg.lumo.maxInternalUDPPort);
  v.LowestOfRange(lumo, "MinWebRtcPort", cfg.lumo.minWebrtcPort, cfg.lumo.maxWebrtcPort);
  v.Required(lumo, "MaxWebRtcPort", cfg.lumo.maxWebrtcPort);
  v.Required(lumo, "MaxPingTime", cfg.lumo.maxPingTime);
  v.Required(lumo, "VideoBufferSize", cfg.lumo.videoBufferSize);
  v.Required(lumo, "ReceiveVideoBufferSize", cfg.lumo.receiveVideoBufferSize);
  v.Required(lumo, "NackDelayBetweenResend", cfg.lumo.nackDelayBetweenResend);
  v.Required(lumo, "NackMaxDelayResend", cfg.lumo.nackMaxDelayResend);
  v.Required(lumo, "VideoJitterBuffer", cfg.lumo.videoJitterBuffer);
  v.Required(lumo, "ScreensharingJitterBuffer", cfg.lumo.screensharingJitterBuffer);

  const std::string hub = root + ".Audiohub";
  // The audio-hub link knows these two modes; any other would fail the first event.
  if (v.Required(hub, "ConnectMode", cfg.audiohub.connectMode) && cfg.audiohub.connectMode != "pc" &&
      cfg.audiohub.connectMode != "direct") {
    v.Fail(hub + ".ConnectMode", "ConnectMode", "oneof");
  }
  v.Required(hub, "PingTime", cfg.audiohub.pingTime);

  const std::string codecs = root + ".Codecs";
  v.Required(codecs, "OpusSettings", cfg.codecs.opusSettings);
  DiveRequired<CodecParams>(v, codecs, "TargetAudioCodecs", cfg.codecs.targetAudioCodecs, nullptr);
  DiveRequired<CodecParams>(v, codecs, "TargetVideoCodecs", cfg.codecs.targetVideoCodecs, nullptr);

  DiveRequired<Platform>(v, root, "Platforms", cfg.platforms, &ValidatePlatform);

  if (cfg.s3.enabled) {
    const std::string s3 = root + ".S3";
    for (const auto& [field, value] : {std::pair<std::string_view, const std::string*>{"ApiURL", &cfg.s3.apiUrl},
                                       {"AccessKey", &cfg.s3.accessKey},
                                       {"SecretKey", &cfg.s3.secretKey}}) {
      if (value->empty()) v.Fail(s3 + "." + std::string(field), field, "required_if");
    }
  }
  return v.Finish();
}

// ---------------------------------------------------------------------------
// Loading.

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

base::Result<Config> Load(std::string_view yamlText, const EnvLookup& env) {
  Config cfg;
  cfg.serviceNodeID = base::NewUUID();
  // Defaults are the member initializers of the record.

  if (auto err = internal::DecodeYAML(yamlText, &cfg)) {
    return base::Errorf("unable to decode yaml into config struct, {}", err.message());
  }
  // A version written in the file is what was deployed; the variable only fills in.
  const std::string fileVersion = cfg.serviceVersion;
  if (auto err = internal::ApplyEnv(env, &cfg)) {
    return base::Errorf("unable to decode env into config struct, {}", err.message());
  }
  if (!fileVersion.empty()) cfg.serviceVersion = fileVersion;

  if (auto err = cfg.Validate()) return base::Error::Wrap("validate config", err);
  if (auto err = ValidateFields(cfg)) return err;
  return cfg;
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, SystemErrorText(errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::Errorf("read {}: {}", path, SystemErrorText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

base::Result<Config> LoadYAML(std::string_view yamlText, const EnvLookup& env) { return Load(yamlText, env); }

base::Result<Config> LoadFile(const std::string& path, const EnvLookup& env) {
  auto data = ReadWholeFile(path);
  if (!data.ok()) return data.error();
  return Load(*data, env);
}

const base::Error ErrHelp = base::Error::New("flag: help requested");

base::Result<std::string> ParseConfigFlag(int argc, const char* const argv[]) {
  std::string value;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: {}", arg);
    std::optional<std::string_view> inlineValue;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "config") {
      if (inlineValue) {
        value = std::string(*inlineValue);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return base::Errorf("flag needs an argument: -{}", name);
      }
      continue;
    }
    if (name == "help" || name == "h") return ErrHelp;
    return base::Errorf("flag provided but not defined: -{}", name);
  }
  return value;
}

std::string Usage(std::string_view program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tconf yaml for use\n", program);
}

base::Result<Config> NewConfig(int argc, const char* const argv[]) { return NewConfig(argc, argv, ProcessEnv()); }

base::Result<Config> NewConfig(int argc, const char* const argv[], const EnvLookup& env) {
  auto path = ParseConfigFlag(argc, argv);
  if (!path.ok()) {
    const std::string program = argc > 0 ? argv[0] : "sfu";
    if (path.error().Is(ErrHelp)) {
      std::fputs(Usage(program).c_str(), stderr);
      std::exit(0);
    }
    std::fprintf(stderr, "%s\n%s", path.error().message().c_str(), Usage(program).c_str());
    std::exit(2);
  }
  if (path->empty()) return base::Error::New("empty config flag");
  return LoadFile(*path, env);
}

}  // namespace configs
