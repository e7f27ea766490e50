// The control operations of a media session against a client of our own
// WebRTC layer on loopback: the client publishes a camera, a screen share,
// a microphone, the screen share's audio and two streams it never announced,
// receives one video and opens "speed" and "vad". The audio hub is a fake
// that counts what reaches it; the media controller is the conference's.

#include <prometheus/metric_family.h>

#include <fmt/ranges.h>

#include <future>
#include <sstream>

#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/tests/lumo_fixture.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "internal/pkg/metrics/metrics.h"

namespace lumowebrtc::testing {
namespace {

constexpr auto kWait = 30s;  // generous: the machine is shared by many builds

class CountingHubCalls final : public audioService::HubCalls {
 public:
  base::Error AddUser(std::string_view, std::string_view, std::string_view, signalling::ClientName, bool, bool,
                      proto::CodecsEnum, uint32_t) override {
    ++addUser;
    return {};
  }
  base::Error DeleteUser(std::string_view, std::string_view) override { return {}; }
  base::Error ChangeMicState(std::string_view, std::string_view, bool) override { return {}; }
  base::Error ChangeNoiseSuppressionState(std::string_view, std::string_view, bool state) override {
    noiseSuppression.push_back(state);
    return {};
  }
  base::Error AddTrack(std::string_view, std::string_view, uint32_t, bool isMain) override {
    std::lock_guard lock(mu);
    tracks.push_back(isMain);
    return {};
  }
  // Whether each track added was the microphone's.
  std::vector<bool> Tracks() {
    std::lock_guard lock(mu);
    return tracks;
  }

  std::atomic<int> addUser{0};
  // Called from the test's thread only.
  std::vector<bool> noiseSuppression;

 private:
  std::mutex mu;
  std::vector<bool> tracks;
};

// sfu_errors_count of one method: of one error text, or of all of them.
double ErrorsCount(const std::string& method, const std::optional<std::string>& error = std::nullopt) {
  static metrics::Registry* registry = [] {
    auto* r = new metrics::Registry();
    (void)metrics::RegisterMetrics(*r);
    return r;
  }();
  double sum = 0;
  for (const auto& family : registry->Collect()) {
    if (family.name != "sfu_errors_count") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& l : m.label) labels[l.name] = l.value;
      if (labels["method_name"] == method && (!error || labels["error"] == *error)) sum += m.gauge.value;
    }
  }
  return sum;
}

// The client and the session that answered it.
class ClientSession {
 public:
  // The client's streams, in the order of its m-lines.
  enum Role { kCamera, kScreen, kMic, kScreenAudio, kStrayVideo, kStrayAudio, kView, kRoles };

  explicit ClientSession(Conference& conf) : conf_(conf) {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto pc = webrtc::testing::NewLoopbackConnection(loop_, engine, std::make_shared<interceptor::Registry>());
    EXPECT_TRUE(pc.ok());
    if (!pc.ok()) return;
    pc_ = *pc;
    const webrtc::RTPCodecCapability vp8{"video/VP8", 90000, 0, "", {}};
    const webrtc::RTPCodecCapability opus{"audio/opus", 48000, 2, "", {}};
    for (int role = kCamera; role < kView; ++role) {
      const bool video = role == kCamera || role == kScreen || role == kStrayVideo;
      auto track = webrtc::NewTrackLocalStaticRTP(video ? vp8 : opus, "t" + std::to_string(role), "client");
      EXPECT_TRUE(track.ok());
      tracks_[role] = *track;
      auto tr = pc_->AddTransceiverFromTrack(*track, {webrtc::TransceiverDirection::kSendOnly});
      EXPECT_TRUE(tr.ok());
      transceivers_[role] = *tr;
    }
    auto view = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly});
    EXPECT_TRUE(view.ok());
    transceivers_[kView] = *view;
    for (const auto& [id, label] : std::map<uint16_t, std::string>{{1, "speed"}, {4, "vad"}}) {
      sctp::DataChannelInit init;
      init.negotiated = true;
      init.id = id;
      auto ch = pc_->CreateDataChannel(label, init);
      EXPECT_TRUE(ch.ok());
      (*ch)->OnMessage([this, label](const sctp::DataChannelMessage& m) {
        std::lock_guard lock(mu_);
        messages_[label].emplace_back(m.text());
      });
      channels_.push_back(*ch);
    }
    transceivers_[kCamera]->Sender()->OnRTCP([this](std::span<const rtp::rtcp::Packet> packets) { onRTCP(packets); });
    transceivers_[kScreen]->Sender()->OnRTCP([this](std::span<const rtp::rtcp::Packet> packets) { onRTCP(packets); });
  }
  ~ClientSession() {
    if (lumo) lumo->Stop();
    if (pc_) webrtc::testing::CloseAndFlush(*pc_, loop_);
  }

  // Offers, lets the conference start the session with the announced
  // streams (the strays are left out), and connects.
  void Start() {
    ASSERT_TRUE(pc_);
    auto offer = pc_->CreateOffer();
    ASSERT_TRUE(offer.ok());
    auto gathered = std::make_shared<std::promise<void>>();
    pc_->OnGatheringComplete([gathered] { gathered->set_value(); });
    ASSERT_FALSE(pc_->SetLocalDescription(*offer));
    ASSERT_EQ(gathered->get_future().wait_for(kWait), std::future_status::ready);
    auto request = Conference::Request("pub", pc_->LocalDescription()->sdp);
    Conference::AddRecord(request, Mid(kCamera), sfu::SendOnly, sfu::Video);
    Conference::AddRecord(request, Mid(kScreen), sfu::SendOnly, sfu::ScreenSharing);
    Conference::AddRecord(request, Mid(kMic), sfu::SendOnly, sfu::Audio);
    Conference::AddRecord(request, Mid(kScreenAudio), sfu::SendOnly, sfu::AudioScreenSharing);
    Conference::AddRecord(request, Mid(kView), sfu::RecvOnly, sfu::Video);
    Conference::AddChannel(request, 1, "speed");
    Conference::AddChannel(request, 4, "vad");
    auto params = conf_.Params(request);
    params.audioHub = std::make_shared<AcceptingHubLink>(hub);
    auto started = conf_.Start(std::move(params));
    ASSERT_TRUE(started.ok()) << started.error().message();
    lumo = started->lumo;
    ASSERT_FALSE(pc_->SetRemoteDescription(
        {webrtc::SdpType::kAnswer, Conference::DecodeAnswer(started->response.sdp())}));
    ASSERT_TRUE(PollUntil([&] { return pc_->ConnectionState() == webrtc::PeerConnectionState::kConnected; }, kWait));
  }

  const std::string& Mid(Role role) const { return transceivers_[role]->Mid(); }
  uint32_t SSRC(Role role) const { return transceivers_[role]->Sender()->GetParameters().Encodings.front().SSRC; }

  // One packet on every published stream; `skip` leaves out the camera's and
  // the screen's packet of that number, as a lost one.
  void Send(std::optional<uint16_t> skip = std::nullopt) {
    const uint16_t seq = seq_++;
    for (int role = kCamera; role < kView; ++role) {
      const bool video = role == kCamera || role == kScreen || role == kStrayVideo;
      if (skip && *skip == seq && (role == kCamera || role == kScreen)) continue;
      rtp::Header h;
      h.sequence_number = seq;
      h.timestamp = (video ? 3000u : 960u) * seq;
      h.marker = true;
      // A VP8 keyframe (320x240), or an Opus frame.
      const std::vector<uint8_t> vp8 = {0x90, 0x80, static_cast<uint8_t>(seq & 0x7f), 0x10, 0x02, 0x00,
                                        0x9d, 0x01, 0x2a, 0x40, 0x01, 0xf0, 0x00};
      const std::vector<uint8_t> opus = {0xfc, 0xff, static_cast<uint8_t>(seq)};
      (void)tracks_[role]->WriteRTP(h, video ? vp8 : opus);
    }
  }
  uint16_t NextSeq() const { return seq_; }
  // Sends until the condition holds.
  bool SendUntil(const std::function<bool()>& done) {
    return PollUntil(
        [&] {
          Send();
          return done();
        },
        kWait);
  }

  // The lost numbers of every NACK about one stream, in arrival order.
  std::vector<std::vector<uint16_t>> Nacks(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    return nacks_[ssrc];
  }
  std::vector<std::string> Messages(const std::string& label) {
    std::lock_guard lock(mu_);
    return messages_[label];
  }

  const std::shared_ptr<CountingHubCalls> hub = std::make_shared<CountingHubCalls>();
  std::shared_ptr<Lumo> lumo;

 private:
  void onRTCP(std::span<const rtp::rtcp::Packet> packets) {
    std::lock_guard lock(mu_);
    for (const auto& p : packets) {
      const auto* nack = std::get_if<rtp::rtcp::TransportLayerNack>(&p);
      if (!nack) continue;
      std::vector<uint16_t> lost;
      for (const auto& pair : nack->nacks) pair.ForEach([&](uint16_t seq) { lost.push_back(seq); });
      nacks_[nack->media_ssrc].push_back(std::move(lost));
    }
  }

  Conference& conf_;
  loop::MediaLoop loop_{"session-client"};
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::array<std::shared_ptr<webrtc::TrackLocalStaticRTP>, kRoles> tracks_;
  std::array<std::shared_ptr<webrtc::Transceiver>, kRoles> transceivers_;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels_;
  std::atomic<uint16_t> seq_{1000};
  std::mutex mu_;
  std::map<uint32_t, std::vector<std::vector<uint16_t>>> nacks_;
  std::map<std::string, std::vector<std::string>> messages_;
};

// A started session with its client.
class SessionControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(conf.config);
    client.Start();
  }
  // A loss is asked for until it arrives, as long as the log reaches back.
  Conference conf{[](configs::Config& c) { c.rtcp.maxNackPerPacket = 0; }};
  ClientSession client{conf};
};

size_t Count(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
    return m.find(text) != std::string::npos;
  }));
}

// Each incoming track finds its source; the screen share's audio starts its
// retranslator and is offered its speed again; tracks on mids that no record
// announced are only named in a warning.
TEST_F(SessionControl, IncomingTracksStartTheirSourcesAndUnknownOnesAreOnlyLogged) {
  const std::string unknownVideo = fmt::format("getted unknown track!! video {}", client.SSRC(ClientSession::kStrayVideo));
  const std::string unknownAudio = fmt::format("getted unknown track!! audio {}", client.SSRC(ClientSession::kStrayAudio));
  auto screenAudioSpeeds = [&] { return Count(client.Messages("speed"), R"("transceiver_type":"AudioScreenSharing")"); };
  // "speed" is open (its opening offers every speed) before any track starts.
  ASSERT_TRUE(PollUntil([&] { return screenAudioSpeeds() == 1; }, kWait));
  ASSERT_TRUE(client.SendUntil([&] {
    const std::string log = conf.log->Text();
    return log.find("video transciever StartTrack! typeTR=default") != std::string::npos &&
           log.find("content transciever StartTrack! typeTR=default") != std::string::npos &&
           log.find("audioService.audioRetanslator started!") != std::string::npos &&
           log.find("audioService.audioContentRetranslator started!") != std::string::npos &&
           log.find(unknownVideo) != std::string::npos && log.find(unknownAudio) != std::string::npos;
  })) << conf.log->Text();
  // The hub got the microphone and the screen share's audio, not the stray.
  auto tracks = client.hub->Tracks();
  std::sort(tracks.begin(), tracks.end());
  EXPECT_EQ(tracks, (std::vector<bool>{false, true}));
  // Its track's start offers the screen share's audio speed again.
  EXPECT_TRUE(PollUntil([&] { return screenAudioSpeeds() == 2; }, kWait))
      << fmt::format("{}", fmt::join(client.Messages("speed"), "\n"));
  // Nothing reads the strays: no source took them.
  EXPECT_EQ(client.lumo->VideoService()->GetVideoTr()->MidType(client.Mid(ClientSession::kStrayVideo)).second, false);
}

// Switching the camera or the screen share switches NACK generation for its
// inbound streams. Switched off, a stream's losses are forgotten: a packet
// that was being asked for is not asked for again once the source is back
// on, while a packet lost after that is.
TEST_F(SessionControl, SourceSwitchTurnsNackGenerationOfItsInboundStreams) {
  Lumo& lumo = *client.lumo;
  ASSERT_TRUE(client.SendUntil([&] {
    auto camera = lumo.VideoService()->GetVideoTr();
    auto screen = lumo.VideoService()->GetContentTr();
    return camera && screen && camera->SSRCInboundTracks() && !camera->SSRCInboundTracks()->empty() &&
           screen->SSRCInboundTracks() && !screen->SSRCInboundTracks()->empty();
  })) << conf.log->Text();

  struct Case {
    const char* name;
    ClientSession::Role role;
    base::Error (Lumo::*change)(bool);
  };
  const Case cases[] = {
      {"camera", ClientSession::kCamera, &Lumo::ChangeVideoState},
      {"screen share", ClientSession::kScreen, &Lumo::ChangeContentState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t ssrc = client.SSRC(c.role);
    // The NACKs that ask for `seq`, each with everything it asks for.
    auto asking = [&](uint16_t seq) {
      std::vector<std::vector<uint16_t>> out;
      for (const auto& lost : client.Nacks(ssrc)) {
        if (std::find(lost.begin(), lost.end(), seq) != lost.end()) out.push_back(lost);
      }
      return out;
    };
    auto sendLosing = [&](uint16_t seq) {
      for (int i = 0; i < 6; ++i) client.Send(seq);
    };
    const uint16_t before = client.NextSeq() + 2;
    sendLosing(before);
    ASSERT_TRUE(client.SendUntil([&] { return !asking(before).empty(); }));
    ASSERT_FALSE((lumo.*c.change)(false));
    client.Send();
    ASSERT_FALSE((lumo.*c.change)(true));
    const uint16_t after = client.NextSeq() + 2;
    sendLosing(after);
    ASSERT_TRUE(client.SendUntil([&] { return !asking(after).empty(); }));
    // Every ask of the later loss lists all that the stream still misses.
    for (const auto& lost : asking(after)) {
      EXPECT_EQ(std::find(lost.begin(), lost.end(), before), lost.end()) << fmt::format("{}", fmt::join(lost, ","));
    }
  }
}

TEST_F(SessionControl, GetVideoFromUserFailuresAreCountedAndASuccessAttachesTheSender) {
  const std::string view = client.Mid(ClientSession::kView);
  struct Case {
    const char* name;
    std::string mid;
    std::string publisher;
    std::string error;  // empty for success
  };
  const Case cases[] = {
      {"a mid without sender", "no-such-mid", "pub", "sender with transciever no-such-mid does't exist! "},
      {"a publisher the event does not know", view, "nobody", "user not found"},
      {"its own camera", view, "pub", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double all = ErrorsCount("GetVideoFromUser");
    const double same = ErrorsCount("GetVideoFromUser", c.error);
    base::Error err = client.lumo->GetVideoFromUser(c.mid, c.publisher);
    EXPECT_EQ(err.message(), c.error);
    const double added = c.error.empty() ? 0 : 1;
    EXPECT_EQ(ErrorsCount("GetVideoFromUser"), all + added);
    EXPECT_EQ(ErrorsCount("GetVideoFromUser", c.error), same + added);
  }
  auto sender = client.lumo->VideoService()->GetSender(view).first;
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->GetRetranslatorSessionID(), "pub");
  EXPECT_EQ(sender->GetRetranslator(), client.lumo->VideoService()->GetVideoTr());
}

// The senders of an SFU-to-SFU answerer follow the publisher's switches:
// attached while a source is on, detached when it goes off, attached again
// when it comes back.
TEST_F(SessionControl, AnswerersSendersAreAttachedAgainWhenASourceComesBackOn) {
  Lumo& lumo = *client.lumo;
  ASSERT_FALSE(lumo.ChangeVideoState(false));

  std::string linkOffer;
  auto created = conf.NewOfferer("pub", &linkOffer);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<lumoToLumo::Offerer> offerer = *created;
  auto answer = lumo.ConnectToAnotherSFU(linkOffer, "sfu-2", Conference::Announced(*offerer), {}, "sfu-1", "sfu-2");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(offerer->SetAnswer(std::chrono::steady_clock::now() + kWait, *answer));

  struct Case {
    const char* name;
    std::function<std::shared_ptr<videoService::VideoRetranslator>()> source;
    base::Error (Lumo::*change)(bool);
  };
  const Case cases[] = {
      {"camera", [&] { return lumo.VideoService()->GetVideoTr(); }, &Lumo::ChangeVideoState},
      {"screen share", [&] { return lumo.VideoService()->GetContentTr(); }, &Lumo::ChangeContentState},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = c.source();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->GetSendersCount(), 0) << "nothing is attached to a source that is off";
    ASSERT_FALSE((lumo.*c.change)(true));
    const int attached = source->GetSendersCount();
    EXPECT_GT(attached, 0);
    ASSERT_FALSE((lumo.*c.change)(false));
    EXPECT_EQ(source->GetSendersCount(), 0);
    ASSERT_FALSE((lumo.*c.change)(true));
    EXPECT_EQ(source->GetSendersCount(), attached);
  }
  offerer->Stop();
}

// The operations that only forward to a service, while the session works and
// once it has stopped.
// Trickled candidates are taken up to the session's limit, counted over
// every call; the call that would pass it takes none and names the limit.
TEST_F(SessionControl, TrickledCandidatesAreBoundedPerSession) {
  const std::string line = tools::Base64Encode(
      R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0})");
  const std::vector<std::string> half(Lumo::kMaxRemoteCandidates / 2, line);
  EXPECT_FALSE(client.lumo->AddIceCandidates(half));
  EXPECT_FALSE(client.lumo->AddIceCandidates(half));
  base::Error err = client.lumo->AddIceCandidates({line});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("1 more would pass the 256 a session takes"), std::string::npos) << err.message();
}

// An offer beyond the envelope's or the SDP's limit is refused before a
// session is built, or before a session's renegotiation begins: neither a
// start nor a teardown line is written, no loop is taken. A trickled
// candidate past its own limit is not quoted back.
TEST_F(SessionControl, OffersBeyondTheLimitsLeaveNoTrace) {
  const std::string bomb(4 << 20, 'a');
  const std::string longSdp(600 * 1024, 'a');
  const struct {
    const char* name;
    std::string sdp;
    const char* error;
  } cases[] = {
      {"a bomb", bomb, "gzip: decompressed data exceeds 1048640 bytes"},
      {"SDP past its limit", longSdp, "offer of 614400 bytes: at most 524288 are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conf.log->Clear();
    const auto request = Conference::Request("refused", c.sdp);
    const int taken = conf.loops.at(0).load().load() + conf.loops.at(1).load().load();
    auto started = conf.Start(conf.Params(request));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
    EXPECT_EQ(conf.loops.at(0).load().load() + conf.loops.at(1).load().load(), taken);

    auto renegotiated = client.lumo->UpdateSDP(request);
    ASSERT_FALSE(renegotiated.ok());
    EXPECT_EQ(renegotiated.error().message(), c.error);
    // The client's own data channels may still be opening beside the calls;
    // their lines are not the refused calls' doing.
    std::string lines;
    std::istringstream all(conf.log->Text());
    for (std::string line; std::getline(all, line);) {
      if (line.find("\"caller\":\"datachannels/") == std::string::npos) lines += line + "\n";
    }
    EXPECT_EQ(lines, "");
  }

  const std::string candidate = tools::Base64Encode(
      R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host )" + std::string(5000, 'x') + R"("})");
  base::Error err = client.lumo->AddIceCandidates({candidate});
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("at most 4096 are taken"), std::string::npos) << err.message();
  EXPECT_LT(err.message().size(), 200u);
}

TEST_F(SessionControl, ForwardedOperationsReachTheirServices) {
  Lumo& lumo = *client.lumo;

  // The current speaker goes out on "vad" once the channel is open.
  ASSERT_TRUE(PollUntil([&] { return !lumo.UpdateVAD("speaker-1"); }, kWait));
  ASSERT_TRUE(PollUntil([&] { return !client.Messages("vad").empty(); }, kWait));
  EXPECT_EQ(client.Messages("vad").front(), R"({"session_id":"speaker-1"})");

  // A restarted hub gets the participant registered again.
  const int registered = client.hub->addUser.load();
  ASSERT_FALSE(lumo.AudioHubRestarted());
  EXPECT_EQ(client.hub->addUser.load(), registered + 1);

  ASSERT_FALSE(lumo.ChangeNoiseSuppressionState(true));
  EXPECT_EQ(client.hub->noiseSuppression, (std::vector<bool>{true}));

  // Stopped: the switches refuse, noise suppression has no such check and
  // gets the audio service's own answer.
  lumo.Stop();
  ASSERT_TRUE(PollUntil([&] { return lumo.PeerConnection()->closed(); }, kWait));
  EXPECT_EQ(lumo.ChangeMicState(false).message(), "lumo stopped");
  EXPECT_EQ(lumo.ChangeVideoState(false).message(), "lumo stopped");
  EXPECT_EQ(lumo.ChangeContentState(false).message(), "lumo stopped");
  const std::string serviceAnswer = lumo.AudioService()->ChangeNoiseSuppressionState(false).message();
  EXPECT_EQ(lumo.ChangeNoiseSuppressionState(false).message(), serviceAnswer);
  EXPECT_NE(serviceAnswer, "lumo stopped");
}

// A Stop that comes while the answer gathers (the connection failing then)
// leaves the teardown to the start's end: the start finishes on what it
// built and answers, and the session is torn down once, after it.
TEST(SessionStart, StopWhileTheAnswerGathersTearsDownAfterTheStart) {
  // The session's strand on a pool of one: a task queued behind the Stop
  // runs after any teardown that the Stop posted. Outlives the conference,
  // whose end waits for that teardown.
  base::WorkerPool worker(1, 16);
  Conference conf;
  ASSERT_TRUE(conf.config);
  loop::MediaLoop clientLoop{"start-client"};
  auto engine = std::make_shared<webrtc::MediaEngine>();
  ASSERT_FALSE(engine->RegisterDefaultCodecs());
  auto pc = webrtc::testing::NewLoopbackConnection(clientLoop, engine, std::make_shared<interceptor::Registry>());
  ASSERT_TRUE(pc.ok());
  auto camera = (*pc)->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kSendOnly});
  ASSERT_TRUE(camera.ok());
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer.ok());
  auto gathered = std::make_shared<std::promise<void>>();
  (*pc)->OnGatheringComplete([gathered] { gathered->set_value(); });
  ASSERT_FALSE((*pc)->SetLocalDescription(*offer));
  ASSERT_EQ(gathered->get_future().wait_for(kWait), std::future_status::ready);

  auto request = Conference::Request("early", (*pc)->LocalDescription()->sdp);
  Conference::AddRecord(request, (*camera)->Mid(), sfu::SendOnly, sfu::Video);
  auto params = conf.Params(request);
  params.workers = &worker;
  bool stopped = false;
  bool tornDownDuringStart = false;
  params.afterGathering = [&](Lumo& lumo) {
    lumo.Stop();
    stopped = lumo.Done->IsClosed();
    auto behind = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(worker.TrySubmit([behind] { behind->set_value(); }));
    ASSERT_EQ(behind->get_future().wait_for(kWait), std::future_status::ready);
    tornDownDuringStart = lumo.TornDown->IsClosed();
  };
  auto started = conf.Start(std::move(params));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(tornDownDuringStart) << "the teardown ran under the start";
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_FALSE(started->response.sdp().empty());
  EXPECT_TRUE(PollUntil([&] { return started->lumo->TornDown->IsClosed(); }, kWait));
  EXPECT_TRUE(started->lumo->PeerConnection()->closed());
  webrtc::testing::CloseAndFlush(**pc, clientLoop);
}

}  // namespace
}  // namespace lumowebrtc::testing
