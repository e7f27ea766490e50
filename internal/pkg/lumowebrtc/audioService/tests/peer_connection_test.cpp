// The service against our WebRTC layer's own connections, before any
// negotiation: transceiver lookups, the mix track and the retranslator slots.

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "loop/media_loop.h"

namespace audioService {
namespace {

// A hub link with nothing behind it. Both getters return null, and a registration runs at once on
// the calling thread with a default Binding, its error passed straight back.
struct NoHub final : HubLink {
  std::shared_ptr<HubCalls> Calls() const override { return nullptr; }
  std::shared_ptr<udpconnectors::UDPConnector> Connector() const override { return nullptr; }
  base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) override {
    return registration(Binding{});
  }
};

class WithPeerConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE on such a call means
    // it succeeded.
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    webrtc::SettingEngine settings;
    settings.AddLocalAddress("127.0.0.1");
    webrtc::API api(engine, nullptr, settings);
    auto pc = api.NewPeerConnection(loop_, {});
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    pc_ = *pc;
  }
  // Waits for a task posted after Close, which gives work already queued on the loop a chance to
  // finish before the fixture's members go. The null check covers a SetUp that failed before it
  // had a connection.
  void TearDown() override {
    if (pc_) pc_->Close();
    std::promise<void> flushed;
    loop_.Post([&] { flushed.set_value(); });
    flushed.get_future().wait();
  }
  // gtest's ASSERT macros need a void function, so a failure is recorded with EXPECT and the
  // caller gets null.
  std::shared_ptr<webrtc::Transceiver> Audio() {
    auto tr = pc_->AddTransceiverFromKind(webrtc::MediaKind::kAudio);
    EXPECT_TRUE(tr.ok());
    return tr.ok() ? *tr : nullptr;
  }
  std::shared_ptr<AudioService> Service() {
    return std::make_shared<AudioService>("s", "u", "ev-pc", signalling::ClientName{}, pc_, logger::Logger(), config_,
                                          ssrcMaker_, std::make_shared<NoHub>(), false, false,
                                          tools::NewEventState());
  }

  // Declared before pc_ and therefore destroyed after it: the connection is created on this loop.
  loop::MediaLoop loop_{"audio-service-test"};
  std::shared_ptr<webrtc::PeerConnection> pc_;
  configs::Config config_;
  tools::SSRCMaker ssrcMaker_;
};

TEST_F(WithPeerConnection, RetranslatorSlotsKeepOrReplace) {
  auto svc = Service();
  auto a = Audio();
  auto b = Audio();
  ASSERT_FALSE(svc->InitAudioRetranslator(a));
  auto first = svc->GetAudioRetranslator();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsMainTrack());

  ASSERT_FALSE(svc->InitAudioRetranslator(a));
  EXPECT_EQ(svc->GetAudioRetranslator(), first) << "same mid and direction keep the retranslator";

  ASSERT_FALSE(svc->InitAudioRetranslator(b));
  auto second = svc->GetAudioRetranslator();
  ASSERT_NE(second, first);
  // Greater, not merely different: the replacement must have drawn a fresh SSRC after the first
  // one.
  EXPECT_GT(second->SSRCForAudiohub(), first->SSRCForAudiohub());
  EXPECT_FALSE(first->IsWork());
  EXPECT_TRUE(a->Stopped());
  EXPECT_EQ(second->Mid(), b->Mid());

  ASSERT_FALSE(svc->InitAudioContentRetranslator(Audio()));
  EXPECT_FALSE(svc->GetAudioContentRetranslator()->IsMainTrack());
  // Not started: no remote track has arrived yet.
  EXPECT_EQ(second->Start().message(), "nil transciever! ");
  EXPECT_EQ(second->InboundTrack().error().message(), "nill track");

  // Stop ends both retranslators but leaves them in their slots, so the getters still return
  // objects to inspect. Only a later init is refused.
  svc->Stop();
  EXPECT_FALSE(second->IsWork());
  EXPECT_FALSE(svc->GetAudioContentRetranslator()->IsWork());
  EXPECT_TRUE(svc->InitAudioRetranslator(Audio()).Is(ErrAudioServiceStopped()));
}

// An offer entry that leads to no audio transceiver is tolerated, while one that leads to an audio
// transceiver without a codec is an error. Each case uses its own service, because the first is
// stopped before the second begins.
TEST_F(WithPeerConnection, CodecFromTheOfferTransceivers) {
  auto tr = Audio();
  OfferTransceivers offer;
  offer["no-such-mid"].set_type(sfu::Audio);
  offer["video"].set_type(sfu::Video);
  {
    auto svc = Service();
    EXPECT_FALSE(svc->InitSenderToAudiohub(offer)) << "no audio transceiver found: runs without the hub";
    EXPECT_EQ(svc->InitSenderToClient(tr).message(), "nil codec");
    svc->Stop();
  }
  // The key is now the mid of a real transceiver, so the lookup succeeds and the missing codec
  // becomes the failure.
  offer[tr->Mid()].set_type(sfu::Audio);
  auto svc = Service();
  // Nothing negotiated yet: an audio transceiver without a codec.
  ASSERT_FALSE(lumotools::GetCodecForTransciever(tr));
  EXPECT_EQ(svc->InitSenderToAudiohub(offer).message(), "nil codec!!");
  svc->Stop();
}

TEST_F(WithPeerConnection, MixSenderOnTheParticipantsTransceiver) {
  webrtc::RTPCodecParameters opus;
  opus.Capability = {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};
  opus.PayloadType = 111;
  auto tr = Audio();

  // Each of these two calls spoils one argument, so the message shows which check refused it.
  EXPECT_EQ(NewSenderClient(nullptr, logger::Logger(), config_, tr, opus).error().message(), "nil connections");
  EXPECT_EQ(NewSenderClient(pc_, logger::Logger(), config_, tr, std::nullopt).error().message(), "nil codec");

  auto sender = NewSenderClient(pc_, logger::Logger(), config_, tr, opus);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_TRUE((*sender)->Track());
  EXPECT_EQ((*sender)->Track()->Codec().MimeType, "audio/opus");
  // With a start position of 0, rfind can match only at the beginning: a prefix check that leaves
  // the rest of the id free.
  EXPECT_EQ((*sender)->Track()->StreamID().rfind("lumoAudio", 0), 0u);
  ASSERT_TRUE(tr->Sender());
  EXPECT_EQ(tr->Sender()->Track(), (*sender)->Track());
  // The SSRC the sender reports must be the one in the transceiver's first encoding, since both
  // describe the same stream.
  EXPECT_EQ((*sender)->SSRC(), tr->Sender()->GetParameters().Encodings.front().SSRC);
  EXPECT_NE((*sender)->SSRC(), 0u);
  (*sender)->Stop();
}

}  // namespace
}  // namespace audioService
