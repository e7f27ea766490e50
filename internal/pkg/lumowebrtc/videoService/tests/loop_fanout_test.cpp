// A source forwarding to subscribers owned by other media loops: each packet
// crosses to each such loop once, and each subscriber's sender gates,
// renumbers and writes it there, in order.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "loop/media_loop.h"
#include "loop/tests/hold.h"
#include "pkg/base/testing/alloc_counter.h"
#include "pkg/base/testing/latch.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace videoService::testing {
namespace {

using namespace std::chrono_literals;
using loop::testing::RunOn;

template <typename Pred>
bool PollUntil(Pred pred) {
  return webrtc::testing::PollUntil(pred, 10s);
}

// Heap allocations the loop's thread has made so far.
uint64_t LoopAllocations(loop::MediaLoop& loop) {
  uint64_t n = 0;
  RunOn(loop, [&] { n = base::testing::ThreadAllocations(); });
  return n;
}

// Media loops, sources forwarding on some of them and subscribers on others.
// The loops are declared first so that they go last, and stop in reverse
// order: the sources' loops before the subscribers' ones, since a source's
// loop rings the loops it queued to at the end of its turn.
class LoopFanout : public ::testing::Test {
 protected:
  static constexpr uint32_t kSSRC = 0x100;

  struct Source {
    std::shared_ptr<VideoRetranslator> retranslator;
    std::shared_ptr<VideoRetranslator::Track> track;
    loop::MediaLoop* loop = nullptr;
    uint16_t seq = 0;
  };
  struct Subscriber {
    std::shared_ptr<FakeTransport::State> state;
    std::shared_ptr<SenderVideo> sender;
    uint64_t Written() const { return state->arrived.load(std::memory_order_acquire); }
    // Read once Written() says they are in.
    std::vector<uint16_t> Seqs() const {
      std::vector<uint16_t> out;
      for (const auto& w : state->written) out.push_back(w.seq);
      return out;
    }
  };

  ~LoopFanout() override {
    hold_.Open();  // also when a test failed before it let its loops go
    for (auto& s : subscribers_) s.sender->Stop();
    for (auto& s : sources_) s.retranslator->Stop();
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it) (*it)->Stop();
  }

  loop::MediaLoop& Loop(size_t i) { return *loops_.at(i); }

  Source& AddSource(loop::MediaLoop& loop, const std::string& sessionID) {
    VideoRetranslator::Params p;
    p.mainSessionID = sessionID;
    p.eventID = "event";
    p.rtcpWriter = [](std::vector<rtp::rtcp::Packet>) { return base::Error(); };
    p.config = config_;
    p.isEnabled = true;
    p.logger = logger::Logger::ForTest(log_);
    p.scheduler = &loop;
    Source& s = sources_.emplace_back();
    s.retranslator = NewVideoRetranslator(std::move(p));
    s.loop = &loop;
    IncomingTrack t;
    t.ssrc = kSSRC;
    t.codec.Capability.MimeType = "video/VP8";
    t.codec.Capability.ClockRate = 90000;
    t.codec.PayloadType = 96;
    RunOn(loop, [&] {
      auto r = s.retranslator->StartIncomingTrack(false, t, RetranslateTransceiverType());
      ASSERT_TRUE(r.ok()) << r.error().message();
      s.track = *r;
    });
    return s;
  }

  // n subscribers of `source` whose streams `loop` owns.
  std::vector<size_t> Subscribe(Source& source, loop::MediaLoop& loop, size_t n) {
    std::vector<size_t> out;
    for (size_t i = 0; i < n; i++) {
      auto state = std::make_shared<FakeTransport::State>();
      state->loop = &loop;
      state->written.reserve(4096);
      auto sender = NewSenderVideo("subscriber", std::make_unique<FakeTransport>(state, 0x5000), nullptr,
                                   logger::Logger::ForTest(log_), TranscieverTypeVideo, config_, std::nullopt, nullptr);
      EXPECT_TRUE(sender.ok());
      EXPECT_FALSE(source.retranslator->AddSender(*sender));
      out.push_back(subscribers_.size());
      subscribers_.push_back(Subscriber{state, *sender});
    }
    return out;
  }

  // Pushes n packets into the source's track on its loop, the first one a
  // keyframe when `key`.
  void Publish(Source& source, size_t n, bool key = false) {
    RunOn(*source.loop, [&] {
      for (size_t i = 0; i < n; i++) {
        auto p = Vp8Packet(kSSRC, source.seq, 3000u * source.seq, key && i == 0);
        ++source.seq;
        source.track->OnPacket(p, false);
      }
    });
  }

  // Keeps the loop busy until hold_ opens, so that nothing queued to it
  // drains meanwhile.
  void Hold(loop::MediaLoop& loop) {
    std::promise<void> held;
    loop.Post([this, &held] {
      held.set_value();
      hold_.Wait();
    });
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
  }

  static void ExpectConsecutive(const std::vector<uint16_t>& seqs, size_t n) {
    ASSERT_EQ(seqs.size(), n);
    for (size_t i = 1; i < seqs.size(); i++) ASSERT_EQ(static_cast<uint16_t>(seqs[i] - seqs[i - 1]), 1) << i;
  }

  // Declared before the loops, which wait on it, so that it outlives them.
  base::testing::Latch hold_;
  std::vector<std::unique_ptr<loop::MediaLoop>> loops_ = [] {
    std::vector<std::unique_ptr<loop::MediaLoop>> v;
    for (const char* name : {"sub-a", "sub-b", "pub-a", "pub-b"}) v.push_back(std::make_unique<loop::MediaLoop>(name));
    return v;
  }();
  std::shared_ptr<const configs::Config> config_ = TestConfig();
  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  std::deque<Source> sources_;
  std::vector<Subscriber> subscribers_;
};

TEST_F(LoopFanout, EachLoopTakesOneEntryPerPacketAndAFullQueueCountsForEachOfItsSenders) {
  constexpr size_t kPerLoop = 16;
  Source& source = AddSource(Loop(2), "publisher");
  const auto home = Subscribe(source, Loop(2), 2);  // on the publisher's loop
  const auto onA = Subscribe(source, Loop(0), kPerLoop);
  const auto onB = Subscribe(source, Loop(1), kPerLoop);

  // With both subscriber loops held, each queue fills only with packets: a
  // queue as long as the packets fits them all however many senders a loop
  // has, and the packets beyond it are lost to each of those senders.
  constexpr size_t kCapacity = VideoRetranslator::kLoopQueueCapacity;
  constexpr size_t kBeyond = 3;
  Hold(Loop(0));
  Hold(Loop(1));
  Publish(source, kCapacity + kBeyond, true);
  for (size_t i : home) EXPECT_EQ(subscribers_[i].Written(), kCapacity + kBeyond);
  for (size_t i : onA) EXPECT_EQ(subscribers_[i].Written(), 0u);
  hold_.Open();
  for (const auto* group : {&onA, &onB}) {
    for (size_t i : *group) {
      const Subscriber& s = subscribers_[i];
      ASSERT_TRUE(PollUntil([&] { return s.Written() == kCapacity; })) << s.Written();
      EXPECT_EQ(s.state->queueFull.load(), kBeyond);
    }
  }
  // Later packets find room again, and steady forwarding allocates nothing
  // on any of the loops: what the publisher's makes is the test's packets.
  std::array<uint64_t, 3> before{};
  for (size_t l = 0; l < 3; l++) before[l] = LoopAllocations(Loop(l));
  Publish(source, 10);
  for (size_t i = 0; i < subscribers_.size(); i++) {
    ASSERT_TRUE(PollUntil([&] { return subscribers_[i].Written() >= 10 + (i < home.size() ? kBeyond : 0) + kCapacity; }));
  }
  std::array<uint64_t, 3> forwarding{};
  for (size_t l = 0; l < 3; l++) forwarding[l] = LoopAllocations(Loop(l)) - before[l];
  const uint64_t building0 = LoopAllocations(Loop(2));
  RunOn(Loop(2), [&] {
    for (uint16_t i = 0; i < 10; i++) (void)Vp8Packet(kSSRC, i, 3000u * i, false);
  });
  const uint64_t building = LoopAllocations(Loop(2)) - building0;
  EXPECT_EQ(forwarding[0], 0u);
  EXPECT_EQ(forwarding[1], 0u);
  EXPECT_EQ(forwarding[2], building);

  // Every sender got its packets on its own loop, in order and numbered
  // without a gap.
  for (size_t i = 0; i < subscribers_.size(); i++) {
    const Subscriber& s = subscribers_[i];
    const bool isHome = i < home.size();
    const size_t expected = (isHome ? kCapacity + kBeyond : kCapacity) + 10;
    ASSERT_TRUE(PollUntil([&] { return s.Written() == expected; })) << i << ": " << s.Written();
    EXPECT_EQ(s.state->offLoop.load(), 0u) << i;
    EXPECT_EQ(s.state->queueFull.load(), isHome ? 0u : kBeyond) << i;
    // A lost packet is a gap in the source's numbering as the subscriber
    // sees it: the senders number what they get, so only the first part and
    // the rest are each without a gap.
    std::vector<uint16_t> seqs = s.Seqs();
    if (!isHome) {
      EXPECT_EQ(static_cast<uint16_t>(seqs[kCapacity] - seqs[kCapacity - 1]), kBeyond + 1) << i;
      seqs.erase(seqs.begin() + kCapacity, seqs.end());
      ExpectConsecutive(seqs, kCapacity);
      seqs = s.Seqs();
      seqs.erase(seqs.begin(), seqs.begin() + kCapacity);
      ExpectConsecutive(seqs, 10);
    } else {
      ExpectConsecutive(seqs, expected);
    }
  }
}

TEST_F(LoopFanout, ALoopWithManySendersTakesOneEntryPerRunOfThem) {
  // Two runs on one loop (a full one and the rest): two entries a packet, so
  // the held loop's queue fits half as many packets, and the next one is lost
  // to all of its senders alike.
  constexpr size_t kSenders = VideoRetranslator::kSendersPerCrossing + 8;
  constexpr size_t kFits = VideoRetranslator::kLoopQueueCapacity / 2;
  Source& source = AddSource(Loop(2), "publisher");
  const auto onA = Subscribe(source, Loop(0), kSenders);
  Hold(Loop(0));
  Publish(source, kFits + 1, true);
  hold_.Open();
  for (size_t i : onA) {
    const Subscriber& s = subscribers_[i];
    ASSERT_TRUE(PollUntil([&] { return s.Written() == kFits; })) << i << ": " << s.Written();
    EXPECT_EQ(s.state->queueFull.load(), 1u) << i;
    EXPECT_EQ(s.state->offLoop.load(), 0u) << i;
    ExpectConsecutive(s.Seqs(), kFits);
  }
}

TEST_F(LoopFanout, ASubscriberMovingToASourceOnAnotherLoopStaysOnItsOwnLoopAndKeepsItsNumbering) {
  Source& first = AddSource(Loop(2), "first");
  Source& second = AddSource(Loop(3), "second");
  const size_t moving = Subscribe(first, Loop(0), 1).front();
  const size_t staying = Subscribe(first, Loop(1), 1).front();
  Subscriber& s = subscribers_[moving];

  Publish(first, 5, true);
  ASSERT_TRUE(PollUntil([&] { return s.Written() == 5; }));

  ASSERT_FALSE(second.retranslator->AddSender(s.sender));
  // The old source's later packets no longer reach it, and the first loop
  // that sees it there takes it off that source's list.
  Publish(first, 5);
  ASSERT_TRUE(PollUntil([&] { return subscribers_[staying].Written() == 10; }));
  ASSERT_TRUE(PollUntil([&] { return first.retranslator->GetSendersCount() == 1; }));
  // The new source: nothing before its keyframe, then the numbering goes on.
  Publish(second, 3);
  Publish(second, 4, true);
  ASSERT_TRUE(PollUntil([&] { return s.Written() == 9; })) << s.Written();
  EXPECT_EQ(s.state->offLoop.load(), 0u);
  ExpectConsecutive(s.Seqs(), 9);
  EXPECT_EQ(second.retranslator->GetSendersCount(), 1);
}

}  // namespace
}  // namespace videoService::testing
