#include "internal/pkg/audiohubclient/audiohub_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "audiohub/pkg/tools/ssrc_maker.h"
#include "audiohub/pkg/udpconnectors/direct_udp_offerer.h"
#include "audiohub/pkg/udpconnectors/tests/fakes.h"
#include "internal/pkg/audiohubclient/tests/fake_hub.h"
#include "internal/pkg/grpcclients/status_error.h"

namespace audiohubclient {
namespace {

using udpconnectors::testing::RecordingWriter;
using testing::Eventually;
using testing::FakeHub;

configs::Config TestConfig(const std::string& mode, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  configs::Config c;
  c.audiohub.connectMode = mode;
  c.grpc.defaultClientTimeout = timeout;
  c.lumo.minInternalUDPPort = 43000;
  c.lumo.maxInternalUDPPort = 43100;
  return c;
}

// One participant as the audio service registers it: speaker and listener
// with its mix SSRC, one published track, its mix sink.
struct Participant {
  std::string id;
  uint32_t mixSSRC;
  uint32_t trackSSRC;
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  uint16_t seq = 0;

  base::Error Register(AudioHubClient& link) {
    return link.RegisterOnCurrentHub([&](const AudioHubClient::Binding& b) -> base::Error {
      if (!b.grpcClient || !b.connector) return base::Error::New("no hub");
      if (auto err = b.grpcClient->AddUser(id, "user-" + id, "ev1", signalling::WEB, true, false, proto::OPUS, mixSSRC))
        return err;
      if (auto err = b.grpcClient->AddTrack(id, "ev1", trackSSRC, true)) return err;
      return b.connector->AddRemoteWriter(mixSSRC, writer);
    });
  }
  base::Error Speak(AudioHubClient& link) {
    rtp::Header h;
    h.ssrc = trackSSRC;
    h.payload_type = 111;
    h.sequence_number = seq++;
    const std::string payload = id + ":" + std::to_string(h.sequence_number);
    return link.UDPConnector()->WriteRTP(h, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  }
};

class DirectLinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<AudioHubClient> Link(FakeHub& hub, const std::string& id) {
    auto link = NewAudioHubClient(id, config_, log_, "ev1", "sfu1", hub.grpc_port, "127.0.0.1",
                                  Deps{pool_.get(), &loop_clock_, nullptr, nullptr, &loop_}, "127.0.0.1");
    EXPECT_TRUE(link.ok()) << link.error().message();
    return link.ok() ? std::move(*link) : nullptr;
  }

  configs::Config config_ = TestConfig("direct");
  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  logger::Logger log_ = logger::Logger::ForTest(sink_);
  std::unique_ptr<portgetter::FreePortGetter> pool_ = portgetter::New(43000, 43100, 1);
  base::ManualClock loop_clock_;
  tools::SSRCMaker ssrcs_;
  loop::MediaLoop loop_{"hub-links"};
};

// Two speakers' packets reach the hub under the SSRCs announced with
// AddTrack; each listener's writer gets the mix in order; after the hub dies
// and a new one takes over, the link is rebuilt and both hear again.
TEST_F(DirectLinkTest, AudioFlowsThroughTheHubAndAcrossARestart) {
  FakeHub hubA("hub-A");
  ASSERT_TRUE(hubA.ok());
  auto link = Link(hubA, "hub-A");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->AudiohubID(), "hub-A");

  auto direct = hubA.Calls("ConnectSFUDirect");
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]["EventID"], "ev1");
  EXPECT_EQ(direct[0]["SfuID"], "sfu1");
  const std::string own = direct[0]["SfuUDPAddress"];
  EXPECT_EQ(own.rfind("127.0.0.1:43", 0), 0u) << own;

  Participant p1{"alice", ssrcs_.GetSSRC(), ssrcs_.GetSSRC()};
  Participant p2{"bob", ssrcs_.GetSSRC(), ssrcs_.GetSSRC()};
  EXPECT_EQ(p1.mixSSRC, 1u);
  ASSERT_FALSE(p1.Register(*link));
  ASSERT_FALSE(p2.Register(*link));
  // A listener that left before the restart.
  auto gone = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(link->UDPConnector()->AddRemoteWriter(ssrcs_.GetSSRC(), gone));
  gone->Stop();

  auto attach = hubA.Calls("AttachSpeaker");
  ASSERT_EQ(attach.size(), 2u);
  EXPECT_EQ(attach[0]["MixedTrackSSRC"], p1.mixSSRC);
  EXPECT_EQ(attach[1]["MixedTrackSSRC"], p2.mixSSRC);
  EXPECT_EQ(hubA.Calls("AddTrack")[1]["SSRCTrack"], p2.trackSSRC);

  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(p1.Speak(*link));
    ASSERT_FALSE(p2.Speak(*link));
  }
  ASSERT_TRUE(Eventually([&] { return p1.writer->got().size() == 40 && p2.writer->got().size() == 40; }));
  EXPECT_EQ(hubA.RtpFrom(p1.trackSSRC), 20u);
  EXPECT_EQ(hubA.RtpFrom(p2.trackSSRC), 20u);
  for (auto* p : {&p1, &p2}) {
    auto got = p->writer->got();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].ssrc, p->mixSSRC);
      ASSERT_EQ(got[i].seq, 1000 + i) << "listener " << p->id << " packet " << i;
    }
  }
  EXPECT_FALSE(link->SetEventLive());

  // The hub dies; the ping sees it (not as NotFound: the connector is up).
  hubA.Kill();
  auto oldConnector = link->UDPConnector();
  EXPECT_TRUE(link->SetEventLive());

  FakeHub hubB("hub-B");
  ASSERT_TRUE(hubB.ok());
  const uint64_t generation = link->Generation();
  ASSERT_FALSE(link->ReInitConnection("hub-B", "127.0.0.1", hubB.grpc_port));
  EXPECT_EQ(link->Generation(), generation + 1);
  EXPECT_EQ(link->AudiohubID(), "hub-B");
  EXPECT_TRUE(oldConnector->IsStopped());
  auto connector = link->UDPConnector();
  EXPECT_NE(connector->InnerID(), oldConnector->InnerID());
  // Live writers moved over; the one whose listener left did not.
  EXPECT_EQ(connector->LiveRemoteWriters().size(), 2u);
  EXPECT_TRUE(connector->GetRemoteWriter(p1.mixSSRC).ok());

  // Everyone registers again, as the event has them do, with the same SSRCs.
  ASSERT_FALSE(p1.Register(*link));
  ASSERT_FALSE(p2.Register(*link));
  attach = hubB.Calls("AttachSpeaker");
  ASSERT_EQ(attach.size(), 2u);
  EXPECT_EQ(attach[0]["MixedTrackSSRC"], p1.mixSSRC);
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(p1.Speak(*link));
    ASSERT_FALSE(p2.Speak(*link));
  }
  ASSERT_TRUE(Eventually([&] { return p1.writer->got().size() == 60 && p2.writer->got().size() == 60; }));
  EXPECT_EQ(hubB.RtpFrom(p1.trackSSRC), 10u);
  EXPECT_FALSE(link->SetEventLive());

  link->Stop();
  EXPECT_TRUE(connector->IsStopped());
  link->Stop();
}

TEST_F(DirectLinkTest, PingReportsStoppedConnectorAndAnotherHubAsNotFound) {
  FakeHub hub("hub-A");
  ASSERT_TRUE(hub.ok());
  auto link = Link(hub, "hub-A");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->SetEventLive());
  hub.Command("id ");
  EXPECT_FALSE(link->SetEventLive());  // an empty ID is no change
  hub.Command("id hub-Z");
  auto err = link->SetEventLive();
  EXPECT_EQ(grpcclients::CodeOf(err), grpc::StatusCode::NOT_FOUND);
  EXPECT_NE(err.message().find("audiohubID changed!"), std::string::npos) << err.message();

  const size_t pings = hub.Calls("SetEventLiveState").size();
  link->UDPConnector()->Stop();
  err = link->SetEventLive();
  EXPECT_EQ(grpcclients::CodeOf(err), grpc::StatusCode::NOT_FOUND);
  EXPECT_NE(err.message().find("error stopped udpConnector"), std::string::npos);
  EXPECT_EQ(hub.Calls("SetEventLiveState").size(), pings);
}

// A re-link whose set-up fails keeps the new hub's ID and the stopped
// connector, so the ping keeps asking for a restart; the next re-link still
// carries the live writers.
TEST_F(DirectLinkTest, FailedRelinkLeavesAStoppedConnectorUntilTheNext) {
  FakeHub hubA("hub-A");
  ASSERT_TRUE(hubA.ok());
  auto link = Link(hubA, "hub-A");
  ASSERT_TRUE(link);
  Participant p{"dave", ssrcs_.GetSSRC(), ssrcs_.GetSSRC()};
  ASSERT_FALSE(p.Register(*link));
  const int deadPort = hubA.grpc_port;
  hubA.Kill();

  EXPECT_TRUE(link->ReInitConnection("hub-C", "127.0.0.1", deadPort));
  EXPECT_EQ(link->AudiohubID(), "hub-C");
  ASSERT_TRUE(link->UDPConnector()->IsStopped());
  EXPECT_EQ(grpcclients::CodeOf(link->SetEventLive()), grpc::StatusCode::NOT_FOUND);
  // The failed set-up gave its port back.
  EXPECT_TRUE(Eventually([&] {
    auto r = udpconnectors::CreateDirectUDPOfferer(log_, *pool_, loop_, loop_clock_);
    if (r.ok()) (*r)->Stop();
    return r.ok();
  }));

  FakeHub hubB("hub-B");
  ASSERT_TRUE(hubB.ok());
  ASSERT_FALSE(link->ReInitConnection("hub-B", "127.0.0.1", hubB.grpc_port));
  EXPECT_TRUE(link->UDPConnector()->GetRemoteWriter(p.mixSSRC).ok());
  EXPECT_FALSE(link->SetEventLive());
}

// A participant that registers while the link is rebuilt registers again on
// the new hub.
TEST_F(DirectLinkTest, RegistrationDuringARelinkIsRepeatedOnTheNewHub) {
  FakeHub hubA("hub-A"), hubB("hub-B");
  ASSERT_TRUE(hubA.ok() && hubB.ok());
  auto link = Link(hubA, "hub-A");
  ASSERT_TRUE(link);
  int runs = 0;
  std::vector<std::string> hubs;
  auto err = link->RegisterOnCurrentHub([&](const AudioHubClient::Binding& b) -> base::Error {
    ++runs;
    hubs.push_back(b.grpcClient->GetAddress());
    if (runs == 1) {
      // The restart lands while this registration is on its way.
      std::thread relink([&] { EXPECT_FALSE(link->ReInitConnection("hub-B", "127.0.0.1", hubB.grpc_port)); });
      relink.join();
    }
    return b.grpcClient->AddUser("carol", "u", "ev1", signalling::WEB, true, false, proto::OPUS, 9);
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(hubB.Calls("AttachSpeaker").size(), 1u);
  EXPECT_EQ(hubs.back(), "127.0.0.1:" + std::to_string(hubB.grpc_port));
}

TEST(LinkModes, UnknownModeFailsTheLink) {
  auto config = TestConfig("PC");
  auto log = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
  auto link = NewAudioHubClient("hub", config, log, "ev1", "sfu1", 1, "127.0.0.1", Deps{}, "127.0.0.1");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message(), "unknown ConnectToAudiohubMode=PC");
}

// A "pc" connector whose ICE never connects on its own.
class FakePC final : public PCConnector {
 public:
  base::Error SetAnswer(grpcclients::Deadline deadline, tools::DoneSignal& cancel,
                        const std::string& answer) override {
    answer_ = answer;
    in_wait_.Close();
    const auto steady = std::chrono::steady_clock::now() + (deadline - std::chrono::system_clock::now());
    if (!tools::WaitAny({&connected_, Done().get(), &cancel}, steady))
      return base::Error::New("context timeout connected!");
    if (!connected_.IsClosed()) return base::Error::New("ice failed before connected");
    return {};
  }
  void Stop() override { MarkStopped(); }
  base::Error WriteRTP(const rtp::Header&, std::span<const uint8_t>) override { return {}; }

  tools::DoneSignal connected_;
  tools::DoneSignal in_wait_;
  std::string answer_;
};

class FakePCFactory final : public PCConnectorFactory {
 public:
  base::Result<PCOffer> CreateOffer(const std::string& hubID, int minPort, int maxPort,
                                    const logger::Logger&) override {
    EXPECT_EQ(minPort, 43000);
    EXPECT_EQ(maxPort, 43100);
    auto pc = std::make_shared<FakePC>();
    if (connect_at_once) pc->connected_.Close();
    // The count is what another thread of the test watches: it moves only
    // once the new connector is in place, so that thread never sees the
    // count of this offer with the connector of the last one.
    last = pc;
    offers.fetch_add(1);
    created.Close();
    return PCOffer{pc, "offer-for-" + hubID};
  }
  std::atomic<int> offers{0};
  bool connect_at_once = true;
  std::shared_ptr<FakePC> last;
  tools::DoneSignal created;
};

class PCLinkTest : public ::testing::Test {
 protected:
  // A deadline far beyond what any of these tests waits.
  configs::Config config_ = TestConfig("pc", std::chrono::seconds(120));
  logger::Logger log_ = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
  FakePCFactory factory_;
};

TEST_F(PCLinkTest, OfferGoesToTheHubAndItsAnswerToTheConnector) {
  FakeHub hub("hub-A");
  ASSERT_TRUE(hub.ok());
  auto link = NewAudioHubClient("hub-A", config_, log_, "ev1", "sfu1", hub.grpc_port, "127.0.0.1",
                                Deps{nullptr, nullptr, &factory_, nullptr}, "127.0.0.1");
  ASSERT_TRUE(link.ok()) << link.error().message();
  auto calls = hub.Calls("ConnectSFUPC");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["SDP"], "offer-for-hub-A");
  EXPECT_EQ(calls[0]["SfuID"], "sfu1");
  EXPECT_EQ(factory_.last->answer_, "answer:offer-for-hub-A");
  EXPECT_EQ((*link)->UDPConnector(), factory_.last);
}

// ICE failing while the link waits for "connected" ends the wait at once,
// not at the deadline; so does the link's Stop, after which the link builds
// nothing more.
TEST_F(PCLinkTest, AnswerWaitEndsOnIceFailureAndOnStop) {
  FakeHub hub("hub-A");
  ASSERT_TRUE(hub.ok());
  auto link = NewAudioHubClient("hub-A", config_, log_, "ev1", "sfu1", hub.grpc_port, "127.0.0.1",
                                Deps{nullptr, nullptr, &factory_, nullptr}, "127.0.0.1");
  ASSERT_TRUE(link.ok());
  factory_.connect_at_once = false;

  const auto start = std::chrono::steady_clock::now();
  std::thread failing([&] {
    ASSERT_TRUE(Eventually([&] { return factory_.offers == 2 && factory_.last->in_wait_.IsClosed(); }));
    factory_.last->Stop();  // ICE "failed"
  });
  EXPECT_TRUE((*link)->ReInitConnection("hub-A", "127.0.0.1", hub.grpc_port));
  failing.join();
  EXPECT_TRUE((*link)->UDPConnector()->IsStopped());

  std::thread stopping([&] {
    ASSERT_TRUE(Eventually([&] { return factory_.offers == 3 && factory_.last->in_wait_.IsClosed(); }));
    (*link)->Stop();
  });
  EXPECT_TRUE((*link)->ReInitConnection("hub-A", "127.0.0.1", hub.grpc_port));
  stopping.join();
  EXPECT_TRUE(factory_.last->IsStopped());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  EXPECT_TRUE((*link)->ReInitConnection("hub-A", "127.0.0.1", hub.grpc_port).Is(ErrLinkStopped()));
  EXPECT_EQ(factory_.offers.load(), 3);
}

}  // namespace
}  // namespace audiohubclient
