// The whole bandwidth loop of one subscriber session on one manual clock: a
// publisher's l/m/h camera forwarded by a real sender, the session's real
// interceptor chain, a bottleneck link whose receiver returns transport-wide
// feedback, the estimator's queues read by the session's bitrate reaction, and
// the video service's allocator and prober with its padding.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interceptor/pkg/gcc/tests/link_emulator.h"
#include "internal/pkg/lumowebrtc/bitrate_reaction.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/tests/session_speeds.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"
#include "internal/pkg/lumowebrtc/videoService/padding_sender.h"
#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "internal/pkg/lumowebrtc/videoService/video_service.h"
#include "internal/pkg/tools/event_state.h"
#include "loop/media_loop.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/peer_connection.h"

namespace lumowebrtc {
namespace {

using namespace std::chrono_literals;
using videoService::RidIndex;

constexpr uint8_t kTwccExt = 5;
constexpr uint32_t kCameraSSRC = 0x5000;
constexpr uint32_t kPaddingSSRC = 0x7000;
// The publisher's encodings, bit/s.
constexpr std::array<int64_t, 3> kEncodingRates = {150000, 500000, 1500000};
constexpr std::array<uint32_t, 3> kEncodingSSRCs = {videoService::testing::kLow, videoService::testing::kMid,
                                                    videoService::testing::kHigh};
constexpr size_t kMaxPayload = 1100;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the prober's acknowledged probes and keeps nothing else.
class ProbeAckCounter final : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    if (line.find("probe acked") != std::string_view::npos) acked.fetch_add(1);
  }
  std::atomic<int> acked{0};
};

// One subscriber's downlink. The publisher's source feeds the subscriber's
// camera sender; the sender and the prober's padding sender write through the
// session's chain onto the link, whose feedback comes back through the chain
// to the estimator. Everything runs on one manual clock, 1 ms at a time.
class Downlink {
 public:
  // What the subscriber is shown, sampled.
  struct State {
    bool suspended = false;
    RidIndex rid = videoService::RidNoSimulcast;
    friend bool operator==(const State&, const State&) = default;
  };

  explicit Downlink(gcc::test::LinkConfig link)
      : clock_(std::make_shared<base::ManualClock>()),
        config_(MakeConfig()),
        probes_(std::make_shared<ProbeAckCounter>()),
        log_(logger::Logger::ForTest(probes_, logger::Level::Debug, "console")),
        link_(link, clock_->Now(), kCameraSSRC),
        publisher_("publisher", false, clock_) {
    BuildChain();
    BuildService();
    for (RidIndex r = 0; r < 3; ++r) tracks_[r] = publisher_.Start(std::string(1, "lmh"[r]), kEncodingSSRCs[r]);

    auto sender = videoService::NewSenderVideo("subscriber", std::make_unique<CameraTransport>(*this), nullptr, log_,
                                               videoService::TranscieverTypeVideo, config_, std::nullopt, nullptr,
                                               *clock_);
    EXPECT_TRUE(sender.ok());
    sender_ = *sender;
    service_->SetSender("1", sender_);
    EXPECT_FALSE(publisher_.source->AddSender(sender_));

    // The client's padding transceiver: the prober's stream.
    auto [err, ssrc] = service_->InitBitrateProber(paddingTransceiver_);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(ssrc, kPaddingSSRC);

    BitrateReactionParams bp;
    bp.config = config_;
    bp.log = log_;
    bp.scheduler = clock_.get();
    bp.bitrateChanged = bitrateChanged_;
    bp.acksUpdates = acksUpdates_;
    bp.video = NewVideoServiceBandwidth(service_.get(), log_);
    bp.recorder = videoService::NewNopBweStatsRecorder();
    bp.estimator = [h = holder_] { return h->GetBandwidthEstimator(); };
    reaction_ = NewBitrateReaction(std::move(bp));
    reaction_->StartSVCBitrateChanger();
  }

  ~Downlink() {
    reaction_->Stop();
    service_->Stop();
    sender_->Stop();
    (void)chain_->Close();
    pc_->Close();
    client_->Close();
  }

  void SetCapacity(int64_t bps) { link_.SetCapacity(bps); }
  State Shown() const { return {sender_->IsSuspended(), sender_->ActiveRID()}; }
  int64_t Estimate() const { return holder_->GetBandwidthEstimator()->GetLatestUpdate().Estimate; }
  int ProbesAcked() const { return probes_->acked.load(); }
  // The sender's writes that the chain refused.
  uint64_t WriteErrors() const { return sender_->WriteErrors(); }
  base::Duration Now() const { return clock_->Now() - start_; }
  // The camera's rate on the wire over the last sampling period, bit/s.
  int64_t TakeCameraRate(base::Duration period) {
    const int64_t bits = static_cast<int64_t>(cameraBytes_) * 8;
    cameraBytes_ = 0;
    return bits * 1000 / std::chrono::duration_cast<std::chrono::milliseconds>(period).count();
  }

  // Runs d in 1 ms steps; sample() every 100 ms.
  template <typename F>
  void Run(base::Duration d, F&& sample) {
    const base::TimePoint end = clock_->Now() + d;
    while (clock_->Now() < end) {
      clock_->Advance(1ms);
      const base::TimePoint now = clock_->Now();
      link_.Tick(now, [this](std::vector<uint8_t>& compound) {
        pendingFeedback_ = std::move(compound);
        std::vector<uint8_t> buf(1500);
        interceptor::Attributes a;
        EXPECT_TRUE(feedbackReader_->Read(buf, a).ok());
      });
      Publish(now);
      if ((now - start_) % 100ms == base::Duration::zero()) sample();
    }
  }

 private:
  static std::shared_ptr<configs::Config> MakeConfig() {
    auto c = std::make_shared<configs::Config>(*videoService::testing::TestConfig(true));
    c->svc.allowSuspendVideo = true;
    c->lumo.videoBufferSize = 1024;
    return c;
  }

  // The sender's stream into the session's chain.
  class CameraTransport final : public videoService::SenderTransport {
   public:
    explicit CameraTransport(Downlink& d) : d_(d) {}
    std::optional<uint32_t> SSRC() const override { return kCameraSSRC; }
    std::string Mid() const override { return "1"; }
    std::optional<std::string> TrackMimeType() const override { return "video/VP8"; }
    base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
      return d_.Write(*d_.cameraWriter_, kCameraSSRC, 96, header, payload);
    }
    base::Error ReplaceTrack(const webrtc::RTPCodecCapability&) override { return {}; }
    std::string EncodingsText() const override { return "[]"; }
    bool OnRTCP(RtcpHandler) override { return true; }
    void Stop() override {}

   private:
    Downlink& d_;
  };

  class PaddingTransport final : public videoService::PaddingTransport {
   public:
    explicit PaddingTransport(Downlink& d) : d_(d) {}
    base::Result<Params> GetParams() const override { return Params{kPaddingSSRC, 97}; }
    base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
      return d_.Write(*d_.paddingWriter_, kPaddingSSRC, 97, header, payload);
    }
    void DrainRTCP() override {}
    void Stop() override {}

   private:
    Downlink& d_;
  };

  // As a local track writes: stamped with its stream's SSRC and payload type.
  base::Error Write(interceptor::RTPWriter& writer, uint32_t ssrc, uint8_t payloadType, const rtp::Header& header,
                    std::span<const uint8_t> payload) {
    rtp::Header h = header;
    h.ssrc = ssrc;
    h.payload_type = payloadType;
    interceptor::Attributes a;
    auto n = writer.Write(h, payload, a);
    return n.ok() ? base::Error() : n.error();
  }

  void BuildChain() {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    interceptor::Registry registry;
    InterceptorsParams ip;
    ip.config = config_;
    ip.log = log_;
    ip.speeds = testing::Speeds(false);
    ip.bitrateChanged = bitrateChanged_;
    ip.acksUpdates = acksUpdates_;
    ip.interceptors = holder_;
    EXPECT_FALSE(ConfigureInterceptors(ip, *engine, registry, {}));
    auto chain = registry.Build("subscriber", *clock_);
    EXPECT_TRUE(chain.ok());
    chain_ = *chain;
    (void)chain_->BindRTCPWriter(interceptor::MakeRTCPWriter(
        [](interceptor::RTCPPackets, interceptor::Attributes&) -> base::Result<size_t> { return size_t{0}; }));
    feedbackReader_ = chain_->BindRTCPReader(interceptor::MakeRTCPReader(
        [this](std::span<uint8_t> buf, interceptor::Attributes&) -> base::Result<size_t> {
          std::copy(pendingFeedback_.begin(), pendingFeedback_.end(), buf.begin());
          return pendingFeedback_.size();
        }));
    auto wire = [this](uint32_t ssrc) {
      return interceptor::MakeRTPWriter(
          [this, ssrc](rtp::Header& h, std::span<const uint8_t> p, interceptor::Attributes&) -> base::Result<size_t> {
            const size_t size = h.MarshalSize() + p.size();
            auto seq = gcc::test::BottleneckLink::TransportSeq(h, kTwccExt);
            EXPECT_TRUE(seq.has_value());
            if (seq) link_.Send(*seq, size, clock_->Now());
            if (ssrc == kCameraSSRC) cameraBytes_ += size;
            return size;
          });
    };
    auto stream = [](uint32_t ssrc, uint8_t pt) {
      interceptor::StreamInfo info;
      info.SSRC = ssrc;
      info.PayloadType = pt;
      info.MimeType = "video/VP8";
      info.ClockRate = 90000;
      info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kTwccExt}};
      info.RTCPFeedback = {{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}};
      return info;
    };
    cameraWriter_ = chain_->BindLocalStream(stream(kCameraSSRC, 96), wire(kCameraSSRC));
    paddingWriter_ = chain_->BindLocalStream(stream(kPaddingSSRC, 97), wire(kPaddingSSRC));
  }

  // A client connection that offered one video m-line it receives (the
  // padding); ours answers it, so that the transceiver knows its codec.
  void BuildService() {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto client = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop_, {});
    auto ours = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop_, {});
    ASSERT_TRUE(client.ok() && ours.ok());
    client_ = *client;
    pc_ = *ours;
    ASSERT_TRUE(client_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly})
                    .ok());
    auto offer = client_->CreateOffer();
    ASSERT_TRUE(offer.ok());
    ASSERT_FALSE(pc_->SetRemoteDescription(*offer));
    paddingTransceiver_ = pc_->GetTransceivers().at(0);

    videoService::VideoService::Params p;
    p.mainSessionID = "subscriber";
    p.eventID = "event";
    p.logger = log_;
    p.config = config_;
    p.pc = pc_;
    p.isVideoEnabled = false;
    p.evState = tools::NewEventState();
    p.suspendVideoSupport = true;
    p.scheduler = clock_.get();
    p.bandwidth = videoService::NewBandwidthFactories(
        [this](std::shared_ptr<webrtc::Transceiver>) { return std::make_unique<PaddingTransport>(*this); });
    auto s = videoService::NewVideoService(std::move(p));
    ASSERT_TRUE(s.ok());
    service_ = std::move(*s);
  }

  // 30 frames a second on each encoding, a keyframe on the first frame and
  // after each of the sources' keyframe requests.
  void Publish(base::TimePoint now) {
    for (; pliSeen_ < publisher_.compounds.size(); ++pliSeen_) {
      for (uint32_t ssrc : publisher_.compounds[pliSeen_]) {
        for (RidIndex r = 0; r < 3; ++r) keyWanted_[r] = keyWanted_[r] || ssrc == kEncodingSSRCs[r];
      }
    }
    if (now < nextFrame_) return;
    nextFrame_ = start_ + base::Duration(++frames_ * 1'000'000'000LL / 30);
    for (RidIndex r = 0; r < 3; ++r) {
      const size_t bytes = static_cast<size_t>(kEncodingRates[r] / 8 / 30);
      const size_t packets = (bytes + kMaxPayload - 1) / kMaxPayload;
      const bool key = keyWanted_[r];
      keyWanted_[r] = false;
      for (size_t i = 0; i < packets; ++i) {
        svc::testing::Vp8 v;
        v.s = i == 0;
        v.keyframe = key && i == 0;
        v.filler = bytes / packets;
        svc::testing::Rtp h;
        h.ssrc = kEncodingSSRCs[r];
        h.seq = seqs_[r]++;
        h.ts = timestamps_[r];
        h.marker = i + 1 == packets;
        rtp::Packet packet = h.Packet(v.Payload());
        tracks_[r]->OnPacket(packet, false);
      }
      timestamps_[r] += 3000;
    }
  }

  std::shared_ptr<base::ManualClock> clock_;
  std::shared_ptr<configs::Config> config_;
  std::shared_ptr<ProbeAckCounter> probes_;
  logger::Logger log_;
  gcc::test::BottleneckLink link_;
  videoService::testing::SourceFixture publisher_;
  const base::TimePoint start_ = clock_->Now();

  std::shared_ptr<Interceptors> holder_ = NewInterceptors();
  std::shared_ptr<cc::BitrateUpdateQueue> bitrateChanged_ =
      std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<gcc::AcksQueue> acksUpdates_ = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
  std::shared_ptr<interceptor::Interceptor> chain_;
  std::shared_ptr<interceptor::RTPWriter> cameraWriter_;
  std::shared_ptr<interceptor::RTPWriter> paddingWriter_;
  std::shared_ptr<interceptor::RTCPReader> feedbackReader_;
  std::vector<uint8_t> pendingFeedback_;
  size_t cameraBytes_ = 0;

  loop::MediaLoop loop_{"bandwidth-loop-test"};
  std::shared_ptr<webrtc::PeerConnection> client_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::Transceiver> paddingTransceiver_;
  std::unique_ptr<videoService::VideoService> service_;
  std::shared_ptr<videoService::SenderVideo> sender_;
  std::shared_ptr<BitrateReaction> reaction_;

  std::array<std::shared_ptr<videoService::VideoRetranslator::Track>, 3> tracks_;
  std::array<uint16_t, 3> seqs_ = {100, 5000, 40000};
  std::array<uint32_t, 3> timestamps_ = {1000, 2000, 3000};
  std::array<bool, 3> keyWanted_ = {true, true, true};
  size_t pliSeen_ = 0;
  int64_t frames_ = 0;
  base::TimePoint nextFrame_ = start_;
};

std::string Text(const Downlink::State& s) {
  if (s.suspended) return "suspended";
  return std::string(1, s.rid < 3 ? "lmh"[s.rid] : '-');
}

// The subscriber follows the link: the encoding that fits behind 600 kbit/s,
// the high one (through a probe) once the link grows to 3 Mbit/s, the camera
// suspended when the link falls below the lowest encoding, and resumed and
// raised again by probes when the link comes back; on a short path, a long
// one and one that loses packets. Each step prints when the shown state last
// changed to the expected one, counted from the link's change; the asserts
// only want it reached and kept. (A long path makes the climb slow: a probe
// that follows an acknowledged one starts while the estimator's window still
// holds the padding before it, so every other probe times out.)
TEST(BandwidthLoop, TheSubscribersEncodingFollowsTheLink) {
  struct Step {
    const char* name;
    int64_t capacity;
    base::Duration length;
    Downlink::State expected;  // the encoding counts only while not suspended
  };
  const Step steps[] = {
      {"600 kbit/s", 600000, 40s, {false, videoService::RidMedium}},
      {"3 Mbit/s", 3000000, 90s, {false, videoService::RidHigh}},
      {"100 kbit/s", 100000, 30s, {true, videoService::RidNoSimulcast}},
      {"3 Mbit/s again", 3000000, 120s, {false, videoService::RidHigh}},
  };
  struct Path {
    const char* name;
    base::Duration propagation;
    double loss;
  };
  for (const Path& path : {Path{"25 ms", 25ms, 0}, Path{"80 ms", 80ms, 0}, Path{"25 ms, 1 % loss", 25ms, 0.01}}) {
    SCOPED_TRACE(path.name);
    gcc::test::LinkConfig link;
    link.capacity = steps[0].capacity;
    link.propagation = path.propagation;
    link.loss = path.loss;
    Downlink d(link);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      d.SetCapacity(step.capacity);
      const base::Duration from = d.Now();
      const int acksBefore = d.ProbesAcked();
      std::optional<base::Duration> settledAt;
      Downlink::State last = d.Shown();
      std::string trace;
      d.Run(step.length, [&] {
        const Downlink::State s = d.Shown();
        if (Text(s) != Text(step.expected)) {
          settledAt.reset();
        } else if (!settledAt) {
          settledAt = d.Now() - from;
        }
        // Once a second the estimate and the camera's rate on the wire, kbit/s.
        if ((d.Now() - from) % 1s == base::Duration::zero()) {
          trace += fmt::format(" {:.0f}s:{}@{}/{}", Seconds(d.Now() - from), Text(s), d.Estimate() / 1000,
                               d.TakeCameraRate(1s) / 1000);
        } else if (s != last) {
          trace += fmt::format(" {:.1f}s:{}", Seconds(d.Now() - from), Text(s));
        }
        last = s;
      });
      std::printf("[bandwidth loop] path %s, link %s: settled on %s after %.1f s (probes acknowledged: %d)\n",
                  path.name, step.name, Text(step.expected).c_str(), settledAt ? Seconds(*settledAt) : -1.0,
                  d.ProbesAcked() - acksBefore);
      EXPECT_TRUE(settledAt.has_value()) << "shown:" << trace;
      if (settledAt) {
        EXPECT_LE(*settledAt, step.length - 5s) << "shown:" << trace;
      }
      // A rise needs a probe: the reaction itself only cuts.
      if (!step.expected.suspended && step.expected.rid == videoService::RidHigh) {
        EXPECT_GT(d.ProbesAcked(), acksBefore);
      }
    }
    EXPECT_EQ(d.WriteErrors(), 0u);
  }
}

}  // namespace
}  // namespace lumowebrtc
