/*
 * Tests the receiver report stage at two levels. The fixture drives a whole interceptor through
 * its RTP and RTCP readers, moves a manual clock and looks at the reports written each second. The
 * ReceiverStream tests call one stream directly to check loss, highest sequence number and jitter
 * against worked figures.
 */
#include "interceptor/pkg/report/receiver_interceptor.h"

#include <gtest/gtest.h>

#include "interceptor/internal/ntp/ntp.h"
#include "interceptor/tests/test_util.h"

namespace report {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::Marshal;
using interceptor::test::RecordingRTCPWriter;
using rtp::rtcp::ReceiverReport;

constexpr uint32_t kSSRC = 4321;

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default interval, 1 s: every test below counts on reports at whole seconds.
    auto i = NewReceiverInterceptor()->NewInterceptor("", clock_);
    ASSERT_TRUE(i.ok());
    interceptor_ = *i;
    interceptor_->BindRTCPWriter(rtcp_);
    interceptor::StreamInfo info;
    info.SSRC = kSSRC;
    info.ClockRate = 90000;
    reader_ = interceptor_->BindRemoteStream(info, feed_);
    rtcp_reader_ = interceptor_->BindRTCPReader(feed_);
  }
  void Receive(uint16_t seq, uint32_t ts = 0) {
    ASSERT_TRUE(interceptor::test::ReadOne(*reader_, *feed_, Marshal(MakeHeader(seq, kSSRC, ts))).ok());
  }
  // Runs one more round and returns its only reception block. All gives every report so far, hence
  // the comparison with the count before; on a mismatch a default block is returned instead of
  // indexing a list that may be empty.
  rtp::rtcp::ReceptionReport Report() {
    size_t before = rtcp_->All<ReceiverReport>().size();
    clock_.Advance(1s);
    auto all = rtcp_->All<ReceiverReport>();
    EXPECT_EQ(all.size(), before + 1);
    if (all.size() != before + 1 || all.back().reports.size() != 1) return {};
    return all.back().reports[0];
  }

  base::ManualClock clock_;
  // One feed lies under both the RTP and the RTCP reader; ReadOne gets it together with the reader
  // that is to consume the bytes.
  std::shared_ptr<FeedReader> feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTCPWriter> rtcp_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<interceptor::RTPReader> reader_;
  std::shared_ptr<interceptor::RTCPReader> rtcp_reader_;
};

// Binding a stream is enough for a report: the round comes with every figure at zero although no
// packet was received.
TEST_F(ReceiverTest, ReportsBeforeAnyPacket) {
  auto r = Report();
  EXPECT_EQ(r.ssrc, kSSRC);
  EXPECT_EQ(r.last_sequence_number, 0u);
  EXPECT_EQ(r.fraction_lost, 0);
  EXPECT_EQ(r.total_lost, 0);
  EXPECT_EQ(r.jitter, 0u);
  EXPECT_EQ(r.last_sender_report, 0u);
  EXPECT_EQ(r.delay, 0u);
}

std::vector<uint16_t> Range(uint16_t from, uint16_t to) {
  std::vector<uint16_t> v;
  // The counter is wider than the bounds: with an upper bound of 65535, a uint16_t would wrap to 0
  // and the loop would not end.
  for (uint32_t i = from; i <= to; ++i) v.push_back(static_cast<uint16_t>(i));
  return v;
}

std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(ReceiverStream, LossAndHighestSequence) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint16_t>> rounds;  // packets before each report
    std::vector<uint8_t> want_fraction;
    std::vector<int32_t> want_total;
    std::vector<uint32_t> want_highest;
  };
  // Fractions are in 1/256, truncated: one lost of ten is 25, one of three 85, one of the 200
  // numbers from 8201 to 8400 is 1. After a wrap the highest number carries a cycle, 65536 + 1 =
  // 65537. 40002 lies 40000 ahead of 2, more than half the number range, so it counts as old and
  // the highest stays 2.
  const Case cases[] = {
      {"one lost of ten", {{1, 2, 3, 4, 6, 7, 8, 9, 10}, {}}, {25, 0}, {1, 1}, {10, 10}},
      {"wrap", {{65534, 65535, 0, 1}}, {0}, {0}, {65537}},
      {"reordered", {{1, 2, 4, 3}}, {0}, {0}, {4}},
      // Three expected (1 to 3), one lost; 2 arriving later does not undo it.
      {"late after report", {{1, 3}, {2, 4}}, {85, 0}, {1, 1}, {3, 4}},
      {"far ahead is old", {{1, 2, 40002}}, {0}, {0}, {2}},
      // 108 comes 8292 behind, past the bitmap: it must not stand in for the
      // lost 8300, which shares its bit.
      {"too late for the bitmap",
       {Range(0, 8200), Join({Range(8201, 8299), Range(8301, 8400), {108}})},
       {0, 1},
       {0, 1},
       {8200, 8400}},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    ReceiverStream s(kSSRC, 1, 90000);
    // One stream serves all rounds of a case, so a second report shows what carries over: the
    // total and the highest number do, while the fraction covers only the packets since the report
    // before.
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      for (uint16_t seq : c.rounds[i]) s.ProcessRTP(clock.Now(), seq, 0);
      auto rr = s.GenerateReport(clock.Now());
      ASSERT_EQ(rr.reports.size(), 1u);
      EXPECT_EQ(rr.reports[0].fraction_lost, c.want_fraction[i]) << c.name << " round " << i;
      EXPECT_EQ(rr.reports[0].total_lost, c.want_total[i]) << c.name << " round " << i;
      EXPECT_EQ(rr.reports[0].last_sequence_number, c.want_highest[i]) << c.name << " round " << i;
    }
  }
}

TEST(ReceiverStream, CumulativeLossStaysPositiveOnTheWire) {
  base::ManualClock clock;
  ReceiverStream s(kSSRC, 1, 90000);
  // Lose 30000 of every 32768 numbers, many times over.
  uint16_t seq = 0;
  // Each round moves 30000 ahead, under half the range and so still forward, and leaves 29999
  // numbers missing; its first packet repeats the last of the round before. 300 rounds lose
  // 8999700, more than 0x7FFFFF = 8388607, the largest value of the signed 24-bit field, where the
  // total has to stop.
  for (int round = 0; round < 300; ++round) {
    s.ProcessRTP(clock.Now(), seq, 0);
    seq = static_cast<uint16_t>(seq + 30000);
    s.ProcessRTP(clock.Now(), seq, 0);
    (void)s.GenerateReport(clock.Now());
  }
  auto rr = s.GenerateReport(clock.Now());
  EXPECT_EQ(rr.reports[0].total_lost, 0x7FFFFF);
  // Checked after a trip through the wire format too, where a count that overflowed 24 bits could
  // come back negative.
  auto bytes = rtp::rtcp::Marshal(std::vector<rtp::rtcp::Packet>{rr});
  ASSERT_TRUE(bytes.ok());
  auto back = rtp::rtcp::Unmarshal(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<ReceiverReport>((*back)[0]).reports[0].total_lost, 0x7FFFFF);
}

TEST(ReceiverStream, Jitter) {
  struct Case {
    const char* name;
    uint32_t first_ts;
    std::vector<std::pair<int, uint32_t>> packets;  // arrival ms, timestamp step
    uint32_t want;
  };
  // Steady packets arrive 20 ms apart, which at 90 kHz is 1800 ticks, just their timestamp step,
  // so they add nothing. The late one takes 40 ms, or 3600 ticks, for a step of 1800; the
  // resulting 112.5 is reported truncated.
  const Case cases[] = {
      {"steady", 1000, {{20, 1800}, {20, 1800}, {20, 1800}}, 0},
      // 20 ms of 90 kHz late: |D| = 1800, jitter 1800 / 16.
      {"one late", 1000, {{40, 1800}}, 112},
      // A timestamp wrap is a small step, not a jump of 2^32.
      {"timestamp wrap", 0xFFFFFFFFu - 1000, {{20, 1800}, {20, 1800}}, 0},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    ReceiverStream s(kSSRC, 1, 90000);
    uint32_t ts = c.first_ts;
    s.ProcessRTP(clock.Now(), 1, ts);
    uint16_t seq = 2;
    for (auto [ms, step] : c.packets) {
      clock.Advance(std::chrono::milliseconds(ms));
      // Unsigned, so the wrap case passes zero on its first step: 2^32 - 1001 + 1800 becomes 799.
      ts += step;
      s.ProcessRTP(clock.Now(), seq++, ts);
    }
    EXPECT_EQ(s.GenerateReport(clock.Now()).reports[0].jitter, c.want) << c.name;
  }
}

TEST_F(ReceiverTest, SenderReportGivesLastSRAndDelay) {
  Receive(1);
  rtp::rtcp::SenderReport sr;
  sr.ssrc = kSSRC;
  sr.ntp_time = 0x1122334455667788ULL;
  ASSERT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, interceptor::test::MarshalRTCP({sr})).ok());
  // Reports come at whole seconds from binding; put the SR 1.5 s before one.
  rtp::rtcp::ReceptionReport r;
  clock_.Advance(500ms);
  // The same report again moves the arrival time, so the delay counts from here and not from the
  // first copy.
  ASSERT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, interceptor::test::MarshalRTCP({sr})).ok());
  clock_.Advance(500ms);  // first report at 1 s, 0.5 s after the SR
  r = rtcp_->All<ReceiverReport>().back().reports[0];
  // The middle 32 bits of the 64-bit NTP time. The delay is in 1/65536 s: 0.5 s is 32768, and a
  // second later 1.5 s is 98304.
  EXPECT_EQ(r.last_sender_report, 0x33445566u);
  EXPECT_EQ(r.delay, 32768u);
  r = Report();
  EXPECT_EQ(r.delay, 98304u);
  // A sender report about a stream that is not bound changes nothing: the
  // bound stream keeps its last SR, and its delay keeps growing from it.
  sr.ssrc = 999;
  sr.ntp_time = 0x99AABBCCDDEEFF00ULL;
  ASSERT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, interceptor::test::MarshalRTCP({sr})).ok());
  r = Report();
  EXPECT_EQ(r.last_sender_report, 0x33445566u);
  EXPECT_EQ(r.delay, 163840u);  // 2.5 s
}

TEST_F(ReceiverTest, ErrorsAndClose) {
  uint8_t junk[] = {0x80};
  EXPECT_FALSE(interceptor::test::ReadOne(*reader_, *feed_, {junk, junk + 1}).ok());
  EXPECT_FALSE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, {junk, junk + 1}).ok());
  rtcp_->fail = true;
  clock_.Advance(1s);  // a failed write is logged and the next report still comes
  rtcp_->fail = false;
  EXPECT_EQ(Report().ssrc, kSSRC);
  interceptor::StreamInfo info;
  info.SSRC = kSSRC;
  interceptor_->UnbindRemoteStream(info);
  clock_.Advance(1s);
  // One in all: the failed write left no record, and the round after the unbind found no stream to
  // report on.
  EXPECT_EQ(rtcp_->All<ReceiverReport>().size(), 1u);
  EXPECT_FALSE(interceptor_->Close());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Binding a writer after Close must not bring the timer back.
  interceptor_->BindRTCPWriter(rtcp_);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST(ReceiverFactory, RefusesNonPositiveInterval) {
  base::ManualClock clock;
  // Making the option raises nothing; the error shows when the factory builds the interceptor.
  EXPECT_FALSE(NewReceiverInterceptor({ReceiverInterval(0s)})->NewInterceptor("", clock).ok());
}

}  // namespace
}  // namespace report
