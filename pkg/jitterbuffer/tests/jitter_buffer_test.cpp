#include "pkg/jitterbuffer/jitter_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <utility>
#include <vector>

#include "pkg/base/testing/alloc_counter.h"

namespace jitterbuffer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A VP8-looking media packet in a pooled buffer, as a track delivers it.
rtp::Packet MakePacket(uint16_t seq, uint32_t ts, rtp::BufferPool& pool) {
  rtp::Header h;
  h.payload_type = 96;
  h.ssrc = 0x11223344;
  h.sequence_number = seq;
  h.timestamp = ts;
  std::array<uint8_t, 64> datagram{};
  auto n = h.MarshalTo(datagram);
  EXPECT_TRUE(n.ok());
  datagram[*n] = 0x10;  // VP8 descriptor: start of partition
  auto p = rtp::Packet::ParseCopy(std::span<const uint8_t>(datagram.data(), *n + 20), pool);
  EXPECT_TRUE(p.ok());
  return std::move(*p);
}

struct Released {
  uint16_t seq;
  uint32_t ts;
  base::TimePoint at;
};

struct JitterFixture : ::testing::Test {
  base::ManualClock clock;
  rtp::BufferPool pool;
  std::vector<Released> out;

  std::unique_ptr<BaseJitterBuffer> Make(int64_t slots, base::Duration maxDelay, bool enabled = true) {
    BaseJitterBuffer::Options o;
    o.maxDelay = maxDelay;
    o.sizeInPackets = slots;
    o.isEnabled = enabled;
    auto jb = NewBaseJitterBuffer(o, clock, [this](rtp::Packet& p) {
      out.push_back({p.header.sequence_number, p.header.timestamp, clock.Now()});
    });
    EXPECT_TRUE(jb.ok()) << jb.error().message();
    return std::move(*jb);
  }
  void Put(JitterBuffer& jb, uint16_t seq, uint32_t ts) { ASSERT_FALSE(jb.PutPacket(MakePacket(seq, ts, pool))); }
  std::vector<uint16_t> Seqs() const {
    std::vector<uint16_t> s;
    for (const auto& r : out) s.push_back(r.seq);
    return s;
  }
};

// Each row puts packets (sequence number, timestamp) one by one and lists what
// has left after each put; the release timer then drains the rest.
TEST_F(JitterFixture, OrderAndRelease) {
  struct Step {
    uint16_t seq;
    uint32_t ts;
    std::vector<uint16_t> after;
  };
  const struct {
    const char* name;
    int64_t slots;
    std::vector<Step> steps;
    std::vector<uint16_t> drained;
  } cases[] = {
      {"reordered packet fills the gap", 4, {{10, 0, {10}}, {12, 6000, {10}}, {11, 3000, {10, 11}}}, {10, 11, 12}},
      {"lost packet held until the media spans maxDelay",
       8,
       {{10, 0, {10}}, {12, 3000, {10}}, {13, 6000, {10}}, {14, 8999, {10}}, {15, 9000, {10, 12}}},
       {10, 12, 13, 14, 15}},
      {"occupied slot is handed out first",
       4,
       {{8, 0, {8}}, {10, 3000, {8}}, {14, 6000, {8, 10}}, {15, 12000, {8, 10, 14}}},
       {8, 10, 14, 15}},
      // Frames stamped before the 32-bit wrap are older than those after it.
      {"timestamp wrap keeps frame order",
       8,
       {{100, 4294960000u, {100}}, {103, 300, {100}}, {102, 4294967000u, {100}}, {101, 4294964000u, {100, 101}}},
       {100, 101, 102, 103}},
      {"sequence wrap", 4, {{65535, 0, {65535}}, {1, 6000, {65535}}, {0, 3000, {65535, 0}}}, {65535, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    auto jb = Make(c.slots, 100ms);
    for (const auto& s : c.steps) {
      Put(*jb, s.seq, s.ts);
      EXPECT_THAT(Seqs(), ElementsAreArray(s.after)) << "after " << s.seq;
    }
    clock.Advance(1s);
    EXPECT_THAT(Seqs(), ElementsAreArray(c.drained));
    EXPECT_EQ(jb->Discarded(), 0u);
  }
}

// Packets of one frame leave back to back, frames at half their spacing, and
// the timer idles at 40 ms.
TEST_F(JitterFixture, ReleasePacing) {
  auto jb = Make(16, 100ms);
  clock.RunPending();  // the timer's first run finds nothing: next run in 40 ms
  Put(*jb, 10, 0);
  Put(*jb, 12, 3000);
  Put(*jb, 13, 3000);
  Put(*jb, 14, 6000);
  Put(*jb, 15, 9000);  // the span reaches 100 ms: 12 goes at once
  ASSERT_THAT(Seqs(), ElementsAre(10, 12));
  clock.Advance(40ms);
  ASSERT_THAT(Seqs(), ElementsAre(10, 12, 13, 14));
  EXPECT_EQ(out[2].at, out[3].at);  // 13 follows 12 in the same frame, 14 right after it
  clock.Advance(15ms);
  EXPECT_THAT(Seqs(), ElementsAre(10, 12, 13, 14));
  clock.Advance(1ms);  // half of the 33.3 ms to the next frame, truncated
  EXPECT_THAT(Seqs(), ElementsAre(10, 12, 13, 14, 15));
}

TEST_F(JitterFixture, EnableDisableAndClose) {
  auto jb = Make(8, 100ms, /*enabled=*/false);
  Put(*jb, 1, 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(jb->Discarded(), 1u);

  jb->ChangeIsEnabled(true);
  Put(*jb, 5, 0);
  Put(*jb, 7, 6000);  // waits for 6
  EXPECT_THAT(Seqs(), ElementsAre(5));
  // A change of state empties the buffer and forgets the last packet, so the
  // next packet leaves at once.
  jb->ChangeIsEnabled(false);
  jb->ChangeIsEnabled(true);
  EXPECT_EQ(jb->Discarded(), 2u);
  Put(*jb, 9, 12000);
  EXPECT_THAT(Seqs(), ElementsAre(5, 9));

  jb->Close();
  jb->Close();
  jb->ChangeIsEnabled(true);
  Put(*jb, 10, 15000);
  clock.Advance(1s);
  EXPECT_THAT(Seqs(), ElementsAre(5, 9));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(JitterFixture, DroppedAndReleasedPacketsGoBackToThePool) {
  {
    auto jb = Make(64, 100ms);
    for (uint16_t seq = 0; seq < 2000; ++seq) {
      if (seq % 10 == 3) continue;  // losses hold packets back until maxDelay
      Put(*jb, seq, seq * 1500u);
      if (seq % 7 == 0) clock.Advance(10ms);
    }
    // The buffer holds references, never copies: what it keeps is bounded by
    // its slots, and the pool reuses its first block throughout.
    EXPECT_LE(pool.allocated() - pool.idle(), 64u);
    EXPECT_EQ(pool.allocated(), 64u);
  }
  EXPECT_EQ(pool.idle(), pool.allocated());
}

// Reordered pairs and losses through a buffer and a pass-through: once the
// packets are in pooled buffers, putting and releasing them allocates nothing.
TEST_F(JitterFixture, NoHeapAllocationPerPacket) {
  size_t released = 0;
  BaseJitterBuffer::Options o;
  o.maxDelay = 100ms;
  o.sizeInPackets = 64;
  auto jb = NewBaseJitterBuffer(o, clock, [&](rtp::Packet&) { ++released; });
  ASSERT_TRUE(jb.ok());
  NoopBuffer noop([&](rtp::Packet&) { ++released; });
  std::vector<rtp::Packet> packets;
  for (uint16_t i = 0; i < 3000; ++i) {
    if (i % 50 == 17) continue;  // lost
    const auto seq = static_cast<uint16_t>(i % 2 == 0 ? i + 1 : i - 1);
    packets.push_back(MakePacket(static_cast<uint16_t>(seq + 60000), seq / 3 * 3000u, pool));
  }
  std::vector<rtp::Packet> copies = packets;
  const size_t before = base::testing::Allocations();
  for (auto& p : packets) (void)(*jb)->PutPacket(std::move(p));
  for (auto& p : copies) (void)noop.PutPacket(std::move(p));
  EXPECT_EQ(base::testing::Allocations() - before, 0u);
  EXPECT_GT(released, 2 * packets.size() - 100);
}

// Whatever a peer sends (any numbering, any stamps, duplicates), every packet
// put into an enabled buffer leaves exactly once or is counted as discarded.
TEST_F(JitterFixture, EveryPacketLeavesOnceOrIsCounted) {
  std::mt19937 rng(7);
  for (int64_t slots : {1, 3, 16, 256}) {
    SCOPED_TRACE(slots);
    out.clear();
    auto jb = Make(slots, 50ms);
    uint16_t seq = static_cast<uint16_t>(rng());
    uint32_t ts = static_cast<uint32_t>(rng());
    size_t put = 0;
    for (int i = 0; i < 5000; ++i) {
      switch (rng() % 8) {
        case 0: seq = static_cast<uint16_t>(rng()); break;         // new numbering
        case 1: ts = static_cast<uint32_t>(rng()); break;          // new stamps
        case 2: seq = static_cast<uint16_t>(seq - rng() % 20); break;  // late or duplicate
        default: seq = static_cast<uint16_t>(seq + 1 + rng() % 3); ts += rng() % 6000; break;
      }
      Put(*jb, seq, ts);
      ++put;
      if (i % 97 == 0) clock.Advance(std::chrono::milliseconds(rng() % 100));
    }
    jb->ChangeIsEnabled(false);  // drops what is still held
    EXPECT_EQ(out.size() + jb->Discarded(), put);
    EXPECT_GT(out.size(), put / 2);
  }
}

TEST_F(JitterFixture, RefusesSlotCountsOutsideTheRange) {
  for (int64_t slots : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    BaseJitterBuffer::Options o;
    o.sizeInPackets = slots;
    auto jb = NewBaseJitterBuffer(o, clock, [](rtp::Packet&) {});
    ASSERT_FALSE(jb.ok());
    EXPECT_EQ(jb.error().message(),
              fmt::format("jitter buffer size must be from 1 to 65535 packets, actual={}", slots));
  }
  auto one = Make(1, 100ms);
  Put(*one, 1, 0);
  Put(*one, 3, 3000);
  Put(*one, 2, 1500);  // one slot: a new packet pushes the held one out
  EXPECT_THAT(Seqs(), ElementsAre(1, 3));
}

TEST_F(JitterFixture, NoopBufferPassesUntilClosed) {
  NoopBuffer noop([this](rtp::Packet& p) { out.push_back({p.header.sequence_number, 0, clock.Now()}); });
  noop.ChangeIsEnabled(false);
  Put(noop, 2, 0);
  Put(noop, 1, 0);
  noop.Close();
  Put(noop, 3, 0);
  EXPECT_THAT(Seqs(), ElementsAre(2, 1));
  EXPECT_EQ(noop.Discarded(), 1u);
}

}  // namespace
}  // namespace jitterbuffer
