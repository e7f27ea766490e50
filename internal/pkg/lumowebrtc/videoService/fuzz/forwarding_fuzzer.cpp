// The stateful forwarding path of published video: a publisher's tracks
// (one, or three simulcast encodings) into the retranslator, its jitter
// buffer and normaliser, and on to two subscribers' senders with their
// simulcast and SVC layer choice and renumbering. A sequence of packets that
// a publisher may send (numbers that jump back and forth, timestamps that
// wrap, any payload descriptor, layer switches, subscribers that leave and
// come back) must never crash or read outside a packet.
//
// An input is one set-up byte, then records:
//   set-up: bit 0 VP9 (else VP8), bit 1 SVC forwarding on, bit 2 jitter
//     buffers on, bit 3 three simulcast encodings (else one track)
//   record: op, sequence-number delta (int8), timestamp delta (int16 BE),
//     milliseconds to let pass, then a length byte n and n payload bytes
//     (the payload descriptor and what follows it)
//   op: bits 0-1 track, bit 2 marker, bit 3 repaired, bits 4-7 what to do:
//     0-9 a packet, 10 a target encoding or SVC layer for the first
//     subscriber (from the sequence delta), 11 a picture loss indication
//     from it, 12 suspend or resume it, 13 the second subscriber leaves or
//     comes back, 14 the source is disabled or enabled, 15 only time passes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "rtp/rtp_packet.h"

namespace {

using namespace std::chrono_literals;

// A subscriber's end of the connection: the tests' transport, counting only.
struct Subscriber {
  std::shared_ptr<videoService::testing::FakeTransport::State> state = [] {
    auto s = std::make_shared<videoService::testing::FakeTransport::State>();
    s->record = false;
    return s;
  }();
  std::shared_ptr<videoService::SenderVideo> sender;
};

Subscriber NewSubscriber(const base::Clock& clock, std::shared_ptr<const configs::Config> config, uint32_t ssrc,
                         const std::string& mime, std::optional<videoService::RidIndex> onlyRid,
                         const logger::Logger& log) {
  Subscriber s;
  s.state->mime = mime;
  auto sender = videoService::NewSenderVideo("subscriber", std::make_unique<videoService::testing::FakeTransport>(s.state, ssrc),
                                              nullptr, log, videoService::TranscieverTypeVideo, std::move(config),
                                              onlyRid, nullptr, clock);
  if (!sender.ok()) __builtin_trap();
  s.sender = *sender;
  return s;
}

std::shared_ptr<configs::Config> ConfigFor(uint8_t setup) {
  auto c = std::make_shared<configs::Config>();
  c->lumo.receiveVideoBufferSize = 512;
  auto jb = std::make_shared<configs::JitterBufferConfig>();
  jb->isEnabled = (setup & 4) != 0;
  jb->sizeInPackets = 64;
  jb->maxDelay = 200ms;
  c->lumo.videoJitterBuffer = jb;
  c->lumo.screensharingJitterBuffer = jb;
  c->svc.enabled = (setup & 2) != 0;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const logger::Logger log;  // writes nothing: runs must not pile up lines
  const uint8_t setup = data[0];
  std::span<const uint8_t> in(data + 1, size - 1);
  const std::string mime = (setup & 1) ? "video/VP9" : "video/VP8";
  std::shared_ptr<const configs::Config> config = ConfigFor(setup);

  base::ManualClock clock;
  uint64_t plis = 0;
  videoService::VideoRetranslator::Params p;
  p.mainSessionID = "publisher";
  p.eventID = "event";
  p.rtcpWriter = [&plis](std::vector<rtp::rtcp::Packet> packets) {
    plis += packets.size();
    return base::Error();
  };
  p.senderSSRC = 0xABCD;
  p.config = config;
  p.isEnabled = true;
  p.logger = log;
  p.scheduler = &clock;
  auto source = videoService::NewVideoRetranslator(std::move(p));

  const bool simulcast = (setup & 8) != 0;
  const std::vector<std::string> rids = simulcast ? std::vector<std::string>{"l", "m", "h"} : std::vector<std::string>{""};
  struct Track {
    std::shared_ptr<videoService::VideoRetranslator::Track> track;
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
  };
  std::vector<Track> tracks;
  for (size_t i = 0; i < rids.size(); ++i) {
    videoService::IncomingTrack t;
    t.rid = rids[i];
    t.ssrc = 0x100u * static_cast<uint32_t>(i + 1);
    t.codec.Capability.MimeType = mime;
    t.codec.Capability.ClockRate = 90000;
    t.codec.PayloadType = 96;
    auto started = source->StartIncomingTrack(false, t, videoService::RetranslateTransceiverType());
    if (!started.ok()) __builtin_trap();
    tracks.push_back({*started, t.ssrc, static_cast<uint16_t>(1000 * (i + 1)), 90000u * static_cast<uint32_t>(i)});
  }

  Subscriber first = NewSubscriber(clock, config, 0x5000, mime, std::nullopt, log);
  Subscriber second = NewSubscriber(clock, config, 0x6000, mime,
                                    simulcast ? std::optional<videoService::RidIndex>(videoService::RidLow)
                                              : std::nullopt,
                                    log);
  if (source->AddSender(first.sender) || source->AddSender(second.sender)) __builtin_trap();
  bool secondIn = true, enabled = true;

  std::vector<uint8_t> datagram;
  while (in.size() >= 6) {
    const uint8_t op = in[0];
    const int8_t seqDelta = static_cast<int8_t>(in[1]);
    const int16_t tsDelta = static_cast<int16_t>(in[2] << 8 | in[3]);
    const uint8_t ms = in[4];
    const size_t n = std::min<size_t>(in[5], in.size() - 6);
    const auto payload = in.subspan(6, n);
    in = in.subspan(6 + n);
    const uint8_t what = op >> 4;
    Track& t = tracks[(op & 3) % tracks.size()];

    if (what <= 9) {
      t.seq = static_cast<uint16_t>(t.seq + seqDelta);
      t.ts += static_cast<uint32_t>(static_cast<int32_t>(tsDelta));
      datagram.assign({0x80, static_cast<uint8_t>(((op & 4) ? 0x80 : 0) | 96), static_cast<uint8_t>(t.seq >> 8),
                       static_cast<uint8_t>(t.seq), static_cast<uint8_t>(t.ts >> 24), static_cast<uint8_t>(t.ts >> 16),
                       static_cast<uint8_t>(t.ts >> 8), static_cast<uint8_t>(t.ts), static_cast<uint8_t>(t.ssrc >> 24),
                       static_cast<uint8_t>(t.ssrc >> 16), static_cast<uint8_t>(t.ssrc >> 8),
                       static_cast<uint8_t>(t.ssrc)});
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      auto packet = rtp::Packet::ParseCopy(datagram);
      if (!packet.ok()) __builtin_trap();
      t.track->OnPacket(*packet, (op & 8) != 0);
    } else if (what == 10) {
      const uint8_t target = static_cast<uint8_t>(seqDelta);
      if (config->svc.enabled && !simulcast) {
        (void)first.sender->SetSVCLayer(svc::Layer{static_cast<uint8_t>(target & 3), static_cast<uint8_t>((target >> 2) & 3)});
      } else {
        (void)first.sender->SetRID(target % 3);
      }
    } else if (what == 11) {
      if (first.state->rtcp) {
        std::vector<rtp::rtcp::Packet> pli = {rtp::rtcp::PictureLossIndication{1, 0x5000}};
        first.state->rtcp(pli);
      }
    } else if (what == 12) {
      if (first.sender->IsSuspended()) {
        first.sender->Resume();
      } else {
        first.sender->Suspend();
      }
    } else if (what == 13) {
      if (secondIn) {
        source->RemoveSender(second.sender);
      } else if (source->AddSender(second.sender)) {
        __builtin_trap();
      }
      secondIn = !secondIn;
    } else if (what == 14) {
      enabled = !enabled;
      source->ChangeIsEnabled(enabled);
    }
    if (ms > 0) clock.Advance(std::chrono::milliseconds(ms));
  }
  first.sender->Stop();
  second.sender->Stop();
  source->Stop();
  return 0;
}
