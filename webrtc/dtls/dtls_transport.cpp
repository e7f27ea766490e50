#include "webrtc/dtls/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace dtls {

base::Result<Setup> ParseSetup(std::string_view value) {
  if (value == "active") return Setup::kActive;
  if (value == "passive") return Setup::kPassive;
  if (value == "actpass") return Setup::kActpass;
  return base::Errorf("unsupported a=setup value \"{}\"", value);
}

std::string_view ToString(Setup setup) {
  switch (setup) {
    case Setup::kActive:
      return "active";
    case Setup::kPassive:
      return "passive";
    case Setup::kActpass:
      return "actpass";
  }
  return "unknown";
}

std::string_view ToString(Role role) { return role == Role::kClient ? "client" : "server"; }

base::Result<Role> RoleFromRemoteSetup(Setup remote, bool remote_is_offer, Role when_actpass) {
  switch (remote) {
    case Setup::kActive:
      return Role::kServer;
    case Setup::kPassive:
      return Role::kClient;
    case Setup::kActpass:
      if (remote_is_offer) return when_actpass;
      return base::Error::New("an answer must say a=setup:active or passive, not actpass");
  }
  return base::Error::New("unknown a=setup value");
}

std::string_view ToString(DtlsState state) {
  switch (state) {
    case DtlsState::kNew:
      return "new";
    case DtlsState::kConnecting:
      return "connecting";
    case DtlsState::kConnected:
      return "connected";
    case DtlsState::kClosed:
      return "closed";
    case DtlsState::kFailed:
      return "failed";
  }
  return "unknown";
}

const base::Error& ErrFingerprintMismatch() {
  static const base::Error err = base::Error::New("remote certificate does not match the fingerprint from SDP");
  return err;
}

const base::Error& ErrHandshakeTimeout() {
  static const base::Error err = base::Error::New("dtls handshake timed out");
  return err;
}

const base::Error& ErrNotConnected() {
  static const base::Error err = base::Error::New("dtls transport is not connected");
  return err;
}

namespace {

constexpr char kSrtpExporterLabel[] = "EXTRACTOR-dtls_srtp";
// Anything larger than this cannot be one DTLS datagram we would accept.
constexpr size_t kMaxDatagram = 16384 + 2048;
// The largest record payload (one SCTP packet at most).
constexpr size_t kMaxApplicationData = 16384;

const char* OpenSslProfileName(srtp::Profile profile) {
  switch (profile) {
    case srtp::Profile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case srtp::Profile::kAes128CmHmacSha1_32:
      return "SRTP_AES128_CM_SHA1_32";
    case srtp::Profile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case srtp::Profile::kAeadAes256Gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return nullptr;
}

std::optional<srtp::Profile> ProfileFromId(unsigned long id) {
  for (auto p : {srtp::Profile::kAes128CmHmacSha1_80, srtp::Profile::kAes128CmHmacSha1_32,
                 srtp::Profile::kAeadAes128Gcm, srtp::Profile::kAeadAes256Gcm}) {
    if (id == static_cast<unsigned long>(p)) return p;
  }
  return std::nullopt;
}

// ECDHE only (forward secrecy); ECDSA suites serve our own certificate, the RSA
// ones let us act as client towards peers with RSA certificates.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

}  // namespace

// The OpenSSL callbacks, with access to the transport's internals.
struct DtlsCallbacks {
  static DtlsTransport* FromBio(BIO* bio) { return static_cast<DtlsTransport*>(BIO_get_data(bio)); }

  // A memory BIO would run the records of a flight together and lose the datagram
  // boundaries, so outgoing records go through this one, which hands each to the
  // transport's outbox.
  static int Write(BIO* bio, const char* data, int size) {
    if (size <= 0) return 0;
    FromBio(bio)->QueueRecord(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    return size;
  }

  // Pending counts, MTU queries and socket timeouts mean nothing here: records
  // leave at once, and the MTU is set on the SSL itself.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* OutgoingMethod() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls outgoing datagrams");
      if (m == nullptr) return m;
      BIO_meth_set_write(m, Write);
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_create(m, Create);
      return m;
    }();
    return method;
  }

  // Sets the flight retransmission backoff: a previous value of 0 means a new
  // flight, anything else that the flight is being resent.
  static unsigned int Timer(SSL* ssl, unsigned int previous_us) {
    return static_cast<DtlsTransport*>(SSL_get_app_data(ssl))->NextRetransmitDelay(previous_us);
  }

  // Replaces chain verification: a WebRTC certificate is self-signed and is
  // trusted only through the fingerprint the peer put in its SDP.
  static int Verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    if (self == nullptr) return 0;
    if (self->CheckPeerCertificate(X509_STORE_CTX_get0_cert(store))) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
};

namespace {

base::Error OpenSslError(std::string_view context) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{}: failed", context);
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return base::Errorf("{}: {}", context, text);
}

base::Result<SSL_CTX*> NewContext(const Certificate& certificate) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (ctx == nullptr) return OpenSslError("dtls: create context");
  auto fail = [ctx](std::string_view context) {
    base::Error err = OpenSslError(context);
    SSL_CTX_free(ctx);
    return err;
  };
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return fail("dtls: load certificate");
  }
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) != 1) return fail("dtls: cipher list");
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") != 1) return fail("dtls: groups");
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // A shared session cache would be state that connections on different loops
  // write to; resumption means nothing with a fresh handshake per connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Both roles demand a certificate, or there would be nothing to check the
  // fingerprint against.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, DtlsCallbacks::Verify, nullptr);
  return ctx;
}

}  // namespace

base::Result<std::shared_ptr<SSL_CTX>> SharedContext(const std::shared_ptr<const Certificate>& certificate) {
  if (!certificate) return base::Error::New("dtls: no local certificate");
  // A context costs about 40 KiB and nothing in it differs between
  // connections: each SSL sets its own role, MTU and SRTP profiles, and the
  // verify callback finds its transport (and the fingerprint to check) through
  // the SSL's app data. The context is never changed once made, so SSLs on
  // different loops may share it. It lives while a transport uses it; the
  // deleter keeps the certificate alive as long, so an address in the cache
  // cannot be reused by another certificate while its entry is live.
  static std::mutex mu;
  static std::vector<std::pair<const Certificate*, std::weak_ptr<SSL_CTX>>> cache;
  std::lock_guard lock(mu);
  std::erase_if(cache, [](const auto& e) { return e.second.expired(); });
  for (const auto& [cert, weak] : cache) {
    if (cert != certificate.get()) continue;
    if (auto ctx = weak.lock()) return ctx;
  }
  auto raw = NewContext(*certificate);
  if (!raw.ok()) return raw.error();
  std::shared_ptr<SSL_CTX> ctx(*raw, [certificate](SSL_CTX* c) { SSL_CTX_free(c); });
  cache.emplace_back(certificate.get(), ctx);
  return ctx;
}

DtlsTransport::DtlsTransport(base::Scheduler& scheduler, Config config, Callbacks callbacks)
    : scheduler_(scheduler),
      config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      self_(std::make_shared<DtlsTransport*>(this)) {}

DtlsTransport::~DtlsTransport() {
  CancelTimers();
  if (ssl_ != nullptr) SSL_free(ssl_);
}

base::Result<std::unique_ptr<DtlsTransport>> NewDtlsTransport(base::Scheduler& scheduler, DtlsTransport::Config config,
                                                              DtlsTransport::Callbacks callbacks) {
  if (!config.certificate) return base::Error::New("dtls: no local certificate");
  auto fingerprint = Fingerprint::Parse(config.remote_fingerprint.algorithm, config.remote_fingerprint.value);
  if (!fingerprint.ok()) return base::Error::Wrap("dtls: remote fingerprint", fingerprint.error());
  config.remote_fingerprint = *fingerprint;
  if (config.mtu < 256 || config.mtu > 65507) return base::Errorf("dtls: mtu {} outside 256..65507", config.mtu);
  if (config.initial_retransmit <= base::Duration::zero() || config.max_retransmit < config.initial_retransmit ||
      config.handshake_timeout <= base::Duration::zero()) {
    return base::Error::New("dtls: retransmission and handshake timeouts must be positive and ordered");
  }
  if (!callbacks.send) return base::Error::New("dtls: no send callback");
  std::unique_ptr<DtlsTransport> transport(new DtlsTransport(scheduler, std::move(config), std::move(callbacks)));
  if (base::Error err = transport->Init()) return err;
  return transport;
}

base::Error DtlsTransport::Init() {
  auto ctx = SharedContext(config_.certificate);
  if (!ctx.ok()) return ctx.error();
  ctx_ = std::move(ctx).value();
  ERR_clear_error();
  std::string profiles;
  for (srtp::Profile p : config_.srtp_profiles) {
    const char* name = OpenSslProfileName(p);
    if (name == nullptr) return base::Errorf("dtls: unknown SRTP profile {}", static_cast<int>(p));
    if (!profiles.empty()) profiles += ':';
    profiles += name;
  }

  ssl_ = SSL_new(ctx_.get());
  if (ssl_ == nullptr) return OpenSslError("dtls: create session");
  // Unlike most of OpenSSL, this one returns 0 on success.
  if (!profiles.empty() && SSL_set_tlsext_use_srtp(ssl_, profiles.c_str()) != 0) {
    return OpenSslError("dtls: srtp profiles");
  }
  SSL_set_app_data(ssl_, this);
  DTLS_set_timer_cb(ssl_, DtlsCallbacks::Timer);

  incoming_ = BIO_new(BIO_s_mem());
  BIO_METHOD* method = DtlsCallbacks::OutgoingMethod();
  BIO* outgoing = method != nullptr ? BIO_new(method) : nullptr;
  if (incoming_ == nullptr || outgoing == nullptr) {
    BIO_free(incoming_);
    BIO_free(outgoing);
    incoming_ = nullptr;
    return OpenSslError("dtls: create BIOs");
  }
  // An empty incoming BIO means "no more data yet", not end of stream.
  BIO_set_mem_eof_return(incoming_, -1);
  BIO_set_data(outgoing, this);
  SSL_set_bio(ssl_, incoming_, outgoing);
  // Returns the MTU it took, or 0 when below the smallest DTLS allows.
  if (SSL_set_mtu(ssl_, static_cast<long>(config_.mtu)) <= 0) return OpenSslError("dtls: mtu");
  if (config_.role == Role::kClient) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  return {};
}

base::Error DtlsTransport::Start() {
  if (state_ != DtlsState::kNew) return base::Errorf("dtls: start in state {}", ToString(state_));
  std::weak_ptr<DtlsTransport*> weak = self_;
  handshake_timer_ = scheduler_.PostDelayed(config_.handshake_timeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    DtlsTransport* t = *self;
    t->handshake_timer_ = 0;
    if (t->state_ != DtlsState::kConnecting) return;
    t->Fail(base::Error::WithCause(
        fmt::format("dtls handshake timed out after {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(t->config_.handshake_timeout).count()),
        ErrHandshakeTimeout()));
  });
  SetState(DtlsState::kConnecting);
  if (state_ == DtlsState::kConnecting && config_.role == Role::kClient) ContinueHandshake();
  AfterOpenSsl();
  return {};
}

void DtlsTransport::HandleDatagram(std::span<const uint8_t> datagram) {
  ++stats_.datagrams_received;
  bool live = state_ == DtlsState::kConnecting || state_ == DtlsState::kConnected;
  if (!live || !IsDtls(datagram) || datagram.size() > kMaxDatagram) {
    ++stats_.datagrams_dropped;
    return;
  }
  if (!EnsureBuffers() ||
      BIO_write(incoming_, datagram.data(), static_cast<int>(datagram.size())) != static_cast<int>(datagram.size())) {
    ++stats_.datagrams_dropped;
    return;
  }
  if (state_ == DtlsState::kConnecting) ContinueHandshake();
  // Records after the Finished may share its datagram.
  if (state_ == DtlsState::kConnected) ReadApplicationData();
  // OpenSSL reads one datagram at a time; a leftover would be taken for the start
  // of the next one.
  if (BIO_ctrl_pending(incoming_) > 0) (void)BIO_reset(incoming_);
  AfterOpenSsl();
  ReleaseBuffers();
  // Only here, between datagrams, with OpenSSL holding nothing unread (its
  // buffers went back) and nothing of ours being sent.
  if (buffers_released_ && !handshake_memory_released_ && !flushing_ && outbox_.count == 0) {
    ReleaseHandshakeMemory();
  }
}

void DtlsTransport::ReleaseHandshakeMemory() {
  // The flights, certificates cut to the MTU, grew the outboxes to several
  // datagrams and the incoming BIO to the largest datagram of the peer's.
  // What follows is a data-channel record now and then, which one datagram's
  // buffer each way serves; a repeated flight grows them again.
  handshake_memory_released_ = true;
  for (Outbox* box : {&outbox_, &sending_}) {
    if (box->datagrams.size() > 1) {
      box->datagrams.resize(1);
      box->datagrams.shrink_to_fit();
    }
  }
  BIO* fresh = BIO_new(BIO_s_mem());
  if (fresh == nullptr) return;
  BIO_set_mem_eof_return(fresh, -1);
  // Frees the one it replaces.
  SSL_set0_rbio(ssl_, fresh);
  incoming_ = fresh;
}

void DtlsTransport::ReleaseBuffers() {
  // The record buffers (about 17 KiB each way) serve a record at a time.
  // After the handshake a connection carries only its data channels' few
  // packets, since media goes by SRTP, so they are made for each record and
  // given back after it: a server then holds them only for the connections
  // that are in a record at that moment, not for every connection (OpenSSL
  // refuses while a buffer still holds data; the next exchange tries again).
  if (state_ == DtlsState::kConnected && !buffers_released_ && SSL_free_buffers(ssl_) == 1) {
    buffers_released_ = true;
  }
}

bool DtlsTransport::EnsureBuffers() {
  // DTLS writes (records and alerts alike) expect the write buffer to exist.
  if (!buffers_released_) return true;
  if (SSL_alloc_buffers(ssl_) != 1) return false;
  buffers_released_ = false;
  return true;
}

void DtlsTransport::ContinueHandshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    OnHandshakeDone();
    return;
  }
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return;
  }
  if (verify_error_) {
    ERR_clear_error();
    Fail(verify_error_);
    return;
  }
  Fail(OpenSslError("dtls handshake failed"));
}

bool DtlsTransport::CheckPeerCertificate(X509* cert) {
  const Fingerprint& want = config_.remote_fingerprint;
  auto got = ComputeFingerprint(cert, want.algorithm);
  if (!got.ok()) {
    verify_error_ = base::Error::WithCause(fmt::format("dtls: {}: {}", ErrFingerprintMismatch().message(),
                                                       got.error().message()),
                                           ErrFingerprintMismatch());
    return false;
  }
  if (got->value != want.value) {
    verify_error_ = base::Error::WithCause(
        fmt::format("dtls: {} ({} {}, expected {})", ErrFingerprintMismatch().message(), want.algorithm, got->value,
                    want.value),
        ErrFingerprintMismatch());
    return false;
  }
  return true;
}

void DtlsTransport::OnHandshakeDone() {
  // The verify callback has already checked the certificate; checking again here
  // keeps the guarantee even if a handshake ever skipped verification.
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) {
    Fail(base::Error::WithCause("dtls: peer presented no certificate", ErrFingerprintMismatch()));
    return;
  }
  if (!CheckPeerCertificate(peer)) {
    Fail(verify_error_);
    return;
  }
  if (!config_.srtp_profiles.empty()) {
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl_);
    srtp_profile_ = selected ? ProfileFromId(selected->id) : std::nullopt;
    if (!srtp_profile_) {
      Fail(base::Error::New("dtls: peer agreed to none of our SRTP profiles"));
      return;
    }
  }
  CancelTimers();
  SetState(DtlsState::kConnected);
}

void DtlsTransport::ReadApplicationData() {
  // One record at a time, handed on before the next is read: one buffer per
  // thread serves every transport of a loop (most connections never carry
  // application data at all).
  thread_local std::array<uint8_t, kMaxApplicationData> buffer;
  while (state_ == DtlsState::kConnected) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      if (callbacks_.on_data) callbacks_.on_data(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return;
    }
    if (err == SSL_ERROR_ZERO_RETURN) {
      // The peer's close_notify.
      SetState(DtlsState::kClosed);
      return;
    }
    Fail(OpenSslError("dtls read failed"));
    return;
  }
}

base::Error DtlsTransport::Send(std::span<const uint8_t> data) {
  if (state_ != DtlsState::kConnected) return ErrNotConnected();
  if (data.empty() || data.size() > kMaxApplicationData) {
    return base::Errorf("dtls: application data of {} bytes, want 1..{}", data.size(), kMaxApplicationData);
  }
  if (!EnsureBuffers()) return base::Error::New("dtls write failed: out of memory");
  ERR_clear_error();
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  base::Error result;
  if (n <= 0) {
    result = OpenSslError("dtls write failed");
    if (SSL_get_error(ssl_, n) == SSL_ERROR_SSL) Fail(result);
  }
  AfterOpenSsl();
  ReleaseBuffers();
  return result;
}

void DtlsTransport::Close() {
  if (state_ == DtlsState::kClosed || state_ == DtlsState::kFailed) return;
  if (state_ != DtlsState::kNew && EnsureBuffers()) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  CancelTimers();
  SetState(DtlsState::kClosed);
  Flush();
  // The alert needed the write buffer back; nothing is written after it.
  if (SSL_free_buffers(ssl_) == 1) buffers_released_ = true;
}

base::Result<SrtpKeys> DtlsTransport::ExportSrtpKeys() const {
  if (state_ != DtlsState::kConnected) return ErrNotConnected();
  if (!srtp_profile_) return base::Error::New("dtls: no SRTP profile negotiated");
  const srtp::Profile profile = *srtp_profile_;
  const size_t key = srtp::MasterKeyLength(profile);
  const size_t salt = srtp::MasterSaltLength(profile);
  // RFC 5764 4.2: client key, server key, client salt, server salt.
  std::array<uint8_t, 2 * srtp::MasterKey::kMaxSize> material{};
  const size_t size = 2 * (key + salt);
  ERR_clear_error();
  if (SSL_export_keying_material(ssl_, material.data(), size, kSrtpExporterLabel, sizeof(kSrtpExporterLabel) - 1,
                                 nullptr, 0, 0) != 1) {
    return OpenSslError("dtls: export SRTP keying material");
  }
  std::span<const uint8_t> m(material.data(), size);
  SrtpKeys keys;
  keys.profile = profile;
  srtp::MasterKey client, server;
  client.Assign(m.subspan(0, key), m.subspan(2 * key, salt));
  server.Assign(m.subspan(key, key), m.subspan(2 * key + salt, salt));
  OPENSSL_cleanse(material.data(), material.size());
  keys.local = config_.role == Role::kClient ? client : server;
  keys.remote = config_.role == Role::kClient ? server : client;
  return keys;
}

void DtlsTransport::QueueRecord(const uint8_t* data, size_t size) {
  Outbox& box = outbox_;
  // Records are self-delimiting, so several may share a datagram (RFC 6347 4.1.1);
  // OpenSSL has already cut each to fit the MTU on its own.
  if (box.count > 0 && box.datagrams[box.count - 1].size() + size <= config_.mtu) {
    auto& last = box.datagrams[box.count - 1];
    last.insert(last.end(), data, data + size);
    return;
  }
  if (box.count == box.datagrams.size()) box.datagrams.emplace_back();
  box.datagrams[box.count].assign(data, data + size);
  ++box.count;
}

void DtlsTransport::AfterOpenSsl() {
  Flush();
  UpdateRetransmitTimer();
}

void DtlsTransport::Flush() {
  // A send callback may call back into us and queue more; the outer loop sends it.
  if (flushing_) return;
  flushing_ = true;
  while (outbox_.count > 0) {
    std::swap(outbox_, sending_);
    for (size_t i = 0; i < sending_.count; ++i) {
      ++stats_.datagrams_sent;
      callbacks_.send(sending_.datagrams[i]);
    }
    sending_.count = 0;
  }
  flushing_ = false;
}

unsigned int DtlsTransport::NextRetransmitDelay(unsigned int previous_us) {
  using std::chrono::microseconds;
  microseconds next = std::chrono::duration_cast<microseconds>(config_.initial_retransmit);
  if (previous_us != 0) {
    ++stats_.retransmissions;
    next = std::min(microseconds(2 * static_cast<int64_t>(previous_us)),
                    std::chrono::duration_cast<microseconds>(config_.max_retransmit));
  }
  return static_cast<unsigned int>(next.count());
}

void DtlsTransport::UpdateRetransmitTimer() {
  if (retransmit_timer_ != 0) scheduler_.Cancel(retransmit_timer_);
  retransmit_timer_ = 0;
  // Only handshake flights are resent on a timer. Once connected, a lost final
  // flight is resent when the peer repeats its own, which OpenSSL handles.
  if (state_ != DtlsState::kConnecting) return;
  // OpenSSL keeps the deadline (and may act on it itself while reading); we only
  // make sure someone looks when it is due, since nothing else may wake us.
  timeval left{};
  if (DTLSv1_get_timeout(ssl_, &left) != 1) return;
  base::Duration delay = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
  std::weak_ptr<DtlsTransport*> weak = self_;
  retransmit_timer_ = scheduler_.PostDelayed(delay, [weak] {
    if (auto self = weak.lock()) (*self)->OnRetransmitTimer();
  });
}

void DtlsTransport::OnRetransmitTimer() {
  retransmit_timer_ = 0;
  if (state_ != DtlsState::kConnecting) return;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    Fail(OpenSslError("dtls handshake failed"));
    return;
  }
  ERR_clear_error();
  AfterOpenSsl();
}

void DtlsTransport::CancelTimers() {
  if (retransmit_timer_ != 0) scheduler_.Cancel(retransmit_timer_);
  if (handshake_timer_ != 0) scheduler_.Cancel(handshake_timer_);
  retransmit_timer_ = 0;
  handshake_timer_ = 0;
}

void DtlsTransport::Fail(base::Error error) {
  if (state_ == DtlsState::kFailed || state_ == DtlsState::kClosed) return;
  error_ = std::move(error);
  CancelTimers();
  SetState(DtlsState::kFailed);
  // Send the alert OpenSSL may have queued for the peer.
  Flush();
}

void DtlsTransport::SetState(DtlsState state) {
  if (state_ == state) return;
  state_ = state;
  if (callbacks_.on_state) callbacks_.on_state(state, state == DtlsState::kFailed ? error_ : base::Error());
}

}  // namespace dtls
