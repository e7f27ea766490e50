/*
 * Runs DTLS clients and servers against each other in one process and checks what they agree on,
 * how they fail and how they recover from loss. Tests built on DtlsPair adjust both configs
 * through a tweak before the transports exist, then call Start, which pumps queued datagrams on
 * the test thread until both inboxes are empty. State can therefore be read as soon as Start or
 * Pump returns, but data passed to Send arrives only after another Pump. Retransmissions there
 * need the pair's ManualClock to be advanced. One test uses a media loop and real time instead,
 * and the last ones check configuration, role choice and first-byte detection without a handshake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <random>

#include "webrtc/dtls/tests/dtls_pair.h"
#include "loop/media_loop.h"

namespace dtls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ClientCertificate;
using testing::DtlsPair;
using testing::ServerCertificate;
using srtp::Profile;
using namespace std::chrono_literals;

// The span borrows the string's storage, so the string must outlive its use. A literal passed
// inside a Send call is fine: the temporary string lives until the full expression ends.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Protects with one side's local key and unprotects with the other side's remote
// key, for RTP and RTCP.
void ExpectSrtpFlows(const SrtpKeys& sender, const SrtpKeys& receiver) {
  // Local keys protect what a side sends and remote keys open what it receives, so one call covers
  // one direction. Callers swap the arguments to cover the other.
  srtp::SessionConfig out_config{sender.profile, srtp::Direction::kOutbound, sender.local};
  srtp::SessionConfig in_config{receiver.profile, srtp::Direction::kInbound, receiver.remote};
  auto out = srtp::NewSrtpSession(out_config);
  auto in = srtp::NewSrtpSession(in_config);
  // A failed ASSERT returns from this helper only; the calling test carries on after it.
  ASSERT_TRUE(out.ok() && in.ok());

  // A 12-byte RTP header: version 2, payload type 96, sequence number 0x1234, timestamp 1 and SSRC
  // 0xdeadbeef. The loop adds 100 payload bytes, which makes 112.
  std::vector<uint8_t> rtp = {0x80, 96, 0x12, 0x34, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  for (int i = 0; i < 100; ++i) rtp.push_back(static_cast<uint8_t>(i));
  const auto plain = rtp;
  size_t length = rtp.size();
  // The packet is protected in place, so the buffer needs spare room for the trailer while length
  // still says where the plain packet ends. Both calls update length, and the comparison below
  // relies on it being back at 112.
  rtp.resize(length + srtp::kMaxTrailerLength);
  ASSERT_EQ((*out)->ProtectRtp(rtp, length), srtp::Status::kOk);
  ASSERT_EQ((*in)->UnprotectRtp(rtp, length), srtp::Status::kOk);
  EXPECT_EQ(std::vector<uint8_t>(rtp.begin(), rtp.begin() + length), plain);

  // The smallest receiver report: its length field of 1 counts 32-bit words minus one, so 2 words
  // or 8 bytes. That is the length expected again after unprotecting.
  std::vector<uint8_t> rtcp = {0x80, 201, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  length = rtcp.size();
  rtcp.resize(length + srtp::kMaxTrailerLength);
  ASSERT_EQ((*out)->ProtectRtcp(rtcp, length), srtp::Status::kOk);
  ASSERT_EQ((*in)->UnprotectRtcp(rtcp, length), srtp::Status::kOk);
  EXPECT_EQ(length, 8u);
}

// Each case gives both sides a preference list, lets them handshake without loss, and compares the
// outcome from both ends. The exported keys are then used on real packets, since matching bytes
// alone would not show that the SRTP layer accepts them.
TEST(DtlsTransport, HandshakeAgreesOnAProfileAndKeysSrtpBothWays) {
  const struct {
    std::vector<Profile> client, server;
    Profile expected;
  } cases[] = {
      {{Profile::kAeadAes128Gcm, Profile::kAes128CmHmacSha1_80},
       {Profile::kAeadAes128Gcm, Profile::kAes128CmHmacSha1_80},
       Profile::kAeadAes128Gcm},
      {{Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm},
       {Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm},
       Profile::kAes128CmHmacSha1_80},
      // The server's preference decides.
      {{Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm},
       {Profile::kAeadAes128Gcm, Profile::kAes128CmHmacSha1_80},
       Profile::kAeadAes128Gcm},
      {{Profile::kAeadAes128Gcm, Profile::kAes128CmHmacSha1_80}, {Profile::kAes128CmHmacSha1_80}, Profile::kAes128CmHmacSha1_80},
      // 44 bytes of key and salt per direction, the most the export yields.
      {{Profile::kAeadAes256Gcm}, {Profile::kAeadAes256Gcm, Profile::kAeadAes128Gcm}, Profile::kAeadAes256Gcm},
      {{Profile::kAes128CmHmacSha1_32, Profile::kAes128CmHmacSha1_80}, {Profile::kAes128CmHmacSha1_32},
       Profile::kAes128CmHmacSha1_32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(srtp::ToString(c.expected)));
    DtlsPair pair([&](auto& client, auto& server) {
      client.srtp_profiles = c.client;
      server.srtp_profiles = c.server;
    });
    pair.Start();
    ASSERT_TRUE(pair.Connected()) << pair.Errors();
    EXPECT_THAT(pair.client.states, ElementsAre(DtlsState::kConnecting, DtlsState::kConnected));
    EXPECT_THAT(pair.server.states, ElementsAre(DtlsState::kConnecting, DtlsState::kConnected));
    // Nothing is lost and the clock does not move, so any retransmission here would be a spurious
    // one.
    EXPECT_EQ(pair.client.transport->stats().retransmissions + pair.server.transport->stats().retransmissions, 0u);
    // Each flight's records share one datagram: hello, then the rest, per side.
    EXPECT_EQ(pair.client.sent.size(), 2u);
    EXPECT_EQ(pair.server.sent.size(), 2u);

    auto ck = pair.client.transport->ExportSrtpKeys();
    auto sk = pair.server.transport->ExportSrtpKeys();
    ASSERT_TRUE(ck.ok() && sk.ok());
    EXPECT_EQ(ck->profile, c.expected);
    EXPECT_EQ(sk->profile, c.expected);
    // Key and salt are exported as one block per direction. For AES-256-GCM that is 32 + 12 = 44
    // bytes.
    EXPECT_EQ(ck->local.size(), srtp::MasterKeyLength(c.expected) + srtp::MasterSaltLength(c.expected));
    // What one side sends with, the other must receive with, so the two exports mirror each other.
    // The two directions must still differ, or both sides would encrypt under the same key.
    EXPECT_TRUE(ck->local == sk->remote);
    EXPECT_TRUE(ck->remote == sk->local);
    EXPECT_FALSE(ck->local == ck->remote);
    ExpectSrtpFlows(*ck, *sk);
    ExpectSrtpFlows(*sk, *ck);
  }
}

// Every transport presenting one certificate shares one OpenSSL context, in
// either role, while each keeps its own SRTP profiles and checks its own peer's
// fingerprint.
TEST(DtlsTransport, TransportsOnOneCertificateShareAContextAndKeepTheirOwnSettings) {
  // A third certificate that neither side presents. Its fingerprint makes the server's check fail
  // in one case while the context sharing stays the same.
  auto stranger = Certificate::Generate();
  ASSERT_TRUE(stranger.ok());
  const struct {
    std::string name;
    std::vector<Profile> profiles;  // both sides
    bool swap_certificates;         // the client presents the server's certificate
    bool server_expects_stranger;
    std::optional<Profile> expected;  // nullopt: no SRTP; failure is told by expect_fingerprint_failure
    bool expect_fingerprint_failure;
  } cases[] = {
      {"gcm", {Profile::kAeadAes128Gcm}, false, false, Profile::kAeadAes128Gcm, false},
      {"aes-cm-80", {Profile::kAes128CmHmacSha1_80}, false, false, Profile::kAes128CmHmacSha1_80, false},
      {"roles swapped", {Profile::kAeadAes256Gcm}, true, false, Profile::kAeadAes256Gcm, false},
      {"wrong fingerprint", {Profile::kAeadAes128Gcm}, false, true, std::nullopt, true},
      {"data only", {}, true, false, std::nullopt, false},
  };
  // All alive at once, so that they really share.
  std::vector<std::unique_ptr<DtlsPair>> pairs;
  // Pairs are held by pointer because DtlsPair cannot be copied or moved, and its callbacks keep
  // references to its own members. Each constructor also points the process-wide OpenSSL clock at
  // its own pair, so the last one built is in effect; this test does not advance any of them.
  for (const auto& c : cases) {
    pairs.push_back(std::make_unique<DtlsPair>([&](auto& client, auto& server) {
      client.srtp_profiles = server.srtp_profiles = c.profiles;
      // Certificates and expected fingerprints are swapped together, so each side still expects
      // the certificate its peer now presents and the handshake can succeed.
      if (c.swap_certificates) {
        std::swap(client.certificate, server.certificate);
        std::swap(client.remote_fingerprint, server.remote_fingerprint);
      }
      if (c.server_expects_stranger) server.remote_fingerprint = (*stranger)->fingerprint();
    }));
  }
  // The first case is not swapped, so its two contexts serve as the reference for the client's and
  // the server's certificate.
  const SSL_CTX* client_ctx = pairs[0]->client.transport->ssl_context();
  const SSL_CTX* server_ctx = pairs[0]->server.transport->ssl_context();
  ASSERT_NE(client_ctx, nullptr);
  EXPECT_NE(client_ctx, server_ctx);
  for (size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const bool swapped = cases[i].swap_certificates;
    // The context follows the certificate and not the role: in a swapped pair the client must hold
    // the context that the first pair's server uses.
    EXPECT_EQ(pairs[i]->client.transport->ssl_context(), swapped ? server_ctx : client_ctx);
    EXPECT_EQ(pairs[i]->server.transport->ssl_context(), swapped ? client_ctx : server_ctx);
  }
  // Handshakes start only after the pointer checks, with all the transports alive, so settings
  // leaking through a shared context would show up as a wrong profile or a wrong verdict on a
  // fingerprint.
  for (auto& pair : pairs) pair->Start();
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    DtlsPair& pair = *pairs[i];
    // The server is the one expecting the stranger, so it reports the mismatch. For the client it
    // is enough that it did not connect.
    if (c.expect_fingerprint_failure) {
      EXPECT_EQ(pair.server.transport->state(), DtlsState::kFailed);
      EXPECT_TRUE(pair.server.transport->error().Is(ErrFingerprintMismatch())) << pair.Errors();
      EXPECT_NE(pair.client.transport->state(), DtlsState::kConnected);
      continue;
    }
    ASSERT_TRUE(pair.Connected()) << pair.Errors();
    EXPECT_EQ(pair.client.transport->srtp_profile(), c.expected);
    EXPECT_EQ(pair.server.transport->srtp_profile(), c.expected);
    // The data-only pair has connected without a profile, so there are no SRTP keys to export.
    if (!c.expected) continue;
    auto ck = pair.client.transport->ExportSrtpKeys();
    auto sk = pair.server.transport->ExportSrtpKeys();
    ASSERT_TRUE(ck.ok() && sk.ok());
    ExpectSrtpFlows(*ck, *sk);
    ExpectSrtpFlows(*sk, *ck);
  }
  // Idle record buffers are given back after the handshake; data still flows
  // both ways afterwards.
  DtlsPair& first = *pairs[0];
  // Send returns an error object that converts to true on failure, so ASSERT_FALSE means the data
  // was accepted.
  ASSERT_FALSE(first.client.transport->Send(Bytes("after idle")));
  first.Pump();
  ASSERT_FALSE(first.server.transport->Send(Bytes("and back")));
  first.Pump();
  EXPECT_THAT(first.server.received, ElementsAre("after idle"));
  EXPECT_THAT(first.client.received, ElementsAre("and back"));
}

// The context is freed with the last transport that uses it; a later transport
// gets a fresh one that works as well.
TEST(DtlsTransport, SharedContextLivesAsLongAsItsTransports) {
  // A certificate made just for this test, so that no other transport can hold its context and
  // keep it from expiring.
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert.ok());
  auto a = SharedContext(*cert);
  auto b = SharedContext(*cert);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  // The weak pointer watches the context without owning it. Once both owners are reset it must
  // have expired, which shows that whatever lets SharedContext find the context again does not
  // keep it alive.
  std::weak_ptr<SSL_CTX> weak = *a;
  *a = nullptr;
  *b = nullptr;
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(SharedContext(nullptr).ok());

  // Only the client's certificate is replaced, so the server's expected fingerprint has to change
  // with it. The context for this certificate was freed above, so the client needs a new one.
  DtlsPair again([&](auto& client, auto& server) {
    client.certificate = *cert;
    server.remote_fingerprint = (*cert)->fingerprint();
  });
  again.Start();
  EXPECT_TRUE(again.Connected()) << again.Errors();
}

// With an MTU of 300 the server's flights no longer fit the two datagrams seen in the lossless
// handshake test, so it must send more. The limit is checked on every datagram from both sides.
TEST(DtlsTransport, FlightsAreCutToTheMtu) {
  DtlsPair pair([](auto& client, auto& server) { client.mtu = server.mtu = 300; });
  pair.Start();
  ASSERT_TRUE(pair.Connected()) << pair.Errors();
  EXPECT_GT(pair.server.sent.size(), 2u);
  for (auto* side : {&pair.client, &pair.server}) {
    for (const auto& d : side->sent) EXPECT_LE(d.size(), 300u);
  }
}

// The two lists share no profile. The handshake must fail rather than connect without SRTP, and
// both sides must give the same reason.
TEST(DtlsTransport, NoCommonSrtpProfileFailsBothSides) {
  DtlsPair pair([](auto& client, auto& server) {
    client.srtp_profiles = {Profile::kAeadAes128Gcm};
    server.srtp_profiles = {Profile::kAes128CmHmacSha1_80};
  });
  pair.Start();
  for (auto* side : {&pair.client, &pair.server}) {
    EXPECT_EQ(side->transport->state(), DtlsState::kFailed);
    EXPECT_THAT(side->transport->error().message(), HasSubstr("none of our SRTP profiles"));
  }
}

// Empty profile lists on both sides ask for no SRTP at all, which is a valid setup: the connection
// comes up, no profile is reported, and asking for keys is an error.
TEST(DtlsTransport, DataOnlyConnectionNeedsNoSrtp) {
  DtlsPair pair([](auto& client, auto& server) {
    client.srtp_profiles.clear();
    server.srtp_profiles.clear();
  });
  pair.Start();
  ASSERT_TRUE(pair.Connected());
  EXPECT_FALSE(pair.client.transport->srtp_profile());
  EXPECT_FALSE(pair.client.transport->ExportSrtpKeys().ok());
}

TEST(DtlsTransport, RemoteCertificateIsCheckedAgainstTheFingerprint) {
  auto stranger = Certificate::Generate();
  ASSERT_TRUE(stranger.ok());
  // These hash the certificate with an algorithm other than the default fingerprint's, to show
  // that the check follows the algorithm the peer announced.
  auto sha1 = [](const std::shared_ptr<const Certificate>& c) { return *ComputeFingerprint(c->x509(), "sha-1"); };
  auto sha512 = [](const std::shared_ptr<const Certificate>& c) { return *ComputeFingerprint(c->x509(), "sha-512"); };
  // At most one side mismatches per case, so it is clear which side must report the error and
  // which one merely hears of it.
  const struct {
    const char* name;
    Fingerprint client_expects, server_expects;
    bool client_mismatch, server_mismatch;
  } cases[] = {
      {"peers announce sha-1 and sha-512", sha1(ServerCertificate()), sha512(ClientCertificate()), false, false},
      {"client sees another server certificate", (*stranger)->fingerprint(), ClientCertificate()->fingerprint(), true,
       false},
      {"server sees another client certificate", ServerCertificate()->fingerprint(), sha1(*stranger), false, true},
      {"client expects its own certificate", ClientCertificate()->fingerprint(), ClientCertificate()->fingerprint(),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsPair pair([&](auto& client, auto& server) {
      client.remote_fingerprint = c.client_expects;
      server.remote_fingerprint = c.server_expects;
    });
    pair.Start();
    if (!c.client_mismatch && !c.server_mismatch) {
      EXPECT_TRUE(pair.Connected());
      continue;
    }
    // The side that finds the mismatch says so; its alert fails the other side too.
    DtlsTransport& checker = c.client_mismatch ? *pair.client.transport : *pair.server.transport;
    // The other side had no complaint of its own; it fails because of the alert, so its message
    // names the bad certificate and not a fingerprint mismatch.
    DtlsTransport& other = c.client_mismatch ? *pair.server.transport : *pair.client.transport;
    EXPECT_EQ(checker.state(), DtlsState::kFailed);
    EXPECT_TRUE(checker.error().Is(ErrFingerprintMismatch())) << checker.error().message();
    EXPECT_THAT(checker.error().message(), HasSubstr("expected " + (c.client_mismatch ? c.client_expects : c.server_expects).value));
    EXPECT_EQ(other.state(), DtlsState::kFailed);
    EXPECT_THAT(other.error().message(), HasSubstr("bad certificate"));
    // Keys must stay out of reach once the peer's certificate has been refused.
    EXPECT_FALSE(checker.ExportSrtpKeys().ok());
  }
}

TEST(DtlsTransport, LostFlightsAreRetransmittedWhenTheTimerFires) {
  // Each case loses the datagrams that a filter refuses, once.
  const struct {
    // Both bounds are inclusive. The case with 0 and 1 loses the first hello and its first repeat,
    // so the third attempt is the one that gets through.
    const char* name;
    bool from_client;
    size_t first, last;  // indexes among that side's datagrams
  } cases[] = {
      {"client hello", true, 0, 0},
      {"server's first flight", false, 0, 0},
      {"client's certificate flight", true, 1, 1},
      {"server's finished flight", false, 1, 1},
      {"client hello twice", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtlsPair pair;
    // DtlsPair counts a datagram before asking the filter, so dropped ones use up an index too. A
    // retransmission gets a higher index, moves past the refused range and is delivered.
    pair.filter = [&](bool from_client, size_t index, std::vector<uint8_t>&) {
      return !(from_client == c.from_client && index >= c.first && index <= c.last);
    };
    pair.Start();
    EXPECT_FALSE(pair.Connected());
    // Nothing happens before the first retransmission is due.
    pair.clock.Advance(499ms);
    pair.Pump();
    EXPECT_FALSE(pair.Connected());
    // Time moves in 50 ms steps with a pump after each, so a timer that fires can have its
    // datagrams answered before the next step.
    ASSERT_TRUE(pair.AdvanceUntilConnected(5s)) << pair.Errors();
    EXPECT_GT(pair.client.transport->stats().retransmissions + pair.server.transport->stats().retransmissions, 0u);

    // Once connected no timer is left: time passing sends nothing and fails nothing.
    size_t sent = pair.client.sent.size() + pair.server.sent.size();
    // Far longer than the handshake took. A retransmission or handshake timer left running would
    // show up here as an extra datagram or a failed state.
    pair.clock.Advance(120s);
    pair.Pump();
    EXPECT_TRUE(pair.Connected());
    EXPECT_EQ(pair.client.sent.size() + pair.server.sent.size(), sent);

    // A side that answered a repeated flight after it had connected still
    // reads and writes records.
    ASSERT_FALSE(pair.client.transport->Send(Bytes("from client")));
    ASSERT_FALSE(pair.server.transport->Send(Bytes("from server")));
    pair.Pump();
    EXPECT_THAT(pair.server.received, ElementsAre("from client"));
    EXPECT_THAT(pair.client.received, ElementsAre("from server"));
  }
}

// The ManualClock tests move OpenSSL's deadlines with the clock; here nothing is
// faked: a media loop on the system clock must wake OpenSSL when its own
// deadline on real time is due.
TEST(DtlsTransport, RetransmitsOnARealMediaLoop) {
  // Declared before the transports, so it is destroyed after them; they are created with a
  // reference to it.
  loop::MediaLoop loop("dtls");
  std::promise<void> connected;
  // This counter and the flag below are plain variables. Start and HandleDatagram are both posted
  // to the loop, so the callbacks they trigger run there and need no lock.
  int up = 0;
  bool dropped = false;
  std::unique_ptr<DtlsTransport> client, server;
  // The peer is taken as a reference to the unique_ptr, because the client is made before the
  // server exists. It is looked up only when a delivery task runs, and by then both are set.
  auto make = [&](Role role, std::unique_ptr<DtlsTransport>& peer) {
    DtlsTransport::Config config;
    config.role = role;
    config.certificate = role == Role::kClient ? ClientCertificate() : ServerCertificate();
    config.remote_fingerprint = (role == Role::kClient ? ServerCertificate() : ClientCertificate())->fingerprint();
    // A short first interval keeps the test quick, since this time the wait is real.
    config.initial_retransmit = 50ms;
    DtlsTransport::Callbacks cb;
    cb.send = [&, role](std::span<const uint8_t> d) {
      if (role == Role::kClient && !dropped) {
        dropped = true;  // the first client hello is lost
        return;
      }
      // The bytes are copied because the task runs after send has returned. Posting, instead of
      // calling the peer directly, also keeps one transport from being entered from inside the
      // other's send.
      loop.Post([&peer, bytes = std::vector<uint8_t>(d.begin(), d.end())] { peer->HandleDatagram(bytes); });
    };
    cb.on_state = [&](DtlsState state, const base::Error&) {
      // The counter goes up only on kConnected, so the promise is set once, when the second side
      // gets there. Setting it twice would throw.
      if (state == DtlsState::kConnected && ++up == 2) connected.set_value();
    };
    return std::move(NewDtlsTransport(loop, config, cb)).value();
  };
  client = make(Role::kClient, server);
  server = make(Role::kServer, client);
  // Both start in one task, so no delivery can run between them, and the server starts first
  // because a transport drops datagrams that come before its Start.
  loop.Post([&] {
    (void)server->Start();
    (void)client->Start();
  });
  auto done = connected.get_future();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  std::promise<uint64_t> retransmissions;
  // Stats are read on the loop and handed back through a promise, so the test thread does not
  // touch a transport that is still running. The lost hello guarantees at least one
  // retransmission.
  loop.Post([&] { retransmissions.set_value(client->stats().retransmissions); });
  EXPECT_GE(retransmissions.get_future().get(), 1u);
  // The loop is stopped while the transports still exist, because its tasks refer to them and they
  // are destroyed before it.
  loop.Stop();
}

TEST(DtlsTransport, RetransmissionsBackOffUntilTheHandshakeTimesOut) {
  DtlsPair pair([](auto& client, auto&) {
    client.initial_retransmit = 500ms;
    client.max_retransmit = 4s;
    client.handshake_timeout = 20s;
  });
  // The client's datagrams are all refused, so the server hears nothing. They are still recorded
  // in sent, which is how the loop below notices each attempt.
  pair.filter = [](bool from_client, size_t, std::vector<uint8_t>&) { return !from_client; };
  pair.Start();
  std::vector<base::Duration> at;
  base::TimePoint start = pair.clock.Now();
  size_t seen = pair.client.sent.size();
  // 250 steps of 100 ms make 25 s, enough to pass the 20 s timeout and to see that nothing follows
  // it. The step is also the precision of the recorded times.
  for (int i = 0; i < 250; ++i) {
    pair.clock.Advance(100ms);
    if (pair.client.sent.size() != seen) at.push_back(pair.clock.Now() - start);
    seen = pair.client.sent.size();
  }
  // 0.5, +1, +2, +4, +4, +4, +4 seconds; the timeout at 20 s ends it.
  EXPECT_THAT(at, ElementsAre(500ms, 1500ms, 3500ms, 7500ms, 11500ms, 15500ms, 19500ms));
  // The interval doubles from 0.5 s up to the 4 s cap, so the next attempt after 19.5 s would be
  // due at 23.5 s. The timeout comes first.
  EXPECT_EQ(pair.client.transport->state(), DtlsState::kFailed);
  EXPECT_TRUE(pair.client.transport->error().Is(ErrHandshakeTimeout()));
  EXPECT_THAT(pair.client.transport->error().message(), HasSubstr("20000 ms"));
  EXPECT_EQ(pair.clock.PendingTimers(), 1u);  // the server's own handshake timeout
}

TEST(DtlsTransport, GarbageFromThePeerIsDroppedAndTheHandshakeGoesOn) {
  // A fixed seed gives the same junk on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto random_bytes = [&](size_t n, uint8_t first) {
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (n > 0) d[0] = first;
    return d;
  };
  DtlsPair pair;
  size_t injected = 0;
  // Before every real datagram each side also gets junk: not DTLS at all, DTLS
  // content types with random bodies, a record header claiming more than is
  // there, an empty datagram and an oversized one.
  pair.filter = [&](bool from_client, size_t, std::vector<uint8_t>&) {
    // The filter runs before DtlsPair queues the real datagram, so junk pushed into the receiver's
    // inbox here is delivered ahead of it.
    auto& inbox = from_client ? pair.server.inbox : pair.client.inbox;
    inbox.push_back(random_bytes(100, 0x80));                                  // RTP
    inbox.push_back(random_bytes(60, 0x00));                                   // STUN
    inbox.push_back(random_bytes(1 + rng() % 300, static_cast<uint8_t>(20 + rng() % 4)));
    // A 13-byte handshake record header whose length field says 0x4000, or 16384 bytes, while only
    // two follow.
    inbox.push_back({22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 1, 2});
    inbox.push_back({});
    inbox.push_back(random_bytes(70000, 23));
    // Four of the six kinds are refused before OpenSSL sees them, hence the check further down:
    // for 4 real datagrams, 24 are injected and 16 must be counted as dropped.
    injected += 6;
    return true;
  };
  pair.Start();
  ASSERT_TRUE(pair.Connected()) << pair.Errors();
  // From here the junk is passed in directly, and a filter left in place would add more to each
  // datagram sent.
  pair.filter = nullptr;
  // RTP, STUN, empty and oversized never reach OpenSSL; the rest it discards itself.
  EXPECT_EQ(pair.client.transport->stats().datagrams_dropped + pair.server.transport->stats().datagrams_dropped,
            injected / 6 * 4);

  // Junk after the handshake (including forged application records) is ignored too.
  for (int i = 0; i < 200; ++i) {
    auto junk = random_bytes(1 + rng() % 200, static_cast<uint8_t>(rng()));
    // A record header is 13 bytes, so only longer junk can pose as a record with a body. Every
    // second round gets the header of an application record in epoch 1, whose random body must
    // fail authentication; the other rounds keep a random first byte.
    if (i % 2 == 0 && junk.size() > 13) {
      junk[0] = 23, junk[1] = 0xfe, junk[2] = 0xfd, junk[3] = 0, junk[4] = 1;  // epoch 1
    }
    pair.server.transport->HandleDatagram(junk);
    pair.client.transport->HandleDatagram(junk);
  }
  ASSERT_TRUE(pair.Connected()) << pair.Errors();
  ASSERT_FALSE(pair.client.transport->Send(Bytes("still here")));
  pair.Pump();
  EXPECT_THAT(pair.server.received, ElementsAre("still here"));
}

TEST(DtlsTransport, CarriesApplicationDataAndClosesWithCloseNotify) {
  DtlsPair pair;
  pair.Start();
  ASSERT_TRUE(pair.Connected());
  ASSERT_FALSE(pair.client.transport->Send(Bytes("from client")));
  ASSERT_FALSE(pair.server.transport->Send(Bytes("from server")));
  // A larger record must arrive whole and as a single message, after the shorter one sent before
  // it.
  std::string big(1100, 'x');
  ASSERT_FALSE(pair.server.transport->Send(Bytes(big)));
  pair.Pump();
  EXPECT_THAT(pair.server.received, ElementsAre("from client"));
  EXPECT_THAT(pair.client.received, ElementsAre("from server", big));
  // An empty message is refused with an error.
  EXPECT_FALSE(pair.client.transport->Send({}).ok());

  // Only the client closes. The server reaches kClosed when the pump delivers the close_notify,
  // and from then on Send fails on both sides.
  pair.client.transport->Close();
  pair.Pump();
  EXPECT_EQ(pair.client.transport->state(), DtlsState::kClosed);
  EXPECT_EQ(pair.server.transport->state(), DtlsState::kClosed);
  EXPECT_TRUE(pair.client.transport->Send(Bytes("late")).Is(ErrNotConnected()));
  EXPECT_TRUE(pair.server.transport->Send(Bytes("late")).Is(ErrNotConnected()));
  pair.client.transport->Close();  // once is enough
  // The second Close must not report kClosed again, so the state appears once in the list.
  EXPECT_THAT(pair.client.states, ElementsAre(DtlsState::kConnecting, DtlsState::kConnected, DtlsState::kClosed));
}

TEST(DtlsTransport, CallbacksMayCallBackIntoTheTransport) {
  // The server answers every record from inside on_data and closes from inside
  // on_state; neither runs inside OpenSSL, so both are safe.
  DtlsPair pair;
  // The pair's own server cannot serve here because its callbacks are fixed, so a new one replaces
  // it. The client still sends to pair.server.inbox and Pump looks up pair.server.transport, so
  // datagrams reach the replacement.
  std::vector<std::string> echoed;
  DtlsTransport::Callbacks cb;
  DtlsTransport* server = nullptr;
  // This skips DtlsPair's usual send path, so the server's datagrams are neither recorded nor
  // filtered.
  cb.send = [&](std::span<const uint8_t> d) { pair.client.inbox.emplace_back(d.begin(), d.end()); };
  cb.on_data = [&](std::span<const uint8_t> d) {
    echoed.emplace_back(d.begin(), d.end());
    (void)server->Send(d);
    // Close comes after Send in the same callback, so the second echo leaves before the
    // close_notify. The client must therefore receive both echoes and then end up closed.
    if (echoed.size() == 2) server->Close();
  };
  DtlsTransport::Config config;
  config.role = Role::kServer;
  config.certificate = ServerCertificate();
  config.remote_fingerprint = ClientCertificate()->fingerprint();
  auto made = NewDtlsTransport(pair.clock, config, cb);
  ASSERT_TRUE(made.ok());
  // The callbacks need a pointer that exists before the transport does. Moving the unique_ptr
  // afterwards leaves the object where it is, so the raw pointer stays valid.
  server = made->get();
  pair.server.transport = std::move(made).value();
  pair.Start();
  ASSERT_TRUE(pair.Connected());
  ASSERT_FALSE(pair.client.transport->Send(Bytes("one")));
  ASSERT_FALSE(pair.client.transport->Send(Bytes("two")));
  pair.Pump();
  EXPECT_THAT(echoed, ElementsAre("one", "two"));
  EXPECT_THAT(pair.client.received, ElementsAre("one", "two"));
  EXPECT_EQ(pair.client.transport->state(), DtlsState::kClosed);
}

TEST(DtlsTransport, StartsOnceAndIgnoresDatagramsBeforeStart) {
  DtlsPair pair;
  // An empty handshake record. Its first byte, 22, is in the DTLS range, so it is dropped because
  // the transport has not started and not because it looks like another protocol.
  std::vector<uint8_t> hello = {22, 0xfe, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  pair.server.transport->HandleDatagram(hello);
  EXPECT_EQ(pair.server.transport->stats().datagrams_dropped, 1u);
  EXPECT_EQ(pair.server.transport->state(), DtlsState::kNew);
  pair.Start();
  EXPECT_TRUE(pair.Connected());
  // A second Start is an error and does not begin a new handshake.
  EXPECT_FALSE(pair.client.transport->Start().ok());
}

TEST(DtlsTransport, RefusesIncompleteConfigurations) {
  // A complete configuration that each case copies and then breaks in one place, so the refusal
  // can have only that cause.
  DtlsTransport::Config good;
  good.certificate = ServerCertificate();
  good.remote_fingerprint = ClientCertificate()->fingerprint();
  DtlsTransport::Callbacks cb;
  cb.send = [](std::span<const uint8_t>) {};
  base::ManualClock clock;
  const struct {
    const char* name;
    std::function<void(DtlsTransport::Config&, DtlsTransport::Callbacks&)> spoil;
    const char* error;
  } cases[] = {
      {"no certificate", [](auto& c, auto&) { c.certificate = nullptr; }, "no local certificate"},
      {"no fingerprint", [](auto& c, auto&) { c.remote_fingerprint = {}; }, "remote fingerprint"},
      {"md5 fingerprint", [](auto& c, auto&) { c.remote_fingerprint.algorithm = "md5"; }, "unsupported"},
      {"tiny mtu", [](auto& c, auto&) { c.mtu = 100; }, "mtu"},
      {"no send callback", [](auto&, auto& b) { b.send = nullptr; }, "no send callback"},
      {"zero timeout", [](auto& c, auto&) { c.handshake_timeout = {}; }, "timeouts"},
  };
  for (const auto& c : cases) {
    auto config = good;
    auto callbacks = cb;
    c.spoil(config, callbacks);
    auto t = NewDtlsTransport(clock, config, callbacks);
    ASSERT_FALSE(t.ok()) << c.name;
    // Matching the text shows that the intended check refused the configuration, and not some
    // other one.
    EXPECT_THAT(t.error().message(), HasSubstr(c.error)) << c.name;
  }
}

// The side whose setup is active opens the handshake, so a remote active makes us the server and a
// remote passive makes us the client. Only actpass in an offer leaves the choice to when_actpass;
// the other rows set it to the opposite of the expected role to show that it is ignored.
TEST(DtlsSetup, RoleFollowsTheRemoteSetupAttribute) {
  const struct {
    const char* remote;
    bool remote_is_offer;
    Role when_actpass;
    std::optional<Role> expected;
  } cases[] = {
      {"actpass", true, Role::kServer, Role::kServer},  // answering a participant
      {"actpass", true, Role::kClient, Role::kClient},  // answering another SFU
      {"active", true, Role::kClient, Role::kServer},
      {"passive", true, Role::kServer, Role::kClient},
      {"active", false, Role::kClient, Role::kServer},  // our offer was answered
      {"passive", false, Role::kServer, Role::kClient},
      {"actpass", false, Role::kServer, std::nullopt},
      {"holdconn", true, Role::kServer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + (c.remote_is_offer ? " offer" : " answer"));
    auto setup = ParseSetup(c.remote);
    // An unknown value such as holdconn is already refused by the parser, while actpass in an
    // answer parses and is refused later by RoleFromRemoteSetup. Both count as having no role.
    if (!setup.ok()) {
      EXPECT_FALSE(c.expected);
      continue;
    }
    EXPECT_EQ(ToString(*setup), c.remote);
    auto role = RoleFromRemoteSetup(*setup, c.remote_is_offer, c.when_actpass);
    ASSERT_EQ(role.ok(), c.expected.has_value());
    if (role.ok()) {
      EXPECT_EQ(*role, *c.expected);
    }
  }
  // The answer states our own role: a client announces active and a server passive.
  EXPECT_EQ(AnswerSetup(Role::kClient), Setup::kActive);
  EXPECT_EQ(AnswerSetup(Role::kServer), Setup::kPassive);
}

TEST(DtlsDemux, RecognisesDtlsByItsFirstByte) {
  // Both ends are inclusive: 20 and 63 are DTLS, 19 and 64 are not. An empty datagram has no first
  // byte and must give false without being read.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(IsDtls(static_cast<uint8_t>(b)), b >= 20 && b <= 63) << b;
  EXPECT_FALSE(IsDtls(std::span<const uint8_t>()));
}

}  // namespace
}  // namespace dtls
