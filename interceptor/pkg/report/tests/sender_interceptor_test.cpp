/*
 * Tests the sender report stage with a manual clock. In the fixture, packets written to a bound
 * stream come back as counts and timestamps in the reports recorded each second, while the Pairing
 * test calls one SenderStream directly to see which packet the RTP time is carried forward from.
 * The last tests cover binding again, unbinding, a failing writer below and closing.
 */
#include "interceptor/pkg/report/sender_interceptor.h"

#include <gtest/gtest.h>

#include "interceptor/internal/ntp/ntp.h"
#include "interceptor/tests/test_util.h"

namespace report {
namespace {

using namespace std::chrono_literals;
using interceptor::test::MakeHeader;
using interceptor::test::RecordingRTCPWriter;
using interceptor::test::RecordingRTPWriter;
using rtp::rtcp::SenderReport;

constexpr uint32_t kSSRC = 777;

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default interval, 1 s: every test below counts on reports at whole seconds.
    auto i = NewSenderInterceptor()->NewInterceptor("", clock_);
    ASSERT_TRUE(i.ok());
    interceptor_ = *i;
    interceptor_->BindRTCPWriter(rtcp_);
    writer_ = Bind(kSSRC);
  }
  std::shared_ptr<interceptor::RTPWriter> Bind(uint32_t ssrc) {
    interceptor::StreamInfo info;
    info.SSRC = ssrc;
    info.ClockRate = 90000;
    return interceptor_->BindLocalStream(info, wire_);
  }
  // Writes through whatever writer_ holds at the time, so a test that binds again has to store the
  // new writer there for its packets to reach the new stream.
  void Send(uint16_t seq, uint32_t ts, size_t payload_size = 100) {
    rtp::Header h = MakeHeader(seq, kSSRC, ts);
    std::vector<uint8_t> payload(payload_size);
    interceptor::Attributes a;
    ASSERT_TRUE(writer_->Write(h, payload, a).ok());
  }
  std::vector<SenderReport> Reports() { return rtcp_->All<SenderReport>(); }

  base::ManualClock clock_;
  std::shared_ptr<RecordingRTCPWriter> rtcp_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<RecordingRTPWriter> wire_ = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
};

TEST_F(SenderTest, NoReportBeforeTheFirstPacket) {
  clock_.Advance(3s);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SenderTest, CountsAndTimestamps) {
  clock_.Advance(400ms);
  for (uint16_t s = 1; s <= 5; ++s) Send(s, 90000);
  clock_.Advance(600ms);  // report at 1 s, 0.6 s after the pairing
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ssrc, kSSRC);
  EXPECT_EQ(r[0].packet_count, 5u);
  // Payload bytes only, 5 * 100; the RTP headers are left out.
  EXPECT_EQ(r[0].octet_count, 500u);
  EXPECT_EQ(r[0].rtp_time, 90000u + 54000u);
  EXPECT_EQ(r[0].ntp_time, ntp::ToNTP(clock_.WallNow()));
  EXPECT_TRUE(r[0].reports.empty());
}

TEST(SenderStream, Pairing) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, uint32_t>> packets;  // sequence, timestamp; sent 10 ms apart
    base::Duration report_after;                           // after the last packet
    uint32_t want_rtp_time;
  };
  // The expected time is the paired timestamp plus 90 ticks per elapsed millisecond, so 500 ms
  // adds 45000. In the second case the pairing stays with packet 10, sent 10 ms earlier, and 510
  // ms adds 45900. In the third, 2^32 - 296 + 9000 wraps to 8704.
  const Case cases[] = {
      {"newest pairs", {{10, 1000}, {11, 2000}}, 500ms, 2000 + 45000},
      // An older packet leaves the pairing alone (its time included).
      {"older ignored", {{10, 1000}, {9, 500}}, 500ms, 1000 + 45900},
      {"wraps", {{1, 0xFFFFFFFFu - 295}}, 100ms, 8704},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    SenderStream s(kSSRC, 90000);
    for (size_t i = 0; i < c.packets.size(); ++i) {
      if (i > 0) clock.Advance(10ms);
      s.ProcessRTP(clock.Now(), c.packets[i].first, c.packets[i].second, 1);
    }
    clock.Advance(c.report_after);
    auto sr = s.GenerateReport(clock.Now(), clock.WallNow());
    ASSERT_TRUE(sr.has_value()) << c.name;
    EXPECT_EQ(sr->rtp_time, c.want_rtp_time) << c.name;
    // The out-of-order packet counts as sent even though it does not move the pairing.
    EXPECT_EQ(sr->packet_count, c.packets.size()) << c.name;
  }
}

TEST_F(SenderTest, RebindStartsOverAndUnbindStops) {
  Send(1, 0);
  // The second bind puts a fresh stream in the map under the same SSRC, so the packet sent before
  // is in no report and the round writes one report, not two.
  writer_ = Bind(kSSRC);
  Send(2, 0);
  clock_.Advance(1s);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].packet_count, 1u);
  interceptor::StreamInfo info;
  info.SSRC = kSSRC;
  interceptor_->UnbindLocalStream(info);
  clock_.Advance(1s);
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(SenderTest, CountsEvenWhenTheWriteFailsAndStopsAtClose) {
  auto failing = interceptor::MakeRTPWriter([](rtp::Header&, std::span<const uint8_t>, interceptor::Attributes&) {
    return base::Result<size_t>(base::Error::New("down"));
  });
  interceptor::StreamInfo info;
  info.SSRC = kSSRC;
  info.ClockRate = 90000;
  // Takes the place of the stream bound in SetUp, which has the same SSRC. The stream counts a
  // packet before passing it down, so the error from below does not undo the count.
  writer_ = interceptor_->BindLocalStream(info, failing);
  rtp::Header h = MakeHeader(1, kSSRC, 0);
  interceptor::Attributes a;
  EXPECT_FALSE(writer_->Write(h, {}, a).ok());
  clock_.Advance(1s);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_EQ(Reports()[0].packet_count, 1u);
  EXPECT_FALSE(interceptor_->Close());
  clock_.Advance(1s);
  EXPECT_EQ(Reports().size(), 1u);
}

}  // namespace
}  // namespace report
