/*
 * Checks that RunWithTimeRegulate runs a callback only when more than the interval has passed
 * since the last run, and otherwise returns ErrVeryOftenRunFunc. The caller owns the atomic that
 * holds the last run time, so one atomic carries the state from call to call. A manual clock sets
 * the spacing.
 */
#include "pkg/utils/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(RunWithTimeRegulate, SpacesCallsByMoreThanTheInterval) {
  struct Step {
    base::Duration advance;
    bool runs;
  };
  struct Case {
    const char* name;
    base::Duration interval;
    std::vector<Step> steps;
  };
  // The spacing must exceed the interval: at 1000 ms a one-second interval still refuses, and at
  // 1001 ms it runs. In the second case 600 + 401 ms passes only because the refusal did not
  // restart the count.
  const Case cases[] = {
      {"one second", 1s, {{0ms, true}, {1000ms, false}, {1ms, true}, {500ms, false}}},
      {"refusal keeps the stored time", 1s, {{0ms, true}, {600ms, false}, {401ms, true}}},
      // 1.9 ms truncates to 1 ms.
      {"sub-millisecond part ignored", base::Duration(1'900'000), {{0ms, true}, {1ms, false}, {1ms, true}}},
      {"zero interval", 0ms, {{0ms, true}, {0ms, false}, {1ms, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    // Zero lies so far before the clock's wall time that the first call runs.
    std::atomic<int64_t> last{0};
    int runs = 0, want_runs = 0;
    for (const Step& s : c.steps) {
      clock.Advance(s.advance);
      base::Error err = RunWithTimeRegulate(clock, last, c.interval, [&] {
        ++runs;
        return base::Error();
      });
      EXPECT_EQ(!err, s.runs) << "after " << s.advance.count();
      if (!s.runs) {
        EXPECT_TRUE(err.Is(ErrVeryOftenRunFunc));
        EXPECT_EQ(err.message(), "very often run func");
      }
      want_runs += s.runs;
    }
    EXPECT_EQ(runs, want_runs);
  }
}

TEST(RunWithTimeRegulate, FailingCallStillCountsAsARun) {
  base::ManualClock clock;
  std::atomic<int64_t> last{0};
  const base::Error boom = base::Error::New("boom");
  EXPECT_TRUE(RunWithTimeRegulate(clock, last, 1s, [&] { return boom; }).Is(boom));
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
  // The stored value is wall time in milliseconds, written even though the callback failed.
  EXPECT_EQ(last.load(), now_ms);
  clock.Advance(10ms);
  EXPECT_TRUE(RunWithTimeRegulate(clock, last, 1s, [] { return base::Error(); }).Is(ErrVeryOftenRunFunc));
}

}  // namespace
}  // namespace utils
