/*
 * Drives a BitrateReaction by hand and checks how bandwidth updates turn into layer steps or
 * bitrate allocations. The fixture pushes updates into the same queues the reaction reads, runs a
 * manual clock so the reaction drains them, then inspects what a recording fake of the video side
 * was told. Without a prober, repeated percentage differences lead to SVC steps; with one, a run
 * of acknowledged rates below the sending rate leads to a cut through AllocateBitrate. Fakes and
 * config must be set before Start, which hands them over, though fields of a shared fake can still
 * change later. The last test replaces the fakes and the clock with two real loopback connections
 * and waits for their feedback.
 */
#include "internal/pkg/lumowebrtc/bitrate_reaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/tests/session_speeds.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace lumowebrtc {
namespace {

using namespace std::chrono_literals;

// One recorded AllocateBitrate call. The cuts made by the prober form are expected with suspend
// true and force false, while tile updates are expected with suspend false and force true, so the
// flags tell the two callers apart.
struct Allocation {
  int64_t estimate;
  bool suspend;
  bool force;
  // Compares all three fields, so a single EXPECT_EQ on a whole Allocation catches a wrong flag as
  // well as a wrong target.
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

// Stands in for the video side and records what the reaction asks of it. Its plain fields need no
// locking because the fixture's tests run the reaction from the manual clock on the test's own
// thread.
class FakeVideo final : public BitrateReactionVideo {
 public:
  bool HasBitrateProber() const override { return hasProber; }
  void OnAcksUpdate(const gcc::AcknowledgmentList& acks) override { proberAcks.push_back(acks); }
  void OnBitrateUpdate(const cc::BitrateUpdate& update) override { proberUpdates.push_back(update); }
  int64_t GetSendingBitrate() const override { return sending; }
  bool AllocateBitrate(int64_t estimate, bool suspend, bool force) override {
    // The call is recorded before the answer is given, so calls answered with false are counted
    // too. The fresh-context test relies on this when it expects five allocations.
    allocations.push_back({estimate, suspend, force});
    return allocateChanges;
  }
  void IncSVCOneVideoLayer() override { steps.push_back("inc one"); }
  void DecSVCOneVideoLayer() override { steps.push_back("dec one"); }
  void IncSVCAllVideoLayer() override { steps.push_back("inc all"); }
  void DecSVCAllVideoLayer() override { steps.push_back("dec all"); }

  bool hasProber = false;
  // A round million keeps the percentages easy to follow: an estimate of 1,150,000 is +15 %, and
  // 90 % of the rate is 900,000.
  int64_t sending = 1'000'000;
  // The answer to AllocateBitrate. True makes the reaction start a fresh context after a cut;
  // false leaves the current one in place, so the next excess update can ask again.
  bool allocateChanges = true;
  std::vector<gcc::AcknowledgmentList> proberAcks;
  std::vector<cc::BitrateUpdate> proberUpdates;
  std::vector<Allocation> allocations;
  // Steps in the order they were taken, as text, so a test can compare the whole history and not
  // just a count.
  std::vector<std::string> steps;
};

// Supplies nothing but the latest estimate, which OnTilesUpdate reads. It ignores the queue it is
// given, because the fixture pushes updates itself.
class FakeEstimator final : public cc::BandwidthEstimator {
 public:
  std::shared_ptr<interceptor::RTPWriter> AddStream(const interceptor::StreamInfo&,
                                                    std::shared_ptr<interceptor::RTPWriter> writer) override {
    return writer;
  }
  base::Error Close() override { return {}; }
  cc::BitrateUpdate GetLatestUpdate() override { return latest; }
  cc::StatsMap GetStats() override { return {}; }
  void SetTargetBitrateChangedChan(std::shared_ptr<cc::BitrateUpdateQueue>) override {}
  base::Error WriteRTCP(interceptor::RTCPPackets, interceptor::Attributes&) override { return {}; }
  cc::BitrateUpdate latest;
};

// Shared setup for the manual-clock tests. Calling Start again builds a new reaction on the same
// queues and clock, so tests that loop over cases stop the old one first; otherwise two readers
// would share one queue.
class BitrateReactionTest : public ::testing::Test {
 protected:
  void SetUp() override { config_->svc.enabled = true; }
  void TearDown() override {
    // Some tests have already stopped the reaction by now, so Stop has to tolerate being called
    // again.
    if (reaction_) reaction_->Stop();
  }

  void Start() {
    BitrateReactionParams p;
    p.config = config_;
    p.log = logger::Logger::ForTest(log_, logger::Level::Debug, "console");
    p.scheduler = &clock_;
    p.bitrateChanged = updates_;
    p.acksUpdates = acks_;
    p.video = video_;
    p.recorder = recorder_;
    // The lambda reads the fixture's member at call time, so a test can reset estimator_ after
    // Start and the reaction then sees null.
    p.estimator = [this]() -> std::shared_ptr<cc::BandwidthEstimator> { return estimator_; };
    reaction_ = NewBitrateReaction(p);
    reaction_->StartSVCBitrateChanger();
  }
  // Publishes an update as the estimator does and lets the loop drain it.
  void Publish(int64_t estimate, int64_t acked = 0, double loss = 0) {
    cc::BitrateUpdate u;
    u.Estimate = estimate;
    u.Acked = acked;
    u.Stats.AverageLoss = loss;
    u.Stats.RTT = 30ms;
    // A failed ASSERT returns from this helper only, not from the test that called it; the test
    // still ends up marked as failed.
    ASSERT_TRUE(updates_->TryPush(u));
    // Runs what is due without moving time, so the moment of an evaluation is set by the Advance
    // calls before it.
    clock_.RunPending();
  }
  // An update whose estimate differs from the sending rate by percent.
  void PublishPercent(double percent) {
    // With 1,000,000 being sent, 10 gives 1,100,000, -20 gives 800,000 and -100 gives an estimate
    // of 0. The rate is read from the fake now, so change sending before calling this.
    Publish(static_cast<int64_t>(static_cast<double>(video_->sending) * (1 + percent / 100)));
  }

  // Members are destroyed in reverse order. The clock comes first and the reaction last, so the
  // reaction is gone before the clock it holds a raw pointer to.
  base::ManualClock clock_;
  std::shared_ptr<configs::Config> config_ = std::make_shared<configs::Config>();
  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  std::shared_ptr<cc::BitrateUpdateQueue> updates_ = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<gcc::AcksQueue> acks_ = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<FakeVideo> video_ = std::make_shared<FakeVideo>();
  std::shared_ptr<FakeEstimator> estimator_ = std::make_shared<FakeEstimator>();
  std::shared_ptr<videoService::BweStatsRecorder> recorder_ = videoService::NewNopBweStatsRecorder();
  std::shared_ptr<BitrateReaction> reaction_;
};

// Without a prober the senders step after repeated large differences; each
// evaluation here comes a full token interval after the last.
TEST_F(BitrateReactionTest, WithoutProberStepsAfterRepeatedDifferences) {
  struct Case {
    const char* name;
    std::vector<double> percents;
    // The steps taken after each evaluation, joined by ",".
    std::vector<std::string> stepsAfter;
  };
  // A difference of at least +10 or at most -20 counts towards a run, and the third one steps. In
  // the first case 5 neither counts nor resets, so the third 15 makes the step. In the second case
  // 15 clears the first -25, leaving a run of two at the end. An "all" step needs three large
  // differences: 100, 100, 15 gives just "inc one".
  const Case cases[] = {
      {"an evaluation in between breaks no run", {15, 15, 5, 15}, {"", "", "", "inc one"}},
      {"one increase resets the decrease run", {-25, 15, -25, -25}, {"", "", "", ""}},
      {"three decreases", {-25, -25, -25}, {"", "", "dec one"}},
      {"three large decreases", {-100, -100, -100}, {"", "", "dec all"}},
      {"three large increases", {100, 100, 100}, {"", "", "inc all"}},
      {"two large of three increases", {100, 100, 15}, {"", "", "inc one"}},
      {"the thresholds are inclusive", {10, 10, 10, -20, -20, -20}, {"", "", "inc one", "inc one", "inc one", "inc one,dec one"}},
      {"a step restarts the run", {15, 15, 15, 15, 15, 15}, {"", "", "inc one", "inc one", "inc one", "inc one,inc one"}},
      {"just inside the thresholds", {9.9, -19.9, 9.9, -19.9, 9.9, -19.9}, {"", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake is replaced before Start so that the new reaction gets the empty one; its step
    // history and run counters both begin again for each case.
    video_ = std::make_shared<FakeVideo>();
    Start();
    for (size_t i = 0; i < c.percents.size(); ++i) {
      // Time moves before the update is published. Without this second the limiter would refuse
      // the evaluation and the run would not grow.
      clock_.Advance(1s);
      PublishPercent(c.percents[i]);
      std::string joined;
      for (const auto& s : video_->steps) joined += (joined.empty() ? "" : ",") + s;
      EXPECT_EQ(joined, c.stepsAfter[i]) << "after evaluation " << i;
    }
    EXPECT_TRUE(video_->allocations.empty());
    EXPECT_TRUE(video_->proberUpdates.empty());
    reaction_->Stop();
  }
}

TEST_F(BitrateReactionTest, ThrottleRefusesEvaluationsWithoutTouchingCounters) {
  struct Case {
    double rate;
    std::vector<base::Duration> gaps;  // before each +15 % update
    int64_t counted;
  };
  // The gaps 0, 500, 499 and 1 ms put updates at 0, 500, 999 and 1000 ms. At rate 1 those at 0 and
  // 1000 count. At rate 2 those at 0, 500 and 1000 count, since 999 is 499 ms after the last
  // accepted one. A refused update must not push back the next permitted time.
  const Case cases[] = {
      {1, {0ms, 500ms, 499ms, 1ms}, 2},
      {2, {0ms, 500ms, 499ms, 1ms}, 3},
      {1, {0ms, 0ms, 0ms}, 1},
  };
  for (const Case& c : cases) {
    config_->svc.bitrateChangeThrottler = c.rate;
    // A step restarts the run, which would hide how many evaluations were let through. A repeat of
    // 100 is out of reach here, so the counter keeps the full number.
    config_->svc.incLayerPercentRepeat = 100;
    video_ = std::make_shared<FakeVideo>();
    Start();
    for (base::Duration gap : c.gaps) {
      clock_.Advance(gap);
      PublishPercent(15);
    }
    EXPECT_EQ(reaction_->GetCounters().inc, c.counted) << "rate " << c.rate;
    reaction_->Stop();
  }
}

TEST_F(BitrateReactionTest, DisabledReadsNothing) {
  config_->svc.enabled = false;
  Start();
  for (int i = 0; i < 5; ++i) {
    // These updates would be enough to step down if the feature were on: a second apart and each
    // 100 % below the sending rate.
    clock_.Advance(1s);
    PublishPercent(-100);
  }
  ASSERT_TRUE(acks_->TryPush({gcc::Acknowledgment{}}));
  clock_.RunPending();
  // Both queues keep everything that was pushed, which shows that a disabled reaction does not
  // even drain them.
  EXPECT_EQ(updates_->size(), 5u);
  EXPECT_EQ(acks_->size(), 1u);
  EXPECT_TRUE(video_->steps.empty());
}

TEST_F(BitrateReactionTest, AcksGoToTheProberOnly) {
  video_->hasProber = true;
  Start();
  gcc::Acknowledgment ack;
  ack.SequenceNumber = 7;
  ASSERT_TRUE(acks_->TryPush({ack}));
  ASSERT_TRUE(acks_->TryPush({ack, ack}));
  clock_.RunPending();
  // Two pushes arrive as two separate lists, in order and not merged: the first holds one
  // acknowledgement and the second holds two.
  ASSERT_EQ(video_->proberAcks.size(), 2u);
  EXPECT_EQ(video_->proberAcks[1].size(), 2u);
  EXPECT_EQ(video_->proberAcks[0][0].SequenceNumber, 7);
  EXPECT_TRUE(video_->allocations.empty());
}

TEST_F(BitrateReactionTest, SendingRateZeroMakesNoEvaluationButFeedsTheProber) {
  for (bool prober : {false, true}) {
    video_ = std::make_shared<FakeVideo>();
    video_->hasProber = prober;
    // A percentage difference has no meaning against a rate of zero, so the update must be passed
    // to the prober, if there is one, and then go no further.
    video_->sending = 0;
    // One evaluation would now be enough for a step, so an empty step list proves that none took
    // place.
    config_->svc.incLayerPercentRepeat = 1;
    Start();
    clock_.Advance(2s);
    Publish(5'000'000, 100'000, 0.5);
    EXPECT_EQ(video_->proberUpdates.size(), prober ? 1u : 0u);
    EXPECT_TRUE(video_->steps.empty());
    EXPECT_TRUE(video_->allocations.empty());
    EXPECT_EQ(reaction_->GetCounters().inc, 0);
    reaction_->Stop();
  }
}

// With a prober: acknowledged rates in kbit/s, sending 1,000,000 bit/s.
TEST_F(BitrateReactionTest, WithProberCutsAfterSixExcessUpdates) {
  struct Case {
    const char* name;
    std::vector<int64_t> ackedKbps;
    std::vector<int64_t> estimatesKbps;  // empty: a steady 1,200
    double loss;
    // Index of the update that allocates, -1 for none, and the target.
    int allocatesAt;
    int64_t target;
  };
  // An acknowledged rate under 90 % of the sending rate, here 900 kbit/s, joins a list, and the
  // sixth entry may trigger a cut to 90 % of the newest. In the first case the second 800 is not
  // added, so 400 at index 6 is the sixth entry and the target is 360,000. In the second case 900
  // clears the list and only four entries follow. A full list also needs loss, where 0.25 is
  // enough and 0.199 is not, or a falling estimate.
  const Case cases[] = {
      {"loss, a repeat held once", {850, 800, 800, 700, 600, 500, 400}, {}, 0.25, 6, 360'000},
      {"loss, exactly 90 % empties the list", {850, 800, 900, 700, 600, 500, 400}, {}, 0.25, -1, 0},
      {"no loss, steady estimate", {850, 800, 750, 700, 600, 500, 400}, {}, 0, -1, 0},
      {"loss just under the limit", {850, 800, 750, 700, 600, 500, 400}, {}, 0.199, -1, 0},
      {"falling estimate",
       {850, 800, 750, 700, 600, 500},
       {1200, 1100, 1000, 900, 800, 700},
       0,
       5,
       450'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    video_ = std::make_shared<FakeVideo>();
    video_->hasProber = true;
    Start();
    // One millisecond beyond the first second, in which a new context counts nothing; otherwise
    // the early updates would be lost and the indexes would shift.
    clock_.Advance(1001ms);
    int allocatedAt = -1;
    for (size_t i = 0; i < c.ackedKbps.size(); ++i) {
      clock_.Advance(300ms);
      int64_t estimate = c.estimatesKbps.empty() ? 1'200'000 : c.estimatesKbps[i] * 1000;
      Publish(estimate, c.ackedKbps[i] * 1000, c.loss);
      // Keeps the index of the first update that had allocated. The size check further down then
      // rules out a second cut.
      if (allocatedAt < 0 && !video_->allocations.empty()) allocatedAt = static_cast<int>(i);
    }
    EXPECT_EQ(allocatedAt, c.allocatesAt);
    if (c.allocatesAt >= 0) {
      ASSERT_EQ(video_->allocations.size(), 1u);
      EXPECT_EQ(video_->allocations[0], (Allocation{c.target, true, false}));
    }
    // The prober receives every update, whether or not it contributes to a cut.
    EXPECT_EQ(video_->proberUpdates.size(), c.ackedKbps.size());
    EXPECT_TRUE(video_->steps.empty());
    reaction_->Stop();
  }
}

TEST_F(BitrateReactionTest, WithProberFreshContextIgnoresItsFirstSecond) {
  video_->hasProber = true;
  Start();
  // Publishes n updates 100 ms apart, all below the 900,000 limit. The rate drops by 10,000 with
  // each update the fake has seen, because an equal rate would not be added to the list twice.
  auto excess = [&](int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(100ms);
      Publish(1'200'000, 800'000 - 10'000 * static_cast<int64_t>(video_->proberUpdates.size()), 0.3);
    }
  };
  // The first second after the start counts nothing.
  excess(9);
  EXPECT_TRUE(video_->allocations.empty());
  // Nine updates ended at 900 ms; this moves to 1100 ms, so the six that follow all count and the
  // sixth makes the cut at 1700 ms.
  clock_.Advance(200ms);
  excess(6);
  ASSERT_EQ(video_->allocations.size(), 1u);
  // The cut changed something: a fresh context, which waits a second again.
  excess(9);
  EXPECT_EQ(video_->allocations.size(), 1u);
  // The previous nine ended 900 ms after the cut, so the first of these seven lands exactly one
  // second after it. The seventh leaves room for that one to be ignored and still gives six that
  // count.
  excess(7);
  EXPECT_EQ(video_->allocations.size(), 2u);
  // A throttled (unchanged) cut keeps the context: the next update triggers again.
  video_->allocateChanges = false;
  clock_.Advance(1s);
  // The sixth update asks for the third allocation. As it is answered with false, the list stays
  // full and each of the next two updates asks again, giving five.
  excess(6);
  excess(2);
  EXPECT_EQ(video_->allocations.size(), 5u);
}

TEST_F(BitrateReactionTest, WithProberRecordsEveryUpdate) {
  // The process id in the name keeps test runs going on at the same time from sharing a directory.
  auto dir = std::filesystem::temp_directory_path() / ("bitrate_reaction_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto recorder =
      videoService::NewFileBweStatsRecorder(logger::Logger::ForTest(log_), "s.csv", clock_, dir.string());
  ASSERT_TRUE(recorder.ok());
  // Must be set before Start, which copies the recorder into the parameters.
  recorder_ = *recorder;
  video_->hasProber = true;
  video_->sending = 700'000;
  Start();
  clock_.Advance(250ms);  // inside the ignored first second
  Publish(1'000'000, 600'000, 0.125);
  clock_.Advance(250ms);
  video_->sending = 0;  // no evaluation, no records
  Publish(1'000'000, 600'000, 0.125);
  ASSERT_FALSE(recorder_->Close());
  std::ifstream in(dir / "s.csv");
  std::stringstream text;
  text << in.rdbuf();
  // One update writes three rows, each with its kind and then 250, the clock's milliseconds at
  // that point. Kind 1 holds the estimate and loss, kind 3 the acknowledged rate and kind 2 the
  // sending rate. The update published at 500 ms with a sending rate of zero adds no row.
  EXPECT_EQ(text.str(), "1,250,1000000,0.125\n3,250,600000\n2,250,700000\n");
  std::filesystem::remove_all(dir);
}

TEST_F(BitrateReactionTest, ProberCreatedLaterSwitchesTheForm) {
  config_->svc.incLayerPercentRepeat = 1;
  Start();
  clock_.Advance(2s);
  PublishPercent(50);
  EXPECT_EQ(video_->steps.size(), 1u);
  // The reaction is already running, so it has to ask HasBitrateProber again for later updates and
  // not remember the answer from the start. The second +50 % then reaches the prober and takes no
  // step.
  video_->hasProber = true;
  clock_.Advance(2s);
  PublishPercent(50);
  EXPECT_EQ(video_->steps.size(), 1u);
  EXPECT_EQ(video_->proberUpdates.size(), 1u);
}

TEST_F(BitrateReactionTest, TilesUpdateAllocatesForcedFromTheLatestEstimate) {
  struct Case {
    const char* mode;
    int64_t estimate;
    int64_t target;
  };
  // Only "side_panel" raises the target, by 10 % with the fraction dropped: 1,000,001 becomes
  // 1,100,001.1 and then 1,100,001. The text with a trailing space gets no raise.
  const Case cases[] = {
      {"side_panel", 1'000'000, 1'100'000},
      {"mosaic", 1'000'000, 1'000'000},
      {"screensharing", 999'999, 999'999},
      {"side_panel ", 1'000'000, 1'000'000},  // only the exact text
      {"side_panel", 1'000'001, 1'100'001},
  };
  Start();
  for (const Case& c : cases) {
    video_->allocations.clear();
    estimator_->latest.Estimate = c.estimate;
    reaction_->OnTilesUpdate(c.mode);
    ASSERT_EQ(video_->allocations.size(), 1u) << c.mode;
    EXPECT_EQ(video_->allocations[0], (Allocation{c.target, false, true})) << c.mode;
  }
  // With no estimator there is no estimate to allocate from, so the tile update must do nothing.
  estimator_.reset();
  video_->allocations.clear();
  reaction_->OnTilesUpdate("mosaic");
  EXPECT_TRUE(video_->allocations.empty());
}

TEST_F(BitrateReactionTest, TilesUpdateResetsOnlyAnActiveContext) {
  // Keeps the two or fewer counted increases from reaching a step, which would clear the counter
  // and look like a reset.
  config_->svc.incLayerPercentRepeat = 10;
  Start();
  // In the first second the counters still count (the no-prober form does
  // not look at the ignore window), and a reset leaves them.
  PublishPercent(50);
  reaction_->OnTilesUpdate("mosaic");
  EXPECT_EQ(reaction_->GetCounters().inc, 1);
  clock_.Advance(1001ms);
  PublishPercent(50);
  EXPECT_EQ(reaction_->GetCounters().inc, 2);
  reaction_->OnTilesUpdate("mosaic");
  EXPECT_EQ(reaction_->GetCounters().inc, 0);
  // The fresh context ignores the next second: another reset keeps it.
  clock_.Advance(1s);
  PublishPercent(50);
  reaction_->resetBweContext();
  EXPECT_EQ(reaction_->GetCounters().inc, 1);
}

TEST_F(BitrateReactionTest, StopEndsReading) {
  config_->svc.incLayerPercentRepeat = 1;
  Start();
  // The clock is not run between this push and Stop, so the update is still queued when reading
  // ends. With the one published later, two remain.
  ASSERT_TRUE(updates_->TryPush({2'000'000, 0, {}}));
  reaction_->Stop();
  reaction_->Stop();
  clock_.Advance(2s);
  PublishPercent(50);
  EXPECT_TRUE(video_->steps.empty());
  EXPECT_EQ(updates_->size(), 2u);
  estimator_->latest.Estimate = 1'000'000;
  // Stop also covers this direct call: an estimate is available, yet nothing is allocated.
  reaction_->OnTilesUpdate("mosaic");
  EXPECT_TRUE(video_->allocations.empty());
}

TEST_F(BitrateReactionTest, UpdatesQueuedBeforeTheStartAreRead) {
  config_->svc.incLayerPercentRepeat = 1;
  // Allows one evaluation per millisecond. The clock stands still, so both updates are drained at
  // the same instant and the second finds no token.
  config_->svc.bitrateChangeThrottler = 1000;
  ASSERT_TRUE(updates_->TryPush({2'000'000, 0, {}}));
  ASSERT_TRUE(updates_->TryPush({3'000'000, 0, {}}));
  Start();
  clock_.RunPending();
  EXPECT_EQ(updates_->size(), 0u);
  EXPECT_EQ(video_->steps.size(), 1u);  // the second is refused by the limiter
}

// Two connections of our stack, each running the session's chain: the video
// one sends comes back as transport-wide feedback, and the estimator's
// updates and acknowledgements reach the reaction through the real queues.
class CountingVideo final : public BitrateReactionVideo {
 public:
  bool HasBitrateProber() const override { return true; }
  void OnAcksUpdate(const gcc::AcknowledgmentList& acks) override { acked += acks.size(); }
  void OnBitrateUpdate(const cc::BitrateUpdate& u) override {
    if (u.Estimate > 0) ++updates;
  }
  int64_t GetSendingBitrate() const override { return 500'000; }
  bool AllocateBitrate(int64_t, bool, bool) override { return false; }
  void IncSVCOneVideoLayer() override {}
  void DecSVCOneVideoLayer() override {}
  void IncSVCAllVideoLayer() override {}
  void DecSVCAllVideoLayer() override {}
  // Atomic because the reaction runs on the send loop while the test polls these counters from its
  // own thread.
  std::atomic<size_t> acked{0};
  std::atomic<int> updates{0};
};

TEST(BitrateReactionLoopback, EstimatorFeedsTheReactionThroughTheChainsQueues) {
  auto config = std::make_shared<configs::Config>();
  config->svc.enabled = true;
  config->lumo.videoBufferSize = 1024;
  config->lumo.nackDelayBetweenResend = 20ms;
  config->lumo.nackMaxDelayResend = 3s;
  loop::MediaLoop sendLoop("react-send"), receiveLoop("react-receive");
  struct Side {
    std::shared_ptr<Interceptors> holder = NewInterceptors();
    std::shared_ptr<cc::BitrateUpdateQueue> updates = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
    std::shared_ptr<gcc::AcksQueue> acks = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
    std::shared_ptr<webrtc::PeerConnection> pc;
  };
  // An ASSERT inside the lambda leaves only the lambda, so the caller checks afterwards that both
  // connections exist.
  auto connect = [&](Side& side, loop::MediaLoop& loop) {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    auto registry = std::make_shared<interceptor::Registry>();
    InterceptorsParams ip;
    ip.config = config;
    ip.speeds = testing::Speeds(false);
    ip.bitrateChanged = side.updates;
    ip.acksUpdates = side.acks;
    ip.interceptors = side.holder;
    ASSERT_FALSE(ConfigureInterceptors(ip, *engine, *registry, {}));
    auto pc = webrtc::testing::NewLoopbackConnection(loop, engine, registry);
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    side.pc = *pc;
  };
  Side sender, receiver;
  connect(sender, sendLoop);
  connect(receiver, receiveLoop);
  ASSERT_TRUE(sender.pc && receiver.pc);
  // Closes a connection on any way out of the test, including a failed ASSERT. The closers are
  // declared after the two sides and so are destroyed before them, while the references they hold
  // are still valid.
  struct Closer {
    Side& s;
    loop::MediaLoop& loop;
    ~Closer() { webrtc::testing::CloseAndFlush(*s.pc, loop); }
  } closeSender{sender, sendLoop}, closeReceiver{receiver, receiveLoop};

  auto video = std::make_shared<CountingVideo>();
  BitrateReactionParams p;
  p.config = config;
  p.scheduler = &sendLoop;
  p.bitrateChanged = sender.updates;
  p.acksUpdates = sender.acks;
  p.video = video;
  p.recorder = videoService::NewNopBweStatsRecorder();
  // Captures the holder by value, which keeps it alive for as long as the reaction may ask for the
  // estimator.
  p.estimator = [h = sender.holder] { return h->GetBandwidthEstimator(); };
  auto reaction = NewBitrateReaction(p);
  reaction->StartSVCBitrateChanger();

  auto track = webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "cam", "stream");
  ASSERT_TRUE(track.ok());
  ASSERT_TRUE(sender.pc->AddTransceiverFromTrack(*track, {webrtc::TransceiverDirection::kSendOnly}).ok());
  auto offer = sender.pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto gathered = std::make_shared<std::promise<void>>();
  // Registered before SetLocalDescription, which starts gathering, so that completion cannot be
  // missed. The promise is shared so that it outlives an early return from the test.
  sender.pc->OnGatheringComplete([gathered] { gathered->set_value(); });
  ASSERT_FALSE(sender.pc->SetLocalDescription(*offer));
  ASSERT_EQ(gathered->get_future().wait_for(10s), std::future_status::ready);
  auto answer = webrtc::testing::AnswerWithCandidates(*receiver.pc, sender.pc->LocalDescription()->sdp);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(sender.pc->SetRemoteDescription({webrtc::SdpType::kAnswer, *answer}));

  std::vector<uint8_t> payload(900, 0x5a);
  payload[0] = 0x10;  // VP8 descriptor: start of a partition
  uint16_t seq = 1;
  // Each poll sends five more packets and then checks both counters, so packets written before the
  // connection is ready do no harm: later ones follow until feedback arrives or 30 seconds pass.
  bool fed = webrtc::testing::PollUntil(
      [&] {
        for (int i = 0; i < 5; ++i, ++seq) {
          rtp::Header h;
          h.sequence_number = seq;
          // At 90,000 ticks a second, 3000 ticks is one thirtieth of a second, so each packet is
          // stamped as a new frame at 30 frames a second.
          h.timestamp = seq * 3000u;
          (void)(*track)->WriteRTP(h, payload);
        }
        return video->acked.load() > 0 && video->updates.load() > 0;
      },
      30s);
  EXPECT_TRUE(fed) << "acknowledged " << video->acked.load() << ", updates " << video->updates.load()
                   << ", connection " << webrtc::ToString(sender.pc->ConnectionState());
  // Stopped here, while the send loop and the queues it reads from still exist.
  reaction->Stop();
}

}  // namespace
}  // namespace lumowebrtc
