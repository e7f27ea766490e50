#pragma once

// The statistics loop of one participant session. Every interval it measures
// the connection's throughput, gathers the interceptor statistics of the
// streams the client publishes and of the audio and screen share it receives,
// rates the connection by its loss, sends the client a "stats" message, sets
// the session's gauges and keeps the session's stream records.
//
// How the session wires it (once the answer has been produced):
//   auto collector = NewStatsCollector({
//       .scheduler = &pcLoop,                              // ticks run here, on its clock
//       .interval = cfg->stats.collectStats,
//       .percentNormalPacketLoss = cfg->stats.percentNormalPacketLoss,
//       .percentBadPacketLoss = cfg->stats.percentBadPacketLoss,
//       .labels = {eventID, userID, sessionID, userIP},
//       .statsReport = [w = std::weak_ptr(pc)]() -> std::optional<webrtc::StatsReport> {
//         if (auto pc = w.lock()) return pc->GetStats(); return std::nullopt; },
//       .statsGetter = [ics] { return ics->GetStatsGetter(); },
//       .streams = [this] { return SessionStreamsOf(audioService_.get(), videoService_.get()); },
//       .sendStats = [dchs](const stats::PCStats& s) { return dchs->SendStatMsg(s); },
//       .iceStats = iceCandidatesStats,                     // SetStats on ICE "connected"
//       .gauges = PrometheusSessionGauges(),
//       .log = log});
//   collector->Start();
//   ...  GetUserDetailInfo reads collector->Snapshot() from any thread.
//   collector->Stop();  // in the session's Stop: removes the session's gauge series
//
// Counters are differenced per SSRC, so a stream that restarts, a new
// transport or several simulcast SSRCs in one record never make a count go
// negative (a counter that went down counts 0).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interceptor/pkg/stats/stats_interceptor.h"
#include "internal/pkg/lumowebrtc/stats/pc_stats.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/repeating_task.h"
#include "webrtc/pc/peer_connection.h"

namespace audioService {
class AudioService;
}  // namespace audioService
namespace videoService {
class VideoService;
}  // namespace videoService

namespace lumowebrtc {

// A stream the client publishes, as its source reports it now.
struct PublishedStreamInfo {
  // In the source's order; the stream's record is updated from all of them.
  std::vector<uint32_t> ssrcs;
  uint32_t clockRate = 0;
  // The microphone flag, or the video source's enabled flag.
  bool enabled = false;
  // The source's codec; none keeps the record's codec.
  std::optional<std::string> mimeType;
};

// A stream the SFU sends to the client.
struct ReceivedStreamInfo {
  uint32_t ssrc = 0;
  // The codec of the sender's local track; none without a track.
  std::optional<std::string> mimeType;
  // Whether the sender has a source to forward (screen share only).
  bool hasSource = true;
};

// The session's streams at one tick; an absent stream contributes nothing.
struct SessionStreams {
  std::optional<PublishedStreamInfo> microphone;
  std::optional<PublishedStreamInfo> screenAudio;
  std::optional<PublishedStreamInfo> camera;
  std::optional<PublishedStreamInfo> screen;
  std::optional<ReceivedStreamInfo> audioToClient;
  std::optional<ReceivedStreamInfo> screenToClient;
};

// Reads them from the session's services (either may be null).
SessionStreams SessionStreamsOf(const audioService::AudioService* audio, const videoService::VideoService* video);

// The per-session gauges.
enum class SessionGauge { PacketLossPercent, RoundTripTimeAudio, JitterAudio, JitterCamera, JitterContent };
inline constexpr SessionGauge kSessionGauges[] = {SessionGauge::PacketLossPercent, SessionGauge::RoundTripTimeAudio,
                                                  SessionGauge::JitterAudio, SessionGauge::JitterCamera,
                                                  SessionGauge::JitterContent};

struct SessionLabels {
  std::string eventID;
  std::string userID;
  std::string sessionID;
  // The user IP of the offer request; only the loss gauge carries it.
  std::string userIP;
};

class SessionGauges {
 public:
  virtual ~SessionGauges() = default;
  virtual void Set(SessionGauge gauge, const SessionLabels& labels, std::string_view remoteIP, double value) = 0;
  virtual void Remove(SessionGauge gauge, const SessionLabels& labels, std::string_view remoteIP) = 0;
};

// The process's Prometheus gauges.
std::shared_ptr<SessionGauges> PrometheusSessionGauges();

extern const base::Error ErrNilStatsGetter;  // "nil statsGeter"

struct StatsCollectorParams {
  // Ticks run here.
  base::Scheduler* scheduler = nullptr;
  // A zero or negative interval is taken as the declared 4 s.
  base::Duration interval{0};
  double percentNormalPacketLoss = 5;
  double percentBadPacketLoss = 10;
  SessionLabels labels;
  // The connection's report; none once the connection is gone.
  std::function<std::optional<webrtc::StatsReport>()> statsReport;
  // The chain's statistics, none before the chain made them.
  std::function<std::shared_ptr<::stats::Getter>()> statsGetter;
  std::function<SessionStreams()> streams;
  // The "stats" message; its error is ignored.
  std::function<base::Error(const ::stats::PCStats&)> sendStats;
  std::shared_ptr<::stats::IceCandidatesStats> iceStats;
  std::shared_ptr<SessionGauges> gauges;
  logger::Logger log;
};

class StatsCollector : public std::enable_shared_from_this<StatsCollector> {
 public:
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  // Starts the ticks; once. The first tick measures from here.
  void Start();
  // Ends the ticks and removes the gauge series of the current remote IP;
  // once, from any thread but a tick.
  void Stop();

  // The session's stream records and the last tick's connection figures, as
  // one consistent copy; safe from any thread.
  ::stats::PCStats Snapshot() const;

 private:
  friend std::shared_ptr<StatsCollector> NewStatsCollector(StatsCollectorParams params);
  explicit StatsCollector(StatsCollectorParams params);

  // A stream's counters at one SSRC, as its record uses them.
  struct Counters {
    uint64_t sent = 0;
    int64_t lost = 0;
    uint64_t bytes = 0;
    base::Duration rtt{0};
  };
  using Baselines = std::map<uint32_t, Counters>;
  // Packets received from the client and lost, per SSRC.
  struct Totals {
    uint64_t received = 0;
    int64_t lost = 0;
  };

  void tick();
  base::Error getStatFromInterseptor(const std::string& remoteIP, int64_t elapsedNs, uint64_t& received,
                                     uint64_t& lost);
  void updatePublished(::stats::Getter& getter, const PublishedStreamInfo& stream, ::stats::PCStreamStat* record,
                       Baselines* baselines, std::optional<SessionGauge> jitterGauge, const std::string& remoteIP,
                       int64_t elapsedNs, std::map<uint32_t, Totals>& totals);
  void setIncomingStats(::stats::PCStreamStat& record, Baselines& baselines, uint32_t ssrc,
                        const ::stats::Stats& s, int64_t elapsedNs);
  void removeGauges(const std::string& remoteIP);

  const StatsCollectorParams p_;
  const base::Duration interval_;
  base::RepeatingTask ticker_;

  // Serialises ticks and Stop, so no series is set after Stop removed them.
  std::mutex tickMu_;
  bool started_ = false;
  bool stopped_ = false;
  // Tick state, under tickMu_.
  std::string remoteIP_;
  base::TimePoint lastMeasure_{};
  uint64_t prevBytesReceived_ = 0;
  uint64_t prevBytesSent_ = 0;
  std::map<uint32_t, Totals> prevTotals_;
  ::stats::PCStats records_;
  Baselines audioOutgoing_, videoOutgoing_, contentOutgoing_, audioIncoming_, contentIncoming_;

  mutable std::mutex snapshotMu_;
  ::stats::PCStats snapshot_;
};

std::shared_ptr<StatsCollector> NewStatsCollector(StatsCollectorParams params);

}  // namespace lumowebrtc
