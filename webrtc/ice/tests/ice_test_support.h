#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/ice/ice_transport.h"
#include "loop/media_loop.h"

namespace ice::testing {

// Runs fn on loop and waits for its result.
template <typename F>
auto RunOn(loop::MediaLoop& loop, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  loop.Post([&task] { task(); });
  return result.get();
}

// Polls pred until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Loopback only: the machine's own interfaces are filtered out.
inline IceSettings LoopbackSettings(IceRole role) {
  IceSettings s;
  s.role = role;
  s.ip_filter = [](std::string_view) { return false; };
  s.local_addresses = {"127.0.0.1"};
  return s;
}

// A bound UDP socket on 127.0.0.1 that never answers; port() tells where.
class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSocket() { close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
};

// Everything one transport reported, readable from the test thread.
struct Recorder {
  std::mutex mu;
  std::vector<IceConnectionState> states;
  std::vector<std::string> datagrams;
  std::vector<sdp::Candidate> candidates;

  bool Saw(IceConnectionState s) {
    std::lock_guard lock(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  size_t Received() {
    std::lock_guard lock(mu);
    return datagrams.size();
  }
  void Attach(IceTransport& t) {
    t.OnStateChange([this](IceConnectionState s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    });
    t.OnReceive([this](const uint8_t* d, size_t n) {
      std::lock_guard lock(mu);
      datagrams.emplace_back(reinterpret_cast<const char*>(d), n);
    });
  }
};

// Builds a transport on loop and starts gathering there; candidates are handed
// to peer_add (trickle) as they appear.
inline std::unique_ptr<IceTransport> MustNew(loop::MediaLoop& loop, IceSettings settings) {
  auto t = NewIceTransport(loop, std::move(settings));
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(*t) : nullptr;
}

// Closes t and waits until its agent is gone, so that loops can stop cleanly.
template <typename Ptr>
void CloseAndWait(Ptr& t) {
  if (!t) return;
  t->Close();
  EXPECT_TRUE(WaitUntil([&] { return t->released(); }));
  t.reset();
}

// Two transports, each on its own loop, that trickle their candidates to each
// other as a signalling channel would.
struct Pair {
  loop::MediaLoop loop_a{"ice-a"};
  loop::MediaLoop loop_b{"ice-b"};
  std::shared_ptr<IceTransport> a, b;
  Recorder rec_a, rec_b;

  Pair(IceSettings sa, IceSettings sb) {
    a = MustNew(loop_a, std::move(sa));
    b = MustNew(loop_b, std::move(sb));
  }
  ~Pair() {
    CloseAndWait(a);
    CloseAndWait(b);
  }

  static void Wire(loop::MediaLoop& own_loop, IceTransport& own, Recorder& rec, loop::MediaLoop& peer_loop,
                   std::weak_ptr<IceTransport> peer) {
    RunOn(own_loop, [&] {
      rec.Attach(own);
      own.OnLocalCandidate([&peer_loop, peer](const sdp::Candidate& c) {
        peer_loop.Post([peer, c] {
          if (auto p = peer.lock()) {
            EXPECT_FALSE(p->AddRemoteCandidate(c)) << c.Marshal();
          }
        });
      });
      return 0;
    });
    own.OnGatheringComplete([&peer_loop, peer] {
      peer_loop.Post([peer] {
        if (auto p = peer.lock()) p->SetRemoteEndOfCandidates();
      });
    });
  }

  // Exchanges credentials, then gathers on both sides.
  void Start() {
    ASSERT_TRUE(a && b);
    Wire(loop_a, *a, rec_a, loop_b, b);
    Wire(loop_b, *b, rec_b, loop_a, a);
    EXPECT_FALSE(RunOn(loop_a, [&] { return a->SetRemoteCredentials(b->local_ufrag(), b->local_pwd()); }));
    EXPECT_FALSE(RunOn(loop_b, [&] { return b->SetRemoteCredentials(a->local_ufrag(), a->local_pwd()); }));
    EXPECT_FALSE(RunOn(loop_a, [&] { return a->Gather(); }));
    EXPECT_FALSE(RunOn(loop_b, [&] { return b->Gather(); }));
  }

  bool Connected() {
    return WaitUntil([&] {
      return rec_a.Saw(IceConnectionState::kConnected) && rec_b.Saw(IceConnectionState::kConnected);
    });
  }
};

}  // namespace ice::testing
