/*
 * Runs the estimator in a closed loop against the emulated bottleneck and checks where its
 * estimate ends up. Each test configures a link, lets it run in virtual time and samples the
 * latest estimate into a Summary. The bounds are fractions of the link capacity, 2500000 bit/s
 * unless a test changes it. They are deliberately broad, since the estimate keeps moving around
 * the capacity.
 */
#include "interceptor/pkg/gcc/tests/link_emulator.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace gcc::test {
namespace {

struct Summary {
  int64_t min = INT64_MAX, max = 0;
  double mean = 0;
  size_t n = 0;
  void Add(int64_t v) {
    min = std::min(min, v);
    max = std::max(max, v);
    // Running mean: n is raised first, so the first sample divides by 1 and replaces the initial
    // 0.
    mean += (static_cast<double>(v) - mean) / static_cast<double>(++n);
  }
};

void Print(const char* what, const Summary& s) {
  std::printf("%s: min %ld mean %.0f max %ld bit/s over %zu samples\n", what, s.min, s.mean, s.max, s.n);
}

TEST(LinkEmulatorTest, SettlesNearCapacity) {
  struct Case {
    const char* name;
    int64_t receiverClockStartUs;
    int dropFirst;
  };
  // 2^24 units of 64 ms: the reference time wraps 5 s into the second run.
  const int64_t wrapUs = (int64_t{1} << 24) * 64000;
  for (const Case& c : {Case{"plain", 5'000'000, 0}, Case{"reference time wraps mid-call", wrapUs - 5'000'000, 0},
                        Case{"first packets lost", 5'000'000, 3}}) {
    SCOPED_TRACE(c.name);
    LinkConfig cfg;
    cfg.receiverClockStartUs = c.receiverClockStartUs;
    cfg.dropFirst = c.dropFirst;
    LinkEmulator link(cfg);
    // Negative means not reached yet; the checks below rely on it to tell a run that never
    // settled.
    base::Duration settled{-1};
    Summary after;
    link.Run(20s, 100ms, [&](base::Duration t) {
      const int64_t e = link.Latest().Estimate;
      // Within 15 % of 2500000.
      const bool near = e >= 2125000 && e <= 2875000;
      if (near && settled < base::Duration::zero()) settled = t;
      if (t > 10s) after.Add(e);
    });
    std::printf("[%s] first within 15%%: %.1f s\n", c.name, std::chrono::duration<double>(settled).count());
    Print("estimate 10-20 s", after);
    EXPECT_GE(settled, base::Duration::zero());
    EXPECT_LE(settled, 10s);
    // After settling it stays near the capacity.
    EXPECT_GE(after.mean, 0.85 * 2500000);
    EXPECT_LE(after.mean, 1.15 * 2500000);
    EXPECT_GE(after.min, 0.75 * 2500000);
    // A live estimate keeps probing; a frozen one (arrivals that ran backwards
    // at the wrap) would sit on one value.
    EXPECT_GT(after.max - after.min, 100000);
    EXPECT_EQ(link.feedbackErrors(), 0u);
  }
}

TEST(LinkEmulatorTest, FollowsAStepDown) {
  LinkEmulator link(LinkConfig{});
  link.Run(15s, 100ms, [](base::Duration) {});
  // Makes sure the estimate is above the new capacity beforehand, so the crossing measured below
  // comes from the step.
  ASSERT_GT(link.Latest().Estimate, 2000000);
  link.SetCapacity(1000000);
  base::Duration below{-1};
  Summary after;
  link.Run(10s, 10ms, [&](base::Duration t) {
    const int64_t e = link.Latest().Estimate;
    // Elapsed time counts from the link's construction and not from this Run, hence the 15 s taken
    // off; likewise 20 s below is 5 s after the step.
    if (e < 1000000 && below < base::Duration::zero()) below = t - 15s;
    if (t > 20s) after.Add(e);
  });
  std::printf("below the new capacity after %.2f s\n", std::chrono::duration<double>(below).count());
  Print("estimate 5-10 s after the step", after);
  EXPECT_GE(below, base::Duration::zero());
  EXPECT_LE(below, 2s);
  EXPECT_GE(after.mean, 0.7 * 1000000);
  EXPECT_LE(after.mean, 1.15 * 1000000);
}

TEST(LinkEmulatorTest, RandomLossDoesNotCollapseTheEstimate) {
  LinkConfig cfg;
  cfg.loss = 0.02;
  // The fixed seed makes the same packets drop on each run.
  cfg.seed = 7;
  LinkEmulator link(cfg);
  Summary after;
  link.Run(30s, 100ms, [&](base::Duration t) {
    if (t > 10s) after.Add(link.Latest().Estimate);
  });
  Print("estimate 10-30 s at 2 % loss", after);
  EXPECT_GE(after.min, 0.5 * 2500000);
  EXPECT_GE(after.mean, 0.7 * 2500000);
  EXPECT_EQ(link.feedbackErrors(), 0u);
}

}  // namespace
}  // namespace gcc::test
