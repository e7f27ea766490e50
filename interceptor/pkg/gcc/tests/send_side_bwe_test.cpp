#include "interceptor/pkg/gcc/send_side_bwe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>

#include "interceptor/tests/test_util.h"

namespace gcc {
namespace {

using namespace std::chrono_literals;
using interceptor::test::MakeHeader;
using interceptor::test::RecordingRTPWriter;
using rtp::rtcp::Packet;

constexpr uint8_t kExt = 5;
constexpr uint32_t kVideo = 1111, kRtx = 2222, kAudio = 3333;

interceptor::StreamInfo Video() {
  interceptor::StreamInfo info;
  info.SSRC = kVideo;
  info.SSRCRetransmission = kRtx;
  info.RTPHeaderExtensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1},
                              {std::string(interceptor::kTransportCCURI), kExt}};
  return info;
}
interceptor::StreamInfo Audio() {
  interceptor::StreamInfo info;
  info.SSRC = kAudio;
  return info;
}

// Captures the estimator's log lines.
class LogCapture {
 public:
  LogCapture() {
    interceptor::SetLogSink([this](std::string_view, interceptor::LogLevel level, std::string_view m) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(level, m);
    });
  }
  ~LogCapture() { interceptor::SetLogSink(nullptr); }
  // The counts of the error lines "<text> (skipped=N)", in order; -1 for a
  // line that starts with text but has another form or level.
  std::vector<int> Skipped(std::string_view text) {
    std::lock_guard lock(mu_);
    std::vector<int> counts;
    for (const auto& [level, line] : lines_) {
      if (!std::string_view(line).starts_with(text)) continue;
      int n = -1;
      if (level == interceptor::LogLevel::kError &&
          std::sscanf(line.c_str() + text.size(), " (skipped=%d)", &n) != 1) {
        n = -1;
      }
      counts.push_back(n);
    }
    return counts;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<interceptor::LogLevel, std::string>> lines_;
};

class SendSideBWETest : public ::testing::Test {
 protected:
  void Make(std::vector<SendSideBWEOption> extra = {}) {
    std::vector<SendSideBWEOption> opts = {SendSideBWEInitialBitrate(1000000), SendSideBWEPacer(NewNoOpPacer()),
                                           SendSideBWEAcksListener(acks_)};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto b = NewSendSideBWE(clock_, std::move(opts));
    ASSERT_TRUE(b.ok());
    bwe_ = *b;
    bwe_->SetTargetBitrateChangedChan(updates_);
    video_ = bwe_->AddStream(Video(), wire_);
    audio_ = bwe_->AddStream(Audio(), wire_);
  }
  void SetUp() override { Make(); }

  base::Error SendVideo(uint16_t twcc, uint32_t ssrc = kVideo, size_t payload = 1000) {
    rtp::Header h = MakeHeader(static_cast<uint16_t>(twcc + 100), ssrc);
    const uint8_t v[2] = {static_cast<uint8_t>(twcc >> 8), static_cast<uint8_t>(twcc)};
    EXPECT_FALSE(h.SetExtension(kExt, v));
    std::vector<uint8_t> p(payload);
    interceptor::Attributes a;
    auto n = video_->Write(h, p, a);
    return n.ok() ? base::Error() : n.error();
  }
  base::Error Feed(std::vector<Packet> packets) {
    interceptor::Attributes a;
    return bwe_->WriteRTCP(packets, a);
  }
  // Feedback for consecutive numbers from base; arrivals in µs of the peer's
  // clock, negative for lost.
  static Packet Twcc(uint16_t base, std::vector<int64_t> arrivalsUs) {
    int32_t ref = 0;
    for (int64_t t : arrivalsUs) {
      if (t >= 0) {
        ref = static_cast<int32_t>(t / rtp::rtcp::kTwccReferenceUnitUs);
        break;
      }
    }
    rtp::rtcp::TwccFeedbackBuilder b(1, kVideo, base, ref, 0);
    for (size_t i = 0; i < arrivalsUs.size(); ++i) {
      if (arrivalsUs[i] >= 0) {
        EXPECT_TRUE(b.AddReceived(static_cast<uint16_t>(base + i), arrivalsUs[i]));
      }
    }
    return b.Finish();
  }

  base::ManualClock clock_;
  std::shared_ptr<AcksQueue> acks_ = std::make_shared<AcksQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<cc::BitrateUpdateQueue> updates_ = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<RecordingRTPWriter> wire_ = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<SendSideBWE> bwe_;
  std::shared_ptr<interceptor::RTPWriter> video_, audio_;
};

TEST(SendSideBWEDefaultsTest, BeforeAnyFeedback) {
  base::ManualClock clock;
  auto b = NewSendSideBWE(clock);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->GetLatestUpdate(), (cc::BitrateUpdate{10000, 0, {0, 0ns}}));
  auto stats = (*b)->GetStats();
  EXPECT_EQ(std::get<int64_t>(stats["lossTargetBitrate"]), 0);
  EXPECT_EQ(std::get<double>(stats["averageLoss"]), 0.0);
  EXPECT_EQ(std::get<int64_t>(stats["delayTargetBitrate"]), 0);
  EXPECT_EQ(std::get<double>(stats["delayMeasurement"]), 0.0);
  EXPECT_EQ(std::get<std::string>(stats["usage"]), "overuse");
  EXPECT_EQ(std::get<std::string>(stats["state"]), "increase");
  EXPECT_EQ(stats.size(), 8u);
  EXPECT_FALSE((*b)->Close());
}

TEST(SendSideBWEDefaultsTest, FailingOptionAbortsConstruction) {
  base::ManualClock clock;
  const base::Error bad = base::Error::New("bad option");
  auto b = NewSendSideBWE(clock, {SendSideBWEMaxBitrate(1), [&](SendSideBWE&) { return bad; }});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(bad));
}

TEST_F(SendSideBWETest, StreamWriterRecordsAndRefuses) {
  ASSERT_FALSE(SendVideo(7));
  // A video packet that lost its sequence number is refused, not sent.
  rtp::Header bare = MakeHeader(1, kVideo);
  interceptor::Attributes a;
  auto n = video_->Write(bare, {}, a);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(cc::internal::ErrMissingTransportCCExtension()));
  EXPECT_EQ(wire_->written.size(), 1u);
  // A retransmission on the RTX SSRC goes through the same stream writer.
  ASSERT_FALSE(SendVideo(8, kRtx));
  EXPECT_EQ(wire_->written.size(), 2u);

  clock_.Advance(50ms);
  ASSERT_FALSE(Feed({Twcc(7, {1000, 2000}), rtp::rtcp::ReceiverReport{}}));
  auto list = acks_->TryPop();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].SSRC, kVideo);
  EXPECT_EQ((*list)[1].SSRC, kRtx);
  EXPECT_EQ((*list)[0].Size, 20 + 1000);  // header with its extension block, payload
  EXPECT_EQ((*list)[1].Arrival - (*list)[0].Arrival, 1ms);
  EXPECT_FALSE(acks_->TryPop().has_value());
}

TEST_F(SendSideBWETest, RoundTripTimeFromFeedback) {
  // Four groups 10 ms apart are needed for the first update to carry the RTT.
  for (uint16_t i = 0; i < 5; ++i) {
    ASSERT_FALSE(SendVideo(i));
    clock_.Advance(10ms);
  }
  clock_.Advance(50ms);  // now: 100 ms after the first send
  // Send time is the latest arrival (55 ms). Packets 0 to 2: 65 ms each;
  // packet 4: 60 - 0 = 60 ms; the smallest wins.
  ASSERT_FALSE(Feed({Twcc(0, {20000, 30000, 40000, -1, 55000})}));
  // All lost: leaves the round trip alone.
  ASSERT_FALSE(SendVideo(5));
  ASSERT_FALSE(Feed({Twcc(5, {-1})}));
  auto u = bwe_->GetLatestUpdate();
  ASSERT_GT(u.Estimate, 0);
  auto pushed = updates_->TryPop();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->Stats.RTT, 60ms);
  EXPECT_EQ(u.Stats.RTT, 60ms);
}

// Without SendSideBWEMaxBitrate the delay stage keeps its target within the
// defaults: at least 5000 and at most 50,000,000 bit/s, whatever the start.
TEST(SendSideBWEDefaultsTest, DelayTargetStaysWithinDefaultLimits) {
  struct Case {
    int64_t initial;
    int64_t want;
  };
  for (const Case c : {Case{200'000'000, 50'000'000}, Case{1000, 5000}}) {
    SCOPED_TRACE(c.initial);
    base::ManualClock clock;
    auto b = NewSendSideBWE(clock, {SendSideBWEInitialBitrate(c.initial), SendSideBWEPacer(NewNoOpPacer())});
    ASSERT_TRUE(b.ok());
    auto wire = std::make_shared<RecordingRTPWriter>();
    auto video = (*b)->AddStream(Video(), wire);
    for (uint16_t i = 0; i < 5; ++i) {
      rtp::Header h = MakeHeader(static_cast<uint16_t>(i + 100), kVideo);
      const uint8_t v[2] = {0, static_cast<uint8_t>(i)};
      ASSERT_FALSE(h.SetExtension(kExt, v));
      std::vector<uint8_t> p(1000);
      interceptor::Attributes a;
      ASSERT_TRUE(video->Write(h, p, a).ok());
      clock.Advance(10ms);
    }
    rtp::rtcp::TwccFeedbackBuilder fb(1, kVideo, 0, 0, 0);
    for (uint16_t i = 0; i < 5; ++i) ASSERT_TRUE(fb.AddReceived(i, 20000 + 10000 * i));
    std::vector<Packet> packets{fb.Finish()};
    interceptor::Attributes a;
    ASSERT_FALSE((*b)->WriteRTCP(packets, a));
    EXPECT_EQ(std::get<int64_t>((*b)->GetStats()["delayTargetBitrate"]), c.want);
    EXPECT_FALSE((*b)->Close());
  }
}

TEST_F(SendSideBWETest, RFC8888FeedbackForAudio) {
  rtp::Header h = MakeHeader(500, kAudio);
  std::vector<uint8_t> payload(160);
  interceptor::Attributes a;
  ASSERT_TRUE(audio_->Write(h, payload, a).ok());
  clock_.Advance(40ms);
  rtp::rtcp::CCFeedbackReport r;
  r.report_timestamp = 0x00010000;  // 1 s
  r.report_blocks = {{kAudio, 500, {{true, 1, 10}}}};
  ASSERT_FALSE(Feed({r}));
  auto list = acks_->TryPop();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].SequenceNumber, 500);
  EXPECT_EQ((*list)[0].SSRC, kAudio);
  EXPECT_EQ((*list)[0].Size, 160);
  EXPECT_EQ((*list)[0].ECN, 1);
}

TEST_F(SendSideBWETest, InvalidFeedbackStopsTheBatch) {
  ASSERT_FALSE(SendVideo(0));
  rtp::rtcp::TransportLayerCC broken;
  broken.base_sequence_number = 0;
  broken.packet_status_count = 1;
  broken.packet_chunks = {rtp::rtcp::RunLengthChunk{rtp::rtcp::kTwccSmallDelta, 1}};
  auto err = Feed({Twcc(0, {1000}), broken, Twcc(0, {1000})});
  EXPECT_TRUE(err.Is(cc::internal::ErrInvalidFeedback()));
  EXPECT_EQ(acks_->size(), 1u);
}

TEST_F(SendSideBWETest, FullQueuesDropWithOneLineASecond) {
  LogCapture logs;
  // Steady packets every 10 ms, reported every 50 ms, nobody reading either
  // queue. The estimate rises (with the loss controller's steps, about four
  // updates a second), so more than 50 updates come in 20 s.
  uint16_t seq = 1000;
  auto sendAndReport = [&](int fb) {
    std::vector<int64_t> arrivals;
    const uint16_t first = seq;
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(SendVideo(seq++));
      arrivals.push_back(fb * 50000 + i * 10000);
      clock_.Advance(10ms);
    }
    ASSERT_FALSE(Feed({Twcc(first, arrivals)}));
  };
  const int feedbacks = 400;
  for (int fb = 0; fb < feedbacks; ++fb) sendAndReport(fb);
  EXPECT_EQ(acks_->size(), 50u);
  EXPECT_EQ(updates_->size(), 50u);
  // The drops span 17.5 s: a line at the first one, then one each second.
  const auto acksLines = logs.Skipped("blocked on writing acks to listener, skipping");
  ASSERT_EQ(acksLines.size(), 18u);
  EXPECT_EQ(acksLines.front(), 1);
  const auto bitrateLines = logs.Skipped("blocked on writing bitrate change, skipping");
  ASSERT_FALSE(bitrateLines.empty());
  EXPECT_LE(bitrateLines.size(), 18u);
  EXPECT_EQ(bitrateLines.front(), 1);
  for (int n : bitrateLines) EXPECT_GE(n, 1);
  // A second later the next line counts every list dropped since the last one.
  clock_.Advance(1s);
  sendAndReport(feedbacks + 20);
  const auto all = logs.Skipped("blocked on writing acks to listener, skipping");
  ASSERT_EQ(all.size(), 19u);
  int sum = 0;
  for (int n : all) sum += n;
  EXPECT_EQ(sum, feedbacks + 1 - 50);
  // The latest update still moves on without a reader.
  EXPECT_NE(bwe_->GetLatestUpdate().Estimate, updates_->TryPop()->Estimate);
}

TEST_F(SendSideBWETest, PublishesOnlyWhenEstimateOrAckedChange) {
  // Steady traffic: the loss controller's 200 ms steps hold the estimate
  // while the delay-based target keeps moving between them.
  uint16_t seq = 0;
  size_t silentUpdates = 0;
  for (int fb = 0; fb < 100; ++fb) {
    std::vector<int64_t> arrivals;
    const uint16_t first = seq;
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(SendVideo(seq++));
      arrivals.push_back(fb * 50000 + i * 10000);
      clock_.Advance(10ms);
    }
    const cc::BitrateUpdate before = bwe_->GetLatestUpdate();
    const int64_t delayBefore = std::get<int64_t>(bwe_->GetStats()["delayTargetBitrate"]);
    ASSERT_FALSE(Feed({Twcc(first, arrivals)}));
    const cc::BitrateUpdate after = bwe_->GetLatestUpdate();
    const int64_t delayAfter = std::get<int64_t>(bwe_->GetStats()["delayTargetBitrate"]);
    std::optional<cc::BitrateUpdate> pushed;
    while (auto u = updates_->TryPop()) pushed = *u;
    if (after.Estimate == before.Estimate && after.Acked == before.Acked) {
      EXPECT_FALSE(pushed.has_value()) << fb;
      EXPECT_EQ(after, before) << fb;
      if (delayAfter != delayBefore) ++silentUpdates;
    } else {
      ASSERT_TRUE(pushed.has_value()) << fb;
      EXPECT_EQ(*pushed, after);
    }
  }
  EXPECT_GT(silentUpdates, 0u);
}

// The session reads the estimate and figures from its own threads while the
// loop feeds feedback: every update a reader sees is one the estimator
// published whole (the first, or one it also queued).
TEST_F(SendSideBWETest, OtherThreadsReadWholeUpdatesWhileFeedbackFlows) {
  std::vector<cc::BitrateUpdate> published = {bwe_->GetLatestUpdate()};
  std::atomic<bool> done{false};
  std::vector<cc::BitrateUpdate> seen;
  std::thread reader([&] {
    while (!done.load()) {
      const cc::BitrateUpdate u = bwe_->GetLatestUpdate();
      if (seen.empty() || !(seen.back() == u)) seen.push_back(u);
      (void)bwe_->GetStats();
    }
  });
  uint16_t seq = 0;
  for (int fb = 0; fb < 60; ++fb) {
    std::vector<int64_t> arrivals;
    const uint16_t first = seq;
    for (int i = 0; i < 5; ++i) {
      ASSERT_FALSE(SendVideo(seq++));
      // A queue builds up in every third feedback, so the estimate moves both ways.
      arrivals.push_back(fb * 50000 + i * (fb % 3 == 0 ? 30000 : 10000));
      clock_.Advance(10ms);
    }
    ASSERT_FALSE(Feed({Twcc(first, arrivals)}));
    while (auto u = updates_->TryPop()) published.push_back(*u);
  }
  done.store(true);
  reader.join();
  EXPECT_GT(published.size(), 1u);
  for (const auto& u : seen) {
    EXPECT_NE(std::find(published.begin(), published.end(), u), published.end()) << u.Estimate << " " << u.Acked;
  }
}

TEST_F(SendSideBWETest, ClosedEstimatorRefusesFeedback) {
  ASSERT_FALSE(bwe_->Close());
  ASSERT_FALSE(bwe_->Close());
  auto err = Feed({Twcc(0, {1000})});
  EXPECT_TRUE(err.Is(ErrSendSideBWEClosed()));
  EXPECT_EQ(err.message(), "SendSideBwe closed");
}

TEST(SendSideBWEDefaultsTest, DefaultPacerIsALeakyBucket) {
  base::ManualClock clock;
  auto b = NewSendSideBWE(clock, {SendSideBWEInitialBitrate(1000000)});
  ASSERT_TRUE(b.ok());
  auto wire = std::make_shared<RecordingRTPWriter>();
  auto w = (*b)->AddStream(Audio(), wire);
  rtp::Header h = MakeHeader(1, kAudio);
  std::vector<uint8_t> payload(100);
  interceptor::Attributes a;
  ASSERT_TRUE(w->Write(h, payload, a).ok());
  EXPECT_TRUE(wire->written.empty());  // queued
  clock.Advance(5ms);
  EXPECT_EQ(wire->written.size(), 1u);
  EXPECT_FALSE((*b)->Close());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace gcc
