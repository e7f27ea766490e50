/*
 * Checks how sent packets are remembered and then matched with a peer's feedback. The history
 * tests drive adds and lookups directly and compare the outcome with evictions worked out by hand
 * or with a simple list model. The adapter tests first record packets through OnSent, then build
 * feedback by hand and check the acknowledgements that come back; the order matters, since a
 * packet not yet recorded cannot match. Each test builds its own history or adapter, so no state
 * passes between tests.
 */
#include "interceptor/internal/cc/feedback_adapter.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

#include "interceptor/internal/ntp/ntp.h"

namespace cc::internal {
namespace {

using namespace std::chrono_literals;
using rtp::rtcp::CCFeedbackMetricBlock;
using rtp::rtcp::CCFeedbackReport;
using rtp::rtcp::RecvDelta;
using rtp::rtcp::RunLengthChunk;
using rtp::rtcp::StatusVectorChunk;
using rtp::rtcp::TransportLayerCC;

constexpr uint8_t kExt = 3;
// Well away from zero, so a departure that was never filled in cannot pass for this one.
const base::TimePoint kT0 = base::TimePoint(1000s);

// The transport-wide number goes in as two bytes, high byte first. The RTP sequence number runs 7
// ahead of it, so a record filed under the wrong number shows up: 65534 gets RTP number 5.
rtp::Header TwccHeader(uint16_t twcc, uint32_t ssrc = 1111) {
  rtp::Header h;
  h.ssrc = ssrc;
  h.sequence_number = static_cast<uint16_t>(twcc + 7);
  const uint8_t v[2] = {static_cast<uint8_t>(twcc >> 8), static_cast<uint8_t>(twcc)};
  EXPECT_FALSE(h.SetExtension(kExt, v));
  return h;
}

rtp::Header PlainHeader(uint16_t seq, uint32_t ssrc) {
  rtp::Header h;
  h.ssrc = ssrc;
  h.sequence_number = seq;
  return h;
}

RecvDelta Small(int64_t us) { return {rtp::rtcp::kTwccSmallDelta, us}; }

// Arrival relative to the first reference of the adapter's time base.
base::Duration Rel(const Acknowledgment& a, int32_t ref) {
  // The reference counts units of 64 ms, so with ref 10 an arrival 640.25 ms past the origin gives
  // 250 us.
  return a.Arrival - base::TimePoint(kTransportCCArrivalOrigin + ref * 64ms);
}

TEST(FeedbackAdapterTest, OnSentRecordsByKind) {
  FeedbackAdapter f;
  rtp::Header h = TwccHeader(5);
  ASSERT_FALSE(f.OnSent(kT0, h, 1000, kExt));
  ASSERT_FALSE(f.OnSent(kT0 + 1ms, PlainHeader(77, 2222), 160, 0));

  TransportLayerCC fb;
  fb.base_sequence_number = 5;
  fb.packet_status_count = 1;
  fb.packet_chunks = {RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 1}};
  fb.recv_deltas = {Small(250)};
  auto acks = f.OnTransportCCFeedback(kT0, fb);
  ASSERT_TRUE(acks.ok());
  ASSERT_EQ(acks->size(), 1u);
  const Acknowledgment& a = (*acks)[0];
  EXPECT_EQ(a.SequenceNumber, 5);
  EXPECT_EQ(a.ActualSSRC, 1111u);
  EXPECT_EQ(a.SSRC, 0u);
  // 12-byte header + 4-byte extension block word + element rounded to 4.
  EXPECT_EQ(a.Size, static_cast<int64_t>(h.MarshalSize()) + 1000);
  EXPECT_EQ(h.MarshalSize(), 20u);
  EXPECT_EQ(a.Departure, kT0);
  EXPECT_EQ(Rel(a, 0), 250us);

  CCFeedbackReport r;
  // Offsets count 1/1024 s back from the report time, so 512 is half a second.
  r.report_blocks = {{2222, 77, {CCFeedbackMetricBlock{true, 2, 512}}}};
  auto audio = f.OnRFC8888Feedback(kT0, r);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].SSRC, 2222u);
  EXPECT_EQ(audio[0].ActualSSRC, 2222u);
  EXPECT_EQ(audio[0].Size, 160);  // payload only
  EXPECT_EQ(audio[0].ECN, 2);
  EXPECT_EQ(audio[0].Departure, kT0 + 1ms);
}

// Refusal has three triggers here: no extension at all, one under another ID, and one under the
// right ID that is too short to hold a 16-bit number.
TEST(FeedbackAdapterTest, MissingTransportWideExtensionIsRefused) {
  FeedbackAdapter f;
  rtp::Header none = PlainHeader(1, 1);
  EXPECT_TRUE(f.OnSent(kT0, none, 10, kExt).Is(ErrMissingTransportCCExtension()));
  rtp::Header other = TwccHeader(1);
  EXPECT_TRUE(f.OnSent(kT0, other, 10, kExt + 1).Is(ErrMissingTransportCCExtension()));
  rtp::Header shortExt = PlainHeader(1, 1);
  const uint8_t one[1] = {9};
  ASSERT_FALSE(shortExt.SetExtension(kExt, one));
  EXPECT_EQ(f.OnSent(kT0, shortExt, 10, kExt).message(), "missing transport layer cc header extension");
}

TEST(FeedbackHistoryTest, EvictsOldestAndReplacesInPlace) {
  FeedbackHistory h(kFeedbackHistorySize);
  auto ack = [](uint32_t ssrc, uint16_t seq) {
    Acknowledgment a;
    a.SSRC = ssrc;
    a.SequenceNumber = seq;
    return a;
  };
  for (uint16_t i = 0; i < 250; ++i) h.add({0, i}, ack(0, i));
  EXPECT_EQ(h.len(), 250u);
  // Re-adding key 0 makes it the newest, so key 1 is the next to go.
  Acknowledgment replaced = ack(0, 0);
  replaced.Size = 42;
  // The key is already present, so the count must stay at 250 and nothing may be evicted.
  h.add({0, 0}, replaced);
  EXPECT_EQ(h.len(), 250u);
  h.add({0, 250}, ack(0, 250));
  ASSERT_TRUE(h.get({0, 0}));
  EXPECT_EQ(h.get({0, 0})->Size, 42);
  EXPECT_FALSE(h.get({0, 1}));
  // What a sent packet's record holds comes back whole.
  Acknowledgment sent = ack(7, 9);
  sent.ActualSSRC = 0xFEEDBEEF;
  sent.Size = int64_t{1} << 40;
  sent.Departure = base::TimePoint(std::chrono::nanoseconds(123456789));
  sent.ECN = 2;
  FeedbackHistory one(1);
  one.add({7, 9}, sent);
  // Whole equality works only because Arrival was left unset and the SSRC and sequence number
  // equal the key; the history stores none of these three from the record.
  EXPECT_EQ(one.get({7, 9}), sent);
  // RFC 8888 records take places from the same capacity.
  for (uint16_t i = 0; i < 10; ++i) h.add({5, i}, ack(5, i));
  // Before the ten adds the order was 2 to 249, then 0, then 250, so exactly 2 to 11 had to make
  // room.
  EXPECT_EQ(h.len(), 250u);
  for (uint16_t i = 2; i < 12; ++i) EXPECT_FALSE(h.get({0, i})) << i;
  EXPECT_TRUE(h.get({0, 12}));
  EXPECT_TRUE(h.get({5, 3}));
  // A long run of adds and evictions keeps the index consistent.
  for (uint32_t i = 0; i < 100000; ++i) h.add({i % 3, static_cast<uint16_t>(i * 7)}, ack(i % 3, static_cast<uint16_t>(i * 7)));
  // No key comes twice within the run, as i % 3 and i * 7 mod 65536 repeat together only after
  // 196608 steps. The last 250 steps are therefore exactly what must remain, and the step before
  // them must be gone.
  EXPECT_EQ(h.len(), 250u);
  for (uint32_t i = 100000 - 250; i < 100000; ++i) {
    const auto a = h.get({i % 3, static_cast<uint16_t>(i * 7)});
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->SequenceNumber, static_cast<uint16_t>(i * 7));
  }
  EXPECT_FALSE(h.get({(100000 - 251) % 3, static_cast<uint16_t>((100000 - 251) * 7)}));

  // Transport-wide numbers far apart that share their index place, evicted
  // and replaced in every order.
  FeedbackHistory small(3);
  // Numbers a multiple of 4096 apart agree in their low twelve bits. 6 is the place beside 5,
  // where linear probing puts an entry that finds 5 taken, so erasing one entry can affect the
  // chain of another.
  const uint16_t apart[] = {5, 5 + 4096, 5 + 8192, 6, 5 + 4096, 5 + 12288, 5, 6 + 4096};
  std::vector<uint16_t> newest;  // the model: newest last
  for (uint16_t seq : apart) {
    small.add({0, seq}, ack(0, seq));
    // Dropping an earlier copy first makes a re-added number the newest: after 5, 4101, 8197, 6
    // and 4101 again, the next to go is 8197.
    std::erase(newest, seq);
    newest.push_back(seq);
    if (newest.size() > 3) newest.erase(newest.begin());
    // Absent numbers are looked up as well, since a badly repaired probe chain can lose a live
    // entry or leave a dead one reachable.
    for (uint16_t other : apart) {
      const bool kept = std::find(newest.begin(), newest.end(), other) != newest.end();
      EXPECT_EQ(small.get({0, other}).has_value(), kept) << seq << " " << other;
    }
  }
}

// Against a plain list: in-order runs that wrap (transport-wide and per-SSRC
// streams at different rates, whose index blocks sweep past each other),
// re-added keys and stray keys, in histories small and large.
TEST(FeedbackHistoryTest, MatchesAListModel) {
  // Size 1 evicts on every new key, and 17, 250 and 1000 are not powers of two, so the limit is
  // tested apart from any rounding of the storage.
  for (size_t size : {size_t{1}, size_t{17}, kFeedbackHistorySize, size_t{1000}}) {
    SCOPED_TRACE(size);
    FeedbackHistory h(size);
    std::list<FeedbackHistoryKey> order;  // newest first
    std::map<std::pair<uint32_t, uint16_t>, int64_t> model;
    auto add = [&](FeedbackHistoryKey key, int64_t value) {
      Acknowledgment a;
      a.SSRC = key.ssrc;
      a.SequenceNumber = key.sequenceNumber;
      a.Size = value;
      h.add(key, a);
      if (model.count({key.ssrc, key.sequenceNumber})) order.remove(key);
      order.push_front(key);
      model[{key.ssrc, key.sequenceNumber}] = value;
      if (order.size() > size) {
        model.erase({order.back().ssrc, order.back().sequenceNumber});
        order.pop_back();
      }
    };
    // A fixed seed makes every run take the same steps, so a failing step number can be
    // reproduced.
    std::mt19937 rng(7);
    // Next number per stream, with index 0 for the transport-wide one. 65000 and 65530 start close
    // to the top, so those two wrap early.
    uint16_t seq[4] = {65000, 100, 40000, 65530};
    for (int i = 0; i < 60000; ++i) {
      const uint32_t r = rng() % 100;
      if (r < 60) {
        add({0, seq[0]++}, i);
      } else if (r < 90) {
        const uint32_t ssrc = 1 + r % 3;  // bursts of 2, 3 and 4: three rates
        // The factor keeps the SSRC non-zero, which sends these records to the hashed index rather
        // than the transport-wide one.
        for (uint32_t k = 0; k <= ssrc; ++k) add({ssrc * 0x10001u, seq[ssrc]++}, i);
      } else if (r < 95 && !order.empty()) {
        auto it = order.begin();
        std::advance(it, rng() % order.size());
        // The key must be passed by value: add removes this very list node before it pushes the
        // key to the front, so a reference would dangle. The negative value tells the replacement
        // from the record it replaced.
        add(*it, -i);
      } else {
        add({static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng())}, i);
      }
      ASSERT_EQ(h.len(), order.size()) << i;
      // Comparing every record at every step would be slow, so it happens at each 997th step and
      // throughout the last 99.
      if (i % 997 == 0 || i > 59900) {
        for (const auto& [key, value] : model) {
          const auto a = h.get({key.first, key.second});
          ASSERT_TRUE(a) << i << " " << key.first << "/" << key.second;
          ASSERT_EQ(a->Size, value) << i;
        }
        // This number has exactly size newer ones in its stream: with seq[0] at 300 and size 17 it
        // is 282, followed by 283 to 299. It is normally evicted, but a re-added or stray key can
        // bring it back, so the model decides.
        EXPECT_EQ(h.get({0, static_cast<uint16_t>(seq[0] - size - 1)}).has_value(),
                  model.count({0, static_cast<uint16_t>(seq[0] - size - 1)}) > 0)
            << i;
      }
    }
  }
}

TEST(FeedbackAdapterTest, TransportWideFeedbackTable) {
  struct Case {
    const char* name;
    uint16_t base;
    uint16_t count;
    std::vector<rtp::rtcp::PacketStatusChunk> chunks;
    std::vector<RecvDelta> deltas;
    // Per record: sequence number, whether it matched a sent packet, arrival
    // relative to the reference (negative: not received).
    std::vector<std::tuple<uint16_t, bool, int64_t>> want;
  };
  // Deltas add up across chunks, and a status of "not received" uses none. In the first case 1000,
  // 500 and 250 give arrivals at 1000, 1500 and 1750, with packet 0 skipped. In the second, unsent
  // 99 still uses 250, so 100 arrives at 500.
  const std::vector<Case> cases = {
      {"run length then vector, wrapping", 65534, 4,
       {RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 2}, StatusVectorChunk{false, {0, 1}}},
       {Small(1000), Small(500), Small(250)},
       {{65534, true, 1000}, {65535, true, 1500}, {0, true, -1}, {1, true, 1750}}},
      {"unknown sequence numbers still consume their deltas", 99, 3,
       {StatusVectorChunk{true, {1, 1, 1}}},
       {Small(250), Small(250), Small(250)},
       {{0, false, -1}, {100, true, 500}, {101, true, 750}}},
      {"empty run-length chunk gives nothing", 100, 1,
       {RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 0}, RunLengthChunk{rtp::rtcp::kTwccNotReceived, 1}},
       {},
       {{100, true, -1}}},
      {"padding statuses past the count describe no packet", 100, 2,
       {StatusVectorChunk{false, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}},
       {Small(250), Small(250)},
       {{100, true, 250}, {101, true, 500}}},
      {"negative delta", 100, 2,
       {RunLengthChunk{rtp::rtcp::kTwccLargeDelta, 2}},
       {RecvDelta{rtp::rtcp::kTwccLargeDelta, 8000}, RecvDelta{rtp::rtcp::kTwccLargeDelta, -2000}},
       {{100, true, 8000}, {101, true, 6000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackAdapter f;
    // 99 is left out on purpose, as the unknown packet of the second case.
    for (uint32_t s : {65534u, 65535u, 0u, 1u, 100u, 101u}) {
      rtp::Header h = TwccHeader(static_cast<uint16_t>(s));
      ASSERT_FALSE(f.OnSent(kT0, h, 100, kExt));
    }
    TransportLayerCC fb;
    fb.base_sequence_number = c.base;
    fb.packet_status_count = c.count;
    fb.reference_time = 10;
    fb.packet_chunks = c.chunks;
    fb.recv_deltas = c.deltas;
    auto acks = f.OnTransportCCFeedback(kT0, fb);
    ASSERT_TRUE(acks.ok()) << acks.error().message();
    ASSERT_EQ(acks->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& [seq, known, arrivalUs] = c.want[i];
      const Acknowledgment& a = (*acks)[i];
      if (!known) {
        EXPECT_EQ(a, Acknowledgment{}) << i;
        continue;
      }
      EXPECT_EQ(a.SequenceNumber, seq) << i;
      // A lost packet still yields its sent record, with only the arrival missing.
      if (arrivalUs < 0) {
        EXPECT_FALSE(a.Received()) << i;
      } else {
        EXPECT_EQ(Rel(a, 10), std::chrono::microseconds(arrivalUs)) << i;
      }
    }
  }
}

// Three packets are reported as received with only two deltas. Nothing was sent beforehand, so the
// error cannot depend on the history.
TEST(FeedbackAdapterTest, FeedbackShortOfDeltasIsInvalid) {
  FeedbackAdapter f;
  TransportLayerCC fb;
  fb.base_sequence_number = 1;
  fb.packet_status_count = 3;
  fb.packet_chunks = {RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 3}};
  fb.recv_deltas = {Small(250), Small(250)};
  auto acks = f.OnTransportCCFeedback(kT0, fb);
  ASSERT_FALSE(acks.ok());
  EXPECT_TRUE(acks.error().Is(ErrInvalidFeedback()));
  EXPECT_EQ(acks.error().message(), "invalid feedback");
}

TEST(FeedbackAdapterTest, ReferenceTimeWrapKeepsArrivalsRunningForward) {
  FeedbackAdapter f;
  for (uint16_t s = 0; s < 4; ++s) {
    rtp::Header h = TwccHeader(s);
    ASSERT_FALSE(f.OnSent(kT0, h, 100, kExt));
  }
  auto feedback = [&](uint16_t seq, int32_t ref) {
    TransportLayerCC fb;
    fb.base_sequence_number = seq;
    fb.packet_status_count = 1;
    fb.reference_time = ref;
    fb.packet_chunks = {RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 1}};
    // With a zero delta the arrival is the reference time itself, so differences between results
    // show the unwrapping alone.
    fb.recv_deltas = {Small(0)};
    auto acks = f.OnTransportCCFeedback(kT0, fb);
    EXPECT_TRUE(acks.ok());
    return (*acks)[0].Arrival;
  };
  // The packet library may hand the 24-bit field over sign-extended.
  const base::TimePoint a = feedback(0, 0x7FFFFF);
  const base::TimePoint b = feedback(1, -0x800000);  // 0x800000
  // This step is 0x7FFFFF units, just under half of the 24-bit range, so it still reads as a move
  // forward.
  const base::TimePoint c = feedback(2, -1);         // 0xFFFFFF
  const base::TimePoint d = feedback(3, 0);          // wrapped
  EXPECT_EQ(b - a, 64ms);
  EXPECT_EQ(d - c, 64ms);
  // The three steps add up to 1 + 0x7FFFFF + 1 units.
  EXPECT_EQ(d - a, 0x800001 * 64ms);
  EXPECT_NE(d, base::TimePoint{});
}

TEST(FeedbackAdapterTest, RFC8888Feedback) {
  FeedbackAdapter f;
  for (uint16_t s = 10; s < 13; ++s) ASSERT_FALSE(f.OnSent(kT0, PlainHeader(s, 42), 100, 0));
  CCFeedbackReport r;
  r.report_timestamp = 0x00018000;  // 1.5 s after the NTP epoch
  // Blocks count up from the first sequence number, so these four describe 10 to 13. The offset
  // 1024 is one second before the report time.
  r.report_blocks = {{42, 10, {{true, 1, 1024}, {false, 3, 0}, {true, 0, 0}, {true, 0, 0}}},
                     {43, 10, {{true, 0, 0}}}};
  auto acks = f.OnRFC8888Feedback(kT0, r);
  // Sequence 13 and SSRC 43 were never sent: nothing stands in for them.
  ASSERT_EQ(acks.size(), 3u);
  const base::TimePoint ref = RFC8888ReportTime(r.report_timestamp);
  // The report carries the middle 32 bits of an NTP timestamp; shifting by 16 puts them back in
  // place with the lowest fraction bits zero.
  EXPECT_EQ(ref.time_since_epoch(), ntp::ToTime(uint64_t{0x00018000} << 16).time_since_epoch());
  EXPECT_EQ(acks[0].Arrival, ref - 1s);
  EXPECT_EQ(acks[0].ECN, 1);
  EXPECT_FALSE(acks[1].Received());
  // The block said 3, but the mark of a packet that did not arrive is not taken over.
  EXPECT_EQ(acks[1].ECN, 0);
  EXPECT_EQ(acks[2].Arrival, ref);
}

TEST(AcknowledgmentTest, String) {
  Acknowledgment a;
  a.SequenceNumber = 12;
  a.Size = 1200;
  a.Departure = base::TimePoint(1500ms + 999us);
  a.Arrival = base::TimePoint(2s);
  // Times print as whole milliseconds, cut rather than rounded: 1500.999 ms shows as 1500.
  EXPECT_EQ(a.String(), "ACK:\n\tTWCC:\t12\n\tSIZE:\t1200\n\tDEPARTURE:\t1500\n\tARRIVAL:\t2000\n");
}

}  // namespace
}  // namespace cc::internal
