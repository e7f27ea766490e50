/*
 * Checks the trend verdict, the handling of repeated samples and the printed form of
 * TrendDetector. Samples enter a bounded window through AddValue, Tau scores the pairs in that
 * window, and GetDirection compares the score with the threshold once the window is full. Lowest
 * and highest are tracked apart from the window, so samples that it drops still count there.
 */
#include "pkg/utils/trend_detector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

TrendDetectorParams BweParams(double threshold = -0.5, base::Duration collapse = base::Duration::zero()) {
  // Six is the window size, which is why the verdict tests feed at least six samples to get a
  // direction.
  return {"Bwe", 6, threshold, collapse};
}

TEST(TrendDetector, WindowVerdicts) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    double threshold;
    double tau;
    TrendDirection want;
  };
  // Tau is (rises - falls) / (rises + falls) over all ordered pairs; pairs that are neither are
  // left out. The saw tooth has 3 rises and 6 falls, so -3/9 = -1/3, which is above -0.5 and stays
  // NEUTRAL. The forgiven falls give 5 rises and 1 fall, so 4/6.
  const Case cases[] = {
      {"steady rise", {100, 101, 102, 103, 104, 105}, -0.5, 1.0, TrendDirection::UPWARD},
      {"five samples are not enough", {100, 101, 102, 103, 104}, -0.5, 1.0, TrendDirection::NEUTRAL},
      // Only 100 then 95 falls by more than 5 %.
      {"small falls forgiven", {100, 96, 97, 95, 98, 96}, -0.5, 4.0 / 6, TrendDirection::UPWARD},
      {"saw tooth", {100, 90, 100, 90, 100, 90}, -0.5, -1.0 / 3, TrendDirection::NEUTRAL},
      {"steady fall", {1000, 900, 800, 700, 600, 500}, -0.5, -1.0, TrendDirection::DOWNWARD},
      {"threshold is strict", {1000, 900, 800, 700, 600, 500}, -1.0, -1.0, TrendDirection::NEUTRAL},
      {"equal samples", {7, 7, 7, 7, 7, 7}, -0.5, 0.0, TrendDirection::NEUTRAL},
      {"window slides", {1, 2, 900, 800, 700, 600, 500, 400}, -0.5, -1.0, TrendDirection::DOWNWARD},
  };
  base::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrendDetector d = NewTrendDetector(clock, BweParams(c.threshold));
    for (int64_t v : c.samples) d.AddValue(v);
    EXPECT_DOUBLE_EQ(d.Tau(), c.tau);
    EXPECT_EQ(d.GetDirection(), c.want);
    EXPECT_LE(d.GetValues().size(), 6u);
  }
}

TEST(TrendDetector, FallMarginTruncatesTheRaisedSample) {
  base::ManualClock clock;
  struct Case {
    int64_t first, second;
    double tau;
  };
  // 95 * 1.05 = 99.75 -> 99 < 100: a fall; 96 * 1.05 = 100.8 -> 100: neither.
  for (const Case& c : {Case{100, 95, -1.0}, Case{100, 96, 0.0}, Case{100, 100, 0.0}, Case{100, 101, 1.0}}) {
    // A window of two holds a single pair, so Tau shows directly how that pair was judged.
    TrendDetector d(clock, {"t", 2, -0.5, {}});
    d.AddValue(c.first);
    d.AddValue(c.second);
    EXPECT_DOUBLE_EQ(d.Tau(), c.tau) << c.first << " then " << c.second;
  }
  TrendDetector one(clock, {"t", 1, -0.5, {}});
  one.AddValue(5);
  // One sample forms no pair, and Tau gives 0 rather than dividing by zero.
  EXPECT_EQ(one.Tau(), 0.0);
  EXPECT_EQ(one.GetDirection(), TrendDirection::NEUTRAL);
}

TEST(TrendDetector, RepeatsCollapseUntilAFallAndTheThresholdPassed) {
  base::ManualClock clock;
  TrendDetector d(clock, BweParams(-0.5, 250ms));
  d.AddValue(100);
  d.AddValue(100);
  clock.Advance(1s);
  d.AddValue(100);  // no fall yet: dropped however late
  EXPECT_EQ(d.GetValues(), (std::vector<int64_t>{100}));

  d.AddValue(90);  // the fall
  clock.Advance(249ms);
  d.AddValue(90);  // too soon after the last kept sample
  EXPECT_EQ(d.GetValues(), (std::vector<int64_t>{100, 90}));
  clock.Advance(1ms);
  // Exactly 250 ms after the last kept 90 is enough. The repeat dropped 1 ms earlier did not
  // restart the interval.
  d.AddValue(90);
  EXPECT_EQ(d.GetValues(), (std::vector<int64_t>{100, 90, 90}));

  // A zero collapse threshold turns the dropping of repeats off.
  TrendDetector keep(clock, BweParams(-0.5, base::Duration::zero()));
  for (int i = 0; i < 3; ++i) keep.AddValue(100);
  EXPECT_EQ(keep.GetValues().size(), 3u);
}

TEST(TrendDetector, SeedFillsOnlyAnEmptyWindowAndClearsTheFall) {
  base::ManualClock clock;
  TrendDetector d(clock, BweParams(-0.5, 250ms));
  d.Seed(50);
  // The window already holds 50, so this second seed is ignored.
  d.Seed(60);
  EXPECT_EQ(d.GetValues(), (std::vector<int64_t>{50}));
  EXPECT_EQ(d.GetLowest(), 0);  // seeding does not count as a sample
  d.AddValue(50);  // equal to the seed, no fall: dropped
  EXPECT_EQ(d.GetValues(), (std::vector<int64_t>{50}));
  EXPECT_EQ(d.GetLowest(), 50);
}

TEST(TrendDetector, LowestAndHighestSeeEverySample) {
  base::ManualClock clock;
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    int64_t lowest, highest;
  };
  // Zero doubles as "no value yet", so a real 0 is replaced by the next sample. The highest also
  // starts at 0, which no negative sample exceeds.
  const Case cases[] = {
      {"dropped repeats count", {300, 300, 300}, 300, 300},
      {"zero means none yet", {0, 500}, 500, 500},
      {"negative only", {-5, -9, -2}, -9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrendDetector d(clock, BweParams(-0.5, 250ms));
    for (int64_t v : c.samples) d.AddValue(v);
    EXPECT_EQ(d.GetLowest(), c.lowest);
    EXPECT_EQ(d.GetHighest(), c.highest);
  }
}

TEST(TrendDetector, DirectionNames) {
  EXPECT_EQ(String(TrendDirection::NEUTRAL), "NEUTRAL");
  EXPECT_EQ(String(TrendDirection::UPWARD), "UPWARD");
  EXPECT_EQ(String(TrendDirection::DOWNWARD), "DOWNWARD");
  // A value outside the enum prints as its number.
  EXPECT_EQ(String(static_cast<TrendDirection>(7)), "7");
  EXPECT_EQ(fmt::format("{}", TrendDirection::UPWARD), "UPWARD");
}

TEST(TrendDetector, ToStringLine) {
  // The line prints local time, so the zone is fixed first, and tzset makes the C library pick it
  // up.
  setenv("TZ", "UTC", 1);
  tzset();
  base::ManualClock clock(base::TimePoint(base::Duration(5'000'000'000)),
                          base::WallTime(std::chrono::seconds(1'699'000'000)));
  TrendDetector d(clock, BweParams());
  for (int64_t v : {0, 1000, 900, 800, 810}) d.AddValue(v);
  clock.Advance(2500ms);
  // The v part holds the sample count, lowest, highest, window and Tau. Lowest is 800 although 0
  // is in the window, because zero means none yet. The ten pairs split into 5 rises and 5 falls,
  // hence 0.00.
  EXPECT_EQ(d.ToString(),
            "n: Bwe, t: Fri Nov  3 08:26:40 UTC 2023|Fri Nov  3 08:26:42 UTC 2023|2.50s, "
            "v: 5|800|1000|[0 1000 900 800 810]|0.00");
}

}  // namespace
}  // namespace utils
