/*
 * Checks on a manual clock when received packets turn into transport-wide feedback. The fixture
 * binds one stream that negotiated the sequence-number extension, pushes packets through the bound
 * reader and inspects what reaches a recording RTCP writer. Nothing runs in real time: reading
 * records an arrival and advancing the clock lets timers fire. A test that expects feedback must
 * therefore bind the RTCP writer and advance the clock after its reads.
 */
#include "interceptor/pkg/twcc/sender_interceptor.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "interceptor/tests/test_util.h"

namespace twcc {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::Marshal;
using interceptor::test::RecordingRTCPWriter;
using rtp::rtcp::TransportLayerCC;

constexpr uint8_t kID = 3;
constexpr uint32_t kSSRC = 55;

class TwccSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto i = NewSenderInterceptor({SendInterval(100ms)})->NewInterceptor("", clock_);
    ASSERT_TRUE(i.ok());
    interceptor_ = *i;
    interceptor::StreamInfo info;
    info.SSRC = kSSRC;
    info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kID}};
    reader_ = interceptor_->BindRemoteStream(info, feed_);
  }
  // An empty value is replaced by the number in network byte order, so 258 becomes {1, 2}; a
  // non-empty one goes in as it is, which lets a test send a malformed element. The RTP sequence
  // number stays 1 throughout, so only the extension tells arrivals apart.
  base::Result<size_t> Receive(uint16_t twcc, std::vector<uint8_t> value = {}) {
    rtp::Header h = MakeHeader(1, kSSRC);
    if (value.empty()) value = {static_cast<uint8_t>(twcc >> 8), static_cast<uint8_t>(twcc)};
    if (auto err = h.SetExtension(kID, value); err) return err;
    return interceptor::test::ReadOne(*reader_, *feed_, Marshal(h));
  }

  base::ManualClock clock_;
  std::shared_ptr<FeedReader> feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTCPWriter> rtcp_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<interceptor::RTPReader> reader_;
};

// Binding the writer alone arms no timer. The first packet arrives at 1001 ms and the second at
// 1002 ms, so nothing is due at 1100 ms and one feedback covering both goes out at 1101 ms.
TEST_F(TwccSenderTest, FeedbackStartsOneIntervalAfterTheFirstPacket) {
  interceptor_->BindRTCPWriter(rtcp_);
  clock_.Advance(1s);
  EXPECT_TRUE(rtcp_->written.empty());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(1ms);
  ASSERT_TRUE(Receive(0).ok());
  clock_.Advance(1ms);
  ASSERT_TRUE(Receive(1).ok());
  clock_.Advance(98ms);
  EXPECT_TRUE(rtcp_->written.empty());
  clock_.Advance(1ms);
  auto fb = rtcp_->All<TransportLayerCC>();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].media_ssrc, kSSRC);
  EXPECT_EQ(fb[0].packet_status_count, 2);
  // The reference time counts units of 64 ms, rounded down: 1001000 / 64000 gives 15.
  EXPECT_EQ(fb[0].reference_time, 1001 * 1000 / 64000);
  // Nothing new: nothing sent.
  clock_.Advance(100ms);
  EXPECT_EQ(rtcp_->All<TransportLayerCC>().size(), 1u);
}

// With no writer bound, an arrival must neither block the read nor leave a timer pending.
TEST_F(TwccSenderTest, ReadsNeverWaitWithoutAnRTCPWriter) {
  ASSERT_TRUE(Receive(0).ok());
  clock_.Advance(1s);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(TwccSenderTest, BadExtensionAndClose) {
  interceptor_->BindRTCPWriter(rtcp_);
  // One byte is too short for a 16-bit number, so the read itself fails. Neither this packet nor
  // the one without the element may arm the timer.
  auto n = Receive(0, {7});
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "buffer too small");
  // Packets without the element pass unrecorded.
  ASSERT_TRUE(interceptor::test::ReadOne(*reader_, *feed_, Marshal(MakeHeader(1, kSSRC))).ok());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_FALSE(interceptor_->Close());
  auto closed = Receive(1);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "interceptor is closed");
}

// Packet 0 is given up with the failed write at 100 ms. The feedback at 200 ms starts at number 1
// with a count of one, so a failed report is not repeated.
TEST_F(TwccSenderTest, WriteErrorIsLoggedAndLaterFeedbackOnlyNewArrivals) {
  interceptor_->BindRTCPWriter(rtcp_);
  ASSERT_TRUE(Receive(0).ok());
  rtcp_->fail = true;
  clock_.Advance(100ms);
  rtcp_->fail = false;
  ASSERT_TRUE(Receive(1).ok());
  clock_.Advance(100ms);
  auto fb = rtcp_->All<TransportLayerCC>();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].base_sequence_number, 1);
  EXPECT_EQ(fb[0].packet_status_count, 1);
}

TEST_F(TwccSenderTest, BusyTickIsSplitOverSeveralCompounds) {
  interceptor_->BindRTCPWriter(rtcp_);
  // 3000 arrivals in one interval need about 3 kB of feedback: more than one
  // datagram holds.
  constexpr int kPackets = 3000;
  for (int i = 0; i < kPackets; ++i) {
    ASSERT_TRUE(Receive(static_cast<uint16_t>(i)).ok());
    // Thirty steps of 1 ms put the last arrival near 30 ms; the 100 ms advance after the loop then
    // crosses the first deadline once.
    if (i % 100 == 99) clock_.Advance(1ms);  // stays within the first interval
  }
  clock_.Advance(100ms);
  ASSERT_GE(rtcp_->written.size(), 2u);
  std::vector<bool> seen(kPackets, false);
  for (const auto& compound : rtcp_->written) {
    // The limit applies to each whole compound, not to the single feedback packets in it.
    EXPECT_LE(rtp::rtcp::MarshalSize(compound), rtp::rtcp::kTwccDefaultMaxSize);
    for (const auto& p : compound) {
      const auto& fb = std::get<TransportLayerCC>(p);
      fb.ForEachStatus([&](uint16_t seq, bool received, int64_t) {
        if (received && seq < kPackets) seen[seq] = true;
      });
    }
  }
  // Splitting must lose no arrival: each number from 0 to 2999 has to be reported as received in
  // some compound.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kPackets);
}

TEST(TwccSenderFactory, DefaultIntervalIs100ms) {
  base::ManualClock clock;
  auto i = NewSenderInterceptor()->NewInterceptor("", clock);
  ASSERT_TRUE(i.ok());
  auto rtcp = std::make_shared<RecordingRTCPWriter>();
  auto feed = std::make_shared<FeedReader>();
  (*i)->BindRTCPWriter(rtcp);
  interceptor::StreamInfo info;
  info.SSRC = kSSRC;
  info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kID}};
  auto reader = (*i)->BindRemoteStream(info, feed);
  rtp::Header h = MakeHeader(1, kSSRC);
  ASSERT_FALSE(h.SetExtension(kID, std::vector<uint8_t>{0, 1}));
  ASSERT_TRUE(interceptor::test::ReadOne(*reader, *feed, Marshal(h)).ok());
  // The packet arrives at time 0, so 99 ms is the last step before the default deadline.
  clock.Advance(99ms);
  EXPECT_TRUE(rtcp->written.empty());
  clock.Advance(1ms);
  EXPECT_EQ(rtcp->written.size(), 1u);
  EXPECT_FALSE((*i)->Close());
}

TEST(TwccSenderFactory, RefusesNonPositiveInterval) {
  base::ManualClock clock;
  EXPECT_FALSE(NewSenderInterceptor({SendInterval(0ms)})->NewInterceptor("", clock).ok());
}

}  // namespace
}  // namespace twcc
