#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/clock.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/dtls/tests/openssl_clock.h"

namespace dtls::testing {

// Two certificates made once per process: generating keys is slow, and distinct
// certificates per side keep a check of the wrong one from passing.
inline const std::shared_ptr<const Certificate>& ClientCertificate() {
  static const auto cert = *Certificate::Generate();
  return cert;
}
inline const std::shared_ptr<const Certificate>& ServerCertificate() {
  static const auto cert = *Certificate::Generate();
  return cert;
}

// A DTLS client and server wired back to back through in-memory queues on one
// ManualClock. A filter sees every datagram and may drop or change it.
class DtlsPair {
 public:
  struct Side {
    std::unique_ptr<DtlsTransport> transport;
    std::vector<DtlsState> states;
    std::vector<std::string> received;
    std::vector<std::vector<uint8_t>> sent;  // every datagram it sent, dropped or not
    std::deque<std::vector<uint8_t>> inbox;
  };
  // from_client, the datagram's index among that side's datagrams, the bytes.
  using Filter = std::function<bool(bool from_client, size_t index, std::vector<uint8_t>& datagram)>;
  using Tweak = std::function<void(DtlsTransport::Config& client, DtlsTransport::Config& server)>;

  explicit DtlsPair(const Tweak& tweak = nullptr) {
    SetOpenSslClock(&clock);
    DtlsTransport::Config c, s;
    c.role = Role::kClient;
    c.certificate = ClientCertificate();
    c.remote_fingerprint = ServerCertificate()->fingerprint();
    s.role = Role::kServer;
    s.certificate = ServerCertificate();
    s.remote_fingerprint = ClientCertificate()->fingerprint();
    if (tweak) tweak(c, s);
    client.transport = Make(c, client, server, true);
    server.transport = Make(s, server, client, false);
  }

  ~DtlsPair() { SetOpenSslClock(nullptr); }
  DtlsPair(const DtlsPair&) = delete;
  DtlsPair& operator=(const DtlsPair&) = delete;

  void Start() {
    (void)server.transport->Start();
    (void)client.transport->Start();
    Pump();
  }

  // Delivers queued datagrams until both directions are quiet.
  void Pump() {
    for (int guard = 0; guard < 10000 && (!client.inbox.empty() || !server.inbox.empty()); ++guard) {
      for (Side* side : {&server, &client}) {
        if (side->inbox.empty()) continue;
        std::vector<uint8_t> d = std::move(side->inbox.front());
        side->inbox.pop_front();
        side->transport->HandleDatagram(d);
      }
    }
  }

  // Moves time in steps, pumping after each, until both sides are connected or
  // the limit passes.
  bool AdvanceUntilConnected(base::Duration limit, base::Duration step = std::chrono::milliseconds(50)) {
    for (base::Duration waited{}; waited <= limit; waited += step) {
      if (Connected()) return true;
      clock.Advance(step);
      Pump();
    }
    return Connected();
  }

  bool Connected() const {
    return client.transport->state() == DtlsState::kConnected && server.transport->state() == DtlsState::kConnected;
  }

  std::string Errors() const {
    return "client: " + client.transport->error().message() + ", server: " + server.transport->error().message();
  }

  base::ManualClock clock;
  Filter filter;
  Side client;
  Side server;

 private:
  std::unique_ptr<DtlsTransport> Make(const DtlsTransport::Config& config, Side& self, Side& peer, bool is_client) {
    DtlsTransport::Callbacks cb;
    cb.send = [this, &self, &peer, is_client](std::span<const uint8_t> d) {
      std::vector<uint8_t> bytes(d.begin(), d.end());
      self.sent.push_back(bytes);
      if (filter && !filter(is_client, self.sent.size() - 1, bytes)) return;
      peer.inbox.push_back(std::move(bytes));
    };
    cb.on_state = [&self](DtlsState state, const base::Error&) { self.states.push_back(state); };
    cb.on_data = [&self](std::span<const uint8_t> d) { self.received.emplace_back(d.begin(), d.end()); };
    auto t = NewDtlsTransport(clock, config, std::move(cb));
    if (!t.ok()) {
      ADD_FAILURE() << t.error().message();
      std::abort();
    }
    return std::move(t).value();
  }
};

}  // namespace dtls::testing
