/*
 * Tests with padding whether the link can carry more video and asks the allocator for an upgrade
 * when it can. One timer at a time drives the cycle through RunStep: turn decides whether to
 * probe, maybeStartProbe fixes the target, burst sends it in slices, finishSending sets a
 * deadline, and onDeadline or onClosed ends the wait and schedules the next turn. Acknowledgements
 * come in beside that chain through OnAcksUpdate, which closes the probe and posts onClosed. Steps
 * hold the life lock and take activeProbeMu_ inside it, so code holding activeProbeMu_ must not
 * wait for the life lock.
 */
#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "pkg/utils/units.h"

namespace videoService {
namespace {

// Means that no downgrade has been seen. turn tests for it before any arithmetic, since
// subtracting a time this far back would overflow.
constexpr int64_t kDowngradeUnset = std::numeric_limits<int64_t>::min();
constexpr int kBursts = static_cast<int>(BitrateProberV2::kProbePeriod / BitrateProberV2::kBurstInterval);

int64_t Fraction(double f, int64_t v) { return static_cast<int64_t>(f * static_cast<double>(v)); }

class SendersMapProbeView final : public ProbeSenders {
 public:
  explicit SendersMapProbeView(std::shared_ptr<SendersVideoMap> senders) : senders_(std::move(senders)) {}

  Snapshot Active() const override {
    auto [sum, list] = senders_->ActiveSendersBitrate();
    Snapshot s;
    s.cameraSum = sum;
    s.candidates.reserve(list.size());
    for (const auto& sender : list) {
      ProbeCandidate c;
      c.priority = sender->Priority();
      c.currentBitrate = sender->CurrentBitrate();
      c.suspended = sender->IsSuspended();
      // A suspended sender is priced by what resuming costs, any other by the delta of its next
      // step up, where an SVC step goes before a simulcast one. A sender that cannot move up keeps
      // the default delta.
      if (c.suspended) {
        c.resumePrice = sender->MinSVCSimulcastBitrate();
      } else if (auto step = sender->IsSVCSimulcastUpgradePossible(); step.possible) {
        if (step.svcStep) c.upgradeDelta = step.svcStep->BitrateDelta;
        else if (step.simulcastStep) c.upgradeDelta = step.simulcastStep->BitrateDelta;
      }
      s.candidates.push_back(c);
    }
    s.senders = std::move(list);
    return s;
  }

  void ResumeSuspendedWithoutSource() override {
    std::vector<std::shared_ptr<SenderVideo>> idle;
    senders_->Range([&](const std::string&, const std::shared_ptr<SenderVideo>& sender) {
      if (sender && !sender->IsSendVideo() && sender->IsSuspended()) idle.push_back(sender);
      return true;
    });
    // Resuming notifies the client; done outside the map's lock.
    for (const auto& sender : idle) sender->Resume();
  }

 private:
  const std::shared_ptr<SendersVideoMap> senders_;
};

}  // namespace

std::unique_ptr<ProbeSenders> NewSendersMapProbeView(std::shared_ptr<SendersVideoMap> senders) {
  return std::make_unique<SendersMapProbeView>(std::move(senders));
}

BitrateProberV2::BitrateProberV2(const logger::Logger& logger, std::unique_ptr<PaddingSender> paddingSender,
                                 std::unique_ptr<ProbeSenders> senders, ProbeAllocator& allocator,
                                 std::shared_ptr<BweStatsRecorder> recorder, configs::BitrateProberConfig config,
                                 base::Scheduler& scheduler)
    : logger_(logger.Named("BitrateProberV2")),
      paddingSender_(std::move(paddingSender)),
      senders_(std::move(senders)),
      bitrateAllocator_(allocator),
      bweStatsRecorder_(recorder ? std::move(recorder) : NewNopBweStatsRecorder()),
      proberConfig_(config),
      scheduler_(scheduler),
      life_(std::make_shared<Life>()),
      interval_(config.checkInterval) {
  // Scheduled callbacks share life_ and reach the prober only through this raw pointer. Stop
  // clears it, so a callback that fires later finds no owner and returns.
  life_->owner = this;
  lastSendersDowngradeAt_.store(kDowngradeUnset);
}

BitrateProberV2::~BitrateProberV2() { Stop(); }

void BitrateProberV2::Start() {
  paddingSender_->StartReadRTCP();
  logger_.Debugf("started");
  std::lock_guard lock(life_->mu);
  if (life_->stopped) return;
  scheduleLocked(base::Duration::zero(), &BitrateProberV2::turn);
}

void BitrateProberV2::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      // From inside a step the life lock is already ours.
      std::unique_lock lock(life_->mu, std::defer_lock);
      // Called from another thread, this waits for the running step to end; after the block no
      // further step can begin.
      if (life_->runningOn.load() != std::this_thread::get_id()) lock.lock();
      life_->stopped = true;
      life_->owner = nullptr;
      if (life_->timer != 0) scheduler_.Cancel(life_->timer);
      life_->timer = 0;
    }
    lastProbeBytesSent_.store(0);
    {
      // A probe cut off here is dropped without a result record, unlike one that ends through
      // endWait.
      std::lock_guard lock(activeProbeMu_);
      activeProbe_.reset();
    }
    paddingSender_->Stop();
    logger_.Debugf("finished");
  });
}

void BitrateProberV2::RunStep(const std::shared_ptr<Life>& life, void (BitrateProberV2::*step)(), bool fromTimer) {
  std::lock_guard lock(life->mu);
  if (life->stopped || life->owner == nullptr) return;
  // A posted wake-up leaves the pending timer's id for Cancel.
  if (fromTimer) life->timer = 0;
  life->runningOn.store(std::this_thread::get_id());
  (life->owner->*step)();
  // Only `life` is touched after the step, since the step itself may have led to Stop and cleared
  // the owner.
  life->runningOn.store(std::thread::id{});
}

// Needs the life lock and no other timer pending: life_->timer holds a single id, and an
// overwritten one could no longer be cancelled.
void BitrateProberV2::scheduleLocked(base::Duration delay, void (BitrateProberV2::*step)()) {
  if (life_->stopped) return;
  life_->timer = scheduler_.PostDelayed(delay, [life = life_, step] { RunStep(life, step, true); });
}

void BitrateProberV2::turn() {
  const auto now = scheduler_.clock().Now();
  const int64_t downgradeAt = lastSendersDowngradeAt_.load();
  bool started = false;
  // A downgrade holds back new probes only. Its time is read here, between probes, so a probe
  // already running goes on.
  if (downgradeAt == kDowngradeUnset || now - base::TimePoint(base::Duration(downgradeAt)) > kDowngradeHoldOff) {
    cc::BitrateUpdate snapshot;
    {
      std::shared_lock lock(lastBitrateUpdateMu_);
      snapshot = lastBitrateUpdate_;
    }
    started = maybeStartProbe(snapshot);
  }
  // A started probe has set its own timer, so a second one here would break the single chain. A
  // turn without a probe also ends the run of successes.
  if (!started) {
    probeSuccessCount_ = 0;
    scheduleLocked(interval_, &BitrateProberV2::turn);
  }
}

bool BitrateProberV2::maybeStartProbe(const cc::BitrateUpdate& snapshot) {
  {
    std::lock_guard lock(activeProbeMu_);
    if (activeProbe_) {
      logger_.Warnf("try to start new probe with active one, in theory not possible");
      return false;
    }
  }
  auto active = senders_->Active();
  // No padding is added while the link acknowledges less than three quarters of the video rate:
  // with a cameraSum of 2,000,000, anything below 1,500,000 puts the probe off.
  if (snapshot.Acked < Fraction(0.75, active.cameraSum)) return false;

  const auto& cands = active.candidates;
  const bool allSendersSuspended =
      std::all_of(cands.begin(), cands.end(), [](const ProbeCandidate& c) { return c.suspended; });
  std::vector<size_t> order(cands.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ServedBefore({cands[a].priority, cands[a].currentBitrate}, {cands[b].priority, cands[b].currentBitrate});
  });
  int64_t required = 0;
  // The goal is the first positive price in serving order, even if a later sender would be
  // cheaper, because the allocator spends in that order too.
  for (size_t i : order) {
    const int64_t price = cands[i].suspended ? cands[i].resumePrice : cands[i].upgradeDelta;
    if (price > 0) {
      required = price;
      break;
    }
  }
  if (required <= 0) {
    senders_->ResumeSuspendedWithoutSource();
    return false;
  }

  const int64_t increment =
      lastProbeFailed_ ? 0
                       : std::min<int64_t>(proberConfig_.increaseMaxBitrate,
                                           proberConfig_.increaseStepBitrate * (probeSuccessCount_ + 1));
  // With 300,000 acknowledged last time, a step of 100,000 and one success so far, the increment
  // is 200,000 and the sum 500,000; a price of 400,000 caps the target at 440,000. After a failure
  // the increment is 0, so the next probe only repeats what got through.
  const int64_t target = std::min(lastAckedBitrate_.load() + increment, Fraction(1.1, required));
  const auto now = scheduler_.clock().Now();
  {
    std::lock_guard lock(activeProbeMu_);
    Probe p;
    p.senderSSRC = paddingSender_->SSRC();
    p.targetBitrate = target;
    p.upgradeRequiredBitrate = required;
    p.ackedAtStart = snapshot.Acked;
    p.allSendersSuspended = allSendersSuspended;
    // An id must not be 0, since waitingFor_ uses 0 for "not waiting".
    p.id = nextProbeID_++;
    activeProbe_ = p;
  }
  bweStatsRecorder_->WriteProbeSentAt(BweProbeSendStat(now, target, required));

  lastRTT_ = snapshot.Stats.RTT;
  // OnBitrateUpdate only raises this peak, so one left over from an earlier probe could satisfy
  // isAckedLocked.
  maxAckedBitrateDuringProbe_.store(0);
  logger_.Debugf("probing bitrate for period: bitrate={}, period={}, probeSuccessCount={}", target,
                 utils::FormatDuration(kProbePeriod), probeSuccessCount_);
  // The target is spent as the bits of the whole probe: 800,000 makes 100,000 bytes, split evenly
  // over the bursts with the division's remainder dropped.
  bytesPerBurst_ = target / 8 / kBursts;
  carry_ = 0;
  totalSent_ = 0;
  burstIndex_ = 0;
  burst();
  return true;
}

void BitrateProberV2::burst() {
  const int64_t bytesToSend = bytesPerBurst_ + carry_;
  auto [written, err] = paddingSender_->WritePadding(bytesToSend);
  // What went out before a failure counts as sent, or the acknowledgement
  // test would measure against less than the link carried.
  lastProbeBytesSent_.fetch_add(written);
  totalSent_ += written;
  if (err) {
    logger_.Limited().Errorf("failed to write padding: bytesToSend={}, err={}", bytesToSend, err.message());
    // A write error ends the sending early, but the probe still waits for acknowledgement of the
    // bytes that went out.
    finishSending();
    return;
  }
  // Carries the difference into the next burst, in either direction. At 1000 bytes per burst,
  // writing 900 makes the next request 1100; if that writes 1200, the carry is -100 and the
  // following request is 900.
  carry_ += bytesPerBurst_ - written;
  ++burstIndex_;
  scheduleLocked(kBurstInterval, burstIndex_ < kBursts ? &BitrateProberV2::burst : &BitrateProberV2::finishSending);
}

void BitrateProberV2::finishSending() {
  lastProbeBytesSent_.store(0);
  const auto now = scheduler_.clock().Now();
  // An RTT of 80 ms gives a wait of 200 ms; an RTT of 350 ms is cut to 400 ms.
  const auto deadline = now + std::min<base::Duration>(lastRTT_ + std::chrono::milliseconds(120),
                                                       std::chrono::milliseconds(400));
  {
    std::lock_guard lock(activeProbeMu_);
    if (!activeProbe_) return;
    activeProbe_->bytesSent = totalSent_;
    // Until this is set, acknowledgements are summed but cannot close the probe, because the total
    // to measure them against is not final.
    activeProbe_->lastPktSentAt = now;
    activeProbe_->deadlineAt = deadline;
    waitingFor_ = activeProbe_->id;
  }
  scheduleLocked(deadline - now, &BitrateProberV2::onDeadline);
}

void BitrateProberV2::onDeadline() {
  if (waitingFor_ == 0) return;
  bool closed = false;
  {
    std::lock_guard lock(activeProbeMu_);
    closed = activeProbe_ && activeProbe_->closed;
  }
  // An acknowledgement whose wake-up is still queued wins over the deadline.
  endWait(!closed);
}

void BitrateProberV2::onClosed() {
  if (waitingFor_ == 0) return;
  {
    std::lock_guard lock(activeProbeMu_);
    // Sorts out a late wake-up: the deadline may have ended its probe already, and a newer one
    // with another id may be waiting.
    if (!activeProbe_ || activeProbe_->id != waitingFor_ || !activeProbe_->closed) return;
  }
  // The deadline timer must go before endWait schedules the next turn, or both would fire.
  if (life_->timer != 0) scheduler_.Cancel(life_->timer);
  life_->timer = 0;
  endWait(false);
}

void BitrateProberV2::endWait(bool timedOut) {
  int64_t bytesAcked = 0;
  {
    std::lock_guard lock(activeProbeMu_);
    if (activeProbe_) {
      if (timedOut) logger_.Debugf("probe timeout: probe={}", probeText(*activeProbe_));
      bytesAcked = activeProbe_->bytesAcked;
      resetActiveProbeLocked();
    }
  }
  waitingFor_ = 0;
  if (timedOut) {
    lastProbeFailed_ = true;
    probeSuccessCount_ = 0;
    // What got through becomes the base of the next probe: 25,000 bytes acknowledged make 200,000.
    // On success OnAcksUpdate has already set this value, so the other branch leaves it alone.
    lastAckedBitrate_.store(bytesAcked * 8);
    interval_ = std::min<base::Duration>(interval_ + std::chrono::seconds(1), kMaxCheckInterval);
  } else {
    interval_ = proberConfig_.checkInterval;
    lastProbeFailed_ = false;
    ++probeSuccessCount_;
  }
  scheduleLocked(interval_, &BitrateProberV2::turn);
}

bool BitrateProberV2::isAckedLocked(const Probe& p) const {
  if (p.lastPktSentAt == base::TimePoint{}) return false;
  // With nothing written there is nothing to wait for, so the next acknowledgement list closes the
  // probe.
  if (p.bytesSent == 0) return true;
  const int64_t threshold = Fraction(0.9, p.bytesSent);
  if (p.allSendersSuspended) return p.bytesAcked >= threshold;
  // Padding that merely displaces video would be acknowledged without raising the total, so the
  // peak rate must rise too. Of 50,000 bytes sent, 46,000 acknowledged pass the 45,000 threshold,
  // but the peak must also lie 331,200 above the rate at the start. With all senders suspended
  // this second test is skipped.
  return p.bytesAcked >= threshold &&
         maxAckedBitrateDuringProbe_.load() - p.ackedAtStart >= Fraction(0.9, p.bytesAcked * 8);
}

void BitrateProberV2::resetActiveProbeLocked() {
  if (!activeProbe_) return;
  const auto now = scheduler_.clock().Now();
  const auto& p = *activeProbe_;
  bweStatsRecorder_->WriteProbeResultAt(BweProbeResultStat(now, p.targetBitrate, p.upgradeRequiredBitrate,
                                                           p.bytesSent * 8, p.bytesAcked * 8, now - p.lastPktSentAt));
  activeProbe_.reset();
}

std::string BitrateProberV2::probeText(const Probe& p) const {
  return fmt::format("{{targetBitrate={}, upgradeRequiredBitrate={}, ackedAtStart={}, bytesSent={}, bytesAcked={}, "
                     "duration={}}}",
                     p.targetBitrate, p.upgradeRequiredBitrate, p.ackedAtStart, p.bytesSent, p.bytesAcked,
                     utils::FormatDuration(scheduler_.clock().Now() - p.lastPktSentAt));
}

void BitrateProberV2::OnAcksUpdate(const gcc::AcknowledgmentList& acks) {
  std::lock_guard lock(activeProbeMu_);
  // A probe already acknowledged is not spent twice.
  if (!activeProbe_ || activeProbe_->closed) return;
  auto& p = *activeProbe_;
  for (const auto& ack : acks) {
    // Packets of other streams, and those without an arrival time, add nothing.
    if (ack.SSRC == p.senderSSRC && ack.Arrival != base::TimePoint{}) p.bytesAcked += ack.Size;
  }
  if (!isAckedLocked(p)) return;
  lastAckedBitrate_.store(p.bytesAcked * 8);
  logger_.Debugf("probe acked: probe={}", probeText(p));
  // A probe below the price only raises the base for the next one. Otherwise the allocator gets an
  // estimate exactly one target above the current sum, so upgrades may use up to the target. The
  // call is not forced and may be throttled; the base then stays, while an applied upgrade resets
  // it to 0.
  if (p.targetBitrate >= p.upgradeRequiredBitrate) {
    auto active = senders_->Active();
    // activeProbeMu_ before the allocator's lock.
    const int64_t applied = bitrateAllocator_.AllocateBitrate(active.cameraSum + p.targetBitrate, active.cameraSum,
                                                              active.senders, false, false);
    if (applied > 0) lastAckedBitrate_.store(0);
  }
  p.closed = true;
  // Posted and not called, because ending the wait takes activeProbeMu_, held here, and steps take
  // the life lock before it. Until onClosed or the deadline runs, the closed probe still counts as
  // active.
  scheduler_.Post([life = life_] { RunStep(life, &BitrateProberV2::onClosed, false); });
}

void BitrateProberV2::OnBitrateUpdate(const cc::BitrateUpdate& update) {
  {
    std::unique_lock lock(lastBitrateUpdateMu_);
    lastBitrateUpdate_ = update;
  }
  int64_t cur = maxAckedBitrateDuringProbe_.load();
  // Keeps the maximum without a lock: a failed exchange reloads `cur`, and the loop ends once the
  // stored peak is at least as high.
  while (update.Acked > cur && !maxAckedBitrateDuringProbe_.compare_exchange_weak(cur, update.Acked)) {
  }
}

void BitrateProberV2::OnSendersDowngrade() {
  lastSendersDowngradeAt_.store(scheduler_.clock().Now().time_since_epoch().count());
}

bool BitrateProberV2::HasActiveProbe() const {
  std::lock_guard lock(activeProbeMu_);
  return activeProbe_.has_value();
}

}  // namespace videoService
