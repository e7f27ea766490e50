#include "interceptor/pkg/twcc/recorder.h"

#include <gtest/gtest.h>

namespace twcc {
namespace {

using rtp::rtcp::RunLengthChunk;
using rtp::rtcp::StatusVectorChunk;
using rtp::rtcp::TransportLayerCC;

struct Arrival {
  uint16_t seq;
  int64_t us;
};

std::vector<TransportLayerCC> Build(Recorder& r, std::initializer_list<Arrival> arrivals) {
  for (const auto& a : arrivals) r.Record(99, a.seq, a.us);
  return r.BuildFeedbackPacket();
}

// (sequence number, received) of every status of the messages.
std::vector<std::pair<uint16_t, bool>> Statuses(const std::vector<TransportLayerCC>& msgs) {
  std::vector<std::pair<uint16_t, bool>> out;
  for (const auto& m : msgs) m.ForEachStatus([&](uint16_t s, bool got, int64_t) { out.push_back({s, got}); });
  return out;
}

TEST(Recorder, ThreePacketsOneMessage) {
  Recorder r(5);
  auto msgs = Build(r, {{0, 1000}, {1, 2000}, {2, 3000}});
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m.sender_ssrc, 5u);
  EXPECT_EQ(m.media_ssrc, 99u);
  EXPECT_EQ(m.base_sequence_number, 0);
  EXPECT_EQ(m.packet_status_count, 3);
  EXPECT_EQ(m.reference_time, 0);
  EXPECT_EQ(m.fb_pkt_count, 0);
  ASSERT_EQ(m.packet_chunks.size(), 1u);
  const auto* run = std::get_if<RunLengthChunk>(&m.packet_chunks[0]);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->symbol, rtp::rtcp::kTwccSmallDelta);
  EXPECT_EQ(run->run_length, 3);
  ASSERT_EQ(m.recv_deltas.size(), 3u);
  for (const auto& d : m.recv_deltas) EXPECT_EQ(d.delta_us, 1000);
  // 20 + 2 + 3 bytes, padded to 28.
  EXPECT_EQ(m.MarshalSize(), 28u);
  auto bytes = rtp::rtcp::Marshal(std::vector<rtp::rtcp::Packet>{m});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ((*bytes)[0] & 0x20, 0x20);  // padding flag
  EXPECT_EQ((*bytes)[3], 6);            // length in words minus one
  EXPECT_TRUE(r.BuildFeedbackPacket().empty());
}

TEST(Recorder, GapIsAStatusVector) {
  Recorder r(5);
  auto msgs = Build(r, {{10, 1000}, {13, 2000}});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].base_sequence_number, 10);
  EXPECT_EQ(msgs[0].packet_status_count, 4);
  ASSERT_EQ(msgs[0].packet_chunks.size(), 1u);
  const auto* v = std::get_if<StatusVectorChunk>(&msgs[0].packet_chunks[0]);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->two_bit);
  EXPECT_EQ(v->symbols, (rtp::rtcp::StatusSymbols{1, 0, 0, 1}));
}

TEST(Recorder, Cases) {
  struct Case {
    const char* name;
    std::vector<std::vector<Arrival>> rounds;  // arrivals before each build
    std::vector<size_t> want_messages;          // per build
    std::vector<std::vector<std::pair<uint16_t, bool>>> want_statuses;
  };
  const Case cases[] = {
      {"duplicate adds nothing", {{{1, 1000}, {1, 5000}, {2, 2000}}}, {1}, {{{1, true}, {2, true}}}},
      {"wrap", {{{65535, 1000}, {0, 2000}, {2, 3000}}}, {1}, {{{65535, true}, {0, true}, {1, false}, {2, true}}}},
      // A late number fewer than 32768 behind is reported again from there.
      {"late arrival", {{{5, 1000}, {7, 2000}}, {{6, 3000}}}, {1, 1}, {{{5, true}, {6, false}, {7, true}}, {{6, true}, {7, true}}}},
      // More than 8.19175 s between two packets: the second starts a new message.
      {"delta too large", {{{1, 1000}, {2, 9'000'000}}}, {2}, {{{1, true}, {2, true}}}},
      // 32768 or more beyond the newest drops all that came before.
      {"far jump", {{{1, 1000}}, {{40000, 2000}, {40001, 3000}}}, {1, 1}, {{{1, true}}, {{40000, true}, {40001, true}}}},
  };
  for (const auto& c : cases) {
    Recorder r(5);
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      for (const auto& a : c.rounds[i]) r.Record(99, a.seq, a.us);
      auto msgs = r.BuildFeedbackPacket();
      EXPECT_EQ(msgs.size(), c.want_messages[i]) << c.name << " build " << i;
      EXPECT_EQ(Statuses(msgs), c.want_statuses[i]) << c.name << " build " << i;
    }
  }
}

// Packet 6 is lost from a range that was reported, then turns up d behind its
// neighbours. Within the 500 ms back window the range is still held, so the next
// build repeats it with 6 received; past it the old arrivals are gone and only
// 6 and what came after are known.
TEST(Recorder, LateArrivalWithinTheBackWindow) {
  struct Case {
    const char* name;
    int64_t behind_us;
    bool neighbours_kept;
  };
  const Case cases[] = {
      {"60 ms", 60'000, true},
      {"250 ms", 250'000, true},
      {"490 ms", 490'000, true},
      {"700 ms", 700'000, false},
  };
  for (const auto& c : cases) {
    Recorder r(5);
    constexpr int64_t kStart = 1'000'000;  // culling starts only after 500 ms
    for (uint16_t seq = 1; seq <= 10; ++seq) {
      if (seq != 6) r.Record(99, seq, kStart + seq * 1000);
    }
    ASSERT_EQ(r.BuildFeedbackPacket().size(), 1u) << c.name;
    const int64_t now = kStart + 10'000 + c.behind_us;
    r.Record(99, 11, now);
    r.Record(99, 6, now + 1000);
    std::vector<std::pair<uint16_t, bool>> want;
    for (uint16_t seq = 6; seq <= 11; ++seq) want.push_back({seq, seq == 6 || seq == 11 || c.neighbours_kept});
    EXPECT_EQ(Statuses(r.BuildFeedbackPacket()), want) << c.name;
  }
}

TEST(Recorder, SplitMessageHasItsOwnReferenceTime) {
  Recorder r(5);
  auto msgs = Build(r, {{1, 1000}, {2, 9'000'000}});
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].reference_time, 0);
  EXPECT_EQ(msgs[1].reference_time, 9'000'000 / 64000);
  EXPECT_EQ(msgs[1].base_sequence_number, 2);
  EXPECT_EQ(msgs[0].fb_pkt_count, 0);
  EXPECT_EQ(msgs[1].fb_pkt_count, 1);
}

TEST(Recorder, FeedbackCountWraps) {
  Recorder r(5);
  std::vector<uint8_t> counts;
  for (int i = 0; i < 258; ++i) {
    r.Record(99, static_cast<uint16_t>(i), 1000 + i * 1000);
    for (const auto& m : r.BuildFeedbackPacket()) counts.push_back(m.fb_pkt_count);
  }
  ASSERT_EQ(counts.size(), 258u);
  EXPECT_EQ(counts[255], 255);
  EXPECT_EQ(counts[256], 0);
  EXPECT_EQ(counts[257], 1);
}

TEST(Recorder, LongLossStaysSmallAndLargeBurstsSplit) {
  Recorder r(5);
  auto msgs = Build(r, {{0, 1000}, {10000, 2000}});
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].packet_status_count, 10001);
  EXPECT_LT(msgs[0].MarshalSize(), 40u);
  // Thousands of packets with large deltas do not fit one datagram: the builder
  // splits them so that each message stays under the path MTU.
  Recorder big(5);
  int64_t t = 1000;
  for (int i = 0; i < 3000; ++i) {
    t += (i % 2 == 0) ? 70'000 : -60'000;  // alternating large deltas
    big.Record(99, static_cast<uint16_t>(i), t);
  }
  auto many = big.BuildFeedbackPacket();
  ASSERT_GT(many.size(), 1u);
  size_t statuses = 0;
  for (const auto& m : many) {
    EXPECT_LE(m.MarshalSize(), rtp::rtcp::kTwccDefaultMaxSize);
    statuses += m.packet_status_count;
  }
  EXPECT_EQ(statuses, 3000u);
}

}  // namespace
}  // namespace twcc
