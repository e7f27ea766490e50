#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "webrtc/ice/candidate_init.h"
#include "webrtc/ice/ice_server.h"
#include "loop/media_loop.h"
#include "webrtc/sdp/candidate.h"

namespace ice {

namespace internal {
class TransportBackend;
struct AgentCore;
}

// Returned by NewIceTransport when the port range's maximum is below its minimum.
extern const base::Error ErrInvalidPort;
// Returned by Send before a pair is selected, after failure and after Close.
extern const base::Error ErrNotConnected;
// Returned by Send when the socket refuses the datagram (buffer full, TURN-TCP down).
extern const base::Error ErrSendFailed;

enum class IceRole { kControlling, kControlled };

// From libnice's component states: checking while pairs are tried, connected
// once a pair works, completed when libnice has ended its checks (always after
// connected). Disconnected and failed also come from our own liveness rule
// (IceSettings); any datagram from the peer turns disconnected back into
// connected.
enum class IceConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
std::string_view ToString(IceConnectionState state);

enum class IceGatheringState { kNew, kGathering, kComplete };
std::string_view ToString(IceGatheringState state);

struct IceSettings {
  // The offerer controls, the answerer is controlled.
  IceRole role = IceRole::kControlled;

  // Host candidates are gathered on the machine's non-loopback addresses that
  // the filter accepts (all of them without a filter), plus local_addresses,
  // which bypass the filter (tests add "127.0.0.1" this way).
  std::function<bool(std::string_view ip)> ip_filter;
  std::vector<std::string> local_addresses;

  // UDP ports of host candidates; 0/0 lets the system choose.
  uint16_t port_min = 0;
  uint16_t port_max = 0;

  // Public addresses of a 1:1 NAT in front of this host. Each becomes a
  // server-reflexive candidate on the port of every host candidate of its family.
  std::vector<std::string> nat_1to1_ips;

  std::vector<IceServer> ice_servers;
  // Gather and use relayed candidates only (transport policy "relay").
  bool relay_only = false;

  // Host candidates on the media loop's shared UDP socket (one per loop and
  // local address, read in batches) instead of sockets of this agent's own;
  // the agents of a loop then cost one poll entry together. Taken only
  // without ICE servers and relay-only policy, which need the agent with its
  // own sockets. Two agents of one loop cannot talk to one remote address
  // (the socket tells their datagrams apart by the sender's address alone).
  bool shared_socket = false;
  // With shared_socket: the agent's host candidates on sockets of its own,
  // read the same way and watched by the loop with the others in one epoll
  // set, so that quiet ones cost a turn nothing. For a client whose many
  // connections of one loop talk to one remote address.
  bool socket_per_agent = false;

  // Gathering is declared complete after this long even when a STUN or TURN
  // server has not answered, so that a description is ready in time.
  base::Duration gathering_timeout = std::chrono::seconds(3);

  // Liveness of a connected transport: with nothing heard from the peer for
  // disconnected_timeout the state turns disconnected, for failed_timeout
  // failed; anything heard turns disconnected back into connected. A
  // binding request goes out on the selected pair every keepalive_interval,
  // and the peer's answer to it is heard, so an idle peer that answers stays
  // connected. Heard is every datagram from the peer: DTLS, SRTP and SRTCP,
  // and STUN whose integrity holds (its checks and consent requests, answers
  // to ours). On a relayed pair only what the relay hands on as data is heard.
  // A zero duration switches that rule off.
  base::Duration disconnected_timeout = std::chrono::seconds(5);
  base::Duration failed_timeout = std::chrono::seconds(25);
  base::Duration keepalive_interval = std::chrono::seconds(2);

  // SO_RCVBUF / SO_SNDBUF of the selected pair's socket, in bytes; 0 keeps
  // the system's default.
  int socket_receive_buffer = 0;
  int socket_send_buffer = 0;

  // Debug lines (ignored remote candidates); writes nothing by default.
  logger::Logger log;
};

struct CandidateInfo {
  std::string id;
  std::string type;      // "host", "srflx", "prflx", "relay"
  std::string protocol;  // "udp" or "tcp"
  std::string ip;
  uint16_t port = 0;
  uint32_t priority = 0;
};

struct SelectedPairInfo {
  std::string state;  // "succeeded" once selected
  CandidateInfo local;
  CandidateInfo remote;
};

struct IceStats {
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_sent = 0;
  uint64_t packets_received = 0;
  // Datagrams the socket refused and remote candidates that were dropped.
  uint64_t send_errors = 0;
  uint64_t remote_candidates_dropped = 0;
  // Remote candidates with a multicast-DNS name, which are not resolved.
  uint64_t remote_mdns_candidates_ignored = 0;
  // Our keep-alive requests, and the peer's STUN that counted as heard or
  // failed its check (framing, integrity, fingerprint).
  uint64_t keepalives_sent = 0;
  uint64_t stun_heard = 0;
  uint64_t stun_malformed = 0;
  std::optional<SelectedPairInfo> selected_pair;
};

// IceTransport is one ICE agent (full ICE, one component: media, RTCP and data
// share it) living on one media loop. Its methods are called on the owner loop
// unless their comment says otherwise; every callback runs on that loop.
class IceTransport {
 public:
  using StateCallback = std::function<void(IceConnectionState)>;
  using CandidateCallback = std::function<void(const sdp::Candidate&)>;
  // data stays valid during the call only.
  using ReceiveCallback = std::function<void(const uint8_t* data, size_t size)>;

  ~IceTransport();
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // Callbacks are set before Gather; the receive callback before remote
  // candidates arrive.
  void OnStateChange(StateCallback cb);
  void OnLocalCandidate(CandidateCallback cb);
  void OnReceive(ReceiveCallback cb);

  // Runs cb once when gathering ends (or at once, posted, if it has ended).
  // Any thread; cb runs on the owner loop.
  void OnGatheringComplete(std::function<void()> cb);

  // The role taken once the connection knows whether it offers or answers;
  // before connectivity checks start.
  void SetRole(IceRole role);

  // Starts gathering host, server-reflexive and relayed candidates.
  base::Error Gather();

  // Local credentials and candidates gathered so far. Any thread.
  std::string local_ufrag() const;
  std::string local_pwd() const;
  std::vector<sdp::Candidate> LocalCandidates() const;

  // Remote side from its description; checks start once both credentials and
  // candidates are known.
  base::Error SetRemoteCredentials(std::string_view ufrag, std::string_view pwd);
  // What SetRemoteCredentials refuses (the syntax of RFC 8839), for a remote
  // description to be refused when it is set rather than when ICE starts.
  static base::Error CheckRemoteCredentials(std::string_view ufrag, std::string_view pwd);
  base::Error AddRemoteCandidate(const sdp::Candidate& candidate);
  // A trickled candidate; an empty one marks the end of remote candidates.
  base::Error AddRemoteCandidate(const CandidateInit& init);
  // Checks give up (state failed) only after this: call it once the remote
  // description or trickle says that no more candidates come.
  void SetRemoteEndOfCandidates();

  // Sends one datagram on the selected pair without blocking. On a plain UDP
  // pair a call on the loop queues it in the loop's send batch, which leaves
  // at the end of the loop turn (in order with the connection's other
  // datagrams); refusals of the socket then show in IceStats::send_errors.
  base::Error Send(const uint8_t* data, size_t size);
  // Room in the loop's send batch to write one datagram in place (no copy),
  // then queued by CommitDatagram; empty when the pair cannot batch (relayed,
  // TCP, not connected, off the loop): use Send then. Owner loop only.
  std::span<uint8_t> ReserveDatagram();
  void CommitDatagram(size_t size);

  // Any thread.
  IceConnectionState state() const;
  IceGatheringState gathering_state() const;
  IceStats Stats() const;
  // True once Close has freed the agent on the loop. Any thread.
  bool released() const;

  // Ends the agent once: the state turns closed at once, the state callback
  // hears closed as its last call, no other callback runs afterwards, and TURN
  // allocations are released. Any thread, also inside one of this transport's
  // callbacks; never blocks. The agent itself is freed on the loop after the
  // current dispatch; once the loop is stopping, after its last dispatch (or
  // at once when its thread has ended), without the closed report.
  void Close();

 private:
  friend base::Result<std::unique_ptr<IceTransport>> NewIceTransport(loop::MediaLoop&, IceSettings);
  explicit IceTransport(std::unique_ptr<internal::TransportBackend> backend);
  std::unique_ptr<internal::TransportBackend> backend_;
  // The backend's own; cached for the per-packet send slot.
  internal::AgentCore& core_;
};

// Builds an agent on loop's context. Any thread, but host names of ICE servers
// are resolved here, blocking: call it off the media loops when they are names.
// Settings errors (port range, ICE server URLs, addresses) are reported here.
base::Result<std::unique_ptr<IceTransport>> NewIceTransport(loop::MediaLoop& loop, IceSettings settings);

// The server-reflexive candidate that announces a 1:1 NAT address for host.
sdp::Candidate NatCandidate(const sdp::Candidate& host, std::string_view public_ip);

}  // namespace ice
