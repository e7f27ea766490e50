// Datagrams from a peer into a DTLS transport of either role, as the ICE
// transport hands them over: each input is a run of datagrams, each prefixed
// by its length (two bytes, big-endian). The first byte picks the role and
// whether SRTP is offered. Nothing a peer sends may crash the transport or
// leave it in a state that refuses Close.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "pkg/base/clock.h"
#include "webrtc/dtls/dtls_transport.h"

namespace {

// Generating keys is slow: one pair per process.
const std::pair<std::shared_ptr<const dtls::Certificate>, std::shared_ptr<const dtls::Certificate>>& Certificates() {
  static const auto certs = std::make_pair(*dtls::Certificate::Generate(), *dtls::Certificate::Generate());
  return certs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  base::ManualClock clock;
  dtls::DtlsTransport::Config config;
  config.role = (flags & 1) != 0 ? dtls::Role::kClient : dtls::Role::kServer;
  config.certificate = Certificates().first;
  config.remote_fingerprint = Certificates().second->fingerprint();
  if ((flags & 2) != 0) config.srtp_profiles.clear();
  size_t sent = 0, received = 0;
  dtls::DtlsTransport::Callbacks callbacks;
  callbacks.send = [&](std::span<const uint8_t> d) { sent += d.size(); };
  callbacks.on_state = [](dtls::DtlsState, const base::Error&) {};
  callbacks.on_data = [&](std::span<const uint8_t> d) { received += d.size(); };
  auto transport = dtls::NewDtlsTransport(clock, config, std::move(callbacks));
  if (!transport.ok()) __builtin_trap();
  if ((*transport)->Start()) __builtin_trap();

  while (rest.size() >= 2) {
    size_t n = static_cast<size_t>(rest[0]) << 8 | rest[1];
    rest = rest.subspan(2);
    n = std::min(n, rest.size());
    (*transport)->HandleDatagram(rest.first(n));
    rest = rest.subspan(n);
    clock.RunPending();
    if ((*transport)->state() == dtls::DtlsState::kConnected) {
      (void)(*transport)->ExportSrtpKeys();
      const uint8_t reply[] = {1, 2, 3};
      (void)(*transport)->Send(reply);
    }
  }
  (*transport)->Close();
  if ((*transport)->state() != dtls::DtlsState::kClosed && (*transport)->state() != dtls::DtlsState::kFailed) {
    __builtin_trap();
  }
  clock.RunPending();
  return 0;
}
