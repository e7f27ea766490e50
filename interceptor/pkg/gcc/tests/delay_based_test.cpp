/*
 * Feeds each stage of the delay-based estimator with hand-built acknowledgements or delay records
 * and checks the results against pinned numbers. Acknowledgements become packet groups, the
 * differences between groups are filtered and compared with a moving threshold, and the resulting
 * usage drives the rate controller, which also needs the received rate from the calculator. The
 * last tests run these stages together through delayController. The stages keep state between
 * calls, so the rows of a step table depend on the rows before them, while each row of a case
 * table gets a fresh object. Where a stage reads a clock, the test advances it by hand, which
 * makes elapsed times exact.
 */
#include "interceptor/pkg/gcc/delay_based.h"

#include <gtest/gtest.h>

#include <deque>

namespace gcc {
namespace {

using namespace std::chrono_literals;

// Differs from the default time point, which Ack uses for a lost packet, so an arrival offset of 0
// ms still counts as received.
const base::TimePoint kT0 = base::TimePoint(100s);

FeedbackAck Ack(base::Duration departure, base::Duration arrival, int64_t size = 1200) {
  FeedbackAck a;
  a.Departure = kT0 + departure;
  // Only a negative offset marks a loss. The departure stays set, so such an entry differs from
  // the all-zero FeedbackAck{} that some rows also contain.
  a.Arrival = arrival < base::Duration::zero() ? base::TimePoint{} : kT0 + arrival;
  a.Size = size;
  return a;
}
constexpr base::Duration kLost = -1ns;

TEST(ArrivalGroupTest, GroupingTable) {
  struct Case {
    const char* name;
    std::vector<FeedbackAck> acks;
    // Packet counts of the groups completed, in order.
    std::vector<size_t> groups;
  };
  const std::vector<Case> cases = {
      {"sent within 5 ms joins", {Ack(0ms, 10ms), Ack(2ms, 12ms), Ack(5ms, 15ms), Ack(6ms, 40ms)}, {3}},
      {"within 5 ms but arrived before the group's latest arrival is skipped",
       {Ack(0ms, 10ms), Ack(2ms, 20ms), Ack(3ms, 15ms), Ack(9ms, 40ms)}, {2}},
      {"not sent after the group's first packet is skipped",
       {Ack(3ms, 10ms), Ack(3ms, 11ms), Ack(1ms, 12ms), Ack(20ms, 40ms)}, {1}},
      {"sent later joins when it arrived within 5 ms with negative variation",
       {Ack(0ms, 10ms), Ack(8ms, 14ms), Ack(30ms, 40ms)}, {2}},
      {"sent later and arrived within 5 ms but with positive variation opens a group",
       {Ack(0ms, 10ms), Ack(8ms, 19ms), Ack(30ms, 40ms)}, {1, 1}},
      {"lost and all-zero entries are skipped",
       {Ack(0ms, 10ms), Ack(10ms, 20ms), Ack(12ms, kLost), FeedbackAck{}, Ack(30ms, 40ms)}, {1, 1}},
      {"a group opened by a lost entry gives way to the first received one",
       {Ack(0ms, kLost), FeedbackAck{}, Ack(10ms, 20ms), Ack(30ms, 40ms), Ack(50ms, 60ms)}, {1, 1}},
      {"a jump back of the peer's time base starts afresh",
       {Ack(0ms, 10s), Ack(10ms, 10s + 10ms), Ack(20ms, 10ms), Ack(30ms, 20ms), Ack(40ms, 30ms)}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrivalGroupAccumulator acc;
    std::vector<size_t> got;
    for (const auto& a : c.acks) {
      auto r = acc.onPacket(a);
      // A group is reported when a later packet opens the next one, so the group still open at the
      // end of a row is not in the expected list. In the first row the packets sent at 0, 2 and 5
      // ms make a group of 3; the one sent at 6 ms completes it and opens a group that is not
      // reported.
      if (r.completed) got.push_back(r.completed->packets);
    }
    EXPECT_EQ(got, c.groups);
  }
}

TEST(KalmanTest, PinnedSteps) {
  kalman k;
  struct Step {
    base::Duration measurement;
    base::Duration estimate;
    double gain;
    double measurementUncertainty;
  };
  // The difference between measurement and estimate is cut to whole microseconds before the gain
  // is applied. In the second step 10 ms - 917347 ns is 9082653 ns, taken as 9.082 ms; times the
  // gain 0.0848649 that gives 770742 ns, and 917347 + 770742 = 1688089. Without the cut the result
  // would be 56 ns higher, so changing the rounding breaks these values.
  const std::vector<Step> steps = {
      {10ms, 917347ns, 0.09173478655767485, 1.0},
      {10ms, 1688089ns, 0.08486486171610932, 1.0000000000480238},
      {-5ms, 1159235ns, 0.07907509002511225, 1.00000000031053},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(k.updateEstimate(s.measurement), s.estimate);
    // Gain and uncertainty are left over from the update just made, so they must be read after
    // updateEstimate and before the next step.
    EXPECT_DOUBLE_EQ(k.gain, s.gain);
    EXPECT_DOUBLE_EQ(k.measurementUncertainty, s.measurementUncertainty);
  }
}

TEST(AdaptiveThresholdTest, PinnedComparisons) {
  base::ManualClock clock(kT0);
  struct Step {
    base::Duration advance;
    base::Duration estimate;
    usage use;
    base::Duration scaled;
    // The threshold that the estimate was compared with, before this step moved it: the third step
    // reports 12500us although it leaves 17500us behind. The first call makes no comparison and
    // reports the upper limit of 600 ms.
    base::Duration reportedThreshold;
    base::Duration threshAfter;
  };
  // numDeltas counts from 1; from the second call the estimate is scaled by it.
  const std::vector<Step> steps = {
      {0ms, 1ms, usage::normal, 1ms, 600ms, 12500us},        // first: threshold untouched
      {50ms, 1ms, usage::normal, 2ms, 12500us, 12500us},     // second: 0 ms elapsed
      {100ms, 6ms, usage::overuse, 18ms, 12500us, 17500us},  // up: 0.01 * 5 ms * 100 ms
      {200ms, 2ms, usage::normal, 8ms, 17500us, 17338us},    // down: 0.00018 * -9 * 100
      {10ms, 10ms, usage::overuse, 50ms, 17338us, 17338us},  // above thresh + 15 ms: unchanged
      {10ms, -5ms, usage::underuse, -30ms, 17338us, 18538us},  // |t| counts: up 0.01 * 12 * 10 ms
  };
  adaptiveThreshold th(clock);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The elapsed time that moves the threshold is capped at 100 ms, which is why the fourth step
    // advances 200 ms but adapts by 100. The fifth step leaves the threshold alone yet still
    // renews the time mark, so the sixth counts 10 ms and not 20.
    clock.Advance(s.advance);
    // The distance to the threshold is cut to whole milliseconds before it is used. On the third
    // call 6 ms becomes 18 ms, 5.5 ms above 12.5 ms, but only 5 ms count: 0.01 * 5 * 100 = 5 ms,
    // giving 17500us.
    auto [use, scaled, reported] = th.compare(s.estimate, 0ms);
    EXPECT_EQ(use, s.use) << i;
    EXPECT_EQ(scaled, s.scaled) << i;
    EXPECT_EQ(reported, s.reportedThreshold) << i;
    EXPECT_EQ(th.thresh, s.threshAfter) << i;
  }
}

TEST(AdaptiveThresholdTest, StaysWithinBounds) {
  base::ManualClock clock(kT0);
  adaptiveThreshold up(clock), down(clock);
  for (int i = 0; i < 5000; ++i) {
    // At 100 ms a step the rising threshold gains roughly 10 ms each time and the falling one
    // loses at least 0.1 ms, so both reach their limits long before 5000 steps and spend the rest
    // pressed against them.
    clock.Advance(100ms);
    // Keep t just above the threshold so that it keeps rising.
    (void)up.compare((up.thresh + 10ms) / std::min<int64_t>(up.numDeltas + 1, 60), 0ms);
    (void)down.compare(0ms, 0ms);
  }
  EXPECT_EQ(up.thresh, 600ms);
  EXPECT_EQ(down.thresh, 6ms);
}

TEST(OveruseDetectorTest, NeedsSustainedRisingOveruse) {
  base::ManualClock clock(kT0);
  adaptiveThreshold th(clock);
  // The last argument is the overuse time that must be exceeded: one overuse counts 5 ms and is
  // not enough, a second brings it to 15 ms.
  overuseDetector det(clock, th, 10ms);
  struct Step {
    base::Duration advance;
    base::Duration estimate;
    usage want;
  };
  const std::vector<Step> steps = {
      {10ms, 10ms, usage::normal},    // first comparison is always normal
      {10ms, 10ms, usage::normal},    // over threshold once: 5 ms counted (half)
      {10ms, 10ms, usage::overuse},   // 15 ms, second in a row, rising
      {10ms, 9ms, usage::overuse},    // 36 ms > 30 ms: still rising
      {10ms, 7ms, usage::normal},     // over threshold but falling
      {10ms, -3ms, usage::underuse},  // resets the counters
      {10ms, 10ms, usage::normal},    // starts counting again
      {10ms, 10ms, usage::overuse},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.Advance(steps[i].advance);
    DelayStats in;
    in.Estimate = steps[i].estimate;
    in.Measurement = 3ms;
    in.LastReceiveDelta = 4ms;
    // Rising or falling is judged on the scaled estimate, and each call raises the scale. The
    // fourth input drops from 10 to 9 ms but scales to 36 ms, above the previous 30, so it still
    // rises; the fifth scales to 7 * 5 = 35 ms, which falls. Inserting a step therefore shifts the
    // outcome of those after it.
    DelayStats out = det.onDelayStats(in);
    EXPECT_EQ(out.Usage, steps[i].want) << i;
    EXPECT_EQ(out.Measurement, 3ms);
    EXPECT_EQ(out.LastReceiveDelta, 4ms);
  }
}

TEST(RateControllerTest, TransitionTable) {
  // Covers the full product of three states and three usages. Leaving decrease takes two normal
  // records, first to hold and then to increase.
  const std::vector<std::tuple<state, usage, state>> table = {
      {state::increase, usage::overuse, state::decrease}, {state::increase, usage::underuse, state::hold},
      {state::increase, usage::normal, state::increase},  {state::decrease, usage::overuse, state::decrease},
      {state::decrease, usage::underuse, state::hold},    {state::decrease, usage::normal, state::hold},
      {state::hold, usage::overuse, state::decrease},     {state::hold, usage::underuse, state::hold},
      {state::hold, usage::normal, state::increase},
  };
  for (const auto& [from, u, to] : table) EXPECT_EQ(transition(from, u), to) << String(from) << " " << String(u);
  // Values outside the enumerators must still print, with their number.
  EXPECT_EQ(String(static_cast<usage>(7)), "invalid usage: 7");
  EXPECT_EQ(String(static_cast<state>(9)), "invalid state: 9");
}

DelayStats WithUsage(usage u) {
  DelayStats d;
  d.Usage = u;
  d.Estimate = 1ms;
  return d;
}

TEST(RateControllerTest, FirstIncreaseAndDecrease) {
  struct Case {
    const char* name;
    int64_t received;
    usage u;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"full factor while never updated", 0, usage::normal, 108000},
      {"capped at 1.5 x received when that is above the target", 70000, usage::normal, 105000},
      {"cap below the target does not apply", 60000, usage::normal, 108000},
      {"decrease to 0.85 x received", 100000, usage::overuse, 85000},
      {"decrease without a received rate is clamped to the minimum", 0, usage::overuse, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock(kT0);
    rateController rc(clock, 100000, 5000, 50000000);
    // The overuse given here must not reach the state machine. If it did, the normal record that
    // follows would move decrease to hold and publish nothing, and the rows expecting 108000 would
    // fail.
    EXPECT_FALSE(rc.onDelayStats(WithUsage(usage::overuse)).has_value());  // only initialises
    rc.onReceivedRate(c.received);
    rc.updateRTT(30ms);
    auto out = rc.onDelayStats(WithUsage(c.u));
    ASSERT_TRUE(out.has_value());
    // The increase is 100000 * 1.08 = 108000. The cap of 1.5 x received gives 105000 for 70000,
    // which applies; for 60000 it gives 90000, below the current target, and is ignored.
    EXPECT_EQ(out->TargetBitrate, c.want);
    EXPECT_EQ(out->AckedBitrate, c.received);
    EXPECT_EQ(out->RTT, 30ms);
    EXPECT_EQ(out->Usage, c.u);
  }
}

TEST(RateControllerTest, HoldAfterDecreaseThenAdditiveIncrease) {
  base::ManualClock clock(kT0);
  rateController rc(clock, 2000000, 5000, 50000000);
  (void)rc.onDelayStats(WithUsage(usage::normal));
  rc.onReceivedRate(1000000);
  ASSERT_EQ(rc.onDelayStats(WithUsage(usage::overuse))->TargetBitrate, 850000);
  rc.onReceivedRate(900000);
  ASSERT_EQ(rc.onDelayStats(WithUsage(usage::overuse))->TargetBitrate, 765000);
  const auto ema = rc.latestDecreaseRate();
  // The newest rate weighs 0.95: 1000000 + 0.95 * (900000 - 1000000) = 905000. The variance
  // follows as 0.05 * 0.95 * 100000^2 = 4.75e8.
  EXPECT_DOUBLE_EQ(ema.average, 905000);
  EXPECT_DOUBLE_EQ(ema.variance, 4.75e8);
  // After a decrease, normal holds (nothing published), then increases.
  EXPECT_FALSE(rc.onDelayStats(WithUsage(usage::normal)).has_value());
  EXPECT_EQ(rc.lastState(), state::hold);
  // The clock has stood still since the decreases, so exactly these 50 ms enter the additive step.
  // A frame of 25500 bits needs three 9600-bit packets, 8500 bits each, and 0.25 * 8500 = 2125.
  clock.Advance(50ms);
  auto out = rc.onDelayStats(WithUsage(usage::normal));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->State, state::increase);
  // Near the rate of the last decreases: 765000/30 bits per frame in 3
  // packets, alpha 0.5 * 50/100 ms: step 2125.
  EXPECT_EQ(out->TargetBitrate, 767125);
  // Underuse always holds.
  EXPECT_FALSE(rc.onDelayStats(WithUsage(usage::underuse)).has_value());
  EXPECT_EQ(rc.target(), 767125);
}

TEST(RateControllerTest, ClampsToLimits) {
  base::ManualClock clock(kT0);
  rateController rc(clock, 49000000, 5000, 50000000);
  (void)rc.onDelayStats(WithUsage(usage::normal));
  rc.onReceivedRate(48000000);
  // 49000000 * 1.08 is 52920000, and the cap of 1.5 x 48000000 lies higher still, so the
  // configured maximum is what limits the result.
  EXPECT_EQ(rc.onDelayStats(WithUsage(usage::normal))->TargetBitrate, 50000000);
}

TEST(RateCalculatorTest, WindowTable) {
  struct Case {
    const char* name;
    std::vector<FeedbackAck> acks;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"the very first entry publishes its size times 8", {Ack(0ms, 0ms, 1000)}, 8000},
      {"lost entries are skipped", {Ack(0ms, kLost, 1000)}, std::nullopt},
      {"two entries 100 ms apart", {Ack(0ms, 0ms, 1000), Ack(1ms, 100ms, 1000)}, 160000},
      {"zero span publishes nothing new", {Ack(0ms, 0ms, 1000), Ack(1ms, 0ms, 1000)}, 8000},
      {"entries older than 500 ms leave",
       {Ack(0ms, 0ms, 1000), Ack(1ms, 100ms, 1000), Ack(2ms, 200ms, 1000), Ack(3ms, 700ms, 1000)}, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rateCalculator r;
    // The result is the last rate that the list yields, so in the zero-span row the 8000 stems
    // from the first entry. In the last row the entry at 200 ms is exactly 500 ms old and stays:
    // 2000 bytes * 8 / 0.5 s = 32000.
    EXPECT_EQ(r.onAcks(c.acks), c.want);
  }
}

TEST(RateCalculatorTest, WindowStaysBoundedWhenArrivalsStallOrJumpBack) {
  rateCalculator r;
  std::vector<FeedbackAck> same(3 * rateCalculator::maxEntries, Ack(0ms, 10s, 100));
  (void)r.onAcks(same);
  // With one shared arrival time nothing ever ages out, so the entry limit alone bounds the
  // window.
  EXPECT_EQ(r.windowSize(), rateCalculator::maxEntries);
  // Arrivals from a time base that jumped back: the window restarts and
  // measures again instead of holding everything since.
  std::vector<FeedbackAck> back = {Ack(1ms, 1s, 1000), Ack(2ms, 1s + 100ms, 1000)};
  EXPECT_EQ(r.onAcks(back), 160000);
  EXPECT_EQ(r.windowSize(), 2u);
}

// The window grows while it is full: whatever density the arrivals have, and
// wherever the oldest entry sits in the ring when it grows, each list
// publishes what a plain list of the last half second's arrivals gives.
TEST(RateCalculatorTest, GrowingWindowMeasuresLikeAPlainList) {
  struct Phase {
    int count;
    base::Duration spacing;
  };
  const std::vector<std::vector<Phase>> cases = {
      {{3000, 1ms}},                                  // a steady stream, some hundreds in the window
      {{700, 1ms}, {5000, 0ns}, {200, 3ms}},          // a burst on one arrival time after the window moved
      {{100, 10ms}, {20000, 20us}, {50, 1ms}},        // dense enough to hit the cap
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    rateCalculator r;
    // Reference model: arrival time and size of what the window should hold, with sum kept equal
    // to the sizes in it.
    std::deque<std::pair<base::Duration, int64_t>> plain;
    int64_t sum = 0;
    base::Duration at = 0ns;
    int n = 0;
    for (const Phase& phase : cases[c]) {
      for (int i = 0; i < phase.count; ++i, ++n) {
        at += phase.spacing;
        // Sizes vary so that dropping or keeping the wrong entry shows up in the sum.
        const int64_t size = 100 + n % 7;
        // Room is made before the new entry goes in, so a full window loses its oldest entry even
        // when that one is still recent.
        if (plain.size() == rateCalculator::maxEntries) {
          sum -= plain.front().second;
          plain.pop_front();
        }
        plain.emplace_back(at, size);
        sum += size;
        while (!plain.empty() && plain.front().first < at - rateCalculator::window) {
          sum -= plain.front().second;
          plain.pop_front();
        }
        // One entry per call ties each result to a single arrival, so a mismatch is reported with
        // its index n.
        const auto got = r.onAcks(std::vector<FeedbackAck>{Ack(at, at, size)});
        const base::Duration span = at - plain.front().first;
        if (n == 0) {
          EXPECT_EQ(got, size * 8);
        } else if (span > 0ns) {
          const double spanS = std::chrono::duration<double>(span).count();
          ASSERT_TRUE(got.has_value()) << n;
          // The conversion truncates, so the order of the floating-point operations matters for an
          // exact match.
          EXPECT_EQ(*got, static_cast<int64_t>(8 * static_cast<double>(sum) / spanS)) << n;
        } else {
          EXPECT_FALSE(got.has_value()) << n;
        }
        ASSERT_EQ(r.windowSize(), plain.size()) << n;
      }
    }
  }
}

// Packets every 10 ms (one group each), arriving 20 ms later.
std::vector<FeedbackAck> Train(int first, int n, base::Duration extraDelayPerPacket = 0ns) {
  std::vector<FeedbackAck> v;
  for (int i = first; i < first + n; ++i) {
    // The extra delay grows with the absolute index, so trains sent one after another continue the
    // same slope: at 3 ms per packet, arrivals are 13 ms apart while departures are 10 ms apart.
    v.push_back(Ack(i * 10ms, i * 10ms + 20ms + i * extraDelayPerPacket));
  }
  return v;
}

TEST(DelayControllerTest, FirstUpdateComesWhenTheFourthGroupStarts) {
  base::ManualClock clock(kT0);
  delayController dc(clock, 1000000, 5000, 50000000);
  std::vector<DelayStats> got;
  dc.onUpdate([&](const DelayStats& ds) { got.push_back(ds); });
  dc.updateDelayEstimate(Train(0, 3));
  // Three packets complete only two groups, which give a single difference, and the rate
  // controller uses its first record merely to initialise.
  EXPECT_TRUE(got.empty());
  dc.updateDelayEstimate(Train(3, 1));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].State, state::increase);
  EXPECT_EQ(got[0].Measurement, 0ms);
  EXPECT_EQ(got[0].LastReceiveDelta, 10ms);
  // Every 10 ms the rate stage saw 1200 bytes: 4 entries over 30 ms.
  EXPECT_EQ(dc.rates().latestReceivedRate(), 1280000);
  // The record carried the rate as it was before this list reached the rate stage.
  EXPECT_EQ(got[0].AckedBitrate, 8 * 1200 * 3 * 1000 / 20);
  EXPECT_EQ(got[0].TargetBitrate, 1080000);
  ASSERT_FALSE(dc.Close());
  // Ten more groups would publish again if the controller were still open; after Close they must
  // leave the count at one.
  dc.updateDelayEstimate(Train(4, 10));
  EXPECT_EQ(got.size(), 1u);
}

TEST(DelayControllerTest, GrowingQueueLeadsToDecrease) {
  base::ManualClock clock(kT0);
  delayController dc(clock, 1000000, 5000, 50000000);
  std::vector<DelayStats> got;
  dc.onUpdate([&](const DelayStats& ds) { got.push_back(ds); });
  for (int i = 0; i < 40; i += 2) {
    // Keeps the clock in step with the departures, as the detector needs elapsed time to build up
    // sustained overuse.
    clock.Advance(20ms);
    dc.updateDelayEstimate(Train(i, 2, 3ms));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().State, state::decrease);
  EXPECT_EQ(got.back().Usage, usage::overuse);
  // Packets of 1200 bytes every 13 ms arrive at about 740 kbit/s, and 0.85 of that is well below
  // the starting 1000000.
  EXPECT_LT(got.back().TargetBitrate, 1000000);
}

}  // namespace
}  // namespace gcc
