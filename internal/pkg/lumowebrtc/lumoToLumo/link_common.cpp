/*
 * Supplies what both link ends need around their peer connection. LinkSettings gives the setting
 * engine and configureCommonInterceptorsLumoToLumo fills the media engine and the registry; the
 * caller passes all three to webrtc::API. Once gathering is done, EncodeDescription wraps the
 * local SDP for the other SFU.
 */
#include "internal/pkg/lumowebrtc/lumoToLumo/link_common.h"

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"

namespace lumoToLumo {

const base::Error& ErrGathering() {
  // Built once on first use, so both ends return the same error for a gathering timeout.
  static const base::Error e = base::Error::New("error gathering! ");
  return e;
}

base::Result<std::string> EncodeDescription(tools::SDPType type, const std::string& sdp, const logger::Logger& logger) {
  auto encoded = tools::Encode(tools::SessionDescription{type, sdp}, true);
  if (!encoded.ok()) logger.Warnf("err Encode! err={}", encoded.error().message());
  return encoded;
}

// Both ends call it after RegisterDefaultCodecs and before they build the API.
void configureCommonInterceptorsLumoToLumo(webrtc::MediaEngine& engine, interceptor::Registry& registry,
                                           const configs::Config& config) {
  // Registering feedback on a fresh engine cannot fail.
  (void)engine.RegisterFeedback({"nack", ""}, webrtc::MediaKind::kVideo);
  (void)engine.RegisterFeedback({"nack", "pli"}, webrtc::MediaKind::kVideo);
  const auto& lumo = config.lumo;
  const auto& rtcp = config.rtcp;
  // With RTX off, a lost packet is resent on its own media stream.
  registry.Add(nack::NewResponderInterceptor({
      nack::ResponderSize(lumo.videoBufferSize),
      nack::ResponderDelayBetweenLastSend(lumo.nackDelayBetweenResend),
      nack::ResponderMaxDelayLastSend(lumo.nackMaxDelayResend),
      nack::ResponderSetIsRTXEnabled(false),
  }));
  // This side asks for lost packets, while the responder above answers such requests, so one chain
  // serves the sending and the receiving end.
  registry.Add(nack::NewGeneratorInterceptor({nack::GeneratorInterval(rtcp.regulativeNackInterval)}));
  registry.Add(report::NewReceiverInterceptor({report::ReceiverInterval(rtcp.receiverReportInterval)}));
  registry.Add(report::NewSenderInterceptor({report::SenderInterval(rtcp.senderReportInterval)}));
}

base::Result<webrtc::SettingEngine> LinkSettings(const configs::Config& config, const logger::Logger& logger) {
  webrtc::SettingEngine settings;
  // The common settings go in first, and the link's own are put on top.
  lumotools::CommonEngineSettings(settings);
  // Two SFUs on one host link over loopback, which interface discovery
  // leaves out.
  settings.AddLocalAddress("127.0.0.1");
  settings.SetLogger(logger);
  if (auto err = settings.SetEphemeralUDPPortRange(static_cast<uint16_t>(config.lumo.minWebrtcPort),
                                                   static_cast<uint16_t>(config.lumo.maxWebrtcPort))) {
    return err;
  }
  return settings;
}

}  // namespace lumoToLumo
