// Two SFUs' ends of a link in one process, over 127.0.0.1: a publisher's
// camera (simulcast l/m/h) and screen share feed sources on the publisher's
// loop; the answerer's senders pull them; the offerer's sources hand what
// arrives to viewers' senders whose transports count per encoding.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/lumowebrtc/lumoToLumo/answerer.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/tests/link_fixtures.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/envelope.h"
#include "loop/tests/hold.h"
#include "pkg/base/clock.h"
#include "pkg/base/repeating_task.h"
#include "pkg/svc/tests/rtp_fixtures.h"
#include "webrtc/ice/tests/ice_test_support.h"
#include "webrtc/pc/tests/pc_test_support.h"
#include "webrtc/sdp/session_description.h"

namespace lumoToLumo {
namespace {

using namespace std::chrono_literals;
using videoService::RidIndex;
using videoService::SenderVideo;
using videoService::TranscieverTypeContent;
using videoService::TranscieverTypeVideo;
using videoService::VideoRetranslator;
using loop::testing::RunOn;
using webrtc::testing::PollUntil;
using testing::LinkConfig;
using testing::Loopback;

constexpr auto kWait = std::chrono::milliseconds(60'000);  // a loaded machine

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The payload sizes a viewer's sender wrote, counted; the loop writes, the
// test reads.
class CountingTransport final : public videoService::SenderTransport {
 public:
  struct State {
    std::mutex mu;
    std::map<size_t, uint64_t> bySize;
    std::atomic<uint64_t> count{0};
    uint64_t Of(size_t size) {
      std::lock_guard lock(mu);
      return bySize[size];
    }
  };
  CountingTransport(std::shared_ptr<State> state, uint32_t ssrc) : state_(std::move(state)), ssrc_(ssrc) {}
  std::optional<uint32_t> SSRC() const override { return ssrc_; }
  std::string Mid() const override { return "0"; }
  std::optional<std::string> TrackMimeType() const override { return "video/VP8"; }
  base::Error WriteRTP(const rtp::Header&, std::span<const uint8_t> payload) override {
    {
      std::lock_guard lock(state_->mu);
      state_->bySize[payload.size()]++;
    }
    state_->count++;
    return {};
  }
  base::Error ReplaceTrack(const webrtc::RTPCodecCapability&) override { return {}; }
  std::string EncodingsText() const override { return "[]"; }
  bool OnRTCP(RtcpHandler) override { return true; }
  void Stop() override {}

 private:
  std::shared_ptr<State> state_;
  uint32_t ssrc_;
};

struct Viewer {
  std::shared_ptr<CountingTransport::State> state = std::make_shared<CountingTransport::State>();
  std::shared_ptr<SenderVideo> sender;
};

// What each encoding's packets look like: the payload size tells them apart.
constexpr size_t kFiller[4] = {11, 22, 33, 44};  // l, m, h, screen share
size_t PayloadSize(size_t filler) {
  svc::testing::Vp8 v;
  v.filler = filler;
  return v.Payload().size();
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = MakeSource(false);
    content_ = MakeSource(true);
    RunOn(publisherLoop_, [&] {
      for (int i = 0; i < 3; i++) {
        videoService::IncomingTrack t;
        t.rid = std::string(1, "lmh"[i]);
        t.ssrc = 1000 + i;
        t.codec.Capability = {"video/VP8", 90000, 0, "", {}};
        t.codec.PayloadType = 96;
        auto r = camera_->StartIncomingTrack(false, t, videoService::RetranslateTransceiverType());
        ASSERT_TRUE(r.ok()) << r.error().message();
        tracks_.push_back(*r);
      }
      videoService::IncomingTrack t;
      t.ssrc = 2000;
      t.codec.Capability = {"video/VP8", 90000, 0, "", {}};
      t.codec.PayloadType = 96;
      auto r = content_->StartIncomingTrack(false, t, videoService::RetranslateTransceiverType());
      ASSERT_TRUE(r.ok()) << r.error().message();
      tracks_.push_back(*r);
    });
    // 50 packets a second per encoding, a keyframe every tenth.
    pump_.Start(publisherLoop_, 20ms, [this] {
      for (size_t i = 0; i < tracks_.size(); i++) {
        const uint16_t seq = static_cast<uint16_t>(seq_);
        auto p = svc::testing::Rtp{}.Packet([&] {
          svc::testing::Vp8 v;
          v.filler = kFiller[i];
          v.keyframe = seq_ % 10 == 0;
          return v.Payload();
        }());
        p.header.ssrc = tracks_[i]->SSRC();
        p.header.sequence_number = seq;
        p.header.timestamp = static_cast<uint32_t>(seq_ * 3000);
        p.header.marker = true;
        p.header.payload_type = 96;
        tracks_[i]->OnPacket(p, false);
      }
      seq_++;
      return 20ms;
    });
  }

  void TearDown() override {
    pump_.Stop();
    RunOn(publisherLoop_, [] {});
    answerers_.StopAll();
    for (auto& o : offerers_) o->Stop();
    camera_->Stop();
    content_->Stop();
    for (auto& v : viewers_) v.sender->Stop();
    // Let the loops run what the closes posted before the members go.
    for (int i = 0; i < 3; i++) {
      RunOn(viewerLoop_, [] {});
      RunOn(publisherLoop_, [] {});
    }
  }

  std::shared_ptr<VideoRetranslator> MakeSource(bool isContent) {
    VideoRetranslator::Params p;
    p.mainSessionID = "publisher";
    p.eventID = "event";
    p.rtcpWriter = [](std::vector<rtp::rtcp::Packet>) { return base::Error(); };
    p.senderSSRC = 0xABCD;
    p.config = config_;
    p.isEnabled = true;
    p.logger = logger::Logger::ForTest(log_);
    p.isContent = isContent;
    p.scheduler = &publisherLoop_;
    return videoService::NewVideoRetranslator(std::move(p));
  }

  AnswererParams AnswerParams(std::string offererSFU = "sfu-b") {
    AnswererParams p;
    p.logger = logger::Logger::ForTest(log_).Named("answerer");
    p.config = config_;
    p.sessionID = "publisher";
    p.eventID = eventID_;
    p.sfuID = "sfu-a";
    p.offererSFUID = std::move(offererSFU);
    p.loop = &publisherLoop_;
    p.configureSettings = Loopback;
    return p;
  }

  // The media controller's relay, as a direct call to the publisher's SFU.
  ConnectToAnotherSFUFunc Relay(std::string offererSFU = "sfu-b") {
    return [this, offererSFU](const std::string& offer, const Offerer::TransceiverMap& transceivers, Deadline) {
      auto p = AnswerParams(offererSFU);
      p.offer = offer;
      p.transceivers = transceivers;
      Answerers::Sources sources{[this](const std::shared_ptr<SenderVideo>& s) { return camera_->AddSender(s); },
                                 [this](const std::shared_ptr<SenderVideo>& s) { return content_->AddSender(s); }};
      return answerers_.ConnectToAnotherSFU(std::move(p), sources);
    };
  }

  OffererParams OfferParams() {
    OffererParams p;
    p.logger = logger::Logger::ForTest(log_).Named("offerer");
    p.config = config_;
    p.sessionID = "publisher";
    p.eventID = eventID_;
    p.loop = &viewerLoop_;
    p.stateScheduler = &stateClock_;
    p.configureSettings = Loopback;
    return p;
  }

  std::shared_ptr<Offerer> NewOfferer(std::string* offer) {
    auto o = CreateOffer(OfferParams(), offer);
    EXPECT_TRUE(o.ok()) << o.error().message();
    if (!o.ok()) return nullptr;
    offerers_.push_back(*o);
    return *o;
  }

  // An answer to a fresh offer, built without a connection to it.
  struct Unlinked {
    std::shared_ptr<Offerer> offerer;
    std::shared_ptr<Answerer> answerer;
    std::string answer;
  };
  Unlinked AnswerFreshOffer() {
    Unlinked u;
    std::string offer;
    u.offerer = NewOfferer(&offer);
    if (!u.offerer) return u;
    auto p = AnswerParams();
    p.offer = offer;
    p.transceivers = u.offerer->GetTranscievers();
    auto a = CreateAnswer(p, &u.answer);
    EXPECT_TRUE(a.ok()) << a.error().message();
    if (a.ok()) u.answerer = *a;
    return u;
  }

  // A linked offerer, connected.
  std::shared_ptr<Offerer> Link() {
    std::string offer;
    auto o = NewOfferer(&offer);
    if (!o) return nullptr;
    auto err = ConnectThroughController(*o, offer, Relay(), In(kWait));
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : o;
  }

  Viewer& AddViewer(videoService::TranscieverType type, RidIndex rid) {
    Viewer v;
    auto s = videoService::NewSenderVideo("viewer" + std::to_string(viewers_.size()),
                                          std::make_unique<CountingTransport>(v.state, 0x7000 + viewers_.size()),
                                          nullptr, logger::Logger::ForTest(log_), type, config_, rid, nullptr);
    EXPECT_TRUE(s.ok());
    v.sender = *s;
    viewers_.push_back(std::move(v));
    return viewers_.back();
  }

  // Each viewer gets packets of its own encoding, and only those.
  void ExpectEveryViewerFed(const std::vector<Viewer*>& viewers, const std::vector<size_t>& fillers) {
    for (size_t i = 0; i < viewers.size(); i++) {
      auto& st = *viewers[i]->state;
      const uint64_t before = st.Of(PayloadSize(fillers[i]));
      EXPECT_TRUE(PollUntil([&] { return st.Of(PayloadSize(fillers[i])) >= before + 20; }, kWait))
          << "viewer " << i << " got " << st.count.load() << " packets";
      EXPECT_EQ(st.Of(PayloadSize(fillers[i])), st.count.load()) << "viewer " << i << " got another encoding";
    }
  }

  std::shared_ptr<const configs::Config> config_ = LinkConfig();
  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  const std::string eventID_ = "event-" + std::to_string(reinterpret_cast<uintptr_t>(this));
  loop::MediaLoop viewerLoop_{"viewer"};
  loop::MediaLoop publisherLoop_{"publisher"};
  base::ManualClock stateClock_;
  std::shared_ptr<VideoRetranslator> camera_;
  std::shared_ptr<VideoRetranslator> content_;
  std::vector<std::shared_ptr<VideoRetranslator::Track>> tracks_;
  uint32_t seq_ = 0;
  base::RepeatingTask pump_;
  Answerers answerers_;
  std::vector<std::shared_ptr<Offerer>> offerers_;
  std::deque<Viewer> viewers_;  // references stay valid
};

std::optional<double> Series(const std::string& eventID, bool video, bool content) {
  return metrics::InterlinkInEventValue(eventID, "publisher", "sfu-a", "sfu-b", video, content);
}

TEST_F(LinkTest, OfferAnnouncesEightReceiveOnlySectionsCameraFirst) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  tools::SessionDescription desc;
  ASSERT_FALSE(tools::Decode(offer, true, &desc));
  auto sdp = sdp::Parse(desc.sdp);
  ASSERT_TRUE(sdp.ok()) << sdp.error().message();
  std::vector<std::string> mids;
  for (const auto& m : sdp->media) {
    if (m.media == "application") continue;
    EXPECT_EQ(m.media, "video");
    EXPECT_EQ(m.attributes().direction(), sdp::Direction::kRecvOnly);
    mids.emplace_back(*m.attributes().mid());
  }
  ASSERT_EQ(mids.size(), 8u);
  auto trs = o->GetTranscievers();
  ASSERT_EQ(trs.size(), 8u);
  const sfu::TransceiverType want[8] = {sfu::Video,       sfu::ScreenSharing,       sfu::VideoLow,
                                        sfu::ScreenSharingLow, sfu::VideoMedium, sfu::ScreenSharingMedium,
                                        sfu::VideoHigh,   sfu::ScreenSharingHigh};
  for (size_t i = 0; i < mids.size(); i++) {
    const auto& t = trs.at(mids[i]);
    EXPECT_EQ(t.id(), mids[i]);
    EXPECT_EQ(t.sessionid(), "publisher");
    EXPECT_EQ(t.direction(), sfu::RecvOnly);
    EXPECT_EQ(t.type(), want[i]) << "section " << i;
  }
  // A sender of neither kind has no source here.
  Viewer& bad = AddViewer(static_cast<videoService::TranscieverType>(2), 0);
  EXPECT_EQ(o->AddSenderVideo(bad.sender).message(), "nil retranslator! type=2 ");
}

TEST_F(LinkTest, AnswerIsDtlsClientWithSsrcLinesAndOneSenderPerAnnouncedSection) {
  auto u = AnswerFreshOffer();
  ASSERT_TRUE(u.answerer);
  const auto& a = u.answerer;
  tools::SessionDescription desc;
  ASSERT_FALSE(tools::Decode(u.answer, true, &desc));
  EXPECT_EQ(desc.type, tools::SDPType::Answer);
  auto sdp = sdp::Parse(desc.sdp);
  ASSERT_TRUE(sdp.ok());
  int video = 0;
  for (const auto& m : sdp->media) {
    EXPECT_NE(desc.sdp.find("a=setup:active"), std::string::npos);
    if (m.media != "video") continue;
    video++;
    EXPECT_EQ(m.attributes().direction(), sdp::Direction::kSendOnly);
    EXPECT_FALSE(m.attributes().Ssrcs().empty()) << "section " << video << " has no a=ssrc";
  }
  EXPECT_EQ(video, 8);
  EXPECT_NE(desc.sdp.find("a=ssrc-group:FID"), std::string::npos);
  ASSERT_EQ(a->GetVideoSenders().size(), 4u);
  ASSERT_EQ(a->GetContentSenders().size(), 4u);
  for (const auto& s : a->GetVideoSenders()) EXPECT_EQ(s->GetTypeTr(), TranscieverTypeVideo);
  for (const auto& s : a->GetContentSenders()) EXPECT_EQ(s->GetTypeTr(), TranscieverTypeContent);
  EXPECT_EQ(Series(eventID_, true, true), 1.0);
  a->Stop();
  a->Stop();
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);
}

TEST_F(LinkTest, AnnouncedTransceiversThatGetNoSenderOrFailTheAnswer) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  const auto all = o->GetTranscievers();
  struct Case {
    std::string name;
    std::function<void(Offerer::TransceiverMap&)> edit;
    std::string err;
    size_t video, content;
  };
  const std::vector<Case> cases = {
      {"camera only", [](auto& m) { std::erase_if(m, [](auto& e) { return videoService::TypeTranscieverFromProto(e.second.type()) == TranscieverTypeContent; }); }, "", 4, 0},
      {"send-only and non-video types skipped",
       [](auto& m) {
         int i = 0;
         for (auto& [mid, t] : m) {
           if (i == 0) t.set_direction(sfu::SendOnly);
           if (i == 1) t.set_type(sfu::Audio);
           if (i == 2) t.set_type(sfu::AudioScreenSharing);
           if (i == 3) t.set_type(sfu::Padding);
           i++;
         }
       },
       "", 2, 2},
      {"unknown mid", [](auto& m) { m["99"].set_id("99"); }, "can't find tr with mid 99", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = AnswerParams("sfu-" + c.name);
    p.offer = offer;
    p.transceivers = all;
    c.edit(p.transceivers);
    std::string answer;
    auto a = CreateAnswer(p, &answer);
    if (!c.err.empty()) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message(), c.err);
      EXPECT_EQ(metrics::InterlinkInEventValue(eventID_, "publisher", "sfu-a", p.offererSFUID, true, true),
                std::nullopt);
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ((*a)->GetVideoSenders().size(), c.video);
    EXPECT_EQ((*a)->GetContentSenders().size(), c.content);
    EXPECT_EQ(metrics::InterlinkInEventValue(eventID_, "publisher", "sfu-a", p.offererSFUID, c.video > 0,
                                             c.content > 0),
              1.0);
    // Without screen-share senders the series never says content is on.
    (*a)->HandleStateMessage(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(R"({"video_state":true,"content_state":true})"), 42));
    EXPECT_EQ(metrics::InterlinkInEventValue(eventID_, "publisher", "sfu-a", p.offererSFUID, c.video > 0,
                                             c.content > 0),
              1.0);
    (*a)->Stop();
  }
}

TEST_F(LinkTest, StateMessagesSwitchSendersAndReplaceTheSeries) {
  auto u = AnswerFreshOffer();
  ASSERT_TRUE(u.answerer);
  auto a = u.answerer;
  auto send = [&](const std::string& text) {
    a->HandleStateMessage({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };
  auto states = [&](const Answerer::Senders& list) {
    std::vector<bool> out;
    for (const auto& s : list) out.push_back(s->WriteRTPState());
    return out;
  };
  const std::vector<bool> on(4, true), off(4, false);
  send(R"({"video_state":false,"content_state":true})");
  EXPECT_EQ(states(a->GetVideoSenders()), off);
  EXPECT_EQ(states(a->GetContentSenders()), on);
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);
  EXPECT_EQ(Series(eventID_, false, true), 1.0);
  send(R"({"video_state":false,"content_state":true})");
  EXPECT_EQ(Series(eventID_, false, true), 1.0);
  send("not json");
  send(R"({"video_state":"off"})");
  EXPECT_EQ(a->BadStateMessages(), 2u);
  EXPECT_EQ(states(a->GetContentSenders()), on);
  send("{}");
  EXPECT_EQ(states(a->GetContentSenders()), off);
  EXPECT_EQ(Series(eventID_, false, false), 1.0);
  EXPECT_EQ(Series(eventID_, false, true), std::nullopt);
  a->Stop();
  EXPECT_EQ(Series(eventID_, false, false), std::nullopt);
  send(R"({"video_state":true,"content_state":true})");
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);
}

// Video reaches the viewer side per quality; the state channel switches
// what the publisher's SFU sends.
TEST_F(LinkTest, VideoPerQualityAndStateReports) {
  auto o = Link();
  ASSERT_TRUE(o);
  auto a = answerers_.Get("sfu-b");
  ASSERT_TRUE(a);
  EXPECT_EQ(camera_->GetSendersCount(), 4);
  EXPECT_EQ(content_->GetSendersCount(), 4);
  std::vector<Viewer*> cams;
  for (RidIndex rid : {0u, 1u, 2u}) {
    cams.push_back(&AddViewer(TranscieverTypeVideo, rid));
    ASSERT_FALSE(o->AddSenderVideoWhenConnected(cams.back()->sender, In(kWait)));
  }
  ExpectEveryViewerFed(cams, {kFiller[0], kFiller[1], kFiller[2]});

  // Nobody here watches the screen share: the first report says so, and the
  // publisher's SFU stops sending it.
  stateClock_.Advance(5s);
  ASSERT_TRUE(PollUntil([&] { return !a->GetContentSenders()[0]->WriteRTPState(); }, kWait));
  EXPECT_TRUE(a->GetVideoSenders()[0]->WriteRTPState());
  EXPECT_TRUE(PollUntil([&] { return Series(eventID_, true, false) == 1.0; }, kWait));
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);

  // Its first viewer is reported at once.
  Viewer& screen = AddViewer(TranscieverTypeContent, videoService::RidNoSimulcast);
  ASSERT_FALSE(o->AddSenderVideo(screen.sender));
  stateClock_.RunPending();
  ASSERT_TRUE(PollUntil([&] { return a->GetContentSenders()[0]->WriteRTPState(); }, kWait));
  EXPECT_TRUE(PollUntil([&] { return Series(eventID_, true, true) == 1.0; }, kWait));
  ExpectEveryViewerFed({&screen}, {kFiller[3]});
}

// The link's connection dies after it connected: the offerer keeps its
// senders, and a new link carries them again.
TEST_F(LinkTest, FailedLinkIsRebuiltWithTheSameSenders) {
  auto o = Link();
  ASSERT_TRUE(o);
  std::vector<Viewer*> viewers = {&AddViewer(TranscieverTypeVideo, 0), &AddViewer(TranscieverTypeVideo, 2),
                                  &AddViewer(TranscieverTypeContent, videoService::RidNoSimulcast)};
  for (auto* v : viewers) ASSERT_FALSE(o->AddSenderVideo(v->sender));
  // A viewer that leaves before the failure is not carried over.
  Viewer& gone = AddViewer(TranscieverTypeVideo, 1);
  ASSERT_FALSE(o->AddSenderVideo(gone.sender));
  const std::vector<size_t> fillers = {kFiller[0], kFiller[2], kFiller[3]};
  ExpectEveryViewerFed(viewers, fillers);
  gone.sender->Stop();

  // The publisher's side goes away; the viewer side only sees silence.
  answerers_.Get("sfu-b")->PeerConnection()->Close();
  ASSERT_TRUE(o->Done()->WaitUntil(In(kWait)));
  EXPECT_TRUE(o->ConnectionFailed());
  auto saved = o->GetSendersBeforeFail();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[2], viewers[2]->sender);  // camera first
  EXPECT_EQ(o->VideoTr()->GetSendersCount(), 0);
  EXPECT_TRUE(PollUntil([&] { return answerers_.Size() == 0; }, kWait));

  auto rebuilt = Link();
  ASSERT_TRUE(rebuilt);
  for (const auto& s : saved) ASSERT_FALSE(rebuilt->AddSenderVideo(s));
  ExpectEveryViewerFed(viewers, fillers);
  EXPECT_EQ(Series(eventID_, true, true), 1.0);
}

// A second link from the same viewer SFU replaces the first; the series of
// the link, which has the same labels, stays while the newer one lives.
TEST_F(LinkTest, ReplacedAnswererLeavesTheSeriesToItsSuccessor) {
  auto first = Link();
  ASSERT_TRUE(first);
  auto older = answerers_.Get("sfu-b");
  auto second = Link();
  ASSERT_TRUE(second);
  EXPECT_FALSE(older->IsWork());
  EXPECT_NE(answerers_.Get("sfu-b"), older);
  EXPECT_EQ(answerers_.Size(), 1u);
  EXPECT_EQ(Series(eventID_, true, true), 1.0);
  // The older one's end does not take the newer one's entry.
  older->Done()->WaitUntil(In(kWait));
  EXPECT_EQ(answerers_.Size(), 1u);
  answerers_.StopAll();
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);
}

// The publisher's camera is off when the link is answered: no camera sender
// is attached until it comes back on; an attachment that fails stops the new
// answerer and keeps nothing.
TEST_F(LinkTest, SendersAttachWhileTheirSourceIsOn) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  auto p = AnswerParams();
  p.offer = offer;
  p.transceivers = o->GetTranscievers();
  std::vector<std::shared_ptr<SenderVideo>> attached;
  Answerers::AttachFunc record = [&](const std::shared_ptr<SenderVideo>& s) {
    attached.push_back(s);
    return base::Error();
  };
  auto answer = answerers_.ConnectToAnotherSFU(p, {{}, record});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  auto a = answerers_.Get("sfu-b");
  ASSERT_TRUE(a);
  EXPECT_EQ(attached, a->GetContentSenders());
  attached.clear();
  answerers_.AttachVideoSenders(record, logger::Logger::ForTest(log_));
  EXPECT_EQ(attached, a->GetVideoSenders());

  p.offererSFUID = "sfu-c";
  auto failed = answerers_.ConnectToAnotherSFU(
      p, {[](const std::shared_ptr<SenderVideo>&) { return base::Error::New("source gone"); }, record});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "source gone");
  EXPECT_EQ(answerers_.Get("sfu-c"), nullptr);
  EXPECT_EQ(metrics::InterlinkInEventValue(eventID_, "publisher", "sfu-a", "sfu-c", true, true), std::nullopt);
  EXPECT_EQ(answerers_.Size(), 1u);
}

// The other SFU's offer is held to a participant's limits (the envelope's,
// the SDP's, the m-lines' and the records'), and one past any of them is
// refused before an answerer exists: no peer connection, no line of its own.
TEST_F(LinkTest, OffersBeyondAParticipantsLimitsBuildNoAnswerer) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  auto sdpEnvelope = [](std::string sdp) {
    return *tools::Encode(tools::SessionDescription{tools::SDPType::Offer, std::move(sdp)}, true);
  };
  std::string manyLines = "v=0\r\n";
  for (int i = 0; i < 257; ++i) manyLines += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:" + std::to_string(i) + "\r\n";
  std::map<std::string, sfu::Transceiver> manyRecords = o->GetTranscievers();
  for (int i = 0; manyRecords.size() <= lumotools::kMaxOfferTransceivers; ++i) manyRecords["x" + std::to_string(i)];
  const struct {
    const char* name;
    std::string envelope;
    std::map<std::string, sfu::Transceiver> records;
    std::string error;
  } cases[] = {
      {"a bomb", sdpEnvelope(std::string(15 << 20, 'a')), o->GetTranscievers(),
       "gzip: decompressed data exceeds 1048640 bytes"},
      {"SDP past its limit", sdpEnvelope(std::string(600 * 1024, 'a')), o->GetTranscievers(),
       "offer of 614400 bytes: at most 524288 are taken"},
      {"257 m-lines", sdpEnvelope(manyLines), o->GetTranscievers(), "offer with 257 m-lines: at most 256 are taken"},
      {"257 records", offer, manyRecords, "257 transceivers: at most 256 are taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto p = AnswerParams();
    p.offer = c.envelope;
    p.transceivers = c.records;
    auto answer = answerers_.ConnectToAnotherSFU(std::move(p), {});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.error);
    EXPECT_EQ(answerers_.Size(), 0u);
    EXPECT_EQ(log_->Text(), "");
  }
}

// However many SFUs offer, a session holds kMaxAnswerers; one more SFU is
// refused before anything is built, and an SFU it holds may still replace
// its own.
TEST_F(LinkTest, ASessionHoldsABoundedNumberOfAnswerers) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  auto connect = [&](const std::string& sfu) {
    auto p = AnswerParams(sfu);
    p.offer = offer;
    p.transceivers = o->GetTranscievers();
    return answerers_.ConnectToAnotherSFU(std::move(p), {});
  };
  for (size_t i = 0; i < Answerers::kMaxAnswerers; ++i) {
    auto answer = connect("sfu-" + std::to_string(i));
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().message();
  }
  log_->Clear();
  auto refused = connect("sfu-new");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "65 answerers: at most 64 are taken");
  EXPECT_EQ(log_->Text(), "");
  EXPECT_EQ(answerers_.Get("sfu-new"), nullptr);

  auto older = answerers_.Get("sfu-0");
  auto replaced = connect("sfu-0");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message();
  EXPECT_NE(answerers_.Get("sfu-0"), older);
  EXPECT_EQ(answerers_.Size(), Answerers::kMaxAnswerers);
}

// A subscriber attached to a link that is still negotiating hears how it
// ends: an error at once when the link stops, at its deadline otherwise.
TEST_F(LinkTest, WaitingSubscriberLearnsThatTheLinkFailed) {
  std::string offer;
  auto o = NewOfferer(&offer);
  ASSERT_TRUE(o);
  Viewer& v = AddViewer(TranscieverTypeVideo, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(o->AddSenderVideoWhenConnected(v.sender, In(200ms)).Is(ErrContextTimeoutConnected()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

  // Without a deadline of its own the wait is the configured client timeout.
  auto waiting = std::async(std::launch::async, [&] { return o->AddSenderVideo(v.sender); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  o->Stop();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(waiting.get().Is(ErrOffererStopped()));
  EXPECT_EQ(o->VideoTr()->GetSendersCount(), 0);
  EXPECT_FALSE(o->ConnectionFailed());
  EXPECT_TRUE(o->GetSendersBeforeFail().empty());
  EXPECT_TRUE(o->AddSenderVideo(v.sender).Is(ErrOffererStopped()));
  // An answer for a stopped link fails the exchange too.
  EXPECT_TRUE(ConnectThroughController(*o, offer, Relay(), In(kWait)));
}

// Gathering that does not complete in time fails either end with "error
// gathering! ": a STUN server that never answers holds it up, and the link
// waits only its own short while for it.
TEST_F(LinkTest, GatheringThatDoesNotCompleteFailsEitherEnd) {
  ice::testing::UdpSocket stun;
  ASSERT_TRUE(stun.bound());
  const std::vector<ice::IceServer> servers = {{{"stun:127.0.0.1:" + std::to_string(stun.port())}, "", ""}};
  auto stalled = [](webrtc::SettingEngine& s) {
    Loopback(s);
    s.SetGatheringTimeout(60s);  // only the server's answer would end gathering
  };

  std::string offer;
  auto good = NewOfferer(&offer);
  ASSERT_TRUE(good);

  auto op = OfferParams();
  op.iceServers = servers;
  op.configureSettings = stalled;
  op.gatheringWait = 300ms;
  std::string failedOffer;
  auto o = CreateOffer(std::move(op), &failedOffer);
  ASSERT_FALSE(o.ok());
  EXPECT_TRUE(o.error().Is(ErrGathering()));
  EXPECT_EQ(o.error().message(), "error gathering! ");
  EXPECT_TRUE(failedOffer.empty());

  auto ap = AnswerParams();
  ap.offer = offer;
  ap.transceivers = good->GetTranscievers();
  ap.iceServers = servers;
  ap.configureSettings = stalled;
  ap.gatheringWait = 300ms;
  std::string answer;
  auto a = CreateAnswer(ap, &answer);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "error gathering! ");
  EXPECT_EQ(Series(eventID_, true, true), std::nullopt);

  const std::string text = log_->Text();
  EXPECT_NE(text.find("error CreateOffer, will stop. Err=error gathering! "), std::string::npos);
  EXPECT_NE(text.find("error CreateAnswer, will stop. Err=error gathering! "), std::string::npos);
}

// The other SFU's answer arrives but the link never connects: the exchange
// fails at its deadline with "context timeout connected!", not before, and
// the offerer is stopped.
TEST_F(LinkTest, AnswerThatNeverConnectsFailsAtTheDeadline) {
  auto u = AnswerFreshOffer();
  ASSERT_TRUE(u.answerer);
  // The answering end is gone, and its answer tells neither where it was nor
  // its credentials.
  u.answerer->Stop();
  for (int i = 0; i < 3; i++) RunOn(publisherLoop_, [] {});
  tools::SessionDescription desc;
  ASSERT_FALSE(tools::Decode(u.answer, true, &desc));
  auto unreachable =
      tools::Encode(tools::SessionDescription{tools::SDPType::Answer, webrtc::testing::Unreachable(desc.sdp)}, true);
  ASSERT_TRUE(unreachable.ok());

  const Deadline deadline = In(300ms);
  auto err = ConnectThroughController(
      *u.offerer, "", [&](const std::string&, const Offerer::TransceiverMap&, Deadline) { return *unreachable; },
      deadline);
  EXPECT_TRUE(err.Is(ErrContextTimeoutConnected()));
  EXPECT_EQ(err.message(), "context timeout connected!");
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_FALSE(u.offerer->IsConnected());
  EXPECT_TRUE(u.offerer->Done()->IsClosed());
  EXPECT_FALSE(u.offerer->ConnectionFailed());
}

}  // namespace
}  // namespace lumoToLumo
