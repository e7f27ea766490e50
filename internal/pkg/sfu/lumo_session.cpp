#include "internal/pkg/sfu/lumo_session.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "configs/speeds.h"
#include "configs/svc_layers.h"
#include "internal/pkg/lumowebrtc/audioService/hub_link.h"
#include "internal/pkg/lumowebrtc/lumo.h"
#include "internal/pkg/lumowebrtc/tiles/clients_speeds.h"
#include "internal/pkg/sfu/user.h"
#include "proto/enum_name.h"
#include "webrtc/loop/media_loop.h"

namespace sfu {
namespace {

class LumoSession final : public MediaSession {
 public:
  LumoSession(std::shared_ptr<lumowebrtc::Lumo> lumo, std::shared_ptr<void> keepAlive)
      : lumo_(std::move(lumo)), keepAlive_(std::move(keepAlive)) {}

  std::string ID() const override { return lumo_->GetID(); }
  void OnDone(std::function<void()> cb) override { lumo_->Done->OnClose(std::move(cb)); }
  bool IsWork() const override { return lumo_->IsWork(); }
  void Stop() override { lumo_->Stop(); }

  base::Result<ReceiveOfferResponse> UpdateSDP(const ReceiveOfferRequest& req) override { return lumo_->UpdateSDP(req); }
  base::Error AddIceCandidates(const std::vector<std::string>& c) override { return lumo_->AddIceCandidates(c); }
  base::Error ChangeMicState(bool on) override { return lumo_->ChangeMicState(on); }
  base::Error ChangeNoiseSuppressionState(bool on) override { return lumo_->ChangeNoiseSuppressionState(on); }
  base::Error ChangeVideoState(bool on) override { return lumo_->ChangeVideoState(on); }
  base::Error ChangeContentState(bool on) override { return lumo_->ChangeContentState(on); }
  base::Error GetVideoFromUser(const std::string& mid, const std::string& from) override {
    return lumo_->GetVideoFromUser(mid, from);
  }
  base::Error StopVideoFromUser(const std::string& mid, const std::string& from) override {
    return lumo_->StopVideoFromUser(mid, from);
  }
  base::Result<std::string> ConnectToAnotherSFU(const ConnectToAnotherSFURequest& req,
                                                const std::string& sfuID) override {
    return lumo_->ConnectToAnotherSFU(req.sdpoffer(), req.offererid(), req.transceivers(),
                                      req.iceserversforanswerer(), sfuID, req.offererid());
  }
  base::Error AddSenderVideo(const SenderVideoPtr& sender) override { return lumo_->AddSenderVideo(sender); }
  base::Error UpdateVAD(const std::string& speaker) override { return lumo_->UpdateVAD(speaker); }
  base::Error AudioHubRestarted() override { return lumo_->AudioHubRestarted(); }

  void SetVideoQuality(VideoQuality q) override {
    if (lumo_->ClientSpeeds) lumo_->ClientSpeeds->SetVideoQualityAndSpeed(q);
  }
  void SetContentQuality(VideoQuality q) override {
    if (lumo_->ClientSpeeds) lumo_->ClientSpeeds->SetContentQualityAndSpeed(q);
  }
  void SetLiveSpeed() override {
    if (lumo_->ClientSpeeds) lumo_->ClientSpeeds->SetLiveSpeedByCount();
  }
  // The session's tile layouts are not part of this build yet: the tile
  // operations say so rather than report a change that did not happen.
  base::Error SetInputClientVideoQuality(InputClientVideoQuality, uint32_t, uint32_t) override {
    return base::Error::New("tiles are not available");
  }
  void UpdateTilesLayers() override {}
  base::Result<TileSidePanelResponseParams> SetTileMode(const TilesParams&) override {
    return base::Error::New("tiles are not available");
  }
  // The statistics loop is not part of this build yet: empty records.
  SessionStats Stats() const override { return {}; }

 private:
  std::shared_ptr<lumowebrtc::Lumo> lumo_;
  std::shared_ptr<void> keepAlive_;  // the event's link and SSRC counter
};

}  // namespace

bool OnlyLoopback() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) other = true;
  }
  freeifaddrs(list);
  return !other;
}

SessionFactory NewLumoFactory(LumoFactoryDeps deps) {
  return [deps](const ReceiveOfferRequest& req, const SessionDeps& sd) -> base::Result<NewSession> {
    const auto& cfg = *deps.config;
    auto platform = ChoosePlatform(cfg, req.clientname());
    if (!platform.ok()) return platform.error();
    sd.logger.Debugf("setted platform {} for client name: {}", (*platform)->name,
                     protoutil::EnumName(req.clientname()));
    if (!(*platform)->speedsFromClientToServer) return base::Errorf("platform {} without speeds", (*platform)->name);
    auto svcLayers = configs::NewSVCLayersFromServerToClients(**platform);
    if (!svcLayers.ok()) return svcLayers.error();

    lumowebrtc::LumoParams p;
    p.request = req;
    if (sd.audioHub) {
      auto hub = audioService::NewHubLink(*sd.audioHub);
      // The session may outlive the event's own reference to the link.
      p.audioHub = std::shared_ptr<audioService::HubLink>(hub.get(), [hub, link = sd.audioHub](auto*) {});
    }
    p.ssrcMaker = sd.ssrcMaker.get();
    p.addTranscToUserCallback = sd.addTranscieverToUser;
    p.speeds = configs::NewLumoSpeedsFromClient(*(*platform)->speedsFromClientToServer, req.videoquality(),
                                                req.screensharingquality(),
                                                req.has_prefferedcodecs() ? &req.prefferedcodecs() : nullptr);
    p.svcLayers = *svcLayers;
    p.defaultMosaicMaxTiles = (*platform)->defaultMosaicMaxTiles;
    p.logger = sd.logger.Named(fmt::format("lumoID={}", req.sessionid()));
    p.mkClient = deps.mkClient;
    p.s3 = deps.s3;
    p.dumpsPath = sd.dumpsPath;
    p.config = deps.config;
    p.evState = sd.evState;
    p.loops = deps.loops;
    if (deps.gatherLoopback) {
      p.adjustSettings = [](webrtc::SettingEngine& s) { s.AddLocalAddress("127.0.0.1"); };
    }
    auto started = lumowebrtc::InitLumo(std::move(p));
    if (!started.ok()) return started.error();
    struct Keep {
      std::shared_ptr<audiohubclient::AudioHubClient> link;
      std::shared_ptr<tools::SSRCMaker> ssrc;
    };
    auto keep = std::make_shared<Keep>(Keep{sd.audioHub, sd.ssrcMaker});
    NewSession out;
    out.session = std::make_shared<LumoSession>(started->lumo, keep);
    out.answer = std::move(started->response);
    return out;
  };
}

}  // namespace sfu
