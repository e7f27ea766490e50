// When the report rounds of both report stages run: not at all while the
// connection has nothing to report on (an idle participant must not wake for
// them; a sender report waits for the stream's first packet), and
// once a stream comes, on the beat that began when the RTCP writer was bound.
#include <gtest/gtest.h>

#include <functional>

#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/tests/test_util.h"

namespace report {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::RecordingRTCPWriter;
using interceptor::test::RecordingRTPWriter;

constexpr uint32_t kSSRC = 99;

struct Stage {
  const char* name;
  std::function<std::shared_ptr<interceptor::Interceptor>(base::ManualClock&)> make;
  // Binds the stream (and gives a sender report something to say).
  std::function<void(interceptor::Interceptor&, base::ManualClock&)> bind;
  std::function<size_t(RecordingRTCPWriter&)> reports;
};

interceptor::StreamInfo Info() {
  interceptor::StreamInfo info;
  info.SSRC = kSSRC;
  info.ClockRate = 90000;
  return info;
}

std::vector<Stage> Stages() {
  auto feed = std::make_shared<FeedReader>();
  auto wire = std::make_shared<RecordingRTPWriter>();
  return {
      {"receiver reports",
       [](base::ManualClock& c) { return *NewReceiverInterceptor()->NewInterceptor("", c); },
       [feed](interceptor::Interceptor& i, base::ManualClock&) { i.BindRemoteStream(Info(), feed); },
       [](RecordingRTCPWriter& w) { return w.All<rtp::rtcp::ReceiverReport>().size(); }},
      {"sender reports",
       [](base::ManualClock& c) { return *NewSenderInterceptor()->NewInterceptor("", c); },
       [wire](interceptor::Interceptor& i, base::ManualClock& clock) {
         auto w = i.BindLocalStream(Info(), wire);
         // A stream that has sent nothing has nothing to report.
         EXPECT_EQ(clock.PendingTimers(), 0u);
         rtp::Header h = MakeHeader(1, kSSRC, 0);
         std::vector<uint8_t> payload(100);
         interceptor::Attributes a;
         ASSERT_TRUE(w->Write(h, payload, a).ok());
       },
       [](RecordingRTCPWriter& w) { return w.All<rtp::rtcp::SenderReport>().size(); }},
  };
}

TEST(ReportRounds, WaitForTheFirstStreamAndKeepTheBeatOfTheBind) {
  for (const Stage& stage : Stages()) {
    SCOPED_TRACE(stage.name);
    base::ManualClock clock;
    auto rtcp = std::make_shared<RecordingRTCPWriter>();
    auto i = stage.make(clock);
    i->BindRTCPWriter(rtcp);
    EXPECT_EQ(clock.PendingTimers(), 0u) << "no stream, no timer";
    clock.Advance(10s + 300ms);
    EXPECT_EQ(stage.reports(*rtcp), 0u);

    stage.bind(*i, clock);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(699ms);
    EXPECT_EQ(stage.reports(*rtcp), 0u);
    clock.Advance(1ms);  // 11 s after the bind
    EXPECT_EQ(stage.reports(*rtcp), 1u);
    clock.Advance(1s);
    EXPECT_EQ(stage.reports(*rtcp), 2u);
    EXPECT_FALSE(i->Close());
    EXPECT_EQ(clock.PendingTimers(), 0u);
  }
}

TEST(ReportRounds, StreamsBoundBeforeTheWriterAreReportedOneIntervalAfterIt) {
  for (const Stage& stage : Stages()) {
    SCOPED_TRACE(stage.name);
    base::ManualClock clock;
    auto rtcp = std::make_shared<RecordingRTCPWriter>();
    auto i = stage.make(clock);
    stage.bind(*i, clock);
    clock.Advance(400ms);
    i->BindRTCPWriter(rtcp);
    clock.Advance(999ms);
    EXPECT_EQ(stage.reports(*rtcp), 0u);
    clock.Advance(1ms);
    EXPECT_EQ(stage.reports(*rtcp), 1u);
    EXPECT_FALSE(i->Close());
  }
}

TEST(ReportRounds, NoRoundsStartAfterClose) {
  for (const Stage& stage : Stages()) {
    SCOPED_TRACE(stage.name);
    base::ManualClock clock;
    auto rtcp = std::make_shared<RecordingRTCPWriter>();
    auto i = stage.make(clock);
    i->BindRTCPWriter(rtcp);
    EXPECT_FALSE(i->Close());
    stage.bind(*i, clock);
    EXPECT_EQ(clock.PendingTimers(), 0u);
    clock.Advance(3s);
    EXPECT_EQ(stage.reports(*rtcp), 0u);
  }
}

}  // namespace
}  // namespace report
