#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/srtp/srtp_session.h"

namespace dtls {

// RFC 7983: on a connection shared with STUN and SRTP, DTLS records start with a
// byte in 20..63.
constexpr bool IsDtls(uint8_t first_byte) { return first_byte >= 20 && first_byte <= 63; }
inline bool IsDtls(std::span<const uint8_t> datagram) { return !datagram.empty() && IsDtls(datagram[0]); }

enum class Role { kClient, kServer };

// The SDP a=setup attribute (RFC 4145, 5763). holdconn is not used by WebRTC.
enum class Setup { kActive, kPassive, kActpass };
base::Result<Setup> ParseSetup(std::string_view value);
std::string_view ToString(Setup setup);
std::string_view ToString(Role role);

// Our DTLS role from the peer's a=setup. An offer may leave the choice to us
// (actpass: we take when_actpass); an answer must pick active or passive.
base::Result<Role> RoleFromRemoteSetup(Setup remote, bool remote_is_offer, Role when_actpass);
// The a=setup our answer carries for the role we took.
constexpr Setup AnswerSetup(Role role) { return role == Role::kClient ? Setup::kActive : Setup::kPassive; }

enum class DtlsState { kNew, kConnecting, kConnected, kClosed, kFailed };
std::string_view ToString(DtlsState state);

// Sentinel causes, for Is().
const base::Error& ErrFingerprintMismatch();
const base::Error& ErrHandshakeTimeout();
const base::Error& ErrNotConnected();

// SRTP master keys from the handshake: `local` protects what we send, `remote`
// unprotects what we receive.
struct SrtpKeys {
  srtp::Profile profile = srtp::Profile::kAeadAes128Gcm;
  srtp::MasterKey local;
  srtp::MasterKey remote;
};

struct DtlsStats {
  uint64_t datagrams_received = 0;
  uint64_t datagrams_sent = 0;
  // Not DTLS, too large, or arriving before Start or after the end.
  uint64_t datagrams_dropped = 0;
  uint64_t retransmissions = 0;
};

// DtlsTransport runs DTLS 1.2 with the DTLS-SRTP extension over datagrams that its
// owner carries (the ICE transport). It lives on one scheduler thread: every
// method, timer and callback runs there, so it takes no locks. Callbacks never run
// inside OpenSSL, so they may call back into the transport, but must not destroy
// it (post the destruction instead).
class DtlsTransport {
 public:
  struct Config {
    Role role = Role::kServer;
    std::shared_ptr<const Certificate> certificate;
    // From the remote description; the peer's certificate must match it.
    Fingerprint remote_fingerprint;
    // In order of preference; empty for a connection without media.
    std::vector<srtp::Profile> srtp_profiles{srtp::kDefaultProfiles.begin(), srtp::kDefaultProfiles.end()};
    // Largest datagram we send; flights are fragmented to fit.
    size_t mtu = 1200;
    // Flight retransmission: first wait, doubled after each retransmission up to
    // max. OpenSSL keeps these deadlines on the system's wall clock.
    base::Duration initial_retransmit = std::chrono::milliseconds(500);
    base::Duration max_retransmit = std::chrono::seconds(8);
    base::Duration handshake_timeout = std::chrono::seconds(30);
  };

  struct Callbacks {
    // One datagram for the network.
    std::function<void(std::span<const uint8_t>)> send;
    // Every state change; the error says why for kFailed.
    std::function<void(DtlsState, const base::Error&)> on_state;
    // One application-data record (SCTP).
    std::function<void(std::span<const uint8_t>)> on_data;
  };

  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Begins the handshake (the client sends its first flight) and starts the
  // handshake timeout. Only from kNew.
  base::Error Start();
  // One datagram from the network. Anything a peer sends is handled here: bad
  // records are dropped, a failed handshake moves to kFailed.
  void HandleDatagram(std::span<const uint8_t> datagram);
  // Sends one application-data record. Only when connected.
  base::Error Send(std::span<const uint8_t> data);
  // Sends close_notify and moves to kClosed. Safe in any state.
  void Close();

  DtlsState state() const { return state_; }
  const base::Error& error() const { return error_; }
  Role role() const { return config_.role; }
  const DtlsStats& stats() const { return stats_; }
  // The negotiated profile, once connected with SRTP.
  std::optional<srtp::Profile> srtp_profile() const { return srtp_profile_; }
  // The keying material of RFC 5764 split for our role. Only when connected with SRTP.
  base::Result<SrtpKeys> ExportSrtpKeys() const;
  // The OpenSSL context, shared with every transport presenting the same certificate.
  const SSL_CTX* ssl_context() const { return ctx_.get(); }

 private:
  friend base::Result<std::unique_ptr<DtlsTransport>> NewDtlsTransport(base::Scheduler&, DtlsTransport::Config,
                                                                        DtlsTransport::Callbacks);
  friend struct DtlsCallbacks;

  // Outgoing records of one OpenSSL call, packed into datagrams of at most the MTU.
  // Buffers are kept between calls so that steady traffic allocates nothing.
  struct Outbox {
    std::vector<std::vector<uint8_t>> datagrams;
    size_t count = 0;
  };

  DtlsTransport(base::Scheduler& scheduler, Config config, Callbacks callbacks);
  base::Error Init();

  void QueueRecord(const uint8_t* data, size_t size);
  bool EnsureBuffers();
  void ReleaseBuffers();
  void ReleaseHandshakeMemory();
  unsigned int NextRetransmitDelay(unsigned int previous_us);
  bool CheckPeerCertificate(X509* cert);

  void ContinueHandshake();
  void OnHandshakeDone();
  void ReadApplicationData();
  void AfterOpenSsl();
  void Flush();
  void UpdateRetransmitTimer();
  void OnRetransmitTimer();
  void CancelTimers();
  void Fail(base::Error error);
  void SetState(DtlsState state);

  base::Scheduler& scheduler_;
  Config config_;
  Callbacks callbacks_;
  std::shared_ptr<SSL_CTX> ctx_;
  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_

  DtlsState state_ = DtlsState::kNew;
  base::Error error_;
  base::Error verify_error_;
  std::optional<srtp::Profile> srtp_profile_;
  DtlsStats stats_;

  Outbox outbox_;
  Outbox sending_;
  bool flushing_ = false;
  // Given back; made again before OpenSSL next reads or writes a record.
  bool buffers_released_ = false;
  // The handshake's own buffers of ours went back once connected.
  bool handshake_memory_released_ = false;

  base::TimerId retransmit_timer_ = 0;
  base::TimerId handshake_timer_ = 0;
  // Timers hold a weak reference, so a timer that outlives the transport is a no-op.
  std::shared_ptr<DtlsTransport*> self_;
};

base::Result<std::unique_ptr<DtlsTransport>> NewDtlsTransport(base::Scheduler& scheduler, DtlsTransport::Config config,
                                                              DtlsTransport::Callbacks callbacks);

// The one OpenSSL context of every transport that presents certificate, made
// when the first needs it and freed with the last (thread-safe).
base::Result<std::shared_ptr<SSL_CTX>> SharedContext(const std::shared_ptr<const Certificate>& certificate);

}  // namespace dtls
