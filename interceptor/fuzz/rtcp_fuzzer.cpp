// RTCP from a peer into a whole interceptor chain, built the way the sessions
// build theirs: transport-wide feedback reaches the bandwidth estimator, NACKs
// the responder, reports the report and statistics stages. The chain has sent
// and received media before, so the feedback refers to real history. Every
// input is one compound as it comes off the wire. Nothing may crash or hang,
// and whatever RTCP the stages send in answer must be writable on the wire.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/pkg/cc/interceptor.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/stats/stats_interceptor.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "pkg/base/clock.h"

namespace {

using namespace std::chrono_literals;
using interceptor::Attributes;

constexpr uint32_t kVideo = 1111, kRtx = 2222, kAudio = 3333, kRemote = 5555;
constexpr uint8_t kTwccId = 3;

interceptor::StreamInfo Stream(uint32_t ssrc, uint32_t rtx, bool video) {
  interceptor::StreamInfo info;
  info.SSRC = ssrc;
  info.SSRCRetransmission = rtx;
  info.PayloadType = video ? 96 : 111;
  info.PayloadTypeRetransmission = rtx != 0 ? 97 : 0;
  info.ClockRate = video ? 90000 : 48000;
  info.MimeType = video ? "video/VP8" : "audio/opus";
  info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kTwccId}};
  if (video) info.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

// Hands out one prepared datagram per read.
class OneShot final : public interceptor::RTPReader, public interceptor::RTCPReader {
 public:
  std::vector<uint8_t> next;
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes&) override {
    if (next.size() > buf.size()) return base::Error::New("too large");
    std::copy(next.begin(), next.end(), buf.begin());
    return next.size();
  }
};

std::shared_ptr<interceptor::Interceptor> BuildChain(base::Scheduler& scheduler) {
  interceptor::Registry r;
  r.Add(stats::NewInterceptor());
  r.Add(cc::NewInterceptor([](base::Scheduler& s) -> base::Result<std::shared_ptr<cc::BandwidthEstimator>> {
    auto bwe = gcc::NewSendSideBWE(s, {gcc::SendSideBWEPacer(gcc::NewNoOpPacer())});
    if (!bwe.ok()) return bwe.error();
    return std::shared_ptr<cc::BandwidthEstimator>(*bwe);
  }));
  r.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
  r.Add(nack::NewResponderInterceptor({nack::ResponderSize(256)}));
  r.Add(nack::NewGeneratorInterceptor({nack::GeneratorSize(256)}));
  r.Add(report::NewReceiverInterceptor());
  r.Add(report::NewSenderInterceptor());
  r.Add(twcc::NewSenderInterceptor());
  auto chain = r.Build("fuzz", scheduler);
  if (!chain.ok()) __builtin_trap();
  return *chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1500) return 0;
  base::ManualClock clock;
  auto chain = BuildChain(clock);

  auto rtcp_wire = interceptor::MakeRTCPWriter([](interceptor::RTCPPackets packets, Attributes&) {
    // What a stage sends must go on the wire as it is.
    std::vector<uint8_t> out(1500);
    auto n = rtp::rtcp::MarshalCompound(packets, out);
    if (!n.ok()) __builtin_trap();
    return base::Result<size_t>(*n);
  });
  auto rtp_wire = interceptor::MakeRTPWriter([](rtp::Header& h, std::span<const uint8_t> p, Attributes&) {
    return base::Result<size_t>(h.MarshalSize() + p.size());
  });
  chain->BindRTCPWriter(rtcp_wire);
  auto video = chain->BindLocalStream(Stream(kVideo, kRtx, true), rtp_wire);
  auto audio = chain->BindLocalStream(Stream(kAudio, 0, false), rtp_wire);
  auto media_in = std::make_shared<OneShot>();
  auto remote = chain->BindRemoteStream(Stream(kRemote, 0, true), media_in);
  auto rtcp_in = std::make_shared<OneShot>();
  auto rtcp_reader = chain->BindRTCPReader(rtcp_in);

  // History: 64 video and audio packets sent, 32 received, 5 ms apart.
  std::vector<uint8_t> payload(200, 0x5A);
  std::vector<uint8_t> buf(1500);
  for (uint16_t i = 0; i < 64; ++i) {
    rtp::Header v;
    v.payload_type = 96;
    v.sequence_number = static_cast<uint16_t>(i + 1);
    v.timestamp = i * 450u;
    v.ssrc = kVideo;
    Attributes a;
    (void)video->Write(v, payload, a);
    rtp::Header s = v;
    s.payload_type = 111;
    s.ssrc = kAudio;
    Attributes b;
    (void)audio->Write(s, std::span<const uint8_t>(payload).first(60), b);
    if (i % 2 == 0) {
      rtp::Header in = v;
      in.ssrc = kRemote;
      const uint8_t twcc[2] = {0, static_cast<uint8_t>(i)};
      (void)in.SetExtension(kTwccId, twcc);
      media_in->next.resize(in.MarshalSize() + 100);
      auto n = in.MarshalTo(media_in->next);
      if (!n.ok()) __builtin_trap();
      Attributes c;
      (void)remote->Read(buf, c);
    }
    clock.Advance(5ms);
  }

  rtcp_in->next.assign(data, data + size);
  Attributes attrs;
  (void)rtcp_reader->Read(buf, attrs);
  // Resends, NACK passes, reports and feedback that the input set going.
  clock.Advance(100ms);
  clock.Advance(1s);
  (void)chain->Close();
  clock.RunPending();
  return 0;
}
