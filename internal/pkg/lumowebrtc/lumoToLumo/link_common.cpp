#include "internal/pkg/lumowebrtc/lumoToLumo/link_common.h"

#include <nlohmann/json.hpp>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"

namespace lumoToLumo {

std::string MarshalStateMsg(const StateMsg& msg) {
  nlohmann::ordered_json j;
  j["video_state"] = msg.VideoState;
  j["content_state"] = msg.ContentState;
  return j.dump();
}

base::Result<StateMsg> UnmarshalStateMsg(std::span<const uint8_t> data) {
  // Peer input: parse without exceptions and check every type.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return base::Error::New("state message is not JSON");
  if (!j.is_object()) return base::Error::New("state message is not a JSON object");
  StateMsg msg;
  auto read = [&j](const char* key, bool& out) -> base::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return base::Errorf("state message key {} is not a bool", key);
    out = it->get<bool>();
    return {};
  };
  if (auto err = read("video_state", msg.VideoState)) return err;
  if (auto err = read("content_state", msg.ContentState)) return err;
  return msg;
}

void configureCommonInterceptorsLumoToLumo(webrtc::MediaEngine& engine, interceptor::Registry& registry,
                                           const configs::Config& config) {
  // Registering feedback on a fresh engine cannot fail.
  (void)engine.RegisterFeedback({"nack", ""}, webrtc::MediaKind::kVideo);
  (void)engine.RegisterFeedback({"nack", "pli"}, webrtc::MediaKind::kVideo);
  const auto& lumo = config.lumo;
  const auto& rtcp = config.rtcp;
  registry.Add(nack::NewResponderInterceptor({
      nack::ResponderSize(lumo.videoBufferSize),
      nack::ResponderDelayBetweenLastSend(lumo.nackDelayBetweenResend),
      nack::ResponderMaxDelayLastSend(lumo.nackMaxDelayResend),
      nack::ResponderSetIsRTXEnabled(false),
  }));
  registry.Add(nack::NewGeneratorInterceptor({nack::GeneratorInterval(rtcp.regulativeNackInterval)}));
  registry.Add(report::NewReceiverInterceptor({report::ReceiverInterval(rtcp.receiverReportInterval)}));
  registry.Add(report::NewSenderInterceptor({report::SenderInterval(rtcp.senderReportInterval)}));
}

base::Result<webrtc::SettingEngine> LinkSettings(const configs::Config& config, const logger::Logger& logger) {
  webrtc::SettingEngine settings;
  lumotools::CommonEngineSettings(settings);
  settings.SetLogger(logger);
  if (auto err = settings.SetEphemeralUDPPortRange(static_cast<uint16_t>(config.lumo.minWebrtcPort),
                                                   static_cast<uint16_t>(config.lumo.maxWebrtcPort))) {
    return err;
  }
  return settings;
}

}  // namespace lumoToLumo
