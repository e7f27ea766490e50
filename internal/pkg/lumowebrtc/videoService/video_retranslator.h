#pragma once

// VideoRetranslator is one published video source (a camera, a screen share,
// or a source pulled from another SFU). It is the only reader of the source's
// incoming tracks, one per simulcast encoding, and hands every packet to the
// senders attached to it.
//
// A packet's reading runs on the publisher connection's loop: the track's
// push callback drops duplicates, reports RTX repairs to the NACK generator,
// strips the header extensions and feeds the encoding's jitter buffer, whose
// sink inspects the payload once, counts it per layer and hands it to the
// senders. Those are kept in an immutable snapshot grouped by the media loop
// that owns each subscriber: the senders of the publisher's own loop (and
// those of no loop) are written there and then, and every other loop gets the
// packet once (once per kSendersPerCrossing of its senders), as one entry of
// the queue from this loop to it, holding the shared buffer, the header and
// what the senders' gates need of the inspection. There a plain loop over the group's senders gates, renumbers
// and writes each of them in order, so the publisher's loop does work per
// destination loop, not per subscriber. Senders whose source changed
// meanwhile are skipped and removed after the walk, on whichever loop saw
// them. The layer bitrate windows, the jitter buffer's release and the
// default keyframe ticker are timers on the publisher's loop.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/lumowebrtc/datachannels/log_limiter.h"
#include "internal/pkg/lumowebrtc/videoService/simulcast/simulcast_selector.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "logger/logger.h"
#include "pkg/base/atomic_shared_ptr.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/result.h"
#include "pkg/jitterbuffer/jitter_buffer.h"
#include "pkg/svc/bitrate_tracker.h"
#include "pkg/svc/unmarshalled_packet.h"
#include "webrtc/pc/media_engine.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_packet.h"
#include "rtp/stored_packet.h"

namespace loop {
class MediaLoop;
}  // namespace loop
namespace webrtc {
class PeerConnection;
class RtpReceiver;
class TrackRemote;
}  // namespace webrtc
namespace nack {
class GeneratorInterceptor;
}  // namespace nack
namespace tools {
class EventState;
}  // namespace tools

namespace videoService {

class SenderVideo;

const base::Error& ErrRetranslatorClosed();   // "VideoRetranslator closed"
const base::Error& ErrVideoDisabled();        // "video disabled"
const base::Error& ErrUnknownRidOrEmpty();    // "unknown rid or empty tracks"
const base::Error& ErrUnknownRid();           // "unknown rid"

// One incoming track as the retranslator reads it.
struct IncomingTrack {
  std::string rid;
  uint32_t ssrc = 0;
  webrtc::RTPCodecParameters codec;
};

class VideoRetranslator : public std::enable_shared_from_this<VideoRetranslator> {
 public:
  // Sends one RTCP compound to the publisher through its connection's chain.
  using RtcpWriter = std::function<base::Error(std::vector<rtp::rtcp::Packet>)>;
  using NackGeneratorGetter = std::function<std::shared_ptr<nack::GeneratorInterceptor>()>;
  using SenderList = std::vector<std::shared_ptr<SenderVideo>>;

  // The per-track reading state: duplicate ring, jitter buffer, bitrate
  // tracker. Loop only, except Stop.
  class Track;

  struct Params {
    std::string mainSessionID;
    std::string eventID;
    std::vector<RetranslatorTransceiver> transcievers;
    RtcpWriter rtcpWriter;
    uint32_t senderSSRC = 0;
    std::shared_ptr<const configs::Config> config;
    bool isEnabled = false;
    logger::Logger logger;
    bool isContent = false;
    std::shared_ptr<tools::EventState> evState;
    NackGeneratorGetter nackGeneratorGetter;
    // The publisher connection's loop: packets arrive and timers run there.
    base::Scheduler* scheduler = nullptr;
  };

  ~VideoRetranslator();
  VideoRetranslator(const VideoRetranslator&) = delete;
  VideoRetranslator& operator=(const VideoRetranslator&) = delete;

  // Begins forwarding one incoming track of our WebRTC layer; on its loop.
  base::Error StartTrack(bool startPliTicker, std::shared_ptr<webrtc::TrackRemote> track,
                         std::shared_ptr<webrtc::RtpReceiver> receiver, const RetranslateTransceiverType& kind);
  // The same for a track described by hand; the caller pushes its packets
  // into the returned track with OnPacket, on the loop.
  base::Result<std::shared_ptr<Track>> StartIncomingTrack(bool startPliTicker, const IncomingTrack& track,
                                                          const RetranslateTransceiverType& kind);

  base::Error AddSender(const std::shared_ptr<SenderVideo>& sender);
  void RemoveSender(const std::shared_ptr<SenderVideo>& sender);
  void RemoveAllSendersAndClearBuffer();
  std::map<std::string, std::shared_ptr<SenderVideo>> GetAllSendersCopy() const;
  int GetSendersCount() const;

  base::Error WriteOnePli(RidIndex rid);
  base::Result<simulcast::PossibleRid> CheckRidPossible(RidIndex rid) const;
  base::Result<std::shared_ptr<svc::BitarteTracker>> GetBitrateTracker(RidIndex rid) const;
  std::optional<webrtc::RTPCodecParameters> GetCodec() const;
  base::Result<std::vector<uint32_t>> SSRCInboundTracks() const;
  std::map<std::string, RetranslateTransceiverType> MidWithTypes() const;
  // The incoming transceivers the source was built from.
  const std::vector<RetranslatorTransceiver>& Transceivers() const { return transcievers_; }
  std::pair<RetranslateTransceiverType, bool> MidType(const std::string& mid) const;

  void ChangeIsEnabled(bool enabled);
  bool IsEnabled() const { return isEnabled_.load(); }
  bool IsWork() const { return !done_.load(); }
  void Stop();

  const std::string& GetSessionID() const { return mainSessionID_; }
  const std::string& EventID() const { return eventID_; }
  bool IsContent() const { return isContent_; }
  // Bit i set: encoding i is being received.
  uint8_t ActiveRidsMask() const { return activeRids_.load(); }

  // Counters: duplicates and out-of-window repairs dropped, sender writes
  // that failed.
  uint64_t Duplicates() const { return duplicates_.load(std::memory_order_relaxed); }
  uint64_t RtxDropped() const { return rtxDropped_.load(std::memory_order_relaxed); }
  uint64_t WriteErrors() const { return writeErrors_.load(std::memory_order_relaxed); }

  // Room of the queue from one loop to another for forwarded video, in
  // entries: each carries one packet to the senders of one loop (up to
  // kSendersPerCrossing of them), so it needs room for the packets of the
  // sources of one loop while the other is kept off its core, a keyframe
  // burst of several of them included.
  static constexpr size_t kLoopQueueCapacity = 2048;
  // Senders of one loop that one entry carries at most; a loop with more
  // gets one entry per run of this many.
  static constexpr size_t kSendersPerCrossing = 32;

 private:
  friend std::shared_ptr<VideoRetranslator> NewVideoRetranslator(Params params);
  explicit VideoRetranslator(Params params);

  // Senders of one loop: a run of the snapshot's list (a loop with many has
  // several runs).
  struct SenderGroup {
    loop::MediaLoop* loop = nullptr;  // null: written wherever the source forwards
    std::span<const std::shared_ptr<SenderVideo>> senders;
  };
  // Immutable once published; replaced whole under sendersMutex_.
  struct Senders {
    explicit Senders(SenderList attached);
    Senders(const Senders&) = delete;  // the groups point into the list
    Senders& operator=(const Senders&) = delete;
    SenderList list;  // in attach order within each loop's run
    std::vector<SenderGroup> groups;
  };
  // One forwarded packet on its way to the senders of one group on another
  // loop. It keeps the snapshot (and so the senders) alive, not the source:
  // a source freed with a queue that still holds its packets would be freed
  // on the queue's loop, after its own loop may have gone. The inspection
  // refers to the payload, which the entry holds.
  struct Crossing {
    std::shared_ptr<const Senders> snapshot;
    std::span<const std::shared_ptr<SenderVideo>> senders;
    std::weak_ptr<VideoRetranslator> source;
    rtp::CompactHeader header;
    rtp::PayloadRef payload;
    std::optional<svc::UnmarshalledPacket> inspection;
    svc::Codec codec = svc::Codec::Other;
    RidIndex rid = 0;
    bool keyframe = false;
  };

  // The jitter buffer's sink: inspect, count, fan out.
  void forward(Track& track, rtp::Packet& packet);
  // Writes one group's senders on their loop; true when one of them has a
  // source other than this one now.
  bool writeGroup(std::span<const std::shared_ptr<SenderVideo>> senders, const rtp::Header& header,
                  std::span<const uint8_t> payload, const rtp::BufferRef* shared,
                  const svc::UnmarshalledPacket* inspection, RidIndex rid, bool keyframe);
  // On the group's loop.
  static void deliver(Crossing& crossing);
  // Replaces the snapshot by one of these senders; sendersMutex_ held.
  void publishSenders(SenderList senders);
  void removeStaleSenders();
  void startPliTicker();
  void setActive(RidIndex rid, bool active);
  void warnWrite(const base::Error& err);

  const std::string mainSessionID_;
  const std::string eventID_;
  const std::vector<RetranslatorTransceiver> transcievers_;
  const RtcpWriter rtcpWriter_;
  const uint32_t senderSSRC_;
  const std::shared_ptr<const configs::Config> config_;
  logger::Logger logger_;
  const bool isContent_;
  const std::shared_ptr<tools::EventState> evState_;
  const NackGeneratorGetter nackGeneratorGetter_;
  base::Scheduler& scheduler_;
  const uint16_t receivePacketsBufferSize_;

  std::atomic<bool> done_{false};
  std::once_flag stopOnce_;
  std::once_flag firstInit_;
  std::atomic<bool> isEnabled_;
  // Unix milliseconds of the last PLI this source wrote, for any encoding.
  std::atomic<int64_t> regulativeRTCPtimePli_;
  base::RepeatingTask pliTicker_;

  // Lock order: this lock, then a sender's source lock, then this source's
  // tracks lock. Orders the writers, which replace the snapshot, and the
  // control calls that read it; the forwarder loads the snapshot without it
  // (an uncontended atomic on the publisher's loop, not a lock per packet)
  // and walks the groups.
  mutable std::shared_mutex sendersMutex_;
  base::AtomicSharedPtr<const Senders> senders_;

  // Taken last (a sender attaching reads the codec under its own lock).
  // Guards the per-encoding tracks, which hold their jitter buffer and
  // bitrate tracker.
  mutable std::shared_mutex tracksMutex_;
  std::array<std::shared_ptr<Track>, RidNoSimulcast + 1> tracks_;

  // Bit i: encoding i is being received; lock-free.
  std::atomic<uint8_t> activeRids_{0};

  std::atomic<uint64_t> duplicates_{0};
  std::atomic<uint64_t> rtxDropped_{0};
  std::atomic<uint64_t> writeErrors_{0};
  // Publisher- and subscriber-driven warnings are paced; the write log is
  // reached from every loop that has senders of this source.
  datachannels::LogLimiter writeLog_;
  datachannels::LogLimiter readLog_;
};

std::shared_ptr<VideoRetranslator> NewVideoRetranslator(VideoRetranslator::Params params);

// Params.rtcpWriter for a connection of our WebRTC layer.
VideoRetranslator::RtcpWriter PeerConnectionRtcpWriter(const std::shared_ptr<webrtc::PeerConnection>& pc);

class VideoRetranslator::Track {
 public:
  Track(std::weak_ptr<VideoRetranslator> owner, base::Scheduler& scheduler, RidIndex rid, const IncomingTrack& info,
        uint16_t ringSize);
  ~Track();

  // One received packet; `repaired` when the stack rebuilt it from the RTX
  // stream. Loop only.
  void OnPacket(rtp::Packet& packet, bool repaired);

  RidIndex Rid() const { return rid_; }
  uint32_t SSRC() const { return ssrc_; }
  const webrtc::RTPCodecParameters& Codec() const { return codec_; }
  svc::Codec CodecKind() const { return codecKind_; }
  bool Stopped() const { return stopped_.load(); }
  // Ends this track's work: its jitter buffer, its tracker and its packets.
  void Stop();

 private:
  friend class VideoRetranslator;
  struct Slot {
    uint16_t seq = 0;
    uint32_t ts = 0;
    bool used = false;
  };

  const std::weak_ptr<VideoRetranslator> owner_;
  // The loop whose timers the tracker and the jitter buffer run on.
  base::Scheduler& scheduler_;
  const RidIndex rid_;
  const uint32_t ssrc_;
  const webrtc::RTPCodecParameters codec_;
  const svc::Codec codecKind_;
  std::vector<Slot> ring_;
  uint16_t lastSeq_ = 0;
  std::unique_ptr<jitterbuffer::JitterBuffer> jitterBuffer_;
  std::shared_ptr<svc::BitarteTracker> tracker_;
  std::atomic<bool> stopped_{false};
};

}  // namespace videoService
