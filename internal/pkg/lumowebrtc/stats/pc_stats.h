#pragma once

// The statistics records of one participant session: the connection's
// throughput, loss and quality of the last interval, and one record per
// stream, which the session's statistics collector keeps up to date and the
// user-detail query reports. Directions are seen from the client: "outgoing"
// is what the client sends to the SFU, "incoming" what it receives.
//
// How the session wires it: it creates one IceCandidatesStats, calls SetStats
// with the connection's report on every change of ICE to "connected", and
// hands it to the statistics collector (stats_collector.h), which labels its
// gauges with GetRemoteStatsIP.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "webrtc/pc/peer_connection.h"

namespace stats {

struct PCStreamStat {
  // The codec's MIME subtype ("opus", "VP8"); empty while the source is off.
  std::string Codec;
  // Round-trip time in ms.
  int64_t RTT = 0;
  // Interarrival jitter in ms.
  double Jitter = 0;
  // The counters at the last update, summed over the stream's SSRCs.
  uint64_t PacketSent = 0;
  uint64_t PacketLoss = 0;
  // Loss over the last interval, 0 to 100.
  uint64_t PacketLossPercent = 0;
  uint64_t BytesSent = 0;
  // kbit/s over the last interval.
  uint64_t Speed = 0;
  friend bool operator==(const PCStreamStat&, const PCStreamStat&) = default;
};

inline constexpr std::string_view kQualityGood = "good";
inline constexpr std::string_view kQualityNormal = "normal";
inline constexpr std::string_view kQualityBad = "bad";

struct PCStats {
  // bytes/s: SFU to client, and client to SFU.
  int64_t CurrentSpeedReceive = 0;
  int64_t CurrentSpeedSend = 0;
  // Packets of the client received and lost during the interval.
  uint64_t CurrentPacketsReceive = 0;
  uint64_t CurrentPacketLoss = 0;
  double CurrentPacketLossPercent = 0;
  std::string Quality;
  PCStreamStat AudioStreamIncoming;
  PCStreamStat AudioStreamOutgoing;
  PCStreamStat VideoStreamOutgoing;
  PCStreamStat ContentStreamIncoming;
  PCStreamStat ContentStreamOutgoing;

  // "good"; "normal" above the normal threshold; "bad" above the bad one.
  void AnalyzeAndSetQuality(double normalThreshold, double badThreshold);
};

PCStats NewPCStats();

// The remote candidate of the pair that ICE selected, which gives the
// client's address for the gauges. Written on the connection's ICE-state
// callback, read by the statistics loop.
class IceCandidatesStats {
 public:
  explicit IceCandidatesStats(logger::Logger log) : logger_(std::move(log)) {}

  // Takes the remote candidate of every succeeded pair found in the report
  // (the last one wins); a report without one keeps the previous candidate.
  void SetStats(const webrtc::StatsReport& report);
  // The remote candidate's IP, empty before one is known.
  std::string GetRemoteStatsIP() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<webrtc::StatsReport::Candidate> remoteCandidateStats_;
  const logger::Logger logger_;
};

// The MIME type without a leading "audio/" or "video/" (in any letter case).
std::string CodecName(std::string_view mimeType);

}  // namespace stats
