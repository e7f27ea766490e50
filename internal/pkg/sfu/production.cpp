#include "internal/pkg/sfu/production.h"

#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"
#include "internal/pkg/audiohubclient/audiohub_client.h"
#include "internal/pkg/sfu/lumo_session.h"
#include "tools/pkg/portgetter/port_getter.h"
#include "internal/pkg/metrics/metrics.h"
#include "loop/loop_channel.h"
#include "loop/media_loop.h"
#include "webrtc/pc/setting_engine.h"

namespace sfu {
namespace {

class RealMediaController final : public MediaController {
 public:
  explicit RealMediaController(std::shared_ptr<grpcclients::MediaControllerGrpcClient> c) : c_(std::move(c)) {}
  base::Error RestartDeadAudiohub(const std::string& eventID, const std::string& audioHubID,
                                  const std::string& sfuID) override {
    return c_->RestartDeadAudiohub(eventID, audioHubID, sfuID);
  }
  base::Result<std::vector<grpcclients::IceServer>> GetTechTurns(grpcclients::Deadline deadline,
                                                                 const std::string& sfuID,
                                                                 const std::string& sessionID,
                                                                 const std::string& eventID) override {
    return c_->GetTechTurns(deadline, sfuID, sessionID, eventID);
  }
  base::Result<ConnectToAnotherSFUResponse> ConnectToAnotherSFU(grpcclients::Deadline deadline,
                                                                const ConnectToAnotherSFURequest& req) override {
    return c_->ConnectToAnotherSFU(deadline, req);
  }

 private:
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> c_;
};

class RealHubLink final : public HubLink {
 public:
  explicit RealHubLink(std::shared_ptr<audiohubclient::AudioHubClient> link) : link_(std::move(link)) {}
  base::Error SetEventLive() override { return link_->SetEventLive(); }
  std::string AudiohubID() const override { return link_->AudiohubID(); }
  base::Error ReInitConnection(const std::string& hubID, const std::string& ip, int port) override {
    return link_->ReInitConnection(hubID, ip, port);
  }
  base::Result<proto::GetActiveVoiceDetectResp> GetVAD(const std::string& eventID) override {
    auto client = link_->GRPCClient();
    if (!client) return base::Error::New("audio hub link without a client");
    return client->GetVAD(eventID);
  }
  void Stop() override { link_->Stop(); }
  std::shared_ptr<audiohubclient::AudioHubClient> Link() override { return link_; }

 private:
  std::shared_ptr<audiohubclient::AudioHubClient> link_;
};

}  // namespace

std::shared_ptr<MediaController> MediaControllerOf(std::shared_ptr<grpcclients::MediaControllerGrpcClient> client) {
  if (!client) return nullptr;
  return std::make_shared<RealMediaController>(std::move(client));
}

// The loops and threads every event shares.
// The hub's peer connection gathers on the host's interfaces; on a host with
// nothing but loopback it gathers there, as the participants' connections do.
udpconnectors::PCOffererOptions HubLinkOptions() {
  udpconnectors::PCOffererOptions o;
  if (OnlyLoopback()) o.configure = [](webrtc::SettingEngine& s) { s.AddLocalAddress("127.0.0.1"); };
  return o;
}

class Runtime {
 public:
  explicit Runtime(const configs::Config& cfg)
      : timers("events"),
        hubLoop("audiohub-links"),
        loops(0),
        ports(static_cast<int>(cfg.lumo.minInternalUDPPort), static_cast<int>(cfg.lumo.maxInternalUDPPort), 1),
        pcFactory(hubLoop, HubLinkOptions()),
        pool(kBlockingThreads, kBlockingQueue),
        trimmer(timers, pool) {
    // The metrics package sits below the loops: it reads their queues' totals
    // through this.
    metrics::SetLoopChannelReader([] {
      const loop::LoopChannelFigures f = loop::LoopChannelTotals();
      return metrics::LoopChannelMemory{static_cast<double>(f.bytes_held), static_cast<double>(f.refused)};
    });
  }
  // The events' timers post to the pool, which goes first: no timer may fire
  // once the pool is being torn down.
  ~Runtime() { timers.Stop(); }

  loop::MediaLoop timers;
  loop::MediaLoop hubLoop;
  loop::LoopPool loops;  // participants' connections
  portgetter::FreePortGetter ports;
  udpconnectors::PCOffererFactory pcFactory;
  // The events' blocking calls and the sessions' strands (their waits and
  // teardowns). Last, so that it goes first: what it still runs when it goes
  // uses everything above.
  base::WorkerPool pool;
  // After the pool: it goes before, while its timer and pool still run.
  base::MemoryTrimmer trimmer;

 private:
  // Threads exist only while work waits, so the cap is what bounds waiting
  // calls (a media controller that hangs holds one per session that
  // connects); the queue is far beyond the few tasks each event keeps queued.
  static constexpr size_t kBlockingThreads = 256;
  static constexpr size_t kBlockingQueue = 4096;
};

ProcessSFU NewSFU(const logger::Logger& log, std::shared_ptr<const configs::Config> config,
                  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mkClient, std::shared_ptr<s3::Client> s3) {
  auto rt = std::make_shared<Runtime>(*config);
  EventDeps deps;
  deps.config = config;
  deps.mkClient = MediaControllerOf(mkClient);
  deps.scheduler = &rt->timers;
  deps.blocking = PoolRunner(rt->pool, log);
  Runtime* r = rt.get();
  deps.newHubLink = [config, r](const HubLinkParams& p,
                                const logger::Logger& log) -> base::Result<std::unique_ptr<HubLink>> {
    audiohubclient::Deps d;
    d.portGetter = &r->ports;
    d.scheduler = &r->hubLoop;
    d.loop = &r->hubLoop;
    d.pcFactory = &r->pcFactory;
    auto link = audiohubclient::NewAudioHubClient(p.hubID, *config, log, p.eventID, p.sfuID, p.hubPort, p.hubIP, d,
                                                  p.sfuSelfIP);
    if (!link.ok()) return link.error();
    return std::unique_ptr<HubLink>(std::make_unique<RealHubLink>(std::shared_ptr<audiohubclient::AudioHubClient>(std::move(link).value())));
  };
  LumoFactoryDeps lumo;
  lumo.config = config;
  lumo.mkClient = std::move(mkClient);
  lumo.s3 = std::move(s3);
  lumo.loops = &rt->loops;
  lumo.workers = &rt->pool;
  lumo.gatherLoopback = OnlyLoopback();
  if (lumo.gatherLoopback) log.Infof("no address but loopback: participants gather on 127.0.0.1");
  deps.newSession = NewLumoFactory(std::move(lumo));
  deps.newOfferer = NewLumoOffererFactory(config, &rt->loops);
  ProcessSFU out;
  out.runtime = rt;
  out.trimmer = std::shared_ptr<base::MemoryTrimmer>(rt, &rt->trimmer);
  out.registry = std::make_shared<SFU>(log, std::move(deps));
  return out;
}

}  // namespace sfu
