/*
 * Runs real transports over loopback sockets and checks what they report: states, datagrams,
 * candidates, counters and errors. Send, Gather and the calls that set remote data go through
 * RunOn, so they execute on the transport's own loop, while state, Stats, LocalCandidates and
 * Close are called from the test thread. Results arrive later, so a test polls with WaitUntil and
 * reads what a Recorder collected under its mutex. A base::Error that tests true means failure,
 * hence EXPECT_FALSE around calls that must succeed. On the normal path a transport is closed and
 * seen released before its loop goes away.
 */
#include "webrtc/ice/ice_transport.h"

#include <gtest/gtest.h>

#include "webrtc/ice/tests/ice_test_support.h"

namespace ice {
namespace {

using testing::LoopbackSettings;
using testing::MustNew;
using testing::Pair;
using testing::RunOn;
using testing::UdpSocket;
using testing::WaitUntil;

TEST(IceTransport, ControllingAndControlledConnectAndExchangeDatagrams) {
  Pair p(LoopbackSettings(IceRole::kControlling), LoopbackSettings(IceRole::kControlled));
  EXPECT_EQ(p.a->state(), IceConnectionState::kNew);
  // No remote side is known before Start, so sending is refused instead of queued. The refused
  // byte must not show up in the byte counter either, which the check on bytes_sent further down
  // relies on.
  EXPECT_TRUE(RunOn(p.loop_a, [&] { return p.a->Send(reinterpret_cast<const uint8_t*>("x"), 1); })
                  .Is(ErrNotConnected));
  p.Start();
  ASSERT_TRUE(p.Connected());
  EXPECT_TRUE(p.rec_a.Saw(IceConnectionState::kChecking));

  const std::string ping = "ping from the controlling side", pong = "pong";
  // The first datagrams may race the peer's own selection; resend until heard.
  ASSERT_TRUE(WaitUntil([&] {
    // The result is dropped on purpose, since a failed or lost send is made good by the next
    // round. The lambda runs again about every 5 ms until both recorders hold something, so either
    // side may receive several copies.
    RunOn(p.loop_a, [&] { return p.a->Send(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()); });
    RunOn(p.loop_b, [&] { return p.b->Send(reinterpret_cast<const uint8_t*>(pong.data()), pong.size()); });
    return p.rec_a.Received() > 0 && p.rec_b.Received() > 0;
  }));
  {
    // The receive callback appends to the vector under this mutex, and more copies may still be
    // arriving. The inner scope releases the lock as soon as the check is done.
    std::lock_guard lock(p.rec_b.mu);
    EXPECT_EQ(p.rec_b.datagrams.front(), ping);
  }
  {
    std::lock_guard lock(p.rec_a.mu);
    EXPECT_EQ(p.rec_a.datagrams.front(), pong);
  }

  auto stats = p.a->Stats();
  EXPECT_GE(stats.packets_sent, 1u);
  // Everything a sent has the same length, so the byte count must be an exact multiple: 3 packets
  // of 30 bytes give 90. Counting STUN traffic or the early one-byte attempt as data would break
  // the equality.
  EXPECT_EQ(stats.bytes_sent, stats.packets_sent * ping.size());
  EXPECT_EQ(stats.bytes_received, stats.packets_received * pong.size());
  // An assertion rather than an expectation, because the lines below dereference the optional.
  ASSERT_TRUE(stats.selected_pair.has_value());
  EXPECT_EQ(stats.selected_pair->state, "succeeded");
  EXPECT_EQ(stats.selected_pair->local.ip, "127.0.0.1");
  EXPECT_EQ(stats.selected_pair->remote.ip, "127.0.0.1");
  // With loopback settings b gathers a single host candidate, so the front of its list is the
  // address a must have selected.
  EXPECT_EQ(stats.selected_pair->remote.port, p.b->LocalCandidates().front().port);
  EXPECT_FALSE(stats.selected_pair->remote.id.empty());
  // Ids have to tell the two ends apart even though both have the same IP.
  EXPECT_NE(stats.selected_pair->local.id, stats.selected_pair->remote.id);
}

TEST(IceTransport, LocalDescriptionPartsAreUsable) {
  loop::MediaLoop loop("ice");
  auto t = MustNew(loop, LoopbackSettings(IceRole::kControlled));
  ASSERT_TRUE(t);
  // RFC 8445: at least 4 and 22 characters of entropy.
  EXPECT_GE(t->local_ufrag().size(), 4u);
  EXPECT_GE(t->local_pwd().size(), 22u);
  // Atomic because the test thread polls it while the callback may be running on another thread.
  std::atomic<bool> done{false};
  t->OnGatheringComplete([&] { done = true; });
  ASSERT_FALSE(RunOn(loop, [&] { return t->Gather(); }));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(t->gathering_state(), IceGatheringState::kComplete);
  auto cands = t->LocalCandidates();
  // The size is asserted before cands[0] is read, as indexing an empty vector is undefined.
  ASSERT_EQ(cands.size(), 1u) << "only 127.0.0.1, UDP, no TCP";
  EXPECT_EQ(cands[0].type, "host");
  EXPECT_EQ(cands[0].transport, "udp");
  EXPECT_EQ(cands[0].address, "127.0.0.1");
  // Round trip: the candidate is written out as a line and parsed again, and the result must equal
  // the original. A field that Marshal drops or the parser misreads shows up here.
  auto reparsed = sdp::ParseCandidateLine(cands[0].Marshal());
  ASSERT_TRUE(reparsed.ok()) << reparsed.error().message();
  EXPECT_EQ(*reparsed, cands[0]);

  // A callback registered after the end still runs, once.
  std::atomic<int> late{0};
  t->OnGatheringComplete([&] { ++late; });
  EXPECT_TRUE(WaitUntil([&] { return late.load() == 1; }));
  EXPECT_TRUE(RunOn(loop, [&] { return t->Gather(); })) << "second Gather is refused";
  testing::CloseAndWait(t);
}

TEST(IceTransport, HostCandidatesFollowTheIpFilter) {
  loop::MediaLoop loop("ice");
  // Gathers once with the given filter and returns the addresses in sorted order, so that two runs
  // can be compared whatever order the interfaces come in. It returns an empty list if the
  // transport could not be built.
  auto gather = [&](std::function<bool(std::string_view)> filter) {
    auto s = LoopbackSettings(IceRole::kControlled);
    s.ip_filter = std::move(filter);
    auto t = MustNew(loop, s);
    std::vector<std::string> hosts;
    if (!t) return hosts;
    std::atomic<bool> done{false};
    t->OnGatheringComplete([&] { done = true; });
    EXPECT_FALSE(RunOn(loop, [&] { return t->Gather(); }));
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    for (const auto& c : t->LocalCandidates()) hosts.push_back(c.address);
    testing::CloseAndWait(t);
    std::sort(hosts.begin(), hosts.end());
    return hosts;
  };
  // Sockets are only bound on the machine's addresses; nothing is sent.
  std::vector<std::string> offered;
  // The first run accepts everything and notes what the filter was asked about, which gives the
  // expected list without knowing the machine's interfaces.
  auto all = gather([&](std::string_view ip) {
    offered.emplace_back(ip);
    return true;
  });
  std::vector<std::string> want = offered;
  // The loopback address comes from local_addresses and not from the filter, so it is added to the
  // expectation by hand.
  want.push_back("127.0.0.1");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
  EXPECT_EQ(std::count(offered.begin(), offered.end(), "127.0.0.1"), 0) << "loopback is only added explicitly";
  // With no other interface there is no address to refuse, and front() on an empty vector would be
  // undefined.
  if (offered.empty()) GTEST_SKIP() << "no interface besides loopback";
  std::string refused = offered.front();
  auto some = gather([&](std::string_view ip) { return ip != refused; });
  EXPECT_EQ(std::count(some.begin(), some.end(), refused), 0);
  // Exactly the refused address goes missing. With two interfaces offered, the first run yields
  // three hosts counting loopback, and this one yields two.
  EXPECT_EQ(some.size(), all.size() - 1);
}

TEST(IceTransport, PortRange) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "libnice");
    loop::MediaLoop loop("ice");
    {
      // The temporary socket binds to port 0, so the kernel picks a number, and it is closed at
      // the end of this statement. The transport can then bind that port itself.
      uint16_t port = UdpSocket().port();  // free a moment ago
      auto s = LoopbackSettings(IceRole::kControlled);
      s.shared_socket = shared;
      // Equal bounds leave one permitted port, so each candidate must carry exactly this number.
      s.port_min = port;
      s.port_max = port;
      auto t = MustNew(loop, s);
      ASSERT_TRUE(t);
      ASSERT_FALSE(RunOn(loop, [&] { return t->Gather(); }));
      ASSERT_TRUE(WaitUntil([&] { return t->gathering_state() == IceGatheringState::kComplete; }));
      auto cands = t->LocalCandidates();
      ASSERT_FALSE(cands.empty());
      for (const auto& c : cands) EXPECT_EQ(c.port, port) << c.Marshal();
      testing::CloseAndWait(t);
    }
    {
      // This socket stays open to the end of the block, so the one port in the range is occupied
      // during the whole attempt.
      UdpSocket taken;
      auto s = LoopbackSettings(IceRole::kControlled);
      s.shared_socket = shared;
      s.port_min = taken.port();
      s.port_max = taken.port();
      // libnice finds out when it gathers, the shared socket when it is made.
      auto t = NewIceTransport(loop, s);
      // Takes the error from whichever step reports it: creation if that failed, otherwise Gather.
      // Both must give the same message.
      base::Error err = t.ok() ? RunOn(loop, [&] { return (*t)->Gather(); }) : t.error();
      EXPECT_TRUE(err);
      EXPECT_NE(err.message().find("no free UDP port"), std::string::npos) << err.message();
      // A transport that was created but could not gather still has to be closed before the loop
      // goes.
      if (t.ok()) testing::CloseAndWait(*t);
    }
  }
}

TEST(IceTransport, SettingsErrors) {
  loop::MediaLoop loop("ice");
  // A loop stopped before its thread ran anything can miss the stop (a quit
  // before g_main_loop_run is lost); let it run once first.
  RunOn(loop, [] { return 0; });
  struct Case {
    const char* name;
    std::function<void(IceSettings&)> edit;
    // A part of the expected message, searched for with find, so the rest of the wording is free
    // to change.
    const char* want;
  };
  const Case cases[] = {
      {"max below min", [](IceSettings& s) { s.port_min = 5000, s.port_max = 4999; }, "invalid port"},
      {"max zero", [](IceSettings& s) { s.port_min = 5000, s.port_max = 0; }, "invalid port"},
      {"bad url", [](IceSettings& s) { s.ice_servers = {{{"http://x"}, "", ""}}; }, "unsupported scheme"},
      {"bad local address", [](IceSettings& s) { s.local_addresses = {"localhost"}; }, "not an IP address"},
      {"bad nat address", [](IceSettings& s) { s.nat_1to1_ips = {"1.2.3"}; }, "not an IP address"},
      {"nothing to gather on", [](IceSettings& s) { s.local_addresses.clear(); }, "no local address"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh valid settings and spoils one aspect, so the error can be traced
    // to that edit and nothing carries over to the next case.
    auto s = LoopbackSettings(IceRole::kControlling);
    c.edit(s);
    auto t = NewIceTransport(loop, s);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.error().message().find(c.want), std::string::npos) << c.name << ": " << t.error().message();
  }
  auto s = LoopbackSettings(IceRole::kControlling);
  s.port_min = 2;
  s.port_max = 1;
  auto t = NewIceTransport(loop, s);
  ASSERT_FALSE(t.ok());
  // The table compares text alone. This checks that the error can also be recognised by its kind,
  // and that the message is exactly this with nothing added.
  EXPECT_TRUE(t.error().Is(ErrInvalidPort));
  EXPECT_EQ(t.error().message(), "invalid port");
}

TEST(IceTransport, SilentStunServerStillEndsGatheringInTime) {
  // Being bound matters: requests are accepted by the kernel and left unread. A closed port would
  // draw an ICMP error, which could end the attempt early and leave the timer untested.
  UdpSocket silent;  // reads nothing, answers nothing
  loop::MediaLoop loop("ice");
  // The default, and one short enough to end before libnice gives up on its
  // own (about 2 s), which shows that our own timer ends it.
  for (auto timeout : {base::Duration(std::chrono::seconds(3)), base::Duration(std::chrono::milliseconds(300))}) {
    auto s = LoopbackSettings(IceRole::kControlled);
    s.ice_servers = {{{fmt::format("stun:127.0.0.1:{}", silent.port())}, "", ""}};
    // When the value equals the default the field is left alone, so that pass exercises the
    // setting as it comes.
    if (timeout != s.gathering_timeout) s.gathering_timeout = timeout;
    auto t = MustNew(loop, s);
    ASSERT_TRUE(t);
    std::atomic<bool> done{false};
    // Taken before gathering starts, as an answer is built.
    t->OnGatheringComplete([&] { done = true; });
    // Taken before Gather is posted, so the measured time covers the whole of gathering and cannot
    // come out too short.
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(RunOn(loop, [&] { return t->Gather(); }));
    // The slack covers scheduling. The short case gets 300 + 900 = 1200 ms, still below libnice's
    // own limit, so passing cannot be due to libnice giving up. The default gets 3900 ms.
    auto limit = timeout + std::chrono::milliseconds(900);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }, limit));
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
    // The host candidate survives the timeout, and the unanswered server adds none.
    EXPECT_EQ(t->LocalCandidates().size(), 1u);
    testing::CloseAndWait(t);
  }
}

TEST(IceTransport, NatAddressesAreAnnouncedAsServerReflexive) {
  loop::MediaLoop loop("ice");
  auto s = LoopbackSettings(IceRole::kControlled);
  // One address of each family, while the settings provide an IPv4 host alone.
  s.nat_1to1_ips = {"203.0.113.7", "2001:db8::7"};
  auto t = MustNew(loop, s);
  ASSERT_TRUE(t);
  std::atomic<bool> done{false};
  t->OnGatheringComplete([&] { done = true; });
  ASSERT_FALSE(RunOn(loop, [&] { return t->Gather(); }));
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  auto cands = t->LocalCandidates();
  ASSERT_EQ(cands.size(), 2u) << "the IPv6 address has no IPv6 host to stand for";
  const auto& host = cands[0];
  // The announced candidate keeps the host's port, takes its foundation with an n in front, and
  // names the host as related address. Its priority has 100 in the top byte and the host's lower
  // 24 bits unchanged.
  EXPECT_EQ(cands[1].Marshal(), fmt::format("candidate:n{} 1 udp {} 203.0.113.7 {} typ srflx raddr 127.0.0.1 rport {}",
                                            host.foundation, (100u << 24) | (host.priority & 0xFFFFFF), host.port,
                                            host.port));
  testing::CloseAndWait(t);

  // A fixed input lets the result be compared with a literal, independent of the formula used
  // above.
  auto h = sdp::ParseCandidateLine("candidate:1 1 udp 2130706431 10.0.0.5 50000 typ host");
  ASSERT_TRUE(h.ok());
  // 2130706431 is 126 in the top byte with all lower 24 bits set. Replacing 126 by 100 gives
  // 1677721600 + 16777215 = 1694498815.
  EXPECT_EQ(NatCandidate(*h, "198.51.100.1").Marshal(),
            "candidate:n1 1 udp 1694498815 198.51.100.1 50000 typ srflx raddr 10.0.0.5 rport 50000");
}

TEST(IceTransport, RemoteCandidates) {
  loop::MediaLoop loop("ice");
  auto log_sink = std::make_shared<logger::MemorySink>();
  auto settings = LoopbackSettings(IceRole::kControlled);
  // The ignored mDNS names are logged at debug level, so the sink has to take that level for the
  // text check below.
  settings.log = logger::Logger::ForTest(log_sink, logger::Level::Debug, "console");
  auto t = MustNew(loop, settings);
  ASSERT_TRUE(t);
  // Must come before the candidates: the cases that name a ufrag are compared with the abcd set
  // here. The password has 22 characters, the minimum length.
  ASSERT_FALSE(RunOn(loop, [&] { return t->SetRemoteCredentials("abcd", "0123456789abcdefghij+/"); }));
  struct Case {
    const char* line;
    // Passed beside the line, in CandidateInit. A ufrag can also stand inside the line itself, as
    // in candidate 11, and both places are checked.
    const char* ufrag;
    const char* want;  // nullptr: accepted
  };
  // The cases share one transport, so its counters add up over the table. Accepted means no error
  // is returned, which includes candidates that are then dropped or ignored.
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", nullptr, nullptr},
      {"a=candidate:2 1 UDP 1694498815 198.51.100.1 5000 typ srflx raddr 10.0.0.1 rport 5000 generation 0",
       "abcd", nullptr},
      {"candidate:3 1 udp 16777215 192.0.2.1 3478 typ relay raddr 0.0.0.0 rport 0", nullptr, nullptr},
      {"candidate:4 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active", nullptr, nullptr},
      {"candidate:5 2 udp 2130706430 127.0.0.1 5001 typ host", nullptr, nullptr},
      // Ignored and counted: names that no one here resolves.
      {"candidate:6 1 udp 2130706431 5d2b7a1e-1c3f.local 5000 typ host", nullptr, nullptr},
      {"candidate:6b 1 udp 2130706431 5D2B7A1E-1C3F.LOCAL. 5000 typ host", "abcd", nullptr},
      {"candidate:7 1 udp 2130706431 example.org 5000 typ host", nullptr, "not an IP address"},
      {"candidate:8 1 udp 2130706431 127.0.0.1 5000 typ bogus", nullptr, "unknown candidate type"},
      {"candidate:9 1 sctp 2130706431 127.0.0.1 5000 typ host", nullptr, "unsupported candidate transport"},
      {"candidate:10 1 udp 2130706431 127.0.0.1 0 typ host", nullptr, "port 0"},
      {"candidate:11 1 udp 2130706431 127.0.0.1 5000 typ host ufrag zzzz", nullptr, "does not match"},
      {"candidate:12 1 udp 2130706431 127.0.0.1 5000 typ host", "zzzz", "remote ufrag"},
      {"candidate:13 1 udp 2130706431 127.0.0.1", nullptr, "fields"},
      {"candidate:14 1 udp 99999999999 127.0.0.1 5000 typ host", nullptr, "priority"},
      {"foo", nullptr, "not a candidate line"},
  };
  for (const auto& c : cases) {
    // A null ufrag becomes an empty optional, meaning none was given, which is different from one
    // that does not match.
    CandidateInit init{c.line, "0", 0, c.ufrag ? std::optional<std::string>(c.ufrag) : std::nullopt};
    auto err = RunOn(loop, [&] { return t->AddRemoteCandidate(init); });
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.line << ": " << err.message();
    } else {
      EXPECT_TRUE(err) << c.line;
      EXPECT_NE(err.message().find(c.want), std::string::npos) << c.line << ": " << err.message();
    }
  }
  EXPECT_EQ(t->Stats().remote_candidates_dropped, 2u) << "the TCP and the RTCP-component candidates";
  // Candidates 6 and 6b. The second is in capitals and ends in a dot, so the suffix is matched
  // regardless of case and of a trailing dot.
  EXPECT_EQ(t->Stats().remote_mdns_candidates_ignored, 2u);
  auto lines = log_sink->Text();
  EXPECT_NE(lines.find("remote mDNS candidate 5d2b7a1e-1c3f.local ignored"), std::string::npos) << lines;
  EXPECT_NE(lines.find("debug"), std::string::npos) << lines;
  // A name that merely ends in "local" is no mDNS name.
  EXPECT_TRUE(RunOn(loop, [&] {
    // There is no dot before local, so this falls under the rule for names that are not IP
    // addresses: it is an error, and the mDNS counter stays at 2.
    return t->AddRemoteCandidate(CandidateInit{"candidate:15 1 udp 1 nolocal 5000 typ host", "0", 0, {}});
  }));
  EXPECT_EQ(t->Stats().remote_mdns_candidates_ignored, 2u);
  // The end-of-candidates marker is accepted, twice as well.
  EXPECT_FALSE(RunOn(loop, [&] { return t->AddRemoteCandidate(CandidateInit{}); }));
  EXPECT_FALSE(RunOn(loop, [&] { return t->AddRemoteCandidate(CandidateInit{}); }));

  // Three separate refusals: a ufrag of two characters, a password of five, and a ufrag that is
  // long enough at four characters but contains a space.
  EXPECT_TRUE(RunOn(loop, [&] { return t->SetRemoteCredentials("ab", "0123456789abcdefghij+/"); }));
  EXPECT_TRUE(RunOn(loop, [&] { return t->SetRemoteCredentials("abcd", "short"); }));
  EXPECT_TRUE(RunOn(loop, [&] { return t->SetRemoteCredentials("ab d", "0123456789abcdefghij+/"); }));
  testing::CloseAndWait(t);
}

// For either agent against libnice's: the side that watches is a.
TEST(IceTransport, SilentPeerGoesDisconnectedThenFailed) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "libnice");
    auto sa = LoopbackSettings(IceRole::kControlling);
    sa.shared_socket = shared;
    // The values depend on each other. Keep-alives every 200 ms fit about three times into the 600
    // ms limit, so a single late one does not disconnect a living peer.
    sa.disconnected_timeout = std::chrono::milliseconds(600);
    sa.failed_timeout = std::chrono::milliseconds(1500);
    sa.keepalive_interval = std::chrono::milliseconds(200);
    auto sb = LoopbackSettings(IceRole::kControlled);
    sb.disconnected_timeout = std::chrono::milliseconds(600);
    sb.failed_timeout = std::chrono::milliseconds(1500);
    sb.keepalive_interval = std::chrono::milliseconds(200);
    Pair p(sa, sb);
    p.Start();
    ASSERT_TRUE(p.Connected());
    // Idle but alive: keep-alives and their answers alone keep both sides
    // connected, though no datagram is handed up.
    EXPECT_FALSE(WaitUntil([&] { return p.rec_a.Saw(IceConnectionState::kDisconnected); }, std::chrono::seconds(2)));
    // The wait above is meant to run out, so by now both sides have been idle for its full two
    // seconds.
    EXPECT_FALSE(p.rec_b.Saw(IceConnectionState::kDisconnected));
    EXPECT_EQ(p.rec_a.Received() + p.rec_b.Received(), 0u) << "keep-alives are not handed on as data";
    for (const auto& t : {p.a, p.b}) {
      auto st = t->Stats();
      // Two seconds at 200 ms make about ten keep-alives. Asking for half of that leaves room for
      // a slow machine.
      EXPECT_GE(st.keepalives_sent, 5u);
      EXPECT_GE(st.stun_heard, 3u);
      EXPECT_EQ(st.stun_malformed, 0u);
    }

    // Stops b for good and resets the pointer. The destructor of Pair calls CloseAndWait on it
    // again, which returns at once for a null pointer.
    testing::CloseAndWait(p.b);
    EXPECT_TRUE(WaitUntil([&] { return p.rec_a.Saw(IceConnectionState::kDisconnected); }, std::chrono::seconds(3)));
    EXPECT_TRUE(WaitUntil([&] { return p.rec_a.Saw(IceConnectionState::kFailed); }, std::chrono::seconds(3)));
    // A failed transport refuses to send, unlike a disconnected one.
    EXPECT_TRUE(RunOn(p.loop_a, [&] { return p.a->Send(reinterpret_cast<const uint8_t*>("x"), 1); }));
  }
}

// For either agent: silence turns connected into disconnected, anything
// heard turns it back, and the next silence is measured from there (not
// from the failure limit the agent was waiting for meanwhile).
TEST(IceTransport, DisconnectedComesBackWithTheNextDatagram) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "libnice");
    // Neither side sends keep-alives, so b is silent to a (b would answer a's).
    auto sa = LoopbackSettings(IceRole::kControlling);
    sa.shared_socket = shared;
    // Set on a alone, the side whose state is followed.
    sa.disconnected_timeout = std::chrono::milliseconds(400);
    sa.keepalive_interval = base::Duration::zero();
    auto sb = LoopbackSettings(IceRole::kControlled);
    sb.shared_socket = shared;
    sb.keepalive_interval = base::Duration::zero();
    Pair p(sa, sb);
    p.Start();
    ASSERT_TRUE(p.Connected());
    // Reads the current state rather than the recorder. Saw(kConnected) would already be true from
    // the first connection and could not show the return to connected below.
    ASSERT_TRUE(WaitUntil([&] { return p.a->state() == IceConnectionState::kDisconnected; }));
    EXPECT_FALSE(p.rec_a.Saw(IceConnectionState::kFailed)) << "failed comes after 25 s by default";
    const std::string msg = "still here";
    EXPECT_FALSE(RunOn(p.loop_b, [&] { return p.b->Send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); }));
    EXPECT_TRUE(WaitUntil([&] { return p.a->state() == IceConnectionState::kConnected; }));
    // The state may turn before the datagram is handed up.
    EXPECT_TRUE(WaitUntil([&] { return p.rec_a.Received() >= 1u; }));
    // Exactly one: the message is sent once, and neither STUN traffic nor a second delivery may be
    // counted.
    EXPECT_EQ(p.rec_a.Received(), 1u);
    EXPECT_FALSE(RunOn(p.loop_a, [&] { return p.a->Send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); }))
        << "sending goes on while disconnected and after";
    // Well within the 25 s of the failure limit.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(p.rec_a.mu);
      // Two entries mean connected was left, regained and left again. The wait lasts 10 seconds at
      // most, so an agent still sleeping towards its 25 s failure limit would miss it.
      return std::count(p.rec_a.states.begin(), p.rec_a.states.end(), IceConnectionState::kDisconnected) == 2;
    })) << "the second silence is not noticed";
  }
}

// Datagrams written in one loop turn leave at its end, in order; one too
// large for the loop's send batch goes alone, after those queued before it.
TEST(IceTransport, ALoopTurnSendsInOrderEvenADatagramTooLargeToBatch) {
  Pair p(LoopbackSettings(IceRole::kControlling), LoopbackSettings(IceRole::kControlled));
  p.Start();
  ASSERT_TRUE(p.Connected());
  // The large datagram sits in the middle, so both mistakes are visible: overtaking the one queued
  // before it, or being overtaken by the one after it.
  const std::vector<std::string> sent = {"first", std::string(4000, 'L'), "last"};
  // Once the selected pair's socket is attached (a task after selection).
  ASSERT_TRUE(WaitUntil([&] { return RunOn(p.loop_a, [&] { return !p.a->ReserveDatagram().empty(); }); }));
  // All three sends share one posted task and therefore one loop turn. A RunOn for each would let
  // the loop send in between, and the order within a batch would go untested.
  EXPECT_FALSE(RunOn(p.loop_a, [&] {
    for (const auto& d : sent) {
      if (auto err = p.a->Send(reinterpret_cast<const uint8_t*>(d.data()), d.size()); err) return err;
    }
    // A default-constructed Error means success, and the early return above passes on the first
    // failure.
    return base::Error();
  }));
  ASSERT_TRUE(WaitUntil([&] { return p.rec_b.Received() >= sent.size(); }));
  std::lock_guard lock(p.rec_b.mu);
  // Compares content, count and order at once. Nothing is resent here, unlike in the ping test,
  // because a repeated datagram would make the vectors differ.
  EXPECT_EQ(p.rec_b.datagrams, sent);
  EXPECT_EQ(p.a->Stats().send_errors, 0u);
}

TEST(IceTransport, CloseRunsOnceAndReportsClosedLast) {
  loop::MediaLoop loop("ice");
  auto t = MustNew(loop, LoopbackSettings(IceRole::kControlling));
  ASSERT_TRUE(t);
  testing::Recorder rec;
  // The recorder is attached in the same task that starts gathering, so no state change caused by
  // gathering can slip past it.
  RunOn(loop, [&] {
    rec.Attach(*t);
    return t->Gather();
  });
  t->Close();
  // The second call must do nothing, which the count of closed states at the end confirms.
  t->Close();
  // The state reads closed as soon as Close returns, while the release may come later and is
  // waited for separately.
  EXPECT_EQ(t->state(), IceConnectionState::kClosed);
  // CloseAndWait is not used because it resets the pointer, and t is still needed to check that
  // calls after closing are refused.
  EXPECT_TRUE(WaitUntil([&] { return t->released(); }));
  EXPECT_TRUE(RunOn(loop, [&] { return t->Send(reinterpret_cast<const uint8_t*>("x"), 1); }).Is(ErrNotConnected));
  EXPECT_TRUE(RunOn(loop, [&] { return t->Gather(); }));
  std::lock_guard lock(rec.mu);
  // Guards back(), which is undefined on an empty vector.
  ASSERT_FALSE(rec.states.empty());
  EXPECT_EQ(rec.states.back(), IceConnectionState::kClosed);
  EXPECT_EQ(std::count(rec.states.begin(), rec.states.end(), IceConnectionState::kClosed), 1);
}

}  // namespace
}  // namespace ice
