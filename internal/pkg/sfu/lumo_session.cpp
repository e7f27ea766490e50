/*
 * Puts the WebRTC components behind the interfaces that conference control works with. One factory
 * turns a first offer into a started Lumo wrapped as a MediaSession; it resolves the platform, its
 * speeds and its SVC layers first, so a client that cannot be configured fails before a Lumo is
 * started. The other creates a cascade offer and wraps its link as an Offerer. The wrappers mostly
 * forward calls. Both factories capture the loop pool as a raw pointer, so the pool must outlive
 * their use.
 */
#include "internal/pkg/sfu/lumo_session.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "configs/speeds.h"
#include "configs/svc_layers.h"
#include "internal/pkg/lumowebrtc/audioService/hub_link.h"
#include "internal/pkg/lumowebrtc/lumo.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/lumowebrtc/stats/pc_stats.h"
#include "internal/pkg/lumowebrtc/tiles/clients_speeds.h"
#include "internal/pkg/lumowebrtc/tiles/tiles.h"
#include "internal/pkg/sfu/user.h"
#include "proto/enum_name.h"
#include "loop/media_loop.h"

namespace sfu {
namespace {

// Speed and tile calls check their part of the Lumo first, because either pointer may be null.
// Without it the void calls do nothing, while those with a result to return answer an error.
class LumoSession final : public MediaSession {
 public:
  LumoSession(std::shared_ptr<lumowebrtc::Lumo> lumo, std::shared_ptr<void> keepAlive)
      : lumo_(std::move(lumo)), keepAlive_(std::move(keepAlive)) {}

  std::string ID() const override { return lumo_->GetID(); }
  // The end and the finished teardown are separate signals of the Lumo: this one follows Done,
  // OnTornDown follows TornDown.
  void OnDone(std::function<void()> cb) override { lumo_->Done->OnClose(std::move(cb)); }
  void OnTornDown(std::function<void()> cb) override { lumo_->TornDown->OnClose(std::move(cb)); }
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
  base::Error SetInputClientVideoQuality(InputClientVideoQuality q, uint32_t width, uint32_t height) override {
    if (!lumo_->Tiles) return base::Error::New("session without tiles");
    return lumo_->Tiles->UpdateSVCLayersQuality(q, width, height);
  }
  void UpdateTilesLayers() override {
    if (lumo_->Tiles) lumo_->Tiles->UpdateEventState(false);
  }
  // The tiles check comes before params is looked at, so a session without tiles answers an error
  // even for null params.
  base::Result<std::optional<TileSidePanelResponseParams>> SetTileMode(const TilesParams* params) override {
    if (!lumo_->Tiles) return base::Error::New("session without tiles");
    return lumo_->Tiles->SetModeFromProto(params);
  }
  SessionStats Stats() const override {
    // One copy is taken and all five records are read from it, so they belong to the same moment.
    const ::stats::PCStats pc = lumo_->GetPCStats();
    auto one = [](const ::stats::PCStreamStat& s) {
      return StreamStats{s.Codec, s.RTT, s.Jitter, s.PacketLossPercent, s.Speed};
    };
    // Both structs are filled by position: the order here must match the fields of SessionStats,
    // and the order in the lambda those of StreamStats. Swapping two records of the same type
    // would still compile.
    return SessionStats{one(pc.AudioStreamIncoming), one(pc.AudioStreamOutgoing), one(pc.VideoStreamOutgoing),
                        one(pc.ContentStreamIncoming), one(pc.ContentStreamOutgoing)};
  }

 private:
  std::shared_ptr<lumowebrtc::Lumo> lumo_;
  std::shared_ptr<void> keepAlive_;  // the event's link and SSRC counter
};

// A cascade link as the event keeps it.
class LumoOfferer final : public Offerer {
 public:
  explicit LumoOfferer(std::shared_ptr<lumoToLumo::Offerer> o) : o_(std::move(o)) {}
  void OnDone(std::function<void()> cb) override { o_->OnDone(std::move(cb)); }
  void Stop() override { o_->Stop(); }
  base::Error AddSenderVideo(const SenderVideoPtr& sender) override { return o_->AddSenderVideo(sender); }
  google::protobuf::Map<std::string, Transceiver> GetTranscievers() const override {
    google::protobuf::Map<std::string, Transceiver> out;
    // Copies entry by entry, so the caller owns the result and can change it without touching the
    // link.
    for (const auto& [mid, t] : o_->GetTranscievers()) out[mid] = t;
    return out;
  }
  base::Error SetAnswer(grpcclients::Deadline deadline, const std::string& answer) override {
    // The link counts its waits on the steady clock.
    const auto left = deadline - std::chrono::system_clock::now();
    // Only the time left carries over between the clocks. With a deadline of 12:00:05 and a wall
    // clock at 12:00:03, left is 2 s and the link gets steady now plus 2 s. A deadline already
    // past gives a negative left, hence a steady time that is past too.
    return o_->SetAnswer(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left),
                         answer);
  }
  bool ConnectionFailed() const override { return o_->ConnectionFailed(); }
  std::vector<SenderVideoPtr> GetSendersBeforeFail() const override { return o_->GetSendersBeforeFail(); }

 private:
  std::shared_ptr<lumoToLumo::Offerer> o_;
};

}  // namespace

OffererFactory NewLumoOffererFactory(std::shared_ptr<const configs::Config> config, loop::LoopPool* loops) {
  // Runs once per remote publisher and shares only the config and the pool between runs. The last
  // argument, the dumps path, is left unnamed because the link takes none.
  return [config, loops](const logger::Logger& eventLog, const std::string& publisher, const std::string& eventID,
                         const std::shared_ptr<tools::EventState>& evState,
                         const std::vector<grpcclients::IceServer>& iceServers,
                         const std::string&) -> base::Result<NewOfferer> {
    lumoToLumo::OffererParams p;
    p.logger = eventLog.Named(fmt::format("lumoID={}", publisher)).Named("offerer");
    p.config = config;
    p.sessionID = publisher;
    p.eventID = eventID;
    p.evState = evState;
    for (const auto& s : iceServers) p.iceServers.push_back(ice::IceServer{s.urls, s.username, s.credential});
    p.loop = &loops->Acquire();
    NewOfferer out;
    // CreateOffer returns the link and writes the offer text through the pointer. On an error the
    // whole NewOfferer is dropped, so a caller never gets an offer without its link.
    auto made = lumoToLumo::CreateOffer(std::move(p), &out.offer);
    if (!made.ok()) return made.error();
    out.offerer = std::make_shared<LumoOfferer>(*made);
    return out;
  };
}

bool OnlyLoopback() {
  ifaddrs* list = nullptr;
  // When the interfaces can't be listed the answer is false, which leaves loopback gathering off.
  if (getifaddrs(&list) != 0) return false;
  bool other = false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry may come without an address, so the null check must precede the read of sa_family
    // below. Interfaces that are down don't count, even with an address configured.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    // The list has an entry per address, and other families, such as link-layer ones, are ignored.
    // A host with loopback and an eth0 that is up but has no IP address gives true; one IPv4 or
    // IPv6 address on that eth0 gives false.
    if (a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) other = true;
  }
  freeifaddrs(list);
  return !other;
}

SessionFactory NewLumoFactory(LumoFactoryDeps deps) {
  // The deps are captured by value and stay unchanged, so the factory can be called for every
  // first offer; only the per-call params are moved from.
  return [deps](const ReceiveOfferRequest& req, const SessionDeps& sd) -> base::Result<NewSession> {
    const auto& cfg = *deps.config;
    auto platform = ChoosePlatform(cfg, req.clientname());
    if (!platform.ok()) return platform.error();
    sd.logger.Debugf("setted platform {} for client name: {}", (*platform)->name,
                     protoutil::EnumName(req.clientname()));
    // The speeds are dereferenced further down, so a platform that lacks them has to be turned
    // away here.
    if (!(*platform)->speedsFromClientToServer) return base::Errorf("platform {} without speeds", (*platform)->name);
    auto svcLayers = configs::NewSVCLayersFromServerToClients(**platform);
    if (!svcLayers.ok()) return svcLayers.error();

    lumowebrtc::LumoParams p;
    p.request = req;
    // A fake link has no client behind it; p.audioHub then stays unset.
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
    p.workers = deps.workers;
    // Left empty on hosts with another address, so the setting engine is adjusted only where
    // loopback is all there is.
    if (deps.gatherLoopback) {
      p.adjustSettings = [](webrtc::SettingEngine& s) { s.AddLocalAddress("127.0.0.1"); };
    }
    auto started = lumowebrtc::InitLumo(std::move(p));
    if (!started.ok()) return started.error();
    struct Keep {
      std::shared_ptr<audiohubclient::AudioHubClient> link;
      std::shared_ptr<tools::SSRCMaker> ssrc;
    };
    // The Lumo received the SSRC counter as a raw pointer, so an owner has to stay with the
    // session. Keep ties it and the hub client together, and the session holds them as a single
    // untyped reference.
    auto keep = std::make_shared<Keep>(Keep{sd.audioHub, sd.ssrcMaker});
    NewSession out;
    out.session = std::make_shared<LumoSession>(started->lumo, keep);
    out.answer = std::move(started->response);
    return out;
  };
}

}  // namespace sfu
