// Two participants' audio through their event's audio-hub link and back, in
// both link modes: each participant is a peer connection of our own layer
// sending Opus to its session's connection, whose audio service forwards it
// to a fake hub (python3-grpcio, with aiortc answering in "pc" mode); the hub
// mixes every speaker for every attached listener, and each client receives
// its own mix. Then the hub dies, a new one takes over, the link is rebuilt,
// everyone registers again with the same SSRCs, and audio flows again without
// a jump in what the clients receive. Everything runs over 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audiohub/pkg/tools/ssrc_maker.h"
#include "audiohub/pkg/udpconnectors/pcofferer/event_link.h"
#include "internal/pkg/audiohubclient/tests/fake_hub.h"
#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace audioService {
namespace {

using namespace std::chrono_literals;
using audiohubclient::testing::FakeHub;
using audiohubclient::testing::Json;
using webrtc::testing::PollUntil;

constexpr auto kWait = 30000ms;  // generous: the machine is shared by many builds

udpconnectors::PCOffererOptions Loopback() {
  udpconnectors::PCOffererOptions options;
  options.configure = [](webrtc::SettingEngine& s) {
    s.AddLocalAddress("127.0.0.1");
    s.SetIPFilter([](std::string_view) { return false; });
  };
  return options;
}

configs::Config LinkConfig(const std::string& mode) {
  configs::Config c;
  c.audiohub.connectMode = mode;
  c.grpc.defaultClientTimeout = std::chrono::seconds(20);
  c.lumo.minInternalUDPPort = 43200;
  c.lumo.maxInternalUDPPort = 43300;
  return c;
}

// Sets a description made by pc and returns it with every candidate.
base::Result<webrtc::SessionDescription> SetLocalAndGather(webrtc::PeerConnection& pc,
                                                           const webrtc::SessionDescription& d) {
  auto gathered = std::make_shared<std::promise<void>>();
  pc.OnGatheringComplete([gathered] { gathered->set_value(); });
  if (auto err = pc.SetLocalDescription(d)) return err;
  if (gathered->get_future().wait_for(10s) != std::future_status::ready) return base::Error::New("no gathering");
  auto local = pc.LocalDescription();
  if (!local) return base::Error::New("no local description");
  return *local;
}

// One participant: the client's connection (the browser's role), the
// session's connection and the session's audio service.
struct Participant {
  std::string id;
  std::shared_ptr<webrtc::PeerConnection> client;
  std::shared_ptr<webrtc::PeerConnection> sfu;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> mic;
  std::shared_ptr<AudioService> svc;
  uint16_t seq = 0;

  std::mutex mu;
  std::vector<uint16_t> mix;  // sequence numbers of the mix, as the client received them
  std::set<uint32_t> mixSSRCs;

  size_t MixCount() {
    std::lock_guard l(mu);
    return mix.size();
  }
  uint32_t HubTrackSSRC() const { return svc->GetAudioRetranslator()->SSRCForAudiohub(); }
  // One 20 ms Opus frame (a TOC byte and a few bytes of frame).
  void Speak() {
    rtp::Header h;
    h.sequence_number = seq++;
    h.timestamp = 960u * seq;
    const uint8_t frame[] = {0xfc, 0xff, 0xfe, static_cast<uint8_t>(seq)};
    (void)mic->WriteRTP(h, frame);
  }
};

class AudioLinkInterop : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override {
    StopTalking();
    for (auto& p : people_) {
      if (p->svc) p->svc->Stop();
    }
    if (link_) link_->Stop();
    for (auto& p : people_) {
      for (auto& pc : {p->client, p->sfu}) {
        if (pc) pc->Close();
      }
    }
    for (int i = 0; i < 3; i++) {
      for (loop::MediaLoop* loop : {&clientLoop_, &sfuLoop_, &linkLoop_}) {
        std::promise<void> flushed;
        loop->Post([&] { flushed.set_value(); });
        flushed.get_future().wait_for(5s);
      }
    }
  }

  bool pc() const { return GetParam() == "pc"; }

  // The client offers its microphone; the session answers as InitLumo and
  // the transceiver routing would set it up: the audio service registers the
  // speaker, the microphone's retranslator and the mix sender sit on the one
  // audio transceiver.
  void Join(Participant& p) {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    auto client = webrtc::testing::NewLoopbackConnection(clientLoop_, engine, nullptr);
    auto session = webrtc::testing::NewLoopbackConnection(sfuLoop_, engine, nullptr);
    ASSERT_TRUE(client.ok() && session.ok());
    p.client = *client;
    p.sfu = *session;
    auto mic = webrtc::NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}},
                                              "mic-" + p.id, "stream-" + p.id);
    ASSERT_TRUE(mic.ok());
    p.mic = *mic;
    ASSERT_TRUE(p.client->AddTransceiverFromTrack(p.mic).ok());
    p.client->OnTrack([&p](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
      track->OnPacket([&p](rtp::Packet& packet, interceptor::Attributes&) {
        std::lock_guard l(p.mu);
        p.mix.push_back(packet.header.sequence_number);
        p.mixSSRCs.insert(packet.header.ssrc);
      });
    });

    auto offer = p.client->CreateOffer();
    ASSERT_TRUE(offer.ok());
    auto sent = SetLocalAndGather(*p.client, *offer);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    ASSERT_FALSE(p.sfu->SetRemoteDescription(*sent));
    auto transceivers = p.sfu->GetTransceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    const std::string mid = transceivers[0]->Mid();
    OfferTransceivers fromOffer;
    fromOffer[mid].set_type(sfu::Audio);
    auto svc = NewAudioService(p.id, "user-" + p.id, "ev1", signalling::WEB, p.sfu, log_, config_, ssrcs_, hubLink_,
                               true, false, fromOffer, evState_);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    p.svc = *svc;
    auto tr = lumotools::GetLumoTransceiver(*p.sfu, mid);
    ASSERT_TRUE(tr.ok());
    ASSERT_FALSE(p.svc->InitAudioRetranslator(*tr));
    ASSERT_FALSE(p.svc->InitSenderToClient(*tr));

    auto answer = p.sfu->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    auto back = SetLocalAndGather(*p.sfu, *answer);
    ASSERT_TRUE(back.ok());
    ASSERT_FALSE(p.client->SetRemoteDescription(*back));
    ASSERT_TRUE(PollUntil(
        [&] {
          return p.client->ConnectionState() == webrtc::PeerConnectionState::kConnected &&
                 p.sfu->ConnectionState() == webrtc::PeerConnectionState::kConnected;
        },
        kWait));
    // The track arrives with the offer's a=ssrc line; starting the
    // retranslator announces it to the hub.
    ASSERT_TRUE(PollUntil([&] { return !p.svc->GetAudioRetranslator()->Start(); }, kWait));
  }

  // Both clients send a frame every 10 ms until StopTalking: traffic, not a
  // wait for a result.
  void StartTalking() {
    talker_ = std::thread([this] {
      while (!quiet_) {
        for (auto& p : people_) p->Speak();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void StopTalking() {
    quiet_ = true;
    if (talker_.joinable()) talker_.join();
  }

  // The hub received this many more packets of each track, and each client
  // this many more packets of its mix.
  void ExpectFlow(FakeHub& hub, const std::vector<Participant*>& speakers, size_t more) {
    std::vector<uint64_t> heard;
    std::vector<size_t> mixes;
    for (auto* p : speakers) heard.push_back(hub.RtpFrom(p->HubTrackSSRC()));
    for (auto& p : people_) mixes.push_back(p->MixCount());
    EXPECT_TRUE(PollUntil(
        [&] {
          for (size_t i = 0; i < speakers.size(); ++i) {
            if (hub.RtpFrom(speakers[i]->HubTrackSSRC()) < heard[i] + more) return false;
          }
          for (size_t i = 0; i < people_.size(); ++i) {
            if (people_[i]->MixCount() < mixes[i] + more) return false;
          }
          return true;
        },
        kWait));
  }

  // What the hub was told at registration: every participant as speaker with
  // its mix SSRC and microphone state, and its microphone track's SSRC.
  void ExpectRegistered(FakeHub& hub, const std::vector<bool>& micStates) {
    std::map<std::string, Json> attached;
    for (const auto& a : hub.Calls("AttachSpeaker")) attached[a["SpeakerID"]] = a;
    std::set<uint32_t> tracks;
    for (const auto& t : hub.Calls("AddTrack")) tracks.insert(t["SSRCTrack"].get<uint32_t>());
    ASSERT_EQ(attached.size(), people_.size());
    for (size_t i = 0; i < people_.size(); ++i) {
      auto& p = *people_[i];
      SCOPED_TRACE(p.id);
      ASSERT_TRUE(attached.count(p.id));
      EXPECT_EQ(attached[p.id]["MixedTrackSSRC"].get<uint32_t>(), p.svc->MixSSRC());
      EXPECT_EQ(attached[p.id]["MicState"].get<bool>(), micStates[i]);
      EXPECT_EQ(attached[p.id]["EventID"], "ev1");
      EXPECT_TRUE(tracks.count(p.HubTrackSSRC()));
    }
  }

  loop::MediaLoop clientLoop_{"clients"};
  loop::MediaLoop sfuLoop_{"sessions"};
  loop::MediaLoop linkLoop_{"audiohub-link"};
  const configs::Config config_ = LinkConfig(GetParam());
  logger::Logger log_ = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
  std::unique_ptr<portgetter::FreePortGetter> pool_ = portgetter::New(43200, 43300, 1);
  tools::SSRCMaker ssrcs_;
  std::shared_ptr<tools::EventState> evState_ = tools::NewEventState();
  std::unique_ptr<audiohubclient::AudioHubClient> link_;
  std::shared_ptr<HubLink> hubLink_;
  std::vector<std::unique_ptr<Participant>> people_;
  std::thread talker_;
  std::atomic<bool> quiet_{false};
};

TEST_P(AudioLinkInterop, TwoParticipantsHearEachOtherThroughAHubRestart) {
  FakeHub hubA("hub-A", pc());
  ASSERT_TRUE(hubA.ok());
  auto link = udpconnectors::NewEventAudioHubClient("hub-A", config_, log_, "ev1", "sfu1", hubA.grpc_port,
                                                    "127.0.0.1", {&linkLoop_, pool_.get(), Loopback()}, "127.0.0.1");
  ASSERT_TRUE(link.ok()) << link.error().message();
  link_ = std::move(*link);
  hubLink_ = NewHubLink(*link_);
  EXPECT_EQ(hubA.Calls(pc() ? "ConnectSFUPC" : "ConnectSFUDirect").size(), 1u);

  for (const char* id : {"alice", "bob"}) {
    people_.push_back(std::make_unique<Participant>());
    people_.back()->id = id;
    Join(*people_.back());
    if (HasFatalFailure()) return;
  }
  Participant& alice = *people_[0];
  Participant& bob = *people_[1];
  EXPECT_NE(alice.svc->MixSSRC(), bob.svc->MixSSRC());
  ExpectRegistered(hubA, {true, true});

  // Both microphones reach the hub, and both mixes reach their clients.
  StartTalking();
  ExpectFlow(hubA, {&alice, &bob}, 50);
  for (auto* p : {&alice, &bob}) {
    std::lock_guard l(p->mu);
    EXPECT_EQ(p->mixSSRCs, std::set<uint32_t>{p->svc->GetSenderToClientSSRC()}) << p->id;
  }

  // Alice mutes: her packets stop at the session, Bob's still flow.
  ASSERT_FALSE(alice.svc->ChangeMicState(false));
  const uint64_t muted = hubA.RtpFrom(alice.HubTrackSSRC());
  ExpectFlow(hubA, {&bob}, 30);
  EXPECT_LE(hubA.RtpFrom(alice.HubTrackSSRC()), muted + 2) << "a few may have been on their way";
  EXPECT_EQ(hubA.Calls("SetMicState").size(), 1u);

  // The hub dies and a new one takes over: the event rebuilds the link and
  // everyone registers again, with the SSRCs and states they had.
  const std::string oldConnector = link_->UDPConnector()->InnerID();
  hubA.Kill();
  FakeHub hubB("hub-B", pc());
  ASSERT_TRUE(hubB.ok());
  ASSERT_FALSE(link_->ReInitConnection("hub-B", "127.0.0.1", hubB.grpc_port));
  EXPECT_NE(link_->UDPConnector()->InnerID(), oldConnector);
  for (auto* p : {&alice, &bob}) ASSERT_FALSE(p->svc->ReInitSenderToAudiohub()) << p->id;
  ExpectRegistered(hubB, {false, true});
  ExpectFlow(hubB, {&bob}, 50);
  EXPECT_EQ(hubB.RtpFrom(alice.HubTrackSSRC()), 0u);

  ASSERT_FALSE(alice.svc->ChangeMicState(true));
  ExpectFlow(hubB, {&alice, &bob}, 30);
  StopTalking();

  // Each client saw one stream: no number used twice and no jump, across the
  // restart too (the link itself loses nothing on loopback).
  for (auto* p : {&alice, &bob}) {
    SCOPED_TRACE(p->id);
    std::lock_guard l(p->mu);
    ASSERT_FALSE(p->mix.empty());
    std::set<uint16_t> unique(p->mix.begin(), p->mix.end());
    EXPECT_EQ(unique.size(), p->mix.size()) << "a sequence number came twice";
    EXPECT_EQ(static_cast<size_t>(*unique.rbegin() - *unique.begin() + 1), unique.size()) << "a jump in the mix";
    EXPECT_EQ(p->mixSSRCs.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AudioLinkInterop, ::testing::Values("direct", "pc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace audioService
