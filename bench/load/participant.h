#pragma once

// A participant of the load tool, on our own WebRTC layer: it joins as a
// browser does (an offer with its transceivers and negotiated data channels,
// ReceiveOffer with the offer in its envelope, one trickled candidate),
// publishes a VP8 camera (simulcast l/m/h or one encoding) and an Opus
// microphone at a camera's and a microphone's rates, answers PLIs with a
// keyframe and NACKs from the chain's history, and counts what it receives
// on each stream: packets, losses (by sequence number, retransmissions
// included), keyframes, malformed descriptors and SRTP failures.
//
// Many participants share a few media loops; nothing here allocates or locks
// per packet once media flows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loop/media_loop.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/result.h"
#include "sfu/sfu.grpc.pb.h"
#include "webrtc/pc/peer_connection.h"

namespace load {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ClientOptions {
  srtp::Profile profile = srtp::Profile::kAeadAes128Gcm;
  int loops = 2;
  int pin_from = -1;     // client loops on cores pin_from..; -1: unpinned
  int sockbuf = 0;       // SO_RCVBUF/SO_SNDBUF of each media socket; 0: the system's
  double loss = 0;       // share of received video packets dropped before the chain
  bool simulcast = true;
  // Bit rates of the published encodings, lowest first; one encoding sends
  // the last.
  std::vector<int> bitrates{150'000, 500'000, 1'500'000};
  double keyframe_seconds = 3;
};

// What the participants share: the media loops, the media engines and the
// interceptor chains of publishers and viewers, and the settings.
class ClientStack {
 public:
  explicit ClientStack(ClientOptions options);
  ~ClientStack();
  const ClientOptions& options() const { return options_; }
  loop::LoopPool& loops() { return loops_; }
  const webrtc::API& api() const { return *api_; }
  // Packets the emulated loss dropped.
  uint64_t EmulatedDrops() const { return emulated_drops_->load(std::memory_order_relaxed); }

 private:
  ClientOptions options_;
  loop::LoopPool loops_;
  std::shared_ptr<std::atomic<uint64_t>> emulated_drops_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::unique_ptr<webrtc::API> api_;
};

// One received stream's counts, written on its connection's loop.
struct alignas(64) StreamCounts {
  std::atomic<uint64_t> packets{0};     // every packet, duplicates included
  std::atomic<uint64_t> unique{0};      // distinct sequence numbers
  std::atomic<uint64_t> expected{0};    // highest - first + 1 (extended numbers)
  std::atomic<uint64_t> keyframes{0};   // first packets of keyframes
  std::atomic<uint64_t> bad{0};         // VP8 descriptors that do not parse
  std::atomic<uint64_t> padding{0};     // distinct numbers whose packets were all padding (probes)
  std::atomic<uint64_t> bytes{0};       // payload bytes of every packet
  std::atomic<int64_t> first_keyframe_ns{0};  // steady clock; 0: none yet
  bool video = false;
  // Loop only: duplicate detection over the last kWindow numbers.
  static constexpr uint32_t kWindow = 4096;
  bool started = false;
  uint64_t first_ext = 0, highest_ext = 0;
  std::vector<uint64_t> seen = std::vector<uint64_t>(kWindow / 64, 0);
  void Count(uint16_t seq, std::span<const uint8_t> payload);
};

struct ReceiveTotals {
  uint64_t packets = 0, unique = 0, expected = 0, keyframes = 0, bad = 0, padding = 0, bytes = 0, streams = 0;
  // Distinct media packets: what the server forwarded, without its probes
  // and without repeats.
  uint64_t media() const { return unique > padding ? unique - padding : 0; }
  // Packets of the received audio streams (the hub's mix).
  uint64_t audio_packets = 0;
  uint64_t streams_with_keyframe = 0;
  // The connection's own drops.
  uint64_t srtp_failed = 0, srtp_replayed = 0, srtcp_failed = 0, malformed = 0, not_ready = 0, unroutable = 0;
  uint64_t lost() const { return expected > unique ? expected - unique : 0; }
  ReceiveTotals& operator+=(const ReceiveTotals& o) {
    packets += o.packets;
    unique += o.unique;
    expected += o.expected;
    keyframes += o.keyframes;
    bad += o.bad;
    padding += o.padding;
    bytes += o.bytes;
    streams += o.streams;
    audio_packets += o.audio_packets;
    streams_with_keyframe += o.streams_with_keyframe;
    srtp_failed += o.srtp_failed;
    srtp_replayed += o.srtp_replayed;
    srtcp_failed += o.srtcp_failed;
    malformed += o.malformed;
    not_ready += o.not_ready;
    unroutable += o.unroutable;
    return *this;
  }
};

struct ParticipantSetup {
  std::string event;
  std::string session;
  bool publish = false;
  int views = 0;  // receive-only video transceivers
};

class Participant {
 public:
  Participant(ClientStack& stack, ParticipantSetup setup);
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // Offers, sends ReceiveOffer and one trickled candidate, applies the
  // answer. Records the offer->answer time of the call.
  base::Error Join(sfu::Sfu::Stub& stub);
  // Asks for `publisher`'s camera on receive-only video transceiver `view`.
  base::Error Watch(sfu::Sfu::Stub& stub, int view, const std::string& publisher);
  // Gives back `publisher`'s camera on view `view` (StopVideoFromUser).
  base::Error Unwatch(sfu::Sfu::Stub& stub, int view, const std::string& publisher);
  // A new offer on the live session, as a page that adds a tile makes: one
  // more receive-only video transceiver, ReceiveOffer with its record, the
  // answer applied. Returns the new view's index for Watch.
  base::Result<int> AddView(sfu::Sfu::Stub& stub);
  // Stops answering at once without a word to the server, as a peer whose
  // network goes away: media stops and the connection's socket is swapped
  // for one that neither receives nor sends anywhere.
  base::Error Vanish();
  size_t Views() const { return views_.size(); }
  // Leaves with StopUser (clean) and closes the connection.
  base::Error Leave(sfu::Sfu::Stub& stub);
  void Close();

  bool Connected() const;
  const ParticipantSetup& setup() const { return setup_; }
  SteadyTime join_started() const { return join_started_; }
  std::chrono::nanoseconds offer_to_answer() const { return offer_to_answer_; }
  // From the start of Join to the first keyframe packet on any stream.
  std::optional<std::chrono::nanoseconds> TimeToFirstFrame() const;

  // Publishing, on the connection's loop.
  void StartMedia();
  void StopMedia();
  uint64_t SentVideo() const { return sent_video_.load(std::memory_order_relaxed); }
  // Video packets sent on the encoding that sent the fewest: what any
  // subscriber stream of this camera receives at least, whichever encoding
  // it is given.
  uint64_t SentOnLeastEncoding() const;
  uint64_t KeyframesSent() const { return keyframes_sent_.load(std::memory_order_relaxed); }
  uint64_t PlisReceived() const { return plis_.load(std::memory_order_relaxed); }

  ReceiveTotals Received() const;
  // Packets of each received video stream so far, in order of arrival.
  std::vector<uint64_t> VideoStreamPackets() const;

 private:
  struct Encoding {
    std::shared_ptr<webrtc::TrackLocalStaticRTP> track;
    int bitrate = 0;
    uint16_t width = 0, height = 0;
    uint16_t seq = 0;
    std::atomic<uint64_t> sent{0};  // written on the loop, read by the driver
    uint16_t picture_id = 0;
    uint8_t tl0 = 0;
    std::atomic<bool> keyframe_wanted{true};
    SteadyTime last_keyframe{};
  };
  // Makes an offer of what the connection has now, sends it in `req` (whose
  // transceiver and channel records the caller filled) and applies the answer.
  base::Error Offer(sfu::Sfu::Stub& stub, sfu::ReceiveOfferRequest& req);
  void Tick();
  // Runs what the loop has queued so far (a bounded wait).
  void FlushLoop();
  void SendFrame(Encoding& e, uint32_t timestamp);
  void SendAudio();

  ClientStack& stack_;
  const ParticipantSetup setup_;
  loop::MediaLoop& loop_;
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::Transceiver> camera_, mic_;
  std::vector<std::shared_ptr<webrtc::Transceiver>> views_;
  std::shared_ptr<webrtc::Transceiver> listen_;
  std::vector<std::shared_ptr<webrtc::DataChannel>> channels_;
  std::deque<std::unique_ptr<Encoding>> encodings_;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> mic_track_;
  std::string offer_;
  SteadyTime join_started_{};
  std::chrono::nanoseconds offer_to_answer_{0};

  // Loop only, while media runs.
  base::RepeatingTask ticker_;
  SteadyTime media_start_{};
  uint64_t frames_sent_ = 0, audio_sent_ = 0;
  uint16_t audio_seq_ = 0;
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(1400);
  std::atomic<uint64_t> sent_video_{0}, keyframes_sent_{0}, plis_{0};

  mutable std::mutex mu_;  // guards streams_ and their video flags (added on the loop, read by the driver)
  std::deque<StreamCounts> streams_;
};

}  // namespace load
