/*
 * Turns bandwidth estimates into changes of the video being sent. Queue notifications post a drain
 * on the scheduler, which hands acknowledgements to the prober and judges each bitrate update
 * against the current sending rate. Without a prober, repeated percentage deviations step SVC
 * layers up or down; with one, a falling estimate or high loss, together with a run of low
 * acknowledged rates, makes the allocator cut. Tile changes bypass the queues and force an
 * allocation from the latest estimate. Both forms keep their history in one mutex-guarded context,
 * which is replaced after a cut or a tile change.
 */
#include "internal/pkg/lumowebrtc/bitrate_reaction.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <utility>

#include "internal/pkg/lumowebrtc/videoService/bitrate_allocator.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "internal/pkg/lumowebrtc/videoService/video_service.h"
#include "pkg/utils/math.h"

namespace lumowebrtc {

namespace {

constexpr base::Duration kIgnoreUpdatesFor = std::chrono::seconds(1);
// The prober form cuts to this share of the acknowledged rate, and counts an
// update as excess when the acknowledged rate is below this share of the
// sending rate.
constexpr double kAckedShare = 0.9;
// A fraction, not a percentage. Loss at or above it counts as much as a downward trend, even while
// the estimate holds steady.
constexpr double kLossToDowngrade = 0.2;
// More than this many excess updates in a row are needed for a cut.
constexpr size_t kExcessItemsToDowngrade = 5;
// An estimate of 1,000,000 bit/s is allocated as about 1,100,000.
constexpr double kSidePanelEstimateFactor = 1.1;

utils::TrendDetectorParams bweTrendParams() {
  return utils::TrendDetectorParams{
      .Name = "Bwe",
      .RequiredSamples = 6,
      .DownwardTrendThreshold = -0.5,
      .CollapseThreshold = std::chrono::milliseconds(250),
  };
}

// Adapts the video service to the interface. Prober and allocator are fetched anew on each call,
// so one that appears later is picked up without rebuilding this object.
class VideoServiceBandwidth final : public BitrateReactionVideo {
 public:
  VideoServiceBandwidth(videoService::VideoService* service, logger::Logger log)
      : service_(service), log_(std::move(log)) {}

  bool HasBitrateProber() const override { return service_->HasBitrateProber(); }
  void OnAcksUpdate(const gcc::AcknowledgmentList& acks) override {
    if (auto prober = service_->Prober()) prober->OnAcksUpdate(acks);
  }
  void OnBitrateUpdate(const cc::BitrateUpdate& update) override {
    if (auto prober = service_->Prober()) prober->OnBitrateUpdate(update);
  }
  int64_t GetSendingBitrate() const override {
    return sendingOf(service_->SendersVideoAndContent()->ActiveSendersBitrate().first, service_->Prober());
  }
  // A missing allocator reports no change, which makes the prober form keep its context and try
  // again on a later update.
  bool AllocateBitrate(int64_t estimate, bool suspendSendersOnReduce, bool force) override {
    const auto& allocator = service_->Allocator();
    if (!allocator) return false;
    auto prober = service_->Prober();
    // The sum and the sender list come from one call, so the allocator gets figures that belong
    // together.
    auto [cameraSum, senders] = service_->SendersVideoAndContent()->ActiveSendersBitrate();
    int64_t delta =
        allocator->AllocateBitrate(estimate, sendingOf(cameraSum, prober), senders, suspendSendersOnReduce, force);
    // A cut holds off probing for a while, so that the probe does not undo it.
    if (delta < 0 && prober) prober->OnSendersDowngrade();
    // True for a raise as well as a cut; only the sign of delta tells them apart.
    return delta != 0;
  }
  void IncSVCOneVideoLayer() override {
    videoService::IncOrDecSVCOneVideoLayer(*service_->SendersVideoAndContent(), true, log_);
  }
  void DecSVCOneVideoLayer() override {
    videoService::IncOrDecSVCOneVideoLayer(*service_->SendersVideoAndContent(), false, log_);
  }
  void IncSVCAllVideoLayer() override {
    videoService::IncOrDecSVCAllVideoLayer(*service_->SendersVideoAndContent(), true, log_);
  }
  void DecSVCAllVideoLayer() override {
    videoService::IncOrDecSVCAllVideoLayer(*service_->SendersVideoAndContent(), false, log_);
  }

 private:
  // Probe padding is traffic too: 800,000 of camera video plus a 200,000 probe counts as 1,000,000
  // bit/s.
  static int64_t sendingOf(int64_t cameraSum, const std::shared_ptr<videoService::BitrateProberV2>& prober) {
    return prober ? cameraSum + prober->ActiveProbeBitrate() : cameraSum;
  }

  videoService::VideoService* const service_;
  const logger::Logger log_;
};

}  // namespace

std::shared_ptr<BitrateReactionVideo> NewVideoServiceBandwidth(videoService::VideoService* service,
                                                               logger::Logger log) {
  return std::make_shared<VideoServiceBandwidth>(service, std::move(log));
}

bweContext::bweContext(const base::Clock& clock)
    : ignoreUpdatesUntilAt(clock.Now() + kIgnoreUpdatesFor), estimateTrend(clock, bweTrendParams()) {}

std::unique_ptr<bweContext> newBweContext(const base::Clock& clock) { return std::make_unique<bweContext>(clock); }

// Members initialise in declaration order: p_ first, then clock_ from its scheduler, then the
// limiter and the context from clock_. The scheduler must therefore be non-null, and reordering
// the fields in the class would break this.
BitrateReaction::BitrateReaction(BitrateReactionParams params)
    : p_(std::move(params)),
      clock_(p_.scheduler->clock()),
      limiter_(clock_, p_.config->svc.bitrateChangeThrottler, 1),
      bweCtx_(newBweContext(clock_)) {}

// The constructor is private, so make_shared cannot reach it. Shared ownership is required, since
// the callbacks depend on weak_from_this.
std::shared_ptr<BitrateReaction> NewBitrateReaction(BitrateReactionParams params) {
  return std::shared_ptr<BitrateReaction>(new BitrateReaction(std::move(params)));
}

void BitrateReaction::StartSVCBitrateChanger() {
  if (!p_.config->svc.enabled) return;
  if (started_.exchange(true) || stopped_.load()) return;
  // The reaction owns the queues through p_, so a strong pointer in their callback would form a
  // cycle.
  std::weak_ptr<BitrateReaction> weak = weak_from_this();
  auto notify = [weak] {
    if (auto self = weak.lock()) self->scheduleDrain();
  };
  if (p_.acksUpdates) p_.acksUpdates->SetNotify(notify);
  if (p_.bitrateChanged) p_.bitrateChanged->SetNotify(notify);
  // What came before the start is read too.
  scheduleDrain();
}

void BitrateReaction::Stop() {
  // The flag is set before the notifiers are removed, so a push in between finds it in
  // scheduleDrain and posts nothing. A reaction that was never started leaves the queues'
  // notifiers alone.
  if (stopped_.exchange(true)) return;
  if (!started_.load()) return;
  if (p_.acksUpdates) p_.acksUpdates->SetNotify(nullptr);
  if (p_.bitrateChanged) p_.bitrateChanged->SetNotify(nullptr);
}

void BitrateReaction::scheduleDrain() {
  // Whoever turns the flag from false to true posts the task. Three pushes before the drain runs
  // give one task, which empties both queues.
  if (stopped_.load() || drainPosted_.exchange(true)) return;
  std::weak_ptr<BitrateReaction> weak = weak_from_this();
  p_.scheduler->Post([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void BitrateReaction::drain() {
  // Cleared first: a push during the drain posts the next one.
  drainPosted_.store(false);
  bool more = true;
  // Each round takes at most one item from each queue, so a backlog in one does not hold up the
  // other. The loop ends after a round that found nothing.
  while (more && !stopped_.load()) {
    more = false;
    if (p_.acksUpdates) {
      if (auto acks = p_.acksUpdates->TryPop()) {
        more = true;
        p_.video->OnAcksUpdate(*acks);
      }
    }
    if (p_.bitrateChanged && !stopped_.load()) {
      if (auto update = p_.bitrateChanged->TryPop()) {
        more = true;
        onBitrateUpdate(*update);
      }
    }
  }
}

void BitrateReaction::onBitrateUpdate(const cc::BitrateUpdate& update) {
  // The prober sees the update before the sending rate is read, because that rate includes its
  // active probe.
  if (p_.video->HasBitrateProber()) p_.video->OnBitrateUpdate(update);
  int64_t sending = p_.video->GetSendingBitrate();
  // With nothing being sent there is nothing to adjust, and the percentage below would divide by
  // zero.
  if (sending == 0) return;
  // Chosen anew for each update: a prober created by a renegotiation switches
  // the session to the prober form.
  if (p_.video->HasBitrateProber()) {
    handleBitrateChangeV2(update.Estimate, update.Acked, update.Stats.RTT, sending, update.Stats.AverageLoss);
  } else if (limiter_.Allow()) {
    // Signed deviation from the sending rate: an estimate of 1,300,000 against 1,000,000 gives 30,
    // and 700,000 gives -30. Updates the limiter refuses are dropped, not kept for later.
    double percent =
        (static_cast<double>(update.Estimate) - static_cast<double>(sending)) / static_cast<double>(sending) * 100;
    handleBitrateChangeV1(percent);
  }
}

// Counts updates beyond the configured thresholds. One in the opposite direction restarts the
// count, but one that meets neither threshold leaves it as it is, so the qualifying updates need
// not be consecutive.
void BitrateReaction::handleBitrateChangeV1(double percent) {
  const configs::SVCConfig& svc = p_.config->svc;
  std::lock_guard lock(bweCtxMu_);
  bweContext& c = *bweCtx_;
  if (percent >= static_cast<double>(svc.incLayerPercent)) {
    c.currDecTryCount = 0;
    c.currDecAllTryCount = 0;
    ++c.currIncTryCount;
    if (percent >= static_cast<double>(svc.incAllLayersPercent)) ++c.currIncAllTryCount;
  }
  if (percent <= static_cast<double>(svc.decLayerPercent)) {
    c.currIncTryCount = 0;
    c.currIncAllTryCount = 0;
    ++c.currDecTryCount;
    if (percent <= static_cast<double>(svc.decAllLayersPercent)) ++c.currDecAllTryCount;
  }
  // With a repeat of 3, three qualifying updates of which two also passed the all-layers threshold
  // add one layer; if all three passed it, every layer goes up. Acting clears all four counters.
  if (c.currIncTryCount >= svc.incLayerPercentRepeat) {
    c.currIncTryCount = 0;
    c.currDecTryCount = 0;
    c.currDecAllTryCount = 0;
    if (c.currIncAllTryCount < svc.incLayerPercentRepeat) {
      p_.video->IncSVCOneVideoLayer();
    } else {
      p_.video->IncSVCAllVideoLayer();
    }
    c.currIncAllTryCount = 0;
  }
  if (c.currDecTryCount >= svc.decLayerPercentRepeat) {
    c.currIncTryCount = 0;
    c.currIncAllTryCount = 0;
    c.currDecTryCount = 0;
    if (c.currDecAllTryCount < svc.decLayerPercentRepeat) {
      p_.video->DecSVCOneVideoLayer();
    } else {
      p_.video->DecSVCAllVideoLayer();
    }
    c.currDecAllTryCount = 0;
  }
}

void BitrateReaction::handleBitrateChangeV2(int64_t estimate, int64_t acked, base::Duration /*rtt*/, int64_t sending,
                                            double loss) {
  base::TimePoint now = clock_.Now();
  // Written for every update, also while the context ignores updates, and
  // outside the context's lock.
  if (p_.recorder) {
    p_.recorder->WriteEstimateAt(videoService::BweEstimateStat(now, estimate, loss));
    p_.recorder->WriteAckedAt(videoService::BweAckedStat(now, acked));
    p_.recorder->WriteSendingAt(videoService::BweSendingStat(now, sending));
  }
  std::lock_guard lock(bweCtxMu_);
  if (!bweCtx_->IsActive(now)) return;
  bweContext& c = *bweCtx_;
  updateV2(c, estimate, acked, sending, loss);
  bool falling = c.estimateTrend.GetDirection() == utils::TrendDirection::DOWNWARD || c.lastLossRatio >= kLossToDowngrade;
  // At least six stored rates are needed, besides a downward trend or high loss.
  if (!falling || c.ackedExcessItems.size() <= kExcessItemsToDowngrade) return;
  p_.log.Debugf("downdrade was triggered: values=[{}], tau={}, estimate={}, acked={}, sending={}",
                fmt::join(c.estimateTrend.GetValues(), " "), c.estimateTrend.Tau(), estimate, acked, sending);
  // Not forced: the allocator's reallocation interval applies.
  if (p_.video->AllocateBitrate(utils::MulIntFloat(acked, kAckedShare), true, false)) {
    // This destroys the context that c refers to, so c must not be used afterwards. If the
    // allocator changed nothing, the history stays and the next update can trigger the cut again.
    bweCtx_ = newBweContext(clock_);
  }
}

void BitrateReaction::updateV2(bweContext& ctx, int64_t estimate, int64_t acked, int64_t sending, double loss) {
  ctx.estimateTrend.AddValue(estimate);
  ctx.lastLossRatio = loss;
  // With 1,000,000 sending, 850,000 is stored, a second 850,000 in a row is not, and 950,000
  // clears the list. Only the last entry is compared, so 850,000, 840,000, 850,000 gives three.
  if (acked < utils::MulIntFloat(sending, kAckedShare)) {
    if (ctx.ackedExcessItems.empty() || ctx.ackedExcessItems.back() != acked) ctx.ackedExcessItems.push_back(acked);
  } else {
    ctx.ackedExcessItems.clear();
  }
}

void BitrateReaction::OnTilesUpdate(std::string_view tileMode) {
  if (stopped_.load() || !p_.estimator) return;
  std::shared_ptr<cc::BandwidthEstimator> estimator = p_.estimator();
  if (!estimator) return;
  int64_t estimate = estimator->GetLatestUpdate().Estimate;
  // A side panel shows bigger tiles, worth a little headroom.
  if (tileMode == "side_panel") estimate = utils::MulIntFloat(estimate, kSidePanelEstimateFactor);
  // Forced, unlike the cut in the prober form, and without suspending senders on a reduction.
  p_.video->AllocateBitrate(estimate, false, true);
  resetBweContext();
}

void BitrateReaction::resetBweContext() {
  std::lock_guard lock(bweCtxMu_);
  // Keeping a context that is still in its first second stops a burst of tile changes from
  // prolonging the ignore period again and again.
  if (bweCtx_->IsActive(clock_.Now())) bweCtx_ = newBweContext(clock_);
}

BitrateReaction::Counters BitrateReaction::GetCounters() const {
  std::lock_guard lock(bweCtxMu_);
  // Follows the order of Counters (inc, dec, incAll, decAll); bweContext declares the last two the
  // other way round.
  return {bweCtx_->currIncTryCount, bweCtx_->currDecTryCount, bweCtx_->currIncAllTryCount,
          bweCtx_->currDecAllTryCount};
}

}  // namespace lumowebrtc
