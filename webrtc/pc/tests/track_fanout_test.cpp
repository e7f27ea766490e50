// One local track written to senders on several loops: each loop gets the
// packet once and hands it to each of its senders, on that loop, with the
// sender's own header. No packets leave here (the connections are answered
// but never connected); a recording stage in each sender's chain sees what
// the sender wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "loop/tests/hold.h"
#include "pkg/base/testing/alloc_counter.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using loop::testing::Hold;
using testing::PollUntil;

constexpr uint8_t kMarkId = 20;
const std::vector<uint8_t> kMark = {'m'};

uint32_t Sum(std::span<const uint8_t> bytes) {
  uint32_t sum = static_cast<uint32_t>(bytes.size());
  for (uint8_t b : bytes) sum = sum * 31 + b;
  return sum;
}

// Records each write that reaches a sender's chain: its sequence number and
// payload type, the loop it ran on, and whether the header came marked by an
// earlier sender's chain (a header shared between senders). Then marks it.
class Recorder final : public interceptor::NoOp {
 public:
  struct Seen {
    uint16_t seq;
    uint8_t payload_type;
    const loop::MediaLoop* loop;
    bool marked;
    uint32_t payload_sum;
  };
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override {
    const uint32_t ssrc = info.SSRC;
    {
      // Room for every test's packets, so that recording allocates nothing.
      std::lock_guard lock(mu);
      seen[ssrc].reserve(16384);
    }
    return interceptor::MakeRTPWriter(
        [this, writer, ssrc](rtp::Header& h, std::span<const uint8_t> payload, interceptor::Attributes& a) {
          {
            std::lock_guard lock(mu);
            seen[ssrc].push_back({h.sequence_number, h.payload_type, loop::MediaLoop::Current(),
                                  h.GetExtension(kMarkId).has_value() || h.ssrc != ssrc, Sum(payload)});
          }
          (void)h.SetExtension(kMarkId, kMark);
          return writer->Write(h, payload, a);
        });
  }
  std::vector<Seen> Of(uint32_t ssrc) {
    std::lock_guard lock(mu);
    return seen[ssrc];
  }
  size_t Count(uint32_t ssrc) {
    std::lock_guard lock(mu);
    return seen[ssrc].size();
  }

  std::mutex mu;
  std::map<uint32_t, std::vector<Seen>> seen;
};

std::shared_ptr<TrackLocalStaticRTP> Track(const char* mime, const char* id) {
  auto t = NewTrackLocalStaticRTP({mime, 90000, 0, "", {}}, id, "stream");
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : nullptr;
}

std::vector<uint8_t> Payload(uint16_t seq) {
  std::vector<uint8_t> v(60);
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(seq * 3 + i);
  return v;
}

// The writer's loop has one sender of the track; loop A has two (two m-lines
// of one connection), loops B and C one each.
class TrackFanout : public ::testing::Test {
 protected:
  struct Peer {
    loop::MediaLoop* loop;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<PeerConnection> offerer, pc;
    std::vector<std::shared_ptr<RtpSender>> senders;
  };

  void SetUp() override {
    engine_ = std::make_shared<MediaEngine>();
    ASSERT_FALSE(engine_->RegisterDefaultCodecs());
    track_ = Track("video/VP8", "cam");
    const std::pair<loop::MediaLoop*, int> layout[] = {{&writer_, 1}, {&a_, 2}, {&b_, 1}, {&c_, 1}};
    for (const auto& [loop, lines] : layout) {
      Peer p{loop, std::make_shared<Recorder>(), nullptr, nullptr, {}};
      auto registry = std::make_shared<interceptor::Registry>();
      registry->Add(std::make_shared<testing::SharedFactory>(p.recorder));
      auto offerer = testing::NewLoopbackConnection(offer_loop_, engine_, nullptr);
      auto pc = testing::NewLoopbackConnection(*loop, engine_, registry);
      ASSERT_TRUE(offerer.ok() && pc.ok());
      p.offerer = *offerer;
      p.pc = *pc;
      for (int i = 0; i < lines; i++) {
        ASSERT_TRUE(p.offerer->AddTransceiverFromKind(MediaKind::kVideo, {TransceiverDirection::kRecvOnly}).ok());
      }
      auto offer = p.offerer->CreateOffer();
      ASSERT_TRUE(offer.ok());
      ASSERT_FALSE(p.pc->SetRemoteDescription(*offer));
      for (int i = 0; i < lines; i++) {
        auto sender = p.pc->AddTrack(track_);
        ASSERT_TRUE(sender.ok()) << sender.error().message();
        p.senders.push_back(*sender);
      }
      auto answer = p.pc->CreateAnswer();
      ASSERT_TRUE(answer.ok());
      ASSERT_FALSE(p.pc->SetLocalDescription(*answer));
      peers_.push_back(std::move(p));
    }
  }
  void TearDown() override {
    for (auto& p : peers_) {
      if (p.pc) testing::CloseAndFlush(*p.pc, *p.loop);
      if (p.offerer) testing::CloseAndFlush(*p.offerer, offer_loop_);
    }
  }

  static uint32_t Ssrc(const RtpSender& s) { return s.GetParameters().Encodings.at(0).SSRC; }
  static uint8_t PayloadType(const RtpSender& s) { return s.GetParameters().Encodings.at(0).PayloadType; }

  // Writes packets [first, first + n) of track on the writer's loop, in one turn.
  void WriteFromLoop(TrackLocalStaticRTP& track, uint16_t first, uint16_t n) {
    std::promise<void> done;
    writer_.Post([&] {
      for (uint16_t seq = first; seq != first + n; seq++) Write(track, seq);
      done.set_value();
    });
    done.get_future().wait();
  }
  static void Write(TrackLocalStaticRTP& track, uint16_t seq) {
    rtp::Header h;
    h.sequence_number = seq;
    h.timestamp = seq * 3000u;
    h.ssrc = 0xDEAD;
    const auto payload = Payload(seq);
    EXPECT_FALSE(track.WriteRTP(h, payload));
  }
  // Every sender of every peer, with its recorder and loop.
  struct Bound {
    Peer* peer;
    std::shared_ptr<RtpSender> sender;
  };
  std::vector<Bound> All() {
    std::vector<Bound> all;
    for (auto& p : peers_) {
      for (auto& s : p.senders) all.push_back({&p, s});
    }
    return all;
  }
  // Lets each loop run what was posted to it so far.
  void Flush() {
    for (auto* loop : {&writer_, &a_, &b_, &c_}) {
      std::promise<void> done;
      loop->Post([&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  loop::MediaLoop offer_loop_{"fanout-offer"};
  loop::MediaLoop writer_{"fanout-writer"};
  loop::MediaLoop a_{"fanout-a"};
  loop::MediaLoop b_{"fanout-b"};
  loop::MediaLoop c_{"fanout-c"};
  std::shared_ptr<MediaEngine> engine_;
  std::shared_ptr<TrackLocalStaticRTP> track_;
  std::vector<Peer> peers_;
};

// From the writer's loop and from a thread that is no loop, every sender sees
// every packet once, in order, on its own loop, under its own SSRC and
// negotiated payload type, with a header of its own and the payload intact.
// Once the queues exist, the writer's loop allocates nothing for a write.
TEST_F(TrackFanout, EachSenderWritesEveryPacketOnItsOwnLoop) {
  constexpr uint16_t kPackets = 200;
  WriteFromLoop(*track_, 0, kPackets);
  std::promise<uint64_t> allocations;
  writer_.Post([&] {
    // A forwarded packet's payload, in a pooled buffer that every queue
    // entry references.
    rtp::BufferRef buffer = rtp::BufferPool::Default().Acquire();
    const auto bytes = Payload(0);
    std::copy(bytes.begin(), bytes.end(), buffer.span().begin());
    const std::span<const uint8_t> payload = buffer.span().first(bytes.size());
    rtp::Header h;
    const uint64_t before = base::testing::ThreadAllocations();
    for (uint16_t seq = kPackets; seq != 2 * kPackets; seq++) {
      h.sequence_number = seq;
      (void)track_->WriteRTP(h, payload, buffer);
    }
    allocations.set_value(base::testing::ThreadAllocations() - before);
  });
  EXPECT_EQ(allocations.get_future().get(), 0u);
  // Writes from elsewhere come through another queue: the order holds per
  // writer, so the loop's writes are taken in first.
  for (const auto& [peer, sender] : All()) {
    const uint32_t ssrc = Ssrc(*sender);
    ASSERT_TRUE(PollUntil([&] { return peer->recorder->Count(ssrc) >= 2 * kPackets; }, 10s));
  }
  for (uint16_t seq = 2 * kPackets; seq != 3 * kPackets; seq++) Write(*track_, seq);
  for (const auto& [peer, sender] : All()) {
    const uint32_t ssrc = Ssrc(*sender);
    SCOPED_TRACE(peer->loop->name());
    ASSERT_TRUE(PollUntil([&] { return peer->recorder->Count(ssrc) >= 3 * kPackets; }, 10s));
    Flush();
    const auto seen = peer->recorder->Of(ssrc);
    ASSERT_EQ(seen.size(), 3u * kPackets);
    for (uint16_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].seq, i);
      EXPECT_EQ(seen[i].payload_type, 96);
      EXPECT_EQ(seen[i].loop, peer->loop);
      EXPECT_FALSE(seen[i].marked) << "a header shared with another sender";
      EXPECT_EQ(seen[i].payload_sum, Sum(Payload(i / kPackets == 1 ? 0 : i)));
    }
    EXPECT_EQ(sender->Stats().dropped_queue_full, 0u);
  }
}

// While loop A is held, its two senders leave the track: one for a track of
// another codec, one for none; loop C's connection closes and goes, its
// sender with it. What was queued before reaches them with the old payload
// type or is dropped and counted; what the old track writes after never
// reaches them; the sender that went is skipped. The switched sender then
// carries its new track.
TEST_F(TrackFanout, SendersThatLeaveWhilePacketsAreQueuedGetOnlyWhatCameBefore) {
  constexpr uint16_t kBefore = 100, kAfter = 50;
  auto& a = peers_[1];
  auto switched = a.senders[0];
  auto unbound = a.senders[1];
  const uint32_t switched_ssrc = Ssrc(*switched);
  const uint32_t unbound_ssrc = Ssrc(*unbound);
  auto vp9 = Track("video/VP9", "cam-vp9");
  {
    Hold hold_a(a_);
    Hold hold_c(c_);
    WriteFromLoop(*track_, 0, kBefore);
    ASSERT_FALSE(switched->ReplaceTrack(vp9));
    ASSERT_FALSE(unbound->ReplaceTrack(nullptr));
    std::weak_ptr<RtpSender> gone = peers_[3].senders[0];
    peers_[3].pc->Close();
    peers_[3].pc.reset();
    peers_[3].senders.clear();
    WriteFromLoop(*track_, kBefore, kAfter);
    hold_c.Release();
    ASSERT_TRUE(PollUntil([&] { return gone.expired(); }, 10s)) << "the closed connection's sender goes";
  }
  // The queued packets are waited for, not flushed: a drain that runs long,
  // or sees a task waiting (a flush's own), leaves the rest of its queue to a
  // later turn. Not connected: whatever reached the chain was dropped there
  // too, so each packet queued before counts once, and none written after.
  ASSERT_TRUE(PollUntil(
      [&] { return switched->Stats().packets_dropped >= kBefore && unbound->Stats().packets_dropped >= kBefore; }, 10s));
  // The senders that stayed got everything.
  for (Peer* p : {&peers_[0], &peers_[2]}) {
    const uint32_t ssrc = Ssrc(*p->senders[0]);
    ASSERT_TRUE(PollUntil([&] { return p->recorder->Count(ssrc) >= kBefore + kAfter; }, 10s));
  }
  Flush();
  Flush();
  EXPECT_EQ(switched->Stats().packets_dropped, kBefore);
  EXPECT_EQ(unbound->Stats().packets_dropped, kBefore);
  for (Peer* p : {&peers_[0], &peers_[2]}) {
    EXPECT_EQ(p->recorder->Count(Ssrc(*p->senders[0])), kBefore + kAfter);
  }
  for (const uint32_t ssrc : {switched_ssrc, unbound_ssrc}) {
    for (const auto& s : a.recorder->Of(ssrc)) {
      EXPECT_LT(s.seq, kBefore) << "written after the sender left the track";
      EXPECT_EQ(s.payload_type, 96) << "a queued packet keeps its codec's payload type";
    }
  }

  // The new track reaches the switched sender under its own codec, and the
  // old one still reaches the rest.
  const uint8_t vp9_type = PayloadType(*switched);
  EXPECT_NE(vp9_type, 96);
  WriteFromLoop(*vp9, 1000, 10);
  WriteFromLoop(*track_, 2000, 10);
  // The switched sender recorded the old track's queued packets already, so
  // the wait is for the new track's own; loop B's sender is waited for too.
  auto new_track_seen = [&] {
    const auto seen = a.recorder->Of(switched_ssrc);
    return std::count_if(seen.begin(), seen.end(), [](const Recorder::Seen& s) { return s.seq >= 1000; });
  };
  const uint32_t b_ssrc = Ssrc(*peers_[2].senders[0]);
  ASSERT_TRUE(PollUntil([&] { return new_track_seen() >= 10; }, 10s));
  ASSERT_TRUE(PollUntil([&] { return peers_[2].recorder->Count(b_ssrc) >= kBefore + kAfter + 10; }, 10s));
  // Anything more queued to loop A by then has been delivered after two
  // passes: a loop runs its posted tasks before the queues rung to it.
  Flush();
  Flush();
  const auto seen = a.recorder->Of(switched_ssrc);
  size_t vp9_seen = 0;
  for (const auto& s : seen) {
    EXPECT_LT(s.seq, 2000) << "the old track after the switch";
    if (s.seq >= 1000) {
      EXPECT_EQ(s.payload_type, vp9_type);
      vp9_seen++;
    }
  }
  EXPECT_EQ(vp9_seen, 10u);
  EXPECT_EQ(peers_[2].recorder->Count(b_ssrc), kBefore + kAfter + 10);
}

// A full queue to loop A drops the packet for both of A's senders, each
// counting it, while loops B and C (kept drained) and the writer's own loop
// lose nothing.
TEST_F(TrackFanout, AFullQueueDropsForEverySenderOfThatLoopAndCountsEach) {
  constexpr size_t kQueue = RtpSender::kLoopQueueCapacity;
  constexpr size_t kOver = 50;
  constexpr uint16_t kTurn = 1000;
  {
    Hold hold(a_);
    uint16_t written = 0;
    while (written < kQueue + kOver) {
      const auto n = static_cast<uint16_t>(std::min<size_t>(kTurn, kQueue + kOver - written));
      WriteFromLoop(*track_, written, n);
      written = static_cast<uint16_t>(written + n);
      for (Peer* p : {&peers_[2], &peers_[3]}) {
        const uint32_t ssrc = Ssrc(*p->senders[0]);
        ASSERT_TRUE(PollUntil([&] { return p->recorder->Count(ssrc) == written; }, 10s));
      }
    }
    for (const auto& s : peers_[1].senders) {
      EXPECT_EQ(s->Stats().dropped_queue_full, kOver) << "counted as it happens";
    }
  }
  // Loop A drains what it held over several turns when other tasks come
  // between, so its count is waited for.
  for (const auto& [peer, sender] : All()) {
    ASSERT_TRUE(PollUntil([&] { return sender->Stats().packets_dropped == kQueue + kOver; }, 10s));
  }
  Flush();
  for (const auto& [peer, sender] : All()) {
    SCOPED_TRACE(peer->loop->name());
    const bool held = peer == &peers_[1];
    EXPECT_EQ(sender->Stats().dropped_queue_full, held ? kOver : 0u);
    EXPECT_EQ(peer->recorder->Count(Ssrc(*sender)), held ? kQueue : kQueue + kOver);
    EXPECT_EQ(sender->Stats().packets_dropped, kQueue + kOver) << "not connected: the rest is dropped on the loop";
  }
}

}  // namespace
}  // namespace webrtc
