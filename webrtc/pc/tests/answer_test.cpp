// What our answer says for real offers, and how bad offers are refused. No
// packets flow here; the ICE agent only exists.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "webrtc/pc/peer_connection.h"

namespace webrtc {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SDP_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Answer : public ::testing::Test {
 protected:
  std::shared_ptr<PeerConnection> Make(bool video = true) {
    auto engine = std::make_shared<MediaEngine>();
    if (video) {
      EXPECT_FALSE(engine->RegisterDefaultCodecs());
    } else {
      EXPECT_FALSE(engine->RegisterCodec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::kAudio));
    }
    EXPECT_FALSE(engine->RegisterSimulcastExtensions());
    SettingEngine settings;
    settings.AddLocalAddress("127.0.0.1");
    settings.SetIPFilter([](std::string_view) { return false; });
    API api(engine, nullptr, settings);
    auto pc = api.NewPeerConnection(loop_, {});
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    if (!pc.ok()) return nullptr;
    made_.push_back(*pc);
    return *pc;
  }
  void TearDown() override {
    for (auto& pc : made_) pc->Close();
  }
  static sdp::SessionDescription AnswerFor(PeerConnection& pc, const std::string& offer) {
    EXPECT_FALSE(pc.SetRemoteDescription({SdpType::kOffer, offer}));
    auto answer = pc.CreateAnswer();
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    auto parsed = sdp::Parse(answer.ok() ? answer->sdp : "");
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    return parsed.ok() ? *parsed : sdp::SessionDescription{};
  }

  MediaLoop loop_{"pc-answer"};
  std::vector<std::shared_ptr<PeerConnection>> made_;
};

TEST_F(Answer, MirrorsChromiumSimulcastOffer) {
  auto pc = Make();
  ASSERT_TRUE(pc);
  sdp::SessionDescription a = AnswerFor(*pc, ReadFixture("chromium_offer.sdp"));
  ASSERT_EQ(a.media.size(), 3u);
  ASSERT_NE(a.BundleGroup(), nullptr);
  EXPECT_EQ(a.BundleGroup()->ids, (std::vector<std::string>{"0", "1", "2"}));

  auto cert = dtls::Certificate::ProcessWide();
  ASSERT_TRUE(cert.ok());
  for (const auto& m : a.media) {
    EXPECT_EQ(a.SetupOf(m), sdp::Setup::kPassive) << m.media;
    auto fps = a.FingerprintsOf(m);
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0]->value, (*cert)->fingerprint().value);
  }
  const auto& audio = a.media[0];
  const auto& video = a.media[1];
  EXPECT_EQ(a.DirectionOf(video), sdp::Direction::kRecvOnly) << "no local track was attached";
  EXPECT_TRUE(video.attributes().rtcp_mux());
  EXPECT_TRUE(video.attributes().rtcp_rsize());

  // Codecs: the offer's payload types, only what the engine knows, RTX after its codec.
  ASSERT_FALSE(video.codecs().empty());
  const sdp::Codec* vp8 = video.codecs().Find(96);
  ASSERT_NE(vp8, nullptr);
  EXPECT_EQ(vp8->name, "VP8");
  EXPECT_EQ(video.formats().at(0), "96");
  ASSERT_NE(video.codecs().RtxFor(96), nullptr);
  for (const auto& fb : vp8->feedback) EXPECT_NE(fb.type, "transport-cc") << "not registered, not answered";
  for (const auto& c : video.codecs().codecs()) EXPECT_NE(c.name, "red") << "the engine has no RED";
  ASSERT_NE(audio.codecs().Find(111), nullptr);
  EXPECT_EQ(audio.codecs().Find(111)->name, "opus");

  // Extensions: the simulcast ones under the offer's IDs, nothing unregistered.
  EXPECT_EQ(video.attributes().ExtmapId(kMidURI), 4);
  EXPECT_EQ(video.attributes().ExtmapId(kRtpStreamIdURI), 10);
  EXPECT_EQ(video.attributes().ExtmapId(kRepairedRtpStreamIdURI), 11);
  EXPECT_FALSE(video.attributes().ExtmapId(kAbsSendTimeURI));

  // Simulcast: three receive RIDs.
  auto rids = video.attributes().rids();
  ASSERT_EQ(rids.size(), 3u);
  for (size_t i = 0; i < rids.size(); i++) {
    EXPECT_EQ(rids[i]->id, std::string(1, "lmh"[i]));
    EXPECT_EQ(rids[i]->direction, sdp::RidDirection::kRecv);
  }
  ASSERT_NE(video.attributes().simulcast(), nullptr);
  EXPECT_EQ(video.attributes().simulcast()->recv.size(), 3u);
  EXPECT_TRUE(video.attributes().simulcast()->send.empty());

  const auto& data = a.media[2];
  EXPECT_EQ(data.attributes().sctp_port(), 5000);
  EXPECT_TRUE(data.attributes().max_message_size());
  EXPECT_NE(data.port, 0);

  auto transceivers = pc->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  EXPECT_EQ(transceivers[1]->Mid(), "1");
  EXPECT_EQ(transceivers[1]->Kind(), MediaKind::kVideo);
}

TEST_F(Answer, AnnouncesWhatItSendsOnlyWhereATrackWasAttached) {
  auto pc = Make();
  ASSERT_TRUE(pc);
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, ReadFixture("aiortc_offer.sdp")}));
  auto track = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "cam", "stream-1");
  ASSERT_TRUE(track.ok());
  auto audio_track = NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "mic", "stream-1");
  ASSERT_TRUE(audio_track.ok());
  auto transceivers = pc->GetTransceivers();
  ASSERT_GE(transceivers.size(), 2u);
  auto wrong = pc->AddTrackToTransceiver(*audio_track, transceivers[1]);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "error add track to trancivier");
  auto sender = pc->AddTrackToTransceiver(*track, transceivers[1]);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  EXPECT_TRUE(pc->NeedsNegotiation());
  auto again = pc->AddTrackToTransceiver(*track, transceivers[1]);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), sender->get()) << "a second attach replaces the track of the same sender";

  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  auto a = sdp::Parse(answer->sdp);
  ASSERT_TRUE(a.ok());
  const auto& audio = a->media[0];
  const auto& video = a->media[1];
  EXPECT_EQ(a->DirectionOf(audio), sdp::Direction::kRecvOnly);
  EXPECT_EQ(a->DirectionOf(video), sdp::Direction::kSendRecv);
  EXPECT_TRUE(audio.attributes().Ssrcs().empty());
  ASSERT_NE(video.attributes().msid(), nullptr);
  EXPECT_EQ(video.attributes().msid()->stream, "stream-1");
  EXPECT_EQ(video.attributes().msid()->track, "cam");

  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  RTPParameters params = (*sender)->GetParameters();
  ASSERT_EQ(params.Encodings.size(), 1u);
  const auto& enc = params.Encodings[0];
  auto ssrcs = video.attributes().Ssrcs();
  ASSERT_EQ(ssrcs.size(), 2u);
  EXPECT_EQ(ssrcs[0], enc.SSRC);
  EXPECT_EQ(video.attributes().RtxSsrc(enc.SSRC), enc.RtxSSRC) << "ssrc-group FID pairs media and RTX";
  ASSERT_EQ(params.Codecs.size(), 1u);
  EXPECT_EQ(params.Codecs[0].Capability.MimeType, "video/VP8");
  EXPECT_FALSE(pc->NeedsNegotiation());
}

TEST_F(Answer, RejectsMediaWithoutCommonCodecs) {
  auto pc = Make(/*video=*/false);
  ASSERT_TRUE(pc);
  sdp::SessionDescription a = AnswerFor(*pc, ReadFixture("chromium_offer.sdp"));
  ASSERT_EQ(a.media.size(), 3u);
  EXPECT_EQ(a.media[1].port, 0);
  EXPECT_EQ(a.media[1].attributes().mid(), "1");
  ASSERT_NE(a.BundleGroup(), nullptr);
  EXPECT_EQ(a.BundleGroup()->ids, (std::vector<std::string>{"0", "2"}));
}

TEST_F(Answer, RefusesBadOffersAndStaysUsable) {
  const std::string good = ReadFixture("aiortc_offer.sdp");
  auto without = [&](std::string_view prefix) {
    std::string out;
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) out += line + "\n";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string sdp;
    SdpType type;
    const char* error;  // a part of the message
  } cases[] = {
      {"not sdp", "hello", SdpType::kOffer, "parse remote description"},
      {"no fingerprint", without("a=fingerprint"), SdpType::kOffer, "fingerprint"},
      {"no ice credentials", without("a=ice-ufrag"), SdpType::kOffer, "ICE credentials"},
      {"no mid", without("a=mid"), SdpType::kOffer, "a=mid"},
      {"an answer", good, SdpType::kAnswer, "offers"},
  };
  auto pc = Make();
  ASSERT_TRUE(pc);
  for (const auto& c : cases) {
    base::Error err = pc->SetRemoteDescription({c.type, c.sdp});
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find(c.error), std::string::npos) << c.name << ": " << err.message();
  }
  EXPECT_FALSE(pc->CreateAnswer().ok()) << "no offer was taken";
  EXPECT_TRUE(pc->AddIceCandidate(R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})"))
      << "a candidate needs a remote description";
  EXPECT_TRUE(pc->AddIceCandidate("{not json"));

  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, good}));
  EXPECT_TRUE(pc->CreateAnswer().ok());
  EXPECT_FALSE(pc->AddIceCandidate(R"({"candidate":"","sdpMid":"0"})")) << "end of candidates";

  pc->Close();
  pc->Close();
  EXPECT_TRUE(pc->SetRemoteDescription({SdpType::kOffer, good}).Is(ErrConnectionClosed));
  EXPECT_TRUE(pc->WriteRTCP({}).Is(ErrConnectionClosed));
}

}  // namespace
}  // namespace webrtc
