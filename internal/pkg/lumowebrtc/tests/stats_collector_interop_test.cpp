// aiortc publishes audio and video to a connection of our stack that runs the
// session's interceptor chain; the session's statistics loop reads that
// connection. Both ends run on this host over 127.0.0.1 only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/stats_collector.h"
#include "internal/pkg/lumowebrtc/tests/session_speeds.h"
#include "webrtc/ice/tests/child_process.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace lumowebrtc {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using webrtc::testing::PollUntil;

// Records the live series by gauge and remote IP and ignores the labels. The mutex is needed
// because the collector writes on the media loop while the test polls.
class Gauges final : public SessionGauges {
 public:
  void Set(SessionGauge g, const SessionLabels&, std::string_view ip, double v) override {
    std::lock_guard lock(mu);
    live[{g, std::string(ip)}] = v;
  }
  void Remove(SessionGauge g, const SessionLabels&, std::string_view ip) override {
    std::lock_guard lock(mu);
    live.erase({g, std::string(ip)});
  }
  // Returns a copy made under the lock, so the caller can iterate while the collector keeps
  // writing.
  std::map<std::pair<SessionGauge, std::string>, double> Live() {
    std::lock_guard lock(mu);
    return live;
  }
  std::mutex mu;
  std::map<std::pair<SessionGauge, std::string>, double> live;
};

TEST(StatsCollectorInterop, ReportsWhatAiortcSends) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py"});
  ASSERT_TRUE(peer.started());
  loop::MediaLoop loop("stats-interop");

  auto config = std::make_shared<configs::Config>();
  config->lumo.videoBufferSize = 1024;
  config->lumo.nackDelayBetweenResend = 20ms;
  config->lumo.nackMaxDelayResend = 3s;
  auto engine = std::make_shared<webrtc::MediaEngine>();
  ASSERT_FALSE(engine->RegisterDefaultCodecs());
  // The same holder goes to the interceptor setup and to the statsGetter callback below. The
  // callback asks it for the getter at the time of use, not here, before the connection exists.
  auto holder = NewInterceptors();
  auto registry = std::make_shared<interceptor::Registry>();
  InterceptorsParams ip;
  ip.config = config;
  ip.speeds = testing::Speeds(false);
  ip.bitrateChanged = std::make_shared<cc::BitrateUpdateQueue>(cc::kDefaultQueueCapacity);
  ip.acksUpdates = std::make_shared<gcc::AcksQueue>(cc::kDefaultQueueCapacity);
  ip.interceptors = holder;
  // Has to come before the connection is created, since the connection is built from this engine
  // and registry.
  ASSERT_FALSE(ConfigureInterceptors(ip, *engine, *registry, {}));
  auto created = webrtc::testing::NewLoopbackConnection(loop, engine, registry);
  ASSERT_TRUE(created.ok()) << created.error().message();
  std::shared_ptr<webrtc::PeerConnection> pc = *created;
  // Closes the connection on every way out, including a failed ASSERT, which returns from the test
  // body. Being declared after pc and loop, closer is destroyed while both still exist.
  struct Closer {
    webrtc::PeerConnection& pc;
    loop::MediaLoop& loop;
    ~Closer() { webrtc::testing::CloseAndFlush(pc, loop); }
  } closer{*pc, loop};

  auto ice = std::make_shared<::stats::IceCandidatesStats>(logger::Logger());
  // The connection stores the callbacks below. A shared pointer to it in one of them would form a
  // cycle and keep it alive, so they lock a weak one.
  std::weak_ptr<webrtc::PeerConnection> weakPC = pc;
  pc->OnICEConnectionStateChange([ice, weakPC](webrtc::IceConnectionState s) {
    // The address is looked up once the connection reaches connected, when there is a pair to read
    // it from.
    if (s != webrtc::IceConnectionState::kConnected) return;
    if (auto p = weakPC.lock()) ice->SetStats(p->GetStats());
  });
  // Guards both streams and sent, which the callbacks below share with the test body.
  std::mutex mu;
  SessionStreams streams;
  pc->OnTrack([&](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
    std::lock_guard lock(mu);
    PublishedStreamInfo s{{track->SSRC()}, track->Codec().Capability.ClockRate, true,
                          track->Codec().Capability.MimeType};
    if (track->Kind() == webrtc::MediaKind::kAudio) {
      streams.microphone = s;
    } else {
      // Video is given the 90 kHz RTP clock whatever the codec capability says, as the jitter
      // conversion divides by this rate.
      s.clockRate = 90000;
      streams.camera = s;
    }
  });

  auto gauges = std::make_shared<Gauges>();
  std::vector<::stats::PCStats> sent;
  StatsCollectorParams p;
  p.scheduler = &loop;
  p.interval = 500ms;
  p.labels = {"ev", "user", "sess", "203.0.113.1"};
  // An empty report tells the collector that the connection is gone, and the tick then sends no
  // message.
  p.statsReport = [weakPC]() -> std::optional<webrtc::StatsReport> {
    if (auto pc = weakPC.lock()) return pc->GetStats();
    return std::nullopt;
  };
  p.statsGetter = [holder] { return holder->GetStatsGetter(); };
  p.streams = [&] {
    std::lock_guard lock(mu);
    return streams;
  };
  p.sendStats = [&](const ::stats::PCStats& s) {
    std::lock_guard lock(mu);
    sent.push_back(s);
    return base::Error();
  };
  p.iceStats = ice;
  p.gauges = gauges;
  auto collector = NewStatsCollector(p);

  // The child talks in lines of JSON: its offer is read from one line and our answer goes back as
  // another. The collector starts only after the answer is written.
  auto line = peer.ReadLine(20s);
  ASSERT_TRUE(line) << "no offer from aiortc";
  auto offer = nlohmann::json::parse(*line);
  auto answer = webrtc::testing::AnswerWithCandidates(*pc, offer["sdp"].get<std::string>());
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "answer"}, {"sdp", *answer}}.dump()));
  collector->Start();

  // Packets counted, and the client's address from the selected pair.
  auto lastSent = [&] {
    std::lock_guard lock(mu);
    return sent.empty() ? ::stats::PCStats{} : sent.back();
  };
  ASSERT_TRUE(PollUntil(
      [&] {
        auto s = lastSent();
        // Speeds are named from the client's side, so CurrentSpeedSend grows with the bytes this
        // connection receives. The gauge may first appear without an address, so the condition
        // waits until it is filed under the client's.
        return s.CurrentPacketsReceive > 0 && s.CurrentSpeedSend > 0 && ice->GetRemoteStatsIP() == "127.0.0.1" &&
               gauges->Live().count({SessionGauge::PacketLossPercent, "127.0.0.1"}) == 1;
      },
      30s))
      << "packets " << lastSent().CurrentPacketsReceive << ", speed " << lastSent().CurrentSpeedSend
      << ", remote IP '" << ice->GetRemoteStatsIP() << "'";
  // aiortc's sender reports fill the camera's record.
  ASSERT_TRUE(PollUntil([&] { return collector->Snapshot().VideoStreamOutgoing.PacketSent > 0; }, 30s));
  // Read after the wait above, because the sent counts come from RTCP sender reports, which arrive
  // apart from the media packets.
  auto snap = collector->Snapshot();
  // Either codec is accepted, since the result depends on what the two ends negotiate.
  EXPECT_TRUE(snap.VideoStreamOutgoing.Codec == "VP8" || snap.VideoStreamOutgoing.Codec == "H264")
      << snap.VideoStreamOutgoing.Codec;
  EXPECT_GT(snap.VideoStreamOutgoing.BytesSent, 0u);
  EXPECT_EQ(snap.Quality, "good");

  collector->Stop();
  // Stop must have removed each series, so one pass through this loop body is already a failure.
  for (const auto& [key, v] : gauges->Live()) ADD_FAILURE() << "series left for remote IP " << key.second;
}

}  // namespace
}  // namespace lumowebrtc
