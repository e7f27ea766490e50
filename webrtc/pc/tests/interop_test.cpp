// aiortc offers audio, video and a data channel; our peer connection answers.
// Both ends run on this host over 127.0.0.1 only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "webrtc/ice/tests/child_process.h"
#include "webrtc/pc/peer_connection.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;

// Counts what passes the connection's chain, to show that reads go through it.
class CountingInterceptor final : public interceptor::NoOp {
 public:
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override {
    return interceptor::MakeRTCPReader([this, reader](std::span<uint8_t> b, interceptor::Attributes& a) {
      rtcp_compounds++;
      return reader->Read(b, a);
    });
  }
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo&,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    return interceptor::MakeRTPReader([this, reader](std::span<uint8_t> b, interceptor::Attributes& a) {
      rtp_packets++;
      return reader->Read(b, a);
    });
  }
  std::atomic<int> rtcp_compounds{0};
  std::atomic<int> rtp_packets{0};
};

class CountingFactory final : public interceptor::Factory {
 public:
  explicit CountingFactory(std::shared_ptr<CountingInterceptor> stage) : stage_(std::move(stage)) {}
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view, base::Scheduler&) override {
    return std::shared_ptr<interceptor::Interceptor>(stage_);
  }

 private:
  std::shared_ptr<CountingInterceptor> stage_;
};

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class AiortcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = std::make_shared<MediaEngine>();
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    ASSERT_FALSE(engine->RegisterSimulcastExtensions());
    engine_ = engine;
    auto registry = std::make_shared<interceptor::Registry>();
    registry->Add(std::make_shared<CountingFactory>(counter_));
    settings_.AddLocalAddress("127.0.0.1");
    settings_.SetIPFilter([](std::string_view) { return false; });
    API api(engine_, registry, settings_);
    auto pc = api.NewPeerConnection(loop_, {});
    ASSERT_TRUE(pc.ok()) << pc.error().message();
    pc_ = *pc;
    pc_->OnConnectionStateChange([this](PeerConnectionState s) { state_ = s; });
  }
  void TearDown() override {
    if (pc_) pc_->Close();
  }

  // Closes the connection and lets the loop finish what Close posted, so that
  // no callback runs into a test body's locals once it has returned.
  void Finish() {
    pc_->Close();
    for (int i = 0; i < 3; i++) {
      std::promise<void> flushed;
      loop_.Post([&] { flushed.set_value(); });
      flushed.get_future().wait();
    }
  }

  // Offer in, answer (with every candidate) out.
  void Negotiate(ChildProcess& peer, bool attach_video, const std::function<void()>& after_offer = {}) {
    auto line = peer.ReadLine(20s);
    ASSERT_TRUE(line) << "no offer from aiortc";
    auto offer = nlohmann::json::parse(*line);
    ASSERT_EQ(offer["type"], "offer");
    ASSERT_FALSE(pc_->SetRemoteDescription({SdpType::kOffer, offer["sdp"].get<std::string>()}));
    if (after_offer) after_offer();
    if (attach_video) {
      auto track = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "echo-video", "echo");
      ASSERT_TRUE(track.ok());
      echo_ = *track;
      auto sender = pc_->AddTrack(echo_);
      ASSERT_TRUE(sender.ok()) << sender.error().message();
    }
    std::promise<void> gathered;
    pc_->OnGatheringComplete([&] { gathered.set_value(); });
    auto answer = pc_->CreateAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(pc_->SetLocalDescription(*answer));
    ASSERT_EQ(gathered.get_future().wait_for(4s), std::future_status::ready);
    auto local = pc_->LocalDescription();
    ASSERT_TRUE(local);
    ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "answer"}, {"sdp", local->sdp}}.dump()));
  }

  MediaLoop loop_{"pc-interop"};
  std::shared_ptr<const MediaEngine> engine_;
  SettingEngine settings_;
  std::shared_ptr<CountingInterceptor> counter_ = std::make_shared<CountingInterceptor>();
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<TrackLocalStaticRTP> echo_;
  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<DataChannel> inband_;
  std::atomic<PeerConnectionState> state_{PeerConnectionState::kNew};
};

TEST_F(AiortcInterop, MediaAndDataBothWays) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py"});
  ASSERT_TRUE(peer.started());

  std::atomic<int> audio{0}, video{0};
  std::mutex mu;
  std::string received;
  std::deque<rtp::Packet> to_echo;
  std::string echoed;
  std::condition_variable echo_cv;
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    auto* counter = track->Kind() == MediaKind::kAudio ? &audio : &video;
    bool forward = track->Kind() == MediaKind::kVideo;
    track->OnPacket([&, counter, forward](rtp::Packet& p, interceptor::Attributes&) {
      counter->fetch_add(1);
      if (!forward) return;
      {
        std::lock_guard lock(mu);
        to_echo.push_back(p);
      }
      echo_cv.notify_one();
    });
  });
  // What aiortc sends comes back to it on our own track, written from a thread
  // that is not the connection's loop, as a forwarder on another loop would.
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    while (!stop) {
      std::deque<rtp::Packet> batch;
      {
        std::unique_lock lock(mu);
        echo_cv.wait_for(lock, 100ms, [&] { return !to_echo.empty(); });
        batch.swap(to_echo);
      }
      for (const auto& p : batch) (void)echo_->WriteRTP(p);
    }
  });
  Negotiate(peer, /*attach_video=*/true, [&] {
    DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    auto ch = pc_->CreateDataChannel("chat", init);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    (*ch)->OnMessage([&, weak = std::weak_ptr<DataChannel>(*ch)](const sctp::DataChannelMessage& m) {
      {
        std::lock_guard lock(mu);
        received = std::string(m.text());
      }
      if (auto c = weak.lock()) (void)c->SendText("hello from sfu");
    });
    channel_ = *ch;
    auto inband = pc_->CreateDataChannel("from-sfu");
    ASSERT_TRUE(inband.ok()) << inband.error().message();
    std::weak_ptr<DataChannel> weak_inband = *inband;
    (*inband)->OnOpen([weak_inband] {
      if (auto c = weak_inband.lock()) (void)c->SendText("ping");
    });
    (*inband)->OnMessage([&](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      echoed = std::string(m.text());
    });
    inband_ = *inband;
  });

  int frames = 0;
  bool peer_got_text = false;
  bool peer_connected = false;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !(frames >= 10 && peer_got_text)) {
    auto l = peer.ReadLine(500ms);
    if (!l) continue;
    auto ev = nlohmann::json::parse(*l);
    if (ev["event"] == "connection" && ev["state"] == "connected") peer_connected = true;
    if (ev["event"] == "message" && ev["data"] == "hello from sfu") peer_got_text = true;
    if (ev["event"] == "frames") frames = ev["count"].get<int>();
  }
  stop = true;
  echo_thread.join();
  EXPECT_TRUE(peer_connected);
  EXPECT_EQ(state_.load(), PeerConnectionState::kConnected);
  EXPECT_TRUE(peer_got_text);
  EXPECT_GE(frames, 10) << "aiortc decoded too few of the frames we sent back";
  EXPECT_TRUE(PollUntil([&] { return audio >= 20 && video >= 20; }, 10s)) << "audio " << audio << " video " << video;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received, "hello from aiortc");
  }
  EXPECT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return echoed == "echo:ping";
      },
      5s))
      << "the channel we opened in-band did not carry text both ways";
  EXPECT_GE(counter_->rtp_packets.load(), audio + video - 2);  // read on the loop meanwhile
  EXPECT_TRUE(PollUntil([&] { return counter_->rtcp_compounds > 0; }, 10s)) << "no RTCP passed the chain";

  auto stats = pc_->GetStats();
  EXPECT_EQ(stats.transport.ID, "iceTransport");
  EXPECT_GT(stats.transport.BytesReceived, 0u);
  EXPECT_GT(stats.transport.BytesSent, 0u);
  ASSERT_EQ(stats.remote_candidates.size(), 1u);
  EXPECT_EQ(stats.remote_candidates[0].IP, "127.0.0.1");
  auto transceivers = pc_->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  auto sender = transceivers[1]->Sender();
  ASSERT_TRUE(sender);
  EXPECT_GT(sender->Stats().packets_sent, 0u);
  EXPECT_NE(sender->GetParameters().Encodings.at(0).SSRC, 0u);
  Finish();
}

TEST_F(AiortcInterop, WrongFingerprintFailsTheConnection) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py", "--bad-fingerprint"});
  ASSERT_TRUE(peer.started());
  std::atomic<int> packets{0};
  std::atomic<bool> ice_connected{false};
  pc_->OnICEConnectionStateChange([&](IceConnectionState s) {
    if (s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted) ice_connected = true;
  });
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    track->OnPacket([&](rtp::Packet&, interceptor::Attributes&) { packets++; });
  });
  Negotiate(peer, /*attach_video=*/false);
  EXPECT_TRUE(PollUntil([&] { return state_ == PeerConnectionState::kFailed; }, 20s))
      << "state " << ToString(state_.load());
  // ICE worked: the refusal is DTLS's, from the fingerprint.
  EXPECT_TRUE(ice_connected.load());
  EXPECT_EQ(packets.load(), 0);
  Finish();
}

// A NACK written through the chain makes aiortc repair on its RTX stream; the
// repair comes out of the video track rebuilt, marked with its RTX SSRC.
TEST_F(AiortcInterop, NackedPacketComesBackThroughRtx) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py"});
  ASSERT_TRUE(peer.started());
  std::atomic<int> video{0};
  std::atomic<uint32_t> media_ssrc{0};
  std::atomic<int> wanted{-1};
  std::atomic<uint32_t> repaired_from{0};
  std::atomic<uint32_t> repaired_ssrc{0};
  std::atomic<int> repaired_pt{-1};
  std::shared_ptr<TrackRemote> video_track;
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    if (track->Kind() != MediaKind::kVideo) return;
    video_track = track;
    track->OnPacket([&](rtp::Packet& p, interceptor::Attributes& a) {
      if (a.rtx_ssrc && p.header.sequence_number == wanted.load()) {
        repaired_from = *a.rtx_ssrc;
        repaired_ssrc = p.header.ssrc;
        repaired_pt = p.header.payload_type;
        return;
      }
      if (++video == 30) {
        media_ssrc = p.header.ssrc;
        wanted = p.header.sequence_number;
        rtp::rtcp::TransportLayerNack nack;
        nack.sender_ssrc = 1;
        nack.media_ssrc = p.header.ssrc;
        nack.nacks.push_back({p.header.sequence_number, 0});
        (void)pc_->WriteRTCP({nack});
      }
    });
  });
  Negotiate(peer, /*attach_video=*/false);
  ASSERT_TRUE(PollUntil([&] { return repaired_from != 0; }, 20s))
      << "video packets " << video << ", unroutable " << pc_->Drops().unroutable << ", malformed "
      << pc_->Drops().malformed << ", srtp " << pc_->Drops().srtp_failed;
  EXPECT_EQ(repaired_ssrc.load(), media_ssrc.load()) << "rebuilt onto the media SSRC";
  EXPECT_NE(repaired_from.load(), media_ssrc.load());
  EXPECT_EQ(repaired_pt.load(), video_track->Codec().PayloadType);
  EXPECT_EQ(video_track->RtxSSRC(), repaired_from.load());
  Finish();
}

}  // namespace
}  // namespace webrtc
