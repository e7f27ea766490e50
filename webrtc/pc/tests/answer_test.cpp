// What our answer says for real offers, and how bad offers are refused. No
// packets flow here; the ICE agent only exists.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc {
namespace {

// A file that cannot be opened is not reported here: the stream yields nothing and the caller gets
// an empty string, so the failure shows up later, when the offer is applied or edited.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(SDP_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture for the tests below: Make builds connections on one shared media loop and records them
// in made_, and TearDown closes whatever was recorded, also when a test stopped early at a failed
// ASSERT.
class Answer : public ::testing::Test {
 protected:
  // With video the engine gets the default codecs, without it just Opus under payload type 111.
  // The hook more runs after these registrations and before the engine reaches the API, so a test
  // can add feedback or extensions. On failure the result is null, which is why callers assert on
  // the pointer before using it.
  std::shared_ptr<PeerConnection> Make(bool video = true, const std::function<void(MediaEngine&)>& more = {}) {
    auto engine = std::make_shared<MediaEngine>();
    if (video) {
      // A base::Error is true when it holds an error, so EXPECT_FALSE around a call that returns
      // one means that the call succeeded. The same reading applies throughout these tests.
      EXPECT_FALSE(engine->RegisterDefaultCodecs());
    } else {
      EXPECT_FALSE(engine->RegisterCodec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::kAudio));
    }
    EXPECT_FALSE(engine->RegisterSimulcastExtensions());
    if (more) more(*engine);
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
  // Some tests close their connection themselves, so Close is called again here and has to
  // tolerate the repetition.
  void TearDown() override {
    for (auto& pc : made_) pc->Close();
  }
  // Applies the offer, creates the answer and parses its text, without setting the answer as local
  // description. Failures are recorded but do not stop the caller, which then gets an empty
  // description; callers must check media.size() before they index into it.
  static sdp::SessionDescription AnswerFor(PeerConnection& pc, const std::string& offer) {
    EXPECT_FALSE(pc.SetRemoteDescription({SdpType::kOffer, offer}));
    auto answer = pc.CreateAnswer();
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    auto parsed = sdp::Parse(answer.ok() ? answer->sdp : "");
    EXPECT_TRUE(parsed.ok()) << parsed.error().message();
    return parsed.ok() ? *parsed : sdp::SessionDescription{};
  }

  // Declared before made_ so that it is destroyed after it: members go in reverse order, and the
  // connections held there were built on this loop.
  loop::MediaLoop loop_{"pc-answer"};
  std::vector<std::shared_ptr<PeerConnection>> made_;
};

// Walks one answer section by section: audio at index 0, simulcast video at 1, data channel at 2.
// The ASSERT on the media count guards the indexing further down.
TEST_F(Answer, MirrorsChromiumSimulcastOffer) {
  auto pc = Make();
  ASSERT_TRUE(pc);
  sdp::SessionDescription a = AnswerFor(*pc, ReadFixture("chromium_offer.sdp"));
  ASSERT_EQ(a.media.size(), 3u);
  ASSERT_NE(a.BundleGroup(), nullptr);
  EXPECT_EQ(a.BundleGroup()->ids, (std::vector<std::string>{"0", "1", "2"}));

  // Make passes an empty configuration without a certificate, so the fingerprint in the answer
  // must be that of the process-wide one.
  auto cert = dtls::Certificate::ProcessWide();
  ASSERT_TRUE(cert.ok());
  for (const auto& m : a.media) {
    // Make leaves the answering DTLS role at its default, kServer, which is announced as passive.
    EXPECT_EQ(a.SetupOf(m), sdp::Setup::kPassive) << m.media;
    auto fps = a.FingerprintsOf(m);
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0]->value(), (*cert)->fingerprint().value);
  }
  const auto& audio = a.media[0];
  const auto& video = a.media[1];
  EXPECT_EQ(a.DirectionOf(video), sdp::Direction::kRecvOnly) << "no local track was attached";
  EXPECT_TRUE(video.attributes().rtcp_mux());
  EXPECT_TRUE(video.attributes().rtcp_rsize());

  // Codecs: the offer's payload types, only what the engine knows, RTX after its codec.
  ASSERT_FALSE(video.codecs().empty());
  // Payload type 96 is the offer's number for VP8. It must come back unchanged and stand first in
  // the format list, since the order of formats expresses preference.
  const sdp::Codec* vp8 = video.codecs().Find(96);
  ASSERT_NE(vp8, nullptr);
  EXPECT_EQ(vp8->name, "VP8");
  EXPECT_EQ(video.formats().at(0), "96");
  ASSERT_NE(video.codecs().RtxFor(96), nullptr);
  for (const auto& fb : vp8->feedback) EXPECT_NE(fb.type(), "transport-cc") << "not registered, not answered";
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
    // Indexing the literal picks one letter per layer: 0 gives l, 1 gives m, 2 gives h. The answer
    // has to keep the offer's RID order, with the direction turned to receive.
    EXPECT_EQ(rids[i]->id, std::string(1, "lmh"[i]));
    EXPECT_EQ(rids[i]->direction, sdp::RidDirection::kRecv);
  }
  ASSERT_NE(video.attributes().simulcast(), nullptr);
  EXPECT_EQ(video.attributes().simulcast()->recv.size(), 3u);
  EXPECT_TRUE(video.attributes().simulcast()->send.empty());

  const auto& data = a.media[2];
  EXPECT_EQ(data.attributes().sctp_port(), 5000);
  EXPECT_TRUE(data.attributes().max_message_size());
  // Port 0 is how SDP rejects a section, so a nonzero port shows that the data channel was
  // accepted.
  EXPECT_NE(data.port, 0);

  auto transceivers = pc->GetTransceivers();
  // Three media sections give two transceivers, because the data channel section has none.
  ASSERT_EQ(transceivers.size(), 2u);
  EXPECT_EQ(transceivers[1]->Mid(), "1");
  EXPECT_EQ(transceivers[1]->Kind(), MediaKind::kVideo);
}

// The remote offer creates the transceivers, then a track is attached to the video one alone. The
// answer must send there and stay receive-only on audio, and the SSRCs it announces must be the
// ones the sender reports.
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
  // An audio track does not fit a video transceiver. The refusal must leave the transceiver
  // usable, because the next attach goes to the same one.
  auto wrong = pc->AddTrackToTransceiver(*audio_track, transceivers[1]);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "error add track to trancivier");
  auto sender = pc->AddTrackToTransceiver(*track, transceivers[1]);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  // Attaching a track calls for negotiation, and applying the answer that announces it settles
  // this, as the last check of the test shows.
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
  EXPECT_EQ(video.attributes().msid()->stream(), "stream-1");
  EXPECT_EQ(video.attributes().msid()->track(), "cam");

  // The answer was parsed before this call, so the comparison below proves that the SSRCs already
  // written into its text are the ones the sender keeps once the description is applied.
  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  RTPParameters params = (*sender)->GetParameters();
  ASSERT_EQ(params.Encodings.size(), 1u);
  const auto& enc = params.Encodings[0];
  auto ssrcs = video.attributes().Ssrcs();
  // One encoding takes two SSRCs, media first and then its RTX stream.
  ASSERT_EQ(ssrcs.size(), 2u);
  EXPECT_EQ(ssrcs[0], enc.SSRC);
  EXPECT_EQ(video.attributes().RtxSsrc(enc.SSRC), enc.RtxSSRC) << "ssrc-group FID pairs media and RTX";
  ASSERT_EQ(params.Codecs.size(), 1u);
  EXPECT_EQ(params.Codecs[0].Capability.MimeType, "video/VP8");
  EXPECT_FALSE(pc->NeedsNegotiation());
}

// An offer captured from Chromium (camera with rid l/m/h, microphone, one
// receive-only video m-line), answered with a track on the receive-only line.
TEST_F(Answer, AnswersCapturedChromiumOfferSendingOnlyWhereATrackWaits) {
  auto pc = Make();
  ASSERT_TRUE(pc);
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, ReadFixture("chromium_simulcast_offer.sdp")}));
  auto transceivers = pc->GetTransceivers();
  // One transceiver per m-line, in the offer's order; index 2 is the line on which Chromium only
  // receives.
  ASSERT_EQ(transceivers.size(), 3u);
  auto track = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "cam", "sfu");
  ASSERT_TRUE(track.ok());
  // AddTrack passes over the camera line, which Chromium only sends on.
  auto sender = pc->AddTrack(*track);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  EXPECT_EQ(transceivers[2]->Sender(), *sender);
  // A transceiver to which no track was attached has a null sender.
  EXPECT_EQ(transceivers[0]->Sender(), nullptr);
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  auto a = sdp::Parse(answer->sdp);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a->media.size(), 3u);
  EXPECT_TRUE(a->attributes.Has("extmap-allow-mixed"));

  // The offer's directions seen from our side: Chromium sends on the first two lines, so we
  // receive there, and it only receives on the third, so we send there.
  const sdp::Direction want[] = {sdp::Direction::kRecvOnly, sdp::Direction::kRecvOnly, sdp::Direction::kSendOnly};
  for (size_t i = 0; i < a->media.size(); i++) {
    const auto& m = a->media[i];
    EXPECT_EQ(a->SetupOf(m), sdp::Setup::kPassive) << i;
    EXPECT_EQ(a->DirectionOf(m), want[i]) << i;
    EXPECT_TRUE(m.attributes().rtcp_rsize()) << i;
    // Both sides are booleans: at indexes 0 and 1 the list must be empty, at index 2 it must not
    // be.
    EXPECT_EQ(m.attributes().Ssrcs().empty(), i != 2) << "SSRCs only where we send: " << i;
  }
  const auto& camera = a->media[0];
  auto rids = camera.attributes().rids();
  ASSERT_EQ(rids.size(), 3u);
  for (size_t i = 0; i < rids.size(); i++) {
    EXPECT_EQ(rids[i]->id, std::string(1, "lmh"[i]));
    EXPECT_EQ(rids[i]->direction, sdp::RidDirection::kRecv);
  }
  ASSERT_NE(camera.attributes().simulcast(), nullptr);
  ASSERT_EQ(camera.attributes().simulcast()->recv.size(), 3u);
  // A simulcast entry is itself a list of alternative RIDs, hence the second index: entry 2 is the
  // third layer, and its first alternative is h.
  EXPECT_EQ(camera.attributes().simulcast()->recv[2].at(0).rid, "h");
  EXPECT_TRUE(camera.attributes().ExtmapId(kRepairedRtpStreamIdURI));

  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  const auto& out = a->media[2];
  RTPEncodingParameters enc = (*sender)->GetParameters().Encodings.at(0);
  EXPECT_EQ(out.attributes().Ssrcs(), (std::vector<uint32_t>{enc.SSRC, enc.RtxSSRC}));
  EXPECT_EQ(out.attributes().RtxSsrc(enc.SSRC), enc.RtxSSRC) << "ssrc-group FID pairs media and RTX";
  EXPECT_EQ(transceivers[2]->Direction(), TransceiverDirection::kSendOnly);
  EXPECT_EQ(transceivers[0]->Direction(), TransceiverDirection::kRecvOnly);
}

// A writer on another loop, or off any loop, meets the bounded queue from
// there to the sender's loop: while that loop is busy, what does not fit is
// dropped and counted for the sender at once, and nothing waits.
TEST_F(Answer, TheQueueToTheSendersLoopDropsAndCountsWhatDoesNotFit) {
  // Both rounds share loop_ but build their own connection, so the sender's counters start from
  // zero each time.
  for (const bool from_loop : {true, false}) {
    SCOPED_TRACE(from_loop ? "from another loop" : "off any loop");
    auto pc = Make();
    ASSERT_TRUE(pc);
    ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, ReadFixture("chromium_simulcast_offer.sdp")}));
    auto track = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "cam", "sfu");
    ASSERT_TRUE(track.ok());
    // Index 2 is the line Chromium only receives on, so a track attached here makes the answer a
    // sending one.
    auto sender = pc->AddTrackToTransceiver(*track, pc->GetTransceivers().at(2));
    ASSERT_TRUE(sender.ok());
    auto answer = pc->CreateAnswer();
    ASSERT_TRUE(answer.ok());
    ASSERT_FALSE(pc->SetLocalDescription(*answer));

    std::promise<void> release;
    std::promise<void> blocked;
    // The task occupies the sender's loop until release is set. Waiting for blocked makes sure it
    // is already running before the first write; otherwise the loop could drain packets meanwhile
    // and the drop count would not be exact.
    loop_.Post([&] {
      blocked.set_value();
      release.get_future().wait();
    });
    blocked.get_future().wait();
    constexpr size_t kQueue = RtpSender::kLoopQueueCapacity;
    // Exceeds the capacity by 88, so exactly 88 packets must be dropped while the loop is held,
    // whatever the capacity is.
    constexpr size_t kWritten = kQueue + 88;
    const uint8_t payload[100] = {0x10};
    auto write_all = [&] {
      rtp::Header h;
      for (size_t i = 0; i < kWritten; i++) {
        h.sequence_number = static_cast<uint16_t>(i);
        // Writing reports no error even for a packet that finds the queue full; the loss is
        // visible in the sender's statistics alone.
        EXPECT_FALSE((*track)->WriteRTP(h, payload));
      }
    };
    if (from_loop) {
      loop::MediaLoop writer("writer");
      std::promise<void> written;
      writer.Post([&] {
        write_all();
        written.set_value();
      });
      // The writes must be finished before the counters are read, and before writer and the
      // promise it refers to go out of scope.
      written.get_future().wait();
    } else {
      write_all();
    }
    // The sender's loop is still blocked here, so these 88 drops were counted on the writing side.
    EXPECT_EQ((*sender)->Stats().packets_dropped, kWritten - kQueue) << "overflow counted as it happens";
    EXPECT_EQ((*sender)->Stats().dropped_queue_full, kWritten - kQueue);
    release.set_value();
    // Not connected: the queued packets are dropped on the loop as well, and
    // counted, but not as a full queue. The loop drains them over several
    // turns when other tasks come between, so the count is waited for.
    EXPECT_TRUE(testing::PollUntil([&] { return (*sender)->Stats().packets_dropped == kWritten; },
                                   std::chrono::seconds(10)));
    // The total has grown to kWritten while this counter stays at 88: packets dropped for want of
    // a connection must not be mistaken for queue overflow.
    EXPECT_EQ((*sender)->Stats().dropped_queue_full, kWritten - kQueue);
    EXPECT_EQ((*sender)->Stats().packets_sent, 0u);
    pc->Close();
  }
}

// Replaces the first occurrence only. If the text is not found the test fails and the string comes
// back unchanged, so a fixture that no longer matches an edit is noticed.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Between the remote offer and our answer a session picks codecs and reads the
// SSRCs the peer announced; the answer then says what the transceivers said.
TEST_F(Answer, RemoteOfferSettlesCodecsAndTracksBeforeTheAnswer) {
  // Registers transport-wide feedback for video, and its header extension for sending only. The
  // latter is why the extension must be missing from the video section of the answer as long as we
  // do not send there.
  auto pc = Make(true, [](MediaEngine& e) {
    EXPECT_FALSE(e.RegisterFeedback({"transport-cc", ""}, MediaKind::kVideo));
    EXPECT_FALSE(
        e.RegisterHeaderExtension(interceptor::kTransportCCURI, MediaKind::kVideo, {sdp::Direction::kSendOnly}));
  });
  ASSERT_TRUE(pc);
  // aiortc's offer as a browser would make it: with transport-wide feedback.
  std::string offer = Replace(ReadFixture("aiortc_offer.sdp"), "a=rtcp-fb:97 goog-remb\r\n",
                              "a=rtcp-fb:97 goog-remb\r\na=rtcp-fb:97 transport-cc\r\n");
  // Puts the extension into the video section under ID 4, so that its absence from the answer is
  // our decision and not a consequence of the offer lacking it.
  offer = Replace(offer, "a=mid:1\r\n", "a=mid:1\r\na=extmap:4 " + std::string(interceptor::kTransportCCURI) + "\r\n");
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, offer}));
  auto transceivers = pc->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 2u);

  // One expected codec. Feedback is written as in SDP, type and parameter joined by a space, for
  // example "nack pli".
  struct Want {
    std::string mime;
    uint8_t pt;
    std::string fmtp;
    std::vector<std::string> feedback;
  };
  const std::vector<Want> audio = {{"audio/opus", 96, "", {}}, {"audio/PCMU", 0, "", {}}, {"audio/PCMA", 8, "", {}}};
  // Just VP8 gets the fourth entry: the edited offer adds transport-cc to payload type 97 alone,
  // so the H264 entries keep three although the engine knows the feedback for video.
  const std::vector<std::string> video_fb = {"nack", "nack pli", "goog-remb", "transport-cc"};
  // Ends in the middle of profile-level-id; the entries below complete it, 001f giving 42001f and
  // e01f giving 42e01f.
  const std::string h264 = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42";
  const std::vector<Want> video = {
      {"video/VP8", 97, "", video_fb},
      {"video/rtx", 98, "apt=97", {}},
      {"video/H264", 99, h264 + "001f", {"nack", "nack pli", "goog-remb"}},
      {"video/rtx", 100, "apt=99", {}},
      {"video/H264", 101, h264 + "e01f", {"nack", "nack pli", "goog-remb"}},
      {"video/rtx", 102, "apt=101", {}},
  };
  // Compares content and order. A wrong size leaves the lambda through ASSERT before anything is
  // indexed, but the test itself goes on after the call.
  auto check = [](const std::vector<RTPCodecParameters>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(want[i].mime + " " + std::to_string(want[i].pt));
      EXPECT_EQ(got[i].Capability.MimeType, want[i].mime);
      EXPECT_EQ(got[i].PayloadType, want[i].pt);
      EXPECT_EQ(got[i].Capability.SDPFmtpLine, want[i].fmtp);
      std::vector<std::string> fb;
      for (const auto& f : got[i].Capability.RTCPFeedback) {
        fb.push_back(f.Type + (f.Parameter.empty() ? "" : " " + f.Parameter));
      }
      EXPECT_EQ(fb, want[i].feedback);
    }
  };
  // No answer exists yet: the codecs are settled by the remote offer alone, so a caller can choose
  // a track's codec from them, as is done for mix below.
  check(transceivers[0]->Receiver()->GetParameters().Codecs, audio);
  check(transceivers[1]->Receiver()->GetParameters().Codecs, video);

  // The announced SSRCs have tracks already, RTX paired; no packet set a
  // payload type yet.
  struct Announced {
    // An rtx of 0 stands for no RTX stream, as for the microphone; the camera has a pair.
    uint32_t ssrc, rtx;
    std::string track;
  } announced[] = {{1867316467, 0, "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9"},
                   {3735928559, 4027431614, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}};
  for (size_t i = 0; i < 2; i++) {
    auto track = transceivers[i]->Receiver()->Track();
    ASSERT_TRUE(track) << i;
    EXPECT_EQ(transceivers[i]->Receiver()->Tracks().size(), 1u) << "the RTX SSRC is no track of its own";
    EXPECT_EQ(track->SSRC(), announced[i].ssrc);
    EXPECT_EQ(track->RtxSSRC(), announced[i].rtx);
    EXPECT_EQ(track->ID(), announced[i].track);
    EXPECT_EQ(track->StreamID(), "8c2f1e0a-4b3d-4c6e-9f7a-1b2c3d4e5f60");
    EXPECT_EQ(track->Mid(), transceivers[i]->Mid());
    EXPECT_FALSE(track->PayloadType());
    RTPParameters p = transceivers[i]->Receiver()->GetParameters();
    ASSERT_EQ(p.Encodings.size(), 1u);
    EXPECT_EQ(p.Encodings[0].SSRC, announced[i].ssrc);
    EXPECT_EQ(p.Encodings[0].RtxSSRC, announced[i].rtx);
  }

  // The answer carries exactly what the transceivers reported, the
  // transport-wide extension only where we send.
  auto mix = NewTrackLocalStaticRTP(transceivers[0]->Receiver()->GetParameters().Codecs[0].Capability, "mix", "sfu");
  ASSERT_TRUE(mix.ok());
  // Attaching to audio makes that section a sending one while video remains receive-only, which
  // the extension check below relies on.
  ASSERT_TRUE(pc->AddTrackToTransceiver(*mix, transceivers[0]).ok());
  auto answer = pc->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  auto a = sdp::Parse(answer->sdp);
  ASSERT_TRUE(a.ok());
  for (size_t i = 0; i < 2; i++) {
    std::vector<RTPCodecParameters> in_answer;
    // Converting the parsed SDP codecs into RTPCodecParameters lets the same check run on the
    // answer's text and on what the receivers reported earlier.
    for (const auto& c : a->media[i].codecs().codecs()) in_answer.push_back(FromSdpCodec(transceivers[i]->Kind(), c));
    check(in_answer, i == 0 ? audio : video);
  }
  EXPECT_FALSE(a->media[1].attributes().ExtmapId(interceptor::kTransportCCURI)) << "we do not send video";
  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  // Applying the answer must not alter the codecs that were reported before it.
  check(transceivers[1]->Receiver()->GetParameters().Codecs, video);

  // A renegotiation that announces another microphone SSRC and is rolled back
  // leaves the tracks as they were.
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, Replace(offer, "a=ssrc:1867316467", "a=ssrc:1867316468")}));
  // While the new offer is pending, SSRC 1867316468 gets a track beside the existing one; the
  // rollback below takes away just that addition.
  EXPECT_EQ(transceivers[0]->Receiver()->Tracks().size(), 2u);
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kRollback, ""}));
  ASSERT_EQ(transceivers[0]->Receiver()->Tracks().size(), 1u);
  EXPECT_EQ(transceivers[0]->Receiver()->Track()->SSRC(), 1867316467u);
}

// The number of tracks made from announcements is capped, so that a long list of SSRCs in an offer
// cannot create as many tracks. The offer is still accepted and the surplus ignored.
TEST_F(Answer, AnnouncedTracksAreBounded) {
  auto pc = Make();
  ASSERT_TRUE(pc);
  std::string many;
  // Runs from 1000 to 1499, which puts 500 SSRCs ahead of the offer's own. The first 16 in order
  // of appearance are expected to get tracks, beginning with 1000.
  for (uint32_t ssrc = 1000; ssrc < 1500; ssrc++) many += "a=ssrc:" + std::to_string(ssrc) + " cname:x\r\n";
  ASSERT_FALSE(pc->SetRemoteDescription(
      {SdpType::kOffer, Replace(ReadFixture("aiortc_offer.sdp"), "a=ssrc:1867316467", many + "a=ssrc:1867316467")}));
  auto tracks = pc->GetTransceivers().at(0)->Receiver()->Tracks();
  EXPECT_EQ(tracks.size(), 16u);
  EXPECT_EQ(tracks.front()->SSRC(), 1000u);
}

// The engine knows Opus alone, so the video section shares no codec with it. An answer must keep
// as many sections as the offer, so video stays in its place with its mid but gets port 0 and
// leaves the bundle group, which shrinks to 0 and 2.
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

// The bad descriptions go one after another to the same connection, so each refusal must leave its
// state untouched. The last case depends on this, as its message names the stable state, and so
// does the good offer applied afterwards.
TEST_F(Answer, RefusesBadOffersAndStaysUsable) {
  const std::string good = ReadFixture("aiortc_offer.sdp");
  // Removes the lines that start with prefix. getline strips the newline but leaves the carriage
  // return, so appending a newline restores the original line ends.
  auto without = [&](std::string_view prefix) {
    std::string out;
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) out += line + "\n";
    }
    return out;
  };
  // Every line that starts with prefix becomes `line`.
  auto with = [&](std::string_view prefix, const std::string& line) {
    std::string out;
    std::istringstream in(good);
    // The replacement is given without a line end and needs its carriage return added, whereas an
    // untouched line still carries its own. The newline is appended to both.
    for (std::string l; std::getline(in, l);) out += (l.rfind(prefix, 0) == 0 ? line + "\r" : l) + "\n";
    return out;
  };
  // The type is part of a case because the last one uses a valid SDP that is wrong only for being
  // an answer when no offer of ours is out.
  struct Case {
    const char* name;
    std::string sdp;
    SdpType type;
    const char* error;  // a part of the message
  } cases[] = {
      {"not sdp", "hello", SdpType::kOffer, "parse remote description"},
      {"no fingerprint", without("a=fingerprint"), SdpType::kOffer, "fingerprint"},
      {"no ice credentials", without("a=ice-ufrag"), SdpType::kOffer, "ICE credentials"},
      // Credentials that ICE would refuse once our answer starts it.
      {"an ice-ufrag outside the ICE characters", with("a=ice-ufrag:", "a=ice-ufrag:8HhP-"), SdpType::kOffer,
       "invalid remote ice-ufrag"},
      {"a short ice-pwd", with("a=ice-pwd:", "a=ice-pwd:short"), SdpType::kOffer, "invalid remote ice-pwd"},
      {"no mid", without("a=mid"), SdpType::kOffer, "a=mid"},
      {"an answer without our offer", good, SdpType::kAnswer, "in state stable"},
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

  // The same connection takes a valid offer after the refusals, and from here on it has the remote
  // description that candidates need.
  ASSERT_FALSE(pc->SetRemoteDescription({SdpType::kOffer, good}));
  EXPECT_TRUE(pc->CreateAnswer().ok());
  // A browser's hidden address is no error; it is counted.
  EXPECT_FALSE(pc->AddIceCandidate(R"({"candidate":"candidate:2 1 udp 1 0c1d2e3f-aaaa.local 9 typ host"})"));
  EXPECT_EQ(pc->GetStats().transport.RemoteMdnsCandidatesIgnored, 1u);
  EXPECT_FALSE(pc->AddIceCandidate(R"({"candidate":"","sdpMid":"0"})")) << "end of candidates";

  // Closing twice must do no harm. After it even the valid offer is refused, with an error that
  // callers can tell apart as ErrConnectionClosed.
  pc->Close();
  pc->Close();
  EXPECT_TRUE(pc->SetRemoteDescription({SdpType::kOffer, good}).Is(ErrConnectionClosed));
  EXPECT_TRUE(pc->WriteRTCP({}).Is(ErrConnectionClosed));
}

}  // namespace
}  // namespace webrtc
