#pragma once

// What every connection a fuzz target builds shares for the whole process:
// one media loop, the default codecs with the simulcast extensions, and
// settings that gather loopback only (the filter refuses every other
// address), so that no input ever sends a packet off the machine.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "interceptor/interceptor.h"
#include "webrtc/pc/peer_connection.h"

namespace webrtc::fuzz {

// An offer whose answer routes every way the receive path knows: a simulcast
// video m-line routed by mid and rid with RTX named by
// repaired-rtp-stream-id and transport-wide sequence numbers (extension 3),
// an audio m-line and a video m-line whose SSRCs (an FID group) are
// announced.
inline constexpr const char* kRoutedOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=ice-ufrag:8HhP\r\n"
    "a=ice-pwd:pTW5bXXE9uZ/GQhFEyoWMWKJ\r\n"
    "a=fingerprint:sha-256 "
    "DB:25:08:A8:1B:CC:C3:13:6A:E4:A8:DD:2B:03:D9:A2:CE:68:1A:0D:30:10:5D:65:44:AE:F5:1E:9C:08:A7:EB\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n"
    "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=rid:l send\r\n"
    "a=rid:m send\r\n"
    "a=rid:h send\r\n"
    "a=simulcast:send l;m;h\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:1\r\n"
    "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=sendonly\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=ssrc:3226046294 cname:fuzz\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "a=mid:2\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 1001 1002\r\n"
    "a=ssrc:1001 cname:fuzz\r\n"
    "a=ssrc:1002 cname:fuzz\r\n";

struct Fixture {
  loop::MediaLoop loop{"pc-fuzz"};
  // Filled before the first connection (a target may register more on it).
  std::shared_ptr<webrtc::MediaEngine> engine;
  webrtc::SettingEngine settings;
  Fixture() {
    auto e = std::make_shared<webrtc::MediaEngine>();
    if (e->RegisterDefaultCodecs() || e->RegisterSimulcastExtensions()) __builtin_trap();
    engine = e;
    settings.AddLocalAddress("127.0.0.1");
    settings.SetIPFilter([](std::string_view) { return false; });
  }
  // A new connection on the loop, with the given interceptors (none: a bare chain).
  std::shared_ptr<webrtc::PeerConnection> NewConnection(std::shared_ptr<const interceptor::Registry> registry = nullptr) {
    auto pc = webrtc::API(engine, std::move(registry), settings).NewPeerConnection(loop, {});
    if (!pc.ok()) __builtin_trap();
    return *pc;
  }
  // Answers the routed offer on pc, with every remote track and its RTCP
  // taken by a sink.
  static void AnswerRoutedOffer(webrtc::PeerConnection& pc) {
    pc.OnTrack([](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver> r) {
      track->OnPacket([](rtp::Packet&, interceptor::Attributes&) {});
      r->OnRTCP([](std::span<const rtp::rtcp::Packet>) {});
    });
    if (pc.SetRemoteDescription({webrtc::SdpType::kOffer, kRoutedOffer})) __builtin_trap();
    auto answer = pc.CreateAnswer();
    if (!answer.ok() || pc.SetLocalDescription(*answer)) __builtin_trap();
  }
  // Hands the input to pc as datagrams that SRTP let through, each after a
  // two-byte big-endian length (the last one takes what is left).
  static void ReceiveDatagrams(webrtc::PeerConnection& pc, std::span<const uint8_t> in) {
    while (!in.empty()) {
      size_t n = in.size();
      if (in.size() >= 2) {
        n = std::min<size_t>(size_t{in[0]} << 8 | in[1], in.size() - 2);
        in = in.subspan(2);
      }
      pc.ReceiveUnprotectedForTesting(in.first(n));
      in = in.subspan(n);
    }
  }
  // Closes pc and lets the teardown that Close posted run before the next
  // connection.
  static void Close(webrtc::PeerConnection& pc) {
    pc.Close();
    pc.ReceiveUnprotectedForTesting({});
  }
};

}  // namespace webrtc::fuzz
