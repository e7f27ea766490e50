#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace videoService {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPaddingSSRC = 0xABCD0001;

struct Written {
  base::TimePoint at;
  rtp::Header header;
  std::vector<uint8_t> payload;
};

class FakePaddingTransport final : public PaddingTransport {
 public:
  FakePaddingTransport(const base::Clock& clock, std::vector<Written>& out) : clock_(clock), out_(out) {}
  base::Result<Params> GetParams() const override {
    if (paramsError) return paramsError;
    return Params{kPaddingSSRC, 111};
  }
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    if (onWrite) onWrite();
    if (failAfter >= 0 && static_cast<int>(out_.size()) >= failAfter) return base::Error::New("pipe broken");
    out_.push_back({clock_.Now(), header, {payload.begin(), payload.end()}});
    return {};
  }
  void DrainRTCP() override { ++drains; }
  void Stop() override { ++stops; }

  const base::Clock& clock_;
  std::vector<Written>& out_;
  base::Error paramsError;
  int failAfter = -1;
  std::function<void()> onWrite;
  int drains = 0;
  int stops = 0;
};

class FakeSenders final : public ProbeSenders {
 public:
  Snapshot Active() const override {
    Snapshot s;
    s.cameraSum = cameraSum;
    s.candidates = candidates;
    return s;
  }
  void ResumeSuspendedWithoutSource() override { ++resumes; }
  int64_t cameraSum = 0;
  std::vector<ProbeCandidate> candidates;
  int resumes = 0;
};

class FakeAllocator final : public ProbeAllocator {
 public:
  struct Call {
    int64_t estimate, sending;
    bool suspend, force;
  };
  int64_t AllocateBitrate(int64_t estimate, int64_t sending, const SenderList&, bool suspend, bool force) override {
    calls.push_back({estimate, sending, suspend, force});
    return result;
  }
  std::vector<Call> calls;
  int64_t result = 1;
};

cc::BitrateUpdate Update(int64_t acked) {
  cc::BitrateUpdate u;
  u.Estimate = 2000;
  u.Acked = acked;
  return u;
}

gcc::Acknowledgment Ack(uint32_t ssrc, base::TimePoint arrival) {
  gcc::Acknowledgment a;
  a.SSRC = ssrc;
  a.Size = 267;
  a.Arrival = arrival;
  return a;
}

ProbeCandidate Suspended(int64_t resumePrice) {
  ProbeCandidate c;
  c.suspended = true;
  c.resumePrice = resumePrice;
  return c;
}

ProbeCandidate Sending(int64_t current, int64_t upgradeDelta, SenderPriority prio = SenderPriorityNormal) {
  ProbeCandidate c;
  c.priority = prio;
  c.currentBitrate = current;
  c.upgradeDelta = upgradeDelta;
  return c;
}

// The end of one probe's 20 bursts, counted from the turn that started it.
constexpr base::Duration kSendingTime = 1000ms;

class ProberTest : public ::testing::Test {
 protected:
  void Build(configs::BitrateProberConfig cfg = {}, std::shared_ptr<BweStatsRecorder> recorder = nullptr) {
    auto transport = std::make_unique<FakePaddingTransport>(clock_, written_);
    transport_ = transport.get();
    auto padding = std::make_unique<PaddingSender>(logger::Logger::ForTest(log_), std::move(transport),
                                                   PaddingTransport::Params{kPaddingSSRC, 111}, 100, 1000);
    auto senders = std::make_unique<FakeSenders>();
    senders_ = senders.get();
    prober_ = std::make_unique<BitrateProberV2>(logger::Logger::ForTest(log_), std::move(padding), std::move(senders),
                                                allocator_, std::move(recorder), cfg, clock_);
  }
  void Start() {
    prober_->Start();
    clock_.RunPending();  // the first turn runs at once
  }
  // Acknowledges every padding byte written so far.
  void AckAll() {
    gcc::AcknowledgmentList acks;
    acks.assign(written_.size(), Ack(kPaddingSSRC, clock_.Now()));
    prober_->OnAcksUpdate(acks);
    clock_.RunPending();
  }
  int64_t BytesWritten() const { return static_cast<int64_t>(written_.size()) * 267; }

  base::ManualClock clock_;
  std::ostringstream log_;
  std::vector<Written> written_;
  FakePaddingTransport* transport_ = nullptr;
  FakeSenders* senders_ = nullptr;
  FakeAllocator allocator_;
  std::unique_ptr<BitrateProberV2> prober_;
};

TEST(PaddingSenderTest, PacketsPerBudgetAndFieldsAndWrap) {
  base::ManualClock clock;
  std::vector<Written> out;
  auto* t = new FakePaddingTransport(clock, out);
  PaddingSender s(logger::Logger::ForTest(std::cerr), std::unique_ptr<PaddingTransport>(t),
                  PaddingTransport::Params{kPaddingSSRC, 96}, 65534, 4294967295u - 3000);
  struct Case {
    int64_t bytes, wantWritten;
  } cases[] = {{0, 0}, {274, 0}, {275, 267}, {549, 267}, {550, 534}, {898, 801}};
  size_t before = 0;
  for (const auto& c : cases) {
    auto [n, err] = s.WritePadding(c.bytes);
    EXPECT_FALSE(err) << c.bytes;
    EXPECT_EQ(n, c.wantWritten) << c.bytes;
    EXPECT_EQ(static_cast<int64_t>(out.size() - before) * 267, c.wantWritten) << c.bytes;
    before = out.size();
  }
  ASSERT_GE(out.size(), 2u);
  // 65534 + 1, then the wrap to 0; the timestamp wraps on its first step.
  EXPECT_EQ(out[0].header.sequence_number, 65535);
  EXPECT_EQ(out[1].header.sequence_number, 0);
  EXPECT_EQ(out[0].header.timestamp, 4294967295u);
  EXPECT_EQ(out[1].header.timestamp, 2999u);
  for (const auto& w : out) {
    EXPECT_TRUE(w.header.padding);
    EXPECT_FALSE(w.header.marker);
    EXPECT_FALSE(w.header.extension);
    EXPECT_EQ(w.header.ssrc, kPaddingSSRC);
    EXPECT_EQ(w.header.payload_type, 96);
    ASSERT_EQ(w.payload.size(), 255u);
    EXPECT_EQ(w.payload.back(), 255);
    EXPECT_EQ(std::count(w.payload.begin(), w.payload.end(), 0), 254);
  }
  EXPECT_EQ(s.SSRC(), kPaddingSSRC);
}

TEST(PaddingSenderTest, WriteErrorReturnsCountBeforeIt) {
  base::ManualClock clock;
  std::vector<Written> out;
  auto* t = new FakePaddingTransport(clock, out);
  t->failAfter = 2;
  PaddingSender s(logger::Logger::ForTest(std::cerr), std::unique_ptr<PaddingTransport>(t), {1, 96}, 0, 0);
  auto [n, err] = s.WritePadding(275 * 5);
  EXPECT_EQ(n, 534);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "write rtp pkt: pipe broken");
  s.Stop();
  s.Stop();
  EXPECT_EQ(t->stops, 1);
}

TEST(PaddingSenderTest, FactoryRefusesTransceiverWithoutStream) {
  base::ManualClock clock;
  std::vector<Written> out;
  auto t = std::make_unique<FakePaddingTransport>(clock, out);
  t->paramsError = base::Error::New("sender has empty encodings");
  auto s = NewPaddingSender(logger::Logger::ForTest(std::cerr), std::move(t));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "sender has empty encodings");
}

// Packets per 50 ms burst for a target, the carry of the 267-of-275 budget
// included.
TEST_F(ProberTest, BurstSizesCarryTheRemainder) {
  struct Case {
    int64_t target;
    std::vector<int> firstBursts;
  } cases[] = {
      {100000, {2, 2, 2, 3}},  // 625 bytes a burst: carries 91, 182, 273
      {40000, {0, 1, 1, 1}},   // 250 bytes a burst: nothing until the carry adds up
      {300000, {6, 7, 7, 7}},  // 1875 bytes a burst
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    written_.clear();
    configs::BitrateProberConfig cfg;
    cfg.increaseStepBitrate = utils::DataSize(c.target);
    cfg.increaseMaxBitrate = utils::DataSize(c.target);
    Build(cfg);
    senders_->candidates = {Suspended(10'000'000)};
    const auto t0 = clock_.Now();
    Start();
    std::vector<int> perBurst(20, 0);
    for (int i = 0; i < 20; ++i) {
      if (i > 0) clock_.Advance(50ms);
      for (const auto& w : written_) {
        if (w.at == t0 + i * 50ms) ++perBurst[i];
      }
      if (i == 10) {
        EXPECT_EQ(prober_->ActiveProbeBitrate(), BytesWritten() * 8);
      }
    }
    for (size_t i = 0; i < c.firstBursts.size(); ++i) EXPECT_EQ(perBurst[i], c.firstBursts[i]) << "burst " << i;
    // Over the whole second the carry loses less than one packet.
    EXPECT_LE(c.target / 8 - BytesWritten(), 275);
    clock_.Advance(50ms);
    EXPECT_EQ(prober_->ActiveProbeBitrate(), 0);
    prober_.reset();
  }
}

// When a probe counts as acknowledged: 90 % of the bytes, and unless every
// sender was suspended a rise of the estimator's acked rate by 90 % of them.
TEST_F(ProberTest, AcknowledgementRule) {
  struct Case {
    const char* name;
    bool allSuspended;
    int ackPackets;       // of the packets written, -1 for all
    double riseFraction;  // of the acked bits, added to Acked after the probe
    bool wrongSSRC;
    bool lost;
    bool want;
  } cases[] = {
      {"suspended, all acked", true, -1, 0, false, false, true},
      {"suspended, under 90 %", true, 16, 0, false, false, false},
      {"sending, all acked, rate rose", false, -1, 0.95, false, false, true},
      {"sending, all acked, rate flat", false, -1, 0.5, false, false, false},
      {"other ssrc", true, -1, 0, true, false, false},
      {"reported lost", true, -1, 0, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written_.clear();
    allocator_.calls.clear();
    configs::BitrateProberConfig cfg;
    cfg.increaseStepBitrate = utils::DataSize(50000);
    Build(cfg);
    if (c.allSuspended) {
      senders_->candidates = {Suspended(40000)};
    } else {
      senders_->cameraSum = 1000;
      senders_->candidates = {Sending(1000, 40000)};
      prober_->OnBitrateUpdate(Update(1000));
    }
    Start();
    clock_.Advance(kSendingTime);
    ASSERT_TRUE(prober_->HasActiveProbe());
    const int n = c.ackPackets < 0 ? static_cast<int>(written_.size()) : c.ackPackets;
    ASSERT_EQ(written_.size(), 20u);  // 44000 bit/s (1.1 x 40000): 20 packets
    const int64_t ackedBits = int64_t{n} * 267 * 8;
    prober_->OnBitrateUpdate(Update(1000 + static_cast<int64_t>(c.riseFraction * ackedBits)));
    gcc::AcknowledgmentList acks;
    for (int i = 0; i < n; ++i)
      acks.push_back(Ack(c.wrongSSRC ? 7u : kPaddingSSRC, c.lost ? base::TimePoint{} : clock_.Now()));
    prober_->OnAcksUpdate(acks);
    clock_.RunPending();
    EXPECT_EQ(!prober_->HasActiveProbe(), c.want);
    EXPECT_EQ(allocator_.calls.size(), c.want ? 1u : 0u);
    clock_.Advance(400ms);  // the deadline, RTT 0: 120 ms
    EXPECT_FALSE(prober_->HasActiveProbe());
    EXPECT_EQ(prober_->ProbeSuccessCount(), c.want ? 1 : 0);
    EXPECT_EQ(prober_->CheckInterval(), c.want ? 500ms : 1500ms);
    prober_.reset();
  }
}

TEST_F(ProberTest, AcksWhileSendingCountButCompleteOnlyAfter) {
  Build();
  senders_->candidates = {Suspended(40000)};
  Start();
  clock_.Advance(500ms);
  AckAll();
  EXPECT_TRUE(prober_->HasActiveProbe());
  clock_.Advance(500ms);
  gcc::AcknowledgmentList rest;
  for (size_t i = 11; i < written_.size(); ++i) rest.push_back(Ack(kPaddingSSRC, clock_.Now()));
  prober_->OnAcksUpdate(rest);
  clock_.RunPending();
  EXPECT_FALSE(prober_->HasActiveProbe());
  ASSERT_EQ(allocator_.calls.size(), 1u);
}

// What an acknowledged probe hands to the allocator, and what it leaves as the
// base of the next target.
TEST_F(ProberTest, AcknowledgedProbeSpendingAndNextTarget) {
  struct Case {
    const char* name;
    int64_t required;
    int64_t allocResult;
    size_t wantCalls;
    bool wantAckedKept;
  } cases[] = {
      {"spent", 40000, 5000, 1, false},
      {"allocator throttled", 40000, 0, 1, true},
      {"target below what the sender needs", 1'000'000, 5000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written_.clear();
    allocator_.calls.clear();
    allocator_.result = c.allocResult;
    Build();
    senders_->candidates = {Suspended(c.required)};
    senders_->cameraSum = 0;
    Start();
    clock_.Advance(kSendingTime);
    AckAll();
    ASSERT_FALSE(prober_->HasActiveProbe());
    ASSERT_EQ(allocator_.calls.size(), c.wantCalls);
    const int64_t target = std::min<int64_t>(50000, c.required * 11 / 10);
    if (c.wantCalls) {
      EXPECT_EQ(allocator_.calls[0].estimate, target);
      EXPECT_EQ(allocator_.calls[0].sending, 0);
      EXPECT_FALSE(allocator_.calls[0].suspend);
      EXPECT_FALSE(allocator_.calls[0].force);
    }
    EXPECT_EQ(prober_->LastAckedBitrate(), c.wantAckedKept ? BytesWritten() * 8 : 0);
    // The next probe: the kept bits plus the second step (100 kbit/s).
    const int64_t base = prober_->LastAckedBitrate();
    written_.clear();
    clock_.Advance(500ms);
    clock_.Advance(kSendingTime);
    const int64_t want = std::min<int64_t>(base + 100000, c.required * 11 / 10);
    EXPECT_NEAR(BytesWritten(), want / 8, 275);
    prober_.reset();
  }
}

TEST_F(ProberTest, IncrementGrowsWithSuccessesUpToTheCap) {
  Build();
  const int64_t want[] = {50000, 100000, 150000, 200000, 250000, 300000, 300000};
  // Each probe's sender needs exactly the increment, so the allocator spends
  // every probe and the next one starts from 0 again.
  senders_->candidates = {Suspended(want[0])};
  Start();
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i]);
    clock_.Advance(kSendingTime);
    // The carry holds back less than one packet's budget and the 8 bytes per
    // packet that the budget counts above the packet's size.
    EXPECT_NEAR(BytesWritten(), want[i] / 8, 400);
    AckAll();
    EXPECT_EQ(prober_->LastAckedBitrate(), 0);
    if (i + 1 < std::size(want)) senders_->candidates = {Suspended(want[i + 1])};
    written_.clear();
    clock_.Advance(500ms);  // the next turn, with its first burst
  }
  EXPECT_EQ(allocator_.calls.size(), std::size(want));
}

TEST_F(ProberTest, TimeoutsGrowTheIntervalAndAnAckResetsIt) {
  Build();
  senders_->cameraSum = 1000;
  senders_->candidates = {Sending(1000, 40000)};
  prober_->OnBitrateUpdate(Update(1000));
  Start();
  auto ackAll = [&](int64_t rise) {
    prober_->OnBitrateUpdate(Update(1000 + rise));
    AckAll();
  };
  const base::Duration want[] = {1500ms, 2500ms, 3500ms, 4500ms, 5000ms, 5000ms};
  for (auto interval : want) {
    SCOPED_TRACE(interval.count());
    written_.clear();
    clock_.Advance(kSendingTime);
    ASSERT_GT(written_.size(), 0u);
    // Every byte got through but the estimator saw no rise: not acknowledged.
    ackAll(0);
    EXPECT_TRUE(prober_->HasActiveProbe());
    clock_.Advance(120ms);  // the deadline with RTT 0
    EXPECT_FALSE(prober_->HasActiveProbe());
    EXPECT_EQ(prober_->CheckInterval(), interval);
    // The next target is exactly what this one got acknowledged.
    EXPECT_EQ(prober_->LastAckedBitrate(), BytesWritten() * 8);
    clock_.Advance(interval - 1ns);
    EXPECT_FALSE(prober_->HasActiveProbe());
    clock_.Advance(1ns);
    EXPECT_TRUE(prober_->HasActiveProbe());
  }
  written_.clear();
  clock_.Advance(kSendingTime);
  ackAll(BytesWritten() * 8);
  EXPECT_FALSE(prober_->HasActiveProbe());
  EXPECT_EQ(prober_->CheckInterval(), 500ms);
  EXPECT_EQ(prober_->ProbeSuccessCount(), 1);
}

TEST_F(ProberTest, TurnsThatStartNoProbe) {
  struct Case {
    const char* name;
    int64_t cameraSum, acked;
    std::vector<ProbeCandidate> candidates;
    bool downgradeJustNow;
    int wantResumes;
  } cases[] = {
      {"acked below 75 % of the camera sum", 1000, 749, {Sending(1000, 5000)}, false, 0},
      {"nothing to gain", 1000, 1000, {Sending(1000, 0)}, false, 1},
      {"no sender at all", 0, 0, {}, false, 1},
      {"held off after a downgrade", 1000, 1000, {Sending(1000, 5000)}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    senders_->cameraSum = c.cameraSum;
    senders_->candidates = c.candidates;
    prober_->OnBitrateUpdate(Update(c.acked));
    if (c.downgradeJustNow) prober_->OnSendersDowngrade();
    Start();
    EXPECT_FALSE(prober_->HasActiveProbe());
    EXPECT_EQ(senders_->resumes, c.wantResumes);
    if (c.downgradeJustNow) {
      clock_.Advance(2500ms);  // 2.5 s after the downgrade: still held off
      EXPECT_FALSE(prober_->HasActiveProbe());
      clock_.Advance(500ms);  // exactly 3 s: still held off
      EXPECT_FALSE(prober_->HasActiveProbe());
      clock_.Advance(500ms);
      EXPECT_TRUE(prober_->HasActiveProbe());
    }
    prober_.reset();
  }
}

// The first positive price in priority order: high priority first, then the
// lower current bitrate.
TEST_F(ProberTest, RequiredBitrateFollowsPriorityOrder) {
  configs::BitrateProberConfig cfg;
  cfg.increaseStepBitrate = utils::DataSize(10'000'000);
  cfg.increaseMaxBitrate = utils::DataSize(10'000'000);
  Build(cfg);
  senders_->cameraSum = 600;
  senders_->candidates = {Sending(100, 0), Sending(300, 200000), Sending(200, 100000),
                          Sending(900, 80000, SenderPriorityHigh)};
  prober_->OnBitrateUpdate(Update(1000));
  Start();
  clock_.Advance(kSendingTime);
  // 1.1 x 80000 = 88000 bit/s for a second.
  EXPECT_NEAR(BytesWritten(), 88000 / 8, 275);
}

TEST_F(ProberTest, ProbeRecordsInTheStatisticsFile) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "prober_stats_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto rec = NewFileBweStatsRecorder(logger::Logger::ForTest(log_), "e_s.csv", clock_, tmpl);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  Build({}, *rec);
  senders_->candidates = {Suspended(40000)};
  Start();
  clock_.Advance(kSendingTime);
  AckAll();  // acknowledged at once
  written_.clear();
  clock_.Advance(500ms + kSendingTime);
  clock_.Advance(150ms);  // the second probe, never acknowledged, times out after 120 ms
  ASSERT_FALSE((*rec)->Close());
  std::ifstream in(fs::path(tmpl) / "e_s.csv");
  std::stringstream got;
  got << in.rdbuf();
  // 44000 bit/s (1.1 x 40000) is 20 packets of 267 bytes, 42720 bits; the
  // second one, from 0 after the spent probe plus the second step, is capped
  // at the same 44000.
  EXPECT_EQ(got.str(),
            "4,0,44000,40000\n"
            "5,1000,44000,40000,42720,42720,0\n"
            "4,1500,44000,40000\n"
            "5,2620,44000,40000,42720,0,120\n");
  fs::remove_all(tmpl);
}

// Stop ends the loop in whichever wait it is, and the prober can be freed
// right after while timers of the loop are still on the scheduler's books.
TEST_F(ProberTest, StopDuringEachWait) {
  struct Case {
    const char* name;
    base::Duration runFor;
    bool wantActiveBefore;
  } cases[] = {
      {"sleeping between turns", 200ms, false},
      {"sending", 420ms, true},
      {"waiting for acknowledgement", kSendingTime + 60ms, true},
      {"sleeping after an acknowledged probe", kSendingTime + 200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    written_.clear();
    Build();
    const bool ackFirst = c.runFor > kSendingTime + 100ms;
    if (c.wantActiveBefore || ackFirst) senders_->candidates = {Suspended(10'000'000)};
    Start();
    if (ackFirst) {
      clock_.Advance(kSendingTime);
      AckAll();
      clock_.Advance(c.runFor - kSendingTime);
    } else {
      clock_.Advance(c.runFor);
    }
    EXPECT_EQ(prober_->HasActiveProbe(), c.wantActiveBefore);
    const size_t before = written_.size();
    prober_->Stop();
    EXPECT_EQ(transport_->stops, 1);
    EXPECT_EQ(prober_->ActiveProbeBitrate(), 0);
    EXPECT_EQ(clock_.PendingTimers(), 0u);
    // Acknowledgements after Stop have nothing to complete.
    AckAll();
    EXPECT_TRUE(allocator_.calls.empty());
    prober_.reset();
    clock_.Advance(10s);
    EXPECT_EQ(written_.size(), before);
  }
}

TEST_F(ProberTest, FreedWithATimerPendingAndStopFromInsideAStep) {
  Build();
  senders_->candidates = {Suspended(10'000'000)};
  Start();
  clock_.Advance(100ms);
  // The wake-up of an acknowledgement is queued when the prober goes away.
  prober_->OnAcksUpdate({});
  prober_.reset();
  clock_.Advance(5s);

  written_.clear();
  Build();
  senders_->candidates = {Suspended(10'000'000)};
  int writes = 0;
  transport_->onWrite = [&] {
    if (++writes == 3) prober_->Stop();
  };
  Start();
  clock_.Advance(5s);
  EXPECT_EQ(transport_->stops, 1);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(written_.size(), 3u);  // the burst ends with the write that stopped it
}

TEST_F(ProberTest, WriteErrorEndsSendingAndTheProbeWaits) {
  Build();
  senders_->candidates = {Suspended(10'000'000)};
  transport_->failAfter = 5;
  Start();
  clock_.Advance(300ms);
  EXPECT_EQ(written_.size(), 5u);
  EXPECT_NE(log_.str().find("failed to write padding"), std::string::npos);
  // Sending ended at once; the five packets that went out are what counts.
  EXPECT_TRUE(prober_->HasActiveProbe());
  AckAll();
  EXPECT_FALSE(prober_->HasActiveProbe());
  EXPECT_EQ(prober_->LastAckedBitrate(), BytesWritten() * 8);
}

}  // namespace
}  // namespace videoService

namespace videoService {
namespace {

// Stop from another thread while a step of the loop is writing on the media
// loop: Stop returns only after that step, so the prober may be freed at once.
TEST(ProberOnLoopTest, StopWaitsForTheRunningStep) {
  loop::MediaLoop loop{"prober-test"};
  std::vector<Written> written;
  auto transport = std::make_unique<FakePaddingTransport>(loop.clock(), written);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  transport->onWrite = [&] {
    if (!first.exchange(false)) return;
    entered.set_value();
    released.wait();
  };
  std::ostringstream log;
  auto padding = std::make_unique<PaddingSender>(logger::Logger::ForTest(log), std::move(transport),
                                                 PaddingTransport::Params{kPaddingSSRC, 111}, 0, 0);
  auto senders = std::make_unique<FakeSenders>();
  senders->candidates = {Suspended(10'000'000)};
  FakeAllocator allocator;
  auto prober = std::make_unique<BitrateProberV2>(logger::Logger::ForTest(log), std::move(padding),
                                                  std::move(senders), allocator, nullptr,
                                                  configs::BitrateProberConfig{}, loop);
  prober->Start();
  entered.get_future().wait();
  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    prober->Stop();
    stopReturned = true;
  });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(stopReturned);
  const size_t after = written.size();
  prober.reset();
  // Whatever the loop still runs finds the prober stopped.
  std::promise<void> flushed;
  loop.PostDelayed(100ms, [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(written.size(), after);
  loop.Stop();
}

// The padding transceiver's checks over our WebRTC layer, before negotiation.
TEST(PaddingTransceiverTest, RefusesTransceiverThatCannotCarryPadding) {
  loop::MediaLoop loop{"padding-test"};
  auto engine = std::make_shared<webrtc::MediaEngine>();
  ASSERT_FALSE(engine->RegisterDefaultCodecs());
  webrtc::SettingEngine settings;
  settings.AddLocalAddress("127.0.0.1");
  webrtc::API api(engine, nullptr, settings);
  auto pc = api.NewPeerConnection(loop, {});
  ASSERT_TRUE(pc.ok()) << pc.error().message();

  auto recvOnly = (*pc)->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly});
  ASSERT_TRUE(recvOnly.ok());
  auto params = NewTransceiverPaddingTransport(*recvOnly)->GetParams();
  ASSERT_FALSE(params.ok());
  EXPECT_EQ(params.error().message(), "nil transceiver's sender");

  webrtc::RTPCodecCapability vp8;
  vp8.MimeType = "video/VP8";
  vp8.ClockRate = 90000;
  auto track = webrtc::NewTrackLocalStaticRTP(vp8, "padding", "padding");
  ASSERT_TRUE(track.ok());
  auto sending = (*pc)->AddTransceiverFromTrack(*track);
  ASSERT_TRUE(sending.ok());
  auto sendParams = NewTransceiverPaddingTransport(*sending)->GetParams();
  // Codecs are known only once negotiated.
  ASSERT_FALSE(sendParams.ok());
  EXPECT_EQ(sendParams.error().message(), "sender has empty codecs");

  (*pc)->Close();
  std::promise<void> flushed;
  loop.Post([&] { flushed.set_value(); });
  flushed.get_future().wait();
}

}  // namespace
}  // namespace videoService
