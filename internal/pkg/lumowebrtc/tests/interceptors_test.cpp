/*
 * Exercises the interceptor chain that ConfigureInterceptors sets up for one connection: the order
 * of its stages, the slots it fills in the shared holder, the codec feedback and header extensions
 * it registers, and its behaviour when a stage cannot be configured or built. The fixture owns the
 * state: Params() packs it into one InterceptorsParams, Build() turns that into a live chain and
 * reports its stage names, and FeedThroughTheChain() pushes packets and feedback through the
 * result. Params() copies the shared pointers, so a test that replaces a queue or the holder must
 * do so before calling it. Tests without the fixture cover the bitrate limits and the RTX payload
 * type lookup.
 */
#include "internal/pkg/lumowebrtc/interceptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interceptor/pkg/cc/interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "interceptor/tests/test_util.h"
#include "internal/pkg/lumowebrtc/tests/session_speeds.h"
#include "rtp/rtcp_twcc.h"

namespace lumowebrtc {
namespace {

using namespace std::chrono_literals;
using testing::Q;
using testing::Speeds;

// A stand-in for the traffic-dump stage.
class FakeDumper final : public interceptor::NoOp {};
// Passes each new dumper to the setter as well as to the chain. Both get the same object, so a
// test can compare GetDumper() by pointer with the chain's first stage.
class FakeDumperFactory final : public interceptor::Factory {
 public:
  explicit FakeDumperFactory(SetDumperFunc set) : set_(std::move(set)) {}
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view,
                                                                         base::Scheduler&) override {
    auto d = std::make_shared<FakeDumper>();
    set_(d);
    return std::shared_ptr<interceptor::Interceptor>(d);
  }

 private:
  SetDumperFunc set_;
};

// Names a stage by trying one dynamic cast after another; the first match wins. A type not listed
// here, or a null pointer, gives "?", so an unexpected stage shows up in the order comparison
// instead of vanishing from it.
std::string StageName(const std::shared_ptr<interceptor::Interceptor>& i) {
  if (std::dynamic_pointer_cast<FakeDumper>(i)) return "dump";
  if (std::dynamic_pointer_cast<stats::Interceptor>(i)) return "stats";
  if (std::dynamic_pointer_cast<cc::Interceptor>(i)) return "cc";
  if (std::dynamic_pointer_cast<twcc::HeaderExtensionInterceptor>(i)) return "twcc-ext";
  if (std::dynamic_pointer_cast<nack::ResponderInterceptor>(i)) return "nack-responder";
  if (std::dynamic_pointer_cast<nack::GeneratorInterceptor>(i)) return "nack-generator";
  if (std::dynamic_pointer_cast<report::ReceiverInterceptor>(i)) return "receiver-report";
  if (std::dynamic_pointer_cast<report::SenderInterceptor>(i)) return "sender-report";
  if (std::dynamic_pointer_cast<twcc::SenderInterceptor>(i)) return "twcc-sender";
  return "?";
}

// Both fields must match exactly: plain "nack" has an empty parameter and does not count as "nack"
// with "pli", so the two need separate checks.
bool HasFeedback(const webrtc::RTPCodecParameters& codec, std::string_view type, std::string_view param) {
  const auto& fb = codec.Capability.RTCPFeedback;
  return std::any_of(fb.begin(), fb.end(), [&](const auto& f) { return f.Type == type && f.Parameter == param; });
}

class SessionChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a size the chain accepts. RefusedBufferSizeFailsTheConnection shows that 1000 makes
    // the build fail.
    config_->lumo.videoBufferSize = 1024;
    config_->lumo.nackDelayBetweenResend = 20ms;
    config_->lumo.nackMaxDelayResend = 3s;
    // The codec has to be in the engine before ConfigureInterceptors runs, since the order test
    // looks for the added feedback entries on this very codec.
    webrtc::RTPCodecParameters vp8;
    vp8.Capability.MimeType = "video/VP8";
    vp8.Capability.ClockRate = 90000;
    vp8.PayloadType = 96;
    ASSERT_FALSE(engine_.RegisterCodec(vp8, webrtc::MediaKind::kVideo));
  }
  void TearDown() override {
    // A test that never got a chain built has nothing to close.
    if (chain_) {
      EXPECT_FALSE(chain_->Close());
    }
  }

  // The config is shared, not copied, so later edits to its fields still show through the returned
  // params. Replacing acks_, updates_ or holder_ afterwards does not affect them.
  InterceptorsParams Params() {
    InterceptorsParams p;
    p.config = config_;
    p.log = logger::Logger::ForTest(log_, logger::Level::Debug, "console");
    p.speeds = Speeds(false);
    p.bitrateChanged = updates_;
    p.acksUpdates = acks_;
    p.interceptors = holder_;
    // Set even when dumps are off; config_->dumps.enabled decides whether a dump stage appears.
    // The setter comes from ConfigureInterceptors and travels through the factory to the new
    // dumper.
    p.dumper = [](SetDumperFunc set) -> base::Result<std::shared_ptr<interceptor::Factory>> {
      return std::shared_ptr<interceptor::Factory>(std::make_shared<FakeDumperFactory>(std::move(set)));
    };
    return p;
  }

  // Configures and builds the chain as the stack does for a new connection.
  std::vector<std::string> Build(const InterceptorsParams& p) {
    interceptor::Registry registry;
    // Fills the registry with the stage factories, so it has to come before registry.Build(),
    // which creates the stages from them.
    EXPECT_FALSE(ConfigureInterceptors(p, engine_, registry, codecs_));
    auto built = registry.Build("pc-1", clock_);
    EXPECT_TRUE(built.ok()) << built.error().message();
    // ASSERT macros need a void function, so a failure is recorded with EXPECT and told to the
    // caller by an empty list. chain_ then keeps its former value.
    if (!built.ok()) return {};
    chain_ = *built;
    std::vector<std::string> names;
    for (const auto& i : std::dynamic_pointer_cast<interceptor::Chain>(chain_)->interceptors()) {
      names.push_back(StageName(i));
    }
    return names;
  }
  // Needs a chain from a successful Build(). The reference points into that chain, so it must not
  // be kept across a reset or another Build().
  const std::vector<std::shared_ptr<interceptor::Interceptor>>& Stages() {
    return std::dynamic_pointer_cast<interceptor::Chain>(chain_)->interceptors();
  }

  // Builds the chain, sends rounds of 20 video packets 10 ms apart, each
  // answered by the client's transport-wide feedback that saw them all.
  // Returns the first transport-wide number of the first round.
  static constexpr uint32_t kSSRC = 0x1234;
  // Returns 0 when the chain or the extension is missing; the failed EXPECT has marked the test by
  // then.
  uint16_t FeedThroughTheChain(int rounds) {
    EXPECT_FALSE(Build(Params()).empty());
    if (!chain_) return 0;
    auto rtcpOut = std::make_shared<interceptor::test::RecordingRTCPWriter>();
    chain_->BindRTCPWriter(rtcpOut);
    auto feed = std::make_shared<interceptor::test::FeedReader>();
    // Feedback must be read through the returned reader, not from feed itself, or the stages would
    // never see it.
    auto rtcpIn = chain_->BindRTCPReader(feed);
    constexpr uint8_t kExt = 3;
    interceptor::StreamInfo video = interceptor::test::NackStream(kSSRC);
    // Tells the chain under which id to write the transport-wide number; the same id reads it back
    // from the recorded packet below.
    video.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kExt}};
    auto wire = std::make_shared<interceptor::test::RecordingRTPWriter>();
    auto out = chain_->BindLocalStream(video, wire);

    std::vector<uint8_t> payload(1000);
    uint16_t firstOfAll = 0;
    for (int r = 0; r < rounds; ++r) {
      // The recorder keeps the packets of all rounds, so this is the index of the round's first
      // one: 0, then 20, then 40.
      const size_t sent = wire->written.size();
      for (uint16_t i = 0; i < 20; ++i) {
        // Numbers run on across rounds. Packet 5 of round 1 gets sequence number 100 + 20 + 5 =
        // 125 and timestamp 25 * 3000 = 75000.
        rtp::Header h = interceptor::test::MakeHeader(static_cast<uint16_t>(100 + r * 20 + i), kSSRC,
                                                      static_cast<uint32_t>((r * 20 + i) * 3000));
        interceptor::Attributes a;
        EXPECT_TRUE(out->Write(h, payload, a).ok());
        // Time moves by hand, so a round of 20 packets takes exactly 200 ms, the step that the
        // arrival times below also use.
        clock_.Advance(10ms);
      }
      EXPECT_EQ(wire->written.size(), sent + 20);
      auto ext = wire->written.at(sent).header.GetExtension(kExt);
      EXPECT_TRUE(ext.has_value() && ext->size() == 2u);
      if (!ext.has_value() || ext->size() != 2u) return 0;
      // The number is big-endian: the bytes 0x01 0x2C give 300. It is read from the wire because
      // the chain assigns it, independently of the RTP sequence number.
      const uint16_t first = static_cast<uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
      if (r == 0) firstOfAll = first;
      // Arrival times in microseconds, following the sending pace with a constant offset, so the
      // delay does not grow. Packet 3 of round 2 arrives at 5000 + 400000 + 30000 = 435000.
      const int64_t base = 5000 + static_cast<int64_t>(r) * 200000;
      // The division drops the remainder, so the reference time lies at or before the first
      // arrival. With the format's 64 ms unit, round 1 gives 205000 / 64000 = 3.
      rtp::rtcp::TwccFeedbackBuilder b(1, kSSRC, first, static_cast<int32_t>(base / rtp::rtcp::kTwccReferenceUnitUs),
                                       static_cast<uint8_t>(r));
      // The cast keeps the 16-bit wrap: with first = 65530, packet 10 is number 4.
      for (uint16_t i = 0; i < 20; ++i) EXPECT_TRUE(b.AddReceived(static_cast<uint16_t>(first + i), base + i * 10000));
      std::vector<rtp::rtcp::Packet> fb = {b.Finish()};
      auto n = interceptor::test::ReadOne(*rtcpIn, *feed, interceptor::test::MarshalRTCP(fb));
      EXPECT_TRUE(n.ok()) << n.error().message();
    }
    return firstOfAll;
  }

  // Declared before chain_, so it is destroyed after the chain that was built on it.
  base::ManualClock clock_;
  std::shared_ptr<configs::Config> config_ = std::make_shared<configs::Config>();
  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  webrtc::MediaEngine engine_;
  lumotools::CodecMap codecs_;
  std::shared_ptr<cc::BitrateUpdateQueue> updates_ = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<gcc::AcksQueue> acks_ = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<Interceptors> holder_ = NewInterceptors();
  std::shared_ptr<interceptor::Interceptor> chain_;
};

TEST_F(SessionChainTest, OrderSlotsAndMediaEngineBySettings) {
  const std::vector<std::string> core = {"stats",          "cc",           "twcc-ext",       "nack-responder",
                                         "nack-generator", "receiver-report", "sender-report"};
  struct Case {
    bool dumps;
    bool twccToClient;
  };
  // Covers the four combinations of both switches, so neither can hide an effect of the other.
  for (Case c : {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(::testing::Message() << "dumps=" << c.dumps << " twcc=" << c.twccToClient);
    // The framework runs SetUp and TearDown once per test, so each case repeats them by hand.
    // Without the reset, a failed build would leave the closed chain in place and the final
    // TearDown would close it again.
    TearDown();
    chain_.reset();
    // A new holder makes the null checks below meaningful, and a new engine drops the extensions
    // and feedback registered by the previous case.
    holder_ = NewInterceptors();
    engine_ = webrtc::MediaEngine();
    SetUp();
    config_->dumps.enabled = c.dumps;
    config_->svc.twccReportsFromSfuToClientEnabled = c.twccToClient;

    auto p = Params();
    // Configuring the params fills no slot; the slots get their values when the chain is built.
    EXPECT_EQ(holder_->GetNackGenerator(), nullptr);
    EXPECT_EQ(holder_->GetNackResponder(), nullptr);
    EXPECT_EQ(holder_->GetStatsGetter(), nullptr);
    EXPECT_EQ(holder_->GetBandwidthEstimator(), nullptr);
    EXPECT_EQ(holder_->GetDumper(), nullptr);

    std::vector<std::string> want;
    if (c.dumps) want.push_back("dump");
    want.insert(want.end(), core.begin(), core.end());
    if (c.twccToClient) want.push_back("twcc-sender");
    ASSERT_EQ(Build(p), want);

    // Each slot holds the very stage of this connection's chain.
    const size_t at = c.dumps ? 1 : 0;
    const auto& s = Stages();
    EXPECT_EQ(holder_->GetDumper(), c.dumps ? s[0] : nullptr);
    EXPECT_EQ(holder_->GetStatsGetter(), std::dynamic_pointer_cast<stats::Interceptor>(s[at]));
    // This slot holds the estimator inside the cc stage, not the stage itself. Offsets from `at`
    // follow `core`: with dumps on, the responder is s[1 + 3].
    EXPECT_EQ(holder_->GetBandwidthEstimator(), std::dynamic_pointer_cast<cc::Interceptor>(s[at + 1])->estimator());
    EXPECT_EQ(holder_->GetNackResponder(), s[at + 3]);
    EXPECT_EQ(holder_->GetNackGenerator(), s[at + 4]);
    // No feedback has come in yet, so this is the starting estimate, equal to MaxInitialBitrate
    // for the same speeds.
    EXPECT_EQ(holder_->GetBandwidthEstimator()->GetLatestUpdate().Estimate, 4550000);

    const auto* ext = engine_.FindHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo);
    ASSERT_NE(ext, nullptr);
    // With reports to the client off, the extension is limited to sending and VP8 lacks
    // "transport-cc"; the other extensions and the nack feedback stay the same.
    if (c.twccToClient) {
      EXPECT_TRUE(ext->AllowedDirections.empty());
    } else {
      EXPECT_EQ(ext->AllowedDirections, std::vector<sdp::Direction>{sdp::Direction::kSendOnly});
    }
    EXPECT_EQ(engine_.FindHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kAudio), nullptr);
    for (auto uri : {webrtc::kMidURI, webrtc::kRtpStreamIdURI, webrtc::kRepairedRtpStreamIdURI}) {
      EXPECT_NE(engine_.FindHeaderExtension(uri, webrtc::MediaKind::kVideo), nullptr) << uri;
    }
    const auto& vp8 = engine_.Codecs(webrtc::MediaKind::kVideo).at(0);
    EXPECT_TRUE(HasFeedback(vp8, "nack", ""));
    EXPECT_TRUE(HasFeedback(vp8, "nack", "pli"));
    EXPECT_EQ(HasFeedback(vp8, "transport-cc", ""), c.twccToClient);
  }
}

TEST_F(SessionChainTest, FailingDumpConfigurationLeavesAWorkingChainWithoutDumps) {
  config_->dumps.enabled = true;
  auto p = Params();
  // Replaces the working callback from Params(), leaving the dumps switch on, so the failure comes
  // from the factory's creation.
  p.dumper = [](SetDumperFunc) -> base::Result<std::shared_ptr<interceptor::Factory>> {
    return base::Error::Wrap("parse media kind", base::Error::New("unknown media kind: \"vidio\""));
  };
  // The failure is logged and the stage left out; the connection still gets its other stages.
  auto names = Build(p);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "stats");
  EXPECT_EQ(holder_->GetDumper(), nullptr);
  EXPECT_NE(log_->Text().find("failed to configure dumper interceptor: parse media kind: unknown media kind"),
            std::string::npos)
      << log_->Text();
}

TEST_F(SessionChainTest, RefusedBufferSizeFailsTheConnection) {
  config_->lumo.videoBufferSize = 1000;
  interceptor::Registry registry;
  // Configuring succeeds with the bad size; the refusal comes when the stages are built. The chain
  // is never stored, so TearDown has nothing to close.
  ASSERT_FALSE(ConfigureInterceptors(Params(), engine_, registry, codecs_));
  auto built = registry.Build("pc-1", clock_);
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().message().find("1000 is not a valid size"), std::string::npos) << built.error().message();
}

TEST(SessionChainBitratesTest, InitialAndMaximumFromTheSpeedTables) {
  // The limits must not depend on whether constant speeds are in use.
  for (bool constant : {false, true}) {
    auto speeds = Speeds(constant);
    ASSERT_EQ(speeds->IsUseConstantSpeeds(), constant);
    EXPECT_EQ(MaxInitialBitrate(*speeds), 4550000) << constant;
    EXPECT_EQ(MaxOutgoingFromLumoBitrate(*speeds), 99564000) << constant;
  }
}

TEST(RtxPayloadTypesTest, LookupAndOneWarningPerUnknownTypeAndSession) {
  auto sink = std::make_shared<logger::MemorySink>();
  auto log = logger::Logger::ForTest(sink, logger::Level::Debug, "console");
  lumotools::CodecMap codecs;
  sdp::Codec vp8, rtx, h264;
  vp8.payload_type = 96;
  rtx.payload_type = 97;
  h264.payload_type = 102;
  // Each entry pairs a codec with its optional RTX codec. So 96 maps to 97, while 102 is known but
  // has no RTX and gives 0 without a warning.
  codecs[96] = {vp8, rtx};
  codecs[102] = {h264, std::nullopt};
  auto types = std::make_shared<RtxPayloadTypes>(codecs, log);
  auto getter = RtxPayloadTypes::Getter(types);
  for (auto get : {std::function<uint8_t(uint8_t)>([&](uint8_t pt) { return types->Get(pt); }), getter}) {
    EXPECT_EQ(get(96), 97);
    EXPECT_EQ(get(102), 0);
  }
  EXPECT_TRUE(sink->Lines().empty());
  // Direct calls and the getter share one record of warned types, so four lookups of 111 leave a
  // single line.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getter(111), 0);
  EXPECT_EQ(types->Get(111), 0);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Text().find("failed to find codec: payloadType=111"), std::string::npos) << sink->Text();

  // A second session with the same codecs reads the same table but warns on
  // its own; other codecs get a table of their own.
  RtxPayloadTypes same(codecs, log);
  EXPECT_TRUE(same.SharesTableWith(*types));
  EXPECT_EQ(same.Get(96), 97);
  EXPECT_EQ(same.Get(111), 0);
  EXPECT_EQ(sink->Lines().size(), 2u);
  // The change reaches the new table alone: `types` was built from the earlier contents and still
  // answers 97.
  codecs[96] = {vp8, std::nullopt};
  RtxPayloadTypes other(codecs, log);
  EXPECT_FALSE(other.SharesTableWith(*types));
  EXPECT_EQ(other.Get(96), 0);
  EXPECT_EQ(types->Get(96), 97);
}

TEST_F(SessionChainTest, FeedbackReachesBothQueuesOnlyWhileTheBitrateReactionReadsThem) {
  interceptor::LogLevel level = interceptor::LogLevel::kDisabled;
  interceptor::SetLogSink([&level](std::string_view, interceptor::LogLevel l, std::string_view) {
    level = std::min(level, l);
  });
  for (bool svc : {true, false}) {
    SCOPED_TRACE(svc ? "svc on" : "svc off");
    config_->svc.enabled = svc;
    // Fresh queues start each case empty. They must be in place before FeedThroughTheChain(),
    // which takes them over through Params().
    acks_ = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
    updates_ = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
    // The former chain is closed here and then forgotten, so that a failed build is noticed and
    // TearDown does not close it twice.
    if (chain_) {
      ASSERT_FALSE(chain_->Close());
    }
    chain_ = nullptr;
    // Past the queues' capacity when nobody reads them.
    const uint16_t first = FeedThroughTheChain(svc ? 1 : 60);
    if (!svc) {
      // Nothing reads them: the estimator is given neither, so nothing fills
      // and nothing is dropped or logged, while its latest update still moves.
      EXPECT_EQ(acks_->size(), 0u);
      EXPECT_EQ(updates_->size(), 0u);
      EXPECT_EQ(level, interceptor::LogLevel::kDisabled);
      EXPECT_GT(holder_->GetBandwidthEstimator()->GetLatestUpdate().Estimate, 0);
      continue;
    }
    auto acks = acks_->TryPop();
    ASSERT_TRUE(acks.has_value());
    // One feedback packet becomes one queue entry holding an ack for each of its 20 packets.
    ASSERT_EQ(acks->size(), 20u);
    EXPECT_EQ(acks->front().SequenceNumber, first);
    EXPECT_EQ(acks->front().SSRC, kSSRC);
    EXPECT_NE(acks->front().Arrival, base::TimePoint{});
    auto update = updates_->TryPop();
    ASSERT_TRUE(update.has_value());
    EXPECT_GT(update->Estimate, 0);
    // Holds because a single round was fed; after more rounds the latest update could be newer
    // than the first one queued.
    EXPECT_EQ(*update, holder_->GetBandwidthEstimator()->GetLatestUpdate());
  }
  interceptor::SetLogSink(nullptr);
}

}  // namespace
}  // namespace lumowebrtc
