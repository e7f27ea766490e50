// aiortc offers audio, video and a data channel; our peer connection answers.
// Both ends run on this host over 127.0.0.1 only.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "webrtc/ice/tests/child_process.h"
#include "webrtc/ice/tests/coturn.h"
#include "webrtc/pc/peer_connection.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;
using ice::testing::ChildProcess;
using testing::PollUntil;

// Counts what passes the connection's chain, to show that reads go through it.
class CountingInterceptor final : public interceptor::NoOp {
 public:
  // The returned reader captures this as a raw pointer, so the interceptor has to outlive the
  // readers it hands out. The inner reader is captured by shared pointer and lives as long as the
  // wrapper does.
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override {
    return interceptor::MakeRTCPReader([this, reader](std::span<uint8_t> b, interceptor::Attributes& a) {
      // Counted on entry, before the inner read returns, so the tally covers reads started,
      // whatever their result.
      rtcp_compounds++;
      return reader->Read(b, a);
    });
  }
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo&,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    // Same wrapping as for RTCP: the count goes up first, then buffer and attributes go to the
    // inner reader untouched, so the bytes a track handler sees are not altered here.
    return interceptor::MakeRTPReader([this, reader](std::span<uint8_t> b, interceptor::Attributes& a) {
      rtp_packets++;
      return reader->Read(b, a);
    });
  }
  // Atomic because the connection's loop adds to these while the test body polls them.
  std::atomic<int> rtcp_compounds{0};
  std::atomic<int> rtp_packets{0};
};

// Fixture for the tests against a real aiortc process. SetUp connects with default codecs and a
// counting interceptor; a test that needs other settings calls Connect again before it registers
// handlers on pc_. Negotiate covers the case where aiortc offers, while OfferTo below covers the
// opposite direction.
class AiortcInterop : public testing::LoopbackConnectionTest {
 protected:
  AiortcInterop() : LoopbackConnectionTest("pc-interop") {}
  void SetUp() override {
    auto engine = std::make_shared<MediaEngine>();
    // Calls of this kind return an error that converts to false on success, which is why the tests
    // wrap them in ASSERT_FALSE or EXPECT_FALSE.
    ASSERT_FALSE(engine->RegisterDefaultCodecs());
    ASSERT_FALSE(engine->RegisterSimulcastExtensions());
    // Kept as a pointer to const once registration is over, so tests that connect a second time
    // can pass the same engine without changing it.
    engine_ = engine;
    auto registry = std::make_shared<interceptor::Registry>();
    // The test keeps its own reference to counter_ and reads the totals from it later, so the
    // factory is given this instance rather than making a new one.
    registry->Add(std::make_shared<testing::SharedFactory>(counter_));
    Connect(engine_, registry);
  }

  // Runs Finish when a test body leaves, early or not.
  struct Finisher {
    AiortcInterop* fixture;
    // Tests that hold a Finisher and also call Finish on their last line run it twice, so Finish
    // has to stand a second call.
    ~Finisher() { fixture->Finish(); }
  };

  // Offer in, answer (with every candidate) out.
  void Negotiate(ChildProcess& peer, bool attach_video, const std::function<void()>& after_offer = {}) {
    // The peer speaks one JSON object per line, and an offerer's first line must be the offer. No
    // line within 20 seconds ends the negotiation here.
    auto line = peer.ReadLine(20s);
    ASSERT_TRUE(line) << "no offer from aiortc";
    auto offer = nlohmann::json::parse(*line);
    ASSERT_EQ(offer["type"], "offer");
    // The callback runs once the remote offer is set and before the answer is created. Tracks and
    // channels added in it therefore still make it into this answer, with no second round.
    auto answer = testing::AnswerWithCandidates(*pc_, offer["sdp"].get<std::string>(), [&] {
      if (after_offer) after_offer();
      // The track is added after the offer is applied so that it can attach to the video
      // transceiver the offer created. MediaAndDataBothWays relies on this: it expects two
      // transceivers, not three, with the sender on the second. An ASSERT in this lambda leaves
      // the lambda alone, not Negotiate.
      if (attach_video) {
        auto track = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "echo-video", "echo");
        ASSERT_TRUE(track.ok());
        echo_ = *track;
        auto sender = pc_->AddTrack(echo_);
        ASSERT_TRUE(sender.ok()) << sender.error().message();
      }
    });
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "answer"}, {"sdp", *answer}}.dump()));
  }

  std::shared_ptr<const MediaEngine> engine_;
  std::shared_ptr<CountingInterceptor> counter_ = std::make_shared<CountingInterceptor>();
  // Set in Negotiate when attach_video is true and null otherwise; it is stored before the answer
  // goes to the peer, hence before any media can arrive for it.
  std::shared_ptr<TrackLocalStaticRTP> echo_;
  // These two hold the channels beyond the negotiation callback that creates them, since the
  // handlers themselves keep no more than weak references.
  std::shared_ptr<DataChannel> channel_;
  std::shared_ptr<DataChannel> inband_;
};

// Three parties work at once: the connection's loop counts packets and queues the video ones, the
// echo thread writes them back, and the test body reads the peer's reports until aiortc has
// decoded 10 returned frames and received our text. The checks on counters, channels and stats
// come after that.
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
    // The counter pointer and the forward flag are locals of this handler, so the packet handler
    // copies them; what it takes by reference belongs to the test body.
    auto* counter = track->Kind() == MediaKind::kAudio ? &audio : &video;
    bool forward = track->Kind() == MediaKind::kVideo;
    track->OnPacket([&, counter, forward](rtp::Packet& p, interceptor::Attributes&) {
      counter->fetch_add(1);
      if (!forward) return;
      {
        std::lock_guard lock(mu);
        // The packet is copied, because the handler gets a reference that belongs to the read path
        // while the echo thread uses the queue later.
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
        // Setting stop notifies nobody, so the 100 ms limit is what lets the thread notice it when
        // no packet comes. An expired wait leaves the batch empty and the loop checks stop again.
        echo_cv.wait_for(lock, 100ms, [&] { return !to_echo.empty(); });
        // Swapping empties the shared queue in one step, so the writes below run without the lock
        // and the connection's loop can go on queueing.
        batch.swap(to_echo);
      }
      for (const auto& p : batch) (void)echo_->WriteRTP(p);
    }
  });
  // The channels are created inside the callback so that they exist before the answer does.
  Negotiate(peer, /*attach_video=*/true, [&] {
    DataChannelInit init;
    // With a negotiated channel both ends name the stream themselves and no opening message is
    // sent, so id 0 must match the one aiortc uses for its own "chat".
    init.negotiated = true;
    init.id = 0;
    auto ch = pc_->CreateDataChannel("chat", init);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    (*ch)->OnMessage([&, weak = std::weak_ptr<DataChannel>(*ch)](const sctp::DataChannelMessage& m) {
      {
        std::lock_guard lock(mu);
        received = std::string(m.text());
      }
      // The handler is stored on the channel it replies through. A shared pointer here would make
      // the channel own itself and keep it alive for good.
      if (auto c = weak.lock()) (void)c->SendText("hello from sfu");
    });
    channel_ = *ch;
    // No id is given: this channel is announced in-band and gets its stream number from the
    // connection. It tests the opposite case to "chat", where both sides fixed the number.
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
  // Leaves early once both goals are met. The connected state is noted but not waited for here,
  // since frames and text could not arrive without it; it is checked after the loop.
  while (std::chrono::steady_clock::now() < deadline && !(frames >= 10 && peer_got_text)) {
    auto l = peer.ReadLine(500ms);
    // A quiet half second is not a failure; it brings the loop back to the deadline check.
    if (!l) continue;
    auto ev = nlohmann::json::parse(*l);
    if (ev["event"] == "connection" && ev["state"] == "connected") peer_connected = true;
    if (ev["event"] == "message" && ev["data"] == "hello from sfu") peer_got_text = true;
    // The report is a running total, so it replaces the old value: reports of 5 and then 12 mean
    // 12 frames, not 17.
    if (ev["event"] == "frames") frames = ev["count"].get<int>();
  }
  // The echo thread uses locals of this test by reference, and destroying a joinable std::thread
  // ends the process. It is joined before the checks below, some of which can return early.
  stop = true;
  echo_thread.join();
  EXPECT_TRUE(peer_connected);
  EXPECT_EQ(state_.load(), PeerConnectionState::kConnected);
  EXPECT_TRUE(peer_got_text);
  EXPECT_GE(frames, 10) << "aiortc decoded too few of the frames we sent back";
  // These are packets read from aiortc, counted on our side, unlike the frames above, which aiortc
  // decoded from what we sent back.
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
  // The chain counts a read before the track handler counts the packet, so it should not be
  // behind. The values are loaded at slightly different moments, though, and the 2 covers that:
  // with 50 audio and 40 video packets, 88 is enough.
  EXPECT_GE(counter_->rtp_packets.load(), audio + video - 2);  // read on the loop meanwhile
  EXPECT_TRUE(PollUntil([&] { return counter_->rtcp_compounds > 0; }, 10s)) << "no RTCP passed the chain";

  auto stats = pc_->GetStats();
  EXPECT_EQ(stats.transport.ID, "iceTransport");
  EXPECT_GT(stats.transport.BytesReceived, 0u);
  EXPECT_GT(stats.transport.BytesSent, 0u);
  // This aiortc offers AES-CM only, so here the AES-CM path meets a real peer
  // (Chromium's test covers GCM).
  EXPECT_EQ(stats.transport.SRTPCipher, "SRTP_AES128_CM_HMAC_SHA1_80");
  ASSERT_EQ(stats.remote_candidates.size(), 1u);
  EXPECT_EQ(stats.remote_candidates[0].IP, "127.0.0.1");
  auto transceivers = pc_->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  // Transceivers follow the order of the offer's m-lines, audio first and video second, so index 1
  // is the one Negotiate attached echo_ to.
  auto sender = transceivers[1]->Sender();
  ASSERT_TRUE(sender);
  EXPECT_GT(sender->Stats().packets_sent, 0u);
  EXPECT_NE(sender->GetParameters().Encodings.at(0).SSRC, 0u);
  Finish();
}

// The peer is started with a flag that makes its fingerprint wrong. The test needs three things
// together: the connection ends up failed, ICE did connect on the way, and no media packet reached
// a handler. The failed state alone could also come from ICE.
TEST_F(AiortcInterop, WrongFingerprintFailsTheConnection) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py", "--bad-fingerprint"});
  ASSERT_TRUE(peer.started());
  std::atomic<int> packets{0};
  std::atomic<bool> ice_connected{false};
  pc_->OnICEConnectionStateChange([&](IceConnectionState s) {
    // A latch: it stays true when ICE later leaves the connected state, so it can be checked after
    // the connection has failed.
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
  // Sequence numbers run from 0 to 65535, so -1 matches no packet until the handler has chosen
  // one.
  std::atomic<int> wanted{-1};
  std::atomic<uint32_t> repaired_from{0};
  std::atomic<uint32_t> repaired_ssrc{0};
  std::atomic<int> repaired_pt{-1};
  std::shared_ptr<TrackRemote> video_track;
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    if (track->Kind() != MediaKind::kVideo) return;
    video_track = track;
    track->OnPacket([&](rtp::Packet& p, interceptor::Attributes& a) {
      // Both conditions are needed: the number alone would also fit an ordinary packet after the
      // sequence wraps, and the RTX mark alone would fit a repair this test did not ask for.
      if (a.rtx_ssrc && p.header.sequence_number == wanted.load()) {
        repaired_from = *a.rtx_ssrc;
        repaired_ssrc = p.header.ssrc;
        repaired_pt = p.header.payload_type;
        return;
      }
      // The equality makes this happen once, at the 30th packet; later packets only raise the
      // count. The matching repair returns above and is not counted.
      if (++video == 30) {
        media_ssrc = p.header.ssrc;
        wanted = p.header.sequence_number;
        rtp::rtcp::TransportLayerNack nack;
        nack.sender_ssrc = 1;
        nack.media_ssrc = p.header.ssrc;
        // The second value is the bitmask of further lost packets after the first. Zero asks for
        // this one sequence number and no other.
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
  // Without this the test would pass on a packet resent under its original SSRC, with no RTX
  // stream involved.
  EXPECT_NE(repaired_from.load(), media_ssrc.load());
  EXPECT_EQ(repaired_pt.load(), video_track->Codec().PayloadType);
  EXPECT_EQ(video_track->RtxSSRC(), repaired_from.load());
  Finish();
}


// Events of an aiortc peer, read until a condition holds or the deadline passes.
struct PeerEvents {
  std::map<std::string, int> frames_by_mid;  // "" for an offerer's, which counts video alone
  int audio_frames = 0;
  std::map<std::string, int> rate_by_mid;  // of the last audio frame
  std::map<uint32_t, int> inbound_packets;  // by SSRC, as aiortc counts them
  std::vector<std::string> messages;  // "label:data"
  std::optional<int> own_channel_id;
  bool connected = false;
  bool failed = false;
  std::optional<std::string> answer;
  std::optional<std::string> offer;
  // Takes one line of the peer's output. Signalling lines carry "type" and leave at the "event"
  // test; reports carry "event". Counts overwrite the stored ones because the peer sends totals,
  // while messages are appended in order of arrival.
  void Take(const nlohmann::json& ev) {
    if (ev.contains("type") && ev["type"] == "answer") answer = ev["sdp"].get<std::string>();
    if (ev.contains("type") && ev["type"] == "offer") offer = ev["sdp"].get<std::string>();
    if (!ev.contains("event")) return;
    if (ev["event"] == "connection") {
      // Or-ing keeps the flag: once a "connected" report has come in, a later "closed" or "failed"
      // one does not clear it.
      connected |= ev["state"] == "connected";
      failed |= ev["state"] == "failed";
    }
    if (ev["event"] == "frames") {
      // A report without a mid is filed under the empty string, which is why tests with an aiortc
      // offerer read frames_by_mid[""] and those with an answerer read "0", "1" or "3".
      frames_by_mid[ev.value("mid", "")] = ev["count"].get<int>();
      // The rate can be missing or null, and then the last known one stays.
      if (ev.contains("rate") && ev["rate"].is_number()) rate_by_mid[ev.value("mid", "")] = ev["rate"].get<int>();
    }
    if (ev["event"] == "audio") audio_frames = ev["count"].get<int>();
    if (ev["event"] == "inbound") inbound_packets[ev["ssrc"].get<uint32_t>()] = ev["packets"].get<int>();
    if (ev["event"] == "message") {
      // Text "ping" on channel "from-sfu" is stored as "from-sfu:ping", the form Has expects.
      messages.push_back(ev["label"].get<std::string>() + ":" + ev["data"].get<std::string>());
    }
    if (ev["event"] == "own-channel") own_channel_id = ev["id"].get<int>();
  }
  bool Has(const std::string& message) const {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  // The fields change only while this runs, so a condition on them must be awaited here and not
  // with PollUntil. The predicate is tested before the first read, and again at least about every
  // 500 ms, so it may also watch counters from other threads. One read can overrun the deadline: a
  // 10 second timeout may take about 10.5. The final call counts a line taken in at the last
  // moment.
  template <typename Pred>
  bool ReadUntil(ChildProcess& peer, Pred pred, std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      if (auto l = peer.ReadLine(500ms)) Take(nlohmann::json::parse(*l));
    }
    return pred();
  }
};

// Offer out (with every candidate), aiortc's answer in.
void OfferTo(PeerConnection& pc, ChildProcess& peer, PeerEvents& events) {
  auto offer = pc.CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  std::promise<void> gathered;
  // Registered before SetLocalDescription, which starts gathering; set afterwards, it could miss
  // the event.
  pc.OnGatheringComplete([&] { gathered.set_value(); });
  ASSERT_FALSE(pc.SetLocalDescription(*offer));
  ASSERT_EQ(gathered.get_future().wait_for(4s), std::future_status::ready);
  // The description is read back after gathering because the text from CreateOffer was made before
  // there were candidates to put in it.
  auto local = pc.LocalDescription();
  ASSERT_TRUE(local);
  ASSERT_EQ(local->type, SdpType::kOffer);
  ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "offer"}, {"sdp", local->sdp}}.dump()));
  // On a renegotiation the answer of the previous round is still stored. Without the reset
  // ReadUntil would return at once and the old answer would be applied to the new offer.
  events.answer.reset();
  ASSERT_TRUE(events.ReadUntil(peer, [&] { return events.answer.has_value(); }, 20s)) << "no answer from aiortc";
  ASSERT_FALSE(pc.SetRemoteDescription({SdpType::kAnswer, *events.answer}));
  EXPECT_EQ(pc.GetSignalingState(), SignalingState::kStable);
}

// What aiortc sends comes back to it on our track of the same m-line; the
// packets are counted by mid.
struct Echo {
  // Has to be called before the track of that mid fires, because Watch looks the echo track up
  // once, at OnTrack, and keeps what it found.
  void Set(const std::string& mid, std::shared_ptr<TrackLocalStaticRTP> track) {
    std::lock_guard lock(mu);
    by_mid[mid] = std::move(track);
  }
  std::map<std::string, int> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  // The handlers capture this, so the Echo object must outlive their use by the connection.
  // Calling it before negotiation makes sure no track fires unseen.
  void Watch(PeerConnection& pc) {
    pc.OnTrack([this](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
      std::shared_ptr<TrackLocalStaticRTP> echo;
      {
        std::lock_guard lock(mu);
        // For a mid that was never set, operator[] stores and returns a null pointer; its packets
        // are then counted and not sent back.
        echo = by_mid[track->Mid()];
      }
      track->OnPacket([this, echo, mid = track->Mid()](rtp::Packet& p, interceptor::Attributes&) {
        {
          std::lock_guard lock(mu);
          received[mid]++;
        }
        // Written after the lock is released, so counting does not hold up Received while a packet
        // is being sent.
        if (echo) (void)echo->WriteRTP(p);
      });
    });
  }
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TrackLocalStaticRTP>> by_mid;
  std::map<std::string, int> received;
};

// We offer; aiortc answers. Then we add an m-line and offer again.
TEST_F(AiortcInterop, AiortcAnswersOurOfferThenARenegotiation) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py"});
  ASSERT_TRUE(peer.started());
  Echo echo;
  std::mutex mu;
  std::vector<std::string> from_aiortc;
  std::shared_ptr<DataChannel> aiortc_channel;
  // Locals are destroyed in reverse order, so on an early exit Finish runs while echo, mu,
  // from_aiortc and aiortc_channel, declared above, still exist for the callbacks that refer to
  // them.
  Finisher finisher{this};
  echo.Watch(*pc_);
  pc_->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mu);
    aiortc_channel = ch;
    ch->OnMessage([&, label = ch->label()](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      // The prefix keeps the two kinds of message apart: a text message with the same bytes would
      // not satisfy the "binary:" check below.
      from_aiortc.push_back(m.is_string ? std::string(m.text()) : "binary:" + std::string(m.text()));
    });
  });

  auto audio_echo = NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "echo-audio", "echo");
  auto video_echo = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "echo-video", "echo");
  ASSERT_TRUE(audio_echo.ok() && video_echo.ok());
  auto audio = pc_->AddTransceiverFromTrack(*audio_echo);
  auto video = pc_->AddTransceiverFromTrack(*video_echo);
  ASSERT_TRUE(audio.ok() && video.ok());
  // Mids are handed out in m-line order: audio gets "0", video "1" and the data channels' shared
  // m-line "2". That is why the transceiver added later is expected at "3".
  echo.Set("0", *audio_echo);
  echo.Set("1", *video_echo);
  DataChannelInit negotiated;
  negotiated.negotiated = true;
  negotiated.id = 0;
  auto chat = pc_->CreateDataChannel("chat", negotiated);
  ASSERT_TRUE(chat.ok());
  auto inband = pc_->CreateDataChannel("from-sfu");
  ASSERT_TRUE(inband.ok());
  std::vector<std::string> echoed;  // what came back on our two channels
  for (auto& ch : {*chat, *inband}) {
    ch->OnMessage([&, label = ch->label()](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      echoed.push_back(label + (m.is_string ? ":" : ":binary:") + std::string(m.text()));
    });
  }
  std::weak_ptr<DataChannel> weak_chat = *chat, weak_inband = *inband;
  (*chat)->OnOpen([weak_chat] {
    if (auto c = weak_chat.lock()) (void)c->SendText("hello chat");
  });
  (*inband)->OnOpen([weak_inband] {
    if (auto c = weak_inband.lock()) {
      (void)c->SendText("ping");
      // Sent as a binary message. The peer reports it in hex, hence "from-sfu:cafe" below, and its
      // reply arrives here as binary too, "echo:" followed by the two raw bytes.
      const uint8_t bytes[] = {0xca, 0xfe};
      (void)c->Send(bytes);
    }
  });

  PeerEvents events;
  OfferTo(*pc_, peer, events);
  ASSERT_TRUE(events.ReadUntil(peer, [&] {
    return events.connected && events.Has("chat:hello chat") && events.Has("from-sfu:ping") &&
           events.Has("from-sfu:cafe") && events.own_channel_id && events.frames_by_mid["0"] >= 10 &&
           events.frames_by_mid["1"] >= 10;
  })) << "connected " << events.connected << ", audio frames " << events.frames_by_mid["0"] << ", video frames "
      << events.frames_by_mid["1"] << ", messages " << nlohmann::json(events.messages).dump()
      << ", aiortc's channel " << events.own_channel_id.value_or(-1);
  EXPECT_EQ(state_.load(), PeerConnectionState::kConnected);
  EXPECT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(mu);
        // Exactly one copy is required, so a message delivered twice fails as surely as a lost
        // one.
        return std::count(from_aiortc.begin(), from_aiortc.end(), "hello from aiortc") == 1 &&
               std::count(from_aiortc.begin(), from_aiortc.end(), std::string("binary:\x01\x02")) == 1;
      },
      10s))
      << "the channel aiortc opened in-band on stream " << *events.own_channel_id;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(aiortc_channel);
    // Both ends must name the same stream, so the id we saw on the incoming channel is compared
    // with the one aiortc reported for it.
    EXPECT_EQ(aiortc_channel->id(), *events.own_channel_id);
    EXPECT_EQ(aiortc_channel->label(), "from-aiortc");
    ASSERT_FALSE(aiortc_channel->SendText("hi aiortc"));
  }
  EXPECT_TRUE(events.ReadUntil(peer, [&] { return events.Has("from-aiortc:hi aiortc"); }, 10s));
  EXPECT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(mu);
        auto has = [&](const std::string& m) { return std::find(echoed.begin(), echoed.end(), m) != echoed.end(); };
        return has("chat:echo:hello chat") && has("from-sfu:echo:ping") && has("from-sfu:binary:echo:\xca\xfe");
      },
      10s))
      << "echoes on our channels: " << nlohmann::json(echoed).dump();
  EXPECT_EQ((*inband)->id() % 2, 1) << "aiortc answered active: we are DTLS server, odd streams";

  // Renegotiation from our side: a third media m-line, sent on and echoed.
  auto extra_echo = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "echo-extra", "echo");
  ASSERT_TRUE(extra_echo.ok());
  auto extra = pc_->AddTransceiverFromTrack(*extra_echo);
  ASSERT_TRUE(extra.ok());
  ASSERT_EQ((*extra)->Mid(), "3");
  echo.Set("3", *extra_echo);
  // A baseline, since the totals carry over: if 37 audio frames were decoded before the second
  // offer, at least 47 are needed after it to show that audio kept going.
  const int audio_before = events.frames_by_mid["0"];
  OfferTo(*pc_, peer, events);
  ASSERT_TRUE(events.ReadUntil(peer, [&] {
    return events.frames_by_mid["3"] >= 10 && events.frames_by_mid["0"] >= audio_before + 10;
  })) << "frames on the new m-line " << events.frames_by_mid["3"];
  // This compares pointers, not contents: a renegotiation that rebuilt the transceiver with equal
  // settings would fail.
  EXPECT_EQ(pc_->GetTransceivers().at(0), *audio) << "the first m-lines keep their transceivers";
  EXPECT_EQ((*audio)->Sender(), pc_->GetTransceivers()[0]->Sender());
  Finish();
}

// Our offer gathers relayed candidates only, through coturn: media and a data
// channel reach aiortc by way of the relay.
TEST_F(AiortcInterop, RelayOnlyOfferThroughCoturn) {
  ice::testing::Coturn turn;
  ASSERT_TRUE(turn.Ready()) << "coturn did not start";
  Configuration config;
  config.ICEServers = {turn.Server("udp")};
  config.ICETransportPolicy = ICETransportPolicy::kRelay;
  auto registry = std::make_shared<interceptor::Registry>();
  // SetUp has already connected with the default configuration. The relay settings come in with
  // this second call, so the handlers and transceivers below must be set up after it, on the pc_
  // it leaves in place.
  Connect(engine_, registry, config);
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py"});
  ASSERT_TRUE(peer.started());
  Finisher finisher{this};
  Echo echo;
  echo.Watch(*pc_);
  auto audio_echo = NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "echo-audio", "echo");
  ASSERT_TRUE(audio_echo.ok());
  // This is the sole media m-line in the offer, so its mid is "0", the key used for the echo track
  // and for the frame count.
  ASSERT_TRUE(pc_->AddTransceiverFromTrack(*audio_echo).ok());
  echo.Set("0", *audio_echo);
  DataChannelInit negotiated;
  negotiated.negotiated = true;
  negotiated.id = 0;
  auto chat = pc_->CreateDataChannel("chat", negotiated);
  ASSERT_TRUE(chat.ok());
  std::weak_ptr<DataChannel> weak_chat = *chat;
  (*chat)->OnOpen([weak_chat] {
    if (auto c = weak_chat.lock()) (void)c->SendText("hello chat");
  });

  PeerEvents events;
  OfferTo(*pc_, peer, events);
  ASSERT_TRUE(events.ReadUntil(peer, [&] {
    return events.connected && events.Has("chat:hello chat") && events.frames_by_mid["0"] >= 10;
  })) << "connected " << events.connected << ", audio frames " << events.frames_by_mid["0"];
  StatsReport stats = pc_->GetStats();
  // With an empty list the loop below would check nothing and the test would pass without a
  // relayed candidate.
  ASSERT_FALSE(stats.local_candidates.empty());
  for (const auto& c : stats.local_candidates) EXPECT_EQ(c.Type, "relay") << c.ID << " " << c.IP << ":" << c.Port;
  EXPECT_GT(stats.transport.BytesReceived, 0u);
  Finish();
  // The relay stops last, so that it is still running while the connection finishes.
  turn.Terminate();
}

// The mirror of WrongFingerprintFailsTheConnection, with the bad fingerprint in an answer. OfferTo
// still succeeds, since the text of the answer is acceptable and a fingerprint can be compared
// with a certificate only during the DTLS handshake.
TEST_F(AiortcInterop, WrongFingerprintInAiortcAnswerFailsTheConnection) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py", "--bad-fingerprint"});
  ASSERT_TRUE(peer.started());
  std::atomic<bool> ice_connected{false};
  pc_->OnICEConnectionStateChange([&](IceConnectionState s) {
    if (s == IceConnectionState::kConnected || s == IceConnectionState::kCompleted) ice_connected = true;
  });
  // The offer needs at least one m-line for a transport to be negotiated; no track is attached
  // because no media is expected.
  ASSERT_TRUE(pc_->AddTransceiverFromKind(MediaKind::kAudio).ok());
  PeerEvents events;
  OfferTo(*pc_, peer, events);
  EXPECT_TRUE(PollUntil([&] { return state_ == PeerConnectionState::kFailed; }, 20s))
      << "state " << ToString(state_.load());
  EXPECT_TRUE(ice_connected.load()) << "the refusal is DTLS's, from the fingerprint";
  Finish();
}

// aiortc offers, we answer; then aiortc adds a track and offers again.
TEST_F(AiortcInterop, AiortcRenegotiatesWithANewTrack) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py", "--renegotiate"});
  ASSERT_TRUE(peer.started());
  Echo counted;  // nothing to send back: it only counts
  std::mutex mu;
  std::shared_ptr<DataChannel> aiortc_channel;
  Finisher finisher{this};
  counted.Watch(*pc_);
  pc_->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lock(mu);
    aiortc_channel = ch;
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnOpen([weak] {
      if (auto c = weak.lock()) (void)c->SendText("welcome");
    });
  });
  // Returns a copy of the counts, so indexing it with a mid not seen yet gives 0 and adds nothing
  // to the shared map.
  auto tracks = [&] { return counted.Received(); };
  Negotiate(peer, /*attach_video=*/false);
  auto first = pc_->GetTransceivers();
  // The lines below use first[1], the video transceiver, so the size must be checked first.
  ASSERT_GE(first.size(), 2u);
  // aiortc's sender reports reach the RID of the stream they describe (none
  // here: one encoding), and no other RID.
  std::atomic<int> reports{0}, other_rid{0};
  first[1]->Receiver()->OnRTCPForRID("", [&](std::span<const rtp::rtcp::Packet>) { reports++; });
  // A second handler under a RID that this stream does not have; its counter must stay at zero
  // while the one for the empty RID rises.
  first[1]->Receiver()->OnRTCPForRID("h", [&](std::span<const rtp::rtcp::Packet>) { other_rid++; });
  ASSERT_TRUE(PollUntil([&] { return tracks()["0"] >= 20 && tracks()["1"] >= 20; }, 20s));

  // The second offer comes once aiortc is connected.
  PeerEvents events;
  ASSERT_TRUE(events.ReadUntil(peer, [&] { return events.offer.has_value(); }, 20s)) << "no second offer from aiortc";
  ASSERT_FALSE(pc_->SetRemoteDescription({SdpType::kOffer, *events.offer}));
  auto answer = pc_->CreateAnswer();
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  ASSERT_FALSE(pc_->SetLocalDescription(*answer));
  // Unlike OfferTo, this round does not wait for gathering: media is already flowing over the
  // transport of the first round.
  ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "answer"}, {"sdp", pc_->LocalDescription()->sdp}}.dump()));

  auto now = pc_->GetTransceivers();
  // The new track must add exactly one transceiver. A repeated m-line matched to a fresh
  // transceiver would make the number larger.
  ASSERT_EQ(now.size(), first.size() + 1);
  for (size_t i = 0; i < first.size(); i++) EXPECT_EQ(now[i], first[i]) << "repeated m-lines keep their transceivers";
  const std::string new_mid = now.back()->Mid();
  // Snapshot taken after the second answer. Both keys are present, as at least 20 packets were
  // counted on each, so at() below finds them. A stream that stood at 150 has to reach 170.
  const auto before = tracks();
  EXPECT_TRUE(PollUntil(
      [&] {
        auto t = tracks();
        return t[new_mid] >= 20 && t["0"] >= before.at("0") + 20 && t["1"] >= before.at("1") + 20;
      },
      20s))
      << "new track on mid " << new_mid << ": " << tracks()[new_mid];
  // aiortc picked the stream of its in-band channel by its ICE role: odd,
  // our (DTLS server) parity, which we take as long as it is free.
  ASSERT_TRUE(events.ReadUntil(peer, [&] { return events.Has("from-aiortc:welcome"); }, 10s))
      << "aiortc's in-band channel was refused or does not carry text";
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(aiortc_channel);
    EXPECT_EQ(aiortc_channel->label(), "from-aiortc");
    EXPECT_EQ(aiortc_channel->id() % 2, 1);
  }
  EXPECT_EQ(pc_->Drops().unroutable, 0u);
  EXPECT_TRUE(PollUntil([&] { return reports > 0; }, 10s)) << "no sender report for the video stream";
  EXPECT_EQ(other_rid.load(), 0);
  Finish();
}

// The stream descriptions the chain was given: what was negotiated per stream.
class StreamRecorder final : public interceptor::NoOp {
 public:
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    // Binding can happen on the connection's loop while the test asks for a description, so the
    // lists are guarded and the getters return copies.
    std::lock_guard lock(mu_);
    remote_.push_back(info);
    // Handed back unwrapped: this interceptor records the description and stays out of the packet
    // path.
    return reader;
  }
  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override {
    std::lock_guard lock(mu_);
    local_.push_back(info);
    return writer;
  }
  std::optional<interceptor::StreamInfo> Remote(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    // The first match wins, so a stream bound again under the same SSRC still returns its earliest
    // description.
    for (const auto& i : remote_) {
      if (i.SSRC == ssrc) return i;
    }
    return std::nullopt;
  }
  std::optional<interceptor::StreamInfo> Local(std::string_view mime) {
    std::lock_guard lock(mu_);
    for (const auto& i : local_) {
      // An exact comparison, case included: "video/VP8" matches and "video/vp8" does not.
      if (i.MimeType == mime) return i;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<interceptor::StreamInfo> remote_, local_;
};

bool HasFeedback(const std::vector<interceptor::RTCPFeedback>& fbs, std::string_view type) {
  // The empty parameter matters: asking for "nack" matches plain NACK and not "nack pli", which
  // has the same type.
  return std::any_of(fbs.begin(), fbs.end(), [&](const auto& f) { return f.Type == type && f.Parameter.empty(); });
}

// What a media session does with the connection between the peer's offer and
// its own answer: it registers feedback on its engine, reads the negotiated
// codecs of each transceiver once the offer is set (the sender's first codec,
// else the receiver's), creates local tracks of those codecs and attaches them
// to the transceivers it chose, and knows the announced SSRCs before media.
struct FixtureSession {
  struct Chosen {
    RTPCodecParameters codec;
    std::shared_ptr<TrackRemote> announced;  // the receiver's track before the answer
    std::shared_ptr<TrackLocalStaticRTP> local;
  };

  static std::shared_ptr<MediaEngine> Engine() {
    auto engine = std::make_shared<MediaEngine>();
    // EXPECT is used because the ASSERT macros need a function returning void, and this one
    // returns the engine.
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    EXPECT_FALSE(engine->RegisterSimulcastExtensions());
    // The first element is spelled as std::pair to fix the type of the list; the other braces are
    // converted to it. Registration is for video alone, so audio gets none of this feedback.
    for (auto [type, param] : {std::pair{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}) {
      EXPECT_FALSE(engine->RegisterFeedback({type, param}, MediaKind::kVideo));
    }
    EXPECT_FALSE(engine->RegisterHeaderExtension(interceptor::kTransportCCURI, MediaKind::kVideo));
    return engine;
  }

  static std::optional<RTPCodecParameters> CodecOf(const Transceiver& tr) {
    // Falls through in two cases: no sender yet, or a sender whose codec list is empty. The
    // receiver's list is then used, and nullopt means that neither has a codec.
    if (auto sender = tr.Sender()) {
      auto p = sender->GetParameters();
      if (!p.Codecs.empty()) return p.Codecs.front();
    }
    auto p = tr.Receiver()->GetParameters();
    if (!p.Codecs.empty()) return p.Codecs.front();
    return std::nullopt;
  }

  // Runs after SetRemoteDescription(offer), before CreateAnswer.
  void BeforeAnswer(PeerConnection& pc) {
    for (const auto& tr : pc.GetTransceivers()) {
      auto codec = CodecOf(*tr);
      ASSERT_TRUE(codec) << "no codec on mid " << tr->Mid() << " before the answer";
      // The receiver's track is kept before the answer exists, so the test can later show that
      // OnTrack delivers this same object.
      Chosen c{*codec, tr->Receiver()->Track(), nullptr};
      auto track = NewTrackLocalStaticRTP(codec->Capability, "", "session");
      ASSERT_TRUE(track.ok()) << track.error().message();
      c.local = *track;
      auto sender = pc.AddTrackToTransceiver(c.local, tr);
      ASSERT_TRUE(sender.ok()) << sender.error().message();
      // The sender's encodings must be known as soon as the track is attached, without waiting for
      // the answer.
      ASSERT_FALSE((*sender)->GetParameters().Encodings.empty());
      (tr->Kind() == MediaKind::kAudio ? audio : video) = std::move(c);
    }
  }

  // One slot per kind, so of two transceivers of the same kind the later one would replace the
  // earlier. The offer used here has one audio and one video m-line.
  Chosen audio, video;
};

// aiortc offers (asking for transport-wide feedback); a session sets up between
// offer and answer, and media flows both ways on what it chose.
TEST_F(AiortcInterop, SessionChoosesCodecsAndSendersBeforeItsAnswer) {
  auto recorder = std::make_shared<StreamRecorder>();
  auto registry = std::make_shared<interceptor::Registry>();
  registry->Add(std::make_shared<testing::SharedFactory>(recorder));
  // Replaces the default engine and the counting chain from SetUp with the session's own engine
  // and the recorder.
  Connect(FixtureSession::Engine(), registry);
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py", "--transport-cc"});
  ASSERT_TRUE(peer.started());
  Finisher finisher{this};
  FixtureSession session;

  // What the track reported at the moment OnTrack fired. It is copied then, because reading the
  // track later would not show whether the values were known in time.
  struct AtOnTrack {
    std::shared_ptr<TrackRemote> track;
    std::optional<uint8_t> payload_type;
    std::string mime;
    std::optional<uint8_t> first_packet_pt;
  };
  std::mutex mu;
  std::map<MediaKind, AtOnTrack> seen;
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    const MediaKind kind = track->Kind();
    {
      std::lock_guard lock(mu);
      seen[kind] = {track, track->PayloadType(), track->Codec().Capability.MimeType, std::nullopt};
    }
    // Everything comes back on the session's own track of that kind.
    auto echo = kind == MediaKind::kAudio ? session.audio.local : session.video.local;
    track->OnPacket([&, kind, echo](rtp::Packet& p, interceptor::Attributes&) {
      {
        std::lock_guard lock(mu);
        if (!seen[kind].first_packet_pt) seen[kind].first_packet_pt = p.header.payload_type;
      }
      if (echo) (void)echo->WriteRTP(p);
    });
  });

  auto line = peer.ReadLine(20s);
  ASSERT_TRUE(line) << "no offer from aiortc";
  // The offer is read by hand instead of through Negotiate, because its parsed form is needed
  // below to compare payload types, SSRCs and extension ids.
  const std::string offer_text = nlohmann::json::parse(*line)["sdp"].get<std::string>();
  auto offer = sdp::Parse(offer_text);
  ASSERT_TRUE(offer.ok());
  const auto twcc_id = offer->media[1].attributes().ExtmapId(interceptor::kTransportCCURI);
  ASSERT_TRUE(twcc_id) << "the offer asks for transport-wide sequence numbers";
  auto answer = testing::AnswerWithCandidates(*pc_, offer_text, [&] { session.BeforeAnswer(*pc_); });
  ASSERT_TRUE(answer.ok()) << answer.error().message();

  // The codecs the session read are the offer's first ones, under its payload
  // types, with the feedback both sides have.
  EXPECT_EQ(session.audio.codec.Capability.MimeType, "audio/opus");
  EXPECT_EQ(session.audio.codec.PayloadType, offer->media[0].codecs().codecs().front().payload_type);
  EXPECT_EQ(session.audio.codec.Capability.Channels, 2);
  const sdp::Codec& offered_video = offer->media[1].codecs().codecs().front();
  EXPECT_EQ(session.video.codec.Capability.MimeType, "video/VP8");
  EXPECT_EQ(session.video.codec.PayloadType, offered_video.payload_type);
  EXPECT_TRUE(HasFeedback(session.video.codec.Capability.RTCPFeedback, "transport-cc"));
  EXPECT_TRUE(HasFeedback(session.video.codec.Capability.RTCPFeedback, "nack"));
  // The announced SSRCs had their tracks before the answer, RTX included.
  ASSERT_TRUE(session.audio.announced && session.video.announced);
  EXPECT_EQ(session.audio.announced->SSRC(), offer->media[0].attributes().Ssrcs().at(0));
  const uint32_t video_ssrc = offer->media[1].attributes().Ssrcs().at(0);
  EXPECT_EQ(session.video.announced->SSRC(), video_ssrc);
  EXPECT_EQ(session.video.announced->RtxSSRC(), offer->media[1].attributes().RtxSsrc(video_ssrc).value_or(0));
  // The comparison above turns a missing RTX SSRC into 0 and would hold if both sides had none, so
  // this line requires a real one.
  EXPECT_NE(session.video.announced->RtxSSRC(), 0u);

  // The answer carries the registered feedback where the offer asked for it,
  // none on RTX, and the transport-wide extension.
  auto a = sdp::Parse(*answer);
  ASSERT_TRUE(a.ok());
  const auto& video_answer = a->media[1];
  const sdp::Codec* vp8 = video_answer.codecs().Find(offered_video.payload_type);
  ASSERT_NE(vp8, nullptr);
  EXPECT_NE(std::find(vp8->feedback.begin(), vp8->feedback.end(), sdp::RtcpFeedback{"transport-cc", ""}),
            vp8->feedback.end());
  const sdp::Codec* rtx = video_answer.codecs().RtxFor(offered_video.payload_type);
  ASSERT_NE(rtx, nullptr);
  EXPECT_TRUE(rtx->feedback.empty());
  // The extension id belongs to the offer, so the answer has to repeat the same number for the
  // same URI.
  EXPECT_EQ(video_answer.attributes().ExtmapId(interceptor::kTransportCCURI), twcc_id);
  EXPECT_EQ(a->DirectionOf(video_answer), sdp::Direction::kSendRecv);
  ASSERT_TRUE(peer.WriteLine(nlohmann::json{{"type", "answer"}, {"sdp", *answer}}.dump()));

  PeerEvents events;
  ASSERT_TRUE(events.ReadUntil(peer, [&] {
    return events.connected && events.frames_by_mid[""] >= 10 && events.audio_frames >= 20;
  })) << "connected " << events.connected << ", video frames " << events.frames_by_mid[""] << ", audio frames "
      << events.audio_frames;
  {
    std::lock_guard lock(mu);
    for (auto [kind, chosen] : {std::pair{MediaKind::kAudio, &session.audio}, {MediaKind::kVideo, &session.video}}) {
      SCOPED_TRACE(std::string(ToString(kind)));
      ASSERT_TRUE(seen.count(kind));
      const AtOnTrack& at = seen[kind];
      EXPECT_EQ(at.track, chosen->announced) << "the announced track is the one that fires";
      ASSERT_TRUE(at.payload_type) << "OnTrack before the payload type was known";
      EXPECT_EQ(*at.payload_type, chosen->codec.PayloadType);
      EXPECT_EQ(at.mime, chosen->codec.Capability.MimeType) << "OnTrack before the codec was known";
      // Both sides are optional: if no packet had come, the left one would be empty and the check
      // would fail rather than pass unnoticed.
      EXPECT_EQ(at.first_packet_pt, at.payload_type);
    }
  }
  // Transport-wide feedback is negotiated for both directions of the video.
  auto remote_info = recorder->Remote(video_ssrc);
  ASSERT_TRUE(remote_info);
  EXPECT_TRUE(HasFeedback(remote_info->RTCPFeedback, "transport-cc"));
  EXPECT_EQ(remote_info->SSRCRetransmission, session.video.announced->RtxSSRC());
  // The chain must see the id negotiated in this offer, since an interceptor uses it to find the
  // extension in the packets.
  EXPECT_EQ(interceptor::HeaderExtensionID(*remote_info, interceptor::kTransportCCURI), *twcc_id);
  auto local_info = recorder->Local("video/VP8");
  ASSERT_TRUE(local_info);
  EXPECT_TRUE(HasFeedback(local_info->RTCPFeedback, "transport-cc"));
  EXPECT_EQ(interceptor::HeaderExtensionID(*local_info, interceptor::kTransportCCURI), *twcc_id);
  EXPECT_EQ(pc_->Drops().unroutable, 0u);
  Finish();
}

// An answer may take the DTLS client role (a=setup:active, as links between
// SFUs answer); aiortc offered actpass and connects as the server.
TEST_F(AiortcInterop, AnswerTakesTheDtlsClientRoleWhenAsked) {
  Connect(engine_, std::make_shared<interceptor::Registry>(), {},
          [](SettingEngine& s) { s.SetAnsweringDTLSRole(dtls::Role::kClient); });
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_offerer.py"});
  ASSERT_TRUE(peer.started());
  Finisher finisher{this};
  std::atomic<int> video{0};
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    if (track->Kind() != MediaKind::kVideo) return;
    track->OnPacket([&](rtp::Packet& p, interceptor::Attributes&) {
      video++;
      if (echo_) (void)echo_->WriteRTP(p);
    });
  });
  std::mutex mu;
  std::string echoed;
  Negotiate(peer, /*attach_video=*/true, [&] {
    // aiortc's pre-negotiated channel holds stream 0, an even stream like ours.
    DataChannelInit init;
    init.negotiated = true;
    init.id = 0;
    auto chat = pc_->CreateDataChannel("chat", init);
    ASSERT_TRUE(chat.ok()) << chat.error().message();
    channel_ = *chat;
    auto inband = pc_->CreateDataChannel("from-sfu");
    ASSERT_TRUE(inband.ok()) << inband.error().message();
    std::weak_ptr<DataChannel> weak = *inband;
    (*inband)->OnOpen([weak] {
      if (auto c = weak.lock()) (void)c->SendText("ping");
    });
    (*inband)->OnMessage([&](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      echoed = std::string(m.text());
    });
    inband_ = *inband;
  });
  // The role is read from our local description, after Negotiate has sent the answer, and must be
  // the same on every m-line.
  auto local = pc_->LocalDescription();
  ASSERT_TRUE(local);
  auto a = sdp::Parse(local->sdp);
  ASSERT_TRUE(a.ok());
  for (const auto& m : a->media) EXPECT_EQ(a->SetupOf(m), sdp::Setup::kActive) << m.media;

  PeerEvents events;
  ASSERT_TRUE(events.ReadUntil(peer, [&] { return events.connected && events.frames_by_mid[""] >= 10; }))
      << "connected " << events.connected << ", frames " << events.frames_by_mid[""] << ", our state "
      << ToString(state_.load());
  EXPECT_EQ(state_.load(), PeerConnectionState::kConnected);
  EXPECT_GE(video.load(), 10);
  EXPECT_TRUE(PollUntil(
      [&] {
        std::lock_guard lock(mu);
        return echoed == "echo:ping";
      },
      10s))
      << "no data over the association we opened as DTLS client";
  EXPECT_EQ(inband_->id() % 2, 0) << "the DTLS client opens even streams";
  Finish();
}

// Padding reaches aiortc with its packet. aiortc's video comes back on our
// track with 100 padding bytes on every packet (written on the loop), and
// padding-only probes of 255 bytes go in between from another thread (through
// the queue to the sender's loop): aiortc decodes the frames and counts every packet.
TEST_F(AiortcInterop, PaddedPacketsAndProbesReachAiortc) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py", "--stats"});
  ASSERT_TRUE(peer.started());
  Finisher finisher{this};
  auto echo = NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "padded", "echo");
  ASSERT_TRUE(echo.ok());
  auto video = pc_->AddTransceiverFromTrack(*echo);
  ASSERT_TRUE(video.ok());
  std::mutex mu;  // orders the two writers' sequence numbers
  uint16_t seq = 1;
  // Empty until the first video packet is echoed, which keeps the prober quiet until there is a
  // timestamp to reuse.
  std::optional<uint32_t> timestamp;
  std::atomic<int> media{0}, probes{0};
  pc_->OnTrack([&](std::shared_ptr<TrackRemote> track, std::shared_ptr<RtpReceiver>) {
    track->OnPacket([&, out = *echo](rtp::Packet& p, interceptor::Attributes&) {
      // The header is copied, so the padding and the new sequence number do not change the packet
      // the read path owns.
      rtp::Header h = p.header;
      h.padding = true;
      h.padding_size = 100;
      std::lock_guard lock(mu);
      // The number is taken and the packet written under one lock. If the lock covered the number
      // alone, the other thread could send a later number first and aiortc would see reordering.
      h.sequence_number = seq++;
      timestamp = h.timestamp;
      // Counts successful writes alone, since a false result means no error.
      if (!out->WriteRTP(h, p.payload)) media++;
    });
  });
  PeerEvents events;
  OfferTo(*pc_, peer, events);
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    while (!stop) {
      {
        std::lock_guard lock(mu);
        if (timestamp) {
          rtp::Header h;
          h.padding = true;
          // The padding length is carried in a single byte at the end of the packet, so 255 is the
          // largest a packet can hold.
          h.padding_size = 255;
          h.sequence_number = seq++;
          // A probe reuses the timestamp of the latest media packet, so it does not look like the
          // start of another frame.
          h.timestamp = *timestamp;
          if (!(*echo)->WriteRTP(h, {})) probes++;
        }
      }
      std::this_thread::sleep_for(10ms);  // the prober's pace
    }
  });
  const uint32_t ssrc = (*video)->Sender()->GetParameters().Encodings.at(0).SSRC;
  // The result is kept in a variable so the prober can be stopped and joined before an ASSERT may
  // leave the test.
  const bool decoded = events.ReadUntil(peer, [&] { return events.frames_by_mid["0"] >= 30 && probes >= 100; });
  stop = true;
  prober.join();
  ASSERT_TRUE(decoded) << "frames " << events.frames_by_mid["0"] << ", probes " << probes;
  const int written = media + probes;
  // Aiortc's count arrives in periodic reports and can trail, so 20 packets of slack are allowed:
  // with 400 written, 380 must be reported for our SSRC.
  EXPECT_TRUE(events.ReadUntil(peer, [&] { return events.inbound_packets[ssrc] >= written - 20; }, 10s))
      << "aiortc counted " << events.inbound_packets[ssrc] << " of " << written << " packets (" << probes
      << " padding-only)";
  auto stats = (*video)->Sender()->Stats();
  EXPECT_EQ(stats.packets_dropped, 0u);
  // A lower bound from padding alone: 100 probes and 50 media packets give 25,500 + 5,000 = 30,500
  // bytes, before any video payload is added.
  EXPECT_GE(stats.bytes_sent, uint64_t(probes) * 255 + uint64_t(media) * 100);
  Finish();
}

// A codec switch by ReplaceTrack reaches aiortc: Opus, then PCMU on the same
// sender, each under its own negotiated payload type; aiortc decodes both
// (48 kHz frames, then 8 kHz ones).
TEST_F(AiortcInterop, ReplaceTrackSwitchesTheCodecAtAiortc) {
  ChildProcess peer({SFU_SYSTEM_PYTHON, PC_TEST_DIR "/aiortc_answerer.py"});
  ASSERT_TRUE(peer.started());
  Finisher finisher{this};
  auto opus = NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "opus", "sfu");
  auto pcmu = NewTrackLocalStaticRTP({"audio/PCMU", 8000, 0, "", {}}, "pcmu", "sfu");
  ASSERT_TRUE(opus.ok() && pcmu.ok());
  auto audio = pc_->AddTransceiverFromTrack(*opus, {TransceiverDirection::kSendOnly});
  ASSERT_TRUE(audio.ok());
  auto sender = (*audio)->Sender();
  PeerEvents events;
  OfferTo(*pc_, peer, events);
  // The Opus payload type from this negotiation, checked before the switch so that the change to 0
  // at the end means something.
  ASSERT_EQ(sender->GetParameters().Encodings.at(0).PayloadType, 111);

  // 20 ms frames of silence in either codec; one sequence, and a timestamp that
  // goes on at the new clock rate.
  std::atomic<bool> use_pcmu{false}, stop{false};
  std::thread source([&] {
    // Opus silence (one 20 ms CELT frame FF FE) padded, inside the Opus packet,
    // to the 160 bytes of a PCMU frame: aiortc may hand the Opus frame it still
    // holds at the switch to its new decoder, which fails on any other size.
    std::vector<uint8_t> opus_silence = {0xFB, 0x41, 155, 0xFF, 0xFE};
    // The five bytes above plus 155 zeros make 160; the third byte states the same 155 as the
    // padding length, so the two must change together.
    opus_silence.resize(160, 0);
    const std::vector<uint8_t> pcmu_silence(160, 0xFF);
    rtp::Header h;
    h.sequence_number = 1;
    while (!stop) {
      // Read once per round, so the track, the payload and the timestamp step of a packet agree
      // even if the flag flips in between.
      const bool second = use_pcmu;
      (void)(second ? *pcmu : *opus)->WriteRTP(h, second ? pcmu_silence : opus_silence);
      h.sequence_number++;
      // Both steps are 20 ms in the codec's own clock: 48000 x 0.02 = 960 and 8000 x 0.02 = 160.
      h.timestamp += second ? 160 : 960;
      std::this_thread::sleep_for(20ms);
    }
  });
  const bool first = events.ReadUntil(peer, [&] { return events.frames_by_mid["0"] >= 20; });
  const int before = events.frames_by_mid["0"];
  EXPECT_EQ(events.rate_by_mid["0"], 48000);
  // The sender's track is replaced before the flag changes, so by the time the source writes to
  // pcmu that track is already attached.
  ASSERT_FALSE(sender->ReplaceTrack(*pcmu));
  use_pcmu = true;
  // Both parts are needed: the rate shows that aiortc now decodes at 8 kHz, and 20 frames beyond
  // the earlier total show that it keeps doing so.
  const bool second = events.ReadUntil(
      peer, [&] { return events.rate_by_mid["0"] == 8000 && events.frames_by_mid["0"] >= before + 20; });
  // The source is stopped before the first result is asserted, because an ASSERT that returned
  // earlier would leave the thread running on destroyed locals.
  stop = true;
  source.join();
  ASSERT_TRUE(first) << "aiortc decoded " << before << " Opus frames";
  EXPECT_TRUE(second) << "after the switch: rate " << events.rate_by_mid["0"] << ", frames "
                      << events.frames_by_mid["0"] << " (were " << before << ")";
  // PCMU has the static payload type 0, so the sender must have changed the number as well as the
  // codec.
  EXPECT_EQ(sender->GetParameters().Encodings.at(0).PayloadType, 0);
  EXPECT_EQ(sender->GetParameters().Codecs.at(0).Capability.MimeType, "audio/PCMU");
  Finish();
}

}  // namespace
}  // namespace webrtc
