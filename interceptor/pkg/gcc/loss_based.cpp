/*
 * Steers a bitrate by packet loss. Each feedback list updates a smoothed loss fraction and may
 * move the rate by one step; getEstimate then lowers the rate to the one its caller wants and
 * returns it with the loss. The lowering is stored, so later steps start from the lowered rate.
 */
#include "interceptor/pkg/gcc/loss_based.h"

#include <algorithm>
#include <cmath>

#include "interceptor/pkg/gcc/delay_based.h"

namespace gcc {

namespace {
// An unset stamp counts as long ago, so the first change comes at once.
bool MoreThan(const std::optional<base::TimePoint>& since, base::TimePoint now, base::Duration d) {
  return !since.has_value() || now - *since > d;
}
}  // namespace

lossBasedBandwidthEstimator::lossBasedBandwidthEstimator(const base::Clock& clock, int64_t initialBitrate)
    : clock_(clock), bitrate_(initialBitrate) {}

int64_t lossBasedBandwidthEstimator::clamp(int64_t v) const { return std::max(std::min(v, maxBitrate_), minBitrate_); }

void lossBasedBandwidthEstimator::updateLossEstimate(std::span<const cc::internal::Acknowledgment> acks) {
  if (acks.empty()) return;
  size_t lost = 0;
  for (const auto& a : acks) {
    if (!a.Received()) ++lost;
  }
  const double sample = static_cast<double>(lost) / static_cast<double>(acks.size());

  const base::TimePoint now = clock_.Now();
  if (lastLossUpdate_.has_value()) {
    const double dtMs = static_cast<double>(Millis(now - *lastLossUpdate_));
    // The old average weighs less the longer ago the last list came: after 200 ms about 0.37, so
    // an average of 0 and a sample of 0.1 give about 0.063.
    averageLoss_ = sample + std::exp(-dtMs / 200.0) * (averageLoss_ - sample);
  } else {
    averageLoss_ = sample;
  }
  lastLossUpdate_ = now;
  // A raise needs both the average and this list low, a cut needs both high. An average of 0.05
  // with a sample of 0 moves nothing.
  const double increaseLoss = std::max(averageLoss_, sample);
  const double decreaseLoss = std::min(averageLoss_, sample);
  const base::Duration interval = std::chrono::milliseconds(200);
  if (increaseLoss < 0.02 && MoreThan(lastIncrease_, now, interval)) {
    log_.Infof("loss controller increasing; averageLoss: {}, decreaseLoss: {}, increaseLoss: {}", averageLoss_,
               decreaseLoss, increaseLoss);
    lastIncrease_ = now;
    bitrate_ = clamp(TruncToInt64(1.05 * static_cast<double>(bitrate_)));
  } else if (decreaseLoss > 0.1 && MoreThan(lastDecrease_, now, interval)) {
    log_.Infof("loss controller decreasing; averageLoss: {}, decreaseLoss: {}, increaseLoss: {}", averageLoss_,
               decreaseLoss, increaseLoss);
    lastDecrease_ = now;
    // A loss of 0.2 takes off 10 %: 1000000 becomes 900000.
    bitrate_ = clamp(TruncToInt64((1 - 0.5 * decreaseLoss) * static_cast<double>(bitrate_)));
  }
}

LossStats lossBasedBandwidthEstimator::getEstimate(int64_t wanted) {
  if (bitrate_ <= 0) bitrate_ = clamp(wanted);
  bitrate_ = std::min(wanted, bitrate_);
  return {bitrate_, averageLoss_};
}

}  // namespace gcc
