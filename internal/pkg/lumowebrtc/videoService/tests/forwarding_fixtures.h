#pragma once

// A source and its subscribers without a network: a retranslator on a
// ManualClock whose PLIs are recorded, and senders whose transport records
// (or only counts) what reaches the subscriber.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configs/config.h"
#include "interceptor/interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/tests/test_util.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "logger/logger.h"
#include "loop/media_loop.h"
#include "pkg/base/clock.h"
#include "pkg/svc/tests/rtp_fixtures.h"

namespace videoService::testing {

using svc::testing::Bytes;
using svc::testing::Rtp;
using svc::testing::Vp8;
using svc::testing::Vp9;

inline std::shared_ptr<const configs::Config> TestConfig(bool svcEnabled = false) {
  auto c = std::make_shared<configs::Config>();
  c->lumo.receiveVideoBufferSize = 512;
  c->lumo.videoJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
  c->lumo.screensharingJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
  c->svc.enabled = svcEnabled;
  return c;
}

// What the subscriber receives. With `record` off it only counts, as a sink
// that costs nothing beside the write. With `loop` set the stream belongs to
// that media loop, which alone then writes the record; `arrived` tells a test
// on another thread how much of it is in.
class FakeTransport final : public SenderTransport {
 public:
  struct Written {
    uint16_t seq;
    uint32_t ts;
    bool marker;
    size_t payloadSize;
  };
  struct State {
    bool record = true;
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::vector<Written> written;
    std::string mime = "video/VP8";
    std::vector<std::string> replacedWith;
    SenderTransport::RtcpHandler rtcp;
    bool stopped = false;
    // When set, every write also goes down this chain with the sender's SSRC,
    // as the track hands it to the connection's interceptors.
    std::shared_ptr<interceptor::RTPWriter> chain;
    loop::MediaLoop* loop = nullptr;
    std::atomic<uint64_t> arrived{0};
    std::atomic<uint64_t> offLoop{0};    // writes that ran on another thread
    std::atomic<uint64_t> queueFull{0};  // lost to a full queue to the loop
  };

  FakeTransport(std::shared_ptr<State> state, uint32_t ssrc) : state_(std::move(state)), ssrc_(ssrc) {}

  loop::MediaLoop* Loop() const override { return state_->loop; }
  void CountDropped(bool queueFull) override {
    if (queueFull) state_->queueFull.fetch_add(1);
  }
  std::optional<uint32_t> SSRC() const override { return ssrc_; }
  std::string Mid() const override { return "1"; }
  std::optional<std::string> TrackMimeType() const override { return state_->mime; }
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    ++state_->count;
    state_->bytes += payload.size();
    if (state_->record) state_->written.push_back({header.sequence_number, header.timestamp, header.marker, payload.size()});
    if (state_->chain) {
      rtp::Header h = header;
      h.ssrc = ssrc_;
      interceptor::Attributes a;
      if (auto n = state_->chain->Write(h, payload, a); !n.ok()) return n.error();
    }
    if (state_->loop != nullptr) {
      if (!state_->loop->IsCurrent()) state_->offLoop.fetch_add(1);
      state_->arrived.fetch_add(1, std::memory_order_release);
    }
    return {};
  }
  base::Error ReplaceTrack(const webrtc::RTPCodecCapability& capability) override {
    state_->replacedWith.push_back(capability.MimeType);
    state_->mime = capability.MimeType;
    return {};
  }
  std::string EncodingsText() const override { return "[]"; }
  bool OnRTCP(RtcpHandler handler) override {
    state_->rtcp = std::move(handler);
    return true;
  }
  void Stop() override { state_->stopped = true; }

 private:
  std::shared_ptr<State> state_;
  uint32_t ssrc_;
};

// One published source on a manual loop, with its PLIs recorded.
struct SourceFixture {
  explicit SourceFixture(std::string sessionID = "publisher", bool svcEnabled = false,
                         std::shared_ptr<base::ManualClock> sharedClock = nullptr)
      : clock(sharedClock ? std::move(sharedClock) : std::make_shared<base::ManualClock>()),
        config(TestConfig(svcEnabled)),
        log(std::make_shared<logger::MemorySink>()) {
    VideoRetranslator::Params p;
    p.mainSessionID = std::move(sessionID);
    p.eventID = "event";
    p.rtcpWriter = [this](std::vector<rtp::rtcp::Packet> packets) {
      std::vector<uint32_t> media;
      for (const auto& pkt : packets) {
        if (const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&pkt)) media.push_back(pli->media_ssrc);
      }
      compounds.push_back(media);
      return base::Error();
    };
    p.senderSSRC = 0xABCD;
    p.config = config;
    p.isEnabled = true;
    p.logger = logger::Logger::ForTest(log);
    p.scheduler = clock.get();
    source = NewVideoRetranslator(std::move(p));
  }
  // A source and its senders refer to each other until the source stops.
  ~SourceFixture() { source->Stop(); }

  // Starts one encoding's track ("l", "m", "h" or "" for no simulcast).
  std::shared_ptr<VideoRetranslator::Track> Start(const std::string& rid, uint32_t ssrc,
                                                  std::string mime = "video/VP8") {
    IncomingTrack t;
    t.rid = rid;
    t.ssrc = ssrc;
    t.codec.Capability.MimeType = std::move(mime);
    t.codec.Capability.ClockRate = 90000;
    t.codec.PayloadType = 96;
    auto r = source->StartIncomingTrack(false, t, RetranslateTransceiverType());
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<logger::MemorySink> log;
  // The media SSRCs of each RTCP compound written to the publisher.
  std::vector<std::vector<uint32_t>> compounds;
  std::shared_ptr<VideoRetranslator> source;
};

struct SubscriberFixture {
  explicit SubscriberFixture(const base::Clock& clock, std::shared_ptr<const configs::Config> config,
                             uint32_t ssrc = 0x5000, std::optional<RidIndex> onlyRid = std::nullopt,
                             TranscieverType type = TranscieverTypeVideo,
                             SenderVideo::NackResponderGetter responder = nullptr)
      : state(std::make_shared<FakeTransport::State>()), log(std::make_shared<logger::MemorySink>()) {
    auto s = NewSenderVideo("subscriber", std::make_unique<FakeTransport>(state, ssrc), nullptr,
                            logger::Logger::ForTest(log), type, std::move(config), onlyRid, std::move(responder),
                            clock);
    EXPECT_TRUE(s.ok());
    sender = *s;
  }
  ~SubscriberFixture() { sender->Stop(); }

  std::vector<uint16_t> Seqs() const {
    std::vector<uint16_t> out;
    for (const auto& w : state->written) out.push_back(w.seq);
    return out;
  }

  std::shared_ptr<FakeTransport::State> state;
  std::shared_ptr<logger::MemorySink> log;
  std::shared_ptr<SenderVideo> sender;
};

// A subscriber whose writes pass the session's real NACK responder on their
// way to the wire, as the track's do, and whose NACKs reach that responder.
struct NackedSubscriber {
  NackedSubscriber(std::shared_ptr<base::ManualClock> sharedClock, const configs::Config& base, bool nackThrottle)
      : config(WithThrottle(base, nackThrottle)), clock(std::move(sharedClock)) {
    auto built = nack::NewResponderInterceptor({nack::ResponderSetIsRTXEnabled(false),
                                                nack::SetResponderInterceptorCallback(
                                                    [this](std::shared_ptr<nack::ResponderInterceptor> r) {
                                                      responder = std::move(r);
                                                    })})
                     ->NewInterceptor("", *clock);
    EXPECT_TRUE(built.ok());
    chain = *built;
    sub.emplace(*clock, config, kSSRC, std::nullopt, TranscieverTypeVideo,
                [weak = std::weak_ptr<nack::ResponderInterceptor>(responder)] { return weak.lock(); });
    sub->state->chain = chain->BindLocalStream(interceptor::test::NackStream(kSSRC), wire);
    reader = chain->BindRTCPReader(feed);
  }

  static std::shared_ptr<const configs::Config> WithThrottle(const configs::Config& base, bool on) {
    auto c = std::make_shared<configs::Config>(base);
    c->lumo.isUseNackThrottle = on;
    return c;
  }
  // The subscriber's number of the n-th packet written (from 0).
  uint16_t Seq(size_t n) const { return sub->state->written.at(n).seq; }
  // The subscriber asks for one packet again; what the responder resent.
  std::vector<uint16_t> Nack(uint16_t seq) {
    // Past the responder's minimal distance between two sends of a packet.
    clock->Advance(std::chrono::milliseconds(100));
    const size_t before = wire->written.size();
    rtp::rtcp::TransportLayerNack n;
    n.sender_ssrc = 1;
    n.media_ssrc = kSSRC;
    n.nacks = {{seq, 0}};
    EXPECT_TRUE(interceptor::test::ReadOne(*reader, *feed, interceptor::test::MarshalRTCP({n})).ok());
    clock->RunPending();
    std::vector<uint16_t> resent;
    for (size_t i = before; i < wire->written.size(); ++i) resent.push_back(wire->written[i].header.sequence_number);
    return resent;
  }
  void Pli() {
    std::vector<rtp::rtcp::Packet> pli = {rtp::rtcp::PictureLossIndication{1, kSSRC}};
    sub->state->rtcp(pli);
  }

  static constexpr uint32_t kSSRC = 0x5000;
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<interceptor::Interceptor> chain;
  std::shared_ptr<nack::ResponderInterceptor> responder;
  std::shared_ptr<interceptor::test::RecordingRTPWriter> wire = std::make_shared<interceptor::test::RecordingRTPWriter>();
  std::shared_ptr<interceptor::test::FeedReader> feed = std::make_shared<interceptor::test::FeedReader>();
  std::shared_ptr<interceptor::RTCPReader> reader;
  std::optional<SubscriberFixture> sub;
};

// A VP8 packet of one encoding.
inline rtp::Packet Vp8Packet(uint32_t ssrc, uint16_t seq, uint32_t ts, bool key, size_t filler = 8) {
  Vp8 v;
  v.keyframe = key;
  v.filler = filler;
  Rtp r;
  r.ssrc = ssrc;
  r.seq = seq;
  r.ts = ts;
  return r.Packet(v.Payload());
}

constexpr uint32_t kLow = 0x100, kMid = 0x200, kHigh = 0x300;

// Three encodings of one VP8 source with their own numbering.
struct Simulcast : SourceFixture {
  explicit Simulcast(std::string sessionID = "publisher", bool svcEnabled = false)
      : SourceFixture(std::move(sessionID), svcEnabled) {
    tracks = {Start("l", kLow), Start("m", kMid), Start("h", kHigh)};
    ssrcs = {kLow, kMid, kHigh};
  }
  void Push(RidIndex rid, bool key, size_t filler = 8) {
    uint16_t& seq = seqs[rid];
    auto p = Vp8Packet(ssrcs[rid], seq, 1000u * seq, key, filler);
    ++seq;
    tracks[rid]->OnPacket(p, false);
  }
  // Lets time pass while every encoding keeps sending, so that the bitrate
  // windows keep them active. The sender looks away meanwhile, and the
  // packets repeat the last numbers, so nothing of it reaches the subscriber.
  void Idle(base::Duration d, SenderVideo& sender) {
    const bool was = sender.WriteRTPState();
    sender.ChangeWriteRTPState(false);
    for (base::Duration t{0}; t < d; t += std::chrono::milliseconds(100)) {
      for (RidIndex r = 0; r < 3; ++r) {
        auto p = Vp8Packet(ssrcs[r], static_cast<uint16_t>(seqs[r] - 1), ++fillerTs, false);
        tracks[r]->OnPacket(p, false);
      }
      clock->Advance(std::min<base::Duration>(std::chrono::milliseconds(100), d - t));
    }
    sender.ChangeWriteRTPState(was);
  }
  uint32_t fillerTs = 0x80000000u;
  std::vector<std::shared_ptr<VideoRetranslator::Track>> tracks;
  std::vector<uint32_t> ssrcs;
  std::vector<uint16_t> seqs = {100, 5000, 40000};
};

}  // namespace videoService::testing
