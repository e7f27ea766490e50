// YAML reader of the configuration.
//
// The rules follow the decoder the platform's other services use, so one file
// means the same everywhere:
//   - a present key replaces the value (false, 0 and "" included); an absent key
//     keeps the default; unknown keys are ignored, but listed with their path and
//     line so that start-up can warn about them (a typo such as `prot:` would
//     otherwise leave the default in force without a word); merge keys ("<<")
//     are followed;
//   - null clears records held by reference, lists and maps, and leaves every
//     other value as it was;
//   - a value of the wrong kind is a type error; all type errors are collected and
//     reported together with their lines and keys;
//   - the readers of the value types (sizes, resolutions, SVC tokens, gateway
//     addresses) stop the load at their first error, with their own message
//     behind the line and the key;
//   - durations must be written as text with a unit: a bare number is refused.

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <concepts>
#include <limits>
#include <map>
#include <optional>

#include "configs/load_internal.h"

namespace configs::internal {
namespace {

class Decoder;

// Schema<T> lists the YAML keys of record T (Fields) and names it in errors.
template <class T>
struct Schema;

int Line(const YAML::Node& n) { return n.Mark().line + 1; }

bool IsPlainNull(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> PlainBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An integer in YAML syntax: optional sign, then decimal digits, or 0x / 0o / 0b
// digits. Returns the magnitude and the sign; nullopt when not an integer or when
// the magnitude does not fit 64 bits.
struct YamlInt {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<YamlInt> ParseYamlInt(std::string_view s) {
  YamlInt r;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    r.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : (s[1] == 'o' ? 8 : 2);
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    if (r.magnitude > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    r.magnitude = r.magnitude * base + d;
  }
  return r;
}

bool LooksLikeInt(std::string_view s) {
  // Integers too large for 64 bits are still integers to the schema.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return ParseYamlInt(s).has_value();
  }
  return true;
}

std::optional<double> ParseYamlFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  bool digits = false;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool exp = false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, exp = true;
    if (!exp) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// The resolved YAML tag of a node in short form ("!!str", "!!int", ...).
std::string ShortTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& tag = n.Tag();
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  if (tag.rfind(kCore, 0) == 0) return "!!" + tag.substr(kCore.size());
  if (tag != "?") return "!!str";  // quoted, or a tag of our own that we do not resolve
  const std::string& v = n.Scalar();
  if (IsPlainNull(v)) return "!!null";
  if (PlainBool(v)) return "!!bool";
  if (LooksLikeInt(v)) return "!!int";
  if (ParseYamlFloat(v)) return "!!float";
  return "!!str";
}

class Decoder {
 public:
  // The keys no record asked for, in file order.
  std::vector<UnknownKey> TakeUnknownKeys() {
    std::vector<UnknownKey> keys;
    keys.reserve(unknown_.size());
    for (auto& [pos, key] : unknown_) keys.push_back(std::move(key));
    unknown_.clear();
    return keys;
  }

  base::Error Finish() const {
    if (fatal_) return fatal_;
    if (typeErrors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : typeErrors_) text += "\n  " + e;
    return base::Error::New(std::move(text));
  }

  bool Stopped() const { return static_cast<bool>(fatal_); }

  void Fatal(base::Error err) {
    if (!fatal_) fatal_ = std::move(err);
  }

  void TypeError(const YAML::Node& n, std::string_view into, std::string_view reason = {}) {
    std::string e = fmt::format("{}: cannot unmarshal {}", Where(n), ShortTag(n));
    if (n.IsScalar()) e += fmt::format(" `{}`", n.Scalar());
    e += fmt::format(" into {}", into);
    if (!reason.empty()) e += fmt::format(": {}", reason);
    typeErrors_.push_back(std::move(e));
  }

  // Decodes the value of key in mapping m onto out; an absent key leaves out as is.
  template <class T>
  void Field(const YAML::Node& m, std::string_view key, T& out) {
    if (!known_.empty()) known_.back().push_back(key);
    if (Stopped()) return;
    if (auto value = Find(m, key, 0)) {
      PathScope scope(*this, key);
      Decode(*value, out);
    }
  }

  // Checks that n is a mapping with unique keys before its fields are read.
  bool Mapping(const YAML::Node& n, std::string_view into) {
    if (!n.IsMap()) {
      TypeError(n, into);
      return false;
    }
    std::vector<std::pair<std::string, int>> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& k = it->first.Scalar();
      for (const auto& [name, line] : seen) {
        if (name == k) {
          PathScope scope(*this, k);
          Fatal(base::Errorf("yaml: {}: mapping key {} already defined at line {}", Where(it->first),
                             utils::GoQuote(k), line));
          return false;
        }
      }
      seen.emplace_back(k, Line(it->first));
    }
    return true;
  }

  // ---- scalars

  void Decode(const YAML::Node& n, bool& out) {
    if (n.IsNull()) return;
    const std::string tag = ShortTag(n);
    if (tag == "!!bool") {
      if (auto b = PlainBool(n.Scalar())) {
        out = *b;
        return;
      }
    } else if (tag == "!!str" && n.Tag() == "?") {
      // The YAML 1.1 forms, still common in hand-written files.
      const std::string& v = n.Scalar();
      if (v == "y" || v == "Y" || v == "yes" || v == "Yes" || v == "YES" || v == "on" || v == "On" || v == "ON") {
        out = true;
        return;
      }
      if (v == "n" || v == "N" || v == "no" || v == "No" || v == "NO" || v == "off" || v == "Off" || v == "OFF") {
        out = false;
        return;
      }
    }
    TypeError(n, "bool");
  }

  void Decode(const YAML::Node& n, std::string& out) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "string");
    out = n.Scalar();
  }

  void Decode(const YAML::Node& n, double& out) {
    if (n.IsNull()) return;
    const std::string tag = ShortTag(n);
    if (tag == "!!int" || tag == "!!float") {
      const auto v = ParseYamlFloat(n.Scalar());
      if (v && std::isfinite(*v)) {
        out = *v;
        return;
      }
      if (auto i = ParseYamlInt(n.Scalar())) {
        out = static_cast<double>(i->magnitude) * (i->negative ? -1 : 1);
        return;
      }
    }
    TypeError(n, "float64");
  }

  template <std::integral I>
  requires(!std::same_as<I, bool>) void Decode(const YAML::Node& n, I& out) {
    if (n.IsNull()) return;
    const std::string_view name = IntName<I>();
    if (ShortTag(n) != "!!int") return TypeError(n, name);
    const auto v = ParseYamlInt(n.Scalar());
    if (!v) return TypeError(n, name);
    if (v->negative) {
      if (std::is_unsigned_v<I> && v->magnitude != 0) return TypeError(n, name);
      const auto limit = static_cast<uint64_t>(std::numeric_limits<I>::max()) + 1;
      if (v->magnitude > limit) return TypeError(n, name);
      out = static_cast<I>(-static_cast<int64_t>(v->magnitude - 1) - 1);
      return;
    }
    if (v->magnitude > static_cast<uint64_t>(std::numeric_limits<I>::max())) return TypeError(n, name);
    out = static_cast<I>(v->magnitude);
  }

  void Decode(const YAML::Node& n, Duration& out) {
    if (n.IsNull()) return;
    if (ShortTag(n) != "!!str") return TypeError(n, "time.Duration");
    auto d = utils::ParseDuration(n.Scalar());
    if (!d.ok()) return TypeError(n, "time.Duration", d.error().message());
    out = *d;
  }

  // ---- value types with their own readers

  void Decode(const YAML::Node& n, DataSize& out) { ReadText(n, out, utils::ParseDataSize); }
  void Decode(const YAML::Node& n, ScreenResolution& out) { ReadText(n, out, utils::ParseScreenResolution); }

  void Decode(const YAML::Node& n, SVCLayers& out) {
    if (n.IsNull()) return;
    if (n.IsMap()) {
      // Also accepted as {sid: N, tid: N}.
      if (!Mapping(n, "configs.SVCLayers")) return;
      SVCLayers v = out;
      Record(n, [&] {
        Field(n, "sid", v.sid);
        Field(n, "tid", v.tid);
      });
      if (Stopped()) return;
      if (v.sid > 2 || v.tid > 2) return Fatal(Located(n, base::Error::New("error set layers")));
      out = v;
      return;
    }
    ReadText(n, out, ParseSVCLayers);
  }

  void Decode(const YAML::Node& n, GatewayAddresses& out) {
    if (n.IsNull()) {
      out = std::nullopt;
      return;
    }
    if (n.IsScalar()) {
      // A scalar holds the same JSON array as the environment variable.
      if (auto err = UnmarshalText(n.Scalar(), &out)) Fatal(Located(n, err));
      return;
    }
    if (!n.IsSequence()) return TypeError(n, "configs.GatewayAddresses");
    std::vector<GatewayAddress> list;
    size_t index = 0;
    for (const auto& entry : n) {
      PathScope scope(*this, index++);
      if (entry.IsNull()) {
        TypeError(entry, "configs.GatewayAddress");
        continue;
      }
      GatewayAddress addr;
      Decode(entry, addr);
      list.push_back(std::move(addr));
    }
    out = std::move(list);
  }

  // ---- containers

  void Decode(const YAML::Node& n, std::vector<std::string>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsSequence()) return TypeError(n, "[]string");
    std::vector<std::string> list;
    size_t index = 0;
    for (const auto& entry : n) {
      PathScope scope(*this, index++);
      std::string v;
      Decode(entry, v);
      list.push_back(std::move(v));
    }
    out = std::move(list);
  }

  void Decode(const YAML::Node& n, std::map<std::string, std::shared_ptr<const NAT>>& out) {
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!Mapping(n, "map[string]*configs.NAT")) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) {
        TypeError(it->first, "string");
        continue;
      }
      std::shared_ptr<const NAT> entry;
      PathScope scope(*this, it->first.Scalar(), /*bracketed=*/true);
      Decode(it->second, entry);
      out[it->first.Scalar()] = std::move(entry);
    }
  }

  template <class T>
  void Decode(const YAML::Node& n, std::optional<std::vector<std::shared_ptr<const T>>>& out) {
    if (n.IsNull()) {
      out = std::nullopt;
      return;
    }
    if (!n.IsSequence()) return TypeError(n, fmt::format("[]*{}", Schema<T>::kName));
    std::vector<std::shared_ptr<const T>> list;
    size_t index = 0;
    for (const auto& entry : n) {
      PathScope scope(*this, index++);
      std::shared_ptr<const T> v;
      Decode(entry, v);
      list.push_back(std::move(v));  // a null entry stays null; validation reports it
    }
    out = std::move(list);
  }

  // A record held by reference: created when its key is written.
  template <class T>
  void Decode(const YAML::Node& n, std::shared_ptr<const T>& out) {
    if (n.IsNull()) {
      out.reset();
      return;
    }
    auto v = out ? std::make_shared<T>(*out) : std::make_shared<T>();
    if (!Mapping(n, Schema<T>::kName)) return;
    Record(n, [&] { Schema<T>::Fields(*this, n, *v); });
    out = std::move(v);
  }

  // A record held directly.
  template <class T>
  void Decode(const YAML::Node& n, T& out) {
    if (n.IsNull()) return;
    if (!Mapping(n, Schema<T>::kName)) return;
    Record(n, [&] { Schema<T>::Fields(*this, n, out); });
  }

 private:
  // Extends the key path for the duration of a scope: ".key" for a record's
  // field, "[i]" for a list entry, "[key]" for a map entry (host addresses hold
  // dots of their own).
  class PathScope {
   public:
    PathScope(Decoder& d, std::string_view key, bool bracketed = false) : d_(d), mark_(d.path_.size()) {
      if (bracketed) {
        d_.path_ += fmt::format("[{}]", key);
      } else {
        if (!d_.path_.empty()) d_.path_ += '.';
        d_.path_ += key;
      }
    }
    PathScope(Decoder& d, size_t index) : d_(d), mark_(d.path_.size()) { d_.path_ += fmt::format("[{}]", index); }
    ~PathScope() { d_.path_.resize(mark_); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    Decoder& d_;
    size_t mark_;
  };

  // "line N: the.key", or "line N" for the document itself.
  std::string Where(const YAML::Node& n) const {
    if (path_.empty()) return fmt::format("line {}", Line(n));
    return fmt::format("line {}: {}", Line(n), path_);
  }

  // A reader's error behind the line and key of the value it refused.
  base::Error Located(const YAML::Node& n, const base::Error& err) const {
    return base::Error::Wrap("yaml: " + Where(n), err);
  }

  // Reads the fields of record n (fields calls Field for every key the record
  // knows), then lists the keys of n that none of them asked for.
  template <class Fields>
  void Record(const YAML::Node& n, Fields&& fields) {
    known_.emplace_back();
    fields();
    const std::vector<std::string_view> known = std::move(known_.back());
    known_.pop_back();
    if (Stopped()) return;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      const std::string& key = it->first.Scalar();
      if (key == "<<" && it->first.Tag() == "?") continue;  // merge key, followed by Find
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      // A record reached twice through an alias is reported once, at its first path.
      const int pos = it->first.Mark().pos;
      if (unknown_.count(pos) != 0) continue;
      PathScope scope(*this, key);
      unknown_.emplace(pos, UnknownKey{path_, Line(it->first)});
    }
  }

  // The value of key in mapping m. Merge keys ("<<: *base", or a list of bases)
  // are followed, the way operators share blocks between platforms; keys written
  // directly win, then the bases in the order listed.
  static std::optional<YAML::Node> Find(const YAML::Node& m, std::string_view key, int depth) {
    if (!m.IsMap() || depth > 16) return std::nullopt;
    std::optional<YAML::Node> merge;
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (!it->first.IsScalar()) continue;
      if (it->first.Scalar() == key) return it->second;
      if (it->first.Scalar() == "<<" && it->first.Tag() == "?") merge = it->second;
    }
    if (!merge) return std::nullopt;
    if (merge->IsMap()) return Find(*merge, key, depth + 1);
    if (merge->IsSequence()) {
      for (const auto& base : *merge) {
        if (auto v = Find(base, key, depth + 1)) return v;
      }
    }
    return std::nullopt;
  }

  // A value read from the scalar's text (a YAML number counts as its digits); the
  // reader's error stops the load.
  template <class T, class Parse>
  void ReadText(const YAML::Node& n, T& out, Parse parse) {
    if (n.IsNull()) return;
    if (!n.IsScalar()) return TypeError(n, "string");
    auto v = parse(n.Scalar());
    if (!v.ok()) return Fatal(Located(n, v.error()));
    out = *v;
  }

  template <class I>
  static constexpr std::string_view IntName() {
    if constexpr (std::same_as<I, uint8_t>) return "uint8";
    if constexpr (std::same_as<I, uint16_t>) return "uint16";
    if constexpr (std::same_as<I, uint32_t>) return "uint32";
    if constexpr (std::same_as<I, uint64_t>) return "uint64";
    return "int";
  }

  base::Error fatal_;
  std::vector<std::string> typeErrors_;
  std::string path_;                                 // of the value being decoded: "grpc.tls.certFile"
  std::vector<std::vector<std::string_view>> known_;  // keys asked for, per record being read
  std::map<int, UnknownKey> unknown_;                // by the key's offset in the file: file order
};

#define SFU_SCHEMA(Type, GoName)                                  \
  template <>                                                     \
  struct Schema<Type> {                                           \
    static constexpr std::string_view kName = GoName;             \
    static void Fields(Decoder& d, const YAML::Node& m, Type& s); \
  };                                                              \
  void Schema<Type>::Fields([[maybe_unused]] Decoder& d, [[maybe_unused]] const YAML::Node& m, [[maybe_unused]] Type& s)

// Leaf records first: each record's schema is declared before the records that hold it.

SFU_SCHEMA(GatewayAddress, "configs.GatewayAddress") {
  d.Field(m, "host", s.host);
  d.Field(m, "port", s.port);
}

SFU_SCHEMA(NAT, "configs.NAT") {
  d.Field(m, "externalIPs", s.externalIPs);
  d.Field(m, "minWebrtcPort", s.minWebrtcPort);
  d.Field(m, "maxWebrtcPort", s.maxWebrtcPort);
}

SFU_SCHEMA(ServerTLS, "configs.ServerTLS") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "tlsCacheDir", s.tlsCacheDir);
  d.Field(m, "certFile", s.certFile);
  d.Field(m, "keyFile", s.keyFile);
}

SFU_SCHEMA(GatewayTLS, "configs.GatewayTLS") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "skipTLSVerify", s.skipTLSVerify);
  d.Field(m, "caCertFile", s.caCertFile);
  d.Field(m, "clientCertFile", s.clientCertFile);
  d.Field(m, "clientKeyFile", s.clientKeyFile);
}

SFU_SCHEMA(JitterBufferConfig, "configs.JitterBufferConfig") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "sizeInPackets", s.sizeInPackets);
  d.Field(m, "maxDelay", s.maxDelay);
}

SFU_SCHEMA(SenderPriorities, "configs.SenderPriorities") {
  d.Field(m, "audioPriority", s.audioPriority);
  d.Field(m, "videoPriority", s.videoPriority);
  d.Field(m, "contentPriority", s.contentPriority);
}

SFU_SCHEMA(SenderDegradationPreferences, "configs.SenderDegradationPreferences") {
  d.Field(m, "video", s.video);
  d.Field(m, "content", s.content);
}

SFU_SCHEMA(CodecParams, "configs.CodecParams") {
  d.Field(m, "name", s.name);
  d.Field(m, "payload", s.payload);
  d.Field(m, "clockrate", s.clockrate);
  d.Field(m, "sdpFmtpLine", s.sdpFmtpLine);
}

SFU_SCHEMA(BitrateProberConfig, "configs.BitrateProberConfig") {
  d.Field(m, "checkInterval", s.checkInterval);
  d.Field(m, "increaseStepBitrate", s.increaseStepBitrate);
  d.Field(m, "increaseMaxBitrate", s.increaseMaxBitrate);
}

SFU_SCHEMA(VideoQuality, "configs.VideoQuality") {
  d.Field(m, "default", s.default_);
  d.Field(m, "good", s.good);
}

SFU_SCHEMA(Qualities, "configs.Qualities") {
  d.Field(m, "no_simulcast", s.noSimulcast);
  d.Field(m, "low", s.low);
  d.Field(m, "medium", s.medium);
  d.Field(m, "high", s.high);
}

SFU_SCHEMA(VideoQualitySimulcast, "configs.VideoQualitySimulcast") {
  d.Field(m, "default", s.default_);
  d.Field(m, "good", s.good);
}

SFU_SCHEMA(SpeedsFromClientDependUsersCount, "configs.SpeedsFromClientDependUsersCount") {
  d.Field(m, "noListeners", s.noListeners);
  d.Field(m, "content", s.content);
  d.Field(m, "liveContent", s.liveContent);
  d.Field(m, "liveOneToTwoUsers", s.liveOneToTwoUsers);
  d.Field(m, "liveThreeToFourUsers", s.liveThreeToFourUsers);
  d.Field(m, "liveFiveToSixUsers", s.liveFiveToSixUsers);
  d.Field(m, "liveSevenAndMoreUsers", s.liveSevenAndMoreUsers);
}

SFU_SCHEMA(SpeedsFromClientConstant, "configs.SpeedsFromClientConstant") {
  d.Field(m, "noListeners", s.noListeners);
  d.Field(m, "content", s.content);
  d.Field(m, "liveContent", s.liveContent);
  d.Field(m, "live", s.live);
}

SFU_SCHEMA(SpeedsFromClient, "configs.SpeedsFromClient") {
  d.Field(m, "dependUsersCountSpeeds", s.dependUsersCountSpeeds);
  d.Field(m, "constantSpeeds", s.constantSpeeds);
  d.Field(m, "audio", s.audio);
}

SFU_SCHEMA(SVCLayersConfig, "configs.SVCLayersConfig") {
  d.Field(m, "content", s.content);
  d.Field(m, "liveContent", s.liveContent);
  d.Field(m, "liveSidePanelMode", s.liveSidePanelMode);
  d.Field(m, "liveOneTwoTile", s.liveOneTwoTile);
  d.Field(m, "liveThreeFourTile", s.liveThreeFourTile);
  d.Field(m, "liveFiveSixTile", s.liveFiveSixTile);
  d.Field(m, "liveSevenNineTile", s.liveSevenNineTile);
  d.Field(m, "liveTenSixteenTile", s.liveTenSixteenTile);
  d.Field(m, "liveSeventeenMoreTile", s.liveSeventeenMoreTile);
}

SFU_SCHEMA(AutoQualityConstraint, "configs.AutoQualityConstraint") {
  d.Field(m, "from", s.from);
  d.Field(m, "to", s.to);
}

SFU_SCHEMA(AutoQualityConfig, "configs.AutoQualityConfig") {
  d.Field(m, "medium", s.medium);
  d.Field(m, "good", s.good);
}

SFU_SCHEMA(SVCLayersFromServerToClientsConfig, "configs.SVCLayersFromServerToClientsConfig") {
  d.Field(m, "low", s.low);
  d.Field(m, "medium", s.medium);
  d.Field(m, "good", s.good);
  d.Field(m, "high", s.high);
  d.Field(m, "auto", s.auto_);
}

SFU_SCHEMA(Platform, "configs.Platform") {
  d.Field(m, "name", s.name);
  d.Field(m, "speedsFromClientToServer", s.speedsFromClientToServer);
  d.Field(m, "svcLayersFromServerToClients", s.svcLayersFromServerToClients);
  d.Field(m, "defaultMosaicMaxTiles", s.defaultMosaicMaxTiles);
}

SFU_SCHEMA(HTTPConfig, "configs.HTTP") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "host", s.host);
  d.Field(m, "port", s.port);
  d.Field(m, "tls", s.tls);
}

SFU_SCHEMA(KeepAliveConfig, "configs.KeepAlive") {
  d.Field(m, "time", s.time);
  d.Field(m, "timeout", s.timeout);
  d.Field(m, "permitWithoutStream", s.permitWithoutStream);
}

SFU_SCHEMA(GRPCConfig, "configs.GRPC") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "host", s.host);
  d.Field(m, "port", s.port);
  d.Field(m, "maxConcurrentStreams", s.maxConcurrentStreams);
  d.Field(m, "defaultServerTimeout", s.defaultServerTimeout);
  d.Field(m, "defaultClientTimeout", s.defaultClientTimeout);
  d.Field(m, "tls", s.tls);
  d.Field(m, "keepalive", s.keepalive);
}

SFU_SCHEMA(PprofConfig, "configs.Pprof") {
  d.Field(m, "isEnabled", s.isEnabled);
  d.Field(m, "host", s.host);
  d.Field(m, "port", s.port);
}

SFU_SCHEMA(MediacontrollerGatewayConfig, "configs.MKGateway") {
  d.Field(m, "addresses", s.addresses);
  d.Field(m, "tls", s.tls);
}

SFU_SCHEMA(LumoConfig, "configs.Lumo") {
  d.Field(m, "minInternalUDPPort", s.minInternalUDPPort);
  d.Field(m, "maxInternalUDPPort", s.maxInternalUDPPort);
  d.Field(m, "minWebrtcPort", s.minWebrtcPort);
  d.Field(m, "maxWebrtcPort", s.maxWebrtcPort);
  d.Field(m, "maxPingTime", s.maxPingTime);
  d.Field(m, "videoBufferSize", s.videoBufferSize);
  d.Field(m, "receiveVideoBufferSize", s.receiveVideoBufferSize);
  d.Field(m, "nackDelayBetweenResend", s.nackDelayBetweenResend);
  d.Field(m, "nackMaxDelayResend", s.nackMaxDelayResend);
  d.Field(m, "videoJitterBuffer", s.videoJitterBuffer);
  d.Field(m, "screensharingJitterBuffer", s.screensharingJitterBuffer);
  d.Field(m, "isUseRTX", s.isUseRTX);
  d.Field(m, "isUseNackThrottle", s.isUseNackThrottle);
  d.Field(m, "senderPriorities", s.senderPriorities);
  d.Field(m, "senderDegradationPreferences", s.senderDegradationPreferences);
}

SFU_SCHEMA(AudiohubConfig, "configs.Audiohub") {
  d.Field(m, "connectMode", s.connectMode);
  d.Field(m, "pingTime", s.pingTime);
}

SFU_SCHEMA(CodecsConfig, "configs.Codecs") {
  d.Field(m, "opusSettings", s.opusSettings);
  d.Field(m, "targetAudioCodecs", s.targetAudioCodecs);
  d.Field(m, "targetVideoCodecs", s.targetVideoCodecs);
}

SFU_SCHEMA(SVCConfig, "configs.SVC") {
  d.Field(m, "enabled", s.enabled);
  d.Field(m, "twccReportsFromSfuToClientEnabled", s.twccReportsFromSfuToClientEnabled);
  d.Field(m, "bitrateChangeThrottler", s.bitrateChangeThrottler);
  d.Field(m, "incLayerPercent", s.incLayerPercent);
  d.Field(m, "decLayerPercent", s.decLayerPercent);
  d.Field(m, "incAllLayersPercent", s.incAllLayersPercent);
  d.Field(m, "decAllLayersPercent", s.decAllLayersPercent);
  d.Field(m, "incLayerPercentRepeat", s.incLayerPercentRepeat);
  d.Field(m, "decLayerPercentRepeat", s.decLayerPercentRepeat);
  d.Field(m, "isUseRemb", s.isUseRemb);
  d.Field(m, "bitrateReallocateInterval", s.bitrateReallocateInterval);
  d.Field(m, "bitrateProber", s.bitrateProber);
  d.Field(m, "allowSuspendVideo", s.allowSuspendVideo);
  d.Field(m, "recordBweStats", s.recordBweStats);
}

SFU_SCHEMA(WriteToFileConfig, "configs.WriteToFile") {
  d.Field(m, "writeToFileIsEnabled", s.writeToFileIsEnabled);
  d.Field(m, "writeToFilePath", s.writeToFilePath);
}

SFU_SCHEMA(LogConfig, "configs.Logging") {
  d.Field(m, "encoding", s.encoding);
  d.Field(m, "development", s.development);
  d.Field(m, "disableCaller", s.disableCaller);
  d.Field(m, "disableStacktrace", s.disableStacktrace);
  d.Field(m, "requestIdFieldName", s.requestIdFieldName);
  d.Field(m, "writetofile", s.writetofile);
  d.Field(m, "applicationName", s.applicationName);
  d.Field(m, "level", s.level);
}

SFU_SCHEMA(StatsConfig, "configs.Stats") {
  d.Field(m, "collectStats", s.collectStats);
  d.Field(m, "percentNormalPacketLoss", s.percentNormalPacketLoss);
  d.Field(m, "percentBadPacketLoss", s.percentBadPacketLoss);
}

SFU_SCHEMA(DumpsConfig, "configs.Dumps") {
  d.Field(m, "enabled", s.enabled);
  d.Field(m, "dumpMode", s.dumpMode);
  d.Field(m, "writeMode", s.writeMode);
  d.Field(m, "s3Bucket", s.s3Bucket);
  d.Field(m, "kinds", s.kinds);
}

SFU_SCHEMA(S3Config, "configs.S3") {
  d.Field(m, "enabled", s.enabled);
  d.Field(m, "apiUrl", s.apiUrl);
  d.Field(m, "accessKey", s.accessKey);
  d.Field(m, "secretKey", s.secretKey);
  d.Field(m, "useSsl", s.useSsl);
  d.Field(m, "insecureSkipVerify", s.insecureSkipVerify);
}

SFU_SCHEMA(RTCPConfig, "configs.RTCP") {
  d.Field(m, "pliDefaultTimeVideo", s.pliDefaultTimeVideo);
  d.Field(m, "pliDefaultTimeContent", s.pliDefaultTimeContent);
  d.Field(m, "receiverReportInterval", s.receiverReportInterval);
  d.Field(m, "senderReportInterval", s.senderReportInterval);
  d.Field(m, "twccInterval", s.twccInterval);
  d.Field(m, "regulativePliInterval", s.regulativePliInterval);
  d.Field(m, "regulativeNackInterval", s.regulativeNackInterval);
  d.Field(m, "maxNackPerPacket", s.maxNackPerPacket);
  d.Field(m, "nackGeneratorSize", s.nackGeneratorSize);
  d.Field(m, "nackGeneratorSkipLastN", s.nackGeneratorSkipLastN);
}

SFU_SCHEMA(VADConfig, "configs.VAD") {
  d.Field(m, "analyzeInterval", s.analyzeInterval);
  d.Field(m, "silenceCount", s.silenceCount);
  d.Field(m, "highBitrateTime", s.highBitrateTime);
}

SFU_SCHEMA(ConsulConfig, "configs.Consul") {
  d.Field(m, "enabled", s.enabled);
  d.Field(m, "agentHTTPAddr", s.agentHTTPAddr);
  d.Field(m, "token", s.token);
  d.Field(m, "serviceGroup", s.serviceGroup);
  d.Field(m, "serviceIface", s.serviceIface);
  d.Field(m, "serviceCheckProtocol", s.serviceCheckProtocol);
  d.Field(m, "serviceCheckEndpoint", s.serviceCheckEndpoint);
  d.Field(m, "reRegisterTime", s.reRegisterTime);
  d.Field(m, "logicalDatacenter", s.logicalDatacenter);
  // addressFromServiceIface is learnt at start-up, never read from the file.
}

// serviceNodeID is made per process and never read from the file.
SFU_SCHEMA(Config, "configs.Config") {
  d.Field(m, "serviceVersion", s.serviceVersion);
  d.Field(m, "organization", s.organization);
  d.Field(m, "nats", s.nats);
  d.Field(m, "http", s.http);
  d.Field(m, "grpc", s.grpc);
  d.Field(m, "pprof", s.pprof);
  d.Field(m, "mediacontrollerGateway", s.mediacontrollerGateway);
  d.Field(m, "lumo", s.lumo);
  d.Field(m, "audiohub", s.audiohub);
  d.Field(m, "codecs", s.codecs);
  d.Field(m, "platforms", s.platforms);
  d.Field(m, "svc", s.svc);
  d.Field(m, "log", s.log);
  d.Field(m, "stats", s.stats);
  d.Field(m, "dumps", s.dumps);
  d.Field(m, "s3", s.s3);
  d.Field(m, "rtcp", s.rtcp);
  d.Field(m, "vad", s.vad);
  d.Field(m, "consul", s.consul);
}

#undef SFU_SCHEMA

}  // namespace

namespace {

// The reader takes bytes the YAML grammar does not allow: control characters
// (a NUL even reads as an escape sequence) and broken UTF-8 would reach the
// values unnoticed, so both are refused here with the line they are on.
base::Error CheckCharacters(std::string_view text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') ++line;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
        return base::Errorf("yaml: line {}: control character 0x{:02X} is not allowed", line, c);
      }
      ++i;
      continue;
    }
    // Length, and the smallest code point of that length (no overlong forms).
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t lowest = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f, lowest = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, lowest = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, lowest = 0x10000;
    }
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok || cp < lowest || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return base::Errorf("yaml: line {}: invalid UTF-8", line);
    }
    i += len;
  }
  return {};
}

// Trailing line breaks and blanks removed.
std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The reader closes a quoted scalar that is still open at the end of the file
// when a line break follows it, so a missing closing quote would swallow the
// rest of the file into one value. Without the trailing blanks it reports the
// end of the file instead.
bool EndsInsideScalar(std::string_view text) {
  try {
    (void)YAML::Load(std::string(TrimEnd(text)));
  } catch (const YAML::Exception& e) {
    return e.msg == "illegal EOF in scalar";
  }
  return false;
}

// The value opened on the last line before which the file still ends cleanly.
base::Error CheckClosedScalars(std::string_view text) {
  text = TrimEnd(text);
  if (!EndsInsideScalar(text)) return {};
  size_t cut = text.size();
  while (cut > 0) {
    const size_t prev = text.rfind('\n', cut - 1);
    cut = prev == std::string_view::npos ? 0 : prev;
    if (!EndsInsideScalar(text.substr(0, cut))) break;
  }
  const int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(cut), '\n')) +
                   (cut > 0 ? 1 : 0);
  return base::Errorf("yaml: line {}: quoted value is not closed before the end of the file", line);
}

}  // namespace

base::Error DecodeYAML(std::string_view text, Config* cfg) {
  if (auto err = CheckCharacters(text)) return err;
  try {
    const YAML::Node doc = YAML::Load(std::string(text));
    if (auto err = CheckClosedScalars(text)) return err;
    // An empty document, or one that is only null, sets nothing.
    if (!doc.IsDefined() || doc.IsNull()) return {};
    Decoder d;
    d.Decode(doc, *cfg);
    cfg->unknownKeys = d.TakeUnknownKeys();
    return d.Finish();
  } catch (const YAML::Exception& e) {
    return base::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  } catch (const std::exception& e) {
    return base::Errorf("yaml: {}", e.what());
  }
}

}  // namespace configs::internal
