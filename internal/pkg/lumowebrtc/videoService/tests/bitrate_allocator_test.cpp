/*
 * Checks how bandwidth is shared among video senders when the estimate and the sending rate
 * disagree. The allocation cases put fake senders with fixed bitrate ladders into
 * AllocatorFixture, call Run with an estimate and a sending rate, and compare the signed change
 * returned and the steps the fakes wrote to a shared journal. Time comes from a manual clock, so
 * the 3 s reallocation interval passes only when a test advances it. The last two tests use real
 * senders fed with generated packets and read the outcome from their target encodings.
 */
#include "internal/pkg/lumowebrtc/videoService/bitrate_allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"

namespace videoService {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A sender on a ladder of cumulative bitrates; each step is an SVC layer or an
// encoding. Everything the allocator does to it lands in a shared journal.
class FakeSender final : public AllocatedSender {
 public:
  // pos must be a valid index into ladder, and the journal is borrowed, so it has to outlive the
  // sender.
  FakeSender(std::string id, std::vector<int64_t> ladder, size_t pos, std::vector<std::string>* journal,
             SenderPriority priority = SenderPriorityNormal, TranscieverType type = TranscieverTypeVideo)
      : id_(std::move(id)),
        type_(type),
        priority_(priority),
        ladder_(std::move(ladder)),
        pos_(pos),
        journal_(journal) {}

  bool svc = false;          // steps are SVC layers, else encodings
  bool failSetter = false;   // every setter fails
  bool reportNoChange = false;  // the SVC setter succeeds and changes nothing
  bool suspended = false;
  int64_t resumePrice = 0;
  int failFirst = 0;  // encoding setter calls that fail before the others take

  size_t pos() const { return pos_; }

  const std::string& ID() const override { return id_; }
  TranscieverType TypeTr() const override { return type_; }
  SenderPriority Priority() const override { return priority_; }
  // The rung is kept while suspended, so Resume brings back the same bitrate.
  int64_t CurrentBitrate() const override { return suspended ? 0 : ladder_[pos_]; }
  int64_t MinSVCSimulcastBitrate() const override { return resumePrice; }
  bool IsSuspended() const override { return suspended; }
  void Suspend() override {
    suspended = true;
    journal_->push_back("suspend " + id_);
  }
  void Resume() override {
    suspended = false;
    journal_->push_back("resume " + id_);
  }
  SenderVideo::Step IsSVCSimulcastDowngradePossible() const override { return step(false); }
  SenderVideo::Step IsSVCSimulcastUpgradePossible() const override { return step(true); }
  // Only the spatial id picks the rung, matching how step numbers its layers. A refusal is an
  // error, while a layer left as it was is a plain false.
  base::Result<bool> SetSVCLayer(svc::Layer layer) override {
    if (failSetter) return base::Error::New("layer refused");
    if (reportNoChange) return false;
    move(layer.Sid);
    return true;
  }
  bool SetTargetRid(RidIndex rid) override {
    if (failSetter) return false;
    if (failFirst > 0) {
      --failFirst;
      return false;
    }
    move(rid);
    return true;
  }
  std::string RetranslatorSessionID() const override { return "pub-" + id_; }

 private:
  // Offers the neighbouring rung, or an empty step at the end of the ladder. The delta carries the
  // sign of the move: on {100, 200, 400} at rung 2, the step down goes to rung 1 with delta -200.
  // Either svcStep or simulcastStep is filled, not both.
  SenderVideo::Step step(bool up) const {
    // The pos_ == 0 test also keeps pos_ - 1 below from wrapping, as size_t is unsigned.
    if (up ? pos_ + 1 >= ladder_.size() : pos_ == 0) return {};
    const size_t to = up ? pos_ + 1 : pos_ - 1;
    const int64_t delta = ladder_[to] - ladder_[pos_];
    SenderVideo::Step s{true, std::nullopt, std::nullopt};
    if (svc) {
      s.svcStep = svc::Transition{{static_cast<uint8_t>(pos_), 0}, {static_cast<uint8_t>(to), 0}, delta};
    } else {
      s.simulcastStep = simulcast::Transition{static_cast<RidIndex>(pos_), static_cast<RidIndex>(to), delta};
    }
    return s;
  }
  void move(size_t to) {
    journal_->push_back((to > pos_ ? "up " : "down ") + id_);
    pos_ = to;
  }

  std::string id_;
  TranscieverType type_;
  SenderPriority priority_;
  std::vector<int64_t> ladder_;
  size_t pos_;
  std::vector<std::string>* journal_;
};

// The senders hold the address of journal, so a fixture must stay where it was built once Add has
// been called. allowSuspend is fixed for the allocator's life, while Run takes the suspend flag
// per call.
struct AllocatorFixture {
  explicit AllocatorFixture(bool allowSuspend = false, std::shared_ptr<BweStatsRecorder> rec = nullptr)
      : log(std::make_shared<logger::MemorySink>()),
        alloc(logger::Logger::ForTest(log, logger::Level::Debug, "console"), std::move(rec), 3s, allowSuspend,
              clock) {}
  // The reference stays valid as more senders are added: the vector moves only the unique_ptr, not
  // the sender.
  FakeSender& Add(std::string id, std::vector<int64_t> ladder, size_t pos,
                  SenderPriority priority = SenderPriorityNormal, TranscieverType type = TranscieverTypeVideo) {
    senders.push_back(std::make_unique<FakeSender>(std::move(id), std::move(ladder), pos, &journal, priority, type));
    return *senders.back();
  }
  // Senders go out in the order they were added, so the priority order seen in the journal is the
  // allocator's own work.
  std::vector<AllocatedSender*> List() const {
    std::vector<AllocatedSender*> out;
    for (const auto& s : senders) out.push_back(s.get());
    return out;
  }
  int64_t Run(int64_t estimate, int64_t sending, bool suspend = false, bool force = false) {
    return alloc.Allocate(estimate, sending, List(), suspend, force);
  }
  size_t Count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& line : log->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  base::ManualClock clock;
  std::shared_ptr<logger::MemorySink> log;
  std::vector<std::string> journal;
  std::vector<std::unique_ptr<FakeSender>> senders;
  BitrateAllocator alloc;
};

// The band runs from the estimate to 10 % above it, both ends included. With an estimate of
// 1000000, sending 1100001 leaves 100001 to free, and the only step down frees 150000. At 999999
// the budget is 1, just enough for the step up.
TEST(BitrateAllocator, ToleranceBandAroundTheEstimate) {
  struct Case {
    int64_t sending;
    int64_t result;
  };
  // A sender in the middle of a ladder with steps of 150000 down and 1 up.
  for (const Case c : {Case{1'100'000, 0}, Case{1'000'000, 0}, Case{1'100'001, -150'000}, Case{999'999, 1}}) {
    SCOPED_TRACE(c.sending);
    // A new allocator per case, since a change in one case would throttle the next at the same
    // clock time.
    AllocatorFixture f;
    f.Add("a", {850'000, 1'000'000, 1'000'001}, 1);
    EXPECT_EQ(f.Run(1'000'000, c.sending), c.result);
  }
  // An estimate near the integer limit cannot overflow the band's top.
  AllocatorFixture f;
  f.Add("a", {100, 200}, 0);
  EXPECT_EQ(f.Run(std::numeric_limits<int64_t>::max(), 100), 100);
}

TEST(BitrateAllocator, ThrottleForceAndTheRecord) {
  std::string tmpl = (fs::temp_directory_path() / "alloc_stats_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // This clock never moves, so the advancing times in the records below come from the allocator's
  // clock.
  base::ManualClock recClock;
  auto rec = NewFileBweStatsRecorder(logger::Logger(), "e_s.csv", recClock, dir.string());
  ASSERT_TRUE(rec.ok());
  AllocatorFixture f(false, *rec);
  const base::TimePoint t0 = f.clock.Now();

  // No senders: nothing, even forced, and the first real call still runs.
  EXPECT_EQ(f.alloc.Allocate(1'000'000, 2'000'000, {}, false, true), 0);
  // Starts at 600000, and each run that takes effect drops it one rung of 100000, which is why
  // sending falls along in the steps.
  f.Add("a", {100'000, 200'000, 300'000, 400'000, 500'000, 600'000}, 5);
  struct Step {
    base::Duration at;  // since t0
    bool force;
    int64_t estimate, sending, result;
  };
  // The last row runs at 6.001000002 s, which is 3 s and 1 ns after the forced change at
  // 3.001000001 s.
  const Step steps[] = {
      {0s, false, 500'000, 600'000, -100'000},             // first call is never throttled
      {3s, false, 400'000, 500'000, 0},                    // exactly the interval: too soon
      {3s + 1ns, false, 400'000, 500'000, -100'000},       // one nanosecond later it runs
      {3s + 1ms + 1ns, true, 300'000, 400'000, -100'000},  // forced after 1 ms
      {5s + 1ms + 1ns, false, 300'000, 300'000, 0},        // in the band: no change, so ...
      {6s + 1ms + 2ns, false, 200'000, 300'000, -100'000},  // ... the interval still counts from 3.001s
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const base::TimePoint at = t0 + s.at;
    if (at > f.clock.Now()) f.clock.Advance(at - f.clock.Now());
    EXPECT_EQ(f.Run(s.estimate, s.sending, false, s.force), s.result);
  }
  ASSERT_FALSE((*rec)->Close());
  std::ifstream in(dir / "e_s.csv");
  std::stringstream text;
  text << in.rdbuf();
  // One line per run that changed something, with its time in whole milliseconds, the estimate and
  // the change. Runs that returned 0 leave none.
  EXPECT_EQ(text.str(), "6,0,500000,-100000\n6,3000,400000,-100000\n6,3001,300000,-100000\n6,6001,200000,-100000\n");
  fs::remove_all(dir);
}

// The need is 1000 - 600 = 400. Each sender gives one step before c is asked for a second;
// draining c first would show it twice in a row in the journal.
TEST(BitrateAllocator, ReductionWalksRoundRobinAndStopsWhenTheNeedIsMet) {
  AllocatorFixture f;
  f.Add("hi", {100, 200, 300}, 2, SenderPriorityHigh);
  f.Add("b", {100, 200, 300}, 2);
  f.Add("c", {100, 200, 400}, 2);
  // Reversed priority order: c (normal, highest bitrate), b, then hi.
  EXPECT_EQ(f.Run(600, 1000), -400);  // c frees 200, b 100, hi 100: need met
  EXPECT_EQ(f.journal, (std::vector<std::string>{"down c", "down b", "down hi"}));
}

// The need is 500 and each step frees 900, so one step overshoots and ends the walk. The senders
// tie on priority and bitrate, so the test checks the journal's size and not which of them moved.
TEST(BitrateAllocator, ReductionFreesMoreThanTheNeedWhenAStepIsLarge) {
  AllocatorFixture f;
  f.Add("a", {100, 1000}, 1);
  f.Add("b", {100, 1000}, 1);
  EXPECT_EQ(f.Run(1500, 2000), -900);
  EXPECT_EQ(f.journal.size(), 1u);
}

// The budget is 300. hi would need 900 and is passed over without blocking n, which climbs 50 at a
// time to the top of its ladder; the other 150 stay unspent.
TEST(BitrateAllocator, IncreaseSkipsStepsAboveTheBudgetAndLetsCheaperSendersMove) {
  AllocatorFixture f;
  f.Add("hi", {100, 1000}, 0, SenderPriorityHigh);  // first in order, its step costs 900
  f.Add("n", {100, 150, 200, 250}, 0);
  EXPECT_EQ(f.Run(500, 200), 150);
  EXPECT_EQ(f.journal, (std::vector<std::string>{"up n", "up n", "up n"}));
}

// The need is 2000 - 1300 = 700, and ladders of one rung leave suspension as the only way to free
// it. c gives 400 and b 300, which meets the need before hi is reached. Configuration and call
// must both allow it, else nothing is freed.
TEST(BitrateAllocator, SuspensionOrderAndWhoMaySuspend) {
  struct Case {
    bool allowed;      // configuration and client capability
    bool onReduce;     // the caller's flag
    std::vector<std::string> journal;
    int64_t result;
  };
  const Case cases[] = {
      {true, true, {"suspend c", "suspend b"}, -700},  // screen share first in the walk, never suspended
      {false, true, {}, 0},
      {true, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.allowed << c.onReduce);
    AllocatorFixture f(c.allowed);
    f.Add("hi", {300}, 0, SenderPriorityHigh);
    f.Add("b", {300}, 0);
    f.Add("c", {400}, 0);
    f.Add("screen", {1000}, 0, SenderPriorityNormal, TranscieverTypeContent);
    auto& idle = f.Add("idle", {0}, 0);  // no bitrate: passed over
    (void)idle;
    EXPECT_EQ(f.Run(1300, 2000, c.onReduce), c.result);
    EXPECT_EQ(f.journal, c.journal);
  }
}

TEST(BitrateAllocator, ResumptionOnlyWhenTheBudgetCoversItsPrice) {
  AllocatorFixture f(true);
  auto& hi = f.Add("hi", {100, 200}, 0, SenderPriorityHigh);
  auto& cheap = f.Add("cheap", {50, 60}, 0);
  auto& dear = f.Add("dear", {500}, 0);
  // Set directly, not through Suspend, so that the journal holds only what the allocator does.
  for (FakeSender* s : {&hi, &cheap, &dear}) s->suspended = true;
  hi.resumePrice = 100;
  cheap.resumePrice = 50;
  dear.resumePrice = 500;
  // Budget 260: hi resumes (100) and rises (100), cheap resumes (50), dear
  // does not fit and stays suspended; cheap's step of 10 then fits.
  EXPECT_EQ(f.Run(1260, 1000), 260);
  EXPECT_EQ(f.journal, (std::vector<std::string>{"resume hi", "up hi", "resume cheap", "up cheap"}));
  EXPECT_TRUE(dear.suspended);
  EXPECT_EQ(f.Count("sender resumed: senderBitrate=100"), 1u);
}

// stuck keeps offering a step that never takes, so without a cap the walk would not end. The other
// sender covers only 1000 of the 9000 wanted, which leaves the cap as the way out.
TEST(BitrateAllocator, IterationCapEndsAWalkWhoseStepsNeverTake) {
  struct Case {
    bool reduce;
    bool svc;
    bool noChange;
    const char* error;
    const char* warning;  // one per visit of the failing sender
  };
  const Case cases[] = {
      {true, true, false, "failed to reduce bitrate for senders: err=max iterations reached",
       "failed to set lower layer"},
      {true, false, false, "failed to reduce bitrate for senders: err=max iterations reached", nullptr},
      {true, true, true, "failed to reduce bitrate for senders: err=max iterations reached", nullptr},
      {false, true, false, "failed to increase bitrate for senders: err=max iterations reached",
       "failed to set higher layer"},
      {false, false, false, "failed to increase bitrate for senders: err=max iterations reached", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reduce << c.svc << c.noChange);
    AllocatorFixture f;
    auto& stuck = f.Add("stuck", {100, 200, 300}, 1);
    stuck.svc = c.svc;
    stuck.failSetter = !c.noChange;
    // Has an effect only with svc set, because SetTargetRid does not look at this flag.
    stuck.reportNoChange = c.noChange;
    // A second sender that takes one step: its amount is still returned.
    f.Add("ok", {1000, 2000}, c.reduce ? 1 : 0);
    const int64_t result = c.reduce ? f.Run(1000, 10'000) : f.Run(10'000, 1000);
    EXPECT_EQ(result, c.reduce ? -1000 : 1000);
    EXPECT_EQ(f.Count(c.error), 1u);
    if (c.warning) {
      // Each visit uses one iteration and the two senders take turns, so stuck gets half of them.
      EXPECT_EQ(f.Count(c.warning), static_cast<size_t>(BitrateAllocator::kMaxIterations / 2));
    }
    // The achieved amount counts as a change for the throttle.
    EXPECT_EQ(f.Run(c.reduce ? 1000 : 10'000, c.reduce ? 10'000 : 1000), 0);
  }
}

TEST(BitrateAllocator, AWalkFinishedOnItsLastRoundIsNoError) {
  struct Case {
    int failures;  // visits that fail before the step takes
    int64_t result;
    size_t errors;
  };
  // With one sender, each round is one visit. After kMaxIterations - 1 failures the last round
  // takes the step and meets the need of 100; with one failure more no round is left, so the
  // result is 0 with one error.
  for (const Case c : {Case{BitrateAllocator::kMaxIterations - 1, -100, 0}, Case{BitrateAllocator::kMaxIterations, 0, 1}}) {
    SCOPED_TRACE(c.failures);
    AllocatorFixture f;
    f.Add("a", {100, 200}, 1).failFirst = c.failures;
    EXPECT_EQ(f.Run(100, 200), c.result);
    EXPECT_EQ(f.Count("max iterations reached"), c.errors);
  }
}

// Within a priority the lower bitrate comes first: e 200, c 900, then d 0, b 100, a 500.
// Reductions walk this order backwards.
TEST(BitrateAllocator, PriorityOrder) {
  std::vector<std::string> journal;
  FakeSender a("a", {500}, 0, &journal);
  FakeSender b("b", {100}, 0, &journal);
  FakeSender c("c", {900}, 0, &journal, SenderPriorityHigh);
  FakeSender d("d", {0}, 0, &journal);
  FakeSender e("e", {200}, 0, &journal, SenderPriorityHigh);
  std::vector<AllocatedSender*> list{&a, &b, &c, &d, &e};
  SortSendersByPriority(list);
  std::vector<std::string> ids;
  for (auto* s : list) ids.push_back(s->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "c", "d", "b", "a"}));
}

TEST(BitrateAllocator, InitiatedAndDecisionLinesAreDebug) {
  AllocatorFixture f;
  f.Add("a", {100, 200}, 1);
  EXPECT_EQ(f.Run(100, 200), -100);
  EXPECT_EQ(f.Count("initiated: reallocateInterval=3s, allowSuspendSenders=false"), 1u);
  EXPECT_EQ(f.Count("allocate bitrate: estimateBitrate=100, sendingBitrate=200, suspendSendersOnReduce=false, "
                    "lenSenders=1"),
            1u);
  EXPECT_EQ(f.Count("downgrade simulcast rid: from=1, to=0, bitrateDelta=-100"), 1u);
  EXPECT_EQ(f.Count("reduced total sending bitrate: reducedBy=100"), 1u);
  for (const auto& line : f.log->Lines()) EXPECT_NE(line.find("\tdebug\t"), std::string::npos) << line;
  EXPECT_EQ(f.Count("\"retranslatorSessionID\": \"pub-a\""), 1u);
}

// A three-encoding source whose encodings have sent for a while, larger
// ones with larger packets, so that every encoding has a measured bitrate.
struct MeasuredSimulcast : testing::SourceFixture {
  MeasuredSimulcast() {
    // The string index gives the rids l, m and h for 0, 1 and 2, so ssrcs and tracks can be
    // indexed by RidIndex.
    for (RidIndex r = 0; r < 3; ++r) tracks.push_back(Start(std::string(1, "lmh"[r]), ssrcs[r]));
  }
  // Sends 15 rounds 100 ms apart, 1.5 s in all, with sizes 100, 400 and 900 for the three
  // encodings. seq runs on between calls, so a second call would continue the streams.
  void Send() {
    for (int i = 0; i < 15; ++i, ++seq) {
      for (RidIndex r = 0; r < 3; ++r) {
        auto p = testing::Vp8Packet(ssrcs[r], seq, 3000u * seq, i == 0, 100 * (r + 1) * (r + 1));
        tracks[r]->OnPacket(p, false);
      }
      clock->Advance(100ms);
    }
  }
  int64_t Bitrate(RidIndex rid) { return (*source->GetBitrateTracker(rid))->Bitrate({}); }

  const uint32_t ssrcs[3] = {0x100, 0x200, 0x300};
  std::vector<std::shared_ptr<VideoRetranslator::Track>> tracks;
  uint16_t seq = 1;
};

// Over a real sender: the allocator steps its target encoding down and up.
TEST(BitrateAllocator, StepsARealSendersEncodings) {
  MeasuredSimulcast src;
  testing::SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  src.Send();
  SendersVideoMap map;
  map.SetSender("1", sub.sender);
  auto [sending, list] = map.ActiveSendersBitrate();
  ASSERT_GT(sending, 0);
  ASSERT_EQ(sub.sender->Selector().TargetRID(), RidHigh);
  const int64_t mid = src.Bitrate(RidMedium);

  BitrateAllocator alloc(logger::Logger(), nullptr, 3s, false, *src.clock);
  // The estimate equals the medium encoding's rate, so the single step from high to medium frees
  // exactly the need.
  EXPECT_EQ(alloc.AllocateBitrate(mid, sending, list, false, false), mid - sending);
  EXPECT_EQ(sub.sender->Selector().TargetRID(), RidMedium);
  // Forced, because no time has passed since the step down and the 3 s interval would stop it. The
  // budget is exactly the price of the step back up.
  EXPECT_EQ(alloc.AllocateBitrate(sending, mid, list, false, true), sending - mid);
  EXPECT_EQ(sub.sender->Selector().TargetRID(), RidHigh);
}

TEST(BitrateAllocator, OneLayerStepMovesOnlyTheFirstSenderInOrder) {
  MeasuredSimulcast src;
  testing::SubscriberFixture big(*src.clock, src.config, 0x7001);
  testing::SubscriberFixture small(*src.clock, src.config, 0x7002);
  testing::SubscriberFixture unattached(*src.clock, src.config, 0x7003);
  big.sender->SetPriority(SenderPriorityHigh);
  ASSERT_FALSE(src.source->AddSender(big.sender));
  ASSERT_FALSE(src.source->AddSender(small.sender));
  src.Send();
  SendersVideoMap map;
  map.SetSender("1", big.sender);
  map.SetSender("2", small.sender);
  // This sender is in the map but has no source, so the one-step calls must get past it to one
  // that can move.
  map.SetSender("3", unattached.sender);
  auto log = std::make_shared<logger::MemorySink>();
  const auto logger = logger::Logger::ForTest(log, logger::Level::Debug, "console");
  auto targets = [&] {
    return std::vector<RidIndex>{big.sender->Selector().TargetRID(), small.sender->Selector().TargetRID()};
  };

  // Down: the normal-priority sender first, and only it.
  IncOrDecSVCOneVideoLayer(map, false, logger);
  EXPECT_EQ(targets(), (std::vector<RidIndex>{RidHigh, RidMedium}));
  IncOrDecSVCOneVideoLayer(map, false, logger);
  IncOrDecSVCOneVideoLayer(map, false, logger);  // small is at the bottom: big moves
  EXPECT_EQ(targets(), (std::vector<RidIndex>{RidMedium, RidLow}));
  EXPECT_NE(log->Text().find("changed sender simulcast layers: retranslatorSessionID=publisher, from=2, to=1"),
            std::string::npos);
  // Up: the high-priority sender first.
  IncOrDecSVCOneVideoLayer(map, true, logger);
  EXPECT_EQ(targets(), (std::vector<RidIndex>{RidHigh, RidLow}));

  // Every sender at once, the one without a source included (it cannot move).
  IncOrDecSVCAllVideoLayer(map, false, logger);
  EXPECT_EQ(targets(), (std::vector<RidIndex>{RidMedium, RidLow}));
  // Both senders have room to rise here, so unlike the one-step call this moves small as well.
  IncOrDecSVCAllVideoLayer(map, true, logger);
  EXPECT_EQ(targets(), (std::vector<RidIndex>{RidHigh, RidMedium}));
  EXPECT_NE(log->Text().find("IncSVCAllVideoLayer"), std::string::npos);
}

}  // namespace
}  // namespace videoService
