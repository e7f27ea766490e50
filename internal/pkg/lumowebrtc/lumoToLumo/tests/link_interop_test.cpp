// A link between two SFUs' ends with real peers at both edges: headless
// Chromium publishes l/m/h simulcast to the publisher's connection, whose
// camera source feeds the answerer; three aiortc subscribers on the viewer
// side, one per encoding, are fed by senders attached to the offerer's camera
// source and must decode what crossed the link.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/answerer.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/offerer.h"
#include "internal/pkg/lumowebrtc/lumoToLumo/tests/link_fixtures.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/tests/aiortc_subscriber.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace lumoToLumo {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using nlohmann::json;
using videoService::RidIndex;
using webrtc::testing::PollUntil;

// Both edges of the link register VP8 with this feedback: plain nack asks for lost packets again,
// nack pli asks for a new key frame.
std::vector<interceptor::RTCPFeedback> VideoFeedback() { return {{"nack", ""}, {"nack", "pli"}}; }

std::shared_ptr<const webrtc::MediaEngine> PublisherEngine() {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  EXPECT_FALSE(engine->RegisterCodec({{"video/VP8", 90000, 0, "", VideoFeedback()}, 96}, webrtc::MediaKind::kVideo));
  // apt=96 ties the retransmission payload type 97 to the VP8 payload type 96 registered above;
  // the two numbers have to stay in step.
  EXPECT_FALSE(engine->RegisterCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, webrtc::MediaKind::kVideo));
  EXPECT_FALSE(engine->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                     webrtc::MediaKind::kAudio));
  // Simulcast layers are told apart by header extensions carrying their rid, so these must be
  // registered before the connection negotiates with Chromium.
  EXPECT_FALSE(engine->RegisterSimulcastExtensions());
  return engine;
}

// A viewer of this SFU, answered by aiortc.
struct Subscriber : webrtc::testing::AiortcSubscriber {
  // Kept beside the connection it writes to, so that the teardown can stop the sender before that
  // connection closes.
  std::shared_ptr<videoService::SenderVideo> sender;
};

TEST(LinkInterop, ChromiumSimulcastCrossesTheLinkToThreeSubscribers) {
  // Declared first and therefore destroyed last: the connections, sources and senders below run on
  // these loops. Publisher, viewer and subscriber sides each get their own, so the two link ends
  // don't share a loop, just as they wouldn't on separate SFUs.
  loop::MediaLoop pubLoop("link-pub"), viewLoop("link-view"), subLoop("link-sub");
  auto config = testing::LinkConfig();
  auto log = std::make_shared<logger::MemorySink>();
  auto logger = logger::Logger::ForTest(log, logger::Level::Info);

  // The publisher's own session connection and its camera.
  auto pubRegistry = std::make_shared<interceptor::Registry>();
  // Requests packets lost between Chromium and this connection; the receiver reports added next
  // tell Chromium how its streams arrive.
  pubRegistry->Add(nack::NewGeneratorInterceptor());
  pubRegistry->Add(report::NewReceiverInterceptor());
  auto pub = webrtc::testing::NewLoopbackConnection(pubLoop, PublisherEngine(), pubRegistry);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  auto pubPc = *pub;
  videoService::VideoRetranslator::Params params;
  params.mainSessionID = "publisher";
  params.eventID = "interop-event";
  // Feedback from the camera source travels back to Chromium over the same connection that
  // delivers its tracks.
  params.rtcpWriter = videoService::PeerConnectionRtcpWriter(pubPc);
  params.senderSSRC = 0x5EED;
  params.config = config;
  params.isEnabled = true;
  params.logger = logger;
  params.scheduler = &pubLoop;
  auto camera = videoService::NewVideoRetranslator(std::move(params));
  // Installed before the offer is answered, so that no track can arrive without a handler. Each
  // simulcast encoding comes as a track of its own and all of them feed the one camera source;
  // audio is ignored.
  pubPc->OnTrack([&](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver> receiver) {
    if (track->Kind() == webrtc::MediaKind::kVideo) {
      EXPECT_FALSE(camera->StartTrack(true, track, receiver, videoService::RetranslateTransceiverType()));
    }
  });
  // Signalling with the browser is one line of JSON each way over the child's pipes: its offer is
  // read here, the answer is written back. As nothing follows that answer, it has to carry the
  // candidates already.
  ChildProcess chromium({SFU_NODE, BROWSER_TEST_DIR "/chromium_peer.js"});
  ASSERT_TRUE(chromium.started()) << "cannot start " SFU_NODE;
  auto offer = chromium.ReadLine(60s);
  ASSERT_TRUE(offer) << "no offer from Chromium (scripts/bootstrap installs chromium and the node packages)";
  auto answer = webrtc::testing::AnswerWithCandidates(*pubPc, json::parse(*offer)["sdp"].get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(chromium.WriteLine(json{{"type", "answer"}, {"sdp", *answer}}.dump()));

  // The link, with a direct call in place of the media controller.
  Answerers answerers;
  // Plays the publisher's SFU in this process: it takes the offer and transceiver list, builds the
  // answering end on the publisher's loop and returns the encoded answer. The deadline is ignored
  // because the call is direct; ConnectThroughController still applies it to the rest of the
  // exchange.
  ConnectToAnotherSFUFunc relay = [&](const std::string& linkOffer, const Offerer::TransceiverMap& transceivers,
                                      Deadline) {
    AnswererParams p;
    p.logger = logger.Named("answerer");
    p.config = config;
    p.sessionID = "publisher";
    p.offer = linkOffer;
    p.transceivers = transceivers;
    p.eventID = "interop-event";
    p.sfuID = "sfu-a";
    p.offererSFUID = "sfu-b";
    p.loop = &pubLoop;
    p.configureSettings = testing::Loopback;
    // The first callback attaches the link's senders to the camera source, which is how Chromium's
    // media enters the link. The second stays empty, as no screen share is published here.
    return answerers.ConnectToAnotherSFU(
        std::move(p), {[&](const std::shared_ptr<videoService::SenderVideo>& s) { return camera->AddSender(s); }, {}});
  };
  OffererParams op;
  op.logger = logger.Named("offerer");
  op.config = config;
  op.sessionID = "publisher";
  op.eventID = "interop-event";
  op.loop = &viewLoop;
  op.configureSettings = testing::Loopback;
  std::string linkOffer;
  auto created = CreateOffer(std::move(op), &linkOffer);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto offerer = *created;
  // An Error converts to true on failure, hence ASSERT_FALSE. Once this passes ICE is connected,
  // so the AddSenderVideo calls below need not wait for the link.
  ASSERT_FALSE(ConnectThroughController(*offerer, linkOffer, relay, std::chrono::steady_clock::now() + 60s));

  // Sized up front so that the elements never move while connections and senders are using them.
  std::vector<Subscriber> subs(3);
  // The loop index is also the encoding asked for: subscribers 0, 1 and 2 each take a different
  // rid, so an encoding lost on the link leaves exactly one of them without its frames.
  for (RidIndex rid = 0; rid < 3; ++rid) {
    Subscriber& s = subs[rid];
    auto registry = std::make_shared<interceptor::Registry>();
    registry->Add(report::NewReceiverInterceptor());
    auto engine = std::make_shared<webrtc::MediaEngine>();
    ASSERT_FALSE(engine->RegisterCodec({{"video/VP8", 90000, 0, "", VideoFeedback()}, 96}, webrtc::MediaKind::kVideo));
    ASSERT_NO_FATAL_FAILURE(s.Connect(subLoop, engine, registry, {"video/VP8", 90000, 0, "", VideoFeedback()},
                                      SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py"));
    auto sender = videoService::NewSenderVideo("viewer", videoService::NewTransceiverTransport(s.transceiver), nullptr,
                                               logger, videoService::TranscieverTypeVideo, config, rid, nullptr);
    ASSERT_TRUE(sender.ok());
    s.sender = *sender;
    ASSERT_FALSE(offerer->AddSenderVideo(s.sender));
  }

  const bool decoded = PollUntil(
      [&] {
        // Everyone is polled before any count is checked; otherwise the early return below would
        // starve the later subscribers. Counts of 45, 31 and 12 keep the wait going until the
        // third also reaches 30.
        for (auto& s : subs) s.Poll(20ms);
        for (auto& s : subs) {
          if (s.frames < 30) return false;
        }
        return true;
      },
      90s);
  // EXPECT rather than ASSERT, so that the teardown below still runs after a failure. The two
  // masks show where an encoding went missing: before the publisher's camera source or on the
  // link.
  EXPECT_TRUE(decoded) << "frames decoded: " << subs[0].frames << " " << subs[1].frames << " " << subs[2].frames
                       << ", publisher encodings " << int(camera->ActiveRidsMask()) << ", link encodings "
                       << int(offerer->VideoTr()->ActiveRidsMask());

  // Goes from the consumers back to the source: subscriber senders, both link ends, then the
  // camera. The connections are closed last, when nothing is left that writes to them, each on the
  // loop it was created with.
  for (auto& s : subs) s.sender->Stop();
  offerer->Stop();
  answerers.StopAll();
  camera->Stop();
  for (auto& s : subs) webrtc::testing::CloseAndFlush(*s.pc, subLoop);
  webrtc::testing::CloseAndFlush(*pubPc, pubLoop);
  webrtc::testing::CloseAndFlush(*offerer->PeerConnection(), viewLoop);
}

}  // namespace
}  // namespace lumoToLumo
