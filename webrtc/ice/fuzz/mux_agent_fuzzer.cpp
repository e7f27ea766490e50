// The ICE agent on the loop's shared socket, fed through that socket: real
// datagrams on 127.0.0.1 from three peers, into the mux and the agent that
// the mux hands them to. Peer 0 is the remote candidate that the agent
// checks; peer 1 is unknown until a check of its own proves it
// (peer-reflexive); peer 2 is never announced. The first byte sets the
// agent's role (bit 0: controlling), whether peer 0 is announced (bit 1) and
// whether the remote candidates are complete (bit 2). The rest is a run of
// records <kind><peer><length, two bytes big-endian><bytes>, kind one of:
//   0: the bytes as a datagram;
//   1: a binding request keyed with the agent's password and named for its
//      ufrag (flag 0x10 of kind: another ufrag; 0x20: keyed wrongly): the
//      bytes give its attributes (see AddRequestAttributes);
//   2: an answer to the last check the agent sent this peer, keyed with the
//      peer's password: success, or with the bytes' first two a STUN error
//      (487 is a role conflict) when flag 0x10 is set; 0x20 leaves the key off;
//      0x40 first waits a moment for a check the agent is about to send;
//   3: a binding indication (a keep-alive);
//   4: media or DTLS bytes (a first byte past STUN's range).
// The agent runs on a media loop of its own; each datagram is waited for
// until the mux has read it and the loop has handled it. What is not STUN
// must reach the agent's user only from a peer that has proved itself with
// our password or its own (a keyed check, or a keyed answer to one of ours).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "loop/media_loop.h"
#include "webrtc/ice/ice_transport.h"
#include "webrtc/ice/stun_message.h"
#include "webrtc/ice/udp_mux.h"

namespace {

constexpr char kPeerUfrag[] = "fuzzpeer";
constexpr char kPeerPwd[] = "fuzzpeerpassword0123456789";
constexpr size_t kPeers = 3;
// Far beyond what a loaded machine takes: a run that waits this long is stuck.
constexpr auto kWait = std::chrono::seconds(10);

[[noreturn]] void Fail() { __builtin_trap(); }

class PeerSocket {
 public:
  PeerSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      Fail();
    }
    auto a = ice::SocketAddress::Parse("127.0.0.1", ntohs(addr.sin_port));
    if (!a) Fail();
    address_ = *a;
  }
  ~PeerSocket() { close(fd_); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  const ice::SocketAddress& address() const { return address_; }

  void SendTo(const ice::SocketAddress& to, const uint8_t* data, size_t size) const {
    sockaddr_storage ss;
    const socklen_t len = to.ToSockaddr(ss);
    if (sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&ss), len) != static_cast<ssize_t>(size)) Fail();
  }

  // Reads what the agent sent here; keeps the transaction of the last
  // binding request among it. True when there was one.
  bool Drain() {
    bool check = false;
    uint8_t buf[2048];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return check;
      ice::stun::Message m;
      if (ice::stun::Parse(buf, static_cast<size_t>(n), m) == ice::stun::ParseStatus::kOk && m.IsRequest()) {
        last_check = m.transaction_id();
        check = true;
      }
    }
  }

  std::optional<ice::stun::TransactionId> last_check;

 private:
  int fd_ = -1;
  ice::SocketAddress address_;
};

struct World {
  loop::MediaLoop loop{"ice-mux-fuzz"};
  std::shared_ptr<ice::UdpMux> mux;
  std::array<PeerSocket, kPeers> peers;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World();  // kept for the process: the loop's thread must not end inside a run
    auto mux = ice::UdpMux::ForLoop(w->loop, {"127.0.0.1", 0, 0, 0, 0});
    if (!mux.ok()) Fail();
    w->mux = *mux;
    return w;
  }();
  return *world;
}

template <typename F>
auto RunOn(loop::MediaLoop& loop, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  loop.Post([&task] { task(); });
  if (result.wait_for(kWait) != std::future_status::ready) Fail();
  return result.get();
}

template <typename Pred>
bool PollUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

// Attributes of a check from the input's bytes: a flags byte (1: PRIORITY,
// 2: USE-CANDIDATE, 4: ICE-CONTROLLING, 8: ICE-CONTROLLED), the tie-breaker
// (8 bytes) and priority (4 bytes) when there are enough bytes, then
// attributes of their own, <type, two bytes><length, one byte><value>.
void AddRequestAttributes(ice::stun::Writer& w, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const uint8_t flags = bytes[0];
  bytes = bytes.subspan(1);
  uint64_t tie_breaker = 0;
  uint32_t priority = 0x6E0001FF;
  if (bytes.size() >= 12) {
    for (size_t i = 0; i < 8; ++i) tie_breaker = tie_breaker << 8 | bytes[i];
    priority = uint32_t{bytes[8]} << 24 | uint32_t{bytes[9]} << 16 | uint32_t{bytes[10]} << 8 | bytes[11];
    bytes = bytes.subspan(12);
  }
  if ((flags & 1) != 0) w.AddPriority(priority);
  if ((flags & 2) != 0) w.AddUseCandidate();
  if ((flags & 4) != 0) w.AddIceControlling(tie_breaker);
  if ((flags & 8) != 0) w.AddIceControlled(tie_breaker);
  while (bytes.size() >= 3) {
    const uint16_t type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    const size_t length = std::min<size_t>(bytes[2], bytes.size() - 3);
    w.AddAttribute(type, bytes.data() + 3, length);
    bytes = bytes.subspan(3 + length);
  }
}

ice::stun::TransactionId TransactionFrom(size_t counter) {
  ice::stun::TransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(counter >> (8 * (i % 8)) ^ (0x5A + i));
  return id;
}

class Run {
 public:
  Run(World& world, uint8_t setup) : w_(world) {
    ice::IceSettings s;
    s.role = (setup & 1) != 0 ? ice::IceRole::kControlling : ice::IceRole::kControlled;
    s.ip_filter = [](std::string_view) { return false; };
    s.local_addresses = {"127.0.0.1"};
    s.shared_socket = true;
    auto t = ice::NewIceTransport(w_.loop, std::move(s));
    if (!t.ok()) Fail();
    transport_ = std::move(*t);
    auto err = RunOn(w_.loop, [&] {
      transport_->OnReceive([this](const uint8_t*, size_t) { received_.fetch_add(1, std::memory_order_relaxed); });
      if (auto e = transport_->SetRemoteCredentials(kPeerUfrag, kPeerPwd)) return e;
      if ((setup & 2) != 0) {
        sdp::Candidate c;
        c.foundation = "1";
        c.component = 1;
        c.transport = "udp";
        c.priority = 2130706431;
        c.address = "127.0.0.1";
        c.port = w_.peers[0].address().port;
        c.type = "host";
        if (auto e = transport_->AddRemoteCandidate(c)) return e;
      }
      if ((setup & 4) != 0) transport_->SetRemoteEndOfCandidates();
      return transport_->Gather();
    });
    if (err) Fail();
    if (!PollUntil([&] { return transport_->gathering_state() == ice::IceGatheringState::kComplete; })) Fail();
    // The agent must be on the mux that the datagrams go to.
    const auto local = transport_->LocalCandidates();
    if (local.empty() || local.front().port != w_.mux->local_address().port) Fail();
    local_key_ = ice::stun::IntegrityKey(transport_->local_pwd());
    ufrag_ = transport_->local_ufrag();
  }

  ~Run() {
    transport_->Close();
    if (!PollUntil([&] { return transport_->released(); })) Fail();
    for (auto& p : w_.peers) {
      p.Drain();
      p.last_check.reset();
    }
  }

  void Record(uint8_t kind, size_t peer_index, std::span<const uint8_t> bytes) {
    peer_index %= kPeers;
    PeerSocket& peer = w_.peers[peer_index];
    uint8_t buf[ice::stun::kMaxMessageSize];
    size_t n = 0;
    switch (kind & 7) {
      case 0:
        n = std::min(bytes.size(), sizeof(buf));
        if (n > 0) std::memcpy(buf, bytes.data(), n);
        break;
      case 1: {
        ice::stun::Writer w(buf, sizeof(buf), ice::stun::kBindingRequest, TransactionFrom(++sent_));
        w.AddUsername((kind & 0x10) != 0 ? std::string_view("someone") : std::string_view(ufrag_), kPeerUfrag);
        AddRequestAttributes(w, bytes);
        w.AddIntegrity((kind & 0x20) != 0 ? remote_key_ : local_key_);
        if ((kind & 0x30) == 0) vouched_[peer_index] = true;
        w.AddFingerprint();
        n = w.Finish();
        break;
      }
      case 2: {
        if (!peer.Drain() && (kind & 0x40) != 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);  // a pacing interval and a little
          while (!peer.Drain() && std::chrono::steady_clock::now() < until) sched_yield();
        }
        const bool error = (kind & 0x10) != 0 && bytes.size() >= 2;
        const auto id = peer.last_check.value_or(TransactionFrom(++sent_));
        ice::stun::Writer w(buf, sizeof(buf), error ? ice::stun::kBindingError : ice::stun::kBindingSuccess, id);
        if (error) {
          w.AddErrorCode(300 + (bytes[0] << 8 | bytes[1]) % 400, "fuzz");
        } else {
          w.AddXorMappedAddress(peer.address());
        }
        if ((kind & 0x20) == 0) {
          w.AddIntegrity(remote_key_);
          vouched_[peer_index] = true;
        }
        w.AddFingerprint();
        n = w.Finish();
        break;
      }
      case 3: {
        ice::stun::Writer w(buf, sizeof(buf), 0x0011, TransactionFrom(++sent_));
        w.AddFingerprint();
        n = w.Finish();
        break;
      }
      default:
        buf[0] = 0x80;  // RTP's first byte
        n = std::min(bytes.size(), sizeof(buf) - 1);
        if (n > 0) std::memcpy(buf + 1, bytes.data(), n);
        ++n;
        break;
    }
    if (n == 0) return;
    const uint64_t before = w_.mux->Stats().datagrams_received;
    const uint64_t delivered = received_.load();
    peer.SendTo(w_.mux->local_address(), buf, n);
    if (!PollUntil([&] { return w_.mux->Stats().datagrams_received > before; })) Fail();
    // The mux counts a datagram before it hands it on: one task more and the
    // agent has handled it.
    RunOn(w_.loop, [] {});
    if (received_.load() != delivered && !vouched_[peer_index]) Fail();
  }

 private:
  World& w_;
  std::unique_ptr<ice::IceTransport> transport_;
  ice::stun::IntegrityKey local_key_;
  ice::stun::IntegrityKey remote_key_{kPeerPwd};
  std::string ufrag_;
  size_t sent_ = 0;
  std::array<bool, kPeers> vouched_{};
  std::atomic<uint64_t> received_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& world = TheWorld();
  Run run(world, data[0]);
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 4) {
    const uint8_t kind = rest[0];
    const size_t peer = rest[1];
    size_t n = static_cast<size_t>(rest[2]) << 8 | rest[3];
    rest = rest.subspan(4);
    n = std::min(n, rest.size());
    run.Record(kind, peer, rest.first(n));
    rest = rest.subspan(n);
  }
  return 0;
}
