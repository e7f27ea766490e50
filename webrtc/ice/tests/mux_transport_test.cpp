// Our agent on the loop's shared socket, against libnice's agent in the same
// process, against itself, and against a scripted peer for what the others
// cannot be made to do (unknown ufrags, forged integrity, a moving address).
#include <gtest/gtest.h>
#include <poll.h>

#include <set>

#include "webrtc/ice/ice_transport.h"
#include "webrtc/ice/stun_message.h"
#include "webrtc/ice/tests/ice_test_support.h"
#include "webrtc/ice/udp_mux.h"

namespace ice {
namespace {

using testing::LoopbackSettings;
using testing::MustNew;
using testing::Pair;
using testing::RunOn;
using testing::WaitUntil;

IceSettings Shared(IceRole role) {
  auto s = LoopbackSettings(role);
  s.shared_socket = true;
  return s;
}

// The mux the agents of loop use on 127.0.0.1 with the default port range.
std::shared_ptr<UdpMux> MuxOf(loop::MediaLoop& loop) {
  auto mux = UdpMux::ForLoop(loop, {"127.0.0.1", 0, 0, 0, 0});
  EXPECT_TRUE(mux.ok());
  return mux.ok() ? *mux : nullptr;
}

// A transport on loop that has gathered, with its reports in rec; prepare
// runs on the loop before gathering.
std::unique_ptr<IceTransport> Gathered(loop::MediaLoop& loop, IceSettings settings, testing::Recorder& rec,
                                       const std::function<void(IceTransport&)>& prepare = {}) {
  auto t = MustNew(loop, std::move(settings));
  if (!t) return nullptr;
  RunOn(loop, [&] {
    rec.Attach(*t);
    if (prepare) prepare(*t);
    return t->Gather();
  });
  EXPECT_TRUE(WaitUntil([&] { return t->gathering_state() == IceGatheringState::kComplete; }));
  return t;
}

// A host candidate on 127.0.0.1.
sdp::Candidate HostCandidate(uint16_t port) {
  sdp::Candidate c;
  c.foundation = "1";
  c.transport = "udp";
  c.priority = 2130706431;
  c.address = "127.0.0.1";
  c.port = port;
  c.type = "host";
  return c;
}

bool SendOn(loop::MediaLoop& loop, IceTransport& t, const std::string& s) {
  return !RunOn(loop, [&] { return t.Send(reinterpret_cast<const uint8_t*>(s.data()), s.size()); });
}

// Sends until each side has heard the other (the first datagrams may race
// the peer's selection), then checks what each heard first.
void ExchangeBothWays(Pair& p) {
  const std::string ping = "ping", pong = "pong";
  ASSERT_TRUE(WaitUntil([&] {
    SendOn(p.loop_a, *p.a, ping);
    SendOn(p.loop_b, *p.b, pong);
    return p.rec_a.Received() > 0 && p.rec_b.Received() > 0;
  }));
  std::lock_guard la(p.rec_a.mu), lb(p.rec_b.mu);
  EXPECT_EQ(p.rec_b.datagrams.front(), ping);
  EXPECT_EQ(p.rec_a.datagrams.front(), pong);
}

TEST(MuxTransport, ConnectsWithLibniceAndItselfInEitherRole) {
  struct Case {
    const char* name;
    IceSettings a, b;
  };
  const Case cases[] = {
      {"shared controlling, libnice controlled", Shared(IceRole::kControlling), LoopbackSettings(IceRole::kControlled)},
      {"libnice controlling, shared controlled", LoopbackSettings(IceRole::kControlling), Shared(IceRole::kControlled)},
      {"both shared", Shared(IceRole::kControlling), Shared(IceRole::kControlled)},
      // Both claim the same role: the tie-breakers settle it.
      {"both controlling", Shared(IceRole::kControlling), LoopbackSettings(IceRole::kControlling)},
      {"both controlled", LoopbackSettings(IceRole::kControlled), Shared(IceRole::kControlled)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.a, c.b);
    p.Start();
    ASSERT_TRUE(p.Connected());
    ExchangeBothWays(p);
    for (auto* t : {p.a.get(), p.b.get()}) {
      EXPECT_TRUE(WaitUntil([&] { return t->state() == IceConnectionState::kCompleted; }));
      auto st = t->Stats();
      ASSERT_TRUE(st.selected_pair);
      EXPECT_EQ(st.selected_pair->local.ip, "127.0.0.1");
      EXPECT_EQ(st.selected_pair->remote.ip, "127.0.0.1");
      EXPECT_GE(st.packets_received, 1u);
    }
    // Each side sends to the port the other announced.
    EXPECT_EQ(p.a->Stats().selected_pair->remote.port, p.b->LocalCandidates().front().port);
    EXPECT_EQ(p.b->Stats().selected_pair->remote.port, p.a->LocalCandidates().front().port);
    EXPECT_TRUE(p.rec_a.Saw(IceConnectionState::kChecking));
  }
}

// Many agents of one loop share one socket: one port for all, and each
// datagram reaches its own agent by the sender's address.
// One agent of ours and its peer on two loops, started as a signalling
// channel would; Exchange sends one way and the other until both have heard.
struct Link {
  std::shared_ptr<IceTransport> ours, theirs;
  testing::Recorder rec_ours, rec_theirs;

  void Start(loop::MediaLoop& our_loop, loop::MediaLoop& their_loop) {
    ASSERT_TRUE(ours && theirs);
    Pair::Wire(our_loop, *ours, rec_ours, their_loop, theirs);
    Pair::Wire(their_loop, *theirs, rec_theirs, our_loop, ours);
    EXPECT_FALSE(RunOn(our_loop, [&] {
      return ours->SetRemoteCredentials(theirs->local_ufrag(), theirs->local_pwd());
    }));
    EXPECT_FALSE(RunOn(their_loop, [&] {
      return theirs->SetRemoteCredentials(ours->local_ufrag(), ours->local_pwd());
    }));
    EXPECT_FALSE(RunOn(our_loop, [&] { return ours->Gather(); }));
    EXPECT_FALSE(RunOn(their_loop, [&] { return theirs->Gather(); }));
  }

  void Exchange(loop::MediaLoop& our_loop, loop::MediaLoop& their_loop, int i) {
    const std::string down = "to theirs " + std::to_string(i), up = "to ours " + std::to_string(i);
    ASSERT_TRUE(WaitUntil([&] {
      SendOn(our_loop, *ours, down);
      SendOn(their_loop, *theirs, up);
      return rec_ours.Received() > 0 && rec_theirs.Received() > 0;
    }));
    std::lock_guard lo(rec_ours.mu), lt(rec_theirs.mu);
    for (const auto& d : rec_ours.datagrams) EXPECT_EQ(d, up);
    for (const auto& d : rec_theirs.datagrams) EXPECT_EQ(d, down);
  }

  void Close() {
    testing::CloseAndWait(ours);
    testing::CloseAndWait(theirs);
  }
};

TEST(MuxTransport, ManyAgentsOnOneSocket) {
  constexpr int kAgents = 12;
  loop::MediaLoop shared_loop("shared"), nice_loop("nice");
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kAgents; i++) {
    auto l = std::make_unique<Link>();
    l->ours = MustNew(shared_loop, Shared(i % 2 ? IceRole::kControlling : IceRole::kControlled));
    l->theirs = MustNew(nice_loop, LoopbackSettings(i % 2 ? IceRole::kControlled : IceRole::kControlling));
    l->Start(shared_loop, nice_loop);
    links.push_back(std::move(l));
  }
  for (auto& l : links) {
    ASSERT_TRUE(WaitUntil([&] { return l->rec_ours.Saw(IceConnectionState::kConnected); }, std::chrono::seconds(20)));
  }
  const auto port = links.front()->ours->LocalCandidates().front().port;
  for (int i = 0; i < kAgents; i++) {
    EXPECT_EQ(links[i]->ours->LocalCandidates().front().port, port);
    links[i]->Exchange(shared_loop, nice_loop, i);
  }
  auto mux = MuxOf(shared_loop);
  ASSERT_TRUE(mux);
  EXPECT_GE(RunOn(shared_loop, [&] { return mux->bound_addresses(); }), static_cast<size_t>(kAgents));
  for (auto& l : links) l->Close();
  // Closed agents leave the tables.
  EXPECT_EQ(RunOn(shared_loop, [&] { return mux->bound_addresses(); }), 0u);
}

// A client's connections of one loop that all talk to one address of the
// server's shared socket: each of ours on a socket of its own (watched by
// the loop), which the shared socket could not tell apart.
TEST(MuxTransport, AgentsOnSocketsOfTheirOwnReachOneRemoteAddress) {
  constexpr int kAgents = 6;
  loop::MediaLoop client_loop("client"), server_loop("server");
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kAgents; i++) {
    auto l = std::make_unique<Link>();
    IceSettings own = Shared(IceRole::kControlling);
    own.socket_per_agent = true;
    l->ours = MustNew(client_loop, own);
    l->theirs = MustNew(server_loop, Shared(IceRole::kControlled));
    l->Start(client_loop, server_loop);
    links.push_back(std::move(l));
  }
  std::set<uint16_t> client_ports;
  for (int i = 0; i < kAgents; i++) {
    Link& l = *links[i];
    ASSERT_TRUE(WaitUntil([&] { return l.rec_ours.Saw(IceConnectionState::kConnected); }));
    client_ports.insert(l.ours->LocalCandidates().front().port);
    EXPECT_EQ(l.theirs->LocalCandidates().front().port, links[0]->theirs->LocalCandidates().front().port);
    l.Exchange(client_loop, server_loop, i);
  }
  EXPECT_EQ(client_ports.size(), static_cast<size_t>(kAgents));
  for (auto& l : links) l->Close();
}

// A peer of our own making, on a plain UDP socket.
struct ScriptedPeer {
  testing::UdpSocket sock;
  std::string ufrag = "peer", pwd = "peerpassword0123456789";
  stun::IntegrityKey key{pwd};

  SocketAddress address() const { return *SocketAddress::Parse("127.0.0.1", sock.port()); }

  void SendTo(uint16_t port, const uint8_t* data, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(sock.fd(), data, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // A binding request as the controlling peer; key picks the integrity.
  void Check(uint16_t port, const std::string& username, const stun::IntegrityKey& k, bool use_candidate) {
    stun::TransactionId id;
    for (auto& b : id) b = static_cast<uint8_t>(rand());
    uint8_t buf[512];
    stun::Writer w(buf, sizeof(buf), stun::kBindingRequest, id);
    w.AddUsername(username);
    w.AddPriority(0x6E0000FF);
    w.AddIceControlling(1);
    if (use_candidate) w.AddUseCandidate();
    w.AddIntegrity(k);
    w.AddFingerprint();
    SendTo(port, buf, w.Finish());
  }

  // Reads for a while: answers the agent's checks (keyed with our password)
  // and collects everything else. True when pred holds on what came.
  template <typename Pred>
  bool Serve(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      pollfd pfd{sock.fd(), POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(sock.fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      stun::Message m;
      if (stun::Parse(buf, static_cast<size_t>(n), m) == stun::ParseStatus::kOk) {
        if (m.IsRequest() && m.CheckIntegrity(key)) {
          uint8_t out[256];
          stun::Writer w(out, sizeof(out), stun::kBindingSuccess, m.transaction_id());
          w.AddXorMappedAddress(*SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len));
          w.AddIntegrity(key);
          w.AddFingerprint();
          SendTo(ntohs(from.sin_port), out, w.Finish());
        } else if (m.IsSuccess()) {
          successes++;
        } else if (m.IsError() && m.error) {
          errors.push_back(m.error->code);
        }
      } else {
        data.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      }
      if (pred()) return true;
    }
    return pred();
  }

  int successes = 0;
  std::vector<int> errors;
  std::vector<std::string> data;
};

// The agent (controlled) learns the peer from its checks alone, follows it to
// a new address when a nominated check comes from there (NAT rebinding), and
// sends there from then on.
TEST(MuxTransport, FollowsAPeerThatMovesToANewAddress) {
  loop::MediaLoop loop("shared");
  testing::Recorder rec;
  ScriptedPeer first, moved;
  auto t = Gathered(loop, Shared(IceRole::kControlled), rec,
                    [&](IceTransport& t) { EXPECT_FALSE(t.SetRemoteCredentials(first.ufrag, first.pwd)); });
  ASSERT_TRUE(t);
  const uint16_t port = t->LocalCandidates().front().port;
  const stun::IntegrityKey ours(t->local_pwd());
  const std::string user = t->local_ufrag() + ":" + first.ufrag;

  for (auto* peer : {&first, &moved}) {
    SCOPED_TRACE(peer == &first ? "first address" : "moved");
    peer->Check(port, user, ours, true);
    // Answer its triggered check; our nominated check gets its success.
    ASSERT_TRUE(peer->Serve([&] {
      auto st = t->Stats();
      return peer->successes > 0 && st.selected_pair && st.selected_pair->remote.port == peer->sock.port();
    }));
    // The pair is chosen before the state moves on the loop: wait for both.
    EXPECT_TRUE(WaitUntil([&] { return t->state() == IceConnectionState::kCompleted; }));
    EXPECT_EQ(t->Stats().selected_pair->remote.type, "prflx");
    const std::string msg = "to where the peer is";
    ASSERT_TRUE(SendOn(loop, *t, msg));
    ASSERT_TRUE(peer->Serve([&] { return !peer->data.empty(); }));
    EXPECT_EQ(peer->data.back(), msg);
  }
  // Data from the old address, which still proved itself, is still heard.
  const std::string late = "late from the old address";
  first.SendTo(port, reinterpret_cast<const uint8_t*>(late.data()), late.size());
  EXPECT_TRUE(WaitUntil([&] { return rec.Received() == 1; }));
  testing::CloseAndWait(t);
}

// What reaches the socket from strangers is dropped and counted, never
// handed to an agent and never answered with more than an error.
TEST(MuxTransport, StrangersAreDroppedAndCounted) {
  loop::MediaLoop loop("shared");
  testing::Recorder rec;
  auto t = Gathered(loop, Shared(IceRole::kControlled), rec);
  ASSERT_TRUE(t);
  const uint16_t port = t->LocalCandidates().front().port;
  auto mux = MuxOf(loop);
  ASSERT_TRUE(mux);
  const stun::IntegrityKey ours(t->local_pwd()), wrong("notthepassword012345678");
  ScriptedPeer stranger;
  struct Case {
    const char* name;
    std::function<void()> send;
    uint64_t UdpMuxStats::*counter;
  };
  const Case cases[] = {
      {"media from an unknown address",
       [&] {
         const uint8_t rtp[12] = {0x80, 96};
         stranger.SendTo(port, rtp, sizeof(rtp));
       },
       &UdpMuxStats::dropped_unknown_address},
      {"STUN that does not parse",
       [&] {
         uint8_t bad[24] = {0x00, 0x01, 0x00, 0x04, 0x21, 0x12, 0xA4, 0x42};
         bad[22] = 0x7F;  // an attribute longer than the message
         stranger.SendTo(port, bad, sizeof(bad));
       },
       &UdpMuxStats::dropped_malformed},
      {"a check for a ufrag no agent has", [&] { stranger.Check(port, "nobody:peer", ours, true); },
       &UdpMuxStats::dropped_unknown_ufrag},
      {"a check with forged integrity",
       [&] { stranger.Check(port, t->local_ufrag() + ":peer", wrong, true); },
       &UdpMuxStats::dropped_unauthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t before = mux->Stats().*c.counter;
    c.send();
    EXPECT_TRUE(WaitUntil([&] { return mux->Stats().*c.counter == before + 1; }));
  }
  EXPECT_EQ(rec.Received(), 0u);
  EXPECT_EQ(RunOn(loop, [&] { return mux->bound_addresses(); }), 0u) << "no stranger got an address bound";
  EXPECT_FALSE(stranger.Serve([&] { return stranger.successes > 0 || !stranger.errors.empty(); },
                              std::chrono::milliseconds(200)))
      << "strangers get no answer";
  EXPECT_EQ(t->state(), IceConnectionState::kNew);
  testing::CloseAndWait(t);
}

// A known peer whose request lacks credentials or uses the wrong ones gets
// the error responses ICE asks for; a conflicting role with the smaller
// tie-breaker gets 487.
TEST(MuxTransport, AnswersBadRequestsOfAKnownPeerWithErrors) {
  loop::MediaLoop loop("shared");
  testing::Recorder rec;
  ScriptedPeer peer;
  auto t = Gathered(loop, Shared(IceRole::kControlling), rec, [&](IceTransport& t) {
    EXPECT_FALSE(t.SetRemoteCredentials(peer.ufrag, peer.pwd));
    EXPECT_FALSE(t.AddRemoteCandidate(HostCandidate(peer.sock.port())));
  });
  ASSERT_TRUE(t);
  const uint16_t port = t->LocalCandidates().front().port;
  const stun::IntegrityKey ours(t->local_pwd()), wrong("notthepassword012345678");
  const std::string user = t->local_ufrag() + ":" + peer.ufrag;
  struct Case {
    const char* name;
    std::function<void()> send;
    int want;
  };
  const Case cases[] = {
      {"no credentials",
       [&] {
         stun::TransactionId id{};
         uint8_t buf[64];
         stun::Writer w(buf, sizeof(buf), stun::kBindingRequest, id);
         w.AddFingerprint();
         peer.SendTo(port, buf, w.Finish());
       },
       400},
      {"wrong password", [&] { peer.Check(port, user, wrong, false); }, 401},
      {"another agent's ufrag", [&] { peer.Check(port, "other:" + peer.ufrag, ours, false); }, 401},
      // The peer claims control too, with tie-breaker 1: ours is larger.
      {"role conflict", [&] { peer.Check(port, user, ours, false); }, 487},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    peer.errors.clear();
    cs.send();
    ASSERT_TRUE(peer.Serve([&] { return !peer.errors.empty(); }));
    EXPECT_EQ(peer.errors.front(), cs.want);
  }
  testing::CloseAndWait(t);
}

// Checks that nobody answers end in failed once no more candidates come; a
// Close in the middle of checks ends them at once.
TEST(MuxTransport, UnansweredChecksFailAndCloseEndsChecks) {
  for (bool close_early : {false, true}) {
    SCOPED_TRACE(close_early ? "closed while checking" : "checks time out");
    loop::MediaLoop loop("shared");
    testing::Recorder rec;
    testing::UdpSocket silent;
    auto t = Gathered(loop, Shared(IceRole::kControlling), rec, [&](IceTransport& t) {
      EXPECT_FALSE(t.SetRemoteCredentials("peer", "peerpassword0123456789"));
      EXPECT_FALSE(t.AddRemoteCandidate(HostCandidate(silent.port())));
      t.SetRemoteEndOfCandidates();
    });
    ASSERT_TRUE(t);
    ASSERT_TRUE(WaitUntil([&] { return rec.Saw(IceConnectionState::kChecking); }));
    auto mux = MuxOf(loop);
    EXPECT_EQ(RunOn(loop, [&] { return mux->bound_addresses(); }), 1u);
    if (close_early) {
      testing::CloseAndWait(t);
      EXPECT_EQ(RunOn(loop, [&] { return mux->bound_addresses(); }), 0u);
      std::lock_guard lock(rec.mu);
      EXPECT_EQ(rec.states.back(), IceConnectionState::kClosed);
      EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), IceConnectionState::kFailed), 0);
      continue;
    }
    EXPECT_TRUE(WaitUntil([&] { return rec.Saw(IceConnectionState::kFailed); }, std::chrono::seconds(15)));
    EXPECT_FALSE(rec.Saw(IceConnectionState::kConnected));
    EXPECT_TRUE(RunOn(loop, [&] { return t->Send(reinterpret_cast<const uint8_t*>("x"), 1); }).Is(ErrNotConnected));
    testing::CloseAndWait(t);
  }
}

// A datagram may be forwarded to hundreds of subscribers, so the mux reads
// for a slice of the loop's time, or until a posted task waits, and leaves
// the rest to the next turns. Datagrams read but left undelivered (the first
// batch) come back without the socket being readable again, then the rest of
// the socket, all in order.
TEST(MuxTransport, ABacklogIsReadInSlicesWithPostedTasksBetween) {
  struct Case {
    const char* name;
    bool slow;  // each datagram takes two slices of the loop's clock
    bool post;  // the first datagram posts a task to the loop
    bool own;   // a socket of an agent's own, which the loop watches
  };
  const Case cases[] = {
      {"slow datagrams: a turn each", true, false, false},
      {"quick datagrams, a task posted by the first", false, true, false},
      {"slow datagrams on a socket of an agent's own", true, false, true},
      {"quick datagrams on a socket of an agent's own, a task posted", false, true, true},
  };
  struct Sink final : UdpMuxSink {
    const Case* c = nullptr;
    base::ManualClock* clock = nullptr;
    loop::MediaLoop* loop = nullptr;
    std::vector<uint8_t> seen;  // loop thread only until `count` says all is in
    std::vector<uint64_t> turns;
    std::atomic<size_t> count{0};
    std::atomic<long> posted_ran_after{-1};
    void OnMuxDatagram(UdpMux&, const SocketAddress&, const uint8_t* data, size_t size) override {
      if (size == 1) seen.push_back(data[0]);
      turns.push_back(loop->turns());
      if (c->post && seen.size() == 1) {
        loop->Post([this] { posted_ran_after.store(static_cast<long>(seen.size())); });
      }
      if (c->slow) clock->Advance(2 * loop::MediaLoop::kTurnSlice);
      count.fetch_add(1, std::memory_order_release);
    }
    bool OnMuxUnknownRequest(UdpMux&, const SocketAddress&, const stun::Message&) override { return false; }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    loop::MediaLoop loop("sliced", clock);
    const UdpMux::Options options{"127.0.0.1", 0, 0, 0, 0};
    auto mux = c.own ? UdpMux::OpenOwn(loop, options) : UdpMux::Open(loop, options);
    ASSERT_TRUE(mux.ok());
    ScriptedPeer peer;
    Sink sink;
    sink.c = &c;
    sink.clock = &clock;
    sink.loop = &loop;
    ASSERT_TRUE(RunOn(loop, [&] { return (*mux)->Bind(peer.address(), &sink); }));
    // More than one batch of the socket's reads, all queued while the loop is
    // held, so that the first read takes a full batch.
    constexpr int kDatagrams = 40;
    std::promise<void> release;
    std::promise<void> held;
    loop.Post([&] {
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    for (int i = 0; i < kDatagrams; i++) {
      const uint8_t b = static_cast<uint8_t>(i);
      peer.SendTo((*mux)->local_address().port, &b, 1);
    }
    release.set_value();
    ASSERT_TRUE(WaitUntil([&] { return sink.count.load(std::memory_order_acquire) == kDatagrams; }));
    ASSERT_EQ(sink.seen.size(), static_cast<size_t>(kDatagrams));
    for (int i = 0; i < kDatagrams; i++) EXPECT_EQ(sink.seen[i], i);
    if (c.post) {
      ASSERT_TRUE(WaitUntil([&] { return sink.posted_ran_after.load() != -1; }));
      // After the first datagram, or the second should the mux's source come
      // first in that turn; a whole batch at once would make it 32.
      EXPECT_GE(sink.posted_ran_after.load(), 1);
      EXPECT_LE(sink.posted_ran_after.load(), 2);
    }
    if (c.slow) {
      EXPECT_EQ(static_cast<int>(std::unique(sink.turns.begin(), sink.turns.end()) - sink.turns.begin()),
                kDatagrams);
    }
    RunOn(loop, [&] {
      (*mux)->Unregister(&sink);
      return 0;
    });
    EXPECT_EQ((*mux)->Stats().datagrams_received, static_cast<uint64_t>(kDatagrams));
    loop.Stop();
  }
}

}  // namespace
}  // namespace ice
