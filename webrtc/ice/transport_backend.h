#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/ice/ice_transport.h"

namespace ice::internal {

struct AgentCore;

// What an ICE agent implementation provides behind IceTransport: libnice's
// agent with sockets of its own, or our agent on the loop's shared socket.
// The methods keep IceTransport's contract (threads, callbacks, Close).
class TransportBackend {
 public:
  virtual ~TransportBackend() = default;
  virtual void OnStateChange(IceTransport::StateCallback cb) = 0;
  virtual void OnLocalCandidate(IceTransport::CandidateCallback cb) = 0;
  virtual void OnReceive(IceTransport::ReceiveCallback cb) = 0;
  virtual void OnGatheringComplete(std::function<void()> cb) = 0;
  virtual void SetRole(IceRole role) = 0;
  virtual base::Error Gather() = 0;
  virtual std::string local_ufrag() const = 0;
  virtual std::string local_pwd() const = 0;
  virtual std::vector<sdp::Candidate> LocalCandidates() const = 0;
  virtual base::Error SetRemoteCredentials(std::string_view ufrag, std::string_view pwd) = 0;
  virtual base::Error AddRemoteCandidate(const sdp::Candidate& candidate) = 0;
  // Owner loop only; empty until the remote credentials are set.
  virtual std::string_view remote_ufrag() const = 0;
  virtual void SetRemoteEndOfCandidates() = 0;
  virtual base::Error Send(const uint8_t* data, size_t size) = 0;
  // The agent's shared state, which lives as long as the backend. The
  // transport reserves and commits batched datagrams on it directly, so a
  // packet's send slot costs no virtual call.
  virtual AgentCore& core() = 0;
  virtual IceConnectionState state() const = 0;
  virtual IceGatheringState gathering_state() const = 0;
  virtual IceStats Stats() const = 0;
  virtual bool released() const = 0;
  virtual void Close() = 0;
};

// The state, counters and callbacks that both agents keep, and what they do
// alike with them: state changes, the end of gathering, the liveness rule,
// statistics and the closed mark.
struct AgentCore {
  AgentCore(loop::MediaLoop& l, IceSettings s) : loop(l), settings(std::move(s)) {}

  // Close may mark closed from another thread at any time; closed stays.
  void SetState(IceConnectionState s) {
    auto cur = state.load();
    do {
      if (cur == s || cur == IceConnectionState::kClosed) return;
    } while (!state.compare_exchange_weak(cur, s));
    if (on_state) on_state(s);
  }

  // Marks gathering complete once (not after Close) and hands back the
  // callbacks that waited for it, to run outside the lock.
  std::optional<std::vector<std::function<void()>>> EndGathering() {
    std::vector<std::function<void()>> callbacks;
    std::lock_guard lock(mu);
    if (gathering.load() == IceGatheringState::kComplete || closed) return std::nullopt;
    gathering.store(IceGatheringState::kComplete);
    callbacks.swap(gathering_callbacks);
    return callbacks;
  }

  void OnGatheringComplete(std::function<void()> cb) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      if (gathering.load() != IceGatheringState::kComplete) {
        gathering_callbacks.push_back(std::move(cb));
        return;
      }
    }
    loop.Post(std::move(cb));
  }

  bool Sendable() const {
    auto s = state.load(std::memory_order_relaxed);
    return s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted ||
           s == IceConnectionState::kDisconnected;
  }

  void CountSent(size_t size) {
    packets_sent.fetch_add(1, std::memory_order_relaxed);
    bytes_sent.fetch_add(size, std::memory_order_relaxed);
  }

  // Room for one datagram in the loop's batch, written in place; empty when
  // the pair cannot batch (not attached, not connected, off the loop).
  std::span<uint8_t> ReserveDatagram() {
    if (!batch_out.attached() || !Sendable() || !loop.IsCurrent()) return {};
    return batch_out.Reserve();
  }
  void CommitDatagram(size_t size) {
    batch_out.Commit(size);
    CountSent(size);
  }

  // A pair works: connected, unless it is already. True the first time ever,
  // when the agent starts its liveness rule.
  bool MarkConnected() {
    auto cur = state.load();
    if (cur == IceConnectionState::kConnected || cur == IceConnectionState::kCompleted) return false;
    last_heard = loop.clock().Now();
    SetState(IceConnectionState::kConnected);
    if (ever_connected) return false;
    ever_connected = true;
    return true;
  }

  // Anything heard from the peer turns disconnected back into connected
  // (and says so: the silence rule then has a nearer moment again).
  bool Heard() {
    last_heard = loop.clock().Now();
    if (state.load(std::memory_order_relaxed) != IceConnectionState::kDisconnected) return false;
    SetState(IceConnectionState::kConnected);
    return true;
  }

  // How often the liveness rule is applied: a quarter of its shortest period
  // keeps each rule within 25 % of its time; zero when every rule is off.
  base::Duration LivenessTick() const {
    base::Duration shortest = base::Duration::max();
    for (auto d : {settings.disconnected_timeout, settings.failed_timeout, settings.keepalive_interval}) {
      if (d > base::Duration::zero()) shortest = std::min(shortest, d);
    }
    if (shortest == base::Duration::max()) return base::Duration::zero();
    return std::clamp<base::Duration>(shortest / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(500));
  }

  // The next moment at which the liveness rule has something to do after now:
  // the next keep-alive, or the end of the silence that would turn the state
  // (disconnected while connected, failed until failed). Hearing from the peer
  // only moves the silence moments later, so a check at a moment computed
  // before finds nothing to do and computes the next one; max when nothing is
  // ahead.
  base::TimePoint NextLivenessDue() const {
    base::TimePoint due = base::TimePoint::max();
    const auto cur = state.load();
    if (cur == IceConnectionState::kFailed || cur == IceConnectionState::kClosed) return due;
    if (settings.keepalive_interval > base::Duration::zero()) {
      due = std::min(due, last_keepalive + settings.keepalive_interval);
    }
    if (settings.failed_timeout > base::Duration::zero()) due = std::min(due, last_heard + settings.failed_timeout);
    if (settings.disconnected_timeout > base::Duration::zero() &&
        (cur == IceConnectionState::kConnected || cur == IceConnectionState::kCompleted)) {
      due = std::min(due, last_heard + settings.disconnected_timeout);
    }
    return due;
  }

  // True (and noted) when a keep-alive is due at now.
  bool KeepaliveDue(base::TimePoint now) {
    if (settings.keepalive_interval <= base::Duration::zero() || now - last_keepalive < settings.keepalive_interval) {
      return false;
    }
    last_keepalive = now;
    return true;
  }

  // Silence from the peer: disconnected, then failed.
  void ApplySilence(base::TimePoint now) {
    const auto cur = state.load();
    const auto silent = now - last_heard;
    if (settings.failed_timeout > base::Duration::zero() && silent >= settings.failed_timeout) {
      SetState(IceConnectionState::kFailed);
    } else if (settings.disconnected_timeout > base::Duration::zero() && silent >= settings.disconnected_timeout &&
               (cur == IceConnectionState::kConnected || cur == IceConnectionState::kCompleted)) {
      SetState(IceConnectionState::kDisconnected);
    }
  }

  IceStats Stats() const {
    IceStats s;
    s.bytes_sent = bytes_sent.load(std::memory_order_relaxed);
    s.bytes_received = bytes_received.load(std::memory_order_relaxed);
    s.packets_sent = packets_sent.load(std::memory_order_relaxed);
    s.packets_received = packets_received.load(std::memory_order_relaxed);
    s.send_errors = send_errors.load(std::memory_order_relaxed) + batch_out.errors();
    s.remote_candidates_dropped = remote_dropped.load(std::memory_order_relaxed);
    s.remote_mdns_candidates_ignored = remote_mdns.load(std::memory_order_relaxed);
    s.keepalives_sent = keepalives_sent.load(std::memory_order_relaxed);
    s.stun_heard = stun_heard.load(std::memory_order_relaxed);
    s.stun_malformed = stun_malformed.load(std::memory_order_relaxed);
    std::lock_guard lock(mu);
    s.selected_pair = selected;
    return s;
  }

  // The first Close: marks closed and drops what waited for gathering;
  // false when closed already.
  bool MarkClosed() {
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      closed = true;
      gathering_callbacks.clear();
    }
    closed_flag.store(true);
    state.store(IceConnectionState::kClosed);
    return true;
  }

  // What every sent packet reads and writes comes first, together: the loop
  // check, the state, the send counters and the batch channel.
  loop::MediaLoop& loop;
  std::atomic<IceConnectionState> state{IceConnectionState::kNew};
  std::atomic<uint64_t> bytes_sent{0}, packets_sent{0};
  // Attached while a plain UDP pair is selected.
  loop::UdpSendBatch::Channel batch_out{loop.send_batch()};

  IceSettings settings;

  std::atomic<IceGatheringState> gathering{IceGatheringState::kNew};
  std::atomic<bool> closed_flag{false};
  std::atomic<bool> released{false};
  std::atomic<uint64_t> bytes_received{0}, packets_received{0};
  std::atomic<uint64_t> send_errors{0}, remote_dropped{0}, remote_mdns{0};
  std::atomic<uint64_t> keepalives_sent{0}, stun_heard{0}, stun_malformed{0};

  // Guards what other threads read: credentials, candidates, gathering
  // callbacks, the selected pair and the closed mark. Held for no callback.
  mutable std::mutex mu;
  std::string ufrag, pwd;
  std::vector<sdp::Candidate> local_candidates;
  std::vector<std::function<void()>> gathering_callbacks;
  std::optional<SelectedPairInfo> selected;
  bool closed = false;

  // Owner loop only.
  IceTransport::StateCallback on_state;
  IceTransport::CandidateCallback on_candidate;
  IceTransport::ReceiveCallback on_receive;
  std::string remote_ufrag, remote_pwd;
  bool ever_connected = false;
  bool remote_done = false;
  base::TimePoint last_heard{};
  base::TimePoint last_keepalive{};
};

// Ends an agent once: the closed report and the teardown run as one loop
// task so that the state callback hears closed last and the agent is only
// touched on its loop. It is deferred, not posted: Close may come from inside
// one of the agent's own callbacks (the last owner let go there) while the
// loop is stopping, and the agent must not be freed under its own dispatch. A
// stopped loop runs it after its last dispatch, or at once when its thread
// has ended; no callback runs then.
template <typename Agent>
void CloseOnLoop(const std::shared_ptr<Agent>& agent) {
  if (!agent->MarkClosed()) return;
  agent->loop.Defer([keep = agent] {
    auto cb = std::move(keep->on_state);
    keep->Teardown();
    if (cb && !keep->loop.stopped()) cb(IceConnectionState::kClosed);
  });
}

// Shared by both agents.
bool IsIpLiteral(std::string_view ip);
bool IsIpv6(std::string_view ip);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// Checks of the remote credentials' syntax (RFC 8839).
base::Error CheckRemoteCredentials(std::string_view ufrag, std::string_view pwd);
// "<name>.local", maybe written with the root's dot.
bool IsMdnsName(std::string_view host);
enum class RemoteCandidateUse {
  kUse,
  kDrop,  // TCP or an RTCP component: counted, not an error
  kMdns,  // a multicast-DNS name, never resolved
};
// What becomes of a remote candidate; an error for one that is plainly wrong.
base::Result<RemoteCandidateUse> CheckRemoteCandidate(const sdp::Candidate& c, std::string_view remote_ufrag);

// The addresses host candidates are gathered on: the machine's own that the
// filter accepts, then settings.local_addresses; an error when none is left.
base::Result<std::vector<std::string>> GatherAddresses(const IceSettings& settings);

// Our agent on the loop's shared socket (ice_mux_transport.cpp).
base::Result<std::unique_ptr<TransportBackend>> NewMuxBackend(loop::MediaLoop& loop, IceSettings settings);

}  // namespace ice::internal
