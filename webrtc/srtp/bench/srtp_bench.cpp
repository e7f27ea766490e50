#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/srtp/srtp_session.h"

namespace {

constexpr size_t kPacket = 1200;

std::unique_ptr<srtp::SrtpSession> Session(srtp::Profile profile, srtp::Direction direction) {
  std::vector<uint8_t> key(srtp::MasterKeyLength(profile), 0x11), salt(srtp::MasterSaltLength(profile), 0x22);
  srtp::SessionConfig config;
  config.profile = profile;
  config.direction = direction;
  config.master.Assign(key, salt);
  return std::move(srtp::NewLibSrtpSession(config)).value();
}

std::vector<uint8_t> RtpPacket() {
  std::vector<uint8_t> p(kPacket, 0xab);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(p.data(), header, sizeof(header));
  return p;
}

// What a sender does per packet: copy the shared packet into its own buffer,
// stamp the sequence number, protect in place.
void BM_ProtectRtp(benchmark::State& state, srtp::Profile profile) {
  auto session = Session(profile, srtp::Direction::kOutbound);
  const auto packet = RtpPacket();
  std::vector<uint8_t> buffer(kPacket + srtp::kMaxTrailerLength);
  uint16_t seq = 0;
  for (auto _ : state) {
    std::memcpy(buffer.data(), packet.data(), kPacket);
    ++seq;
    buffer[2] = static_cast<uint8_t>(seq >> 8);
    buffer[3] = static_cast<uint8_t>(seq);
    size_t length = kPacket;
    if (session->ProtectRtp(buffer, length) != srtp::Status::kOk) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_UnprotectRtp(benchmark::State& state, srtp::Profile profile) {
  auto out = Session(profile, srtp::Direction::kOutbound);
  auto in = Session(profile, srtp::Direction::kInbound);
  // Protected packets made ahead, so that only unprotect is timed; the replay
  // window needs fresh sequence numbers, hence the ring of 60000.
  std::vector<std::vector<uint8_t>> ring(60000);
  auto packet = RtpPacket();
  for (size_t i = 0; i < ring.size(); ++i) {
    ring[i] = packet;
    ring[i].resize(kPacket + srtp::kMaxTrailerLength);
    ring[i][2] = static_cast<uint8_t>(i >> 8);
    ring[i][3] = static_cast<uint8_t>(i);
    size_t length = kPacket;
    (void)out->ProtectRtp(ring[i], length);
    ring[i].resize(length);
  }
  std::vector<uint8_t> buffer(kPacket + srtp::kMaxTrailerLength);
  size_t i = 0;
  for (auto _ : state) {
    if (i == ring.size()) {
      state.PauseTiming();
      in = Session(profile, srtp::Direction::kInbound);
      i = 0;
      state.ResumeTiming();
    }
    std::memcpy(buffer.data(), ring[i].data(), ring[i].size());
    size_t length = ring[i].size();
    if (in->UnprotectRtp(buffer, length) != srtp::Status::kOk) state.SkipWithError("unprotect failed");
    ++i;
  }
}

BENCHMARK_CAPTURE(BM_ProtectRtp, AeadAes128Gcm, srtp::Profile::kAeadAes128Gcm)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, Aes128CmHmacSha1_80, srtp::Profile::kAes128CmHmacSha1_80)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, AeadAes128Gcm, srtp::Profile::kAeadAes128Gcm)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, Aes128CmHmacSha1_80, srtp::Profile::kAes128CmHmacSha1_80)
    ->Unit(benchmark::kMicrosecond);

// A whole DTLS 1.2 handshake between two transports in memory: both key
// exchanges, signatures, fingerprint checks and the SRTP key export.
void BM_DtlsHandshake(benchmark::State& state) {
  auto client_cert = *dtls::Certificate::Generate();
  auto server_cert = *dtls::Certificate::Generate();
  base::ManualClock clock;
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> to_client, to_server;
    auto make = [&](dtls::Role role, auto cert, auto peer, std::vector<std::vector<uint8_t>>& out) {
      dtls::DtlsTransport::Config config;
      config.role = role;
      config.certificate = cert;
      config.remote_fingerprint = peer->fingerprint();
      dtls::DtlsTransport::Callbacks cb;
      cb.send = [&out](std::span<const uint8_t> d) { out.emplace_back(d.begin(), d.end()); };
      return std::move(dtls::NewDtlsTransport(clock, config, cb)).value();
    };
    auto client = make(dtls::Role::kClient, client_cert, server_cert, to_server);
    auto server = make(dtls::Role::kServer, server_cert, client_cert, to_client);
    (void)server->Start();
    (void)client->Start();
    while (!to_client.empty() || !to_server.empty()) {
      auto for_server = std::move(to_server);
      to_server.clear();
      for (auto& d : for_server) server->HandleDatagram(d);
      auto for_client = std::move(to_client);
      to_client.clear();
      for (auto& d : for_client) client->HandleDatagram(d);
    }
    if (client->state() != dtls::DtlsState::kConnected || server->state() != dtls::DtlsState::kConnected) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(client->ExportSrtpKeys());
  }
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
