/*
 * Drives the stats interceptor through its bound readers and writers and checks the figures its
 * getter returns. The fixture binds one received and one sent stream plus both RTCP directions to
 * in-memory feeds and recorders, so a test only pushes packets in or out and then asks for a
 * record by SSRC. Arrival times and NTP times come from a hand-moved clock, which makes jitter and
 * round trips exact enough to work out by hand. The last test instead records on a second thread
 * while the test thread reads, to check that each record read is consistent within itself.
 */
#include "interceptor/pkg/stats/stats_interceptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "interceptor/internal/ntp/ntp.h"
#include "interceptor/tests/test_util.h"

namespace stats {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::Marshal;
using interceptor::test::MarshalRTCP;
using interceptor::test::RecordingRTCPWriter;
using interceptor::test::RecordingRTPWriter;
namespace rtcp = rtp::rtcp;

constexpr uint32_t kRecv = 100;  // a stream this side receives
constexpr uint32_t kSent = 200;  // a stream this side sends

double Ms(base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class StatsTest : public ::testing::Test {
 protected:
  // Table-driven tests call this again for each case: it replaces the interceptor, and with it the
  // recorders, so counts start from zero. The clock, feeds and wires carry over.
  void SetUp() override {
    auto factory = NewInterceptor();
    // The callback has to be set before NewInterceptor, which calls it before returning; that is
    // why getter_ can be checked straight afterwards.
    factory->OnNewPeerConnection([this](const std::string& id, std::shared_ptr<Getter> g) {
      EXPECT_EQ(id, "pc1");
      getter_ = g;
    });
    auto i = factory->NewInterceptor("pc1", clock_);
    ASSERT_TRUE(i.ok());
    interceptor_ = *i;
    ASSERT_NE(getter_, nullptr);
    interceptor::StreamInfo recv;
    recv.SSRC = kRecv;
    // At 48000 units a second, 20 ms of audio is 960 timestamp units, the step the jitter test
    // uses.
    recv.ClockRate = 48000;
    reader_ = interceptor_->BindRemoteStream(recv, rtp_feed_);
    interceptor::StreamInfo sent;
    sent.SSRC = kSent;
    // Remote jitter is divided by this rate to give seconds.
    sent.ClockRate = 90000;
    writer_ = interceptor_->BindLocalStream(sent, wire_);
    rtcp_reader_ = interceptor_->BindRTCPReader(rtcp_feed_);
    rtcp_writer_ = interceptor_->BindRTCPWriter(rtcp_wire_);
  }
  // Marshals a packet and pulls it through the bound reader, so the interceptor sees raw bytes.
  // The ASSERT ends only this helper when it fails, not the calling test.
  void Receive(uint16_t seq, uint32_t ts = 0, uint32_t ssrc = kRecv) {
    ASSERT_TRUE(interceptor::test::ReadOne(*reader_, *rtp_feed_, Marshal(MakeHeader(seq, ssrc, ts), payload_)).ok());
  }
  void Send(uint16_t seq) {
    rtp::Header h = MakeHeader(seq, kSent);
    interceptor::Attributes a;
    ASSERT_TRUE(writer_->Write(h, payload_, a).ok());
  }
  void In(std::vector<rtcp::Packet> packets) {
    ASSERT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *rtcp_feed_, MarshalRTCP(std::move(packets))).ok());
  }
  void Out(std::vector<rtcp::Packet> packets) {
    interceptor::Attributes a;
    ASSERT_TRUE(rtcp_writer_->Write(packets, a).ok());
  }
  // An SSRC without a recorder fails the test but yields an empty record, so the caller can go on
  // without dereferencing nothing.
  Stats Get(uint32_t ssrc) {
    auto s = getter_->Get(ssrc);
    EXPECT_TRUE(s.has_value());
    return s.value_or(Stats{});
  }
  static rtcp::ReceiverReport RR(std::vector<rtcp::ReceptionReport> blocks) {
    rtcp::ReceiverReport rr;
    // The reporter's SSRC matches neither stream, so a report can reach a recorder only through
    // its blocks.
    rr.ssrc = 9;
    rr.reports = std::move(blocks);
    return rr;
  }

  // Declared before interceptor_, so it is destroyed after it: the interceptor holds a reference
  // to the clock.
  base::ManualClock clock_;
  // Four bytes of payload after a 12-byte header make each packet 16 bytes, the factor in the byte
  // checks below.
  std::vector<uint8_t> payload_{1, 2, 3, 4};
  std::shared_ptr<FeedReader> rtp_feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<FeedReader> rtcp_feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTPWriter> wire_ = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<RecordingRTCPWriter> rtcp_wire_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<Getter> getter_;
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<interceptor::RTPReader> reader_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
  std::shared_ptr<interceptor::RTCPReader> rtcp_reader_;
  std::shared_ptr<interceptor::RTCPWriter> rtcp_writer_;
};

TEST_F(StatsTest, InboundCounts) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint64_t want_received;
    int64_t want_lost;
  };
  // Lost is the span from first to highest sequence number, less the packets received. For the
  // gap, 10 to 13 spans 4 and 3 arrived, so 1 is lost; for the duplicate, 5 to 6 spans 2 and 3
  // arrived, giving -1. The wrap case counts 0 and 1 as 65536 and 65537.
  const Case cases[] = {
      {"gap", {10, 11, 13}, 3, 1},
      {"gap filled late", {10, 11, 13, 12}, 4, 0},
      {"wrap", {65534, 65535, 0, 1}, 4, 0},
      {"duplicate", {5, 6, 6}, 3, -1},
  };
  for (const auto& c : cases) {
    SetUp();
    for (uint16_t s : c.seqs) Receive(s);
    auto in = Get(kRecv).InboundRTPStreamStats;
    EXPECT_EQ(in.PacketsReceived, c.want_received) << c.name;
    EXPECT_EQ(in.PacketsLost, c.want_lost) << c.name;
    EXPECT_EQ(in.HeaderBytesReceived, 12 * c.seqs.size()) << c.name;
    // BytesReceived includes the header, unlike the payload-only meaning the name might suggest.
    EXPECT_EQ(in.BytesReceived, 16 * c.seqs.size()) << c.name;
  }
}

TEST_F(StatsTest, OtherSSRCAndGetBeforeAnyPacket) {
  // Binding alone creates the recorder, so a silent stream gives zeros while an unbound SSRC gives
  // nothing.
  auto zero = Get(kRecv);
  EXPECT_EQ(zero.InboundRTPStreamStats.PacketsReceived, 0u);
  EXPECT_FALSE(zero.InboundRTPStreamStats.LastPacketReceivedTimestamp.has_value());
  EXPECT_FALSE(getter_->Get(12345).has_value());
  // A packet with a foreign SSRC on the bound reader must not count towards the stream.
  Receive(1, 0, 999);
  EXPECT_EQ(Get(kRecv).InboundRTPStreamStats.PacketsReceived, 0u);
}

TEST_F(StatsTest, Jitter) {
  struct Case {
    const char* name;
    uint32_t first_ts;
    int late_ms;
    double want;
  };
  // Jitter moves by a sixteenth of the change in transit time: 20 ms late is 960 units, and 960 /
  // 16 = 60. In the wrap case the timestamp goes from 4294966795 to 459 on the first step, which
  // must still count as 960 forward.
  const Case cases[] = {
      {"on time", 1000, 0, 0},
      {"one 20 ms late", 1000, 20, 60},
      {"timestamp wrap", 0xFFFFFFFFu - 500, 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    uint32_t ts = c.first_ts;
    Receive(1, ts);
    // Two evenly spaced packets keep jitter at 0, so the fourth packet alone decides the result.
    for (uint16_t s = 2; s <= 3; ++s) {
      clock_.Advance(20ms);
      ts += 960;
      Receive(s, ts);
    }
    clock_.Advance(20ms + std::chrono::milliseconds(c.late_ms));
    ts += 960;
    Receive(4, ts);
    EXPECT_DOUBLE_EQ(Get(kRecv).InboundRTPStreamStats.Jitter, c.want) << c.name;
  }
}

TEST_F(StatsTest, OutboundAndFeedbackCounts) {
  Send(7);
  Send(8);
  auto out = Get(kSent).OutboundRTPStreamStats;
  EXPECT_EQ(out.PacketsSent, 2u);
  EXPECT_EQ(out.BytesSent, 32u);
  EXPECT_EQ(out.HeaderBytesSent, 24u);
  In({rtcp::TransportLayerNack{1, kSent, {{7, 0}}}, rtcp::PictureLossIndication{1, kSent},
      rtcp::FullIntraRequest{1, kSent, {{kSent, 1}}}});
  // Direction picks the record: feedback read from the peer counts as outbound on the stream it
  // names, feedback written here counts as inbound.
  Out({rtcp::TransportLayerNack{1, kRecv, {{3, 0}}}, rtcp::PictureLossIndication{1, kRecv}});
  out = Get(kSent).OutboundRTPStreamStats;
  EXPECT_EQ(out.NACKCount, 1u);
  EXPECT_EQ(out.PLICount, 1u);
  EXPECT_EQ(out.FIRCount, 1u);
  auto in = Get(kRecv).InboundRTPStreamStats;
  EXPECT_EQ(in.NACKCount, 1u);
  EXPECT_EQ(in.PLICount, 1u);
  // Nothing crossed over between the two streams.
  EXPECT_EQ(Get(kRecv).OutboundRTPStreamStats.NACKCount, 0u);
  EXPECT_EQ(Get(kSent).InboundRTPStreamStats.NACKCount, 0u);
}

TEST_F(StatsTest, ReceiverReportBlocks) {
  // The first number sent is the base for deriving how many packets the peer received.
  Send(1000);
  // The loss fraction is in 256ths, so 64 gives 0.25, and a jitter of 900 at 90000 units a second
  // gives 0.01 s. It is placed second in the report, so the block must be found by SSRC and not by
  // position.
  rtcp::ReceptionReport mine{kSent, 64, 3, 1009, 900, 0, 0};
  rtcp::ReceptionReport other{kRecv, 128, 50, 70000, 1, 0, 0};
  In({RR({other, mine})});
  auto ri = Get(kSent).RemoteInboundRTPStreamStats;
  EXPECT_DOUBLE_EQ(ri.FractionLost, 0.25);
  EXPECT_DOUBLE_EQ(ri.Jitter, 0.01);
  EXPECT_EQ(ri.PacketsLost, 3);
  EXPECT_EQ(ri.PacketsReceived, 7u);  // 1009 - 3 - 1000 + 1
  // Both round-trip fields of the block are zero, so no measurement is made.
  EXPECT_EQ(ri.RoundTripTimeMeasurements, 0u);
  // Each recorder took only its own block.
  EXPECT_EQ(Get(kRecv).RemoteInboundRTPStreamStats.PacketsLost, 50);

  // A negative cumulative loss (more duplicates than losses) must not wrap the
  // derived count; nor may a report that claims more losses than packets.
  rtcp::ReceptionReport dup{kSent, 0, -2, 1001, 0, 0, 0};
  // From 1000 to 1001 is 2 packets, and a loss of -2 raises the count to 4.
  In({RR({dup})});
  EXPECT_EQ(Get(kSent).RemoteInboundRTPStreamStats.PacketsLost, -2);
  EXPECT_EQ(Get(kSent).RemoteInboundRTPStreamStats.PacketsReceived, 4u);
  rtcp::ReceptionReport absurd{kSent, 0, 5000, 1001, 0, 0, 0};
  // 2 packets less 5000 lost would be negative; the unsigned count stops at 0.
  In({RR({absurd})});
  EXPECT_EQ(Get(kSent).RemoteInboundRTPStreamStats.PacketsReceived, 0u);
}

TEST_F(StatsTest, RoundTripFromSenderReports) {
  Send(1);
  std::vector<uint64_t> sent;
  for (int i = 0; i < 6; ++i) {
    rtcp::SenderReport sr;
    sr.ssrc = kSent;
    sr.ntp_time = ntp::ToNTP(clock_.WallNow());
    sent.push_back(sr.ntp_time);
    Out({sr});
    // No step after the sixth report, so sent[5] is exactly as old as the advance that follows.
    if (i < 5) clock_.Advance(1s);
  }
  // Answered by the newest: 600 ms after it, 500 ms of which the peer held it.
  clock_.Advance(600ms);
  auto block = [&](uint64_t ntp_time, uint32_t dlsr) {
    // The delay is in units of 1/65536 s, so 32768 means half a second. The middle 32 bits of the
    // NTP time are what identifies the sender report being answered.
    return rtcp::ReceptionReport{kSent, 0, 0, 1, 0, ntp::Middle32(ntp_time), dlsr};
  };
  In({RR({block(sent[5], 32768)})});
  auto ri = Get(kSent).RemoteInboundRTPStreamStats;
  EXPECT_EQ(ri.RoundTripTimeMeasurements, 1u);
  EXPECT_NEAR(Ms(ri.RoundTripTime), 100, 0.01);
  EXPECT_EQ(ri.TotalRoundTripTime, ri.RoundTripTime);
  // Only the last five are kept: the first cannot be matched any more.
  In({RR({block(sent[0], 32768)})});
  // No delay or no LSR: nothing to measure.
  In({RR({block(sent[5], 0)}), RR({block(0, 32768)})});
  // Still 1 after the three reports above: none of them added a measurement.
  EXPECT_EQ(Get(kSent).RemoteInboundRTPStreamStats.RoundTripTimeMeasurements, 1u);
  // The oldest of the five still is: sent 4.6 s ago, held 0.5 s.
  In({RR({block(sent[1], 32768)})});
  ri = Get(kSent).RemoteInboundRTPStreamStats;
  EXPECT_EQ(ri.RoundTripTimeMeasurements, 2u);
  EXPECT_NEAR(Ms(ri.RoundTripTime), 4100, 0.01);
}

TEST_F(StatsTest, RemoteOutboundFromSenderAndExtendedReports) {
  Receive(1);
  for (uint32_t i = 1; i <= 3; ++i) {
    rtcp::SenderReport sr;
    sr.ssrc = kRecv;
    sr.packet_count = 10 * i;
    sr.octet_count = 1000 * i;
    sr.ntp_time = ntp::ToNTP(clock_.WallNow());
    In({sr});
  }
  auto ro = Get(kRecv).RemoteOutboundRTPStreamStats;
  EXPECT_EQ(ro.ReportsSent, 3u);
  // The sender's totals are cumulative, so the last report replaces the earlier ones: 30, not 10 +
  // 20 + 30.
  EXPECT_EQ(ro.PacketsSent, 30u);
  EXPECT_EQ(ro.BytesSent, 3000u);
  ASSERT_TRUE(ro.RemoteTimeStamp.has_value());

  // Our receiver reference time, answered 300 ms later with 100 ms of delay.
  rtcp::ExtendedReport rrtr;
  rrtr.sender_ssrc = kRecv;
  uint64_t ref = ntp::ToNTP(clock_.WallNow());
  rrtr.reports.push_back(rtcp::ReceiverReferenceTimeReportBlock{ref});
  // Writing the report out is what makes the recorder remember the reference time that the reply
  // below is matched against.
  Out({rrtr});
  clock_.Advance(300ms);
  rtcp::ExtendedReport dlrr;
  dlrr.sender_ssrc = kRecv;
  // 6554 / 65536 s is about 100 ms, so the round trip is 300 - 100 = 200 ms.
  dlrr.reports.push_back(rtcp::DLRRReportBlock{{{kRecv, ntp::Middle32(ref), 6554}}});
  // The PLI after the extended report in the same compound is still counted.
  In({RR({}), dlrr, rtcp::PictureLossIndication{1, kRecv}});
  ro = Get(kRecv).RemoteOutboundRTPStreamStats;
  EXPECT_EQ(ro.RoundTripTimeMeasurements, 1u);
  EXPECT_NEAR(Ms(ro.RoundTripTime), 200, 0.1);
  EXPECT_EQ(Get(kRecv).OutboundRTPStreamStats.PLICount, 1u);
}

TEST_F(StatsTest, BadPacketsStillTravelAndCloseFreezesFigures) {
  // Two bytes are too short for either an RTP or an RTCP header. The read must still succeed, and
  // the count of 1 further down shows the junk was not recorded.
  uint8_t junk[] = {0x80, 96};
  EXPECT_TRUE(interceptor::test::ReadOne(*reader_, *rtp_feed_, {junk, junk + 2}).ok());
  EXPECT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *rtcp_feed_, {junk, junk + 2}).ok());
  Receive(1);
  EXPECT_FALSE(interceptor_->Close());
  // After Close packets still pass through, as the one written to the wire shows, but the figures
  // stay as they were.
  Receive(2);
  Send(1);
  EXPECT_EQ(Get(kRecv).InboundRTPStreamStats.PacketsReceived, 1u);
  EXPECT_EQ(Get(kSent).OutboundRTPStreamStats.PacketsSent, 0u);
  EXPECT_EQ(wire_->written.size(), 1u);
}

// The loop records while another thread reads: every record read must be one
// moment of its stream, whatever packet it falls between, and the reader sees
// the last figures without any help from the writer.
TEST_F(StatsTest, ReadersOnOtherThreadsSeeWholeRecordsAndCatchUp) {
  constexpr uint32_t kPackets = 20000;
  struct Invariant {
    const char* name;
    uint32_t ssrc;
    std::function<bool(const Stats&)> holds;
  };
  // Each received packet skips one number, and each receiver report the
  // remote side sends about kSent carries its count in every field.
  const Invariant invariants[] = {
      {"received bytes", kRecv,
       [](const Stats& s) {
         const auto& in = s.InboundRTPStreamStats;
         return in.BytesReceived == 16 * in.PacketsReceived && in.HeaderBytesReceived == 12 * in.PacketsReceived;
       }},
      {"received loss", kRecv,
       [](const Stats& s) {
         const auto& in = s.InboundRTPStreamStats;
         // After n packets numbered 0, 2, 4 and so on, the span is 2n - 1, so n - 1 are lost.
         // Before the first packet that formula would give -1, hence the separate case.
         return in.PacketsReceived == 0 ? in.PacketsLost == 0 && !in.LastPacketReceivedTimestamp
                                        : in.PacketsLost == static_cast<int64_t>(in.PacketsReceived) - 1 &&
                                              in.LastPacketReceivedTimestamp.has_value();
       }},
      {"sent bytes", kSent,
       [](const Stats& s) {
         const auto& out = s.OutboundRTPStreamStats;
         return out.BytesSent == 16 * out.PacketsSent && out.HeaderBytesSent == 12 * out.PacketsSent;
       }},
      {"remote report", kSent,
       [](const Stats& s) {
         const auto& ri = s.RemoteInboundRTPStreamStats;
         // A report carries jitter n * 90000, which the clock rate turns back into n seconds, and
         // the fraction carries n % 256. A record mixing two reports would break one of the
         // equalities; the all-zero record before any report satisfies both.
         return ri.Jitter == static_cast<double>(ri.PacketsLost) &&
                ri.FractionLost * 256 == static_cast<double>(ri.PacketsLost % 256);
       }},
  };
  // Joined however the test ends.
  std::jthread loop([this] {
    for (uint32_t i = 0; i < kPackets; ++i) {
      // The highest number is 39998, so the sequence never wraps.
      Receive(static_cast<uint16_t>(2 * i));
      Send(static_cast<uint16_t>(i));
      if (i % 8 == 0) {
        const auto n = static_cast<int32_t>(i);
        In({RR({rtcp::ReceptionReport{kSent, static_cast<uint8_t>(n % 256), n, 0, static_cast<uint32_t>(n) * 90000, 0,
                                      0}})});
      }
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  uint64_t reads = 0;
  bool caught_up = false;
  while (!caught_up && std::chrono::steady_clock::now() < deadline) {
    for (const auto& inv : invariants) {
      // Each check looks at one record only, because records of the same SSRC may be a packet
      // apart.
      auto s = getter_->Get(inv.ssrc);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(inv.holds(*s)) << inv.name << " after " << reads << " reads";
    }
    ++reads;
    // The final counts must become visible although nothing is recorded after the last packet; the
    // deadline keeps a missing update from hanging the test.
    caught_up = getter_->Get(kRecv)->InboundRTPStreamStats.PacketsReceived == kPackets &&
                getter_->Get(kSent)->OutboundRTPStreamStats.PacketsSent == kPackets;
  }
  EXPECT_TRUE(caught_up);
}

}  // namespace
}  // namespace stats
