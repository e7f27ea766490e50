/*
 * Drives a LineLimiter through scripted takes and checks both halves of its answer: whether the
 * line goes out and how many earlier ones it reports. Each step advances a manual clock and then
 * takes a key, so intervals of seconds pass without waiting. Steps build on the state left by the
 * earlier steps of their case.
 */
#include "logger/limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

struct Step {
  base::Duration advance;  // before the take
  uint64_t key;
  bool write;
  // Nonzero only on the line that opens a key's next interval.
  uint64_t held_back;
};

struct Case {
  const char* name;
  logger::RateLimit limit;
  std::vector<Step> steps;
};

TEST(LineLimiter, BudgetPerKeyAndInterval) {
  const logger::RateLimit three{3, 10s, 16};
  // An interval is over at exactly 10s: takes at 0s, 0s, 0s, 1s, 2s and 10s write three lines,
  // hold back two, then write one that reports 2. In the last case key 5 takes the place of idle
  // key 2, while key 6 falls to the shared budget and reports the line held back from key 4.
  const Case cases[] = {
      {"under the limit every line goes out", three, {{0s, 1, true, 0}, {1s, 1, true, 0}, {1s, 1, true, 0}}},
      {"over the limit lines are held back until the interval ends",
       three,
       {{0s, 1, true, 0}, {0s, 1, true, 0}, {0s, 1, true, 0}, {0s, 1, false, 0}, {9s, 1, false, 0}}},
      {"the next interval's first line reports the count",
       three,
       {{0s, 1, true, 0},
        {0s, 1, true, 0},
        {0s, 1, true, 0},
        {1s, 1, false, 0},
        {1s, 1, false, 0},
        {8s, 1, true, 2},
        {0s, 1, true, 0},
        {0s, 1, true, 0},
        {0s, 1, false, 0}}},
      {"an interval without held-back lines reports nothing",
       three,
       {{0s, 1, true, 0}, {10s, 1, true, 0}, {30s, 1, true, 0}}},
      {"the interval starts at the key's first line, not at the last one",
       three,
       {{0s, 1, true, 0}, {0s, 1, true, 0}, {5s, 1, true, 0}, {4s, 1, false, 0}, {1s, 1, true, 1}}},
      {"distinct keys have their own budgets",
       logger::RateLimit{1, 10s, 16},
       {{0s, 1, true, 0}, {0s, 1, false, 0}, {0s, 2, true, 0}, {0s, 2, false, 0}, {0s, 2, false, 0},
        {0s, 3, true, 0}, {10s, 2, true, 2}, {0s, 1, true, 1}}},
      {"keys past the table share one budget",
       logger::RateLimit{1, 10s, 2},
       {{0s, 1, true, 0}, {0s, 2, true, 0}, {0s, 3, true, 0}, {0s, 4, false, 0}, {0s, 1, false, 0},
        // Once idle, a tracked key makes room for a new one.
        {10s, 1, true, 1}, {0s, 5, true, 0}, {0s, 6, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    logger::LineLimiter limiter(clock, c.limit);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      clock.Advance(s.advance);
      const auto v = limiter.Take(s.key);
      EXPECT_EQ(v.write, s.write);
      EXPECT_EQ(v.held_back, s.held_back);
    }
  }
}

}  // namespace
