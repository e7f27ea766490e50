#pragma once

// coturn on 127.0.0.1 as the TURN server of the tests, with long-term
// credentials and relaying to loopback peers allowed.

#include <poll.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "webrtc/ice/ice_server.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/ice/tests/ice_test_support.h"

namespace ice::testing {

// True once something answers a STUN binding request on 127.0.0.1:port.
inline bool StunAnswers(uint16_t port) {
  UdpSocket s;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(s.fd(), req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  pollfd p{s.fd(), POLLIN, 0};
  return poll(&p, 1, 200) == 1;
}

class Coturn {
 public:
  Coturn() { Start(); }
  // Started and answering STUN. A start that does not answer (the port taken
  // between choosing and binding it, coturn slow under load) is retried on
  // another port.
  bool Ready() {
    for (int attempt = 0; attempt < 3; attempt++) {
      if (attempt > 0) Start();
      if (process_->started() && WaitUntil([&] { return StunAnswers(port_); }, std::chrono::seconds(10))) return true;
      process_->Terminate();
    }
    return false;
  }
  IceServer Server(const char* transport) const {
    return {{fmt::format("turn:127.0.0.1:{}?transport={}", port_, transport)}, "sfu", "turn-secret"};
  }
  void Terminate() { process_->Terminate(); }

 private:
  void Start() {
    port_ = UdpSocket().port();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/turnserver", "-n", "--no-cli", "--listening-ip=127.0.0.1",
                                 "--listening-port=" + std::to_string(port_), "--relay-ip=127.0.0.1",
                                 "--allow-loopback-peers", "--lt-cred-mech", "--user=sfu:turn-secret",
                                 "--realm=sfu.test", "--fingerprint", "--no-tls", "--no-dtls", "--no-stdout-log",
                                 "--log-file=/dev/null"},
        /*quiet=*/true);
  }

  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace ice::testing
