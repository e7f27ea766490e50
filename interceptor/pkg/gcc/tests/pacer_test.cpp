/*
 * Exercises two pacers behind the same write interface: one forwards each packet to its stream's
 * writer at once, the other queues packets and releases them on 5 ms ticks. A byte budget,
 * computed from the target bitrate and the time since the last send, limits each tick. Manual time
 * makes the ticks exact, since Advance runs the due ones before it returns. Recording writers then
 * show what left, in which order and on which SSRC.
 */
#include "interceptor/pkg/gcc/pacer.h"

#include <gtest/gtest.h>

#include "interceptor/tests/test_util.h"

namespace gcc {
namespace {

using namespace std::chrono_literals;
using interceptor::test::MakeHeader;
using interceptor::test::RecordingRTPWriter;

// The header and payload die when this returns, so a pacer that queues must keep its own copies.
// On success the result counts the 12-byte header too.
base::Result<size_t> WriteTo(interceptor::RTPWriter& w, uint32_t ssrc, size_t payloadSize, uint16_t seq = 1) {
  rtp::Header h = MakeHeader(seq, ssrc);
  std::vector<uint8_t> payload(payloadSize, 0xAB);
  interceptor::Attributes a;
  return w.Write(h, payload, a);
}

TEST(NoOpPacerTest, RoutesBySSRC) {
  struct Case {
    uint32_t rtx;
    uint32_t ssrc;
    const char* want;  // "media", "rtx" or the error text
  };
  const std::vector<Case> cases = {
      {0, 1111, "media"},
      {0, 2222, "unknown ssrc: 2222"},
      {2222, 2222, "rtx"},
      {2222, 1111, "media"},
      {2222, 1234, "unknown ssrc: 1234"},
  };
  for (const auto& c : cases) {
    auto p = NewNoOpPacer();
    auto media = std::make_shared<RecordingRTPWriter>();
    auto rtx = std::make_shared<RecordingRTPWriter>();
    p->AddStream(1111, c.rtx, media, rtx);
    // One bit per second would hold a 112-byte packet back for minutes; here it must have no
    // effect.
    p->SetTargetBitrate(1);
    auto n = WriteTo(*p, c.ssrc, 100);
    const std::string want = c.want;
    if (want == "media" || want == "rtx") {
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, 112u);
      EXPECT_EQ(media->written.size(), want == "media" ? 1u : 0u);
      EXPECT_EQ(rtx->written.size(), want == "rtx" ? 1u : 0u);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), want);
      EXPECT_TRUE(n.error().Is(ErrUnknownSSRC()));
    }
    EXPECT_FALSE(p->Close());
  }
}

TEST(NoOpPacerTest, WritesPassAfterClose) {
  auto p = NewNoOpPacer();
  auto media = std::make_shared<RecordingRTPWriter>();
  p->AddStream(1, 0, media, nullptr);
  ASSERT_FALSE(p->Close());
  EXPECT_TRUE(WriteTo(*p, 1, 10).ok());
  EXPECT_EQ(media->written.size(), 1u);
}

class LeakyBucketTest : public ::testing::Test {
 protected:
  std::shared_ptr<LeakyBucketPacer> Make(int64_t initial) {
    auto p = NewLeakyBucketPacer(clock_, initial);
    p->AddStream(1111, 2222, media_, rtx_);
    return p;
  }
  size_t Sent() const { return media_->written.size() + rtx_->written.size(); }

  base::ManualClock clock_;
  std::shared_ptr<RecordingRTPWriter> media_ = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<RecordingRTPWriter> rtx_ = std::make_shared<RecordingRTPWriter>();
};

TEST_F(LeakyBucketTest, BudgetPerTick) {
  struct Case {
    const char* name;
    int64_t initial;
    std::optional<int64_t> target;
    int64_t wantTarget;
    size_t queued;
    size_t payload;
    // Packets sent after each 5 ms tick.
    std::vector<size_t> sentAfterTick;
  };
  // The last packet of a tick may overshoot: eight packets use 896 of 937 bytes, 41 remain, so a
  // ninth goes. The overshoot is not charged to the next tick, which again sends nine.
  const std::vector<Case> cases = {
      // 1.5 Mbit/s over 5 ms: 937 bytes; 112-byte packets leave while budget > 0.
      {"factor 1.5 applied to a new target", 10000, 1000000, 1500000, 20, 100, {9, 18, 20}},
      // 10000 bit/s over 5 ms is 6 bytes: one packet a tick, however large.
      {"initial rate used as it is", 10000, std::nullopt, 10000, 3, 1000, {1, 2, 3}},
      // 0.625 bytes truncate to 0; the next tick counts 10 ms since the last send.
      {"budget below one byte waits", 1000, std::nullopt, 1000, 2, 100, {0, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The writers are shared by all cases, and Sent() is compared with totals that start at zero.
    media_->written.clear();
    auto p = Make(c.initial);
    if (c.target) p->SetTargetBitrate(*c.target);
    EXPECT_EQ(p->getTargetBitrate(), c.wantTarget);
    for (size_t i = 0; i < c.queued; ++i) {
      auto n = WriteTo(*p, 1111, c.payload, static_cast<uint16_t>(i));
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 12 + c.payload);
    }
    EXPECT_EQ(Sent(), 0u);
    for (size_t want : c.sentAfterTick) {
      clock_.Advance(5ms);
      EXPECT_EQ(Sent(), want);
    }
    EXPECT_FALSE(p->Close());
  }
}

TEST_F(LeakyBucketTest, IdleTimeCountsInFullAndKeepsOrder) {
  auto p = Make(10000);
  p->SetTargetBitrate(1000000);
  // Ticks on an empty queue must not move the last-send time, or the packets below would get a
  // budget for 5 ms only.
  clock_.Advance(202ms);
  for (uint16_t i = 0; i < 40; ++i) ASSERT_TRUE(WriteTo(*p, i % 2 ? 2222 : 1111, 1000, i).ok());
  clock_.Advance(3ms);
  // 205 ms at 1.5 Mbit/s: 38437 bytes, 1012 bytes a packet.
  EXPECT_EQ(Sent(), 38u);
  // After 37 packets 993 bytes remain, so a 38th still leaves and two stay queued. The SSRCs
  // alternate, hence 19 on each writer and even numbers on the media one.
  EXPECT_EQ(rtx_->written.size(), 19u);
  for (size_t i = 0; i < media_->written.size(); ++i) EXPECT_EQ(media_->written[i].header.sequence_number, 2 * i);
  EXPECT_EQ(media_->written[0].payload.size(), 1000u);
  EXPECT_FALSE(p->Close());
}

TEST_F(LeakyBucketTest, BurstOverTheBoundDropsAndCountsAndKeepsOrderAndRate) {
  const size_t bound = LeakyBucketPacer::kMaxQueueLength;
  auto p = Make(10000);
  // 1.5 Mbit/s: 937 bytes a 5 ms tick, nine 112-byte packets.
  p->SetTargetBitrate(1000000);
  const size_t extra = 7;
  size_t refused = 0;
  // Time stands still during the burst, so no tick can free room and exactly the packets past the
  // bound are refused.
  for (size_t i = 0; i < bound + extra; ++i) {
    auto n = WriteTo(*p, 1111, 100, static_cast<uint16_t>(i));
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(ErrPacerQueueFull()));
      ++refused;
    }
  }
  EXPECT_EQ(refused, extra);
  EXPECT_EQ(p->droppedPackets(), extra);
  EXPECT_EQ(p->queueLength(), bound);

  clock_.Advance(5ms);
  EXPECT_EQ(Sent(), 9u);
  // Room freed by the tick takes new packets again, behind the queued ones.
  ASSERT_TRUE(WriteTo(*p, 1111, 100, 60000).ok());
  EXPECT_EQ(p->droppedPackets(), extra);
  size_t ticks = 1;
  while (p->queueLength() > 0 && ticks < 1000) {
    const size_t before = Sent();
    clock_.Advance(5ms);
    ++ticks;
    EXPECT_LE(Sent() - before, 9u);
  }
  ASSERT_EQ(Sent(), bound + 1);
  // The kept packets leave in the order written; the dropped tail is gone.
  for (size_t i = 0; i < bound; ++i) ASSERT_EQ(media_->written[i].header.sequence_number, i);
  EXPECT_EQ(media_->written[bound].header.sequence_number, 60000);
  // Adding 8 before dividing by 9 rounds up: 10 packets would need (10 + 8) / 9 = 2 ticks. More
  // ticks than this would mean unused budget.
  EXPECT_EQ(ticks, (bound + 1 + 8) / 9);
  EXPECT_FALSE(p->Close());
}

TEST_F(LeakyBucketTest, PacketWithoutWriterIsDroppedWithoutUsingBudget) {
  auto p = Make(10000);
  // Queuing succeeds for an unknown SSRC because the writer is looked up only at send time. At
  // 10000 bit/s a tick has 6 bytes, so if this packet were charged, the next would have to wait.
  ASSERT_TRUE(WriteTo(*p, 9999, 100).ok());
  ASSERT_TRUE(WriteTo(*p, 1111, 100).ok());
  clock_.Advance(5ms);
  EXPECT_EQ(media_->written.size(), 1u);
  EXPECT_EQ(p->queueLength(), 0u);
  EXPECT_FALSE(p->Close());
}

// A stream without a writer, or whose writer fails, would log on every
// packet: one line per interval each.
TEST_F(LeakyBucketTest, PacketsItCannotSendLogOneLinePerInterval) {
  std::vector<std::string> lines;
  // The sink is global and holds a reference to lines, so it has to be removed before the test
  // returns.
  interceptor::SetLogSink([&](std::string_view scope, interceptor::LogLevel, std::string_view m) {
    if (scope == "pacer") lines.emplace_back(m);
  });
  interceptor::SetScopeLogLevel("pacer", interceptor::LogLevel::kWarn);
  struct FailingWriter final : interceptor::RTPWriter {
    base::Result<size_t> Write(rtp::Header&, std::span<const uint8_t>, interceptor::Attributes&) override {
      return base::Error::New("refused");
    }
  };
  auto p = NewLeakyBucketPacer(clock_, 10'000'000);
  p->AddStream(3333, 0, std::make_shared<FailingWriter>(), nullptr);
  for (int round = 0; round < 2; round++) {
    for (uint16_t i = 0; i < 50; i++) {
      ASSERT_TRUE(WriteTo(*p, 9999, 100, i).ok());
      ASSERT_TRUE(WriteTo(*p, 3333, 100, i).ok());
    }
    // 20 ms at 10 Mbit/s is 25000 bytes, more than the 11200 of all 100 packets, so the queue
    // empties whether or not failed writes are charged.
    clock_.Advance(20ms);
    EXPECT_EQ(p->queueLength(), 0u);
    // Passing the interval lets both messages through again in round two: four lines for 200
    // packets.
    clock_.Advance(LeakyBucketPacer::kDropLogInterval);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"no writer found for ssrc: 9999", "failed to write packet: refused",
                                             "no writer found for ssrc: 9999", "failed to write packet: refused"}));
  EXPECT_FALSE(p->Close());
  interceptor::SetScopeLogLevel("pacer", interceptor::LogLevel::kError);
  interceptor::SetLogSink(nullptr);
}

TEST_F(LeakyBucketTest, RefusesPayloadsLargerThanItsBuffers) {
  auto p = Make(10000000);
  // A payload of exactly the buffer size still fits; one byte more is refused at the write and
  // never enters the queue.
  EXPECT_TRUE(WriteTo(*p, 1111, LeakyBucketPacer::kBufferSize).ok());
  auto n = WriteTo(*p, 1111, LeakyBucketPacer::kBufferSize + 1);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrPayloadTooLarge()));
  clock_.Advance(5ms);
  ASSERT_EQ(media_->written.size(), 1u);
  EXPECT_EQ(media_->written[0].payload.size(), LeakyBucketPacer::kBufferSize);
  EXPECT_FALSE(p->Close());
}

TEST_F(LeakyBucketTest, CloseRunsOnceAndStopsSending) {
  auto p = Make(10000);
  ASSERT_TRUE(WriteTo(*p, 1111, 100).ok());
  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(p->Close());
  // Close discards the queued packet rather than flushing it; the 50 ms below span ten ticks that
  // must not happen.
  EXPECT_EQ(p->queueLength(), 0u);
  EXPECT_TRUE(WriteTo(*p, 1111, 100).error().Is(ErrPacerClosed()));
  clock_.Advance(50ms);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LeakyBucketTest, CloseFromAnotherThreadWaitsForTheTick) {
  auto p = NewLeakyBucketPacer(clock_, 10000000);
  std::atomic<bool> inWrite{false}, release{false}, closed{false};
  auto blocking = interceptor::MakeRTPWriter([&](rtp::Header&, std::span<const uint8_t>, interceptor::Attributes&) {
    inWrite = true;
    while (!release) std::this_thread::yield();
    return base::Result<size_t>(size_t{1});
  });
  p->AddStream(1, 0, blocking, nullptr);
  ASSERT_TRUE(WriteTo(*p, 1, 10).ok());
  // The tick runs inside Advance, so this thread stays blocked in the writer until release is set.
  std::thread ticker([&] { clock_.Advance(5ms); });
  while (!inWrite) std::this_thread::yield();
  std::thread closer([&] {
    (void)p->Close();
    closed = true;
  });
  // Close must not return while the tick is still writing.
  for (int i = 0; i < 1000 && !closed; ++i) std::this_thread::yield();
  EXPECT_FALSE(closed.load());
  // Has to come before the joins: the ticker spins on this flag and Close waits for the ticker.
  release = true;
  ticker.join();
  closer.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace gcc
