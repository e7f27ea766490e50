/*
 * Checks the configuration load from YAML text and environment to a validated record, mostly by
 * editing the shipped local.yaml. A case lists text patches, environment values and either the
 * exact error or a check on the loaded record. Apply makes the edits and notes the line of each,
 * and WithLines writes those numbers into the expected message, so lines may move in local.yaml
 * without breaking the cases. The text a patch searches for must still be there, including its
 * spacing and trailing comments. Separate tests cover unknown keys, malformed documents, the node
 * ID, NAT lookup and the command line.
 */
#include "configs/config.h"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "configs/load_internal.h"

namespace configs {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in the namespace of
// UnknownKey itself; inside the unnamed namespace below it would not be found.
void PrintTo(const UnknownKey& k, std::ostream* os) { *os << k.path << " (line " << k.line << ")"; }

namespace {

using ::testing::HasSubstr;
using Env = std::map<std::string, std::string>;

// Stands in for the process environment, so variables set on the machine that runs the tests
// cannot change a result. The closure owns its map, which lets callers pass a temporary.
EnvLookup MapEnv(Env env) {
  // The return type is spelled out because the two returns have different types, and deduction
  // would fail.
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An unset variable gives nullopt, while one set to nothing gives an empty string. The loader
    // gets to see both situations, and the cases cover both.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// SFU_CONFIGS_DIR is a macro that must be defined when this test is compiled, without a trailing
// slash being needed.
const std::string kLocalYamlPath = std::string(SFU_CONFIGS_DIR) + "/local.yaml";

// Reads the file once and hands out a const reference, so one case cannot leak its edits into the
// next. If the file cannot be opened the text is empty, and the first patch then fails with "not
// in local.yaml".
const std::string& LocalYaml() {
  static const std::string text = [] {
    std::ifstream in(kLocalYamlPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

// One edit of local.yaml: the first occurrence of `find` becomes `replace`.
struct Patch {
  // Must hold enough context to hit the intended place first, since keys such as port and
  // isEnabled occur in several sections. It may span lines and include trailing comments.
  std::string find;
  // An empty replacement deletes the text.
  std::string replace;
};

// Applies the patches in order and returns the text; lines[i] is the line of patch i
// (patches are listed top to bottom, so earlier lines do not move).
std::string Apply(const std::vector<Patch>& patches, std::vector<int>* lines) {
  // A copy, because the cached text is shared by all cases.
  std::string text = LocalYaml();
  for (const auto& p : patches) {
    // The search runs over the text as already patched. Two patches with the same find text
    // therefore edit two successive places, provided the first replacement no longer contains that
    // text.
    const size_t pos = text.find(p.find);
    // EXPECT rather than ASSERT, because the fatal form can only be used in a function returning
    // void.
    EXPECT_NE(pos, std::string::npos) << "not in local.yaml: " << p.find;
    // A patch that misses records no line, so the numbers of later patches move down by one index;
    // the test has already failed by then.
    if (pos == std::string::npos) continue;
    lines->push_back(1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(pos), '\n')));
    text.replace(pos, p.find.size(), p.replace);
  }
  return text;
}

// Replaces {L0}, {L1}, ... in want with the lines of the patches.
std::string WithLines(std::string want, const std::vector<int>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // The closing brace is part of the tag, so {L1} cannot match the start of {L10}.
    const std::string tag = "{L" + std::to_string(i) + "}";
    // Restarts from the beginning after each replacement and handles a tag used more than once. It
    // ends because the digits put in cannot form a new tag.
    for (size_t pos; (pos = want.find(tag)) != std::string::npos;)
      want.replace(pos, tag.size(), std::to_string(lines[i]));
  }
  return want;
}

// Pins values of the shipped file, so a deliberate change to local.yaml may need a matching change
// here. ASSERT guards each optional part before it is dereferenced; plain values use EXPECT so
// that one run shows every mismatch.
TEST(ConfigTest, LocalYamlLoadsAndValidates) {
  // The empty environment makes sure that the values below come from the file or from defaults.
  auto cfg = LoadFile(kLocalYamlPath, MapEnv({}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->grpc.host, "127.0.0.1");
  EXPECT_EQ(cfg->grpc.port, 50051);
  EXPECT_EQ(cfg->grpc.defaultServerTimeout, std::chrono::seconds(10));
  EXPECT_EQ(cfg->http.port, 8080);
  EXPECT_FALSE(cfg->pprof.isEnabled);
  EXPECT_FALSE(cfg->consul.enabled);
  EXPECT_FALSE(cfg->s3.enabled);
  EXPECT_FALSE(cfg->dumps.enabled);
  EXPECT_EQ(cfg->log.encoding, "json");
  EXPECT_EQ(cfg->log.level, "info");
  ASSERT_TRUE(cfg->mediacontrollerGateway.addresses);
  // Compares the whole list, so an extra address in the file fails as well.
  EXPECT_EQ(*cfg->mediacontrollerGateway.addresses, (std::vector<GatewayAddress>{{"127.0.0.1", 50052}}));
  ASSERT_TRUE(cfg->codecs.targetVideoCodecs);
  // The size is asserted because the next lines index the second entry.
  ASSERT_EQ(cfg->codecs.targetVideoCodecs->size(), 2u);
  EXPECT_EQ((*cfg->codecs.targetVideoCodecs)[1]->name, "video/VP9");
  EXPECT_EQ((*cfg->codecs.targetVideoCodecs)[1]->payload, 98);

  ASSERT_TRUE(cfg->platforms);
  // Three entries are expected, and the test relies on list order: the first must be the web
  // platform.
  ASSERT_EQ(cfg->platforms->size(), 3u);
  const Platform& web = *(*cfg->platforms)[0];
  EXPECT_EQ(web.name, "web");
  // The file writes this rate as 64k, so the suffix k multiplies by 1000, not by 1024.
  EXPECT_EQ(web.speedsFromClientToServer->audio, 64000);
  EXPECT_EQ(web.speedsFromClientToServer->dependUsersCountSpeeds->content.good, 2500000);
  EXPECT_EQ(web.speedsFromClientToServer->constantSpeeds->live.good.medium, 800000);
  const auto& layers = *web.svcLayersFromServerToClients;
  // The arguments are the spatial and then the temporal layer, so this is the token s1t2.
  EXPECT_EQ(layers.medium->liveThreeFourTile, (SVCLayers{1, 2}));
  // The file writes this bound as max, which the resolution reader turns into 50000x50000. The
  // fuzz target treats anything larger as a failure.
  EXPECT_EQ(layers.auto_->good.to, (ScreenResolution{50000, 50000}));
  EXPECT_EQ(layers.good->liveOneTwoTile, layers.medium->liveOneTwoTile);  // written as a YAML alias
  // The shipped file uses no key that nothing reads.
  EXPECT_EQ(cfg->unknownKeys, std::vector<UnknownKey>{});
}

// A file that sets nothing keeps every default and fails on every required field.
TEST(ConfigTest, EmptyFileKeepsDefaultsAndListsEveryRequiredField) {
  // Decoded directly rather than through LoadYAML, because validation would refuse this record and
  // the defaults could not be inspected.
  Config cfg;
  // A base::Error is true when it holds a failure, so ASSERT_FALSE here means that decoding
  // succeeded.
  ASSERT_FALSE(internal::DecodeYAML("", &cfg));
  // A document that is just a YAML null counts as empty. It is decoded onto the same record, so
  // the checks below also show that it resets nothing.
  ASSERT_FALSE(internal::DecodeYAML("~", &cfg));
  EXPECT_EQ(cfg.grpc.keepalive.time, std::chrono::seconds(20));
  EXPECT_EQ(cfg.grpc.keepalive.timeout, std::chrono::seconds(10));
  // Switches that default to true matter most here: a decoder that wrote a zero value for an
  // absent key would turn them off without any error.
  EXPECT_TRUE(cfg.grpc.keepalive.permitWithoutStream);
  EXPECT_TRUE(cfg.lumo.isUseRTX);
  EXPECT_TRUE(cfg.lumo.isUseNackThrottle);
  EXPECT_EQ(cfg.lumo.senderPriorities.audioPriority, "high");
  EXPECT_EQ(cfg.lumo.senderPriorities.videoPriority, "low");
  EXPECT_EQ(cfg.lumo.senderPriorities.contentPriority, "medium");
  EXPECT_EQ(cfg.lumo.senderDegradationPreferences.video, "balanced");
  EXPECT_EQ(cfg.lumo.senderDegradationPreferences.content, "maintain-resolution");
  EXPECT_FALSE(cfg.svc.enabled);
  EXPECT_TRUE(cfg.svc.twccReportsFromSfuToClientEnabled);
  EXPECT_EQ(cfg.svc.bitrateChangeThrottler, 1.0);
  EXPECT_EQ(cfg.svc.incLayerPercent, 10);
  // Decrease steps are negative percentages, -20 here and -100 for all layers, against 10 and 100
  // for the increases.
  EXPECT_EQ(cfg.svc.decLayerPercent, -20);
  EXPECT_EQ(cfg.svc.incAllLayersPercent, 100);
  EXPECT_EQ(cfg.svc.decAllLayersPercent, -100);
  EXPECT_EQ(cfg.svc.incLayerPercentRepeat, 3);
  EXPECT_EQ(cfg.svc.decLayerPercentRepeat, 3);
  EXPECT_TRUE(cfg.svc.isUseRemb);
  EXPECT_EQ(cfg.svc.bitrateReallocateInterval, std::chrono::seconds(3));
  // Intervals below one second are compared in milliseconds; chrono converts units, so the unit in
  // which the record stores them does not matter.
  EXPECT_EQ(cfg.svc.bitrateProber.checkInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(cfg.svc.bitrateProber.increaseStepBitrate, 50000);
  EXPECT_EQ(cfg.svc.bitrateProber.increaseMaxBitrate, 300000);
  EXPECT_EQ(cfg.stats.collectStats, std::chrono::seconds(4));
  EXPECT_EQ(cfg.stats.percentNormalPacketLoss, 5.0);
  EXPECT_EQ(cfg.stats.percentBadPacketLoss, 10.0);
  EXPECT_EQ(cfg.rtcp.pliDefaultTimeVideo, std::chrono::seconds(10));
  EXPECT_EQ(cfg.rtcp.pliDefaultTimeContent, std::chrono::seconds(24));
  EXPECT_EQ(cfg.rtcp.receiverReportInterval, std::chrono::seconds(1));
  EXPECT_EQ(cfg.rtcp.senderReportInterval, std::chrono::seconds(1));
  EXPECT_EQ(cfg.rtcp.twccInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(cfg.rtcp.regulativePliInterval, std::chrono::seconds(1));
  EXPECT_EQ(cfg.rtcp.regulativeNackInterval, std::chrono::milliseconds(100));
  EXPECT_EQ(cfg.rtcp.maxNackPerPacket, 5);
  EXPECT_EQ(cfg.rtcp.nackGeneratorSize, 1024);
  EXPECT_EQ(cfg.rtcp.nackGeneratorSkipLastN, 5);
  EXPECT_EQ(cfg.vad.analyzeInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(cfg.vad.silenceCount, 8);
  EXPECT_EQ(cfg.vad.highBitrateTime, std::chrono::seconds(4));
  // With dumps and S3 off by default, their dependent settings are not demanded, which is why
  // neither section appears in the error list below.
  EXPECT_FALSE(cfg.dumps.enabled);
  EXPECT_FALSE(cfg.s3.enabled);

  // The full load adds validation, so the same empty text that decoded without error is now
  // refused.
  auto loaded = LoadYAML("", MapEnv({}));
  ASSERT_FALSE(loaded.ok());
  // Builds one line of the report. The path uses names that differ from the YAML keys, for example
  // Config.MKGateway for mediacontrollerGateway.
  auto line = [](std::string_view ns, std::string_view field) {
    return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the 'required' tag", ns, field);
  };
  // The order is part of the expectation, as the lines are joined and compared as one string. HTTP
  // appears only with its TLS record: its port may be 0, while the gRPC port may not. A new
  // required field needs a line here at the place where validation reaches it.
  const std::vector<std::string> want = {
      line("Config.HTTP.TLS", "TLS"),
      line("Config.GRPC.Port", "Port"),
      line("Config.GRPC.MaxConcurrentStreams", "MaxConcurrentStreams"),
      line("Config.GRPC.DefaultServerTimeout", "DefaultServerTimeout"),
      line("Config.GRPC.DefaultClientTimeout", "DefaultClientTimeout"),
      line("Config.GRPC.TLS", "TLS"),
      line("Config.MKGateway.Addresses", "Addresses"),
      line("Config.MKGateway.TLS", "TLS"),
      line("Config.Lumo.MinInternalUDPPort", "MinInternalUDPPort"),
      line("Config.Lumo.MaxInternalUDPPort", "MaxInternalUDPPort"),
      line("Config.Lumo.MinWebRtcPort", "MinWebRtcPort"),
      line("Config.Lumo.MaxWebRtcPort", "MaxWebRtcPort"),
      line("Config.Lumo.MaxPingTime", "MaxPingTime"),
      line("Config.Lumo.VideoBufferSize", "VideoBufferSize"),
      line("Config.Lumo.ReceiveVideoBufferSize", "ReceiveVideoBufferSize"),
      line("Config.Lumo.NackDelayBetweenResend", "NackDelayBetweenResend"),
      line("Config.Lumo.NackMaxDelayResend", "NackMaxDelayResend"),
      line("Config.Lumo.VideoJitterBuffer", "VideoJitterBuffer"),
      line("Config.Lumo.ScreensharingJitterBuffer", "ScreensharingJitterBuffer"),
      line("Config.Audiohub.ConnectMode", "ConnectMode"),
      line("Config.Audiohub.PingTime", "PingTime"),
      line("Config.Codecs.OpusSettings", "OpusSettings"),
      line("Config.Codecs.TargetAudioCodecs", "TargetAudioCodecs"),
      line("Config.Codecs.TargetVideoCodecs", "TargetVideoCodecs"),
      line("Config.Platforms", "Platforms"),
  };
  // The "missing required attributes" prefix stands once, before the first line, and the failures
  // are separated by newlines with none at the end.
  EXPECT_EQ(loaded.error().message(), fmt::format("missing required attributes {}", fmt::join(want, "\n")));
}

// One load of patched local.yaml. Members are filled by position in the table below, so reordering
// them would silently shift or break every case.
struct LoadCase {
  std::string name;
  std::vector<Patch> patches;
  Env env;
  std::string error;  // empty: the load succeeds; {Ln} is the line of patch n
  // Runs only after a successful load and may be null when loading at all is the whole
  // expectation.
  std::function<void(const Config&)> check;
};

// Gives the prefix and the first failure of a validation error. Cases with several failures append
// further lines starting with "\nKey:", because the prefix is not repeated. The tag names the rule
// that failed, such as port, min or oneof.
std::string Required(std::string_view ns, std::string_view field, std::string_view tag = "required") {
  return fmt::format("missing required attributes Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", ns,
                     field, tag);
}

// Decode errors start with this and environment errors with the next constant. Validation errors
// have neither prefix, so the start of an expected message shows which stage refused the input.
const std::string kYamlErr = "unable to decode yaml into config struct, ";
const std::string kEnvErr = "unable to decode env into config struct, ";
// The first SVC token of local.yaml.
const std::string kLowContent = "platforms[0].svcLayersFromServerToClients.low.content";

// Cases are grouped by the stage they reach: environment, YAML values, field validation, then the
// checks of dumps and jitter buffers. The first failing stage decides the message, so a case for a
// later stage must leave the earlier ones satisfied.
std::vector<LoadCase> LoadCases() {
  // Shared by the dump cases: the section is checked only when enabled, and the shipped file has
  // it off. Cases that omit this patch can hold a wrong dump mode and still load.
  const Patch enableDumps{"dumps:\n  enabled: false", "dumps:\n  enabled: true"};
  // Environment values normally override the file, and a variable that is set but empty leaves the
  // file's value. serviceVersion works the other way round: with 1.2.3 in the file and 2.0.0 in
  // the environment the result is 1.2.3, and the variable is used only when the file's version is
  // empty or absent. The first case deletes the port line, so 9000 can have come only from the
  // environment.
  return {
      // --- environment
      {"env port fills an absent key",
       {{"  port: 50051               # GRPC_PORT\n", ""}},
       {{"GRPC_PORT", "9000"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.grpc.port, 9000); }},
      {"empty env keeps the file", {}, {{"GRPC_PORT", ""}}, "", [](const Config& c) { EXPECT_EQ(c.grpc.port, 50051); }},
      {"env overrides every bound key",
       {},
       {{"HTTP_HOST", "0.0.0.0"},
        {"HTTP_PORT", "81"},
        {"GRPC_HOST", "::1"},
        {"PPROF_HOST", "h"},
        {"PPROF_PORT", "-1"},
        {"MIN_INTERNAL_UDP_PORT", "+1"},
        {"MAX_INTERNAL_UDP_PORT", "2"},
        {"MIN_WEBRTC_PORT", "3"},
        {"MAX_WEBRTC_PORT", "2147483647"},
        {"S3_ACCESS_KEY", "ak"},
        {"S3_SECRET_KEY", "sk"},
        {"CONSUL_ENABLED", "T"},
        {"CONSUL_AGENT_HTTP_ADDR", "agent:8500"},
        {"CONSUL_TOKEN", "tok"},
        {"CONSUL_LOGICAL_DATACENTER", "dc9"}},
       "",
       [](const Config& c) {
         // The values also probe the accepted spellings: an IPv6 host, a leading plus sign, a
         // negative number and a one-letter boolean.
         EXPECT_EQ(c.http.host, "0.0.0.0");
         EXPECT_EQ(c.http.port, 81);
         EXPECT_EQ(c.grpc.host, "::1");
         EXPECT_EQ(c.pprof.host, "h");
         // A negative port loads here only because the profiling server is disabled in the file;
         // its port is then not validated.
         EXPECT_EQ(c.pprof.port, -1);
         // Written as +1, so an explicit plus sign is accepted. The minimum must also not exceed
         // the maximum of 2 set beside it.
         EXPECT_EQ(c.lumo.minInternalUDPPort, 1);
         EXPECT_EQ(c.lumo.maxInternalUDPPort, 2);
         EXPECT_EQ(c.lumo.minWebrtcPort, 3);
         // The largest signed 32-bit value is still read. One more, 2147483648, is reported as out
         // of range by the next case.
         EXPECT_EQ(c.lumo.maxWebrtcPort, 2147483647);
         EXPECT_EQ(c.s3.accessKey, "ak");
         EXPECT_EQ(c.s3.secretKey, "sk");
         // Set through "T". The next case shows that "yes" is refused, although YAML-style words
         // such as off are accepted in the file.
         EXPECT_TRUE(c.consul.enabled);
         EXPECT_EQ(c.consul.agentHTTPAddr, "agent:8500");
         EXPECT_EQ(c.consul.token, "tok");
         EXPECT_EQ(c.consul.logicalDatacenter, "dc9");
       }},
      {"bad env values are all reported, each under its variable",
       {},
       {{"HTTP_PORT", "8o8o"}, {"GRPC_PORT", "abc"}, {"MAX_WEBRTC_PORT", "2147483648"}, {"CONSUL_ENABLED", "yes"}},
       kEnvErr + "HTTP_PORT: env: parse error on field \"Port\" of type \"int\": strconv.ParseInt: parsing \"8o8o\": "
                 "invalid syntax; GRPC_PORT: env: parse error on field \"Port\" of type \"int\": strconv.ParseInt: "
                 "parsing \"abc\": invalid syntax; MAX_WEBRTC_PORT: env: parse error on field \"MaxWebRtcPort\" of "
                 "type \"int\": strconv.ParseInt: parsing \"2147483648\": value out of range; CONSUL_ENABLED: env: "
                 "parse error on field \"Enabled\" of type \"bool\": strconv.ParseBool: parsing \"yes\": invalid syntax",
       nullptr},
      {"gateway addresses from env replace the file's list",
       {},
       {{"MEDIACONTROLLER_GATEWAY_ADDRESSES", R"([{"host":"a","port":1},{"HOST":"b","Port":2,"x":0}])"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(*c.mediacontrollerGateway.addresses, (std::vector<GatewayAddress>{{"a", 1}, {"b", 2}}));
       }},
      {"gateway addresses env that is not JSON",
       {},
       {{"MEDIACONTROLLER_GATEWAY_ADDRESSES", "a:1"}},
       kEnvErr + "MEDIACONTROLLER_GATEWAY_ADDRESSES: env: parse error on field \"Addresses\" of type \"configs.GatewayAddresses\": invalid JSON: parse "
                 "error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'a'",
       nullptr},
      {"gateway addresses env null clears the list",
       {},
       {{"MEDIACONTROLLER_GATEWAY_ADDRESSES", "null"}},
       Required("Config.MKGateway.Addresses", "Addresses"),
       nullptr},
      {"file version wins over env",
       {{"serviceVersion: \"\"", "serviceVersion: 1.2.3"}},
       {{"VEXO_SFU_VERSION", "2.0.0"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.serviceVersion, "1.2.3"); }},
      {"env version fills an empty file version",
       {},
       {{"VEXO_SFU_VERSION", "2.0.0"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.serviceVersion, "2.0.0"); }},
      {"env version fills an absent file version",
       {{"serviceVersion: \"\"", ""}},
       {{"VEXO_SFU_VERSION", "2.0.0"}},
       "",
       [](const Config& c) { EXPECT_EQ(c.serviceVersion, "2.0.0"); }},

      // --- YAML values
      {"false replaces a true default",
       {{"isUseRTX: true", "isUseRTX: false"}, {"isUseRemb: true", "isUseRemb: off"}},
       {},
       "",
       [](const Config& c) {
         // Both switches default to true, so a reader that took false for "not set" would leave
         // them on.
         EXPECT_FALSE(c.lumo.isUseRTX);
         // Written as off, which the reader accepts as a boolean.
         EXPECT_FALSE(c.svc.isUseRemb);
       }},
      {"absent section keeps its defaults",
       {{"    checkInterval: 500ms\n", ""}, {"rtcp:\n", "rtcpOld:\n"}},
       {},
       "",
       [](const Config& c) {
         // Only this key was removed from its section, so its default must survive next to sibling
         // keys that are present.
         EXPECT_EQ(c.svc.bitrateProber.checkInterval, std::chrono::milliseconds(500));
         // Here the whole section is missing, because its name was changed to one that nothing
         // reads. The load still succeeds, and the section's values are the defaults.
         EXPECT_EQ(c.rtcp.pliDefaultTimeContent, std::chrono::seconds(24));
       }},
      {"bare number as duration",
       {{"maxPingTime: 30s", "maxPingTime: 30"}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L0}: lumo.maxPingTime: cannot unmarshal !!int `30` into "
                  "time.Duration",
       nullptr},
      {"quoted number as duration",
       {{"maxPingTime: 30s", "maxPingTime: \"30\""}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L0}: lumo.maxPingTime: cannot unmarshal !!str `30` into "
                  "time.Duration: time: missing unit in duration \"30\"",
       nullptr},
      {"type errors are collected",
       {{"port: 50051 ", "port: \"x\" "},
        {"videoBufferSize: 512", "videoBufferSize: 70000"},
        {"payload: 111", "payload: [1]"}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L0}: grpc.port: cannot unmarshal !!str `x` into int\n  line {L1}: "
                  "lumo.videoBufferSize: cannot unmarshal !!int `70000` into uint16\n  line {L2}: "
                  "codecs.targetAudioCodecs[0].payload: cannot unmarshal !!seq into uint8",
       nullptr},
      {"data size reader error stops the load",
       {{"audio: 64k", "audio: 64x"}},
       {},
       kYamlErr + "yaml: line {L0}: platforms[0].speedsFromClientToServer.audio: invalid suffix: 'x'",
       nullptr},
      {"rate with a unit suffix it does not know",
       {{"increaseStepBitrate: 50k", "increaseStepBitrate: 50kbps"}},
       {},
       kYamlErr + "yaml: line {L0}: svc.bitrateProber.increaseStepBitrate: invalid suffix: 'kbps'",
       nullptr},
      {"NAT entry of the wrong type",
       {{"# nats:\n", "nats:\n"},
        {"#   \"10.0.0.5\": {externalIPs: [203.0.113.5], minWebrtcPort: 41000",
         "  \"10.0.0.5\": {externalIPs: [203.0.113.5], minWebrtcPort: low"}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L1}: nats[10.0.0.5].minWebrtcPort: cannot unmarshal !!str `low` into "
                  "int",
       nullptr},
      {"gateway addresses as a scalar that is not JSON",
       {{"  addresses:                # MEDIACONTROLLER_GATEWAY_ADDRESSES='[{\"host\":\"127.0.0.1\",\"port\":50052}]'\n"
         "    - host: 127.0.0.1\n      port: 50052\n",
         "  addresses: 'a:1'\n"}},
       {},
       kYamlErr + "yaml: line {L0}: mediacontrollerGateway.addresses: invalid JSON: parse error at line 1, column 1: "
                  "syntax error while parsing value - invalid literal; last read: 'a'",
       nullptr},
      {"gateway address of the wrong type",
       {{"      port: 50052", "      port: [1]"}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L0}: mediacontrollerGateway.addresses[0].port: cannot unmarshal "
                  "!!seq into int",
       nullptr},
      {"data size from a YAML number",
       {{"audio: 64k", "audio: 7"}},
       {},
       "",
       [](const Config& c) { EXPECT_EQ((*c.platforms)[0]->speedsFromClientToServer->audio, 7); }},
      {"resolution reader error",
       {{"to: 1280x720}", "to: 1280*720}"}},
       {},
       kYamlErr + "yaml: line {L0}: platforms[0].svcLayersFromServerToClients.auto.medium.to: invalid resolution "
                  "format: input does not match format",
       nullptr},
      {"svc token out of range",
       {{"content: s1t2", "content: s1t3"}},
       {},
       kYamlErr + "yaml: line {L0}: " + kLowContent + ": error set layers",
       nullptr},
      {"svc token too short",
       {{"content: s1t2", "content: s1t"}},
       {},
       kYamlErr + "yaml: line {L0}: " + kLowContent + ": invalid input string s1t",
       nullptr},
      {"svc token with a letter",
       {{"content: s1t2", "content: sat2"}},
       {},
       kYamlErr + "yaml: line {L0}: " + kLowContent + ": error atoi err=strconv.Atoi: parsing \"a\": invalid syntax",
       nullptr},
      {"svc layers as a mapping",
       {{"content: s1t2", "content: {sid: 2, tid: 0}"}},
       {},
       "",
       [](const Config& c) {
         // The mapping form gives the same record as the token s2t0. It goes through the same
         // range check: the next case writes sid 3 and gets the error that the token s1t3 gets.
         EXPECT_EQ((*c.platforms)[0]->svcLayersFromServerToClients->low->content, (SVCLayers{2, 0}));
       }},
      {"svc layers mapping out of range",
       {{"content: s1t2", "content: {sid: 3, tid: 0}"}},
       {},
       kYamlErr + "yaml: line {L0}: " + kLowContent + ": error set layers",
       nullptr},
      {"gateway addresses as a JSON scalar",
       {{"  addresses:                # MEDIACONTROLLER_GATEWAY_ADDRESSES='[{\"host\":\"127.0.0.1\",\"port\":50052}]'\n"
         "    - host: 127.0.0.1\n      port: 50052\n",
         "  addresses: '[{\"host\":\"x\",\"port\":7}]'\n"}},
       {},
       "",
       [](const Config& c) {
         // A scalar in the file is read as JSON text, just like the environment variable, so the
         // documented one-line form works in both places. A scalar that is not JSON fails with the
         // same reader text, but under the YAML prefix and with a line number.
         EXPECT_EQ(*c.mediacontrollerGateway.addresses, (std::vector<GatewayAddress>{{"x", 7}}));
       }},
      {"empty gateway list is refused with the other failures",
       {{"  port: 50051", "  port: -1"},
        {"  addresses:                # MEDIACONTROLLER_GATEWAY_ADDRESSES='[{\"host\":\"127.0.0.1\",\"port\":50052}]'\n"
         "    - host: 127.0.0.1\n      port: 50052\n",
         "  addresses: []\n"}},
       {},
       Required("Config.GRPC.Port", "Port", "port") +
           "\nKey: 'Config.MKGateway.Addresses' Error:Field validation for 'Addresses' failed on the 'min' tag",
       nullptr},
      {"ports out of range",
       {{"  port: 8080", "  port: 65536"}, {"      port: 50052", "      port: 0"}},
       {{"PPROF_PORT", "-1"}},  // the profiling server is off: its port is never used
       Required("Config.HTTP.Port", "Port", "port") +
           "\nKey: 'Config.MKGateway.Addresses[0].Port' Error:Field validation for 'Port' failed on the 'port' tag",
       nullptr},
      {"ports at their bounds",
       {{"  port: 8080", "  port: 0"}, {"  port: 50051", "  port: 65535"}, {"      port: 50052", "      port: 1"}},
       {},
       "",
       nullptr},
      {"file ending inside a quoted value",
       {{"  logicalDatacenter: local  # CONSUL_LOGICAL_DATACENTER\n",
         "  logicalDatacenter: 'local\n  # nothing below may become part of the value\n"}},
       {},
       kYamlErr + "yaml: line {L0}: quoted value is not closed before the end of the file",
       nullptr},
      {"invalid UTF-8",
       {{"organization: local", "organization: lo\xc3" "\x28" "cal"}},
       {},
       kYamlErr + "yaml: line {L0}: invalid UTF-8",
       nullptr},
      {"overlong UTF-8 form of a slash",
       {{"organization: local", "organization: \xc0\xaf" "etc"}},
       {},
       kYamlErr + "yaml: line {L0}: invalid UTF-8",
       nullptr},
      {"NUL byte inside a quoted value",
       {{"organization: local", std::string("organization: \"lo") + '\0' + "cal\""}},
       {},
       kYamlErr + "yaml: line {L0}: control character 0x00 is not allowed",
       nullptr},
      {"valid UTF-8 and tabs pass",
       {{"organization: local", "organization: \"\xd0\xbf\xe2\x82\xac\xf0\x9f\x98\x80\tx\""}},
       {},
       "",
       [](const Config& c) { EXPECT_EQ(c.organization, "\xd0\xbf\xe2\x82\xac\xf0\x9f\x98\x80\tx"); }},
      {"absent gateway list fails",
       {{"  addresses:   ", "  oldAddresses:"}},
       {},
       Required("Config.MKGateway.Addresses", "Addresses"),
       nullptr},
      {"merge keys are followed, direct keys win",
       {{"pprof:\n  isEnabled: false\n  host: 127.0.0.1           # PPROF_HOST\n  port: 6060                # "
         "PPROF_PORT\n",
         "pprof:\n  <<: [{host: 10.1.1.1, port: 1}, {isEnabled: true, port: 2}]\n  port: 6061\n"}},
       {},
       "",
       [](const Config& c) {
         // Comes from the first mapping of the merge list, the only one with a host.
         EXPECT_EQ(c.pprof.host, "10.1.1.1");
         // Three values compete: 1 and 2 from the merged mappings and 6061 written directly in the
         // section. The direct key wins even though it stands after the merge.
         EXPECT_EQ(c.pprof.port, 6061);
         // Comes from the second mapping, so the whole merge list is followed and not just its
         // first element.
         EXPECT_TRUE(c.pprof.isEnabled);
       }},
      {"unknown keys are ignored", {{"grpc:\n", "grpc:\n  futureKey: {a: 1}\n"}}, {}, "", nullptr},
      {"duplicate key",
       {{"  isEnabled: true\n  host: 127.0.0.1           # GRPC_HOST\n", "  isEnabled: true\n"},
        {"  port: 50051 ", "  isEnabled: false\n  port: 50051 "}},
       {},
       kYamlErr + "yaml: line {L1}: grpc.isEnabled: mapping key \"isEnabled\" already defined at line {L0}",
       nullptr},
      {"section of the wrong kind",
       {{"vad:\n  analyzeInterval: 500ms\n  silenceCount: 8\n  highBitrateTime: 4s\n", "vad: fast\n"}},
       {},
       kYamlErr + "yaml: unmarshal errors:\n  line {L0}: vad: cannot unmarshal !!str `fast` into configs.VAD",
       nullptr},

      // --- field validation
      {"missing TLS record",
       {{"http:\n  isEnabled: true\n  host: 127.0.0.1           # HTTP_HOST\n  port: 8080                # HTTP_PORT\n "
         " tls:\n    isEnabled: false\n",
         "http:\n  isEnabled: true\n"}},
       {},
       Required("Config.HTTP.TLS", "TLS"),
       nullptr},
      {"platform name is case sensitive",
       {{"- name: web", "- name: Web"}},
       {},
       Required("Config.Platforms[0].Name", "Name", "PlatformNameValidator"),
       nullptr},
      {"platform without speeds",
       {{"    speedsFromClientToServer: *speeds\n", ""}},
       {},
       Required("Config.Platforms[1].Speeds", "Speeds"),
       nullptr},
      {"speeds without either table pass",
       {{"speedsFromClientToServer: *speeds", "speedsFromClientToServer: {audio: 1k}"}},
       {},
       "",
       nullptr},
      {"svc tables without medium",
       {{"      medium: *lowLayers\n", ""}},
       {},
       Required("Config.Platforms[1].SVCLayers.MediumQuality", "MediumQuality"),
       nullptr},
      {"null platform entry",
       {{"  - name: mobile", "  - ~\n  - name: mobile"}},
       {},
       Required("Config.Platforms[1]", "Platforms[1]"),
       nullptr},
      {"auto bands that shrink fail on every platform sharing them",
       {{"medium: {from: min, to: 1280x720}", "medium: {from: min, to: 1920x1080}"}},
       {},
       Required("Config.Platforms[0].SVCLayers.AutoQuality", "AutoQuality", "AutoInputQualityValidator") +
           "\nKey: 'Config.Platforms[2].SVCLayers.AutoQuality' Error:Field validation for 'AutoQuality' failed on "
           "the 'AutoInputQualityValidator' tag",
       nullptr},
      {"auto bands all equal pass",
       {{"medium: {from: min, to: 1280x720}", "medium: {from: 1280x720, to: 1280x720}"},
        {"good:   {from: 1280x720, to: max}", "good:   {from: 1280x720, to: 1280x720}"}},
       {},
       "",
       nullptr},
      {"no auto bands pass",
       {{"      auto:                 # bands by screen area; they must not shrink from medium to good\n"
         "        medium: {from: min, to: 1280x720}\n        good:   {from: 1280x720, to: max}\n",
         ""}},
       {},
       "",
       [](const Config& c) { EXPECT_FALSE((*c.platforms)[0]->svcLayersFromServerToClients->auto_); }},
      {"zero written over a required value",
       {{"maxConcurrentStreams: 1000", "maxConcurrentStreams: 0"}, {"connectMode: pc", "connectMode: ''"}},
       {},
       Required("Config.GRPC.MaxConcurrentStreams", "MaxConcurrentStreams") +
           "\nKey: 'Config.Audiohub.ConnectMode' Error:Field validation for 'ConnectMode' failed on the 'required' "
           "tag",
       nullptr},
      {"audio-hub link mode it does not know",
       {{"connectMode: pc", "connectMode: udp"}},
       {},
       Required("Config.Audiohub.ConnectMode", "ConnectMode", "oneof"),
       nullptr},
      {"port ranges upside down are reported with the other failures",
       {{"  minInternalUDPPort: 40000", "  minInternalUDPPort: 41000"},
        {"  minWebrtcPort: 41000", "  minWebrtcPort: 42000"},
        {"connectMode: pc", "connectMode: PC"}},
       {},
       Required("Config.Lumo.MinInternalUDPPort", "MinInternalUDPPort", "ltefield") +
           "\nKey: 'Config.Lumo.MinWebRtcPort' Error:Field validation for 'MinWebRtcPort' failed on the 'ltefield' tag"
           "\nKey: 'Config.Audiohub.ConnectMode' Error:Field validation for 'ConnectMode' failed on the 'oneof' tag",
       nullptr},
      {"port range upside down through the environment",
       {},
       {{"MAX_WEBRTC_PORT", "40999"}},
       Required("Config.Lumo.MinWebRtcPort", "MinWebRtcPort", "ltefield"),
       nullptr},
      {"one-port ranges and the direct link pass",
       {{"  maxInternalUDPPort: 40999", "  maxInternalUDPPort: 40000"},
        {"  maxWebrtcPort: 41999", "  maxWebrtcPort: 41000"},
        {"connectMode: pc", "connectMode: direct"}},
       {},
       "",
       nullptr},
      {"s3 enabled without keys",
       {{"s3:\n  enabled: false", "s3:\n  enabled: true"}},
       {},
       Required("Config.S3.AccessKey", "AccessKey", "required_if") +
           "\nKey: 'Config.S3.SecretKey' Error:Field validation for 'SecretKey' failed on the 'required_if' tag",
       nullptr},
      {"s3 keys from env",
       {{"s3:\n  enabled: false", "s3:\n  enabled: true"}},
       {{"S3_ACCESS_KEY", "a"}, {"S3_SECRET_KEY", "b"}},
       "",
       nullptr},

      // --- dump check
      {"dumps disabled are not checked",
       {{"dumpMode: pcap", "dumpMode: zip"}, {"kinds: [audio, video, screenSharing]", "kinds: [Video]"}},
       {},
       "",
       nullptr},
      {"dump write mode",
       {enableDumps, {"writeMode: file", "writeMode: disk"}},
       {},
       "validate config: validate dumps: validate writeMode: must be one of: vals=[file s3], actual=disk",
       nullptr},
      {"dump mode",
       {enableDumps, {"dumpMode: pcap", "dumpMode: PCAP"}},
       {},
       "validate config: validate dumps: validate dumpMode: must be one of: vals=[pcap tdump], actual=PCAP",
       nullptr},
      {"dumps to s3 without a bucket",
       {enableDumps, {"writeMode: file", "writeMode: s3"}},
       {},
       "validate config: validate dumps: empty s3 bucket for dumps",
       nullptr},
      {"dumps to s3 with s3 disabled",
       {enableDumps, {"writeMode: file", "writeMode: s3"}, {"s3Bucket: \"\"", "s3Bucket: dumps"}},
       {},
       "validate config: validate dumps: enable s3 for dumps",
       nullptr},
      {"dumps without kinds",
       {enableDumps, {"kinds: [audio, video, screenSharing]", "kinds: []"}},
       {},
       "validate config: validate dumps: empty kinds",
       nullptr},
      {"dumps with a wrong kind",
       {enableDumps, {"kinds: [audio, video, screenSharing]", "kinds: [audio, Video]"}},
       {},
       "validate config: validate dumps: validate kind: unknown kind: Video",
       nullptr},
      // --- jitter buffers
      {"disabled jitter buffer with 0 slots",
       {{"isEnabled: false\n    sizeInPackets: 256", "isEnabled: false\n    sizeInPackets: 0"}},
       {},
       "",
       nullptr},
      {"camera jitter buffer enabled with 0 slots",
       {{"isEnabled: false\n    sizeInPackets: 256", "isEnabled: true\n    sizeInPackets: 0"}},
       {},
       "validate config: validate videoJitterBuffer: sizeInPackets must be from 1 to 65535, actual=0",
       nullptr},
      {"screen-share jitter buffer enabled with too many slots",
       {{"screensharingJitterBuffer:\n    isEnabled: false\n    sizeInPackets: 256",
         "screensharingJitterBuffer:\n    isEnabled: true\n    sizeInPackets: 65536"}},
       {},
       "validate config: validate screensharingJitterBuffer: sizeInPackets must be from 1 to 65535, actual=65536",
       nullptr},
      {"jitter buffers enabled at the bounds",
       {{"isEnabled: false\n    sizeInPackets: 256", "isEnabled: true\n    sizeInPackets: 1"},
        {"isEnabled: false\n    sizeInPackets: 256", "isEnabled: true\n    sizeInPackets: 65535"}},
       {},
       "",
       [](const Config& c) {
         // Both patches of this case search for the same text. The first one changes the camera
         // buffer, after which the first remaining match is the screen-share buffer. The accepted
         // bounds are 1 and 65535; the cases above show 0 and 65536 being refused, and 0 passing
         // while the buffer is disabled.
         EXPECT_EQ(c.lumo.videoJitterBuffer->sizeInPackets, 1);
         EXPECT_EQ(c.lumo.screensharingJitterBuffer->sizeInPackets, 65535);
       }},
      {"dumps to s3 complete",
       {enableDumps,
        {"writeMode: file", "writeMode: s3"},
        {"s3Bucket: \"\"", "s3Bucket: dumps"},
        {"s3:\n  enabled: false", "s3:\n  enabled: true"}},
       {{"S3_ACCESS_KEY", "a"}, {"S3_SECRET_KEY", "b"}},
       "",
       [](const Config& c) {
         // Kinds keep the file's order and spelling. To get this far the case needs a bucket, S3
         // enabled and both keys; the keys come from the environment, so overrides are applied
         // before validation.
         EXPECT_EQ(c.dumps.kinds, (std::vector<std::string>{"audio", "video", "screenSharing"}));
       }},
  };
}

// Runs every case even if some fail: nothing in the loop is fatal, and SCOPED_TRACE adds the case
// name to each failure, including those raised inside Apply or a check.
TEST(ConfigTest, LoadCases) {
  for (const auto& c : LoadCases()) {
    SCOPED_TRACE(c.name);
    // Filled by Apply and read by WithLines, so it has to be fresh for each case.
    std::vector<int> lines;
    const std::string text = Apply(c.patches, &lines);
    auto cfg = LoadYAML(text, MapEnv(c.env));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(cfg.ok()) << cfg.error().message();
      // ok() is tested again because a failed EXPECT does not leave the loop, and check may be
      // null.
      if (cfg.ok() && c.check) c.check(*cfg);
    } else if (cfg.ok()) {
      // Covers input that should have been refused; there is no error to compare, so the wanted
      // message is shown instead.
      ADD_FAILURE() << "loaded, want: " << WithLines(c.error, lines);
    } else {
      // The whole message has to match, including the order of collected failures and their
      // separators.
      EXPECT_EQ(cfg.error().message(), WithLines(c.error, lines));
    }
  }
}

// Keys that nothing reads leave the record as it was and are listed with their
// path and line, once each and in file order, for start-up to warn about.
TEST(ConfigTest, UnknownKeysAreListedWithPathAndLine) {
  // An expected unknown key. Its line is given relative to a patch, so the case does not depend on
  // where the section stands in local.yaml.
  struct Want {
    std::string path;
    size_t patch;     // the key is on the line of this patch ...
    int offset = 0;   // ... plus this many lines
  };
  // There is no error member, because unknown keys by themselves do not fail a load.
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    std::vector<Want> want;
    std::function<void(const Config&)> check;
  };
  // In the NAT case the replacement starts on the line of its patch, with the address one line
  // below and maxPort three below, hence offset 3. The misspelt speed key sits in a record that
  // other platforms reuse through an alias, and it is listed once, under the first platform's
  // path. Keys that only the process may set count as unknown when the file contains them. The
  // merge key << is followed but not listed, so that case expects an empty list.
  const Case cases[] = {
      {"typo in a section key",
       {{"  port: 8080", "  prot: 8080"}},
       {{"http.prot", 0}},
       [](const Config& c) { EXPECT_EQ(c.http.port, 0); }},
      {"unknown section", {{"rtcp:\n", "rtcpOld:\n"}}, {{"rtcpOld", 0}}, nullptr},
      {"in a list entry and a nested record, in file order",
       {{"      payload: 111", "      paylaod: 111"}, {"    checkInterval: 500ms", "    checkIntervall: 500ms"}},
       {{"codecs.targetAudioCodecs[0].paylaod", 0}, {"svc.bitrateProber.checkIntervall", 1}},
       [](const Config& c) { EXPECT_EQ((*c.codecs.targetAudioCodecs)[0]->payload, 0); }},
      {"record shared through an alias is listed once",
       {{"      audio: 64k\n", "      audoi: 64k\n      audio: 64k\n"}},
       {{"platforms[0].speedsFromClientToServer.audoi", 0}},
       nullptr},
      {"map entry keyed by an address",
       {{"# nats:\n", "nats:\n  \"10.0.0.5\":\n    minWebrtcPort: 1\n    maxPort: 2\n"}},
       {{"nats[10.0.0.5].maxPort", 0, 3}},
       nullptr},
      {"SVC layers written as a mapping", {{"content: s1t2", "content: {sid: 1, tid: 2, rid: 0}"}}, {{kLowContent + ".rid", 0}},
       nullptr},
      {"keys set by the process, never by the file",
       {{"organization: local\n", "organization: local\nserviceNodeID: fixed\n"},
        {"  logicalDatacenter: local", "  addressFromServiceIface: 10.0.0.5\n  logicalDatacenter: local"}},
       {{"serviceNodeID", 0, 1}, {"consul.addressFromServiceIface", 1}},
       [](const Config& c) { EXPECT_EQ(c.consul.addressFromServiceIface, ""); }},
      {"a merge key is not a key of the record",
       {{"pprof:\n  isEnabled: false\n", "pprof:\n  <<: {isEnabled: false}\n"}},
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> lines;
    const std::string text = Apply(c.patches, &lines);
    auto cfg = LoadYAML(text, MapEnv({}));
    // Fatal, unlike in LoadCases: the record is dereferenced right below, so the first refused
    // case ends this test.
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    std::vector<UnknownKey> want;
    for (const auto& w : c.want) want.push_back({w.path, lines.at(w.patch) + w.offset});
    // Compares both vectors in order, so a duplicate, a missing key or a different order fails.
    EXPECT_EQ(cfg->unknownKeys, want);
    if (c.check) c.check(*cfg);
  }
}

// Covers documents whose top level is not a mapping and documents that are not valid YAML. They
// are written out in full, so their line numbers can be literal.
TEST(ConfigTest, MalformedDocuments) {
  const std::pair<std::string, std::string> cases[] = {
      {"hello",
       "unable to decode yaml into config struct, yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!str `hello` into configs.Config"},
      {"[1, 2]",
       "unable to decode yaml into config struct, yaml: unmarshal errors:\n  line 1: cannot unmarshal "
       "!!seq into configs.Config"},
      {"grpc: [", "unable to decode yaml into config struct, yaml: line "},
      {"a: b\n c: d\n", "unable to decode yaml into config struct, yaml: line "},
      {"organization: x\nhttp:\n  host: \"127.0.0.1\n  port: 80\n\n",
       "unable to decode yaml into config struct, yaml: line 3: quoted value is not closed before the end of the file"},
  };
  for (const auto& [text, want] : cases) {
    auto cfg = LoadYAML(text, MapEnv({}));
    ASSERT_FALSE(cfg.ok()) << text;
    // Only the start is compared, which is what allows the shortened expectations above.
    EXPECT_THAT(cfg.error().message(), ::testing::StartsWith(want)) << text;
  }
}

// Calls Validate directly on a changed record. Its message lacks the "validate config: " prefix
// seen in the load cases, so that prefix is added by the load.
TEST(ConfigTest, ValidateWrapsTheDumpError) {
  auto cfg = LoadFile(kLocalYamlPath, MapEnv({}));
  ASSERT_TRUE(cfg.ok());
  // Enabling dumps is needed first, because a disabled section is not checked. The write and dump
  // modes of the shipped file are valid, so the empty kinds are the only failure.
  cfg->dumps.enabled = true;
  cfg->dumps.kinds.clear();
  EXPECT_EQ(cfg->Validate().message(), "validate dumps: empty kinds");
}

// Loads the same file twice to show that the ID is made per load and not derived from the file's
// content.
TEST(ConfigTest, EachLoadHasItsOwnNodeID) {
  auto a = LoadFile(kLocalYamlPath, MapEnv({}));
  auto b = LoadFile(kLocalYamlPath, MapEnv({}));
  // Both results are dereferenced below, so one fatal check covers them.
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->serviceNodeID, b->serviceNodeID);
  // The pattern is that of a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b. MatchesRegex has to match the whole string, so stray
  // characters around it fail too.
  EXPECT_THAT(a->serviceNodeID,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// Tries two spellings of the key, so neither the YAML style nor the field style can set the ID.
// The load itself must still succeed.
TEST(ConfigTest, NodeIDIsNeverReadFromTheFile) {
  // The added keys are top-level only if local.yaml ends with a newline; otherwise the first one
  // would join the file's last line.
  auto cfg = LoadYAML(LocalYaml() + "serviceNodeID: fixed\nServiceNodeID: fixed\n", MapEnv({}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_NE(cfg->serviceNodeID, "fixed");
}

// Walks through the lookup by interface address: none recorded, an address without an entry, an
// address whose entry is null, and one with a real entry. The address is set on the record by the
// test because the file cannot supply it.
TEST(ConfigTest, GetNATUsesTheRecordedInterfaceAddress) {
  // Needed only as an argument of Apply; no message with a line number is expected here.
  std::vector<int> lines;
  auto cfg = LoadYAML(Apply({{"organization: local\n",
                              "organization: local\nnats:\n  \"10.0.0.5\": {externalIPs: [203.0.113.5], "
                              "minWebrtcPort: 1, maxWebrtcPort: 2}\n  \"10.0.0.6\": ~\n"}},
                            &lines),
                      MapEnv({}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->GetNAT(), nullptr);  // no address recorded yet

  cfg->consul.addressFromServiceIface = "10.0.0.7";
  // The address is recorded but has no entry in the map.
  EXPECT_EQ(cfg->GetNAT(), nullptr);
  cfg->consul.addressFromServiceIface = "10.0.0.6";
  // The entry exists but is written as ~, and a null record gives the same answer as a missing
  // one.
  EXPECT_EQ(cfg->GetNAT(), nullptr);

  cfg->consul.addressFromServiceIface = "10.0.0.5";
  // The address has to be recorded before this step: Freeze takes over the record, and the result
  // is const. cfg is not used again after the move.
  std::shared_ptr<const Config> frozen = Freeze(std::move(*cfg));
  auto nat = frozen->GetNAT();
  // Fatal, because the next lines dereference the entry.
  ASSERT_NE(nat, nullptr);
  EXPECT_EQ(nat->externalIPs, (std::vector<std::string>{"203.0.113.5"}));
  EXPECT_EQ(nat->maxWebrtcPort, 2);
}

// Checks flag parsing on its own, before any file is opened, so the file names here need not
// exist.
TEST(CommandLineTest, ParseConfigFlag) {
  // An empty error means that parsing succeeds. An empty want then covers both an absent flag and
  // one given an empty value; NewConfig is what refuses them.
  struct Case {
    std::vector<const char*> args;
    std::string want;
    std::string error;
  };
  // One or two dashes are equal, three are bad syntax. The value is cut at the first equals sign,
  // so --config=c=d gives "c=d". The last occurrence wins. Parsing stops at the first argument
  // that is not a flag and at a bare --, so a later -config is not seen and the result is empty.
  // Names must match in full: -configs is unknown, not a prefix match. Errors show the name with
  // one dash even for other spellings of the flag, except for bad syntax, which quotes the
  // argument.
  const Case cases[] = {
      {{"sfu"}, "", ""},
      {{"sfu", "-config", "a.yaml"}, "a.yaml", ""},
      {{"sfu", "--config", "a.yaml"}, "a.yaml", ""},
      {{"sfu", "-config=b.yaml"}, "b.yaml", ""},
      {{"sfu", "--config=c=d"}, "c=d", ""},
      {{"sfu", "-config="}, "", ""},
      {{"sfu", "-config", "a", "-config", "b"}, "b", ""},
      {{"sfu", "rest", "-config", "x"}, "", ""},
      {{"sfu", "--", "-config", "x"}, "", ""},
      {{"sfu", "-config"}, "", "flag needs an argument: -config"},
      {{"sfu", "-x"}, "", "flag provided but not defined: -x"},
      {{"sfu", "-configs=a"}, "", "flag provided but not defined: -configs"},
      {{"sfu", "---config"}, "", "bad flag syntax: ---config"},
      {{"sfu", "-=a"}, "", "bad flag syntax: -=a"},
  };
  for (const auto& c : cases) {
    // The first element is the program name, as in main, and is not parsed.
    auto got = ParseConfigFlag(static_cast<int>(c.args.size()), c.args.data());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  const char* help[] = {"sfu", "-help"};
  // Help is an error of its own kind, so a caller can tell a request for the usage text from a
  // mistake on the command line.
  EXPECT_TRUE(ParseConfigFlag(2, help).error().Is(ErrHelp));
  // Compares the exact layout, with four spaces and a tab before the description.
  EXPECT_EQ(Usage("sfu"), "Usage of sfu:\n  -config string\n    \tconf yaml for use\n");
}

// Follows the command line through to a loaded record, stopping at each earlier point of failure:
// no file name, a file that cannot be opened, one that cannot be read.
TEST(CommandLineTest, NewConfig) {
  const char* none[] = {"sfu"};
  EXPECT_EQ(NewConfig(1, none, MapEnv({})).error().message(), "empty config flag");
  // An explicitly empty value is accepted by the flag parser, so this refusal comes from NewConfig
  // and reads the same as a missing flag.
  const char* empty[] = {"sfu", "-config="};
  EXPECT_EQ(NewConfig(2, empty, MapEnv({})).error().message(), "empty config flag");
  const char* missing[] = {"sfu", "-config", "/nonexistent/sfu.yaml"};
  EXPECT_EQ(NewConfig(3, missing, MapEnv({})).error().message(),
            "open /nonexistent/sfu.yaml: no such file or directory");
  // A directory can be opened but not read, so the message begins with "read" where the missing
  // file above gives "open".
  const char* dir[] = {"sfu", "-config", "/"};
  EXPECT_EQ(NewConfig(3, dir, MapEnv({})).error().message(), "read /: is a directory");
  const char* local[] = {"sfu", "-config", kLocalYamlPath.c_str()};
  // The file sets 50051, so the 6000 expected below shows that the lookup passed to NewConfig
  // reaches the load.
  auto cfg = NewConfig(3, local, MapEnv({{"GRPC_PORT", "6000"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->grpc.port, 6000);
}

}  // namespace
}  // namespace configs
