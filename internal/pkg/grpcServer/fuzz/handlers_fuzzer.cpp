// The requests of the Sfu service as the platform sends them: protobuf bytes
// decoded into each RPC's request and handed to its handler over the real
// registry and events, with stand-in media sessions, audio-hub links and
// media controller (the ones the handlers' unit tests use). Any IDs, maps of
// transceivers, lists of data channels and enum numbers (proto3 enums are
// open: any int32 arrives) must give a status, never a crash, and leave the
// registry usable. Each ReceiveOffer's records also go through the session's
// own checks and walk (lumowebrtc::CheckNegotiatedChannels and
// AddTranscievers) with stand-in services, as a Lumo session runs them on
// the same request.
//
// An input is a sequence of calls: a method byte (its index in
// SFU_RPC_LIST; 24 and up lets that many hundred milliseconds pass on the
// events' clock), a two-byte big-endian length and the request's bytes.
// Every input starts over with event "e1" started and session "s1" joined.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/pkg/grpcServer/handlers.h"
#include "internal/pkg/lumowebrtc/transceiver_routing.h"
#include "internal/pkg/sfu/tests/fakes.h"

namespace {

using namespace std::chrono_literals;

// The session's services as the record walk sees them: a transceiver for
// every short mid, and every service accepts.
class StandInTargets final : public lumowebrtc::RoutingTargets {
 public:
  base::Result<std::shared_ptr<webrtc::Transceiver>> FindTransceiver(const std::string& mid) override {
    if (mid.size() > 3) return base::Errorf("no transceiver for mid {}", mid);
    return std::shared_ptr<webrtc::Transceiver>();
  }
  base::Error InitAudioRetranslator(const std::shared_ptr<webrtc::Transceiver>&) override { return {}; }
  base::Error InitAudioContentRetranslator(const std::shared_ptr<webrtc::Transceiver>&) override { return {}; }
  base::Error InitSenderToClient(const std::shared_ptr<webrtc::Transceiver>&) override { return {}; }
  base::Error InitSender(const std::shared_ptr<webrtc::Transceiver>&, const sfu::Transceiver&) override { return {}; }
  base::Result<uint32_t> InitBitrateProber(const std::shared_ptr<webrtc::Transceiver>&) override { return 1u; }
  void IgnoreForRetransmission(uint32_t) override {}
  base::Error InitVideoRetranslator(const std::vector<videoService::RetranslatorTransceiver>&) override { return {}; }
  base::Error InitContentRetranslator(const std::vector<videoService::RetranslatorTransceiver>&) override {
    return {};
  }
};

using Call = std::function<void(grpcserver::Handlers&, std::span<const uint8_t>, const logger::Logger&)>;

template <typename Req, typename Resp, typename M>
Call Calling(M method) {
  return [method](grpcserver::Handlers& h, std::span<const uint8_t> bytes, const logger::Logger& log) {
    Req req;
    // A request that does not decode is refused by the gRPC layer before
    // any handler runs.
    if (!req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
    Resp resp;
    const grpcserver::CallContext ctx("/sfu.Sfu/fuzz", base::TimePoint::max());
    (void)(h.*method)(ctx, req, &resp);
    if constexpr (std::is_same_v<Req, sfu::ReceiveOfferRequest>) {
      if (lumowebrtc::CheckNegotiatedChannels(req.datachannels())) return;
      StandInTargets targets;
      for (bool svc : {false, true}) {
        auto accepted = lumowebrtc::AddTranscievers(req.transceivers(), targets, svc, log);
        if (accepted.ok() && accepted->size() > static_cast<size_t>(req.transceivers_size())) __builtin_trap();
      }
    }
  };
}

const std::vector<Call>& Calls() {
  static const auto* calls = new std::vector<Call>{
#define SFU_FUZZ_CALL(method, Req, Resp) Calling<Req, Resp>(&grpcserver::Handlers::method),
      SFU_RPC_LIST(SFU_FUZZ_CALL)
#undef SFU_FUZZ_CALL
  };
  return *calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sfu::testing::Fixture f;
  std::shared_ptr<sfu::SFU> registry(std::shared_ptr<sfu::SFU>(), f.registry.get());
  grpcserver::Handlers h(f.log, f.config, registry, f.clock);
  f.MustCreate("e1");
  if (!f.registry->GetEvent("e1").value()->ReceiveOffer(sfu::testing::Offer("s1")).ok()) __builtin_trap();

  std::span<const uint8_t> in(data, size);
  while (in.size() >= 3) {
    const uint8_t method = in[0];
    const size_t n = std::min<size_t>(size_t{in[1]} << 8 | in[2], in.size() - 3);
    const auto bytes = in.subspan(3, n);
    in = in.subspan(3 + n);
    if (method < Calls().size()) {
      Calls()[method](h, bytes, f.log);
    } else {
      f.clock.Advance(100ms * (method - Calls().size() + 1));
    }
  }
  // The registry still serves: a new event starts and takes a participant.
  auto ev = f.registry->CreateEvent(sfu::testing::Fixture::Start("after"));
  if (ev.ok()) {
    auto offer = sfu::testing::Offer("late");
    offer.set_eventid("after");
    if (!(*ev)->ReceiveOffer(offer).ok()) __builtin_trap();
  }
  f.registry->StopAll();
  return 0;
}
