/*
 * Drives a participant's video service through its public calls: building and replacing sources,
 * attaching senders to them, suspending and resuming those senders, and keeping the event's
 * metrics. ServiceFixture wraps one service around negotiated transceivers from Session, a manual
 * clock and a log kept in memory, and its callbacks count what the service does or route a
 * subscription to another fixture's service. MediaMessages adds a real data channel where a test
 * needs to see what the client is told. A returned base::Error is true on failure, so ASSERT_FALSE
 * around a call means that it succeeded. Time on the fixture's scheduler moves when a test
 * advances the clock, while work on media loops runs on other threads and has to be polled for.
 */
#include "internal/pkg/lumowebrtc/videoService/video_service.h"

#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_allocator.h"
#include "internal/pkg/lumowebrtc/videoService/bitrate_prober.h"
#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/envelope.h"
#include "internal/pkg/tools/event_state.h"
#include "loop/media_loop.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace videoService {

namespace {

using testing::NackedSubscriber;
using testing::SubscriberFixture;
using testing::Vp8Packet;

// The value of a per-event gauge; none while the event has no series.
std::optional<double> Gauge(const std::string& name, const std::string& eventID) {
  // Built on the first call and kept for the life of the process, so the metrics are registered
  // once however many tests read them.
  static metrics::Registry* registry = [] {
    auto* r = new metrics::Registry();
    (void)metrics::RegisterMetrics(*r);
    return r;
  }();
  for (const auto& family : registry->Collect()) {
    if (family.name != name) continue;
    for (const auto& m : family.metric) {
      for (const auto& l : m.label) {
        if (l.name == "event_id" && l.value == eventID) return m.gauge.value;
      }
    }
  }
  // No series is a different answer from a series at 0: the metrics test tells a stopped event
  // from an idle one by it.
  return std::nullopt;
}

// A client's offer with four video m-lines: camera and screen share it sends,
// two it receives (a subscription and the padding). Our connection answers it,
// so that every transceiver knows its codec.
class Session {
 public:
  // The client's transceivers must exist before CreateOffer, because the offer's m-lines are made
  // from them. The constructor uses expectations instead of assertions, since a constructor can't
  // return early through a fatal one.
  Session() {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto client = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop_, {});
    auto ours = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop_, {});
    EXPECT_TRUE(client.ok() && ours.ok());
    client_ = *client;
    pc_ = *ours;
    // This order fixes the indexes the tests use: at(0) is the camera, at(1) the screen share,
    // at(2) a subscription and at(3) the padding. Directions are the client's, so our side
    // receives on the first two and sends on the others.
    for (auto dir : {webrtc::TransceiverDirection::kSendOnly, webrtc::TransceiverDirection::kSendOnly,
                     webrtc::TransceiverDirection::kRecvOnly, webrtc::TransceiverDirection::kRecvOnly}) {
      EXPECT_TRUE(client_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {dir}).ok());
    }
    auto offer = client_->CreateOffer();
    EXPECT_TRUE(offer.ok());
    // Applying the offer is enough to create our four transceivers with their codecs. No answer is
    // exchanged, so this pair never connects and whatever is sent on it is dropped.
    EXPECT_FALSE(pc_->SetRemoteDescription(*offer));
    transceivers_ = pc_->GetTransceivers();
    EXPECT_EQ(transceivers_.size(), 4u);
  }
  ~Session() {
    pc_->Close();
    client_->Close();
  }
  const std::shared_ptr<webrtc::PeerConnection>& pc() const { return pc_; }
  std::shared_ptr<webrtc::Transceiver> at(size_t i) const { return transceivers_.at(i); }

 private:
  // Declared before the connections so that it is destroyed after them; both of them run on it.
  loop::MediaLoop loop_{"video-service-test"};
  std::shared_ptr<webrtc::PeerConnection> client_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::vector<std::shared_ptr<webrtc::Transceiver>> transceivers_;
};

// One service under test with everything it depends on. The callbacks given to the service capture
// this, so a fixture has to stay where it was built and its members must outlive the service.
struct ServiceFixture {
  explicit ServiceFixture(std::string sessionID, std::string eventID = "event", bool videoOn = true,
                          std::shared_ptr<tools::EventState> state = tools::NewEventState(),
                          std::shared_ptr<datachannels::DataChannels> dchs = nullptr,
                          std::shared_ptr<const configs::Config> cfg = testing::TestConfig(), bool suspendSupport = false)
      : clock(std::make_shared<base::ManualClock>()),
        config(std::move(cfg)),
        log(std::make_shared<logger::MemorySink>()),
        evState(std::move(state)) {
    VideoService::Params p;
    p.mainSessionID = std::move(sessionID);
    p.eventID = std::move(eventID);
    p.logger = logger::Logger::ForTest(log);
    p.config = config;
    p.pc = session.pc();
    p.dchs = std::move(dchs);
    p.isVideoEnabled = videoOn;
    p.evState = evState;
    // The manual clock is the scheduler, so the service's timed work waits until a test calls
    // Advance or RunPending.
    p.scheduler = clock.get();
    p.rtcpWriter = [this](std::vector<rtp::rtcp::Packet>) {
      // Counts calls of the writer, not the packets in them.
      ++plis;
      return base::Error();
    };
    p.addTranscToUserCallback = [this](const std::shared_ptr<SenderVideo>& sender, const std::string& id) {
      // Route is looked up at the time of the call, so a test may set, replace or clear it after
      // the service exists. An empty route is reported as an error, which the failure cases use.
      if (!route) return base::Error::New("no route");
      return route(sender, id);
    };
    p.suspendVideoSupport = suspendSupport;
    // The production parts, with their prober counted.
    const VideoService::BandwidthFactories real = NewBandwidthFactories();
    p.bandwidth.newAllocator = real.newAllocator;
    p.bandwidth.newProber = [this, real](VideoService::ProberSettings s) -> base::Result<VideoService::ProberHandle> {
      // Counted before the real factory runs, so an attempt that fails counts as well.
      ++probersMade;
      // This reads the service member, which is assigned at the end of the constructor; the
      // factory therefore must not run while NewVideoService is still building the service.
      EXPECT_EQ(s.senders, service->SendersVideoAndContent());
      auto handle = real.newProber(std::move(s));
      if (handle.ok()) {
        // The capture copies the real stop function before the assignment replaces it, so the
        // wrapper counts and then calls the original rather than itself.
        handle->stop = [this, stop = handle->stop] {
          ++probersStopped;
          stop();
        };
      }
      return handle;
    };
    auto s = NewVideoService(std::move(p));
    EXPECT_TRUE(s.ok());
    service = std::move(*s);
  }
  // Stops the service while the members its callbacks use are still alive. A test may have stopped
  // it already, so Stop has to bear repeated calls.
  ~ServiceFixture() { service->Stop(); }

  std::vector<RetranslatorTransceiver> Camera(std::string_view kind = RetranslateTransceiverType::Default) const {
    return {{session.at(0), RetranslateTransceiverType(kind)}};
  }
  std::vector<RetranslatorTransceiver> Screen() const { return {{session.at(1), RetranslateTransceiverType()}}; }
  // Counts matching lines, not occurrences: a line holding the text twice adds 1.
  size_t Logged(std::string_view text) const {
    size_t n = 0;
    for (const auto& line : log->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // The order of the members matters: they are destroyed from the last to the first, so the
  // service goes before the clock, the counters and the session whose connection it uses.
  Session session;
  std::shared_ptr<base::ManualClock> clock;
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<logger::MemorySink> log;
  std::shared_ptr<tools::EventState> evState;
  std::function<base::Error(const std::shared_ptr<SenderVideo>&, const std::string&)> route;
  std::atomic<int> plis{0};
  int probersMade = 0;
  int probersStopped = 0;
  std::unique_ptr<VideoService> service;
};

// The steps run on one service and build on each other: what one step leaves as the current source
// is what the next offer is compared with, so they can't be reordered or run alone.
TEST(VideoService, SourcesAreKeptForAnUnchangedOfferAndRebuiltWithTheirSendersOtherwise) {
  ServiceFixture pub("publisher");
  SubscriberFixture sub(*pub.clock, pub.config);
  ASSERT_FALSE(pub.service->InitVideoRetranslator(pub.Camera()));
  auto first = pub.service->GetVideoTr();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->IsEnabled()) << "the camera source starts with the participant's camera state";
  ASSERT_FALSE(pub.service->AddSenderVideo(sub.sender));

  // One offer and whether it must replace the source. The optional action runs before the current
  // source is looked at, so its effect belongs to the starting state.
  struct Step {
    std::string name;
    std::function<void(ServiceFixture&)> before;
    std::vector<RetranslatorTransceiver> offer;
    bool rebuilt;
  };
  const std::vector<Step> steps = {
      {"the same transceivers", nullptr, pub.Camera(), false},
      {"an empty list", nullptr, {}, false},
      {"one transceiver changes its kind", nullptr, pub.Camera(RetranslateTransceiverType::LowQuality), true},
      {"a new mid beside the old one",
       nullptr,
       {{pub.session.at(0), RetranslateTransceiverType(RetranslateTransceiverType::LowQuality)},
        {pub.session.at(3), RetranslateTransceiverType(RetranslateTransceiverType::HighQuality)}},
       true},
      {"the source ended by itself, the offer repeats it",
       [](ServiceFixture& f) { f.service->GetVideoTr()->Stop(); },
       {{pub.session.at(0), RetranslateTransceiverType(RetranslateTransceiverType::LowQuality)},
        {pub.session.at(3), RetranslateTransceiverType(RetranslateTransceiverType::HighQuality)}},
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.before) step.before(pub);
    auto before = pub.service->GetVideoTr();
    // False only in the last step, whose action stops the source first. That is why the same offer
    // is kept while the source works but leads to a new one here.
    const bool wasWorking = before->IsWork();
    // Taken as a starting count because the log keeps growing; a rebuild must add exactly one
    // warning, a kept source none.
    const size_t warned = pub.Logged("change retranslator!!");
    ASSERT_FALSE(pub.service->InitVideoRetranslator(step.offer));
    auto after = pub.service->GetVideoTr();
    EXPECT_EQ(after != before, step.rebuilt);
    EXPECT_EQ(pub.Logged("change retranslator!!"), warned + (step.rebuilt ? 1 : 0));
    EXPECT_TRUE(after->IsWork());
    if (!step.rebuilt) continue;
    EXPECT_FALSE(before->IsWork()) << "the replaced source is stopped";
    EXPECT_TRUE(after->IsEnabled());
    // A working source hands its senders on; one that ended had already let
    // them go.
    if (wasWorking) {
      EXPECT_EQ(sub.sender->GetRetranslator(), after);
      EXPECT_EQ(after->GetSendersCount(), 1);
    } else {
      EXPECT_EQ(after->GetSendersCount(), 0);
      // Attached again by hand, since the checks after the loop need a sender on the last source.
      ASSERT_FALSE(pub.service->AddSenderVideo(sub.sender));
    }
  }

  // The rebuilt source forwards to the sender from its first keyframe on.
  auto track = pub.service->GetVideoTr()->StartIncomingTrack(
      false, {"", 0x1234, {{"video/VP8", 90000, 0, "", {}}, 96}},
      RetranslateTransceiverType(RetranslateTransceiverType::HighQuality));
  ASSERT_TRUE(track.ok()) << track.error().message();
  // A delta frame can't be decoded without the keyframe before it, so packet 10 is held back and
  // the count stays 0; packet 11 is a keyframe and brings it to 1.
  auto delta = Vp8Packet(0x1234, 10, 900, false);
  (*track)->OnPacket(delta, false);
  EXPECT_EQ(sub.state->count, 0u);
  auto key = Vp8Packet(0x1234, 11, 1800, true);
  (*track)->OnPacket(key, false);
  EXPECT_EQ(sub.state->count, 1u);
}

TEST(VideoService, ScreenShareSourceStartsOffAndAddSenderNeedsASourceOfTheSendersKind) {
  ServiceFixture pub("publisher");
  SubscriberFixture cam(*pub.clock, pub.config, 0x5000);
  SubscriberFixture screen(*pub.clock, pub.config, 0x6000, std::nullopt, TranscieverTypeContent);

  // With no source yet, adding fails and the text carries the number of the kind looked for: 0 for
  // the camera, 1 for the screen share.
  auto err = pub.service->AddSenderVideo(cam.sender);
  EXPECT_EQ(err.message(), "nil retranslator! type=0 ");
  err = pub.service->AddSenderVideo(screen.sender);
  EXPECT_EQ(err.message(), "nil retranslator! type=1 ");

  ASSERT_FALSE(pub.service->InitContentRetranslator(pub.Screen()));
  EXPECT_FALSE(pub.service->GetContentState());
  ASSERT_FALSE(pub.service->AddSenderVideo(screen.sender));
  EXPECT_EQ(screen.sender->GetRetranslator(), pub.service->GetContentTr());
  // The two kinds have separate sources: creating the screen share and attaching to it leaves the
  // camera source null.
  EXPECT_FALSE(pub.service->GetVideoTr());
  pub.service->ChangeContentState(true);
  EXPECT_TRUE(pub.service->GetContentState());
}

// The viewer's service holds the sender under its mid, and the route hands that sender to the
// publisher's service. This is how two services that don't know each other are joined in these
// tests.
TEST(VideoService, ASubscriberAttachesToAnotherParticipantsSourceAndLetsGoOnlyOfThatOne) {
  ServiceFixture pub("publisher");
  ServiceFixture viewer("viewer");
  ASSERT_FALSE(pub.service->InitVideoRetranslator(pub.Camera()));
  SubscriberFixture sub(*viewer.clock, viewer.config);
  viewer.service->SetSender("2", sub.sender);
  viewer.route = [&](const std::shared_ptr<SenderVideo>& sender, const std::string& id) {
    EXPECT_EQ(id, "publisher");
    return pub.service->AddSenderVideo(sender);
  };

  ASSERT_FALSE(viewer.service->GetVideoFromUser("2", "publisher"));
  auto source = pub.service->GetVideoTr();
  EXPECT_EQ(sub.sender->GetRetranslator(), source);
  EXPECT_EQ(source->GetSendersCount(), 1);
  // Remembered after the first attachment. If the repeated request reattached the sender, the new
  // attachment could ask the publisher for another keyframe, and this count would rise.
  const int plis = pub.plis.load();

  // Asking again for the source it already shows changes nothing.
  ASSERT_FALSE(viewer.service->GetVideoFromUser("2", "publisher"));
  EXPECT_EQ(pub.plis.load(), plis);
  EXPECT_EQ(source->GetSendersCount(), 1);

  // Failures.
  EXPECT_EQ(viewer.service->GetVideoFromUser("9", "publisher").message(), "sender with transciever 9 does't exist! ");
  viewer.route = nullptr;
  // The sender still shows this publisher, yet the error of the callback comes back. The callback
  // is therefore asked even for a repeated request, and recognising the unchanged source happens
  // behind it.
  EXPECT_EQ(viewer.service->GetVideoFromUser("2", "publisher").message(), "no route");
  EXPECT_EQ(viewer.Logged("no route"), 1u);

  // Another publisher's name or an unknown mid leave the sender as it is.
  EXPECT_FALSE(viewer.service->StopVideoFromUser("2", "somebody else"));
  EXPECT_FALSE(viewer.service->StopVideoFromUser("9", "publisher"));
  EXPECT_EQ(viewer.Logged("err StopVideoFromUser, sender with transciever 9 does't exist! "), 1u);
  EXPECT_EQ(sub.sender->GetRetranslator(), source);

  EXPECT_FALSE(viewer.service->StopVideoFromUser("2", "publisher"));
  EXPECT_FALSE(sub.sender->GetRetranslator());
  EXPECT_EQ(source->GetSendersCount(), 0);

  // The publisher's camera going off detaches its viewers as well.
  viewer.route = [&](const std::shared_ptr<SenderVideo>& sender, const std::string&) {
    return pub.service->AddSenderVideo(sender);
  };
  ASSERT_FALSE(viewer.service->GetVideoFromUser("2", "publisher"));
  // The detachment starts on the publisher's side: the viewer's service isn't called, but its
  // sender loses its source.
  pub.service->ChangeVideoState(false);
  EXPECT_FALSE(sub.sender->GetRetranslator());
  EXPECT_FALSE(pub.service->GetVideoState());
}

// A renegotiation empties the retransmission buffer of every sender, so that
// nothing numbered before it is sent again; asking again for the source a
// sender already shows keeps its buffer.
TEST(VideoService, RenegotiationEmptiesEverySendersRetransmissionBuffer) {
  ServiceFixture viewer("viewer");
  // The source shares the viewer's clock, so the publisher and both subscribers see the same time.
  testing::SourceFixture src("publisher", false, viewer.clock);
  auto track = src.Start("", 0xA);
  NackedSubscriber a(viewer.clock, *viewer.config, false), b(viewer.clock, *viewer.config, false);
  viewer.service->SetSender("2", a.sub->sender);
  viewer.service->SetSender("3", b.sub->sender);
  viewer.route = [&](const std::shared_ptr<SenderVideo>& sender, const std::string&) {
    return src.source->AddSender(sender);
  };
  ASSERT_FALSE(viewer.service->GetVideoFromUser("2", "publisher"));
  ASSERT_FALSE(viewer.service->GetVideoFromUser("3", "publisher"));
  auto key = Vp8Packet(0xA, 10, 900, true);
  track->OnPacket(key, false);
  // Shows that both buffers hold the packet to begin with: asking for its number sends that number
  // again. Without this, the empty results at the end would prove nothing.
  for (NackedSubscriber* n : {&a, &b}) {
    ASSERT_EQ(n->sub->state->written.size(), 1u);
    ASSERT_EQ(n->Nack(n->Seq(0)), (std::vector<uint16_t>{n->Seq(0)}));
  }

  ASSERT_FALSE(viewer.service->GetVideoFromUser("2", "publisher"));
  EXPECT_EQ(a.Nack(a.Seq(0)), (std::vector<uint16_t>{a.Seq(0)}));

  viewer.service->ClearSendersBuffers();
  // The same request now resends nothing for either sender, so the clearing reached both and not
  // just the first.
  for (NackedSubscriber* n : {&a, &b}) EXPECT_EQ(n->Nack(n->Seq(0)), std::vector<uint16_t>{});
}

TEST(VideoService, AServiceWithoutCallbackOrChannelFailsWithItsOwnText) {
  ServiceFixture f("s");
  SubscriberFixture sub(*f.clock, f.config);
  f.service->SetSender("2", sub.sender);
  // The fixture passes null data channels by default, so the notice has nowhere to go and the
  // error names the missing channel.
  EXPECT_EQ(f.service->NotifyAllSendersState().message(),
            "send media msg: data channel is not initialized: chan=media_messages");
  EXPECT_EQ(f.service->GetContentSenderSSRC(), 0u);

  // Built without the fixture because that one sets a callback in all cases. The sender is
  // registered first, so the lookup by mid succeeds and the error comes from the absent callback.
  VideoService::Params p;
  p.config = f.config;
  p.scheduler = f.clock.get();
  auto bare = NewVideoService(std::move(p));
  ASSERT_TRUE(bare.ok());
  (*bare)->SetSender("2", sub.sender);
  EXPECT_EQ((*bare)->GetVideoFromUser("2", "publisher").message(), "nill callback");
}

TEST(VideoService, SendersAndTheProberAreMadeOncePerTransceiver) {
  ServiceFixture f("s");
  sfu::Transceiver record;
  record.set_type(sfu::TransceiverType::ScreenSharing);
  // The kind of the sender comes from the record, not from the transceiver, which is plain video;
  // a ScreenSharing record makes it the content sender.
  ASSERT_FALSE(f.service->InitSender(f.session.at(2), record, nullptr));
  auto [sender, found] = f.service->GetSender(f.session.at(2)->Mid());
  ASSERT_TRUE(found);
  EXPECT_EQ(sender->GetTypeTr(), TranscieverTypeContent);
  EXPECT_EQ(f.service->GetContentSender(), sender);
  EXPECT_EQ(f.service->GetContentSenderSSRC(), sender->SSRC());
  // A repeated call succeeds without building anything, so a renegotiation may go through all its
  // transceivers again and the senders keep their streams.
  ASSERT_FALSE(f.service->InitSender(f.session.at(2), record, nullptr));
  EXPECT_EQ(f.service->GetSender(f.session.at(2)->Mid()).first, sender) << "one sender per mid";

  auto [err, ssrc] = f.service->InitBitrateProber(f.session.at(3));
  ASSERT_FALSE(err) << err.message();
  // The padding goes out on the padding transceiver's own stream.
  const auto params = f.session.at(3)->Sender()->GetParameters();
  ASSERT_FALSE(params.Encodings.empty());
  EXPECT_EQ(ssrc, params.Encodings.front().SSRC);
  EXPECT_NE(ssrc, 0u);
  // The second call returns the SSRC of the existing prober; the count of 1 below shows that the
  // factory wasn't asked again.
  auto [again, ssrc2] = f.service->InitBitrateProber(f.session.at(3));
  EXPECT_FALSE(again);
  EXPECT_EQ(ssrc2, ssrc);
  EXPECT_EQ(f.probersMade, 1);
  EXPECT_TRUE(f.service->HasBitrateProber());
  ASSERT_NE(f.service->Allocator(), nullptr);

  // Stopping twice must stop the prober once, and the fixture's destructor adds a third call.
  f.service->Stop();
  f.service->Stop();
  EXPECT_EQ(f.probersStopped, 1);
  EXPECT_FALSE(sender->IsWork());
  // Stopped with the prober: the padding transceiver.
  EXPECT_TRUE(f.session.at(3)->Stopped());
}

TEST(VideoService, SendTransceiversWithoutCodecOrProberIntervalAreRefused) {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  ASSERT_FALSE(engine->RegisterDefaultCodecs());
  loop::MediaLoop loop("video-service-bare");
  auto pc = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop, {});
  ASSERT_TRUE(pc.ok());
  // Added locally and never negotiated, so it has no codec, unlike those of a Session.
  auto bare = (*pc)->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kSendOnly});
  ASSERT_TRUE(bare.ok());

  ServiceFixture f("s");
  EXPECT_EQ(f.service->InitSender(*bare, sfu::Transceiver(), nullptr).message(),
            "add rtp sender: transceiver codec is nil");
  EXPECT_EQ(f.service->InitBitrateProber(*bare).first.message(), "add rtp sender: transceiver codec is nil");

  // Copied because the fixture's config is shared and const; the change must not reach the service
  // in f.
  auto config = std::make_shared<configs::Config>(*f.config);
  config->svc.bitrateProber.checkInterval = base::Duration::zero();
  VideoService::Params p;
  p.config = config;
  p.scheduler = f.clock.get();
  auto service = NewVideoService(std::move(p));
  ASSERT_TRUE(service.ok());
  // This transceiver has a codec, so the refusal can only come from the zero interval. A failed
  // call reports SSRC 0.
  auto [err, ssrc] = (*service)->InitBitrateProber(f.session.at(3));
  EXPECT_EQ(err.message(), "bitrate prober check interval must be positive: 0s");
  EXPECT_EQ(ssrc, 0u);
  (*pc)->Close();
}

using namespace std::chrono_literals;

// The client's "media_messages" channel to a session's data channels, over a
// real connection on 127.0.0.1, and the messages the client received.
class MediaMessages {
 public:
  MediaMessages() {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto client = webrtc::testing::NewLoopbackConnection(clientLoop_, engine, nullptr);
    auto sfu = webrtc::testing::NewLoopbackConnection(sfuLoop_, engine, nullptr);
    EXPECT_TRUE(client.ok() && sfu.ok());
    client_ = *client;
    sfu_ = *sfu;

    datachannels::Params dp;
    dp.logger = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
    dp.config = std::make_shared<const configs::Config>();
    dp.evState = tools::NewEventState();
    dchs = datachannels::NewDataChannels(std::move(dp));

    webrtc::DataChannelInit init;
    // With a negotiated channel nothing is announced in-band: both ends create it themselves and
    // have to agree on the id, hence the 3 here and again in the request below.
    init.negotiated = true;
    init.id = 3;
    auto channel = client_->CreateDataChannel("media_messages", init);
    EXPECT_TRUE(channel.ok());
    channel_ = *channel;
    // Messages arrive on another thread than the test's, so the handler and the readers below
    // share the list under the mutex.
    channel_->OnMessage([this](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu_);
      received_.emplace_back(m.text());
    });
    // The channel has to exist by now, since the offer gets its data section from it.
    auto offer = client_->CreateOffer();
    EXPECT_TRUE(offer.ok());
    EXPECT_FALSE(client_->SetLocalDescription(*offer));
    google::protobuf::RepeatedPtrField<sfu::Datachannel> request;
    request.Add()->set_id(3);
    request[0].set_label("media_messages");
    auto answer = webrtc::testing::AnswerWithCandidates(
        *sfu_, offer->sdp, [&] { ASSERT_FALSE(datachannels::CreateNegotiatedDataChannels(*sfu_, request, *dchs)); });
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_FALSE(client_->SetRemoteDescription({webrtc::SdpType::kAnswer, *answer}));
    // Waits for the channel to open, so a test can expect the notices it triggers right after
    // construction to arrive.
    EXPECT_TRUE(webrtc::testing::PollUntil(
        [&] { return channel_->ready_state() == sctp::DataChannelState::kOpen; }, 10s));
  }
  // Closes and flushes before the members go: the message handler captures this and uses the mutex
  // and the list, which are destroyed before the loops.
  ~MediaMessages() {
    webrtc::testing::CloseAndFlush(*client_, clientLoop_);
    webrtc::testing::CloseAndFlush(*sfu_, sfuLoop_);
  }

  // The first n messages, once they are there.
  std::vector<std::string> Wait(size_t n) {
    // On a timeout the expectation fails but the list is still returned, shorter than n. It may
    // also be longer, since everything received so far is copied.
    EXPECT_TRUE(webrtc::testing::PollUntil(
        [&] {
          std::lock_guard lock(mu_);
          return received_.size() >= n;
        },
        10s));
    std::lock_guard lock(mu_);
    return received_;
  }
  // The transceiver states of the n-th message (from 1), by mid.
  std::map<std::string, bool> States(size_t n) {
    auto all = Wait(n);
    // Keeps a timed-out wait from indexing past the end; the caller then compares with an empty
    // map and fails normally.
    if (all.size() < n) return {};
    auto msg = tools::ParseJson(all[n - 1]);
    EXPECT_TRUE(msg.ok());
    if (!msg.ok()) return {};
    EXPECT_EQ((*msg)["method"], "server:notify:transceiver_state_updated") << all[n - 1];
    std::map<std::string, bool> states;
    for (const auto& t : (*msg)["params"]["transceivers"]) states[t["mid"]] = t["is_suspended"];
    return states;
  }

  // Handed to the service under test. The tests declare this object before the service's fixture,
  // so the service is gone before the channels close.
  std::shared_ptr<datachannels::DataChannels> dchs;

 private:
  loop::MediaLoop clientLoop_{"vs-client"}, sfuLoop_{"vs-sfu"};
  std::shared_ptr<webrtc::PeerConnection> client_;
  std::shared_ptr<webrtc::PeerConnection> sfu_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::mutex mu_;
  std::vector<std::string> received_;
};

TEST(VideoService, TheClientHearsWhichOfItsSendersAreSuspended) {
  MediaMessages client;
  ServiceFixture f("s", "event", true, tools::NewEventState(), client.dchs);
  // No sender yet: the notice still goes out, its never-filled list null.
  ASSERT_FALSE(f.service->NotifyAllSendersState());
  auto first = tools::ParseJson(client.Wait(1).at(0));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["method"], "server:notify:transceiver_state_updated");
  EXPECT_TRUE((*first)["params"]["transceivers"].is_null()) << client.Wait(1).at(0);
  EXPECT_GE((*first)["id"].get<int64_t>(), 0);

  SubscriberFixture shown(*f.clock, f.config, 0x5000);
  SubscriberFixture suspended(*f.clock, f.config, 0x6000);
  // Turning off RTP writing is what the notice reports as is_suspended for this sender.
  suspended.sender->ChangeWriteRTPState(false);
  f.service->SetSender("4", shown.sender);
  f.service->SetSender("7", suspended.sender);
  ASSERT_FALSE(f.service->NotifyAllSendersState());
  // The first notice was the one with the null list, so the states of the two senders are in the
  // second: false for mid 4 and true for mid 7.
  EXPECT_EQ(client.States(2), (std::map<std::string, bool>{{"4", false}, {"7", true}})) << client.Wait(2).at(1);
}

// The session's real allocator and prober: an allocation below the lowest
// encoding suspends the camera sender, a probe on the padding transceiver that
// the client acknowledges resumes it, and the client hears both.
TEST(VideoService, AnAcknowledgedProbeResumesTheSenderThatAnAllocationSuspended) {
  MediaMessages client;
  // A private copy, because suspending has to be allowed in the config as well as through the
  // fixture's last argument, and the shared test config is const.
  auto cfg = std::make_shared<configs::Config>(*testing::TestConfig());
  cfg->svc.allowSuspendVideo = true;
  ServiceFixture f("s", "event", true, tools::NewEventState(), client.dchs, cfg, true);
  sfu::Transceiver record;
  record.set_type(sfu::TransceiverType::Video);
  ASSERT_FALSE(f.service->InitSender(f.session.at(2), record, nullptr));
  auto sender = f.service->GetSender(f.session.at(2)->Mid()).first;
  ASSERT_NE(sender, nullptr);
  const std::string mid = f.session.at(2)->Mid();

  // A publisher's three encodings (about 25, 50 and 75 kbit/s), measured
  // for a while.
  testing::Simulcast src("publisher");
  ASSERT_FALSE(src.source->AddSender(sender));
  // Fifteen rounds of 100 ms give 1.5 s of measurement. 300 bytes ten times a second are 24
  // kbit/s, 600 are 48 and 900 are 72, close to the rates named above.
  for (int i = 0; i < 15; ++i) {
    for (RidIndex r = 0; r < 3; ++r) src.Push(r, i == 0, 300u * (r + 1));
    src.clock->Advance(100ms);
  }
  // The sender takes its encoding's packets on its session's loop.
  ASSERT_TRUE(webrtc::testing::PollUntil([&] { return sender->PacketsWritten() == 15; }, 10s))
      << sender->PacketsWritten();
  auto [sending, list] = f.service->SendersVideoAndContent()->ActiveSendersBitrate();
  ASSERT_GT(sending, 0);
  const int64_t resumePrice = sender->MinSVCSimulcastBitrate();
  ASSERT_GT(resumePrice, 0);
  // A condition for the rest of the test: one probe step must be worth more than resuming costs,
  // or a single acknowledged probe couldn't bring the sender back.
  ASSERT_LT(resumePrice, f.config->svc.bitrateProber.increaseStepBitrate);

  // Nothing fits: every step down is taken, then the camera is suspended.
  EXPECT_LT(f.service->Allocator()->AllocateBitrate(0, sending, list, true, false), 0);
  EXPECT_TRUE(sender->IsSuspended());
  // Nothing in this test asked for a notice before, so the first message is the one the suspension
  // caused.
  EXPECT_EQ(client.States(1), (std::map<std::string, bool>{{mid, true}}));

  // The prober's first probe: once the allocator's interval has passed, so
  // that the acknowledged probe's allocation is not throttled.
  f.clock->Advance(f.config->svc.bitrateReallocateInterval + 100ms);
  auto [err, paddingSSRC] = f.service->InitBitrateProber(f.session.at(3));
  ASSERT_FALSE(err) << err.message();
  auto prober = f.service->Prober();
  // The probe is started by scheduled work, so it isn't active until the manual clock runs that
  // work.
  f.clock->RunPending();
  ASSERT_TRUE(prober->HasActiveProbe());
  for (int i = 0; i < 21; ++i) f.clock->Advance(BitrateProberV2::kBurstInterval);
  // Its bursts reach the padding transceiver's stream (which drops them: the
  // fixture's connection never connects).
  EXPECT_TRUE(webrtc::testing::PollUntil(
      [&] {
        const auto padding = f.session.at(3)->Sender()->Stats();
        // Dropped packets count too, because on a connection that never connects none can be sent.
        return padding.packets_sent + padding.packets_dropped > 0;
      },
      10s));
  EXPECT_TRUE(sender->IsSuspended()) << "not resumed before the acknowledgement";

  // The client's transport-wide feedback acknowledges every padding byte.
  gcc::AcknowledgmentList acks;
  gcc::Acknowledgment ack;
  ack.SSRC = paddingSSRC;
  // 1 << 20 is 1,048,576 bytes in a single entry, so one acknowledgement covers the whole probe.
  // The SSRC ties it to the padding stream.
  ack.Size = 1 << 20;
  ack.Arrival = f.clock->Now();
  acks.push_back(ack);
  prober->OnAcksUpdate(acks);
  // Checked without polling: the sender is resumed within OnAcksUpdate itself. The end of the
  // probe is looked at after the clock has run its pending work.
  EXPECT_FALSE(sender->IsSuspended());
  EXPECT_EQ(client.States(2), (std::map<std::string, bool>{{mid, false}}));
  f.clock->RunPending();
  EXPECT_FALSE(prober->HasActiveProbe());
}

// Each metric change happens only while the event is active, so that the
// series an event deletes at its stop are not created again.
TEST(VideoService, StateChangesUpdateTheEventMetricsOnlyWhileTheEventIsActive) {
  for (bool active : {true, false}) {
    SCOPED_TRACE(active ? "active event" : "stopped event");
    // The two runs need different events because the gauges outlive a run; with one name the
    // stopped run would find the series of the active one.
    const std::string event = active ? "metrics-active" : "metrics-stopped";
    auto state = tools::NewEventState();
    if (!active) state->StopEvent();
    // Turns the value expected for an active event into "no series" for the stopped one, so a
    // single sequence of steps serves both runs.
    auto value = [&](std::optional<double> want) { return active ? want : std::nullopt; };
    auto cameras = [&] { return Gauge("active_cameras_count", event); };
    auto screen = [&] { return Gauge("screen_sharing_status", event); };

    {
      ServiceFixture joinedOn("on", event, true, state);
      EXPECT_EQ(cameras(), value(1));
      // Both participants share the event and so its gauge. This one joins with the camera off and
      // adds nothing: the count stays at 1.
      ServiceFixture joinedOff("off", event, false, state);
      EXPECT_EQ(cameras(), value(1));
      // Switching on before the camera transceiver exists counts nothing; the
      // source that comes afterwards starts on.
      joinedOff.service->ChangeVideoState(true);
      EXPECT_EQ(cameras(), value(1));
      ASSERT_FALSE(joinedOff.service->InitVideoRetranslator(joinedOff.Camera()));
      EXPECT_TRUE(joinedOff.service->GetVideoState());
      EXPECT_EQ(cameras(), value(1));

      ASSERT_FALSE(joinedOn.service->InitVideoRetranslator(joinedOn.Camera()));
      joinedOn.service->ChangeVideoState(false);
      EXPECT_EQ(cameras(), value(0));
      joinedOn.service->ChangeVideoState(false);
      EXPECT_EQ(cameras(), value(0)) << "only a real change counts";
      joinedOn.service->ChangeVideoState(true);
      EXPECT_EQ(cameras(), value(1));

      ASSERT_FALSE(joinedOn.service->InitContentRetranslator(joinedOn.Screen()));
      // Written without the helper because even an active event has no screen-share series until
      // the first change of state.
      EXPECT_EQ(screen(), std::nullopt);
      joinedOn.service->ChangeContentState(true);
      EXPECT_EQ(screen(), value(1));
      // A rebuilt screen share starts off, and so does the status.
      ASSERT_FALSE(joinedOn.service->InitContentRetranslator(
          {{joinedOn.session.at(1), RetranslateTransceiverType(RetranslateTransceiverType::LowQuality)}}));
      EXPECT_FALSE(joinedOn.service->GetContentState());
      EXPECT_EQ(screen(), value(0));
      joinedOn.service->ChangeContentState(true);
      EXPECT_EQ(screen(), value(1));

      // Stopped with the camera and the screen share both on, so it has to take back its own
      // share: both gauges go from 1 to 0 and their series stay.
      joinedOn.service->Stop();
      EXPECT_EQ(cameras(), value(0));
      EXPECT_EQ(screen(), value(0));
    }
  }
}

}  // namespace
}  // namespace videoService
