/*
 * Checks how the loss-based estimator turns packet lists into a bitrate and a smoothed loss
 * figure. Each table case drives one estimator through its steps: the manual clock moves, a
 * synthetic list goes in and a reading comes out. State carries over between steps, so their order
 * and the gaps between them decide the expected numbers.
 */
#include "interceptor/pkg/gcc/loss_based.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gcc {
namespace {

using namespace std::chrono_literals;
using cc::internal::Acknowledgment;

std::vector<Acknowledgment> List(int received, int lost) {
  std::vector<Acknowledgment> v;
  for (int i = 0; i < received; ++i) {
    Acknowledgment a;
    a.Departure = base::TimePoint(1s);
    a.Arrival = base::TimePoint(2s);
    v.push_back(a);
  }
  // Lost packets and all-zero records (no longer in the history) alike.
  for (int i = 0; i < lost; ++i) {
    Acknowledgment a;
    // Five lost entries give three all-zero records and two with a departure but no arrival; both
    // kinds must count as lost.
    if (i % 2) a.Departure = base::TimePoint(1s);
    v.push_back(a);
  }
  return v;
}

struct Step {
  base::Duration advance;
  int received;
  int lost;
  // Rate handed to getEstimate after the update; 0: no reading.
  int64_t wanted;
  int64_t wantBitrate;
  double wantAverage;
};

TEST(LossBasedTest, RulesTable) {
  struct Case {
    const char* name;
    int64_t initial;
    std::vector<Step> steps;
  };
  const double e1 = std::exp(-1.0);
  // A rise is 5 %, so 1000000 becomes 1050000 and then 1102500. A drop multiplies by 1 - 0.5 *
  // loss: in the last case the sample is 0.2 and the average about 0.49, so 500000 becomes 450000.
  const std::vector<Case> cases = {
      {"first low-loss list raises at once, to the 100 kbit/s floor, capped by the reading",
       10000,
       {{0ms, 10, 0, 1000000, 100000, 0}, {0ms, 10, 0, 50000, 50000, 0}}},
      {"a reading can leave the bitrate below the floor until the next update",
       1000000,
       {{0ms, 10, 0, 20000, 20000, 0}, {201ms, 10, 0, 10000000, 100000, 0}}},
      {"increases at most once per 200 ms (strictly more)",
       1000000,
       {{0ms, 10, 0, 10000000, 1050000, 0},
        {200ms, 10, 0, 10000000, 1050000, 0},
        {1ms, 10, 0, 10000000, 1102500, 0}}},
      {"loss between 2 % and 10 % in sample and average changes nothing",
       1000000,
       {{0ms, 95, 5, 10000000, 1000000, 0.05}, {10ms, 90, 10, 10000000, 1000000, 0.1 + std::exp(-0.05) * (0.05 - 0.1)}}},
      {"everything lost halves at most",
       1000000,
       {{0ms, 0, 10, 10000000, 500000, 1.0}}},
      {"the old average keeps e^(-dt/200) of its weight",
       1000000,
       {{0ms, 0, 10, 10000000, 500000, 1.0}, {200ms, 10, 0, 10000000, 500000, e1}}},
      {"decrease uses the smaller of sample and average",
       1000000,
       {{0ms, 0, 10, 10000000, 500000, 1.0}, {201ms, 80, 20, 10000000, static_cast<int64_t>((1 - 0.5 * 0.2) * 500000), 0.2 + std::exp(-201.0 / 200) * 0.8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(base::TimePoint(10s));
    lossBasedBandwidthEstimator l(clock, c.initial);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.Advance(s.advance);
      l.updateLossEstimate(List(s.received, s.lost));
      // Reading changes the state: after a cap of 20000 the next 5 % rise gives 21000, which is
      // lifted to the 100000 floor.
      LossStats got = l.getEstimate(s.wanted);
      EXPECT_EQ(got.TargetBitrate, s.wantBitrate) << i;
      EXPECT_NEAR(got.AverageLoss, s.wantAverage, 1e-12) << i;
    }
  }
}

TEST(LossBasedTest, EmptyListChangesNothing) {
  base::ManualClock clock(base::TimePoint(10s));
  lossBasedBandwidthEstimator l(clock, 300000);
  // Counted as zero loss, this list would raise 300000 to 315000; without packets there is no loss
  // ratio to compute.
  l.updateLossEstimate({});
  EXPECT_EQ(l.getEstimate(1000000), (LossStats{300000, 0}));
}

}  // namespace
}  // namespace gcc
