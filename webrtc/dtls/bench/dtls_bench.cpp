#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

#include "pkg/base/clock.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/dtls/tests/openssl_clock.h"

namespace {

using Queue = std::vector<std::vector<uint8_t>>;

std::unique_ptr<dtls::DtlsTransport> Make(base::ManualClock& clock, dtls::Role role,
                                          const std::shared_ptr<const dtls::Certificate>& cert,
                                          const std::shared_ptr<const dtls::Certificate>& peer, Queue& to_peer) {
  dtls::DtlsTransport::Config config;
  config.role = role;
  config.certificate = cert;
  config.remote_fingerprint = peer->fingerprint();
  dtls::DtlsTransport::Callbacks cb;
  cb.send = [&to_peer](std::span<const uint8_t> d) { to_peer.emplace_back(d.begin(), d.end()); };
  auto t = dtls::NewDtlsTransport(clock, config, std::move(cb));
  return t.ok() ? std::move(t).value() : nullptr;
}

// Delivers every queued datagram, flight by flight, until both sides are quiet.
void Pump(dtls::DtlsTransport& client, Queue& to_client, dtls::DtlsTransport& server, Queue& to_server) {
  Queue batch;
  for (int flights = 0; flights < 100 && (!to_client.empty() || !to_server.empty()); ++flights) {
    batch.swap(to_server);
    for (auto& d : batch) server.HandleDatagram(d);
    batch.clear();
    batch.swap(to_client);
    for (auto& d : batch) client.HandleDatagram(d);
    batch.clear();
  }
}

// Two certificates, made once as the process-wide one is, and a clock that
// stands still for OpenSSL to read, so that no retransmission can fire.
struct Setup {
  Setup() { dtls::testing::SetOpenSslClock(&clock); }
  ~Setup() { dtls::testing::SetOpenSslClock(nullptr); }
  bool ok() const { return client_cert.ok() && server_cert.ok(); }

  decltype(dtls::Certificate::Generate()) client_cert = dtls::Certificate::Generate();
  decltype(dtls::Certificate::Generate()) server_cert = dtls::Certificate::Generate();
  base::ManualClock clock;
};

// One DTLS 1.2 handshake between a client and a server transport in memory:
// both ECDHE key exchanges, the ECDSA signatures, each side's check of the
// peer's certificate against its fingerprint, and the SRTP key export on both
// sides. Certificates are made once, as the process-wide one is; making and
// destroying the transports is not timed. The clock stands still and OpenSSL
// reads it, so no retransmission can fire: a retransmission fails the run.
void BM_DtlsHandshake(benchmark::State& state) {
  Setup setup;
  if (!setup.ok()) {
    state.SkipWithError("certificate generation failed");
    return;
  }
  uint64_t datagrams = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Queue to_client, to_server;
    auto client = Make(setup.clock, dtls::Role::kClient, *setup.client_cert, *setup.server_cert, to_server);
    auto server = Make(setup.clock, dtls::Role::kServer, *setup.server_cert, *setup.client_cert, to_client);
    if (!client || !server) {
      state.SkipWithError("transport creation failed");
      break;
    }
    state.ResumeTiming();

    (void)server->Start();
    (void)client->Start();
    Pump(*client, to_client, *server, to_server);
    auto client_keys = client->ExportSrtpKeys();
    auto server_keys = server->ExportSrtpKeys();

    state.PauseTiming();
    const bool connected =
        client->state() == dtls::DtlsState::kConnected && server->state() == dtls::DtlsState::kConnected;
    if (!connected || !client_keys.ok() || !server_keys.ok() || client_keys->local != server_keys->remote ||
        client_keys->remote != server_keys->local) {
      state.SkipWithError("handshake did not connect with matching SRTP keys");
      break;
    }
    if (client->stats().retransmissions + server->stats().retransmissions != 0) {
      state.SkipWithError("a flight was retransmitted");
      break;
    }
    datagrams += client->stats().datagrams_sent + server->stats().datagrams_sent;
    client.reset();
    server.reset();
    state.ResumeTiming();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["handshakes/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["per_handshake"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["datagrams"] = n > 0 ? static_cast<double>(datagrams) / n : 0;
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a connected transport keeps on the heap once its handshake is over, as
// every participant's connection does for its whole life: pairs are connected
// and kept, and the allocator's count of bytes in use is read before and after.
// A data-channel record each way first, so that the figure includes what the
// record layer makes again for traffic after the handshake.
void BM_DtlsConnectedMemory(benchmark::State& state) {
  Setup setup;
  if (!setup.ok()) {
    state.SkipWithError("certificate generation failed");
    return;
  }
  const size_t pairs = static_cast<size_t>(state.range(0));
  double bytes_per_transport = 0;
  for (auto _ : state) {
    struct Pair {
      Queue to_client, to_server;
      std::unique_ptr<dtls::DtlsTransport> client, server;
    };
    std::vector<Pair> kept(pairs);
    const size_t before = mallinfo2().uordblks;
    for (auto& p : kept) {
      p.client = Make(setup.clock, dtls::Role::kClient, *setup.client_cert, *setup.server_cert, p.to_server);
      p.server = Make(setup.clock, dtls::Role::kServer, *setup.server_cert, *setup.client_cert, p.to_client);
      if (!p.client || !p.server) break;
      (void)p.server->Start();
      (void)p.client->Start();
      Pump(*p.client, p.to_client, *p.server, p.to_server);
      const uint8_t record[100] = {};
      (void)p.client->Send(record);
      (void)p.server->Send(record);
      Pump(*p.client, p.to_client, *p.server, p.to_server);
    }
    const size_t after = mallinfo2().uordblks;
    for (auto& p : kept) {
      if (!p.client || !p.server || p.client->state() != dtls::DtlsState::kConnected ||
          p.server->state() != dtls::DtlsState::kConnected) {
        state.SkipWithError("a pair did not connect");
        break;
      }
    }
    bytes_per_transport = static_cast<double>(after - std::min(after, before)) / static_cast<double>(2 * pairs);
  }
  state.counters["KiB/transport"] = bytes_per_transport / 1024;
}
BENCHMARK(BM_DtlsConnectedMemory)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
