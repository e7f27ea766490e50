// Our transport against other ICE implementations on 127.0.0.1: aioice (the
// ICE of aiortc) in both roles, and coturn as a relay.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

void ExpectEcho(webrtc::MediaLoop& loop, IceTransport& t, Recorder& rec, const std::string& msg,
                const std::string& want) {
  ASSERT_TRUE(WaitUntil([&] {
    RunOn(loop, [&] { return t.Send(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); });
    return rec.Received() > 0;
  }));
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.datagrams.front(), want);
}

class AioiceInterop : public ::testing::TestWithParam<IceRole> {};

TEST_P(AioiceInterop, ConnectsAndEchoesDatagrams) {
  IceRole ours = GetParam();
  const char* theirs = ours == IceRole::kControlling ? "controlled" : "controlling";
  ChildProcess peer({SFU_SYSTEM_PYTHON, ICE_TEST_DIR "/aioice_peer.py", theirs});
  ASSERT_TRUE(peer.started());
  auto line = peer.ReadLine(kLineTimeout);
  ASSERT_TRUE(line) << "aioice peer did not start";
  auto remote = nlohmann::json::parse(*line);

  webrtc::MediaLoop loop("ice");
  std::shared_ptr<IceTransport> t = MustNew(loop, LoopbackSettings(ours));
  ASSERT_TRUE(t);
  Recorder rec;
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

  ASSERT_TRUE(WaitUntil([&] { return rec.Saw(IceConnectionState::kConnected); }, kLineTimeout));
  ExpectEcho(loop, *t, rec, "hello aioice", "echo:hello aioice");
  EXPECT_EQ(t->Stats().selected_pair->remote.ip, "127.0.0.1");

  peer.CloseStdin();
  EXPECT_TRUE(peer.Wait(std::chrono::seconds(10)));
  testing::CloseAndWait(t);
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
