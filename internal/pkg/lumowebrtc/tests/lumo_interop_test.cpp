// Media sessions against aiortc participants on loopback: a publisher and a
// subscriber wired by the routing callback, the control operations, a
// renegotiation that adds a screen share, trickled candidates, the connected
// report to a media controller over gRPC, the set-up failures, and a
// subscriber whose lost packets come back on its RTX stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <set>

#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/bitrate_reaction.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/lumowebrtc/tests/lumo_fixture.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "webrtc/ice/ice_transport.h"
#include "webrtc/sdp/session_description.h"

namespace lumowebrtc::testing {
namespace {

using json = nlohmann::json;

// One participant (aiortc, or Chromium through its driver); a thread reads
// its reports.
class Participant {
 public:
  explicit Participant(std::vector<std::string> flags)
      : Participant([&] {
          std::vector<std::string> argv{SFU_SYSTEM_PYTHON, LUMO_TEST_DIR "/aiortc_participant.py"};
          argv.insert(argv.end(), flags.begin(), flags.end());
          return argv;
        }(), 0) {}
  Participant(std::vector<std::string> argv, int) {
    child_ = std::make_unique<ice::testing::ChildProcess>(argv);
    reader_ = std::thread([this] { read(); });
  }
  ~Participant() {
    stop_ = true;
    child_->CloseStdin();
    reader_.join();
  }
  bool started() const { return child_->started(); }

  // The next offer, with its mids by role.
  std::optional<json> NextOffer(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !offers_.empty(); })) return std::nullopt;
    json offer = offers_.front();
    offers_.pop_front();
    return offer;
  }
  void Answer(const std::string& sdp) { child_->WriteLine(json{{"type", "answer"}, {"sdp", sdp}}.dump()); }
  void Command(const std::string& cmd) { child_->WriteLine(json{{"cmd", cmd}}.dump()); }
  int Frames() const { return frames_.load(); }
  bool Connected() const { return connected_.load(); }
  std::vector<json> Messages(const std::string& label) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& m : messages_) {
      if (m["label"] == label) out.push_back(m);
    }
    return out;
  }
  // The reports of one kind ("dropped", "repaired"), in order.
  std::vector<json> Events(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e["event"] == name) out.push_back(e);
    }
    return out;
  }

 private:
  void read() {
    while (!stop_) {
      auto line = child_->ReadLine(200ms);
      if (!line) continue;
      json j = json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mu_);
      if (j.value("type", "") == "offer") {
        offers_.push_back(j);
        cv_.notify_all();
      } else if (j.value("event", "") == "frames") {
        frames_ = j["count"].get<int>();
      } else if (j.value("event", "") == "connection") {
        if (j["state"] == "connected") connected_ = true;
      } else if (j.value("event", "") == "message") {
        messages_.push_back(j);
      } else if (j.value("event", "") == "dropped" || j.value("event", "") == "repaired") {
        events_.push_back(j);
      } else if (j.value("event", "") == "stats") {
        // Chromium's periodic report.
        if (j["state"] == "connected") connected_ = true;
        if (j["inbound"].is_object()) frames_ = j["inbound"].value("framesDecoded", 0);
      }
    }
  }

  std::unique_ptr<ice::testing::ChildProcess> child_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> offers_;
  std::vector<json> messages_;
  std::vector<json> events_;
  std::atomic<int> frames_{0};
  std::atomic<bool> connected_{false};
};

std::string Base64Json(const json& j) { return tools::Base64Encode(j.dump()); }

// Camera and microphone of the publisher and what it offers to announce.
sfu::ReceiveOfferRequest PublisherRequest(const json& offer, const std::string& session) {
  auto r = Conference::Request(session, offer["sdp"].get<std::string>());
  Conference::AddRecord(r, offer["mids"]["camera"], sfu::SendOnly, sfu::Video);
  Conference::AddRecord(r, offer["mids"]["mic"], sfu::SendOnly, sfu::Audio);
  Conference::AddChannel(r, 1, "speed");
  Conference::AddChannel(r, 2, "stats");
  Conference::AddChannel(r, 3, "media_messages");
  Conference::AddChannel(r, 4, "vad");
  return r;
}

// An aiortc publisher (camera and microphone, no channels) and the session
// that answered it.
struct Published {
  std::unique_ptr<Participant> client;
  json offer;
  std::shared_ptr<Lumo> lumo;
};
std::optional<Published> Publish(Conference& conf, const std::string& session) {
  Published p;
  p.client = std::make_unique<Participant>(std::vector<std::string>{"--publish"});
  auto offer = p.client->NextOffer(30s);
  if (!offer) {
    ADD_FAILURE() << "no offer from aiortc";
    return std::nullopt;
  }
  p.offer = *offer;
  auto request = PublisherRequest(p.offer, session);
  request.clear_datachannels();
  auto started = conf.Start(conf.Params(request));
  if (!started.ok()) {
    ADD_FAILURE() << started.error().message();
    return std::nullopt;
  }
  p.client->Answer(Conference::DecodeAnswer(started->response.sdp()));
  p.lumo = started->lumo;
  return p;
}

// An aiortc subscriber with a receive-only video transceiver that watches the
// publisher's session, and the session that answered it.
struct Subscribed {
  std::unique_ptr<Participant> client;
  std::string viewMid;
  std::string answer;
  sfu::ReceiveOfferResponse response;
  std::shared_ptr<Lumo> lumo;
};
std::optional<Subscribed> Subscribe(Conference& conf, std::vector<std::string> flags, const std::string& publisher,
                                    const std::function<void(LumoParams&)>& edit = {}) {
  Subscribed s;
  s.client = std::make_unique<Participant>(std::move(flags));
  auto offer = s.client->NextOffer(30s);
  if (!offer) {
    ADD_FAILURE() << "no offer from aiortc";
    return std::nullopt;
  }
  s.viewMid = (*offer)["mids"]["view"];
  auto request = Conference::Request("sub", (*offer)["sdp"]);
  Conference::AddRecord(request, s.viewMid, sfu::RecvOnly, sfu::Video, publisher);
  auto params = conf.Params(request);
  if (edit) edit(params);
  auto started = conf.Start(std::move(params));
  if (!started.ok()) {
    ADD_FAILURE() << started.error().message();
    return std::nullopt;
  }
  if (started->response.addedtransceivers().count(s.viewMid) != 1) {
    ADD_FAILURE() << "the view transceiver was not accepted";
    return std::nullopt;
  }
  s.answer = Conference::DecodeAnswer(started->response.sdp());
  s.client->Answer(s.answer);
  s.response = started->response;
  s.lumo = started->lumo;
  return s;
}

TEST(LumoInterop, PublisherAndSubscriberForwardVideoAndRenegotiate) {
  Conference conf;
  ASSERT_TRUE(conf.config && conf.mk);

  Participant pubClient({"--publish", "--channels"});
  ASSERT_TRUE(pubClient.started());
  auto pubOffer = pubClient.NextOffer(30s);
  ASSERT_TRUE(pubOffer) << "no offer from aiortc";
  auto pubRequest = PublisherRequest(*pubOffer, "pub");
  const auto t0 = std::chrono::steady_clock::now();
  auto pub = conf.Start(conf.Params(pubRequest));
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(pub->response.addedtransceivers().size(), 2u);
  pubClient.Answer(Conference::DecodeAnswer(pub->response.sdp()));
  std::shared_ptr<Lumo> publisher = pub->lumo;

  auto sub = Subscribe(conf, {"--subscribe", "--channels"}, "pub");
  ASSERT_TRUE(sub);
  Participant& subClient = *sub->client;
  const std::string viewMid = sub->viewMid;
  EXPECT_EQ(sub->response.addedtransceivers().at(viewMid).sessionid(), "pub");
  std::shared_ptr<Lumo> subscriber = sub->lumo;

  // Both connect and report it to the media controller.
  ASSERT_TRUE(PollUntil([&] { return pubClient.Connected() && subClient.Connected(); }, 30s));
  ASSERT_TRUE(PollUntil([&] { return conf.controller.Connected().size() == 2; }, 15s));
  auto reported = conf.controller.Connected();
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"event-1/user-pub/pub", "event-1/user-sub/sub"}));

  // The publisher's camera reaches the subscriber's client.
  ASSERT_TRUE(PollUntil([&] { return subClient.Frames() >= 10; }, 30s)) << conf.log->Text();
  // The camera track arrived: the stored speeds went out on "speed".
  EXPECT_TRUE(PollUntil([&] { return !pubClient.Messages("speed").empty(); }, 10s));

  // Switching the subscription off and on again through the session.
  ASSERT_FALSE(subscriber->StopVideoFromUser(viewMid, "pub"));
  ASSERT_FALSE(subscriber->GetVideoFromUser(viewMid, "pub"));
  const int before = subClient.Frames();
  EXPECT_TRUE(PollUntil([&] { return subClient.Frames() >= before + 10; }, 30s));

  // Trickled candidates: each bad one is named, the good one is added, the
  // session goes on.
  const std::string undecodable = "%%%not-base64";
  const std::string unparsable = Base64Json({{"candidate", "candidate:broken"}, {"sdpMid", "0"}});
  const std::string good = Base64Json({{"candidate", "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"},
                                       {"sdpMid", (*pubOffer)["mids"]["camera"]},
                                       {"sdpMLineIndex", 0},
                                       {"usernameFragment", nullptr}});
  base::Error err = publisher->AddIceCandidates({undecodable, good, unparsable});
  ASSERT_TRUE(err);
  const std::string text = err.message();
  EXPECT_EQ(text.rfind("error adding ice candidates! 'error candidate decode, err=", 0), 0u) << text;
  EXPECT_NE(text.find("candidate=" + undecodable + "' "), std::string::npos) << text;
  EXPECT_NE(text.find("'error candidate add, err="), std::string::npos) << text;
  EXPECT_NE(text.find("candidate=" + unparsable + "' "), std::string::npos) << text;
  EXPECT_EQ(text.find("candidate=" + good), std::string::npos) << text;
  EXPECT_TRUE(publisher->IsWork());
  const int afterCandidates = subClient.Frames();
  EXPECT_TRUE(PollUntil([&] { return subClient.Frames() >= afterCandidates + 10; }, 30s));

  // Renegotiation adds a screen share on the same connection.
  pubClient.Command("add_screen");
  auto second = pubClient.NextOffer(30s);
  ASSERT_TRUE(second);
  const std::string screenMid = (*second)["mids"]["screen"];
  auto renegotiation = PublisherRequest(*second, "pub");
  Conference::AddRecord(renegotiation, screenMid, sfu::SendOnly, sfu::ScreenSharing);
  auto updated = publisher->UpdateSDP(renegotiation);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  EXPECT_EQ(updated->addedtransceivers().size(), 3u);
  EXPECT_EQ(updated->addedtransceivers().count(screenMid), 1u);
  pubClient.Answer(Conference::DecodeAnswer(updated->sdp()));
  ASSERT_TRUE(PollUntil(
      [&] {
        auto content = publisher->VideoService()->GetContentTr();
        return content && content->ActiveRidsMask() != 0;
      },
      30s))
      << conf.log->Text();
  // The camera kept its source and its subscriber.
  const int afterRenegotiation = subClient.Frames();
  EXPECT_TRUE(PollUntil([&] { return subClient.Frames() >= afterRenegotiation + 10; }, 30s));

  // Stop ends the sessions once each; what is asked afterwards is refused.
  subscriber->Stop();
  subscriber->Stop();
  EXPECT_FALSE(subscriber->IsWork());
  EXPECT_TRUE(subscriber->Done->WaitUntil(std::chrono::steady_clock::now() + 1s));
  publisher->Stop();
  EXPECT_EQ(publisher->AddIceCandidates({good}).message(), "lumo doesn't work");
  EXPECT_EQ(publisher->UpdateSDP(renegotiation).error().message(), "lumo dosn't work! ");
  EXPECT_EQ(publisher->ChangeMicState(false).message(), "lumo stopped");
  EXPECT_EQ(publisher->ChangeVideoState(false).message(), "lumo stopped");
  ASSERT_TRUE(PollUntil([&] { return publisher->PeerConnection()->closed(); }, 10s));
  ASSERT_TRUE(PollUntil([&] { return subscriber->PeerConnection()->closed(); }, 10s));
}

// aiortc subscribes with VP8 at 97 and its rtx at 98, where the shipped
// configuration puts VP9. The answer pairs VP8 with the rtx and announces the
// RTX stream, and a packet the subscriber lost and asked for comes back on
// that stream.
TEST(LumoInterop, AiortcSubscriberGetsRetransmissionsOnRtx) {
  Conference conf;
  ASSERT_TRUE(conf.config && conf.mk);
  ASSERT_TRUE(conf.config->lumo.isUseRTX);
  auto pub = Publish(conf, "pub");
  ASSERT_TRUE(pub);

  auto sub = Subscribe(conf, {"--subscribe", "--drop-marked"}, "pub");
  ASSERT_TRUE(sub);
  Participant& subClient = *sub->client;
  const std::string& answer = sub->answer;

  auto parsed = sdp::Parse(answer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const sdp::MediaDescription* view = nullptr;
  for (const auto& m : parsed->media) {
    if (m.attributes().mid() == sub->viewMid) view = &m;
  }
  ASSERT_NE(view, nullptr) << answer;
  const sdp::Codec* vp8 = view->codecs().Find(97);
  ASSERT_TRUE(vp8 && vp8->name == "VP8") << answer;
  const sdp::Codec* rtx = view->codecs().RtxFor(97);
  ASSERT_NE(rtx, nullptr) << answer;
  EXPECT_EQ(rtx->payload_type, 98);
  EXPECT_EQ(rtx->apt, 97);
  const std::vector<uint32_t> ssrcs = view->attributes().Ssrcs();
  ASSERT_FALSE(ssrcs.empty()) << answer;
  const std::optional<uint32_t> rtxSsrc = view->attributes().RtxSsrc(ssrcs.front());
  ASSERT_TRUE(rtxSsrc) << answer;

  ASSERT_TRUE(PollUntil([&] { return !subClient.Events("repaired").empty(); }, 60s))
      << "dropped " << subClient.Events("dropped").size() << " packets\n"
      << conf.log->Text();
  std::set<int64_t> dropped;
  for (const auto& d : subClient.Events("dropped")) {
    dropped.insert(d["seq"].get<int64_t>());
    EXPECT_EQ(d["ssrc"].get<uint32_t>(), ssrcs.front());
  }
  for (const auto& r : subClient.Events("repaired")) {
    EXPECT_TRUE(dropped.contains(r["seq"].get<int64_t>())) << r.dump();
    EXPECT_TRUE(r["rtx"].get<bool>()) << r.dump();
    EXPECT_EQ(r["pt"].get<int>(), 98) << r.dump();
    EXPECT_EQ(r["ssrc"].get<uint32_t>(), *rtxSsrc) << r.dump();
  }
  // The repaired picture goes on.
  ASSERT_TRUE(PollUntil([&] { return subClient.Frames() >= 10; }, 30s));

  sub->lumo->Stop();
  pub->lumo->Stop();
}

TEST(LumoInterop, FailedRenegotiationRollsBackAndTheNextOneWorks) {
  Conference conf;
  ASSERT_TRUE(conf.config && conf.mk);
  auto pub = Publish(conf, "pub");
  ASSERT_TRUE(pub);
  Participant& client = *pub->client;
  auto lumo = pub->lumo;
  ASSERT_TRUE(PollUntil([&] { return client.Connected(); }, 30s));

  client.Command("add_screen");
  auto second = client.NextOffer(30s);
  ASSERT_TRUE(second);
  // The microphone record now names the camera's video transceiver: the
  // audio service refuses it after the remote offer is in place.
  auto broken = PublisherRequest(*second, "pub");
  broken.clear_datachannels();
  broken.mutable_transceivers()->clear();
  Conference::AddRecord(broken, (*second)["mids"]["screen"], sfu::RecvOnly, sfu::Audio);
  auto failed = lumo->UpdateSDP(broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(lumo->PeerConnection()->GetSignalingState(), webrtc::SignalingState::kStable);
  EXPECT_TRUE(lumo->IsWork());

  auto good = PublisherRequest(*second, "pub");
  good.clear_datachannels();
  Conference::AddRecord(good, (*second)["mids"]["screen"], sfu::SendOnly, sfu::ScreenSharing);
  auto updated = lumo->UpdateSDP(good);
  ASSERT_TRUE(updated.ok()) << updated.error().message();
  client.Answer(Conference::DecodeAnswer(updated->sdp()));
  EXPECT_TRUE(PollUntil(
      [&] {
        auto content = lumo->VideoService()->GetContentTr();
        return content && content->ActiveRidsMask() != 0;
      },
      30s));
  lumo->Stop();
}

TEST(LumoInterop, RefusedConnectedReportStopsTheSession) {
  Conference conf;
  ASSERT_TRUE(conf.config && conf.mk);
  conf.controller.refuse = true;
  auto pub = Publish(conf, "pub");
  ASSERT_TRUE(pub);
  auto lumo = pub->lumo;
  EXPECT_TRUE(lumo->Done->WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(conf.controller.Connected().size(), 1u);
  EXPECT_NE(conf.log->Text().find("error send connected message, will stop lumo! err="), std::string::npos);
  EXPECT_TRUE(PollUntil([&] { return lumo->PeerConnection()->closed(); }, 10s));
}

// Another SFU pulls the publisher's camera: its offerer answers through the
// publisher's session, and a subscriber on that SFU watches the camera; the
// camera switched off and on again reaches the link again.
TEST(LumoInterop, AnotherSfuPullsThePublishersCamera) {
  Conference conf;
  ASSERT_TRUE(conf.config && conf.mk);
  auto pub = Publish(conf, "pub");
  ASSERT_TRUE(pub);
  auto publisher = pub->lumo;

  // The viewer SFU's side of the link.
  std::string linkOffer;
  auto created = conf.NewOfferer("pub", &linkOffer);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<lumoToLumo::Offerer> offerer = *created;
  auto linkAnswer =
      publisher->ConnectToAnotherSFU(linkOffer, "sfu-2", Conference::Announced(*offerer), {}, "sfu-1", "sfu-2");
  ASSERT_TRUE(linkAnswer.ok()) << linkAnswer.error().message();
  EXPECT_EQ(publisher->AnswerersCount(), 1u);
  ASSERT_FALSE(offerer->SetAnswer(std::chrono::steady_clock::now() + 20s, *linkAnswer));

  // A subscriber of the viewer SFU, routed to the link.
  auto sub = Subscribe(conf, {"--subscribe"}, "pub", [offerer](LumoParams& p) {
    p.addTranscToUserCallback = [offerer](const std::shared_ptr<videoService::SenderVideo>& sender,
                                          const std::string&) { return offerer->AddSenderVideo(sender); };
  });
  ASSERT_TRUE(sub);
  Participant& subClient = *sub->client;
  EXPECT_EQ(sub->response.addedtransceivers().at(sub->viewMid).sessionid(), "pub");

  ASSERT_TRUE(PollUntil([&] { return subClient.Frames() >= 10; }, 30s)) << conf.log->Text();

  ASSERT_FALSE(publisher->ChangeVideoState(false));
  ASSERT_FALSE(publisher->ChangeVideoState(true));
  const int before = subClient.Frames();
  EXPECT_TRUE(PollUntil([&] { return subClient.Frames() >= before + 10; }, 30s)) << conf.log->Text();

  // The session's end takes its links with it.
  publisher->Stop();
  EXPECT_TRUE(offerer->Done()->WaitUntil(std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(PollUntil([&] { return publisher->AnswerersCount() == 0; }, 10s));
  offerer->Stop();
  sub->lumo->Stop();
}

// Chromium publishes its camera in three encodings, its microphone and a
// screen share, with the pre-negotiated channels, and watches its own camera
// through the session.
TEST(LumoInterop, ChromiumOfferGetsAWorkingSession) {
  Conference conf([](configs::Config& c) {
    c.codecs.opusSettings = "minptime=10;useinbandfec=1;usedtx=1";
    c.stats.collectStats = 1s;
  });
  ASSERT_TRUE(conf.config && conf.mk);
  Participant chromium({SFU_NODE, BROWSER_TEST_DIR "/chromium_peer.js", "--screen", "--channels"}, 0);
  ASSERT_TRUE(chromium.started()) << "cannot start " SFU_NODE;
  auto offer = chromium.NextOffer(60s);
  ASSERT_TRUE(offer) << "no offer from Chromium (scripts/bootstrap installs chromium and the node packages)";
  const json& mids = (*offer)["mids"];
  auto request = PublisherRequest(*offer, "chrome");
  Conference::AddRecord(request, mids["screen"], sfu::SendOnly, sfu::ScreenSharing);
  // The session is not known to the event before its answer: this
  // subscription fails and comes back without its session.
  Conference::AddRecord(request, mids["view"], sfu::RecvOnly, sfu::Video, "chrome");
  // Chromium's Opus line carries the parameters the configuration replaces.
  ASSERT_NE((*offer)["sdp"].get<std::string>().find("minptime=10;useinbandfec=1"), std::string::npos);

  const auto t0 = std::chrono::steady_clock::now();
  auto started = conf.Start(conf.Params(request));
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  const auto& added = started->response.addedtransceivers();
  EXPECT_EQ(added.size(), 4u);
  ASSERT_EQ(added.count(mids["view"]), 1u);
  EXPECT_EQ(added.at(mids["view"]).sessionid(), "");
  const std::string answer = Conference::DecodeAnswer(started->response.sdp());
  EXPECT_NE(answer.find("minptime=10;useinbandfec=1;usedtx=1"), std::string::npos) << answer;
  chromium.Answer(answer);
  auto lumo = started->lumo;

  ASSERT_TRUE(PollUntil([&] { return chromium.Connected(); }, 30s)) << conf.log->Text();
  ASSERT_TRUE(PollUntil([&] { return conf.controller.Connected().size() == 1; }, 15s));
  EXPECT_EQ(conf.controller.Connected().front(), "event-1/user-chrome/chrome");

  // The camera source receives the encodings, the screen share its own.
  ASSERT_TRUE(PollUntil(
      [&] {
        auto camera = lumo->VideoService()->GetVideoTr();
        auto screen = lumo->VideoService()->GetContentTr();
        return camera && camera->ActiveRidsMask() != 0 && screen && screen->ActiveRidsMask() != 0;
      },
      30s))
      << conf.log->Text();
  // The camera track's arrival sends the stored speeds on "speed".
  ASSERT_TRUE(PollUntil([&] { return !chromium.Messages("speed").empty(); }, 15s));
  json speed = json::parse(chromium.Messages("speed").front()["data"].get<std::string>(), nullptr, false);
  EXPECT_TRUE(speed.is_object()) << chromium.Messages("speed").front().dump();

  // The statistics loop reports to the client on "stats".
  ASSERT_TRUE(PollUntil([&] { return !chromium.Messages("stats").empty(); }, 15s));
  json stats = json::parse(chromium.Messages("stats").back()["data"].get<std::string>(), nullptr, false);
  EXPECT_TRUE(stats.is_object()) << chromium.Messages("stats").back().dump();

  // Chromium decodes its own camera, forwarded by the session.
  ASSERT_FALSE(lumo->GetVideoFromUser(mids["view"], "chrome"));
  EXPECT_TRUE(PollUntil([&] { return chromium.Frames() >= 10; }, 30s)) << conf.log->Text();

  lumo->Stop();
  EXPECT_TRUE(PollUntil([&] { return lumo->PeerConnection()->closed(); }, 10s));
}

// The transceiver states that Chromium was told on "media_messages", in
// order: (mid, suspended) per entry of each notice.
std::vector<std::pair<std::string, bool>> StateNotices(Participant& client) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& m : client.Messages("media_messages")) {
    json msg = json::parse(m["data"].get<std::string>(), nullptr, false);
    if (!msg.is_object() || msg.value("method", "") != "server:notify:transceiver_state_updated") continue;
    const json& list = msg["params"]["transceivers"];
    if (!list.is_array()) continue;
    for (const auto& t : list) out.emplace_back(t["mid"].get<std::string>(), t["is_suspended"].get<bool>());
  }
  return out;
}

// Chromium watches its own camera. An allocation with nothing to spend
// suspends the sender and Chromium hears it on "media_messages"; a large one
// resumes it, Chromium hears that too and decodes again.
TEST(LumoInterop, ChromiumHearsItsCameraSenderSuspendedAndResumed) {
  Conference conf([](configs::Config& c) { c.svc.allowSuspendVideo = true; });
  ASSERT_TRUE(conf.config && conf.mk);
  Participant chromium({SFU_NODE, BROWSER_TEST_DIR "/chromium_peer.js", "--channels"}, 0);
  ASSERT_TRUE(chromium.started()) << "cannot start " SFU_NODE;
  auto offer = chromium.NextOffer(60s);
  ASSERT_TRUE(offer) << "no offer from Chromium (scripts/bootstrap installs chromium and the node packages)";
  const std::string view = (*offer)["mids"]["view"];
  auto request = PublisherRequest(*offer, "chrome");
  Conference::AddRecord(request, view, sfu::RecvOnly, sfu::Video);
  request.mutable_prefferedcodecs()->set_hassuspendvideosupport(true);
  auto started = conf.Start(conf.Params(request));
  ASSERT_TRUE(started.ok()) << started.error().message();
  chromium.Answer(Conference::DecodeAnswer(started->response.sdp()));
  auto lumo = started->lumo;
  ASSERT_TRUE(PollUntil([&] { return chromium.Connected(); }, 30s)) << conf.log->Text();

  ASSERT_FALSE(lumo->GetVideoFromUser(view, "chrome"));
  ASSERT_TRUE(PollUntil([&] { return chromium.Frames() >= 10; }, 30s)) << conf.log->Text();
  auto sender = lumo->VideoService()->GetSender(view).first;
  ASSERT_NE(sender, nullptr);
  // The allocator needs the encodings' measured rates: what it suspends and
  // what resuming costs.
  ASSERT_TRUE(PollUntil([&] { return sender->CurrentBitrate() > 0 && sender->MinSVCSimulcastBitrate() > 0; }, 15s));
  // The channel's opening told Chromium that nothing is suspended.
  ASSERT_TRUE(PollUntil([&] { return !StateNotices(chromium).empty(); }, 15s));
  for (const auto& [mid, suspended] : StateNotices(chromium)) EXPECT_FALSE(suspended) << mid;
  const size_t before = StateNotices(chromium).size();

  auto bandwidth = NewVideoServiceBandwidth(lumo->VideoService(), logger::Logger::ForTest(conf.log));
  ASSERT_TRUE(bandwidth->AllocateBitrate(0, true, true));
  EXPECT_TRUE(sender->IsSuspended());
  using Notices = std::vector<std::pair<std::string, bool>>;
  // The notices after those of the opening.
  auto since = [&] {
    Notices all = StateNotices(chromium);
    return Notices(all.begin() + static_cast<ptrdiff_t>(std::min(before, all.size())), all.end());
  };
  ASSERT_TRUE(PollUntil([&] { return !since().empty(); }, 15s));
  EXPECT_EQ(since(), (Notices{{view, true}}));

  const int framesSuspended = chromium.Frames();
  ASSERT_TRUE(bandwidth->AllocateBitrate(100'000'000, false, true));
  EXPECT_FALSE(sender->IsSuspended());
  ASSERT_TRUE(PollUntil([&] { return since().size() >= 2; }, 15s));
  EXPECT_EQ(since(), (Notices{{view, true}, {view, false}}));
  // The resumed sender waits for a keyframe, and Chromium decodes again.
  EXPECT_TRUE(PollUntil([&] { return chromium.Frames() >= framesSuspended + 10; }, 30s)) << conf.log->Text();

  lumo->Stop();
  EXPECT_TRUE(PollUntil([&] { return lumo->PeerConnection()->closed(); }, 10s));
}

// Set-up failures stop what was built and return the error alone.
TEST(LumoInterop, SetUpFailures) {
  Participant client({"--publish", "--channels"});
  ASSERT_TRUE(client.started());
  auto offer = client.NextOffer(30s);
  ASSERT_TRUE(offer);
  struct Case {
    std::string name;
    std::function<void(configs::Config&)> config;
    std::function<void(sfu::ReceiveOfferRequest&)> request;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"port range upside down",
       [](configs::Config& c) {
         c.lumo.minWebrtcPort = 42000;
         c.lumo.maxWebrtcPort = 41000;
       },
       {}, "invalid port"},
      {"port beyond 16 bits",
       [](configs::Config& c) {
         c.lumo.minWebrtcPort = 41000;
         c.lumo.maxWebrtcPort = 70000;
       },
       {}, "invalid port"},
      {"channel id beyond 16 bits", {}, [](sfu::ReceiveOfferRequest& r) { Conference::AddChannel(r, 65536 + 1, "x"); },
       "invalid data channel id 65537"},
      {"channel id twice", {}, [](sfu::ReceiveOfferRequest& r) { Conference::AddChannel(r, 2, "again"); },
       "duplicate data channel id 2"},
      {"offer not in its envelope", {}, [](sfu::ReceiveOfferRequest& r) { r.set_sdp("not an envelope"); },
       "illegal base64 data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conference conf(c.config);
    ASSERT_TRUE(conf.config);
    auto request = PublisherRequest(*offer, "pub");
    if (c.request) c.request(request);
    auto started = conf.Start(conf.Params(request));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message().rfind(c.error, 0), 0u) << started.error().message();
    EXPECT_NE(conf.log->Text().find("error start lumo, will stop. Err="), std::string::npos);
    // Every loop was given back.
    for (size_t i = 0; i < conf.loops.size(); ++i) EXPECT_EQ(conf.loops.at(i).load().load(), 0);
  }
}

// STUN servers that never answer: gathering still ends within the answer's
// wait.
TEST(LumoInterop, SilentStunServerDoesNotHoldTheAnswer) {
  int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Conference conf;
  Participant client({"--publish"});
  ASSERT_TRUE(client.started());
  auto offer = client.NextOffer(30s);
  ASSERT_TRUE(offer);
  auto request = PublisherRequest(*offer, "pub");
  request.mutable_turn_servers()->add_url("stun:127.0.0.1:" + std::to_string(port));
  request.mutable_turn_servers()->add_url("turn:127.0.0.1:" + std::to_string(port) + "?transport=udp");
  request.mutable_turn_servers()->set_username("u");
  request.mutable_turn_servers()->set_credential("p");
  const auto t0 = std::chrono::steady_clock::now();
  auto started = conf.Start(conf.Params(request));
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_EQ(conf.log->Text().find("\"p\""), std::string::npos) << "the credential was logged";
  started->lumo->Stop();
  close(silent);
}

}  // namespace
}  // namespace lumowebrtc::testing
