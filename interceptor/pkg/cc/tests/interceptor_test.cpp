/*
 * Checks the congestion-control stage from the outside: that the default factory yields a working
 * send-side estimator, that failures while building a stage are reported and cleaned up, and that
 * the bound hooks reach the estimator. The first test runs the real estimator on a manual clock,
 * so pacing happens only when the clock is advanced. The others inject a fake that records its
 * calls and returns a chosen error.
 */
#include "interceptor/pkg/cc/interceptor.h"

#include <gtest/gtest.h>

#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "interceptor/tests/test_util.h"

namespace cc {
namespace {

using interceptor::test::FeedReader;
using interceptor::test::RecordingRTPWriter;

// AddStream hands the writer back unwrapped so that a test can compare pointers. WriteRTCP logs
// the batch size before returning fail, so a refused batch is recorded too.
class FakeEstimator final : public BandwidthEstimator {
 public:
  std::shared_ptr<interceptor::RTPWriter> AddStream(const interceptor::StreamInfo& info,
                                                    std::shared_ptr<interceptor::RTPWriter> writer) override {
    added.push_back(info.SSRC);
    return writer;
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  BitrateUpdate GetLatestUpdate() override { return {}; }
  StatsMap GetStats() override { return {}; }
  void SetTargetBitrateChangedChan(std::shared_ptr<BitrateUpdateQueue>) override {}
  base::Error WriteRTCP(interceptor::RTCPPackets packets, interceptor::Attributes&) override {
    batches.push_back(packets.size());
    return fail;
  }
  std::vector<uint32_t> added;
  std::vector<size_t> batches;
  int closes = 0;
  base::Error fail;
};

// Two packets in one compound, which is why a parsed batch is expected to have size 2.
std::vector<uint8_t> ReceiverReport() {
  std::vector<rtp::rtcp::Packet> p = {rtp::rtcp::ReceiverReport{}, rtp::rtcp::PictureLossIndication{1, 2}};
  return *rtp::rtcp::Marshal(p);
}

TEST(CCInterceptorTest, DefaultFactoryMakesASendSideEstimator) {
  base::ManualClock clock;
  auto f = NewInterceptor();
  std::vector<std::string> ids;
  std::shared_ptr<BandwidthEstimator> told;
  f->OnNewPeerConnection([&](std::string_view id, std::shared_ptr<BandwidthEstimator> e) {
    ids.emplace_back(id);
    told = e;
  });
  auto i = f->NewInterceptor("pc-1", clock);
  ASSERT_TRUE(i.ok());
  ASSERT_EQ(ids, std::vector<std::string>{"pc-1"});
  // Fatal on failure because told is dereferenced right after; a null pointer here means the
  // callback got another kind of estimator.
  ASSERT_NE(std::dynamic_pointer_cast<gcc::SendSideBWE>(told), nullptr);
  EXPECT_EQ(told->GetLatestUpdate().Estimate, 10000);
  // Its default pacer is a leaky bucket: packets leave on the pacing tick.
  interceptor::StreamInfo audio;
  audio.SSRC = 5;
  auto wire = std::make_shared<RecordingRTPWriter>();
  auto w = (*i)->BindLocalStream(audio, wire);
  rtp::Header h;
  h.ssrc = 5;
  interceptor::Attributes a;
  ASSERT_TRUE(w->Write(h, {}, a).ok());
  EXPECT_TRUE(wire->written.empty());
  clock.Advance(std::chrono::milliseconds(5));
  EXPECT_EQ(wire->written.size(), 1u);

  // Once closed, every RTCP read through the stage fails.
  auto feed = std::make_shared<FeedReader>();
  auto reader = (*i)->BindRTCPReader(feed);
  // An error converts to true when set, so EXPECT_FALSE means that Close succeeded.
  EXPECT_FALSE((*i)->Close());
  // The datagram is well formed, so the failure below comes from the closed estimator and not from
  // parsing.
  feed->Push(ReceiverReport());
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes ra;
  auto n = reader->Read(buf, ra);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "SendSideBwe closed");
}

TEST(CCInterceptorTest, FactoryFailures) {
  base::ManualClock clock;
  const base::Error bweErr = base::Error::New("no estimator");
  auto failing = NewInterceptor([&](base::Scheduler&) -> base::Result<std::shared_ptr<BandwidthEstimator>> { return bweErr; });
  // Shared by both halves of the test and checked once at the end, so it covers a failing factory
  // as well as a failing option.
  bool told = false;
  failing->OnNewPeerConnection([&](std::string_view, std::shared_ptr<BandwidthEstimator>) { told = true; });
  auto i = failing->NewInterceptor("x", clock);
  ASSERT_FALSE(i.ok());
  EXPECT_TRUE(i.error().Is(bweErr));

  auto fake = std::make_shared<FakeEstimator>();
  const base::Error optErr = base::Error::New("bad option");
  int laterOptionRuns = 0;
  // Three options: the first succeeds, the second fails, and the third only counts its runs, to
  // show that the loop stops at the first error.
  auto f = NewInterceptor([&](base::Scheduler&) -> base::Result<std::shared_ptr<BandwidthEstimator>> { return std::shared_ptr<BandwidthEstimator>(fake); },
                          {[](Interceptor&) { return base::Error(); }, [&](Interceptor&) { return optErr; },
                           [&](Interceptor&) {
                             ++laterOptionRuns;
                             return base::Error();
                           }});
  f->OnNewPeerConnection([&](std::string_view, std::shared_ptr<BandwidthEstimator>) { told = true; });
  auto j = f->NewInterceptor("y", clock);
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(j.error().Is(optErr));
  EXPECT_EQ(laterOptionRuns, 0);
  EXPECT_FALSE(told);
  // The estimator made for the failed stage is not left running.
  EXPECT_EQ(fake->closes, 1);
}

TEST(CCInterceptorTest, HooksFeedTheEstimator) {
  base::ManualClock clock;
  auto fake = std::make_shared<FakeEstimator>();
  auto f = NewInterceptor([&](base::Scheduler&) -> base::Result<std::shared_ptr<BandwidthEstimator>> { return std::shared_ptr<BandwidthEstimator>(fake); });
  auto i = f->NewInterceptor("z", clock);
  ASSERT_TRUE(i.ok());
  interceptor::StreamInfo info;
  info.SSRC = 77;
  auto wire = std::make_shared<RecordingRTPWriter>();
  // The stage returns whatever the estimator's AddStream returned; with the fake that is the very
  // same writer.
  EXPECT_EQ((*i)->BindLocalStream(info, wire), wire);
  EXPECT_EQ(fake->added, std::vector<uint32_t>{77});

  auto feed = std::make_shared<FeedReader>();
  auto reader = (*i)->BindRTCPReader(feed);
  std::vector<uint8_t> buf(1500);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    base::Error estimatorErr;
    bool ok;
  };
  const base::Error refused = base::Error::New("refused");
  // The last datagram is three bytes long, shorter than the four-byte RTCP header, so it fails in
  // the parser and never reaches the fake.
  const std::vector<Case> cases = {
      {"a compound reaches the estimator parsed", ReceiverReport(), {}, true},
      {"an estimator error fails the read", ReceiverReport(), refused, false},
      {"a compound that does not parse fails the read", {0x81, 0xC9, 0x00}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake and one reader serve all cases, so the record and the error to return are set anew
    // before the read.
    fake->batches.clear();
    fake->fail = c.estimatorErr;
    feed->Push(c.datagram);
    // Fresh attributes per read, so that nothing stored for one datagram can be seen by the next.
    interceptor::Attributes a;
    auto n = reader->Read(buf, a);
    EXPECT_EQ(n.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*n, c.datagram.size());
      EXPECT_EQ(fake->batches, std::vector<size_t>{2});
    }
    // The estimator's own error must come through the reader with its identity kept, not just some
    // failure.
    if (c.estimatorErr) {
      EXPECT_TRUE(n.error().Is(c.estimatorErr));
    }
  }
  // Closing the stage must close the estimator exactly once.
  EXPECT_FALSE((*i)->Close());
  EXPECT_EQ(fake->closes, 1);
}

}  // namespace
}  // namespace cc
