#pragma once

// The whole configuration of the SFU: one record, loaded once at start-up from a
// YAML file and the environment, validated, and then shared read-only
// (std::shared_ptr<const Config>) by every subsystem.
//
// Members are the lowerCamel form of their YAML keys (a trailing underscore where
// the key is a C++ keyword: `default_`, `auto_`). Records that may be absent are
// held by std::shared_ptr<const T> (nullptr = not written); lists that validation
// must see as "written or not" are std::optional<std::vector<...>>. Defaults are
// the member initializers below.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/utils/units.h"

namespace configs {

using utils::DataSize;
using utils::Duration;
using utils::ScreenResolution;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Value types of this package.

// SVCLayers caps the spatial (sid) and temporal (tid) layer sent, each 0..2.
// Written as a four-character token whose 2nd and 4th characters are the digits
// ("s2t1"), or as a mapping {sid: 2, tid: 1}.
struct SVCLayers {
  uint8_t sid = 0;
  uint8_t tid = 0;
  friend bool operator==(const SVCLayers&, const SVCLayers&) = default;
};

base::Result<SVCLayers> ParseSVCLayers(std::string_view token);

struct GatewayAddress {
  std::string host;
  int64_t port = 0;
  friend bool operator==(const GatewayAddress&, const GatewayAddress&) = default;
};

// nullopt = never written (fails `required`); an empty list was written.
using GatewayAddresses = std::optional<std::vector<GatewayAddress>>;

// UnmarshalText replaces *list with the JSON array of {"host","port"} objects in
// json (member names matched without regard to case). On error *list is kept.
base::Error UnmarshalText(std::string_view json, GatewayAddresses* list);

// ---------------------------------------------------------------------------
// Records used by the sections.

struct NAT {
  std::vector<std::string> externalIPs;
  int64_t minWebrtcPort = 0;
  int64_t maxWebrtcPort = 0;
};

struct ServerTLS {
  bool isEnabled = false;
  std::string tlsCacheDir;  // unused
  std::string certFile;
  std::string keyFile;
};

struct GatewayTLS {
  bool isEnabled = false;
  bool skipTLSVerify = false;
  std::string caCertFile;
  std::string clientCertFile;
  std::string clientKeyFile;
};

struct JitterBufferConfig {
  bool isEnabled = false;
  int64_t sizeInPackets = 0;
  Duration maxDelay{0};
};

struct SenderPriorities {
  std::string audioPriority = "high";
  std::string videoPriority = "low";
  std::string contentPriority = "medium";
};

struct SenderDegradationPreferences {
  std::string video = "balanced";
  std::string content = "maintain-resolution";
};

struct CodecParams {
  std::string name;  // MIME type, e.g. "video/VP8"
  uint8_t payload = 0;
  uint32_t clockrate = 0;
  std::string sdpFmtpLine;
};

struct BitrateProberConfig {
  Duration checkInterval = 500ms;
  DataSize increaseStepBitrate{50000};
  DataSize increaseMaxBitrate{300000};
};

// Rates at the default and at the good quality a participant asked for.
struct VideoQuality {
  DataSize default_;
  DataSize good;
};

struct Qualities {
  DataSize noSimulcast;  // YAML no_simulcast
  DataSize low;
  DataSize medium;
  DataSize high;

  // The sum of the four rates.
  int64_t SumAll() const { return high + medium + low + noSimulcast; }
};

struct VideoQualitySimulcast {
  Qualities default_;
  Qualities good;
};

struct SpeedsFromClientDependUsersCount {
  VideoQuality noListeners;
  VideoQuality content;
  VideoQuality liveContent;
  VideoQuality liveOneToTwoUsers;
  VideoQuality liveThreeToFourUsers;
  VideoQuality liveFiveToSixUsers;
  VideoQuality liveSevenAndMoreUsers;
};

struct SpeedsFromClientConstant {
  VideoQualitySimulcast noListeners;
  VideoQualitySimulcast content;
  VideoQualitySimulcast liveContent;
  VideoQualitySimulcast live;
};

struct SpeedsFromClient {
  std::shared_ptr<const SpeedsFromClientDependUsersCount> dependUsersCountSpeeds;
  std::shared_ptr<const SpeedsFromClientConstant> constantSpeeds;
  DataSize audio;
};

struct SVCLayersConfig {
  SVCLayers content;
  SVCLayers liveContent;
  SVCLayers liveSidePanelMode;
  SVCLayers liveOneTwoTile;
  SVCLayers liveThreeFourTile;
  SVCLayers liveFiveSixTile;
  SVCLayers liveSevenNineTile;
  SVCLayers liveTenSixteenTile;
  SVCLayers liveSeventeenMoreTile;
};

struct AutoQualityConstraint {
  ScreenResolution from;
  ScreenResolution to;
};

struct AutoQualityConfig {
  AutoQualityConstraint medium;
  AutoQualityConstraint good;
};

struct SVCLayersFromServerToClientsConfig {
  std::shared_ptr<const SVCLayersConfig> low;
  std::shared_ptr<const SVCLayersConfig> medium;  // required
  std::shared_ptr<const SVCLayersConfig> good;
  std::shared_ptr<const SVCLayersConfig> high;
  std::shared_ptr<const AutoQualityConfig> auto_;
};

struct Platform {
  std::string name;                                                  // "web", "mobile" or "default"
  std::shared_ptr<const SpeedsFromClient> speedsFromClientToServer;  // required
  std::shared_ptr<const SVCLayersFromServerToClientsConfig> svcLayersFromServerToClients;  // required
  int64_t defaultMosaicMaxTiles = 0;                                                       // required
};

// ---------------------------------------------------------------------------
// Sections.

struct HTTPConfig {
  bool isEnabled = false;
  std::string host;                      // HTTP_HOST
  int64_t port = 0;                      // HTTP_PORT
  std::shared_ptr<const ServerTLS> tls;  // required
};

struct KeepAliveConfig {
  Duration time = 20s;
  Duration timeout = 10s;
  bool permitWithoutStream = true;
};

struct GRPCConfig {
  bool isEnabled = false;
  std::string host;                      // GRPC_HOST
  int64_t port = 0;                      // GRPC_PORT, required
  uint32_t maxConcurrentStreams = 0;     // required; 0 would mean unlimited to gRPC
  Duration defaultServerTimeout{0};      // required
  Duration defaultClientTimeout{0};      // required
  std::shared_ptr<const ServerTLS> tls;  // required
  KeepAliveConfig keepalive;
};

struct PprofConfig {
  bool isEnabled = false;
  std::string host;  // PPROF_HOST
  int64_t port = 0;  // PPROF_PORT
};

struct MediacontrollerGatewayConfig {
  GatewayAddresses addresses;             // MEDIACONTROLLER_GATEWAY_ADDRESSES (JSON), required
  std::shared_ptr<const GatewayTLS> tls;  // required
};

struct LumoConfig {
  int64_t minInternalUDPPort = 0;                                       // MIN_INTERNAL_UDP_PORT, required
  int64_t maxInternalUDPPort = 0;                                       // MAX_INTERNAL_UDP_PORT, required
  int64_t minWebrtcPort = 0;                                            // MIN_WEBRTC_PORT, required
  int64_t maxWebrtcPort = 0;                                            // MAX_WEBRTC_PORT, required
  Duration maxPingTime{0};                                              // required
  uint16_t videoBufferSize = 0;                                         // required
  uint16_t receiveVideoBufferSize = 0;                                  // required
  Duration nackDelayBetweenResend{0};                                   // required
  Duration nackMaxDelayResend{0};                                       // required
  std::shared_ptr<const JitterBufferConfig> videoJitterBuffer;          // required
  std::shared_ptr<const JitterBufferConfig> screensharingJitterBuffer;  // required
  bool isUseRTX = true;
  bool isUseNackThrottle = true;
  SenderPriorities senderPriorities;
  SenderDegradationPreferences senderDegradationPreferences;
};

struct AudiohubConfig {
  std::string connectMode;  // "pc" or "direct", required
  Duration pingTime{0};     // required
};

struct CodecsConfig {
  std::string opusSettings;                                                          // required
  std::optional<std::vector<std::shared_ptr<const CodecParams>>> targetAudioCodecs;  // required
  std::optional<std::vector<std::shared_ptr<const CodecParams>>> targetVideoCodecs;  // required
};

struct SVCConfig {
  bool enabled = false;
  bool twccReportsFromSfuToClientEnabled = true;
  double bitrateChangeThrottler = 1;
  int64_t incLayerPercent = 10;
  int64_t decLayerPercent = -20;
  int64_t incAllLayersPercent = 100;
  int64_t decAllLayersPercent = -100;
  int64_t incLayerPercentRepeat = 3;
  int64_t decLayerPercentRepeat = 3;
  bool isUseRemb = true;
  Duration bitrateReallocateInterval = 3s;
  BitrateProberConfig bitrateProber;
  bool allowSuspendVideo = false;
  bool recordBweStats = false;
};

struct WriteToFileConfig {
  bool writeToFileIsEnabled = false;
  std::string writeToFilePath;
};

struct LogConfig {
  std::string encoding;  // "json" or "console"
  bool development = false;
  bool disableCaller = false;
  bool disableStacktrace = false;
  std::string requestIdFieldName;
  WriteToFileConfig writetofile;
  std::string applicationName;  // log field "service"
  std::string level;            // empty means info
};

struct StatsConfig {
  Duration collectStats = 4s;
  double percentNormalPacketLoss = 5;
  double percentBadPacketLoss = 10;
};

struct DumpsConfig {
  bool enabled = false;
  std::string dumpMode;   // "pcap" or "tdump" (tdump::DumpMode)
  std::string writeMode;  // "file" or "s3" (tdump::WriteMode)
  std::string s3Bucket;
  std::vector<std::string> kinds;  // "audio", "video", "screenSharing"
};

struct S3Config {
  bool enabled = false;
  std::string apiUrl;     // required when enabled
  std::string accessKey;  // S3_ACCESS_KEY, required when enabled
  std::string secretKey;  // S3_SECRET_KEY, required when enabled
  bool useSsl = false;
  bool insecureSkipVerify = false;
};

struct RTCPConfig {
  Duration pliDefaultTimeVideo = 10s;
  Duration pliDefaultTimeContent = 24s;
  Duration receiverReportInterval = 1s;
  Duration senderReportInterval = 1s;
  Duration twccInterval = 100ms;
  Duration regulativePliInterval = 1s;
  Duration regulativeNackInterval = 100ms;
  uint16_t maxNackPerPacket = 5;
  uint16_t nackGeneratorSize = 1024;
  uint16_t nackGeneratorSkipLastN = 5;
};

struct VADConfig {
  Duration analyzeInterval = 500ms;
  int64_t silenceCount = 8;
  Duration highBitrateTime = 4s;  // unused
};

struct ConsulConfig {
  bool enabled = false;       // CONSUL_ENABLED
  std::string agentHTTPAddr;  // CONSUL_AGENT_HTTP_ADDR
  std::string token;          // CONSUL_TOKEN
  std::string serviceGroup;
  std::string serviceIface;
  std::string serviceCheckProtocol;
  std::string serviceCheckEndpoint;
  Duration reRegisterTime{0};     // 0 registers once
  std::string logicalDatacenter;  // CONSUL_LOGICAL_DATACENTER
  // Never read from YAML: the address found on serviceIface, recorded by the
  // Consul registration during start-up, before the record is frozen.
  std::string addressFromServiceIface;
};

// ---------------------------------------------------------------------------

// A key of the YAML file that no field reads. The load ignores it; start-up
// warns about it, since it is most often a typo that leaves a default in force.
struct UnknownKey {
  std::string path;  // through the YAML keys: "http.prot", "platforms[1].nmae"
  int line = 0;      // of the key in the file
  friend bool operator==(const UnknownKey&, const UnknownKey&) = default;
};

struct Config {
  std::string serviceNodeID;   // random UUID per process; never read from YAML
  std::string serviceVersion;  // VEXO_SFU_VERSION (a non-empty YAML value wins)
  std::string organization;
  std::map<std::string, std::shared_ptr<const NAT>> nats;  // keyed by host address
  HTTPConfig http;
  GRPCConfig grpc;
  PprofConfig pprof;
  MediacontrollerGatewayConfig mediacontrollerGateway;
  LumoConfig lumo;
  AudiohubConfig audiohub;
  CodecsConfig codecs;
  std::optional<std::vector<std::shared_ptr<const Platform>>> platforms;  // required, each validated
  SVCConfig svc;
  LogConfig log;
  StatsConfig stats;
  DumpsConfig dumps;
  S3Config s3;
  RTCPConfig rtcp;
  VADConfig vad;
  ConsulConfig consul;

  // Never read from YAML: the keys of the file that nothing reads, in file
  // order, for start-up to warn about once the logger exists.
  std::vector<UnknownKey> unknownKeys;

  // The NAT entry for this host's own address (consul.addressFromServiceIface);
  // nullptr when there is none or the address is unknown.
  std::shared_ptr<const NAT> GetNAT() const;

  // The consistency checks: the traffic dumps (wrapped as "validate dumps:
  // ..."), then the jitter buffers ("validate videoJitterBuffer: ...").
  base::Error Validate() const;

 private:
  base::Error validateDumps() const;
};

// ---------------------------------------------------------------------------
// Loading.

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

// Load builds a validated Config from YAML text (LoadYAML) or a file (LoadFile) and
// the given environment: fresh node ID, defaults, YAML, environment, dump check,
// field validation. The result is still mutable so start-up can record what it
// learns before the record is shared (see Freeze).
base::Result<Config> LoadYAML(std::string_view yamlText, const EnvLookup& env);
base::Result<Config> LoadFile(const std::string& path, const EnvLookup& env);

// ParseConfigFlag reads "-config <file>" (also "--config", "-config=<file>") from
// the command line; other options are refused with the parser's message.
// Returns the file name, possibly empty when not given.
base::Result<std::string> ParseConfigFlag(int argc, const char* const argv[]);

// Returned by ParseConfigFlag for "-h" / "-help".
extern const base::Error ErrHelp;

// Usage text of the command line.
std::string Usage(std::string_view program);

// NewConfig parses the command line and loads the file with the process
// environment. An unknown option prints the usage and ends the process with
// status 2 ("-h" with status 0), like every command-line tool of the platform.
// A missing or empty -config gives "empty config flag".
base::Result<Config> NewConfig(int argc, const char* const argv[]);
base::Result<Config> NewConfig(int argc, const char* const argv[], const EnvLookup& env);

// Freeze turns the loaded record into the shared read-only configuration; call it
// once start-up has set consul.addressFromServiceIface.
inline std::shared_ptr<const Config> Freeze(Config&& cfg) { return std::make_shared<const Config>(std::move(cfg)); }

// Field validation of a loaded record ("missing required attributes ..."); exposed
// for tests and for records built in code.
base::Error ValidateFields(const Config& cfg);

// Validation rules of the program's own.
bool ValidatePlatformName(std::string_view name);
bool ValidateAutoInputQuality(const ScreenResolution& mediumFrom, const ScreenResolution& mediumTo,
                              const ScreenResolution& goodFrom, const ScreenResolution& goodTo);

}  // namespace configs
