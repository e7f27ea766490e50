/*
 * Starts media sessions through InitLumo with everything they need kept on the local machine. A
 * test builds a request with Request(), AddRecord() and AddChannel(), turns it into LumoParams
 * with Params(), adjusts those if it must, and calls Start(), which files the session under its id
 * for the routing callback and the destructor. The conference holds sessions weakly, while their
 * params carry raw pointers to its loops, workers and SSRC maker. It must therefore outlive the
 * sessions, and its destructor stops those still alive and waits for their loops.
 */
#pragma once

// A small conference around media sessions for the tests: shared loops, the
// shipped configuration, an audio-hub link that accepts every registration,
// a media controller served over real gRPC on loopback, and the routing
// callback that attaches a subscriber's sender to the publishing session.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/lumowebrtc/audioService/hub_link.h"
#include "internal/pkg/lumowebrtc/lumo.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/tools/envelope.h"
#include "logger/logger.h"
#include "mediacontroller/mediacontroller.grpc.pb.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace lumowebrtc::testing {

using namespace std::chrono_literals;

using webrtc::testing::PollUntil;

// An empty base::Error means success, so each call is accepted without keeping any record of it.
class AcceptingHubCalls final : public audioService::HubCalls {
 public:
  base::Error AddUser(std::string_view, std::string_view, std::string_view, signalling::ClientName, bool, bool,
                      proto::CodecsEnum, uint32_t) override {
    return {};
  }
  base::Error DeleteUser(std::string_view, std::string_view) override { return {}; }
  base::Error ChangeMicState(std::string_view, std::string_view, bool) override { return {}; }
  base::Error ChangeNoiseSuppressionState(std::string_view, std::string_view, bool) override { return {}; }
  base::Error AddTrack(std::string_view, std::string_view, uint32_t, bool) override { return {}; }
};

// A hub that takes every call (or gives them to `calls`); without a
// connector the audio goes nowhere.
class AcceptingHubLink final : public audioService::HubLink {
 public:
  explicit AcceptingHubLink(std::shared_ptr<audioService::HubCalls> calls = std::make_shared<AcceptingHubCalls>())
      : calls_(std::move(calls)) {}
  std::shared_ptr<audioService::HubCalls> Calls() const override { return calls_; }
  std::shared_ptr<udpconnectors::UDPConnector> Connector() const override { return nullptr; }
  // Runs the registration at once, on the caller's thread, with the same calls that Calls()
  // returns, and hands its error back unchanged.
  base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) override {
    return registration(Binding{calls_, nullptr});
  }

 private:
  std::shared_ptr<audioService::HubCalls> calls_;
};

// The handler runs on gRPC's threads while the test polls from its own, so mu guards the list.
class FakeMediaController final : public mediacontroller::mediacontroller::Service {
 public:
  grpc::Status UserMediaConnected(grpc::ServerContext*, const signalling::UserMediaConnectedRequest* request,
                                  signalling::UserMediaConnectedResponse*) override {
    std::lock_guard lock(mu);
    // Recorded before the refusal is considered, so a refused report still counts. An entry reads
    // like "event-1/user-pub/pub".
    connected.push_back(request->eventid() + "/" + request->userid() + "/" + request->sessionid());
    if (refuse) return grpc::Status(grpc::StatusCode::INTERNAL, "refused by the test");
    return grpc::Status::OK;
  }
  // Returns a copy, so the caller can sort or compare it without holding the lock.
  std::vector<std::string> Connected() {
    std::lock_guard lock(mu);
    return connected;
  }
  std::mutex mu;
  std::vector<std::string> connected;
  // Set it before starting a session; tests write it without taking mu.
  bool refuse = false;
};

inline std::shared_ptr<const configs::Config> LoadConfig(const std::function<void(configs::Config&)>& edit = {}) {
  // The lookup finds no value for any name, so the loaded settings come from the file alone.
  auto loaded = configs::LoadFile(std::string(SFU_CONFIGS_DIR) + "/local.yaml",
                                  [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  if (!loaded.ok()) return nullptr;
  configs::Config cfg = std::move(*loaded);
  cfg.lumo.minWebrtcPort = 0;
  cfg.lumo.maxWebrtcPort = 0;
  cfg.grpc.defaultClientTimeout = 5s;
  // Runs after the test defaults above, so a case can override them, for example with ports 42000
  // to 41000 to provoke "invalid port".
  if (edit) edit(cfg);
  return configs::Freeze(std::move(cfg));
}

class Conference {
 public:
  explicit Conference(const std::function<void(configs::Config&)>& edit = {}) : config(LoadConfig(edit)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free one. The number is written to port_ by BuildAndStart(),
    // so it cannot be read earlier.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    // Lets clients ping an idle connection: with zero strikes allowed as the limit, gRPC's server
    // does not count frequent pings against them and drop the connection.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.RegisterService(&controller);
    server_ = builder.BuildAndStart();
    // The shared configuration is frozen and the port is known only now, so the client gets its
    // own copy with the real address. Sessions receive the finished client through Params().
    configs::Config mkConfig = *config;
    mkConfig.mediacontrollerGateway.addresses = std::vector<configs::GatewayAddress>{{"127.0.0.1", port_}};
    auto client = grpcclients::NewMediaControllerGrpcClient(mkConfig);
    EXPECT_TRUE(client.ok()) << client.error().message();
    if (client.ok()) mk = std::move(*client);
  }
  ~Conference() {
    for (auto& [id, weak] : sessions_) {
      // An expired entry needs nothing. A session the test has already stopped may be stopped
      // again.
      if (auto l = weak.lock()) l->Stop();
    }
    // A session gives its loop back at the end of its teardown; the loops
    // must outlive that.
    EXPECT_TRUE(PollUntil(
        [&] {
          for (size_t i = 0; i < loops.size(); ++i) {
            // The count is the number of users a loop still has; zero on both loops means the
            // teardowns have given them back.
            if (loops.at(i).load().load() != 0) return false;
          }
          return true;
        },
        30s));
    // The client goes first, so the server has no live connection from it to wait for; calls still
    // running after one second are cancelled.
    if (mk) mk->Close();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  LumoParams Params(sfu::ReceiveOfferRequest request) {
    LumoParams p;
    p.request = std::move(request);
    p.audioHub = hub;
    p.ssrcMaker = &ssrcMaker;
    p.addTranscToUserCallback = [this](const std::shared_ptr<videoService::SenderVideo>& sender,
                                       const std::string& sessionID) -> base::Error {
      std::shared_ptr<Lumo> publisher;
      {
        // The lock covers the lookup alone. The shared pointer keeps the publisher alive
        // afterwards, and AddSenderVideo runs without holding mu_.
        std::lock_guard lock(mu_);
        auto it = sessions_.find(sessionID);
        if (it != sessions_.end()) publisher = it->second.lock();
      }
      // Also the answer for a session still being set up, as Start() files it after InitLumo
      // returns. A session that subscribes to itself in its first offer gets this error.
      if (!publisher) return base::Error::New("user not found");
      return publisher->AddSenderVideo(sender);
    };
    const auto& platform = config->platforms->front();
    p.speeds = configs::NewLumoSpeedsFromClient(*platform->speedsFromClientToServer, sfu::DEFAULT, sfu::DEFAULT,
                                                nullptr);
    auto layers = configs::NewSVCLayersFromServerToClients(*platform);
    EXPECT_TRUE(layers.ok());
    if (layers.ok()) p.svcLayers = *layers;
    p.defaultMosaicMaxTiles = platform->defaultMosaicMaxTiles;
    p.logger = logger::Logger::ForTest(log, logger::Level::Info);
    p.mkClient = mk;
    p.config = config;
    p.evState = evState;
    // Raw pointers, as is ssrcMaker above: the session borrows them from this conference.
    p.loops = &loops;
    p.workers = &workers;
    // The filter turns down the machine's own addresses, leaving the loopback address added by
    // hand, so results do not depend on the network setup.
    p.adjustSettings = [](webrtc::SettingEngine& s) {
      s.AddLocalAddress("127.0.0.1");
      s.SetIPFilter([](std::string_view) { return false; });
    };
    return p;
  }

  base::Result<InitLumoResult> Start(LumoParams params) {
    // Copied first, because the params are moved away in the next statement.
    const std::string id = params.request.sessionid();
    auto started = InitLumo(std::move(params));
    if (started.ok()) {
      std::lock_guard lock(mu_);
      // A failed start is not filed. Starting another session with the same id replaces the
      // earlier entry, which the destructor then no longer stops.
      sessions_[id] = started->lumo;
    }
    return started;
  }

  static sfu::ReceiveOfferRequest Request(const std::string& session, const std::string& sdp) {
    sfu::ReceiveOfferRequest r;
    r.set_eventid("event-1");
    r.set_userid("user-" + session);
    r.set_sessionid(session);
    r.set_userip("127.0.0.1");
    r.set_isaudioenabled(true);
    r.set_isvideoenabled(true);
    // The `true` flag must match the one DecodeAnswer() passes, as both sides use the same
    // envelope form.
    auto envelope = tools::Encode(tools::SessionDescription{tools::SDPType::Offer, sdp}, true);
    EXPECT_TRUE(envelope.ok());
    if (envelope.ok()) r.set_sdp(*envelope);
    return r;
  }
  // The mid is both the record's id and its map key, so adding a second record for one mid
  // replaces the first.
  static void AddRecord(sfu::ReceiveOfferRequest& r, const std::string& mid, sfu::TransceiverDirection direction,
                        sfu::TransceiverType type, const std::string& session = "") {
    sfu::Transceiver t;
    t.set_id(mid);
    t.set_direction(direction);
    t.set_type(type);
    t.set_sessionid(session);
    (*r.mutable_transceivers())[mid] = t;
  }
  // Appends without checking ids, which lets a test send a duplicate or out-of-range channel id on
  // purpose.
  static void AddChannel(sfu::ReceiveOfferRequest& r, int32_t id, const std::string& label) {
    auto* d = r.add_datachannels();
    d->set_id(id);
    d->set_label(label);
  }
  // The viewer SFU's side of a link that pulls `session`'s video, with its
  // offer; on the conference's second loop.
  base::Result<std::shared_ptr<lumoToLumo::Offerer>> NewOfferer(const std::string& session, std::string* offer) {
    lumoToLumo::OffererParams op;
    op.logger = logger::Logger::ForTest(log, logger::Level::Info).Named("offerer");
    op.config = config;
    op.sessionID = session;
    op.eventID = "event-1";
    op.evState = evState;
    op.loop = &loops.at(1);
    op.configureSettings = [](webrtc::SettingEngine& s) {
      s.AddLocalAddress("127.0.0.1");
      s.SetIPFilter([](std::string_view) { return false; });
    };
    return lumoToLumo::CreateOffer(std::move(op), offer);
  }
  // Copies the offerer's transceivers into the protobuf map that ConnectToAnotherSFU takes, keyed
  // by mid.
  static google::protobuf::Map<std::string, sfu::Transceiver> Announced(const lumoToLumo::Offerer& offerer) {
    google::protobuf::Map<std::string, sfu::Transceiver> announced;
    for (const auto& [mid, t] : offerer.GetTranscievers()) announced[mid] = t;
    return announced;
  }
  // Marks the test as failed if the envelope cannot be decoded or holds something other than an
  // answer; the SDP is returned either way.
  static std::string DecodeAnswer(const std::string& envelope) {
    tools::SessionDescription d;
    EXPECT_FALSE(tools::Decode(envelope, true, &d));
    EXPECT_EQ(d.type, tools::SDPType::Answer);
    return d.sdp;
  }

  const std::shared_ptr<const configs::Config> config;
  loop::LoopPool loops{2};
  // The sessions' strands; goes before the loops, which teardowns still use.
  base::WorkerPool workers{64, 256};
  std::shared_ptr<tools::EventState> evState = tools::NewEventState();
  tools::SSRCMaker ssrcMaker;
  std::shared_ptr<AcceptingHubLink> hub = std::make_shared<AcceptingHubLink>();
  std::shared_ptr<logger::MemorySink> log = std::make_shared<logger::MemorySink>();
  FakeMediaController controller;
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mk;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  // Weak, so a session's lifetime stays with the test and the session itself; the routing callback
  // treats an expired entry like an unknown one.
  std::map<std::string, std::weak_ptr<Lumo>> sessions_;
};

}  // namespace lumowebrtc::testing
