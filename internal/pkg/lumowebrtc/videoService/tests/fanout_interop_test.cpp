// Headless Chromium publishes l/m/h simulcast to one connection; one
// retranslator forwards it to three subscriber connections on another loop,
// each answered by aiortc, which ask for low, medium and high. Every
// subscriber decodes; two of them then swap encodings, keep decoding, and the
// sequence numbers they were sent have no gap across the switch.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/aiortc_subscriber.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace videoService {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using nlohmann::json;
using webrtc::testing::PollUntil;
using webrtc::testing::SharedFactory;

// Records the sequence numbers of every RTP packet a connection sends.
class SentSeqs final : public interceptor::NoOp {
 public:
  // Wraps the next writer in the chain, so a number is noted on its way out whatever the write
  // then returns. The lambda holds a raw this, so the recorder must outlive the connection's
  // writers; Subscriber::sent keeps it alive.
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo&,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override {
    return std::make_shared<interceptor::RTPWriterFunc<std::function<base::Result<size_t>(
        rtp::Header&, std::span<const uint8_t>, interceptor::Attributes&)>>>(
        [this, writer](rtp::Header& h, std::span<const uint8_t> p, interceptor::Attributes& a) {
          {
            // The lock covers just the append and is released before the next writer runs, so a
            // slow write doesn't block Seqs().
            std::lock_guard lock(mu_);
            seqs_.push_back(h.sequence_number);
          }
          return writer->Write(h, p, a);
        });
  }
  // Returns a copy, so the test can walk it while the connection goes on sending.
  std::vector<uint16_t> Seqs() const {
    std::lock_guard lock(mu_);
    return seqs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint16_t> seqs_;
};

// Shared by both engines and by the subscribers' track capability, so the feedback offered is the
// same on both sides of the retranslator.
std::vector<interceptor::RTCPFeedback> VideoFeedback() { return {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}; }

// apt=96 ties the retransmission payload type 97 to VP8 at 96. The transport-wide sequence number
// extension is what the TWCC interceptor in the publisher's registry reports on. Registration
// returns an error value, so false means success.
std::shared_ptr<const webrtc::MediaEngine> PublisherEngine() {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  EXPECT_FALSE(engine->RegisterCodec({{"video/VP8", 90000, 0, "", VideoFeedback()}, 96}, webrtc::MediaKind::kVideo));
  EXPECT_FALSE(engine->RegisterCodec({{"video/rtx", 90000, 0, "apt=96", {}}, 97}, webrtc::MediaKind::kVideo));
  EXPECT_FALSE(engine->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 111},
                                     webrtc::MediaKind::kAudio));
  EXPECT_FALSE(engine->RegisterSimulcastExtensions());
  EXPECT_FALSE(engine->RegisterHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo));
  return engine;
}

// VP8 alone, without a retransmission codec, at the same payload type 96 as on the publisher's
// side.
std::shared_ptr<const webrtc::MediaEngine> SubscriberEngine() {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  EXPECT_FALSE(engine->RegisterCodec({{"video/VP8", 90000, 0, "", VideoFeedback()}, 96}, webrtc::MediaKind::kVideo));
  return engine;
}

// One subscriber answered by aiortc, with what its connection sent.
struct Subscriber : webrtc::testing::AiortcSubscriber {
  // Created with the struct because it has to be in the registry before the connection exists.
  std::shared_ptr<SentSeqs> sent = std::make_shared<SentSeqs>();
  std::shared_ptr<SenderVideo> sender;
  // Kept for its drop counter, which bounds the sequence gaps allowed at the end.
  std::shared_ptr<webrtc::RtpSender> rtp;
};

TEST(VideoFanOutInterop, ChromiumSimulcastReachesThreeSubscribersWithTheirEncodings) {
  // Two loops make packets cross from the publisher's loop to the subscribers'. They are declared
  // first and so destroyed last, after the connections and the retranslator that use them.
  loop::MediaLoop pubLoop("fanout-pub"), subLoop("fanout-sub");
  auto pubRegistry = std::make_shared<interceptor::Registry>();
  // These interceptors produce the feedback Chromium needs: transport-wide reports for its
  // bandwidth estimate, without which the top encoding may not start, requests for lost packets,
  // and receiver reports.
  pubRegistry->Add(twcc::NewSenderInterceptor());
  pubRegistry->Add(nack::NewGeneratorInterceptor());
  pubRegistry->Add(report::NewReceiverInterceptor());
  auto pub = webrtc::testing::NewLoopbackConnection(pubLoop, PublisherEngine(), pubRegistry);
  ASSERT_TRUE(pub.ok()) << pub.error().message();
  auto pubPc = *pub;

  auto config = testing::TestConfig();
  auto log = std::make_shared<logger::MemorySink>();
  VideoRetranslator::Params params;
  params.mainSessionID = "publisher";
  params.eventID = "event";
  // RTCP from the retranslator goes back over the publisher's connection.
  params.rtcpWriter = PeerConnectionRtcpWriter(pubPc);
  params.senderSSRC = 0x5EED;
  params.config = config;
  params.isEnabled = true;
  params.logger = logger::Logger::ForTest(log, logger::Level::Info);
  params.scheduler = &pubLoop;
  auto source = NewVideoRetranslator(std::move(params));
  // Atomic because the track callback increments it while the test thread reads it for the failure
  // message.
  std::atomic<int> started{0};
  // Installed before the offer is answered, so no track can arrive unobserved. It captures source
  // and started by reference, so both must live until pubPc is closed.
  pubPc->OnTrack([&](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver> receiver) {
    if (track->Kind() != webrtc::MediaKind::kVideo) return;
    EXPECT_FALSE(source->StartTrack(true, track, receiver, RetranslateTransceiverType()));
    started++;
  });

  ChildProcess chromium({SFU_NODE, BROWSER_TEST_DIR "/chromium_peer.js"});
  ASSERT_TRUE(chromium.started()) << "cannot start " SFU_NODE;
  // The child process and the test exchange one JSON message per line: the offer comes out, and
  // the answer goes back in below.
  auto offer = chromium.ReadLine(30s);
  ASSERT_TRUE(offer) << "no offer from Chromium (scripts/bootstrap installs chromium and the node packages)";
  // The answer already carries the candidates, so no later candidate exchange is needed.
  auto answer = webrtc::testing::AnswerWithCandidates(*pubPc, json::parse(*offer)["sdp"].get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(chromium.WriteLine(json{{"type", "answer"}, {"sdp", *answer}}.dump()));

  std::vector<Subscriber> subs(3);
  // The loop index is both the subscriber's position and the encoding it asks for, 0 being low and
  // 2 high; later checks rely on this.
  for (RidIndex rid = 0; rid < 3; ++rid) {
    Subscriber& s = subs[rid];
    auto registry = std::make_shared<interceptor::Registry>();
    // Hands the connection the very instance held in s.sent, so the test can read what was
    // recorded. No NACK responder is added: a resent older number would look like a jump of nearly
    // 65536 in the gap sum below.
    registry->Add(std::make_shared<SharedFactory>(s.sent));
    registry->Add(report::NewReceiverInterceptor());
    ASSERT_NO_FATAL_FAILURE(s.Connect(subLoop, SubscriberEngine(), registry,
                                      {"video/VP8", 90000, 0, "", VideoFeedback()}, SFU_SYSTEM_PYTHON,
                                      PC_TEST_DIR "/aiortc_answerer.py"));
    s.rtp = s.transceiver->Sender();
    auto sender = NewSenderVideo("subscriber", NewTransceiverTransport(s.transceiver), nullptr,
                                 logger::Logger::ForTest(log, logger::Level::Info), TranscieverTypeVideo, config,
                                 std::nullopt, nullptr);
    ASSERT_TRUE(sender.ok());
    s.sender = *sender;
    // The wanted encoding is chosen before the sender joins the source, so forwarding to it begins
    // with that request in place.
    ASSERT_TRUE(s.sender->SetRID(rid));
    ASSERT_FALSE(source->AddSender(s.sender));
  }

  // Takes one minimum per subscriber, by index. Frame counts are running totals that move on as
  // the subscribers are polled.
  auto allDecodeAtLeast = [&](const std::vector<int>& min) {
    return PollUntil(
        [&] {
          // Every subscriber is polled before any is judged; returning early from a combined loop
          // would leave later ones unread while an earlier one lags.
          for (size_t i = 0; i < subs.size(); ++i) subs[i].Poll(20ms);
          for (size_t i = 0; i < subs.size(); ++i) {
            if (subs[i].frames < min[i]) return false;
          }
          return true;
        },
        60s);
  };
  ASSERT_TRUE(allDecodeAtLeast({30, 30, 30})) << "frames decoded: " << subs[0].frames << " " << subs[1].frames << " "
                                              << subs[2].frames << ", tracks started " << started.load()
                                              << ", active encodings " << int(source->ActiveRidsMask());
  // The top encoding comes once the publisher's bandwidth estimate allows it.
  EXPECT_TRUE(PollUntil(
      [&] {
        // SetRID states a wish, while ActiveRID tells what is being forwarded, so the two may
        // differ for a while.
        for (RidIndex rid = 0; rid < 3; ++rid) {
          if (subs[rid].sender->ActiveRID() != rid) return false;
        }
        return true;
      },
      30s))
      << "encodings forwarded: " << subs[0].sender->ActiveRID() << " " << subs[1].sender->ActiveRID() << " "
      << subs[2].sender->ActiveRID() << ", active " << int(source->ActiveRidsMask());

  // Low and high swap; medium stays.
  ASSERT_TRUE(subs[0].sender->SetRID(RidHigh));
  ASSERT_TRUE(subs[2].sender->SetRID(RidLow));
  EXPECT_TRUE(PollUntil([&] { return subs[0].sender->ActiveRID() == RidHigh && subs[2].sender->ActiveRID() == RidLow; },
                        20s));
  std::vector<int> more;
  // The baseline is taken after the wait for the swap, so frames decoded earlier can't satisfy it:
  // a subscriber at 45 must reach 75.
  for (auto& s : subs) more.push_back(s.frames + 30);
  EXPECT_TRUE(allDecodeAtLeast(more)) << "frames decoded after the switch: " << subs[0].frames << " "
                                      << subs[1].frames << " " << subs[2].frames;

  for (size_t i = 0; i < subs.size(); ++i) {
    auto seqs = subs[i].sent->Seqs();
    ASSERT_GT(seqs.size(), 100u) << i;
    // The sender renumbers on the publisher's loop and the subscriber's loop
    // writes: a loaded machine may fill the subscriber connection's inbox, which
    // drops and counts. Every hole must be such a drop, never a numbering slip.
    uint64_t missing = 0;
    // The cast to 16 bits makes wraparound harmless: 65535 followed by 0 adds 0, while 10 followed
    // by 13 adds 2. A repeated number would add 65535 and fail the check.
    for (size_t k = 1; k < seqs.size(); ++k) missing += static_cast<uint16_t>(seqs[k] - seqs[k - 1] - 1);
    // The drop counter is read after the sequence copy, so drops in between can only raise the
    // limit, not cause a false failure.
    EXPECT_LE(missing, subs[i].rtp->Stats().packets_dropped) << "subscriber " << i;
  }

  // Teardown follows the media path: senders stop first, then their source, then each connection
  // is closed on the loop it runs on. Closing before the scope ends also retires the track
  // callback while its captured locals still exist.
  for (auto& s : subs) s.sender->Stop();
  source->Stop();
  for (auto& s : subs) webrtc::testing::CloseAndFlush(*s.pc, subLoop);
  webrtc::testing::CloseAndFlush(*pubPc, pubLoop);
}

}  // namespace
}  // namespace videoService
