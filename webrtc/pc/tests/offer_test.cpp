// Two of our own peer connections on 127.0.0.1, one offering and one
// answering: what the offer says, media and data both ways, renegotiation from
// either side, and descriptions that must change nothing (rollback).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "webrtc/pc/peer_connection.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

// Tries pred every 10 ms and once more after the deadline, so a condition that came true during
// the last sleep still counts. pred runs on the calling thread and may have side effects: several
// tests send a packet in each try.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::shared_ptr<TrackLocalStaticRTP> Track(const char* mime, uint32_t clock, uint16_t channels, const char* id) {
  auto t = NewTrackLocalStaticRTP({mime, clock, channels, "", {}}, id, "stream");
  EXPECT_TRUE(t.ok());
  // A failure is recorded here and null returned, because ASSERT cannot be used in a function that
  // returns a value.
  return t.ok() ? *t : nullptr;
}

// Packets a track received, by mid.
struct Received {
  // Guards both containers: the handlers fill them while the test body reads from its own thread.
  std::mutex mu;
  std::map<std::string, int> by_mid;
  std::vector<std::shared_ptr<TrackRemote>> tracks;
  int count(const std::string& mid) {
    std::lock_guard lock(mu);
    // The lookup inserts a zero for a mid that has had no packet yet, so even this read changes
    // the map and needs the lock.
    return by_mid[mid];
  }
  // The handlers keep a pointer to this object, so the connection has to be closed and its loop
  // flushed before the object goes away. Call it before negotiating, or tracks may be announced
  // with nobody listening.
  void Watch(PeerConnection& pc) {
    pc.OnTrack([this](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
      {
        std::lock_guard lock(mu);
        tracks.push_back(track);
      }
      // The mid is copied out so that the packet handler need not capture the track; a track whose
      // own handler owned it would never be freed.
      std::string mid = track->Mid();
      track->OnPacket([this, mid](rtp::Packet&, interceptor::Attributes&) {
        std::lock_guard lock(mu);
        by_mid[mid]++;
      });
    });
  }
};

// Fixture with one loop for each side, so the two peers run on different threads while the test
// body calls them from a third. Members are destroyed in reverse order: made_ lets go of its
// connections before the loops they run on are gone.
class OwnPeers : public ::testing::Test {
 protected:
  std::shared_ptr<PeerConnection> Make(loop::MediaLoop& loop, const std::function<void(SettingEngine&)>& tweak = {}) {
    auto engine = std::make_shared<MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    EXPECT_FALSE(engine->RegisterSimulcastExtensions());
    SettingEngine settings;
    settings.AddLocalAddress("127.0.0.1");
    settings.SetIPFilter([](std::string_view) { return false; });
    // The tweak comes after the common settings, so it can override them, and before API receives
    // them.
    if (tweak) tweak(settings);
    API api(engine, nullptr, settings);
    auto pc = api.NewPeerConnection(loop, {});
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    if (!pc.ok()) return nullptr;
    // Kept so that Finish can close it even when the test body left early. This is also a second
    // owner, which matters to a test that wants the last reference dropped elsewhere.
    made_.push_back(*pc);
    return *pc;
  }
  void TearDown() override { Finish(); }

  // Closes every connection and lets the loops run what Close posted, so that
  // no callback reaches a test body's locals after it returned.
  void Finish() {
    // Runs twice in tests that have a Finisher, once from it and once from TearDown, so closing a
    // closed connection has to be harmless.
    for (auto& pc : made_) pc->Close();
    // One flush runs only what was queued before it. A task may post another one, to its own loop
    // or to the other, and that lands behind the flush; three rounds over both loops let such
    // short chains run out.
    for (int i = 0; i < 3; i++) {
      for (loop::MediaLoop* loop : {&offer_loop_, &answer_loop_}) {
        std::promise<void> flushed;
        loop->Post([&] { flushed.set_value(); });
        // Blocks until the loop reaches the task, so Finish must be called from a thread that is
        // neither loop.
        flushed.get_future().wait();
      }
    }
  }
  // Runs Finish when a test body leaves, early or not.
  struct Finisher {
    OwnPeers* fixture;
    // Locals are destroyed in reverse order, so declare a Finisher after whatever the callbacks
    // refer to. TearDown alone would be too late: it runs when the body's locals are already gone.
    ~Finisher() { fixture->Finish(); }
  };

  // Sets a description made by pc and returns it with every candidate.
  static SessionDescription SetLocalAndGather(PeerConnection& pc, const SessionDescription& d) {
    std::promise<void> gathered;
    auto done = gathered.get_future();
    // Installed before the description is set, because setting it starts gathering, which on
    // loopback may be over almost at once. A handler set afterwards could miss the event and the
    // wait would run into its 5 s limit.
    pc.OnGatheringComplete([&gathered] { gathered.set_value(); });
    EXPECT_FALSE(pc.SetLocalDescription(d));
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // Read back instead of returning d, since d was written before any candidate was known.
    auto local = pc.LocalDescription();
    EXPECT_TRUE(local);
    return local ? *local : SessionDescription{};
  }

  // One full offer/answer; before_answer runs once the answerer has the offer.
  static void Negotiate(PeerConnection& offerer, PeerConnection& answerer,
                        const std::function<void()>& before_answer = {}) {
    auto offer = offerer.CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    // Waits for the complete candidate list, so the whole exchange is two descriptions and the
    // tests never pass single candidates across.
    SessionDescription sent = SetLocalAndGather(offerer, *offer);
    ASSERT_EQ(sent.type, SdpType::kOffer);
    EXPECT_EQ(offerer.GetSignalingState(), SignalingState::kHaveLocalOffer);
    ASSERT_FALSE(answerer.SetRemoteDescription(sent));
    EXPECT_EQ(answerer.GetSignalingState(), SignalingState::kHaveRemoteOffer);
    // At this point the offer has given the answerer its transceivers, but the answer is not
    // written yet. Tracks and channels added here are therefore taken into account by the answer.
    if (before_answer) before_answer();
    auto answer = answerer.CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    SessionDescription back = SetLocalAndGather(answerer, *answer);
    // A failed ASSERT in here or in before_answer leaves only that function, not the test, so
    // callers check the state they rely on again.
    ASSERT_FALSE(offerer.SetRemoteDescription(back));
    EXPECT_EQ(offerer.GetSignalingState(), SignalingState::kStable);
    EXPECT_EQ(answerer.GetSignalingState(), SignalingState::kStable);
  }

  static void Send(TrackLocalStaticRTP& track, int n, uint16_t& seq) {
    for (int i = 0; i < n; i++) {
      rtp::Header h;
      // The caller keeps seq, so numbering goes on over many calls. It is raised before the
      // timestamp is computed: starting at 1, the first packet has sequence number 1 and timestamp
      // 2 * 960 = 1920.
      h.sequence_number = seq++;
      h.timestamp = seq * 960u;
      const uint8_t payload[] = {0x90, 0x80, 0x01, 0x02, 0x03, 0x04};
      ASSERT_FALSE(track.WriteRTP(h, payload));
    }
  }

  loop::MediaLoop offer_loop_{"pc-offerer"};
  loop::MediaLoop answer_loop_{"pc-answerer"};
  std::vector<std::shared_ptr<PeerConnection>> made_;
};

// Reads one offer in detail: audio that sends and receives, video that only receives, and data. It
// then walks through the calls that the signaling state must refuse, and the rollback that leads
// back to stable.
TEST_F(OwnPeers, OfferCarriesEveryTransceiverCodecAndTheDataMline) {
  auto pc = Make(offer_loop_);
  ASSERT_TRUE(pc);
  auto mic = Track("audio/opus", 48000, 2, "mic");
  auto audio = pc->AddTransceiverFromTrack(mic);
  ASSERT_TRUE(audio.ok()) << audio.error().message();
  auto video = pc->AddTransceiverFromKind(MediaKind::kVideo, {TransceiverDirection::kRecvOnly});
  ASSERT_TRUE(video.ok());
  DataChannelInit unordered;
  unordered.ordered = false;
  unordered.max_retransmits = 0;
  ASSERT_TRUE(pc->CreateDataChannel("first", unordered).ok());
  // Two channels need only one application m-line, as they share one SCTP association; the offer
  // below has three m-lines, not four.
  ASSERT_TRUE(pc->CreateDataChannel("second", unordered).ok());
  // Mids are handed out when a transceiver is made, before any offer exists. The data m-line takes
  // the next one, "2".
  EXPECT_EQ((*audio)->Mid(), "0");
  EXPECT_EQ((*video)->Mid(), "1");
  EXPECT_TRUE(pc->NeedsNegotiation());

  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  EXPECT_EQ(offer->type, SdpType::kOffer);
  auto o = sdp::Parse(offer->sdp);
  ASSERT_TRUE(o.ok()) << o.error().message();
  ASSERT_EQ(o->media.size(), 3u);
  ASSERT_NE(o->BundleGroup(), nullptr);
  EXPECT_EQ(o->BundleGroup()->ids, (std::vector<std::string>{"0", "1", "2"}));
  // The connections were given no certificate, so they use the one shared by the process, and the
  // expected fingerprint can be taken from there.
  auto cert = dtls::Certificate::ProcessWide();
  ASSERT_TRUE(cert.ok());
  for (const auto& m : o->media) {
    EXPECT_EQ(o->SetupOf(m), sdp::Setup::kActpass) << m.media;
    ASSERT_EQ(o->FingerprintsOf(m).size(), 1u);
    EXPECT_EQ(o->FingerprintsOf(m)[0]->algorithm(), "sha-256");
    EXPECT_EQ(o->FingerprintsOf(m)[0]->value(), (*cert)->fingerprint().value);
    EXPECT_TRUE(o->IceUfragOf(m) && o->IcePwdOf(m));
  }
  const auto& a = o->media[0];
  EXPECT_EQ(a.media, "audio");
  EXPECT_EQ(o->DirectionOf(a), sdp::Direction::kSendRecv);
  EXPECT_TRUE(a.attributes().rtcp_mux() && a.attributes().rtcp_rsize());
  ASSERT_NE(a.codecs().Find(111), nullptr);
  EXPECT_EQ(a.codecs().Find(111)->name, "opus");
  EXPECT_EQ(a.codecs().size(), 4u) << "every audio codec of the engine";
  ASSERT_NE(a.attributes().msid(), nullptr);
  EXPECT_EQ(a.attributes().msid()->track(), "mic");
  ASSERT_EQ(a.attributes().Ssrcs().size(), 1u) << "no RTX for audio";
  // The SSRC announced in the offer has to be the one the sender really uses, or the receiver
  // could not tie packets to this m-line by SSRC.
  EXPECT_EQ(a.attributes().Ssrcs()[0], (*audio)->Sender()->GetParameters().Encodings[0].SSRC);
  EXPECT_TRUE(a.attributes().ExtmapId(kMidURI));

  const auto& v = o->media[1];
  EXPECT_EQ(o->DirectionOf(v), sdp::Direction::kRecvOnly);
  ASSERT_NE(v.codecs().Find(96), nullptr);
  EXPECT_EQ(v.codecs().RtxFor(96)->payload_type, 97);
  EXPECT_FALSE(v.codecs().Find(96)->feedback.empty());
  EXPECT_TRUE(v.attributes().Ssrcs().empty()) << "receive-only sends nothing";
  // Bundled m-lines arrive over one transport, and the mid extension is read to find out which
  // m-line a packet belongs to. Its ID must therefore mean the same on every line.
  EXPECT_EQ(v.attributes().ExtmapId(kMidURI), a.attributes().ExtmapId(kMidURI)) << "one ID per URI in the bundle";
  EXPECT_TRUE(v.attributes().ExtmapId(kRepairedRtpStreamIdURI));

  const auto& d = o->media[2];
  EXPECT_EQ(d.media, "application");
  EXPECT_EQ(d.attributes().mid(), "2");
  EXPECT_EQ(d.attributes().sctp_port(), 5000);
  EXPECT_TRUE(d.attributes().max_message_size());

  // Out of order: no answer is pending, so none can be created or taken.
  EXPECT_FALSE(pc->CreateAnswer().ok());
  // The text is our own valid offer under the wrong type, so it is the signaling state that
  // refuses it and not the parser.
  base::Error err = pc->SetRemoteDescription({SdpType::kAnswer, offer->sdp});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("in state stable"), std::string::npos) << err.message();
  EXPECT_TRUE(pc->SetLocalDescription({SdpType::kRollback, ""}));

  // An explicit rollback of our unanswered offer returns to stable, and the
  // next offer works from there.
  ASSERT_FALSE(pc->SetLocalDescription(*offer));
  EXPECT_EQ(pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_TRUE(pc->SetRemoteDescription({SdpType::kOffer, offer->sdp})) << "glare is refused";
  EXPECT_TRUE(pc->SetRemoteDescription({SdpType::kRollback, ""})) << "no remote offer to roll back";
  // This also shows that the two refused calls above left the local offer pending: in stable a
  // rollback is an error, as seen before the offer was set.
  ASSERT_FALSE(pc->SetLocalDescription({SdpType::kRollback, ""}));
  EXPECT_EQ(pc->GetSignalingState(), SignalingState::kStable);
  // There was no earlier negotiation to go back to, so no local description remains. The
  // transceivers stay, because the application made them and not the offer.
  EXPECT_FALSE(pc->LocalDescription());
  EXPECT_EQ(pc->GetTransceivers().size(), 2u);
  auto again = pc->CreateOffer();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(pc->SetLocalDescription(*again));
}

// AddTrack makes a send-receive m-line where no transceiver is free, except
// while a remote offer waits for the answer.
TEST_F(OwnPeers, AddTrackMakesAnMlineOnlyWhereAnOfferCanCarryIt) {
  auto offerer = Make(offer_loop_);
  auto answerer = Make(answer_loop_);
  ASSERT_TRUE(offerer && answerer);
  auto mic = Track("audio/opus", 48000, 2, "mic");
  auto sender = offerer->AddTrack(mic);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  ASSERT_EQ(offerer->GetTransceivers().size(), 1u);
  EXPECT_EQ(offerer->GetTransceivers()[0]->Sender(), *sender);
  EXPECT_EQ(offerer->GetTransceivers()[0]->Direction(), TransceiverDirection::kSendRecv);
  EXPECT_TRUE(offerer->NeedsNegotiation());
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto o = sdp::Parse(offer->sdp);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->media.size(), 1u);
  EXPECT_EQ(o->DirectionOf(o->media[0]), sdp::Direction::kSendRecv);
  ASSERT_NE(o->media[0].attributes().msid(), nullptr);
  EXPECT_EQ(o->media[0].attributes().msid()->track(), "mic");

  // The answerer's only audio line takes one track; a second has no place.
  ASSERT_FALSE(answerer->SetRemoteDescription(*offer));
  // The offer created one audio transceiver here and this track takes its sender. The next track
  // would need an m-line of its own, which an answer cannot add to those offered, so the call
  // fails and leaves no transceiver behind.
  EXPECT_TRUE(answerer->AddTrack(Track("audio/opus", 48000, 2, "first")).ok());
  auto second = answerer->AddTrack(Track("audio/opus", 48000, 2, "second"));
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("no free audio transceiver"), std::string::npos);
  EXPECT_EQ(answerer->GetTransceivers().size(), 1u);
}

// A link between two SFUs: the viewer offers receive-only video and a state
// channel; the publisher's side answers as DTLS client, with a sender on every
// offered line whose codec it read from the transceiver before answering.
TEST_F(OwnPeers, LinkAnswerWithSendersOnEveryOfferedLine) {
  auto viewer = Make(offer_loop_);
  auto publisher = Make(answer_loop_, [](SettingEngine& s) { s.SetAnsweringDTLSRole(dtls::Role::kClient); });
  ASSERT_TRUE(viewer && publisher);
  Received at_viewer;
  std::mutex mu;
  std::vector<std::string> states;
  Finisher finisher{this};
  at_viewer.Watch(*viewer);
  for (int i = 0; i < 2; i++) {
    // These two become mids "0" and "1", the keys used for counting packets below.
    ASSERT_TRUE(viewer->AddTransceiverFromKind(MediaKind::kVideo, {TransceiverDirection::kRecvOnly}).ok());
  }
  auto state = viewer->CreateDataChannel("data_state_dch");
  ASSERT_TRUE(state.ok());
  // The channel stores this handler, so a strong pointer in it would make the channel keep itself
  // alive.
  std::weak_ptr<DataChannel> weak_state = *state;
  (*state)->OnOpen([weak_state] {
    const std::string msg = R"({"video_state":true,"content_state":false})";
    // Sending bytes makes the message binary even though it holds text, which is why the publisher
    // expects "binary" in the recorded state.
    if (auto c = weak_state.lock()) (void)c->Send({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  });
  publisher->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([&, label = ch->label()](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      states.push_back(label + (m.is_string ? " text " : " binary ") + std::string(m.text()));
    });
  });

  std::vector<std::shared_ptr<TrackLocalStaticRTP>> tracks;
  Negotiate(*viewer, *publisher, [&] {
    for (const auto& tr : publisher->GetTransceivers()) {
      // The codecs must be readable as soon as the offer is set, since the track is built from the
      // first one. Its payload type is the offer's 96.
      auto codecs = tr->Receiver()->GetParameters().Codecs;
      ASSERT_FALSE(codecs.empty()) << "mid " << tr->Mid() << " has no codec before the answer";
      EXPECT_EQ(codecs.front().Capability.MimeType, "video/VP8");
      EXPECT_EQ(codecs.front().PayloadType, 96);
      auto track = NewTrackLocalStaticRTP(codecs.front().Capability, "", "lumoVideo");
      ASSERT_TRUE(track.ok());
      // The line was offered receive-only, so a sender on this side turns the answer for it into
      // send-only, as checked below.
      auto sender = publisher->AddTrackToTransceiver(*track, tr);
      ASSERT_TRUE(sender.ok()) << sender.error().message();
      ASSERT_EQ((*sender)->GetParameters().Encodings.size(), 1u);
      tracks.push_back(*track);
    }
  });
  // An ASSERT in the lambda returns from the lambda alone, so the count is checked again before
  // tracks[0] and tracks[1] are used.
  ASSERT_EQ(tracks.size(), 2u);
  auto answer = sdp::Parse(publisher->LocalDescription()->sdp);
  ASSERT_TRUE(answer.ok());
  for (const auto& m : answer->media) {
    // Holds for the data m-line as well: a DTLS client answers the offered actpass with active.
    EXPECT_EQ(answer->SetupOf(m), sdp::Setup::kActive) << m.media;
    if (m.media == "video") {
      EXPECT_EQ(answer->DirectionOf(m), sdp::Direction::kSendOnly);
    }
  }
  uint16_t seq[2] = {1, 1};
  // Packets written before the transport is up may never arrive, so each try sends one more on
  // both tracks until five have come through on each mid.
  ASSERT_TRUE(PollUntil([&] {
    Send(*tracks[0], 1, seq[0]);
    Send(*tracks[1], 1, seq[1]);
    return at_viewer.count("0") >= 5 && at_viewer.count("1") >= 5;
  })) << "video over the link: " << at_viewer.count("0") << " / " << at_viewer.count("1");
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu);
    // Compares the whole list, so a message delivered twice fails as well.
    return states == std::vector<std::string>{R"(data_state_dch binary {"video_state":true,"content_state":false})"};
  }));
  // In WebRTC the DTLS client takes even stream IDs for its channels and the server odd ones. The
  // publisher answered as client, which leaves odd IDs to the viewer.
  EXPECT_EQ((*state)->id() % 2, 1) << "the offering viewer is DTLS server";
}

// Media and data both ways with us offering, then a renegotiation from each
// side; bad second offers change nothing and the connection works on.
TEST_F(OwnPeers, BothRolesConnectRenegotiateAndSurviveBadOffers) {
  auto offerer = Make(offer_loop_);
  auto answerer = Make(answer_loop_);
  ASSERT_TRUE(offerer && answerer);
  Received at_offerer, at_answerer;
  std::mutex mu;
  std::vector<std::string> at_answerer_text;
  std::vector<std::string> at_offerer_text;
  Finisher finisher{this};
  at_offerer.Watch(*offerer);
  at_answerer.Watch(*answerer);
  std::atomic<bool> ice_controlling_connected{false};
  offerer->OnICEConnectionStateChange([&](IceConnectionState s) {
    if (s == IceConnectionState::kConnected) ice_controlling_connected = true;
  });

  auto mic = Track("audio/opus", 48000, 2, "mic");
  ASSERT_TRUE(offerer->AddTransceiverFromTrack(mic).ok());
  ASSERT_TRUE(offerer->AddTransceiverFromKind(MediaKind::kVideo, {TransceiverDirection::kRecvOnly}).ok());
  DataChannelInit negotiated;
  // A negotiated channel is not announced in-band: both sides create it themselves with the same
  // ID, 7. The answerer's OnDataChannel therefore sees only "inband", and "fixed" gets its own
  // handler further down.
  negotiated.negotiated = true;
  negotiated.id = 7;
  auto fixed = offerer->CreateDataChannel("fixed", negotiated);
  ASSERT_TRUE(fixed.ok());
  auto inband = offerer->CreateDataChannel("inband");
  ASSERT_TRUE(inband.ok());

  std::shared_ptr<DataChannel> fixed_remote;
  answerer->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnMessage([&, weak](const sctp::DataChannelMessage& m) {
      {
        // The lock ends before the echo is sent, so the mutex is never held during a call into the
        // connection.
        std::lock_guard lock(mu);
        at_answerer_text.push_back(std::string(m.is_string ? "text:" : "binary:") + std::string(m.text()));
      }
      if (auto c = weak.lock()) (void)c->SendText("echo " + std::string(m.text()));
    });
  });
  (*inband)->OnMessage([&](const sctp::DataChannelMessage& m) {
    std::lock_guard lock(mu);
    at_offerer_text.push_back(std::string(m.text()));
  });

  auto cam = Track("video/VP8", 90000, 0, "cam");
  auto answer_mic = Track("audio/opus", 48000, 2, "answer-mic");
  Negotiate(*offerer, *answerer, [&] {
    // The answerer's half of the channel is made before the answer, hence before any data can
    // flow, so its handler is in place for the first message.
    auto f = answerer->CreateDataChannel("fixed", negotiated);
    ASSERT_TRUE(f.ok()) << f.error().message();
    fixed_remote = *f;
    fixed_remote->OnMessage([&](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      at_answerer_text.push_back("fixed:" + std::string(m.text()));
    });
    ASSERT_TRUE(answerer->AddTrack(answer_mic).ok());
    // Still two: the track went onto the offered audio line instead of getting a transceiver of
    // its own.
    ASSERT_EQ(answerer->GetTransceivers().size(), 2u);
  });
  ASSERT_TRUE(PollUntil([&] {
    return offerer->ConnectionState() == PeerConnectionState::kConnected &&
           answerer->ConnectionState() == PeerConnectionState::kConnected;
  })) << ToString(offerer->ConnectionState()) << " / " << ToString(answerer->ConnectionState());
  EXPECT_TRUE(ice_controlling_connected.load());

  // In-band: our answerer takes DTLS server (passive), so the offerer's
  // channel, made before the roles were known, moved to an even stream.
  ASSERT_TRUE(PollUntil([&] { return (*inband)->ready_state() == sctp::DataChannelState::kOpen; }));
  EXPECT_EQ((*inband)->id() % 2, 0) << "the offerer is DTLS client";
  ASSERT_TRUE(PollUntil([&] { return (*fixed)->ready_state() == sctp::DataChannelState::kOpen; }));
  ASSERT_FALSE((*inband)->SendText("hi"));
  const uint8_t blob[] = {'b', 'i', 'n'};
  ASSERT_FALSE((*inband)->Send(blob));
  ASSERT_FALSE((*fixed)->SendText("pre"));
  // The answerer gets "text:hi", "binary:bin" and "fixed:pre". The offerer gets two messages,
  // because only the in-band handler echoes.
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu);
    return at_answerer_text.size() == 3 && at_offerer_text.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    // Searched for instead of compared in order: messages on different channels travel on separate
    // streams and may overtake each other.
    EXPECT_NE(std::find(at_answerer_text.begin(), at_answerer_text.end(), "text:hi"), at_answerer_text.end());
    EXPECT_NE(std::find(at_answerer_text.begin(), at_answerer_text.end(), "binary:bin"), at_answerer_text.end());
    EXPECT_NE(std::find(at_answerer_text.begin(), at_answerer_text.end(), "fixed:pre"), at_answerer_text.end());
  }

  uint16_t seq_a = 1, seq_b = 1, seq_c = 1;
  ASSERT_TRUE(PollUntil([&] {
    Send(*mic, 1, seq_a);
    Send(*answer_mic, 1, seq_b);
    return at_answerer.count("0") >= 5 && at_offerer.count("0") >= 5;
  })) << "audio both ways: " << at_answerer.count("0") << " / " << at_offerer.count("0");
  // Snapshot of the stable state. The transceivers and the sender are compared as pointers later,
  // so replacing one by an equal new object would be noticed.
  const auto answerer_transceivers = answerer->GetTransceivers();
  const auto answerer_sender = answerer_transceivers[0]->Sender();
  ASSERT_TRUE(answerer->RemoteDescription() && answerer->LocalDescription());
  const std::string stable_remote = answerer->RemoteDescription()->sdp;
  const std::string stable_local = answerer->LocalDescription()->sdp;

  // Bad second offers: each leaves the answerer as it was.
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer.ok());
  // Changes the first occurrence only and returns the text as it was when nothing is found.
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // The searched text is 22 characters long, so this is the position of the first hex digit.
  // Swapping that digit for another keeps the fingerprint well formed, and only its value differs.
  auto fp_at = offer->sdp.find("a=fingerprint:sha-256 ") + 22;
  std::string spoiled_fp = offer->sdp;
  spoiled_fp[fp_at] = spoiled_fp[fp_at] == '0' ? '1' : '0';
  std::string rejected_audio_without_codec = offer->sdp;
  {
    auto o = sdp::Parse(offer->sdp);
    ASSERT_TRUE(o.ok());
    // Formats and codec attributes are emptied together so that the one codec added below is the
    // only one left on the audio line, and the engine does not know it.
    o->media[0].SetFormats({});
    o->media[0].EditAttributes([](sdp::AttributeList& a) {
      a.Remove("rtpmap");
      a.Remove("fmtp");
      a.Remove("rtcp-fb");
    });
    o->media[0].AddCodec(sdp::Codec{98, "L16", 8000, "", "", {}, std::nullopt, std::nullopt});
    rejected_audio_without_codec = o->Marshal();
  }
  std::string missing_mline;
  {
    auto o = sdp::Parse(offer->sdp);
    ASSERT_TRUE(o.ok());
    // Takes out the video m-line in the middle, so mid "1" disappears while "0" and "2" are still
    // there.
    o->media.erase(o->media.begin() + 1);
    missing_mline = o->Marshal();
  }
  const struct {
    const char* name;
    std::string sdp;
    const char* error;
  } bad[] = {
      {"fingerprint changed", spoiled_fp, "fingerprint changed"},
      {"kind of an m-line changed", replace(offer->sdp, "m=video", "m=audio"), "changed its kind"},
      {"data m-line became media", replace(offer->sdp, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                           "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
       "changed its kind"},
      {"no codec in common", rejected_audio_without_codec, "no codec in common"},
      {"m-line missing", missing_mline, "missing"},
      {"unparsable", "v=0\r\nm=nonsense\r\n", "parse remote description"},
  };
  // The bad offers go to the same answerer one after another, so anything that one left behind
  // would also upset the checks of the next.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    base::Error e = answerer->SetRemoteDescription({SdpType::kOffer, c.sdp});
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    EXPECT_EQ(answerer->GetSignalingState(), SignalingState::kStable);
    EXPECT_EQ(answerer->GetTransceivers(), answerer_transceivers);
    EXPECT_EQ(answerer->GetTransceivers()[0]->Sender(), answerer_sender);
    ASSERT_TRUE(answerer->RemoteDescription());
    // The error alone does not prove that nothing was stored, so both descriptions are compared
    // with the snapshot, and CreateAnswer must fail because no offer is pending.
    EXPECT_EQ(answerer->RemoteDescription()->type, SdpType::kOffer);
    EXPECT_EQ(answerer->RemoteDescription()->sdp, stable_remote);
    EXPECT_EQ(answerer->LocalDescription()->sdp, stable_local);
    EXPECT_FALSE(answerer->CreateAnswer().ok()) << "no offer pending";
  }
  // An explicit rollback of a remote offer does the same, and brings back
  // both descriptions of the stable state.
  const std::string pending = replace(offer->sdp, "a=msid-semantic", "a=x-pending\r\na=msid-semantic");
  // replace returns its input when the searched line is absent. The rollback test would then pass
  // without two different texts, so the difference is checked first. The added attribute is
  // unknown and changes nothing in the meaning.
  ASSERT_NE(pending, offer->sdp);
  ASSERT_FALSE(answerer->SetRemoteDescription({SdpType::kOffer, pending}));
  EXPECT_EQ(answerer->RemoteDescription()->sdp, pending);
  ASSERT_FALSE(answerer->SetRemoteDescription({SdpType::kRollback, ""}));
  EXPECT_EQ(answerer->GetSignalingState(), SignalingState::kStable);
  EXPECT_EQ(answerer->GetTransceivers(), answerer_transceivers);
  EXPECT_EQ(answerer->RemoteDescription()->sdp, stable_remote);
  EXPECT_EQ(answerer->LocalDescription()->sdp, stable_local);

  // Renegotiation from the offerer: a new video m-line that it sends on.
  const int audio_before = at_answerer.count("0");
  auto added = offerer->AddTransceiverFromTrack(cam, {TransceiverDirection::kSendOnly});
  ASSERT_TRUE(added.ok());
  // "0" and "1" belong to the first two transceivers and "2" to the data m-line, so a new
  // transceiver gets "3".
  EXPECT_EQ((*added)->Mid(), "3");
  Negotiate(*offerer, *answerer);
  ASSERT_EQ(answerer->GetTransceivers().size(), 3u);
  EXPECT_EQ(answerer->GetTransceivers()[0], answerer_transceivers[0]) << "repeated m-lines keep their transceivers";
  EXPECT_EQ(answerer->GetTransceivers()[0]->Sender(), answerer_sender);
  ASSERT_TRUE(PollUntil([&] {
    Send(*cam, 1, seq_c);
    Send(*mic, 1, seq_a);
    return at_answerer.count("3") >= 5 && at_answerer.count("0") >= audio_before + 5;
  })) << "video on the new m-line: " << at_answerer.count("3");

  // Renegotiation from the answerer, now offering: it sends on the video
  // m-line it only received on, after a local offer it rolled back once.
  auto answer_cam = Track("video/VP8", 90000, 0, "answer-cam");
  // Transceivers keep the order of their m-lines, so index 1 is the video line on which the first
  // offer only received.
  ASSERT_TRUE(answerer->AddTrackToTransceiver(answer_cam, answerer->GetTransceivers()[1]).ok());
  auto tentative = answerer->CreateOffer();
  ASSERT_TRUE(tentative.ok()) << tentative.error().message();
  const std::string answer_before = answerer->LocalDescription()->sdp;
  ASSERT_FALSE(answerer->SetLocalDescription(*tentative));
  EXPECT_EQ(answerer->LocalDescription()->type, SdpType::kOffer);
  ASSERT_FALSE(answerer->SetLocalDescription({SdpType::kRollback, ""}));
  // A rollback goes back to the description of the last completed negotiation, which on this side
  // is an answer, with the same text as before.
  EXPECT_EQ(answerer->LocalDescription()->type, SdpType::kAnswer);
  EXPECT_EQ(answerer->LocalDescription()->sdp, answer_before);
  {
    auto o = sdp::Parse(tentative->sdp);
    ASSERT_TRUE(o.ok());
    // The DTLS roles were settled by the first handshake, yet a new offer still says actpass. The
    // four m-lines are audio, video, data and the video added last.
    EXPECT_EQ(o->SetupOf(o->media[0]), sdp::Setup::kActpass) << "every offer leaves the choice";
    EXPECT_EQ(o->media.size(), 4u);
  }
  Negotiate(*answerer, *offerer);
  ASSERT_TRUE(PollUntil([&] {
    // The numbering goes on from the other track. That is harmless, since this is a different
    // stream and an RTP sequence may start anywhere.
    Send(*answer_cam, 1, seq_b);
    return at_offerer.count("1") >= 5;
  })) << "video from the former answerer: " << at_offerer.count("1");
  EXPECT_EQ(offerer->ConnectionState(), PeerConnectionState::kConnected);
  EXPECT_EQ(answerer->ConnectionState(), PeerConnectionState::kConnected);
}

// Answers that cannot be taken leave our offer pending, untouched; the real
// answer then connects.
TEST_F(OwnPeers, BadAnswersLeaveTheOfferPending) {
  auto offerer = Make(offer_loop_);
  auto answerer = Make(answer_loop_);
  ASSERT_TRUE(offerer && answerer);
  Finisher finisher{this};
  auto audio = offerer->AddTransceiverFromKind(MediaKind::kAudio);
  ASSERT_TRUE(audio.ok());
  auto channel = offerer->CreateDataChannel("data");
  ASSERT_TRUE(channel.ok());
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer.ok());
  // The steps of Negotiate are written out here because the answer has to be held back and altered
  // before the offerer sees the real one.
  SessionDescription sent = SetLocalAndGather(*offerer, *offer);
  ASSERT_FALSE(answerer->SetRemoteDescription(sent));
  auto answer = answerer->CreateAnswer();
  ASSERT_TRUE(answer.ok());
  const std::string good = SetLocalAndGather(*answerer, *answer).sdp;

  auto edited = [&](const std::function<void(sdp::SessionDescription&)>& f) {
    // Parses the good answer afresh for each case, so every bad answer has exactly one thing wrong
    // and edits do not add up.
    auto a = sdp::Parse(good);
    EXPECT_TRUE(a.ok());
    f(*a);
    return a->Marshal();
  };
  const struct {
    const char* name;
    std::string sdp;
    const char* error;
  } bad[] = {
      {"actpass", edited([](auto& a) {
         // Only an offer may leave the DTLS role open; an answer has to choose active or passive.
         for (auto& m : a.media) m.EditAttributes([](auto& l) { l.Set("setup", "actpass"); });
       }),
       "setup"},
      {"no fingerprint", edited([](auto& a) {
         for (auto& m : a.media) m.EditAttributes([](auto& l) { l.Remove("fingerprint"); });
       }),
       "fingerprint"},
      {"an m-line short", edited([](auto& a) { a.media.pop_back(); }), "m-lines"},
      {"mids swapped", edited([](auto& a) { std::swap(a.media[0], a.media[1]); }), "does not match"},
      {"no codec of the offer", edited([](auto& a) {
         a.media[0].SetFormats({});
         a.media[0].EditAttributes([](auto& l) {
           l.Remove("rtpmap");
           l.Remove("fmtp");
           l.Remove("rtcp-fb");
         });
         a.media[0].AddCodec(sdp::Codec{98, "L16", 8000, "", "", {}, std::nullopt, std::nullopt});
       }),
       "no codec of the offer"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    base::Error e = offerer->SetRemoteDescription({SdpType::kAnswer, c.sdp});
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    EXPECT_EQ(offerer->GetSignalingState(), SignalingState::kHaveLocalOffer);
    // A refused answer must not be applied in part: there is no remote description, the direction
    // is as it was made, and the transceiver has not been stopped.
    EXPECT_FALSE(offerer->RemoteDescription());
    EXPECT_EQ((*audio)->Direction(), TransceiverDirection::kSendRecv) << "not negotiated yet";
    EXPECT_FALSE((*audio)->Stopped());
  }
  ASSERT_FALSE(offerer->SetRemoteDescription({SdpType::kAnswer, good}));
  EXPECT_EQ(offerer->GetSignalingState(), SignalingState::kStable);
  EXPECT_TRUE(PollUntil([&] { return (*channel)->ready_state() == sctp::DataChannelState::kOpen; }))
      << ToString(offerer->ConnectionState());
  // The answerer added no track, so it answers receive-only, and the offerer's send-receive
  // shrinks to send-only.
  EXPECT_EQ((*audio)->Direction(), TransceiverDirection::kSendOnly) << "the answerer has nothing to send";
}

// A transceiver the offerer stops goes out rejected; the answerer stops its
// side and ends the remote track.
TEST_F(OwnPeers, StoppedTransceiverIsRejectedAndEndsTheRemoteTrack) {
  auto offerer = Make(offer_loop_);
  auto answerer = Make(answer_loop_);
  ASSERT_TRUE(offerer && answerer);
  Received at_answerer;
  std::atomic<bool> ended{false};
  Finisher finisher{this};
  at_answerer.Watch(*answerer);
  auto mic = Track("audio/opus", 48000, 2, "mic");
  auto cam = Track("video/VP8", 90000, 0, "cam");
  auto audio = offerer->AddTransceiverFromTrack(mic, {TransceiverDirection::kSendOnly});
  auto video = offerer->AddTransceiverFromTrack(cam, {TransceiverDirection::kSendOnly});
  ASSERT_TRUE(audio.ok() && video.ok());
  Negotiate(*offerer, *answerer);
  uint16_t seq_a = 1, seq_v = 1;
  // Media has to flow on both lines first, so that the answerer has a live remote video track
  // whose end can be observed.
  ASSERT_TRUE(PollUntil([&] {
    Send(*mic, 1, seq_a);
    Send(*cam, 1, seq_v);
    return at_answerer.count("0") >= 3 && at_answerer.count("1") >= 3;
  }));
  std::shared_ptr<TrackRemote> remote_video;
  {
    // The track handler fills this list under the same lock. The pointer is copied out, so OnEnded
    // can be set without holding it.
    std::lock_guard lock(at_answerer.mu);
    for (auto& t : at_answerer.tracks) {
      if (t->Mid() == "1") remote_video = t;
    }
  }
  ASSERT_TRUE(remote_video);
  remote_video->OnEnded([&] { ended = true; });

  (*video)->Stop();
  // This offer is only read and never set; Negotiate below creates its own.
  auto offer = offerer->CreateOffer();
  ASSERT_TRUE(offer.ok());
  auto o = sdp::Parse(offer->sdp);
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o->media.size(), 2u);
  // Port 0 is how SDP rejects an m-line. The line keeps its place, so the later ones do not shift,
  // but it drops out of the bundle group.
  EXPECT_EQ(o->media[1].port, 0);
  EXPECT_EQ(o->BundleGroup()->ids, (std::vector<std::string>{"0"}));
  Negotiate(*offerer, *answerer);
  EXPECT_TRUE(PollUntil([&] { return ended.load(); }));
  // A stopped transceiver stays in the list, so the indexes still follow the m-lines.
  EXPECT_TRUE(answerer->GetTransceivers()[1]->Stopped());
  EXPECT_FALSE(answerer->GetTransceivers()[0]->Stopped());
  const int audio_before = at_answerer.count("0");
  ASSERT_TRUE(PollUntil([&] {
    Send(*mic, 1, seq_a);
    return at_answerer.count("0") >= audio_before + 3;
  })) << "the remaining m-line keeps flowing";
}

// Channels made where no association can exist yet (a remote offer without a
// data m-line is pending, or the connection runs without one) wait connecting,
// and open once a renegotiation adds the data m-line.
TEST_F(OwnPeers, DataChannelsWaitForTheAssociationARenegotiationStarts) {
  auto offerer = Make(offer_loop_);
  auto answerer = Make(answer_loop_);
  ASSERT_TRUE(offerer && answerer);
  std::mutex mu;
  std::vector<std::string> at_offerer, at_answerer;  // "label:text"
  Finisher finisher{this};
  // The handlers keep references to mu and to the list passed in, so both must outlive the
  // connection's callbacks; the Finisher declared after them takes care of that.
  auto collect = [&mu](PeerConnection& pc, std::vector<std::string>& into) {
    pc.OnDataChannel([&mu, &into](std::shared_ptr<DataChannel> ch) {
      ch->OnMessage([&mu, &into, label = ch->label()](const sctp::DataChannelMessage& m) {
        std::lock_guard lock(mu);
        into.push_back(label + ":" + std::string(m.text()));
      });
    });
  };
  collect(*offerer, at_offerer);
  collect(*answerer, at_answerer);
  auto greet_on_open = [](const std::shared_ptr<DataChannel>& ch) {
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnOpen([weak] {
      if (auto c = weak.lock()) (void)c->SendText("hello from " + c->label());
    });
  };

  // Only audio is offered, so the first negotiation sets up a transport without an SCTP
  // association.
  ASSERT_TRUE(offerer->AddTransceiverFromKind(MediaKind::kAudio).ok());
  std::shared_ptr<DataChannel> early;
  Negotiate(*offerer, *answerer, [&] {
    auto ch = answerer->CreateDataChannel("early");
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    early = *ch;
    greet_on_open(early);
  });
  ASSERT_TRUE(early);
  EXPECT_TRUE(answerer->NeedsNegotiation()) << "the data m-line waits for the answerer's own offer";
  {
    auto local = sdp::Parse(answerer->LocalDescription()->sdp);
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local->media.size(), 1u) << "an answer adds no m-line";
  }
  ASSERT_TRUE(PollUntil([&] {
    return offerer->ConnectionState() == PeerConnectionState::kConnected &&
           answerer->ConnectionState() == PeerConnectionState::kConnected;
  }));
  // A connected transport is not enough for a channel: without a data m-line there is no
  // association to carry it.
  EXPECT_EQ(early->ready_state(), sctp::DataChannelState::kConnecting);

  // Now DTLS is up, still without a data m-line.
  auto late = offerer->CreateDataChannel("late");
  ASSERT_TRUE(late.ok()) << late.error().message();
  // The channel cannot open before the next negotiation, so a handler set after creation is still
  // in time.
  greet_on_open(*late);
  EXPECT_EQ((*late)->ready_state(), sctp::DataChannelState::kConnecting);
  EXPECT_TRUE(offerer->NeedsNegotiation());

  // The answerer's renegotiation adds the data m-line; both sides' channels open.
  Negotiate(*answerer, *offerer);
  EXPECT_FALSE(answerer->NeedsNegotiation());
  ASSERT_TRUE(PollUntil([&] {
    return early->ready_state() == sctp::DataChannelState::kOpen &&
           (*late)->ready_state() == sctp::DataChannelState::kOpen;
  })) << "early " << sctp::ToString(early->ready_state()) << ", late " << sctp::ToString((*late)->ready_state());
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu);
    // The names cross over: "early" was made by the answerer, so its greeting arrives at the
    // offerer, and "late" goes the other way.
    return at_offerer == std::vector<std::string>{"early:hello from early"} &&
           at_answerer == std::vector<std::string>{"late:hello from late"};
  }));
  // The roles come from the first DTLS handshake and not from who offered last, so the IDs keep
  // that parity although the offer for the data m-line went in the opposite direction.
  EXPECT_EQ(early->id() % 2, 1) << "the first answerer is DTLS server";
  EXPECT_EQ((*late)->id() % 2, 0) << "the first offerer is DTLS client";
}

// The last owner may let go of a connection inside one of its own callbacks
// while its loop is stopping: the ICE state change comes from inside a libnice
// signal, the connection state from DTLS inside libnice's receive callback.
// Neither agent nor transport may be freed under libnice (ASan watches).
TEST_F(OwnPeers, LastOwnerLetsGoInsideACallbackWhileTheLoopStops) {
  for (bool in_ice_signal : {true, false}) {
    SCOPED_TRACE(in_ice_signal ? "ice state change" : "connection state change");
    // On the heap and separate from the fixture's loops, because the test stops it and destroys it
    // before the body ends.
    auto loop = std::make_unique<loop::MediaLoop>("pc-let-go");
    auto offerer = Make(offer_loop_);
    // The callback holds the only owner and lets it go.
    auto owner = std::make_shared<std::shared_ptr<PeerConnection>>(Make(*loop));
    ASSERT_TRUE(offerer && *owner);
    // Make stored a second reference, and this connection was the last one made. Without removing
    // it, the callback would not drop the last owner and the test would prove nothing.
    made_.pop_back();
    Finisher finisher{this};
    PeerConnection& answerer = **owner;
    // A weak pointer lets the test see at the end whether the connection is gone without keeping
    // it alive.
    std::weak_ptr<PeerConnection> watch = *owner;
    auto let_go = std::make_shared<std::promise<void>>();
    auto gone = let_go->get_future();
    // The order is the point: the loop is told to stop first, then the connection is let go inside
    // its own callback, and only then does the test hear of it. The test and the handler share one
    // inner pointer, so a single reset clears it for both.
    auto drop = [raw = loop.get(), owner, let_go] {
      raw->Stop();
      owner->reset();
      let_go->set_value();
    };
    if (in_ice_signal) {
      answerer.OnICEConnectionStateChange([drop](IceConnectionState s) {
        if (s == IceConnectionState::kConnected) drop();
      });
    } else {
      answerer.OnConnectionStateChange([drop](PeerConnectionState s) {
        if (s == PeerConnectionState::kConnected) drop();
      });
    }
    ASSERT_TRUE(offerer->CreateDataChannel("c").ok());
    auto offer = offerer->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    SessionDescription sent = SetLocalAndGather(*offerer, *offer);
    // Without the offer's candidates the answerer connects only once the
    // offerer has the answer and checks: nothing here touches it afterwards.
    std::string stripped;
    // Copies the description line by line, line ends included, leaving out candidate lines. If the
    // last line has no newline, end becomes the size of the text and the loop still finishes.
    for (size_t pos = 0; pos < sent.sdp.size();) {
      size_t end = sent.sdp.find('\n', pos);
      end = end == std::string::npos ? sent.sdp.size() : end + 1;
      std::string_view line(sent.sdp.data() + pos, end - pos);
      if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) stripped += line;
      pos = end;
    }
    // The views in the loop point into the old text, so it is replaced only after the last of them
    // has been used.
    sent.sdp = stripped;
    ASSERT_FALSE(answerer.SetRemoteDescription(sent));
    auto answer = answerer.CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    SessionDescription back = SetLocalAndGather(answerer, *answer);
    ASSERT_FALSE(offerer->SetRemoteDescription(back));
    // Fulfilled at the end of drop, so the reference to the answerer must not be used from here
    // on.
    ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
    loop.reset();  // joins the thread that let the connection go
    // Checked after the thread has been joined, when a task on that loop can no longer be holding
    // a reference for a moment longer.
    EXPECT_TRUE(watch.expired());
  }
}

// The setting engine's SRTP profiles are what the handshake offers and accepts;
// by default both ends pick AES-128-GCM. Audio flows on whichever was chosen.
TEST_F(OwnPeers, SrtpProfileFollowsTheSettingEngineAndShowsInStats) {
  SettingEngine defaults;
  ASSERT_FALSE(defaults.srtp_protection_profiles().empty());
  EXPECT_EQ(defaults.srtp_protection_profiles().front(), srtp::Profile::kAeadAes128Gcm);
  // An empty list is refused, as a handshake without any profile could not agree on one. In the
  // table below an empty list therefore means that the setter is not called.
  EXPECT_TRUE(defaults.SetSRTPProtectionProfiles({}));

  const struct {
    std::vector<srtp::Profile> offerer, answerer;  // empty: the default
    const char* expected;
  } cases[] = {
      {{}, {}, "SRTP_AEAD_AES_128_GCM"},
      // Our answerer is the DTLS server: its order decides.
      {{}, {srtp::Profile::kAes128CmHmacSha1_80, srtp::Profile::kAeadAes128Gcm}, "SRTP_AES128_CM_HMAC_SHA1_80"},
      {{srtp::Profile::kAeadAes256Gcm}, {}, "SRTP_AEAD_AES_256_GCM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto with = [](const std::vector<srtp::Profile>& profiles) {
      // The list is copied into the tweak, so the tweak does not depend on the table entry it was
      // made from.
      return [profiles](SettingEngine& s) {
        if (!profiles.empty()) {
          EXPECT_FALSE(s.SetSRTPProtectionProfiles(profiles));
        }
      };
    };
    auto offerer = Make(offer_loop_, with(c.offerer));
    auto answerer = Make(answer_loop_, with(c.answerer));
    ASSERT_TRUE(offerer && answerer);
    Received at_answerer;
    at_answerer.Watch(*answerer);
    auto mic = Track("audio/opus", 48000, 2, "mic");
    ASSERT_TRUE(offerer->AddTransceiverFromTrack(mic).ok());
    EXPECT_TRUE(offerer->GetStats().transport.SRTPCipher.empty()) << "nothing negotiated yet";
    Negotiate(*offerer, *answerer);
    ASSERT_TRUE(PollUntil([&] {
      return offerer->ConnectionState() == PeerConnectionState::kConnected &&
             answerer->ConnectionState() == PeerConnectionState::kConnected;
    }));
    // Both ends are asked, since they must agree on the profile for media to be decrypted; the
    // empty value before negotiation shows that this one comes from the handshake.
    EXPECT_EQ(offerer->GetStats().transport.SRTPCipher, c.expected);
    EXPECT_EQ(answerer->GetStats().transport.SRTPCipher, c.expected);
    uint16_t seq = 1;
    EXPECT_TRUE(PollUntil([&] {
      Send(*mic, 1, seq);
      return at_answerer.count("0") >= 5;
    }));
    // Arriving packets alone would not show that some had failed to decrypt, so the drop counter
    // is read as well.
    EXPECT_EQ(answerer->Drops().srtp_failed, 0u);
    // The packet handlers point at at_answerer, which ends with this pass of the loop, so the
    // connections are closed and flushed here. Clearing made_ then releases the pair before the
    // next case uses the same loops.
    Finish();
    made_.clear();
  }
}

}  // namespace
}  // namespace webrtc
