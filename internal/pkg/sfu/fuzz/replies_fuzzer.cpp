// What the SFU reads from the audio hub's and the media controller's replies:
// every reply the two gRPC clients decode (or the status a peer fails a call
// with) and what the callers then do with it. The hub's ConnectSFUDirect
// port becomes the address the UDP link dials; its ConnectSFUPC answer and
// the media controller's ConnectToAnotherSFU answer go to the real offering
// connections (the hub's PC connector and the cascade offerer), whose
// SetAnswer decodes the envelope and applies the description; the media
// controller's TURN servers are parsed as the connection configuration
// reads them. No reply may crash a client or a caller.
//
// The peers are fake servers on 127.0.0.1 that answer each call with the
// input's bytes as they are (a generic service, so the client decodes
// exactly those bytes). An input is a sequence of calls: a call byte (see
// kCalls), a status byte (0: OK with the bytes as the reply, else a failure
// with that code and the bytes as its message), a two-byte big-endian
// length and the bytes.

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/tools/udp.h"
#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"
#include "configs/config.h"
#include "internal/pkg/grpcclients/audio_hub_client.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/grpcclients/status_error.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "loop/media_loop.h"
#include "webrtc/ice/ice_server.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string bytes;
};

// Answers every call, of any method, with the reply set for it.
class Replies final : public grpc::CallbackGenericService {
 public:
  void Set(Reply r) {
    std::lock_guard l(mu_);
    next_ = std::move(r);
  }

  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* CreateReactor(
      grpc::GenericCallbackServerContext*) override {
    std::lock_guard l(mu_);
    return new Reactor(next_);
  }

 private:
  class Reactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
   public:
    explicit Reactor(Reply r) : reply_(std::move(r)) { StartRead(&request_); }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      if (reply_.code != grpc::StatusCode::OK) return Finish(grpc::Status(reply_.code, reply_.bytes));
      grpc::Slice slice(reply_.bytes);
      response_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    Reply reply_;
    grpc::ByteBuffer request_, response_;
  };

  std::mutex mu_;
  Reply next_;
};

struct Peers {
  Replies replies;
  std::unique_ptr<grpc::Server> server;
  configs::Config config;
  std::unique_ptr<grpcclients::AudioHubClient> hub;
  std::unique_ptr<grpcclients::MediaControllerGrpcClient> mc;
  logger::Logger log;  // writes nothing: runs must not pile up lines
  loop::MediaLoop loop{"replies-fuzz"};
  // Offering connections gather on loopback alone and send nowhere else.
  static void LoopbackOnly(webrtc::SettingEngine& s) {
    s.AddLocalAddress("127.0.0.1");
    s.SetIPFilter([](std::string_view) { return false; });
  }
  udpconnectors::PCOffererFactory pcFactory{loop, udpconnectors::PCOffererOptions{LoopbackOnly}};

  Peers() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&replies);
    server = builder.BuildAndStart();
    if (!server || port == 0) __builtin_trap();
    config.grpc.defaultClientTimeout = 5s;
    config.mediacontrollerGateway.addresses = std::vector<configs::GatewayAddress>{{"127.0.0.1", port}};
    auto h = grpcclients::NewAudioHubClient("127.0.0.1", "sfu-1", port, config);
    auto m = grpcclients::NewMediaControllerGrpcClient(config);
    if (!h.ok() || !m.ok()) __builtin_trap();
    hub = std::move(*h);
    mc = std::move(*m);
  }
};

// The hub's answer, applied by the connector that made the offer; the wait
// for ICE ends at once.
void ApplyHubAnswer(Peers& p, const std::string& answer) {
  auto offer = p.pcFactory.CreateOffer("hub-1", 0, 0, p.log);
  if (!offer.ok()) return;
  tools::DoneSignal cancel;
  (void)offer->connector->SetAnswer(std::chrono::system_clock::now(), cancel, answer);
  offer->connector->Stop();
}

// The other SFU's answer, applied by the cascade offerer.
void ApplyCascadeAnswer(Peers& p, const std::string& answer) {
  lumoToLumo::OffererParams params;
  params.logger = p.log;
  params.config = std::make_shared<const configs::Config>(p.config);
  params.sessionID = "publisher";
  params.eventID = "e1";
  params.evState = std::make_shared<tools::EventState>();
  params.loop = &p.loop;
  params.configureSettings = Peers::LoopbackOnly;
  std::string offer;
  auto offerer = lumoToLumo::CreateOffer(std::move(params), &offer);
  if (!offerer.ok()) return;
  (void)(*offerer)->SetAnswer(std::chrono::steady_clock::now(), answer);
  (*offerer)->Stop();
}

void Check(const base::Error& err) {
  // A failed call keeps its code where callers look for it.
  if (err && grpcclients::CodeOf(err) == grpc::StatusCode::OK) __builtin_trap();
}

void Call(Peers& p, uint8_t call) {
  const auto deadline = grpcclients::DeadlineAfter(5s);
  switch (call % 14) {
    case 0: {
      auto r = p.hub->SetEventLive("e1");
      if (!r.ok()) Check(r.error());
      break;
    }
    case 1: Check(p.hub->AddUser("s1", "u1", "e1", signalling::ClientName(), true, false, proto::CodecsEnum(), 7)); break;
    case 2: Check(p.hub->DeleteUser("s1", "e1")); break;
    case 3: Check(p.hub->ChangeMicState("s1", "e1", true)); break;
    case 4: Check(p.hub->ChangeNoiseSuppressionState("s1", "e1", false)); break;
    case 5: Check(p.hub->AddTrack("s1", "e1", 7, true)); break;
    case 6: Check(p.hub->StartEvent("e1")); break;
    case 7: {
      auto r = p.hub->GetVAD("e1");
      if (!r.ok()) Check(r.error());
      break;
    }
    case 8: {
      auto r = p.hub->ConnectSFUPC(deadline, "e1", "offer", "sfu-1");
      if (r.ok()) ApplyHubAnswer(p, *r);
      break;
    }
    case 9: {
      auto r = p.hub->ConnectSFUDirect("e1", "127.0.0.1:5000", "sfu-1");
      // The hub's IP is ours to know; only its port comes from the reply.
      if (r.ok()) (void)tools::CreateDialUDPConnection(*r);
      break;
    }
    case 10: Check(p.mc->UserMediaConnected("e1", "u1", "s1")); break;
    case 11: Check(p.mc->RestartDeadAudiohub("e1", "hub-1", "sfu-1")); break;
    case 12: {
      auto r = p.mc->GetTechTurns(deadline, "sfu-1", "s1", "e1");
      if (!r.ok()) break;
      for (const auto& server : *r) {
        for (const auto& url : server.urls) (void)ice::ParseServerUrl(url);
      }
      break;
    }
    case 13: {
      sfu::ConnectToAnotherSFURequest req;
      req.set_eventid("e1");
      auto r = p.mc->ConnectToAnotherSFU(deadline, req);
      if (r.ok()) ApplyCascadeAnswer(p, r->sdpanswer());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* peers = new Peers();  // lives as long as the process
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 4) {
    const uint8_t call = in[0];
    const uint8_t status = in[1];
    const size_t n = std::min<size_t>(size_t{in[2]} << 8 | in[3], in.size() - 4);
    Reply r;
    r.code = status == 0 ? grpc::StatusCode::OK : static_cast<grpc::StatusCode>(1 + (status - 1) % 16);
    r.bytes.assign(reinterpret_cast<const char*>(in.data() + 4), n);
    in = in.subspan(4 + n);
    peers->replies.Set(std::move(r));
    Call(*peers, call);
  }
  return 0;
}
