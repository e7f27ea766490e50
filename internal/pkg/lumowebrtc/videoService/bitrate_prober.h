#pragma once

// The bitrate prober: when a participant's downlink might carry more video than
// is sent, it sends padding for a second at a chosen extra rate, watches the
// transport-wide acknowledgements of that padding, and hands a rate that got
// through to the allocator.
//
// The check loop is a chain of timers on the session's scheduler: one turn
// decides, 20 bursts 50 ms apart send, and a wait ends at the acknowledgement
// or the deadline. Stop ends the chain at whatever step it is in, and once
// Stop has returned no step of the loop runs any more, so the members may be
// freed right after.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "interceptor/internal/cc/bandwidth_estimator.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "internal/pkg/lumowebrtc/videoService/padding_sender.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"

namespace videoService {

class SenderVideo;
class SendersVideoMap;

using SenderList = std::vector<std::shared_ptr<SenderVideo>>;

// What the prober reads of one sender with a source.
struct ProbeCandidate {
  SenderPriority priority = SenderPriorityNormal;
  int64_t currentBitrate = 0;
  bool suspended = false;
  // The delta of the step up the sender offers (0 without one).
  int64_t upgradeDelta = 0;
  // The price of resuming it.
  int64_t resumePrice = 0;
};

// The session's senders as the prober sees them.
class ProbeSenders {
 public:
  struct Snapshot {
    int64_t cameraSum = 0;
    // One per sender with a source, in the order of `senders`.
    std::vector<ProbeCandidate> candidates;
    SenderList senders;
  };
  virtual ~ProbeSenders() = default;
  virtual Snapshot Active() const = 0;
  // Resumes every sender that has no source and is suspended.
  virtual void ResumeSuspendedWithoutSource() = 0;
};

// The allocation a probe that got through asks for.
class ProbeAllocator {
 public:
  virtual ~ProbeAllocator() = default;
  virtual int64_t AllocateBitrate(int64_t estimate, int64_t sending, const SenderList& senders,
                                  bool suspendSendersOnReduce, bool force) = 0;
};

// The view over a session's senders map.
std::unique_ptr<ProbeSenders> NewSendersMapProbeView(std::shared_ptr<SendersVideoMap> senders);

class BitrateProberV2 {
 public:
  static constexpr base::Duration kProbePeriod = std::chrono::seconds(1);
  static constexpr base::Duration kBurstInterval = std::chrono::milliseconds(50);
  static constexpr base::Duration kDowngradeHoldOff = std::chrono::seconds(3);
  static constexpr base::Duration kMaxCheckInterval = std::chrono::seconds(5);

  // The allocator must outlive the prober.
  BitrateProberV2(const logger::Logger& logger, std::unique_ptr<PaddingSender> paddingSender,
                  std::unique_ptr<ProbeSenders> senders, ProbeAllocator& allocator,
                  std::shared_ptr<BweStatsRecorder> recorder, configs::BitrateProberConfig config,
                  base::Scheduler& scheduler);
  ~BitrateProberV2();
  BitrateProberV2(const BitrateProberV2&) = delete;
  BitrateProberV2& operator=(const BitrateProberV2&) = delete;

  // Starts the RTCP drain and the check loop (its first turn runs at once).
  void Start();
  // Once. Ends the loop wherever it is and stops the padding sender; when it
  // returns, no step of the loop is running or will run. Safe from the loop.
  void Stop();

  void OnBitrateUpdate(const cc::BitrateUpdate& update);
  void OnAcksUpdate(const gcc::AcknowledgmentList& acks);
  void OnSendersDowngrade();
  // Bits of padding written so far by the running probe; 0 between probes.
  int64_t ActiveProbeBitrate() const { return lastProbeBytesSent_.load() * 8; }

  // For tests and logs.
  bool HasActiveProbe() const;
  base::Duration CheckInterval() const { return interval_; }
  int ProbeSuccessCount() const { return probeSuccessCount_; }
  int64_t LastAckedBitrate() const { return lastAckedBitrate_.load(); }

 private:
  struct Probe {
    uint32_t senderSSRC = 0;
    base::TimePoint lastPktSentAt{};
    base::TimePoint deadlineAt{};
    int64_t ackedAtStart = 0;
    int64_t targetBitrate = 0;
    int64_t upgradeRequiredBitrate = 0;
    int64_t bytesSent = 0;
    int64_t bytesAcked = 0;
    bool allSendersSuspended = false;
    bool closed = false;
    uint64_t id = 0;
  };
  // Shared with every scheduled step, so that a step that fires after the
  // prober is gone finds it stopped instead of touching freed members.
  struct Life {
    std::mutex mu;
    bool stopped = false;
    BitrateProberV2* owner = nullptr;
    base::TimerId timer = 0;
    std::atomic<std::thread::id> runningOn{};
  };

  // Runs step under the life lock unless stopped.
  static void RunStep(const std::shared_ptr<Life>& life, void (BitrateProberV2::*step)(), bool fromTimer);
  // Life lock held.
  void scheduleLocked(base::Duration delay, void (BitrateProberV2::*step)());

  void turn();
  bool maybeStartProbe(const cc::BitrateUpdate& snapshot);
  void burst();
  void finishSending();
  void onDeadline();
  void onClosed();
  void endWait(bool timedOut);
  // activeProbeMu_ held.
  bool isAckedLocked(const Probe& p) const;
  void resetActiveProbeLocked();
  std::string probeText(const Probe& p) const;

  logger::Logger logger_;
  const std::unique_ptr<PaddingSender> paddingSender_;
  const std::unique_ptr<ProbeSenders> senders_;
  ProbeAllocator& bitrateAllocator_;
  const std::shared_ptr<BweStatsRecorder> bweStatsRecorder_;
  const configs::BitrateProberConfig proberConfig_;
  base::Scheduler& scheduler_;
  const std::shared_ptr<Life> life_;
  std::once_flag stopOnce_;

  // The loop's own state; only its steps touch it.
  base::Duration interval_;
  bool lastProbeFailed_ = false;
  int probeSuccessCount_ = 0;
  int burstIndex_ = 0;
  int64_t bytesPerBurst_ = 0;
  int64_t carry_ = 0;
  int64_t totalSent_ = 0;
  uint64_t nextProbeID_ = 1;
  uint64_t waitingFor_ = 0;  // id of the probe the loop waits for, 0 when not waiting
  base::Duration lastRTT_{0};

  mutable std::shared_mutex lastBitrateUpdateMu_;
  cc::BitrateUpdate lastBitrateUpdate_;
  std::atomic<int64_t> lastAckedBitrate_{0};
  std::atomic<int64_t> lastProbeBytesSent_{0};
  // Nanoseconds of the clock; unset while 0.
  std::atomic<int64_t> lastSendersDowngradeAt_{0};
  std::atomic<int64_t> maxAckedBitrateDuringProbe_{0};

  // Before the allocator's lock, never after it.
  mutable std::mutex activeProbeMu_;
  std::optional<Probe> activeProbe_;
};

}  // namespace videoService
