#pragma once

// The bitrate reaction of one participant session: it reads what the
// send-side estimator publishes about the downlink (bitrate updates and
// acknowledgement lists) and changes the video the SFU sends accordingly.
//
// How the session wires it:
//   auto reaction = NewBitrateReaction({
//       .config = cfg, .log = log, .scheduler = &pcLoop,
//       .bitrateChanged = bitrateQueue, .acksUpdates = acksQueue,   // the chain's two queues
//       .video = NewVideoServiceBandwidth(videoService.get(), log),
//       .recorder = bweStatsRecorder,
//       .estimator = [ics] { return ics->GetBandwidthEstimator(); }});
//   reaction->StartSVCBitrateChanger();       // at the end of InitLumo
//   tiles->OnTilesUpdate([w = std::weak_ptr(reaction)](tiles::TileMode mode) {
//     if (auto r = w.lock()) r->OnTilesUpdate(mode); });
//   ...
//   reaction->Stop();                         // in the session's Stop, before the video service stops
//
// The queues are drained on the scheduler: the estimator's push only posts a
// drain task (one per batch), so nothing waits on the estimator's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/utils/rate_limiter.h"
#include "pkg/utils/trend_detector.h"

namespace videoService {
class BweStatsRecorder;
class VideoService;
}  // namespace videoService

namespace lumowebrtc {

// The bandwidth entries of the session's video service that the reaction
// drives.
class BitrateReactionVideo {
 public:
  virtual ~BitrateReactionVideo() = default;
  virtual bool HasBitrateProber() const = 0;
  // Handed to the prober; nothing without one.
  virtual void OnAcksUpdate(const gcc::AcknowledgmentList& acks) = 0;
  virtual void OnBitrateUpdate(const cc::BitrateUpdate& update) = 0;
  // bit/s: the camera senders' rate plus the running probe's padding.
  virtual int64_t GetSendingBitrate() const = 0;
  // True when the allocator changed anything.
  virtual bool AllocateBitrate(int64_t estimate, bool suspendSendersOnReduce, bool force) = 0;
  virtual void IncSVCOneVideoLayer() = 0;
  virtual void DecSVCOneVideoLayer() = 0;
  virtual void IncSVCAllVideoLayer() = 0;
  virtual void DecSVCAllVideoLayer() = 0;
};

// Over a video service, which must outlive the returned object's use (the
// session stops the reaction before it stops the service).
std::shared_ptr<BitrateReactionVideo> NewVideoServiceBandwidth(videoService::VideoService* service, logger::Logger log);

// The reaction's state, replaced as a whole on a reset. Each fresh context
// ignores the prober form for its first second, so that an allocation just
// made can show in the estimate before the next one is judged.
struct bweContext {
  explicit bweContext(const base::Clock& clock);
  bool IsActive(base::TimePoint now) const { return now > ignoreUpdatesUntilAt; }

  base::TimePoint ignoreUpdatesUntilAt;
  int64_t currIncTryCount = 0;
  int64_t currDecTryCount = 0;
  int64_t currDecAllTryCount = 0;
  int64_t currIncAllTryCount = 0;
  utils::TrendDetector estimateTrend;
  double lastLossRatio = 0;
  // Acknowledged rates of consecutive updates that stayed below 90 % of the
  // sending rate, a repeated value held once.
  std::vector<int64_t> ackedExcessItems;
};

std::unique_ptr<bweContext> newBweContext(const base::Clock& clock);

struct BitrateReactionParams {
  std::shared_ptr<const configs::Config> config;
  logger::Logger log;
  // The session's loop: the drains run here, and its clock is the reaction's.
  base::Scheduler* scheduler = nullptr;
  std::shared_ptr<cc::BitrateUpdateQueue> bitrateChanged;
  std::shared_ptr<gcc::AcksQueue> acksUpdates;
  std::shared_ptr<BitrateReactionVideo> video;
  std::shared_ptr<videoService::BweStatsRecorder> recorder;
  // The session's estimator, none before the chain made it.
  std::function<std::shared_ptr<cc::BandwidthEstimator>()> estimator;
};

class BitrateReaction : public std::enable_shared_from_this<BitrateReaction> {
 public:
  // The counters of the no-prober form, for inspection.
  struct Counters {
    int64_t inc = 0, dec = 0, incAll = 0, decAll = 0;
  };

  BitrateReaction(const BitrateReaction&) = delete;
  BitrateReaction& operator=(const BitrateReaction&) = delete;

  // Starts reading both queues; once. Without svc.enabled nothing is read.
  void StartSVCBitrateChanger();
  // The tiles' update callback, on the thread that changed the tiles.
  void OnTilesUpdate(std::string_view tileMode);
  // Replaces an active context by a fresh one; one in its first second stays.
  void resetBweContext();
  // Stops reading; once, from any thread. A drain already running finishes.
  void Stop();

  Counters GetCounters() const;

 private:
  friend std::shared_ptr<BitrateReaction> NewBitrateReaction(BitrateReactionParams params);
  explicit BitrateReaction(BitrateReactionParams params);

  void scheduleDrain();
  void drain();
  void onBitrateUpdate(const cc::BitrateUpdate& update);
  void handleBitrateChangeV1(double percent);
  void handleBitrateChangeV2(int64_t estimate, int64_t acked, base::Duration rtt, int64_t sending, double loss);
  void updateV2(bweContext& ctx, int64_t estimate, int64_t acked, int64_t sending, double loss);

  const BitrateReactionParams p_;
  const base::Clock& clock_;
  utils::RateLimiter limiter_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drainPosted_{false};

  // Held by each evaluation of either form and by a reset. Lock order:
  // before the allocator's lock (the prober form allocates under it), never
  // after it; OnTilesUpdate allocates without it.
  mutable std::mutex bweCtxMu_;
  std::unique_ptr<bweContext> bweCtx_;
};

std::shared_ptr<BitrateReaction> NewBitrateReaction(BitrateReactionParams params);

}  // namespace lumowebrtc
