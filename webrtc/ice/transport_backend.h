#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/ice/ice_transport.h"

namespace ice::internal {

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
  virtual std::span<uint8_t> ReserveDatagram() = 0;
  virtual void CommitDatagram(size_t size) = 0;
  virtual IceConnectionState state() const = 0;
  virtual IceGatheringState gathering_state() const = 0;
  virtual IceStats Stats() const = 0;
  virtual bool released() const = 0;
  virtual void Close() = 0;
};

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
