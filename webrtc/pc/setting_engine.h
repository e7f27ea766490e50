#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/srtp/srtp_session.h"

namespace webrtc {

// SettingEngine holds the transport settings of the peer connections an API
// makes. Each connection takes a copy when it is made, so a change reaches
// only the connections made after it.
class SettingEngine {
 public:
  // Host candidates use ports in [min, max]; 0/0 lets the system choose. A
  // range whose maximum is below its minimum is refused.
  base::Error SetEphemeralUDPPortRange(uint16_t min, uint16_t max);
  // Public addresses of a 1:1 NAT: every host candidate is also announced as a
  // server-reflexive candidate on each of these addresses of its own family.
  void SetNAT1To1IPs(std::vector<std::string> ips) { nat_1to1_ips_ = std::move(ips); }
  // Judges each address that discovery finds (a link-local address without
  // its zone); only those it accepts are gathered on. Addresses given with
  // AddLocalAddress are not judged.
  void SetIPFilter(std::function<bool(std::string_view ip)> filter) { ip_filter_ = std::move(filter); }
  // Addresses gathered on besides the machine's own (loopback is never found
  // by discovery, so local tests add "127.0.0.1" here).
  void AddLocalAddress(std::string ip) { local_addresses_.push_back(std::move(ip)); }
  // Liveness of a connected transport; a zero duration switches a rule off.
  void SetICETimeouts(base::Duration disconnected, base::Duration failed, base::Duration keepalive) {
    disconnected_timeout_ = disconnected;
    failed_timeout_ = failed;
    keepalive_interval_ = keepalive;
  }
  // Gathering ends after this even when a STUN or TURN server stays silent.
  void SetGatheringTimeout(base::Duration timeout) { gathering_timeout_ = timeout; }
  // The DTLS role taken when the remote offer leaves the choice (actpass):
  // kServer (the default) answers a=setup:passive, kClient a=setup:active.
  void SetAnsweringDTLSRole(dtls::Role role) { answering_dtls_role_ = role; }
  // Multicast-DNS candidates are never gathered nor resolved; kept for callers
  // that switch it off explicitly.
  void DisableMulticastDNS() {}
  // Recorded for callers that ask for it; the SCTP association computes and
  // checks its CRC32c either way.
  void EnableSCTPZeroChecksum(bool enabled) { sctp_zero_checksum_ = enabled; }
  // Where the ICE transport writes its debug lines; nowhere by default.
  void SetLogger(logger::Logger log) { logger_ = std::move(log); }
  // The SRTP profiles offered in the DTLS handshake, and the ones accepted when
  // the peer offers, most preferred first (as DTLS server our order decides).
  // The default puts GCM first; an empty list is refused.
  base::Error SetSRTPProtectionProfiles(std::vector<srtp::Profile> profiles);
  // Kernel buffer sizes (bytes) of the socket that carries the media, set
  // when a direct UDP pair is selected (a relayed pair keeps the system's
  // sizes); 0 keeps the system's default. A loop that fans one
  // packet out to many connections, or a peer that reads in bursts, may need
  // more than the default to lose nothing.
  void SetSocketBufferSizes(int receive, int send) {
    socket_receive_buffer_ = receive;
    socket_send_buffer_ = send;
  }

  // Host candidates on the media loop's shared UDP socket (one per loop and
  // local address) instead of sockets of each connection's own: a loop's
  // connections then cost one poll entry and one receive call per batch of
  // datagrams together. Connections with ICE servers or a relay-only policy
  // keep sockets of their own. Two connections of one loop cannot both talk
  // to the same remote address, so one end of a link between two such
  // processes keeps sockets of its own.
  void SetSharedSocket(bool enabled) { shared_socket_ = enabled; }
  bool shared_socket() const { return shared_socket_; }
  // With the shared socket's agent: each connection's host candidates on
  // sockets of its own, read the same way and watched by the loop in one
  // epoll set, so that thousands of quiet ones cost a loop's turn nothing;
  // for a client whose many connections of one loop talk to one remote
  // address (a load client).
  void SetSocketPerConnection(bool enabled) { socket_per_connection_ = enabled; }
  bool socket_per_connection() const { return socket_per_connection_; }

  uint16_t port_min() const { return port_min_; }
  uint16_t port_max() const { return port_max_; }
  const std::vector<std::string>& nat_1to1_ips() const { return nat_1to1_ips_; }
  const std::function<bool(std::string_view)>& ip_filter() const { return ip_filter_; }
  const std::vector<std::string>& local_addresses() const { return local_addresses_; }
  base::Duration disconnected_timeout() const { return disconnected_timeout_; }
  base::Duration failed_timeout() const { return failed_timeout_; }
  base::Duration keepalive_interval() const { return keepalive_interval_; }
  base::Duration gathering_timeout() const { return gathering_timeout_; }
  dtls::Role answering_dtls_role() const { return answering_dtls_role_; }
  bool sctp_zero_checksum() const { return sctp_zero_checksum_; }
  const logger::Logger& logger() const { return logger_; }
  const std::vector<srtp::Profile>& srtp_protection_profiles() const { return srtp_profiles_; }
  int socket_receive_buffer() const { return socket_receive_buffer_; }
  int socket_send_buffer() const { return socket_send_buffer_; }

 private:
  uint16_t port_min_ = 0;
  uint16_t port_max_ = 0;
  std::vector<std::string> nat_1to1_ips_;
  std::function<bool(std::string_view)> ip_filter_;
  std::vector<std::string> local_addresses_;
  base::Duration disconnected_timeout_ = std::chrono::seconds(5);
  base::Duration failed_timeout_ = std::chrono::seconds(25);
  base::Duration keepalive_interval_ = std::chrono::seconds(2);
  base::Duration gathering_timeout_ = std::chrono::seconds(3);
  dtls::Role answering_dtls_role_ = dtls::Role::kServer;
  bool sctp_zero_checksum_ = false;
  bool shared_socket_ = false;
  bool socket_per_connection_ = false;
  logger::Logger logger_;
  int socket_receive_buffer_ = 0;
  int socket_send_buffer_ = 0;
  std::vector<srtp::Profile> srtp_profiles_{srtp::kDefaultProfiles.begin(), srtp::kDefaultProfiles.end()};
};

}  // namespace webrtc
