// The SRTP keys of a handshake against a peer that is plain OpenSSL, not our
// transport: the peer exports the keying material itself, and the expectation
// is cut from it by RFC 5764's layout (client key, server key, client salt,
// server salt). Two of our own transports would agree with each other even
// with the halves swapped.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <string>
#include <vector>

#include "webrtc/dtls/tests/dtls_pair.h"

namespace dtls {
namespace {

using srtp::Profile;
using testing::ClientCertificate;
using testing::ServerCertificate;

// A DTLS 1.2 endpoint on memory BIOs, driven by hand.
class OpenSslPeer {
 public:
  // Uses EXPECT and not ASSERT throughout: a fatal gtest assertion returns from the function,
  // which a constructor cannot do. The order counts, as SSL_new takes its settings from the
  // context at the moment of the call, so certificate, verification and SRTP profiles must be on
  // ctx_ before it.
  OpenSslPeer(Role role, const Certificate& cert, const char* srtp_profiles) {
    ctx_ = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_, cert.x509()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, cert.key()), 1);
    // Self-signed on both sides; the fingerprint check is not what this peer tests.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // Returns 0 on success, unlike the calls above, which return 1.
    EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx_, srtp_profiles), 0);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory BIO would otherwise read as end of file; -1 makes it "retry later", so a
    // handshake waiting for the next flight pauses instead of failing.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    // Hands both BIOs over to ssl_, so SSL_free in the destructor releases them and they must not
    // be freed separately.
    SSL_set_bio(ssl_, in_, out_);
    // A memory BIO has no path MTU to ask for, so the query is turned off and a fixed size is set
    // for splitting handshake messages.
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl_, 1200);
    if (role == Role::kClient) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~OpenSslPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  OpenSslPeer(const OpenSslPeer&) = delete;
  OpenSslPeer& operator=(const OpenSslPeer&) = delete;

  // Takes one datagram (none to start) and returns what the peer sends back,
  // its records in one datagram.
  std::vector<uint8_t> Step(std::span<const uint8_t> datagram) {
    if (!datagram.empty()) {
      EXPECT_EQ(BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())), static_cast<int>(datagram.size()));
    }
    // The error queue belongs to the thread, not to the connection, so entries left by another
    // OpenSSL user in this test would mix with this call's. The handshake result is ignored
    // because waiting for more input also reports as a failure; Done() tells whether it finished.
    ERR_clear_error();
    (void)SSL_do_handshake(ssl_);
    std::vector<uint8_t> out(BIO_ctrl_pending(out_));
    if (!out.empty()) {
      EXPECT_EQ(BIO_read(out_, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    }
    return out;
  }
  bool Done() const { return SSL_is_init_finished(ssl_) == 1; }

  // Valid once the handshake is done. The label's length leaves out the terminating NUL, and the
  // closing zeros say that no context value is mixed in; either one done differently would give
  // other bytes than RFC 5764 defines.
  std::vector<uint8_t> Export(size_t size) const {
    std::vector<uint8_t> m(size);
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    EXPECT_EQ(SSL_export_keying_material(ssl_, m.data(), m.size(), kLabel, sizeof(kLabel) - 1, nullptr, 0, 0), 1);
    return m;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // owned by ssl_
  BIO* out_ = nullptr;
};

std::vector<uint8_t> Concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// Runs both profiles in both roles. With the roles exchanged the same exported layout must map to
// the opposite local and remote keys, so a swap of the halves fails in at least one direction.
TEST(DtlsSrtpKeys, SplitFollowsTheExportedLayoutForEitherRole) {
  const struct {
    Profile profile;
    const char* openssl_name;
  } profiles[] = {{Profile::kAeadAes128Gcm, "SRTP_AEAD_AES_128_GCM"},
                  {Profile::kAes128CmHmacSha1_80, "SRTP_AES128_CM_SHA1_80"}};
  for (const auto& p : profiles) {
    for (Role ours : {Role::kClient, Role::kServer}) {
      SCOPED_TRACE(std::string(srtp::ToString(p.profile)) + ", we are " + std::string(ToString(ours)));
      const bool we_are_client = ours == Role::kClient;
      const auto& our_cert = we_are_client ? ClientCertificate() : ServerCertificate();
      const auto& their_cert = we_are_client ? ServerCertificate() : ClientCertificate();
      OpenSslPeer peer(we_are_client ? Role::kServer : Role::kClient, *their_cert, p.openssl_name);

      base::ManualClock clock;
      // Declared before the transport, as the clock is, so that both outlive it: the send callback
      // holds a reference to this queue.
      std::deque<std::vector<uint8_t>> to_peer;
      DtlsTransport::Config config;
      config.role = ours;
      config.certificate = our_cert;
      config.remote_fingerprint = their_cert->fingerprint();
      config.srtp_profiles = {p.profile};
      DtlsTransport::Callbacks cb;
      cb.send = [&](std::span<const uint8_t> d) { to_peer.emplace_back(d.begin(), d.end()); };
      auto transport = NewDtlsTransport(clock, config, std::move(cb));
      ASSERT_TRUE(transport.ok()) << transport.error().message();
      ASSERT_FALSE((*transport)->Start());

      std::deque<std::vector<uint8_t>> to_us;
      // The client speaks first. When that is the peer, an empty step makes it produce its opening
      // flight; when it is us, Start() has to have queued ours in to_peer.
      if (!we_are_client) to_us.push_back(peer.Step({}));
      // Carries datagrams both ways until both queues are empty. The guard bounds a handshake that
      // would never settle to 50 rounds, after which the state assertions below report it.
      for (int guard = 0; guard < 50 && (!to_peer.empty() || !to_us.empty()); ++guard) {
        while (!to_us.empty()) {
          auto d = std::move(to_us.front());
          to_us.pop_front();
          // Step() returns an empty vector when the peer has nothing to say; that is not a
          // datagram and is not delivered.
          if (!d.empty()) (*transport)->HandleDatagram(d);
        }
        while (!to_peer.empty()) {
          auto d = std::move(to_peer.front());
          to_peer.pop_front();
          to_us.push_back(peer.Step(d));
        }
      }
      ASSERT_EQ((*transport)->state(), DtlsState::kConnected) << (*transport)->error().message();
      ASSERT_TRUE(peer.Done());

      const size_t key = srtp::MasterKeyLength(p.profile);
      const size_t salt = srtp::MasterSaltLength(p.profile);
      const auto m = peer.Export(2 * (key + salt));
      const std::span<const uint8_t> material(m);
      // For AES-128-GCM with a 16-byte key and a 12-byte salt, 56 bytes are exported: client key
      // at 0, server key at 16, client salt at 32, server salt at 44. Each side's value is its key
      // followed by its salt.
      const auto client = Concat(material.subspan(0, key), material.subspan(2 * key, salt));
      const auto server = Concat(material.subspan(key, key), material.subspan(2 * key + salt, salt));

      auto keys = (*transport)->ExportSrtpKeys();
      ASSERT_TRUE(keys.ok()) << keys.error().message();
      EXPECT_EQ(keys->profile, p.profile);
      const auto local = keys->local.bytes();
      const auto remote = keys->remote.bytes();
      // Local keys protect what we send, so they are the client's half exactly when we are the
      // client.
      EXPECT_EQ(std::vector<uint8_t>(local.begin(), local.end()), we_are_client ? client : server);
      EXPECT_EQ(std::vector<uint8_t>(remote.begin(), remote.end()), we_are_client ? server : client);
    }
  }
}

}  // namespace
}  // namespace dtls
