#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <cstdint>
#include <vector>

#include "rtp/rtp_packet.h"

namespace rtpnormalizer {
namespace {

using namespace std::chrono_literals;

// Drives a fresh normaliser to the output `out` with forward steps from a
// first input of 1000, so that afterwards input = output + 999.
template <typename N>
void ReachOutput(N& n, uint16_t out) {
  ASSERT_EQ(n.Normalize(1000, 0).SeqNum, 1);
  uint16_t at = 1;
  while (at != out) {
    const auto left = static_cast<uint16_t>(out - at);
    at = static_cast<uint16_t>(at + (left > 30000 ? 30000 : left));
    ASSERT_EQ(n.Normalize(static_cast<uint16_t>(at + 999), 0).SeqNum, at);
  }
}
uint16_t In(uint16_t out) { return static_cast<uint16_t>(out + 999); }

// Both forms share the numbering and must behave alike.
template <typename N>
class NormalizerTest : public ::testing::Test {};
using Forms = ::testing::Types<RTPNormalizer, LoopNormalizer>;
TYPED_TEST_SUITE(NormalizerTest, Forms);

TYPED_TEST(NormalizerTest, FirstPacketsDropsAndLatePackets) {
  base::ManualClock clock;
  TypeParam n(90000, clock);
  clock.Advance(250ms);
  EXPECT_EQ(n.Normalize(5000, 123456), (Normalized{1, 22500}));
  EXPECT_EQ(n.Normalize(5001, 123456 + 3000), (Normalized{2, 25500}));
  // A late packet maps with the current deltas and leaves the last values.
  EXPECT_EQ(n.Normalize(5000, 123456), (Normalized{1, 22500}));
  n.DropOneSeqNum();  // 5002 was accepted and then dropped
  EXPECT_EQ(n.Normalize(5003, 123456 + 6000).SeqNum, 3);
  n.NeedRecalcDelta();
  EXPECT_EQ(n.Normalize(100, 0), (Normalized{4, 28500}));
}

TYPED_TEST(NormalizerTest, LatePacketBeforeTheFirst) {
  base::ManualClock clock;
  TypeParam n(90000, clock);
  EXPECT_EQ(n.Normalize(5000, 9000).SeqNum, 1);
  EXPECT_EQ(n.Normalize(4999, 9000).SeqNum, 0);
  EXPECT_EQ(n.Normalize(5001, 9000).SeqNum, 2);  // the stored last stayed 1
}

// The sending form refuses a late packet from before the current segment's
// first packet, and only that: inside the segment, once the segment is longer
// than a late packet may lag, and for a new origin further back it numbers as
// Normalize does.
TYPED_TEST(NormalizerTest, NormalizeInSegmentRefusesOnlyPacketsBeforeTheSegment) {
  base::ManualClock clock;
  TypeParam n(90000, clock);
  auto seqOf = [&](uint16_t in) -> std::optional<uint16_t> {
    auto got = n.NormalizeInSegment(in, 9000);
    return got ? std::optional<uint16_t>(got->SeqNum) : std::nullopt;
  };
  EXPECT_EQ(seqOf(5000), 1);
  EXPECT_EQ(seqOf(4999), std::nullopt) << "would be 0, below the stream's first number";
  EXPECT_EQ(seqOf(5002), 3);
  EXPECT_EQ(seqOf(5001), 2) << "late, inside the segment";
  EXPECT_EQ(seqOf(5003), 4) << "the refused packet changed nothing";
  // A new origin: its late packets would take numbers the old one sent.
  n.NeedRecalcDelta();
  EXPECT_EQ(seqOf(700), 5);
  EXPECT_EQ(seqOf(698), std::nullopt);
  EXPECT_EQ(seqOf(701), 6);
  n.DropOneSeqNum();  // 702 dropped by the caller: the segment still starts at 700
  EXPECT_EQ(seqOf(699), std::nullopt);
  EXPECT_EQ(seqOf(703), 7);
  // More than 10000 behind is a new origin, re-based as Normalize does.
  EXPECT_EQ(seqOf(static_cast<uint16_t>(700 - 10002)), 8);
  // Late packets of a long segment pass, also once the segment has gone on
  // for more than half the sequence space.
  n.NeedRecalcDelta();
  EXPECT_EQ(seqOf(20000), 9);
  EXPECT_EQ(seqOf(50000), 30009);
  EXPECT_EQ(seqOf(49990), 29999);
  EXPECT_EQ(seqOf(14464), 60009);
  EXPECT_EQ(seqOf(14460), 60005);
}

// A backward step of more than 10000 is a new origin: sequence numbers go on
// at last + 1 with the timestamp offset kept; up to 10000 back is a late
// packet, which leaves the stored number where it is, so that a re-base
// continues after the highest number sent. Steps are measured across the wrap
// as the short way round.
TYPED_TEST(NormalizerTest, BackwardJumps) {
  const struct {
    const char* name;
    uint16_t last;
    uint16_t mapsTo;
    uint16_t out;
    uint16_t storedAfter;
  } cases[] = {
      {"10001 back re-bases", 30000, 19999, 30001, 30001},
      {"10000 back passes, not stored", 30000, 20000, 20000, 30000},
      {"1000 back passes, not stored", 30000, 29000, 29000, 30000},
      {"1001 back passes, not stored", 30000, 28999, 28999, 30000},
      {"forward across the wrap", 65530, 3, 3, 3},
      {"far forward across the wrap", 65530, 20, 20, 20},
      {"late across the wrap, not stored", 3, 65534, 65534, 3},
      {"10001 back across the wrap re-bases", 3, 55538, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    TypeParam n(90000, clock);
    ReachOutput(n, c.last);
    const Normalized before = n.Normalize(In(c.last), 7777);  // a repeat
    EXPECT_EQ(before.SeqNum, c.last);
    const Normalized got = n.Normalize(In(c.mapsTo), 7777);
    EXPECT_EQ(got.SeqNum, c.out);
    EXPECT_EQ(got.Timestamp, before.Timestamp) << "the timestamp offset is kept";
    n.NeedRecalcDelta();
    EXPECT_EQ(n.Normalize(1, 0).SeqNum, static_cast<uint16_t>(c.storedAfter + 1));
  }
}

TYPED_TEST(NormalizerTest, StoredTimestampWindow) {
  const struct {
    const char* name;
    uint32_t last;
    int64_t back;
    bool stored;
  } cases[] = {
      {"5,000,000 behind", 50'000'000, 5'000'000, false},
      {"10,000,000 behind", 50'000'000, 10'000'000, false},
      {"10,000,001 behind", 50'000'000, 10'000'001, true},
      {"behind across the 32-bit wrap", 1000, 3000, false},
      {"ahead across the 32-bit wrap", 4294967000u, -2000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    TypeParam n(90000, clock);
    // At 0 ms the first packet re-bases to timestamp 0, so output = input.
    ASSERT_EQ(n.Normalize(1, 0).Timestamp, 0u);
    ASSERT_EQ(n.Normalize(2, c.last).Timestamp, c.last);
    clock.Advance(10ms);
    const auto other = static_cast<uint32_t>(c.last - c.back);
    ASSERT_EQ(n.Normalize(3, other).Timestamp, other);
    clock.Advance(10ms);
    n.NeedRecalcDelta();
    // A re-base counts from the stored timestamp and the time it was stored.
    const uint32_t want = c.stored ? other + 900 : c.last + 1800;
    EXPECT_EQ(n.Normalize(4, 0).Timestamp, want);
  }
}

TYPED_TEST(NormalizerTest, ReBaseAfterSilence) {
  for (uint32_t rate : {90000u, 48000u, 44100u, 8000u}) {
    SCOPED_TRACE(rate);
    base::ManualClock clock;
    TypeParam n(rate, clock);
    const Normalized first = n.Normalize(40000, 777);
    EXPECT_EQ(first, (Normalized{1, 0}));
    n.NeedRecalcDelta();
    clock.Advance(1s);
    EXPECT_EQ(n.Normalize(9, 123456789), (Normalized{2, rate / 1000 * 1000}));
    // The new origin keeps its own spacing.
    EXPECT_EQ(n.Normalize(10, 123456789 + 3000), (Normalized{3, rate / 1000 * 1000 + 3000}));
  }
}

TYPED_TEST(NormalizerTest, SetClockrate) {
  base::ManualClock clock;
  TypeParam n(48000, clock);
  n.Normalize(1, 0);
  n.SetClockrate(8000);
  n.NeedRecalcDelta();
  clock.Advance(100ms);
  EXPECT_EQ(n.Normalize(50, 50).Timestamp, 800u);
}

// ---- a stream of real packets through one outgoing track ----------------------

struct Source {
  uint32_t ssrc;
  uint16_t seq;
  uint32_t ts;
};

std::vector<uint8_t> MakePacket(const Source& s, bool marker) {
  rtp::Header h;
  h.payload_type = 96;
  h.ssrc = s.ssrc;
  h.sequence_number = s.seq;
  h.timestamp = s.ts;
  h.marker = marker;
  const std::array<uint8_t, 20> payload{0x10, 0x00, 0x9d, 0x01, 0x2a};
  std::vector<uint8_t> out(h.MarshalSize() + payload.size());
  auto n = h.MarshalTo(out);
  EXPECT_TRUE(n.ok());
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  return out;
}

// Three simulcast encodings with their own numbering, two of them close to
// the wraps, are forwarded one at a time with switches, SFU drops, upstream
// losses and late packets. The receiver must see consecutive sequence numbers
// except where a packet was lost upstream, one timestamp per frame, the
// origin's frame spacing within an origin and the wall-clock spacing at a
// switch.
TYPED_TEST(NormalizerTest, ContinuityAcrossSwitchesDropsAndWraps) {
  constexpr uint32_t kSourceFrameTicks = 3000;  // the publisher's own clock runs a little fast
  constexpr uint32_t kWallFrameTicks = 33 * 90;
  base::ManualClock clock;
  TypeParam n(90000, clock);
  std::array<Source, 3> sources{{{0x1111, 65500, 4294960000u}, {0x2222, 1200, 5000}, {0x3333, 65530, 100}}};
  size_t active = 0;
  std::optional<uint16_t> lastSeq;
  uint32_t frameTs = 0;
  int sent = 0;
  for (int frame = 0; frame < 23000; ++frame) {  // the output wraps too
    clock.Advance(33ms);
    const bool switchNow = frame % 50 == 49;
    if (switchNow) {
      active = (active + 1) % sources.size();
      n.NeedRecalcDelta();
    }
    for (auto& s : sources) s.ts += kSourceFrameTicks;  // every encoding keeps producing
    bool frameStarted = false;
    int gap = 1;
    for (int p = 0; p < 3; ++p) {
      for (auto& s : sources) ++s.seq;
      if (frame % 37 == 5 && p == 1) {  // dropped by the SFU, e.g. an SVC layer above the target
        n.DropOneSeqNum();
        continue;
      }
      if (frame % 41 == 7 && p == 0 && !switchNow) {  // lost on the way in: the receiver sees the gap
        gap = 2;
        continue;
      }
      std::vector<uint8_t> datagram = MakePacket(sources[active], p == 2);
      auto view = rtp::MutablePacketView::Parse(datagram);
      ASSERT_TRUE(view.ok());
      const Normalized out = n.Normalize(view->sequence_number(), view->timestamp());
      view->SetSequenceNumber(out.SeqNum);
      view->SetTimestamp(out.Timestamp);
      auto got = rtp::PacketView::Parse(datagram);
      ASSERT_TRUE(got.ok());
      if (lastSeq) {
        EXPECT_EQ(static_cast<uint16_t>(got->sequence_number() - *lastSeq), gap)
            << "frame " << frame << " packet " << p;
      }
      if (!frameStarted && sent > 0) {
        EXPECT_EQ(got->timestamp() - frameTs, switchNow ? kWallFrameTicks : kSourceFrameTicks) << "frame " << frame;
      }
      if (frameStarted) {
        EXPECT_EQ(got->timestamp(), frameTs) << "one timestamp per frame; frame " << frame;
      }
      frameTs = got->timestamp();
      frameStarted = true;
      gap = 1;
      lastSeq = got->sequence_number();
      ++sent;
    }
    // A packet of the previous frame arriving late passes without moving the
    // stored values back (the next packets' checks would see it).
    if (frame % 23 == 3 && !switchNow) {
      const Source& s = sources[active];
      n.Normalize(static_cast<uint16_t>(s.seq - 4), s.ts - kSourceFrameTicks);
    }
  }
  EXPECT_GT(sent, 65536);
}

}  // namespace
}  // namespace rtpnormalizer
