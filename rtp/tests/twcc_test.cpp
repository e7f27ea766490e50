/*
 * Checks transport-wide congestion control feedback: building it from packet arrivals, writing it
 * to bytes and parsing it back. Several tests run the full round, from arrivals through
 * TwccFeedbackBuilder or BuildTransportLayerCC to Write, Read and Statuses, and compare the
 * outcome with what went in. Arrivals are in microseconds, deltas travel in units of 250 us and
 * the reference time in units of 64 ms, so a time read back may be off by half a delta unit. The
 * last two tests parse into storage kept between calls, where old contents must neither show
 * through nor cost new allocations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pkg/base/testing/alloc_counter.h"
#include "rtp/errors.h"
#include "rtp/rtcp.h"
#include "rtp/tests/hex.h"

namespace rtp::rtcp {
namespace {

using testing::Hex;
using testing::ToHex;

std::vector<uint8_t> Write(const TransportLayerCC& t) {
  std::vector<uint8_t> out(t.MarshalSize());
  auto n = t.MarshalTo(out);
  EXPECT_TRUE(n.ok()) << n.error().message();
  return out;
}

// The feedback must be the first packet in the bytes; std::get throws if another kind is there.
TransportLayerCC Read(const std::vector<uint8_t>& bytes) {
  auto pkts = Unmarshal(bytes);
  EXPECT_TRUE(pkts.ok()) << pkts.error().message();
  return std::get<TransportLayerCC>((*pkts)[0]);
}

// A lost packet keeps its place in the list, with received false and arrival 0, so whole lists can
// be compared.
struct Status {
  uint16_t seq;
  bool received;
  int64_t arrival_us;
  bool operator==(const Status&) const = default;
};

// Flattens chunks and deltas into one entry per sequence number, lost ones included, with the
// deltas already summed to absolute times.
std::vector<Status> Statuses(const TransportLayerCC& t) {
  std::vector<Status> out;
  t.ForEachStatus([&](uint16_t s, bool r, int64_t a) { out.push_back({s, r, a}); });
  return out;
}

// Feedback as Chromium sends it: a 2-bit vector with a negative large delta,
// runs of received and lost packets, a 1-bit vector, and padding.
const char* kChromeFeedback =
    "af cd 00 0e fa 17 fa 17 43 3e 2b 11 00 0a 00 26 01 23 45 07"
    " d6 15 20 0a ac f7 00 05 20 02"
    " 04 04 ff 9c 08 00 fa 04 04 04 04 04 04 04 04 04 04 01 02 03 04 05 06 07 08 09 0a 10 20 01";

TEST(Twcc, ChromeFeedbackWithMixedChunks) {
  const auto in = Hex(kChromeFeedback);
  const auto t = Read(in);
  EXPECT_EQ(t.sender_ssrc, 0xfa17fa17u);
  EXPECT_EQ(t.media_ssrc, 0x433e2b11u);
  EXPECT_EQ(t.base_sequence_number, 10);
  EXPECT_EQ(t.packet_status_count, 38);
  EXPECT_EQ(t.reference_time, 0x012345);
  EXPECT_EQ(t.fb_pkt_count, 7);
  // The chunks cover 7 + 10 + 14 + 5 + 2 = 38 statuses. Of these 6 + 10 + 10 + 0 + 2 = 28 are
  // received, and a received packet has one delta.
  ASSERT_EQ(t.packet_chunks.size(), 5u);
  const auto& v2 = std::get<StatusVectorChunk>(t.packet_chunks[0]);
  EXPECT_TRUE(v2.two_bit);
  EXPECT_EQ(v2.symbols, (rtp::rtcp::StatusSymbols{1, 1, 2, 0, 1, 1, 1}));
  EXPECT_EQ(std::get<RunLengthChunk>(t.packet_chunks[1]).run_length, 10);
  EXPECT_FALSE(std::get<StatusVectorChunk>(t.packet_chunks[2]).two_bit);
  ASSERT_EQ(t.recv_deltas.size(), 28u);
  EXPECT_EQ(t.recv_deltas[2].type, kTwccLargeDelta);
  // ff 9c is -100 as a signed 16-bit number, times 250 us.
  EXPECT_EQ(t.recv_deltas[2].delta_us, -25000);

  const auto st = Statuses(t);
  ASSERT_EQ(st.size(), 38u);
  // Widened first, because 74565 x 64000 does not fit in 32 bits. Deltas add up from one received
  // packet to the next, so packet 12 lies 1000 + 1000 - 25000 us from the reference.
  const int64_t ref = int64_t{0x012345} * 64000;
  EXPECT_EQ(st[0], (Status{10, true, ref + 1000}));
  EXPECT_EQ(st[2], (Status{12, true, ref + 2000 - 25000}));
  EXPECT_EQ(st[3], (Status{13, false, 0}));
  EXPECT_EQ(st[37].seq, 47);
  EXPECT_EQ(ToHex(Write(t)), ToHex(in));
}

TEST(Twcc, BuilderPacksThreePacketsIntoOneRun) {
  TwccFeedbackBuilder b(1, 2, 0, 0, 0);
  ASSERT_TRUE(b.AddReceived(0, 1000));
  ASSERT_TRUE(b.AddReceived(1, 2000));
  ASSERT_TRUE(b.AddReceived(2, 3000));
  const auto t = b.Finish();
  EXPECT_EQ(t.packet_status_count, 3);
  ASSERT_EQ(t.packet_chunks.size(), 1u);
  const auto& run = std::get<RunLengthChunk>(t.packet_chunks[0]);
  EXPECT_EQ(run.symbol, kTwccSmallDelta);
  EXPECT_EQ(run.run_length, 3);
  ASSERT_EQ(t.recv_deltas.size(), 3u);
  for (const auto& d : t.recv_deltas) EXPECT_EQ(d.delta_us, 1000);
  // 20 bytes before the chunks, one 2-byte chunk and three 1-byte deltas make 25. Three bytes of
  // padding reach the next full word, and the last of them holds the count 3.
  const auto bytes = Write(t);
  EXPECT_EQ(bytes.size(), 28u);      // 25 bytes padded
  EXPECT_EQ(bytes[0] & 0x20, 0x20);  // padding flag
  EXPECT_EQ(bytes[3], 6);            // length in words minus one
  EXPECT_EQ(bytes.back(), 3);
}

TEST(Twcc, BuilderChunkShapes) {
  struct Arr {
    uint16_t seq;
    int64_t us;
  };
  struct Case {
    const char* name;
    uint16_t base;
    std::vector<Arr> arrivals;
    const char* chunks;  // chunk words in hex
  };
  const Case cases[] = {
      {"gap gives a 2-bit vector", 10, {{10, 0}, {13, 1000}}, "c0 00"},  // symbols 1 0 0 1 checked below
      {"fourteen mixed give a 1-bit vector", 0,
       {{0, 0}, {2, 250}, {3, 500}, {5, 750}, {6, 1000}, {8, 1250}, {9, 1500}, {11, 1750}, {13, 2000}},
       "b6 db"},
      {"a large delta forces 2-bit vectors", 0, {{0, 0}, {1, 100000}, {2, 100250}}, "d8 00"},
      {"out of order arrival is a negative large delta", 0, {{0, 5000}, {1, 3000}}, "d8 00"},
      {"long loss is one run", 0, {{0, 0}, {200, 1000}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwccFeedbackBuilder b(1, 2, c.base, 0, 0);
    for (const auto& a : c.arrivals) ASSERT_TRUE(b.AddReceived(a.seq, a.us));
    const auto t = b.Finish();
    const auto bytes = Write(t);
    // The RTCP header, both SSRCs and the fixed feedback fields take bytes 0 to 19, so the first
    // chunk is at 20.
    std::vector<uint8_t> chunk(bytes.begin() + 20, bytes.begin() + 22);
    if (*c.chunks) {
      // Only the kind and width of the first chunk are compared here.
      EXPECT_EQ(chunk[0] & 0xc0, Hex(c.chunks)[0] & 0xc0) << ToHex(chunk);
    }
    // Whatever the shape, the statuses read back as written.
    const auto st = Statuses(Read(bytes));
    size_t received = 0;
    for (const auto& s : st) received += s.received;
    EXPECT_EQ(received, c.arrivals.size());
    EXPECT_EQ(st.back().seq, c.arrivals.back().seq);
  }
  TwccFeedbackBuilder gap(1, 2, 10, 0, 0);
  ASSERT_TRUE(gap.AddReceived(10, 0));
  ASSERT_TRUE(gap.AddReceived(13, 1000));
  const auto t = gap.Finish();
  // The chunk lists just the four statuses in use, although a 2-bit vector has seven places on the
  // wire.
  EXPECT_EQ(std::get<StatusVectorChunk>(t.packet_chunks[0]).symbols, (rtp::rtcp::StatusSymbols{1, 0, 0, 1}));
  TwccFeedbackBuilder loss(1, 2, 0, 0, 0);
  ASSERT_TRUE(loss.AddReceived(0, 0));
  ASSERT_TRUE(loss.AddReceived(200, 1000));
  const auto l = loss.Finish();
  ASSERT_EQ(l.packet_chunks.size(), 3u);
  // Packets 1 to 199 are lost. The first chunk is a vector of 14 symbols that takes packet 0 and
  // 13 of the lost ones, the run takes the other 186, and the third chunk holds packet 200.
  EXPECT_EQ(std::get<RunLengthChunk>(l.packet_chunks[1]).run_length, 199 - 13);
}

TEST(Twcc, BuilderRefusesDeltasBeyondSixteenBits) {
  TwccFeedbackBuilder b(1, 2, 0, 0, 0);
  ASSERT_TRUE(b.AddReceived(0, 0));
  // The largest delta is 32767 x 250 = 8191750 us; 8191876 is just over half a unit more and
  // rounds to 32768. The refused call must leave the builder as it was, since number 1 is added
  // next with a delta that fits.
  EXPECT_FALSE(b.AddReceived(1, 8191875 + 1));  // past 32767 units after rounding
  EXPECT_TRUE(b.AddReceived(1, 8191750));
  // A step of -8192125 us is -32768.5 units and rounds to below the 16-bit minimum. The count then
  // shows that refused packets are not included.
  EXPECT_FALSE(b.AddReceived(2, 8191750 - 8192125));
  EXPECT_EQ(b.packet_status_count(), 2);
}

TEST(Twcc, BuildSplitsLongFeedback) {
  // 600 packets, every other one 70 ms late: large deltas make the message
  // outgrow the size limit several times over.
  std::vector<TwccArrival> arrivals;
  // Neighbours are +71000 or -69000 us apart, outside the 0 to 255 units of a small delta, so
  // these steps take two bytes. The sequence numbers wrap to 0 at i = 536.
  for (int i = 0; i < 600; ++i) arrivals.push_back({static_cast<uint16_t>(65000 + i), 1000000 + i * 1000 + (i % 2) * 70000});
  // And one 10 s later, which no delta can reach.
  arrivals.push_back({static_cast<uint16_t>(65000 + 600), 12000000});
  // Starts near the top so that the 8-bit count wraps: 254, 255, 0. The call advances fb by one
  // per message.
  uint8_t fb = 254;
  const auto msgs = BuildTransportLayerCC(1, 2, fb, arrivals, 400);
  ASSERT_GT(msgs.size(), 2u);
  EXPECT_EQ(fb, static_cast<uint8_t>(254 + msgs.size()));
  size_t i = 0;
  uint8_t want_fb = 254;
  for (const auto& m : msgs) {
    EXPECT_LE(m.MarshalSize(), 400u);
    EXPECT_EQ(m.fb_pkt_count, want_fb++);
    const auto st = Statuses(Read(Write(m)));
    for (const auto& s : st) {
      ASSERT_LT(i, arrivals.size());
      EXPECT_EQ(s.seq, arrivals[i].sequence_number);
      EXPECT_TRUE(s.received);
      // Rounding never accumulates: each arrival is within half a unit.
      EXPECT_LE(std::abs(s.arrival_us - arrivals[i].arrival_us), 125);
      ++i;
    }
  }
  EXPECT_EQ(i, arrivals.size());
}

TEST(Twcc, RandomLossRoundTripsThroughTheWire) {
  // The seed is fixed and the standard defines the engine's output, so the loss pattern is the
  // same in each run.
  std::mt19937 rng(7);
  std::vector<TwccArrival> arrivals;
  int64_t t = 5000000;
  for (uint16_t s = 65500, n = 0; n < 1500; ++n, ++s) {
    t += static_cast<int64_t>(rng() % 3000);
    // The loop still advances s, so a lost packet leaves a gap in the sequence numbers.
    if (rng() % 5 == 0) continue;  // lost
    // About one packet in ten is moved up to 20 ms earlier, which can put it before its
    // predecessor and so give a negative delta.
    int64_t jitter = (rng() % 10 == 0) ? -static_cast<int64_t>(rng() % 20000) : 0;
    arrivals.push_back({s, t + jitter});
  }
  uint8_t fb = 0;
  const auto msgs = BuildTransportLayerCC(9, 10, fb, arrivals);
  size_t next = 0;
  for (const auto& m : msgs) {
    for (const auto& s : Statuses(Read(Write(m)))) {
      if (!s.received) continue;
      ASSERT_LT(next, arrivals.size());
      EXPECT_EQ(s.seq, arrivals[next].sequence_number);
      EXPECT_LE(std::abs(s.arrival_us - arrivals[next].arrival_us), 125);
      ++next;
    }
  }
  EXPECT_EQ(next, arrivals.size());
}

TEST(Twcc, NegativeReferenceTimeIsSignExtended) {
  // The field has 24 bits, so -5 travels as ff ff fb and must be widened with its sign. The
  // arrival is -320000 + 250 = -319750 us.
  TwccFeedbackBuilder b(1, 2, 0, -5, 0);
  ASSERT_TRUE(b.AddReceived(0, -5 * 64000 + 250));
  const auto back = Read(Write(b.Finish()));
  EXPECT_EQ(back.reference_time, -5);
  EXPECT_EQ(Statuses(back)[0].arrival_us, -5 * 64000 + 250);
}

std::vector<uint8_t> Compound(std::vector<Packet> packets) {
  auto out = Marshal(packets);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return *out;
}

TransportLayerCC Feedback(uint16_t base, std::vector<TwccArrival> arrivals) {
  uint8_t fb = 3;
  // Callers give numbers relative to base: with base 7, an arrival numbered 3 becomes packet 10.
  for (auto& a : arrivals) a.sequence_number = static_cast<uint16_t>(a.sequence_number + base);
  auto msgs = BuildTransportLayerCC(1, 2, fb, arrivals, 0);
  EXPECT_EQ(msgs.size(), 1u);
  return msgs[0];
}

// The receive path parses every compound into the storage that earlier ones
// left behind: whatever shape came before (longer feedback, another kind at
// the same place, a refused packet half parsed), the result must be the fresh
// parse's.
TEST(Twcc, ParseIntoReusedStorageMatchesAFreshParse) {
  const auto mixed = Hex(kChromeFeedback);
  const auto small = Feedback(100, {{0, 1000}, {1, 2000}});
  const auto gappy = Feedback(7, {{0, 0}, {3, 70000}, {4, 70250}, {9, 90000}});
  ReceiverReport rr;
  rr.ssrc = 5;
  rr.reports.push_back({.ssrc = 2, .fraction_lost = 9, .total_lost = 3, .last_sequence_number = 77});
  TransportLayerNack nack{1, 2, {{.packet_id = 40, .lost_packets = 5}}};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Order matters, as each row is parsed over what the rows before it left. The refused rows have
  // three small deltas announced but two bytes present, a run word 60 01 with the reserved symbol
  // 3, and ten statuses without a chunk.
  const Case cases[] = {
      {"chrome feedback", mixed},
      {"report, then feedback", Compound({rr, small})},
      {"deltas past end", Hex("8f cd 00 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00 20 03 00 00")},
      {"feedback, then a reserved symbol",
       Compound({gappy, RawPacket{Hex("8f cd 00 05 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 00 60 01 00 00")}})},
      {"nack and report, no feedback", Compound({nack, rr})},
      {"chrome feedback after a refusal", mixed},
      {"shorter feedback", Compound({small})},
      {"two feedbacks around a report", Compound({gappy, rr, small})},
      {"chunks past end", Hex("8f cd 00 04 00 00 00 01 00 00 00 02 00 00 00 0a 00 00 00 00")},
      {"feedback with a gap", Compound({gappy})},
      {"report alone", Compound({rr})},
      {"chrome feedback last", mixed},
  };
  std::vector<Packet> storage;
  // The second round begins with the storage the last row left, so the first row meets used
  // storage too.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto fresh = Unmarshal(c.bytes);
      auto reused = UnmarshalInto(c.bytes, storage);
      ASSERT_EQ(reused.ok(), fresh.ok());
      if (!fresh.ok()) {
        EXPECT_TRUE(reused.error().Is(fresh.error())) << reused.error().message();
        continue;
      }
      ASSERT_EQ(reused->size(), fresh->size());
      for (size_t i = 0; i < fresh->size(); ++i) EXPECT_EQ((*reused)[i].index(), (*fresh)[i].index());
      auto a = Marshal(*fresh);
      auto b = Marshal(*reused);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(ToHex(*b), ToHex(*a));
      for (size_t i = 0; i < fresh->size(); ++i) {
        if (const auto* f = std::get_if<TransportLayerCC>(&(*fresh)[i])) {
          EXPECT_EQ(Statuses(std::get<TransportLayerCC>((*reused)[i])), Statuses(*f));
        }
      }
    }
  }
  // Bounded: one place per packet of the longest compound, and one per
  // feedback moved aside for another kind.
  EXPECT_LE(storage.size(), 6u);
}

TEST(Twcc, SteadyFeedbackParsesWithoutAllocating) {
  ReceiverReport rr;
  rr.ssrc = 5;
  const std::vector<std::vector<uint8_t>> flow = {
      Hex(kChromeFeedback),
      Compound({Feedback(10, {{0, 1000}, {2, 2000}, {3, 2500}, {5, 9000}})}),
      Compound({rr, Feedback(20, {{0, 0}, {1, 250}})}),
      Compound({Feedback(30, {{0, 0}, {7, 100000}})}),
  };
  std::vector<Packet> storage;
  // This pass lets the storage grow to fit the shapes in flow. The count is taken after it, so
  // three more passes over the same bytes must allocate nothing.
  for (const auto& bytes : flow) ASSERT_TRUE(UnmarshalInto(bytes, storage).ok());
  const uint64_t before = base::testing::ThreadAllocations();
  for (int i = 0; i < 3; ++i) {
    for (const auto& bytes : flow) {
      // A report's own list is made anew; this one has none.
      ASSERT_TRUE(UnmarshalInto(bytes, storage).ok());
    }
  }
  EXPECT_EQ(base::testing::ThreadAllocations() - before, 0u);
}

}  // namespace
}  // namespace rtp::rtcp
