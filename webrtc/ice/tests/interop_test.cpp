// Our transport against other ICE implementations on 127.0.0.1: aioice (the
// ICE of aiortc) in both roles, and coturn as a relay.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "webrtc/ice/ice_transport.h"
#include "webrtc/ice/stun_keepalive.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/ice/tests/coturn.h"
#include "webrtc/ice/tests/ice_test_support.h"

namespace ice {
namespace {

using testing::ChildProcess;
using testing::LoopbackSettings;
using testing::MustNew;
using testing::Recorder;
using testing::RunOn;
using testing::UdpSocket;
using testing::WaitUntil;

constexpr auto kLineTimeout = std::chrono::seconds(15);

void ExpectEcho(loop::MediaLoop& loop, IceTransport& t, Recorder& rec, const std::string& msg,
                const std::string& want) {
  ASSERT_TRUE(WaitUntil([&] {
    RunOn(loop, [&] { return t.Send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); });
    return rec.Received() > 0;
  }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.datagrams.front(), want);
}

// One of our transports connected to an aioice peer that echoes datagrams.
struct AioiceLink {
  AioiceLink(IceRole ours, IceSettings settings)
      : peer({SFU_SYSTEM_PYTHON, ICE_TEST_DIR "/aioice_peer.py",
              ours == IceRole::kControlling ? "controlled" : "controlling"}) {
    settings.role = ours;
    t = MustNew(loop, std::move(settings));
  }
  ~AioiceLink() {
    peer.CloseStdin();
    EXPECT_TRUE(peer.Wait(std::chrono::seconds(10)));
    testing::CloseAndWait(t);
  }

  // Exchanges both sides' descriptions; the connection follows.
  void Start() {
    ASSERT_TRUE(peer.started() && t);
    auto line = peer.ReadLine(kLineTimeout);
    ASSERT_TRUE(line) << "aioice peer did not start";
    auto remote = nlohmann::json::parse(*line);
    std::atomic<bool> gathered{false};
    t->OnGatheringComplete([&] { gathered = true; });
    RunOn(loop, [&] {
      rec.Attach(*t);
      EXPECT_FALSE(t->SetRemoteCredentials(remote["ufrag"].get<std::string>(), remote["pwd"].get<std::string>()));
      for (const auto& c : remote["candidates"]) {
        // As a browser would trickle them.
        auto init = ParseCandidateInit(ToJson(CandidateInit{c.get<std::string>(), "0", 0, {}}));
        EXPECT_TRUE(init.ok());
        EXPECT_FALSE(t->AddRemoteCandidate(*init)) << c;
      }
      EXPECT_FALSE(t->AddRemoteCandidate(CandidateInit{}));
      return t->Gather();
    });
    ASSERT_TRUE(WaitUntil([&] { return gathered.load(); }));
    nlohmann::json local{{"ufrag", t->local_ufrag()}, {"pwd", t->local_pwd()}, {"candidates", nlohmann::json::array()}};
    for (const auto& c : t->LocalCandidates()) local["candidates"].push_back(c.Marshal());
    ASSERT_TRUE(peer.WriteLine(local.dump()));
  }

  bool Connected() {
    return WaitUntil([&] { return rec.Saw(IceConnectionState::kConnected); }, kLineTimeout);
  }
  bool Up() const {
    auto s = t->state();
    return s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted;
  }

  ChildProcess peer;
  loop::MediaLoop loop{"ice"};
  std::shared_ptr<IceTransport> t;
  Recorder rec;
};

class AioiceInterop : public ::testing::TestWithParam<IceRole> {};

// Both agents: libnice's and ours on the loop's shared socket.
TEST_P(AioiceInterop, ConnectsAndEchoesDatagrams) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared socket" : "libnice");
    auto settings = LoopbackSettings(GetParam());
    settings.shared_socket = shared;
    AioiceLink link(GetParam(), settings);
    link.Start();
    ASSERT_TRUE(link.Connected());
    ExpectEcho(link.loop, *link.t, link.rec, "hello aioice", "echo:hello aioice");
    EXPECT_EQ(link.t->Stats().selected_pair->remote.ip, "127.0.0.1");
  }
}

IceSettings WithTimeouts(base::Duration disconnected, base::Duration failed, base::Duration keepalive) {
  auto s = LoopbackSettings(IceRole::kControlled);
  s.disconnected_timeout = disconnected;
  s.failed_timeout = failed;
  s.keepalive_interval = keepalive;
  return s;
}

// An aioice peer that is alive but sends nothing but STUN (its consent checks
// and answers to ours) stays connected, with the default timeouts and with
// the short ones of the SFU-to-SFU links. Both links idle side by side.
TEST(AioiceLiveness, IdlePeerStaysConnectedForAMinute) {
  using std::chrono::seconds;
  AioiceLink defaults(IceRole::kControlled, LoopbackSettings(IceRole::kControlled));
  AioiceLink short_timeouts(IceRole::kControlling, WithTimeouts(seconds(5), seconds(6), seconds(2)));
  defaults.Start();
  short_timeouts.Start();
  ASSERT_TRUE(defaults.Connected());
  ASSERT_TRUE(short_timeouts.Connected());
  EXPECT_FALSE(WaitUntil([&] { return !defaults.Up() || !short_timeouts.Up(); }, seconds(60)))
      << "defaults " << ToString(defaults.t->state()) << ", short " << ToString(short_timeouts.t->state());
  for (auto* link : {&defaults, &short_timeouts}) {
    EXPECT_FALSE(link->rec.Saw(IceConnectionState::kDisconnected));
    auto st = link->t->Stats();
    EXPECT_EQ(st.packets_received, 0u) << "nothing but STUN came";
    EXPECT_GE(st.keepalives_sent, 25u);
    EXPECT_GE(st.stun_heard, 10u);
    EXPECT_EQ(st.stun_malformed, 0u);
    // Still usable after the idle minute.
    ExpectEcho(link->loop, *link->t, link->rec, "after a minute", "echo:after a minute");
  }
}

// A peer that pauses (SIGSTOP: it neither sends nor answers) goes
// disconnected after the disconnected timeout, comes back when it resumes,
// and goes failed after the failed timeout when it pauses for longer.
TEST(AioiceLiveness, PausedPeerGoesDisconnectedComesBackAndFails) {
  using std::chrono::milliseconds;
  const auto disconnected = milliseconds(2000), failed = milliseconds(5000), keepalive = milliseconds(1000);
  // Silence is counted from the last datagram heard, at most one keep-alive
  // answer before the pause; the liveness tick (a quarter of the keep-alive)
  // and a loaded machine add a little after.
  const auto early = keepalive + milliseconds(200), late = milliseconds(1000);
  AioiceLink link(IceRole::kControlled, WithTimeouts(disconnected, failed, keepalive));
  link.Start();
  ASSERT_TRUE(link.Connected());
  auto elapsed = [](std::chrono::steady_clock::time_point since) { return std::chrono::steady_clock::now() - since; };
  auto state_is = [&](IceConnectionState s) { return [&link, s] { return link.t->state() == s; }; };

  ASSERT_TRUE(link.peer.Signal(SIGSTOP));
  auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(state_is(IceConnectionState::kDisconnected), disconnected + late));
  EXPECT_GE(elapsed(paused), disconnected - early);

  ASSERT_TRUE(link.peer.Signal(SIGCONT));
  auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return link.Up(); }, keepalive + late));
  EXPECT_LT(elapsed(resumed), keepalive + late);
  EXPECT_FALSE(link.rec.Saw(IceConnectionState::kFailed));
  ExpectEcho(link.loop, *link.t, link.rec, "back again", "echo:back again");

  ASSERT_TRUE(link.peer.Signal(SIGSTOP));
  paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(state_is(IceConnectionState::kDisconnected), disconnected + late));
  ASSERT_TRUE(WaitUntil(state_is(IceConnectionState::kFailed), failed + late));
  EXPECT_GE(elapsed(paused), failed - early);
  EXPECT_TRUE(RunOn(link.loop, [&] { return link.t->Send(reinterpret_cast<const uint8_t*>("x"), 1); }))
      << "nothing goes out once failed";
  // Failed is final: a peer that resumes now does not bring the pair back.
  ASSERT_TRUE(link.peer.Signal(SIGCONT));
  EXPECT_FALSE(WaitUntil([&] { return link.Up(); }, keepalive * 2));
}

INSTANTIATE_TEST_SUITE_P(BothRoles, AioiceInterop, ::testing::Values(IceRole::kControlling, IceRole::kControlled),
                         [](const auto& info) {
                           return std::string(info.param == IceRole::kControlling ? "WeControl" : "TheyControl");
                         });

std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Our keep-alives as another STUN implementation reads them: the request's
// integrity (keyed with the peer's password) and fingerprint must hold.
TEST(StunKeepalive, ReadByAioice) {
  ChildProcess checker({SFU_SYSTEM_PYTHON, ICE_TEST_DIR "/stun_check.py"});
  ASSERT_TRUE(checker.started());
  const std::string pwd = "0123456789abcdefghij+/";
  for (bool controlling : {true, false}) {
    KeepaliveRequest req{"them", "us12", pwd, 0x6EFFFFFF, controlling, 0x0102030405060708ull, {}};
    req.transaction.fill(7);
    uint8_t buf[kMaxKeepaliveSize];
    size_t n = WriteKeepaliveRequest(req, buf);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(checker.WriteLine(Hex(buf, n) + " " + pwd));
    auto line = checker.ReadLine(kLineTimeout);
    ASSERT_TRUE(line);
    auto got = nlohmann::json::parse(*line);
    ASSERT_FALSE(got.contains("error")) << *line;
    EXPECT_EQ(got["method"], 1);
    EXPECT_EQ(got["class"], 0) << "a request";
    EXPECT_EQ(got["attributes"]["USERNAME"], "them:us12");
    EXPECT_EQ(got["attributes"]["PRIORITY"], 0x6EFFFFFF);
    EXPECT_EQ(got["attributes"][controlling ? "ICE-CONTROLLING" : "ICE-CONTROLLED"], 0x0102030405060708ull);
    EXPECT_TRUE(got["attributes"].contains("FINGERPRINT"));

    // The same bytes under another password fail, as a peer would see them.
    ASSERT_TRUE(checker.WriteLine(Hex(buf, n) + " wrongpassword0123456789"));
    line = checker.ReadLine(kLineTimeout);
    ASSERT_TRUE(line);
    EXPECT_TRUE(nlohmann::json::parse(*line).contains("error")) << *line;
  }
  StunTransactionId id;
  id.fill(9);
  uint8_t buf[kMaxKeepaliveSize];
  size_t n = WriteKeepaliveIndication(id, buf);
  EXPECT_TRUE(IsBindingIndication(buf, n));
  ASSERT_TRUE(checker.WriteLine(Hex(buf, n) + " unused"));
  auto line = checker.ReadLine(kLineTimeout);
  ASSERT_TRUE(line);
  auto got = nlohmann::json::parse(*line);
  EXPECT_EQ(got["method"], 1);
  EXPECT_EQ(got["class"], 0x10) << "an indication (aioice keeps the class bits in place)";
  buf[0] = 0x01;  // a binding success response is not a keep-alive
  EXPECT_FALSE(IsBindingIndication(buf, n));
  EXPECT_FALSE(IsBindingIndication(buf, n - 1));

  // An answer to our keep-alive as aioice writes it counts as a sign of life
  // under the key it was written with, and under no other.
  ASSERT_TRUE(checker.WriteLine("respond 0102030405060708090a0b0c " + pwd));
  line = checker.ReadLine(kLineTimeout);
  ASSERT_TRUE(line);
  auto answer = FromHex(nlohmann::json::parse(*line)["hex"].get<std::string>());
  ASSERT_GE(answer.size(), 20u);
  EXPECT_EQ(CheckInboundStun(answer.data(), answer.size(), "ourpassword0123456789+/", pwd), InboundStun::kAlive);
  EXPECT_EQ(CheckInboundStun(answer.data(), answer.size(), pwd, ""), InboundStun::kAlive);
  EXPECT_EQ(CheckInboundStun(answer.data(), answer.size(), "ourpassword0123456789+/", "wrongpassword0123456789"),
            InboundStun::kMalformed);
}

class TurnInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(TurnInterop, RelayOnlyConnectionThroughCoturn) {
  testing::Coturn turn;
  ASSERT_TRUE(turn.Ready()) << "coturn did not start";

  auto sa = LoopbackSettings(IceRole::kControlling);
  sa.relay_only = true;
  sa.ice_servers = {turn.Server(GetParam())};
  testing::Pair p(sa, LoopbackSettings(IceRole::kControlled));
  p.Start();
  ASSERT_TRUE(p.Connected());
  for (const auto& c : p.a->LocalCandidates()) EXPECT_EQ(c.type, "relay") << c.Marshal();
  ASSERT_TRUE(WaitUntil([&] {
    const std::string msg = "via the relay";
    RunOn(p.loop_a, [&] { return p.a->Send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); });
    return p.rec_b.Received() > 0;
  }));
  auto pair = p.a->Stats().selected_pair;
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay");
  // The relay allocation is released while the server still runs.
  testing::CloseAndWait(p.a);
  turn.Terminate();
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnInterop, ::testing::Values("udp", "tcp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ice
