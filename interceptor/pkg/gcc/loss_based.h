#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "interceptor/internal/cc/acknowledgment.h"
#include "interceptor/logging.h"
#include "pkg/base/clock.h"

namespace gcc {

struct LossStats {
  int64_t TargetBitrate = 0;
  double AverageLoss = 0;
  friend bool operator==(const LossStats&, const LossStats&) = default;
};

// lossBasedBandwidthEstimator keeps a smoothed loss fraction and moves its own
// bitrate up 5 % on low loss and down in proportion on high loss, each at most
// once per 200 ms. Its limits are its own, not the estimator's. Its estimator
// feeds and reads it from the feedback path alone, on the connection's loop,
// so it takes no lock.
class lossBasedBandwidthEstimator {
 public:
  static constexpr int64_t kMaxBitrate = 100000000;
  static constexpr int64_t kMinBitrate = 100000;

  lossBasedBandwidthEstimator(const base::Clock& clock, int64_t initialBitrate);

  void updateLossEstimate(std::span<const cc::internal::Acknowledgment> acks);
  // Caps the bitrate at the wanted (delay-based) rate and returns it.
  LossStats getEstimate(int64_t wanted);

 private:
  int64_t clamp(int64_t v) const;

  const base::Clock& clock_;
  int64_t maxBitrate_ = kMaxBitrate;
  int64_t minBitrate_ = kMinBitrate;
  int64_t bitrate_;
  double averageLoss_ = 0;
  std::optional<base::TimePoint> lastLossUpdate_;
  std::optional<base::TimePoint> lastIncrease_;
  std::optional<base::TimePoint> lastDecrease_;
  interceptor::LeveledLogger log_{"gcc_loss_controller"};
};

}  // namespace gcc
