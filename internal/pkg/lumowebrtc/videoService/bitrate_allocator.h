#pragma once

// BitrateAllocator fits the video sent to one participant into the downlink
// estimate: it moves the session's senders one ladder step at a time (one
// simulcast encoding or one SVC layer), round robin in priority order, until
// the gap between target and sending rate is used up; camera senders can in
// addition be suspended outright and later resumed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/svc/layer.h"

namespace videoService {

// What the allocator moves. SenderVideo is the production one; the allocator
// walks it through a thin adapter.
class AllocatedSender {
 public:
  virtual ~AllocatedSender() = default;
  virtual const std::string& ID() const = 0;
  virtual TranscieverType TypeTr() const = 0;
  virtual SenderPriority Priority() const = 0;
  virtual int64_t CurrentBitrate() const = 0;
  virtual int64_t MinSVCSimulcastBitrate() const = 0;
  virtual bool IsSuspended() const = 0;
  virtual void Suspend() = 0;
  virtual void Resume() = 0;
  virtual SenderVideo::Step IsSVCSimulcastDowngradePossible() const = 0;
  virtual SenderVideo::Step IsSVCSimulcastUpgradePossible() const = 0;
  // Whether the layer was changed; false for a sender without SVC.
  virtual base::Result<bool> SetSVCLayer(svc::Layer layer) = 0;
  // True when the target encoding was accepted.
  virtual bool SetTargetRid(RidIndex rid) = 0;
  // The session ID of the sender's source, empty without one.
  virtual std::string RetranslatorSessionID() const = 0;
};

const base::Error& ErrMaxIterationsReached();  // "max iterations reached"

// Sorts into priority order: higher priority first, then lower current
// bitrate. Each sender's bitrate is read once, since it is measured while the
// sort runs and a comparator over changing values would break the sort.
void SortSendersByPriority(std::vector<AllocatedSender*>& senders);

class BitrateAllocator final : public ProbeAllocator {
 public:
  // Walks of one call are cut after this many sender visits.
  static constexpr int kMaxIterations = 2000;

  BitrateAllocator(logger::Logger logger, std::shared_ptr<BweStatsRecorder> bweStatsRecorder,
                   base::Duration reallocateInterval, bool allowSuspendSenders,
                   const base::Clock& clock = base::SystemClock::Instance());

  // The change of total sending bitrate applied: negative after a reduction,
  // positive after an increase, 0 when nothing changed, the call was too soon
  // after the last change (unless forced) or there were no senders. The list
  // is the caller's snapshot of ActiveSendersBitrate.
  int64_t AllocateBitrate(int64_t estimateBitrate, int64_t sendingBitrate,
                          const std::vector<std::shared_ptr<SenderVideo>>& senders, bool suspendSendersOnReduce,
                          bool force) override;
  // The same over any senders.
  int64_t Allocate(int64_t estimateBitrate, int64_t sendingBitrate, std::vector<AllocatedSender*> senders,
                   bool suspendSendersOnReduce, bool force);

 private:
  int64_t reduceBitrate(int64_t need, std::span<AllocatedSender* const> senders, bool suspend);
  int64_t increaseBitrate(int64_t need, std::span<AllocatedSender* const> senders);
  // Steps the senders round after round, down or up, until `need` is moved
  // or nobody can move; going up, a suspended sender is resumed first when
  // its price fits. Returns what is left of `need`.
  int64_t walk(int64_t need, std::span<AllocatedSender* const> senders, bool up);

  // Lock order: the prober's active-probe lock, then this one, never the
  // other way. Held for the whole of every allocation of the session, the
  // statistics record included; what it calls under it must not block: the
  // senders' suspension notices only enqueue their data-channel message.
  std::mutex mu_;
  const logger::Logger logger_;
  const std::shared_ptr<BweStatsRecorder> bweStatsRecorder_;
  const base::Clock& clock_;
  // Time of the last allocation that changed something; none at first, so the
  // first call is never throttled. Monotonic, so a wall-clock step cannot
  // stall or unthrottle allocations.
  std::optional<base::TimePoint> lastAllocation_;
  const base::Duration reallocateInterval_;
  const bool allowSuspendSenders_;
};

std::unique_ptr<BitrateAllocator> NewBitrateAllocator(logger::Logger logger,
                                                      std::shared_ptr<BweStatsRecorder> bweStatsRecorder,
                                                      base::Duration reallocateInterval, bool allowSuspendSenders,
                                                      const base::Clock& clock = base::SystemClock::Instance());

// The stepwise controls of sessions without a prober, over the session's
// senders: one step of the first sender in priority order that can move (up)
// or of the last (down).
void IncOrDecSVCOneVideoLayer(const SendersVideoMap& senders, bool up, const logger::Logger& logger);
// One step of every sender of the map, with or without a source.
void IncOrDecSVCAllVideoLayer(const SendersVideoMap& senders, bool up, const logger::Logger& logger);

}  // namespace videoService
