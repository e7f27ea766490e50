#pragma once

// SenderVideo is one outgoing video stream of a subscriber. Its source's
// forwarder calls it for every packet of every encoding, on the media loop
// that owns the subscriber's connection (the transport's loop; without one,
// wherever the forwarder runs); the sender decides for its subscriber alone
// whether the packet passes (suspension, simulcast encoding, padding,
// keyframe wait, SVC layer), renumbers it and writes its own copy to its
// local track. Since every source hands it its packets on that one loop, the
// packet path's state below is touched by one thread at a time also while
// the sender changes source; control calls reach it through atomics.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/lumowebrtc/datachannels/log_limiter.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/simulcast/simulcast_selector.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/svc/layer.h"
#include "pkg/svc/layer_selector.h"
#include "pkg/svc/unmarshalled_packet.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"
#include "rtp/rtp_packet.h"

namespace datachannels {
class DataChannels;
}  // namespace datachannels
namespace loop {
class MediaLoop;
}  // namespace loop
namespace nack {
class ResponderInterceptor;
}  // namespace nack

namespace videoService {

class VideoRetranslator;

// A sender given the source it already has; attaching treats it as success.
const base::Error& ErrRetranslatorAreSame();  // "retranslator are same"
const base::Error& ErrNilRetranslator();      // "nil retranslator"
const base::Error& ErrRetranslatorChanged();  // "retranslator was changed"

// A random non-negative JSON-RPC request ID for a notice to the client.
int64_t RandomRequestID();

class SenderVideo : public std::enable_shared_from_this<SenderVideo> {
 public:
  using NackResponderGetter = std::function<std::shared_ptr<nack::ResponderInterceptor>()>;

  ~SenderVideo();
  SenderVideo(const SenderVideo&) = delete;
  SenderVideo& operator=(const SenderVideo&) = delete;

  const std::string& GetID() const { return innerID_; }
  TranscieverType GetTypeTr() const { return typeTr_; }
  uint32_t SSRC() const { return ssrc_; }
  SenderTransport& Transport() { return *transport_; }
  // The loop its packets are written on; null: wherever the forwarder runs.
  loop::MediaLoop* Loop() const { return loop_; }
  bool IsWork() const { return !done_.load(); }
  void SetPriority(SenderPriority priority) { priority_.store(priority); }
  SenderPriority Priority() const { return priority_.load(); }

  // The packet path: the shared packet of a source's forwarder with its
  // inspection (may be null), encoding and keyframe flag. Every drop is a
  // success. Called for one encoding one packet at a time, in order.
  base::Error WriteRTPSVC(const rtp::Packet& packet, const svc::UnmarshalledPacket* inspection, RidIndex rid,
                          bool keyframe);
  // The same from the forwarder of `source`, which has checked that it is
  // this sender's source; no lock is taken. On the sender's loop.
  base::Error WriteFrom(VideoRetranslator& source, const rtp::Packet& packet, const svc::UnmarshalledPacket* inspection,
                        RidIndex rid, bool keyframe) {
    return writeGated(&source, packet.header, packet.payload, packet.buffer ? &packet.buffer : nullptr, inspection,
                      rid, keyframe);
  }
  // The same for a packet given by its parts (one queued to this loop).
  base::Error WriteFrom(VideoRetranslator& source, const rtp::Header& header, std::span<const uint8_t> payload,
                        const rtp::BufferRef* shared, const svc::UnmarshalledPacket* inspection, RidIndex rid,
                        bool keyframe) {
    return writeGated(&source, header, payload, shared, inspection, rid, keyframe);
  }
  // The final write of a packet already renumbered.
  // shared, when set, is the pooled buffer that holds the payload (a
  // forwarded packet's): the layer keeps a reference instead of a copy.
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload,
                       const rtp::BufferRef* shared = nullptr);

  base::Error SetRetranslator(std::shared_ptr<VideoRetranslator> source);
  std::shared_ptr<VideoRetranslator> ResetRetranslatorIfEquals(const std::string& sessionID);
  std::shared_ptr<VideoRetranslator> GetRetranslator() const;
  bool IsSendVideo() const { return GetRetranslator() != nullptr; }
  std::string GetRetranslatorSessionID() const;
  bool CheckRetranslator(const std::string& sessionID) const;
  // The forwarder's test: true at once when `source` is the current source,
  // else the session-ID test.
  bool CheckRetranslatorFor(const VideoRetranslator& source) const;
  base::Error RecreateTrackIfNeed(const std::string& sessionID, const webrtc::RTPCodecCapability& codec);

  base::Error requestKeyFrame();
  void throttleNacks(bool on);
  void ClearSendBuffer();

  void Suspend();
  void Resume();
  bool IsSuspended() const { return !writeRTPState_.load(); }
  bool WriteRTPState() const { return writeRTPState_.load(); }
  void ChangeWriteRTPState(bool state) { writeRTPState_.store(state); }
  bool IsAllowedToSuspend() const { return typeTr_ != TranscieverTypeContent; }
  bool IsNeedKeyFrame() const { return isNeedKeyFrame_.load(); }

  int64_t CurrentBitrate() const;
  int64_t MinSVCSimulcastBitrate() const;
  void SetMaxSVCLayers(uint8_t spatial, uint8_t temporal);
  svc::Layer Activelayer() const;
  // The limits of SetMaxSVCLayers; none without an SVC selector.
  std::optional<svc::Layer> MaxSVCLayers() const;
  base::Result<bool> SetSVCLayer(svc::Layer layer);
  void SetMaxRID(RidIndex rid);
  bool SetRID(RidIndex rid);
  RidIndex ActiveRID() const { return simulcastSelector_.CurrentRID(); }
  simulcast::SimulcastSelector& Selector() { return simulcastSelector_; }

  struct Step {
    bool possible = false;
    std::optional<svc::Transition> svcStep;
    std::optional<simulcast::Transition> simulcastStep;
  };
  Step IsSVCSimulcastDowngradePossible() const;
  Step IsSVCSimulcastUpgradePossible() const;

  // Once: stops the transceiver and drops the source.
  void Stop();

  // Packets written, and writes that failed.
  uint64_t PacketsWritten() const { return written_.load(std::memory_order_relaxed); }
  uint64_t WriteErrors() const { return writeErrors_.load(std::memory_order_relaxed); }
  // Late packets not sent since they precede the subscriber's current
  // numbering segment.
  uint64_t PacketsBeforeSegment() const { return beforeSegment_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::shared_ptr<SenderVideo>> NewSenderVideo(
      std::string, std::unique_ptr<SenderTransport>, std::shared_ptr<datachannels::DataChannels>, logger::Logger,
      TranscieverType, std::shared_ptr<const configs::Config>, std::optional<RidIndex>, NackResponderGetter,
      const base::Clock&);

  SenderVideo(std::string mainSessionID, std::unique_ptr<SenderTransport> transport,
              std::shared_ptr<datachannels::DataChannels> dchs, logger::Logger logger, TranscieverType typeTr,
              std::shared_ptr<const configs::Config> config, std::optional<RidIndex> onlyRid,
              NackResponderGetter nackResponderGetter, const base::Clock& clock);
  void startRTCPReader();
  void onRTCP(std::span<const rtp::rtcp::Packet> packets);
  base::Error requestKeyFrameFrom(VideoRetranslator& source);
  // The gates, renumbering and write; `source` may be null (no encoding gate).
  base::Error writeGated(VideoRetranslator* source, const rtp::Header& packetHeader, std::span<const uint8_t> payload,
                         const rtp::BufferRef* shared, const svc::UnmarshalledPacket* inspection, RidIndex rid,
                         bool keyframe);
  // Source lock held.
  base::Error recreateTrackUnsafe(const std::string& sessionID, const webrtc::RTPCodecCapability& codec);
  void sendStateUpdate(bool suspended);
  std::optional<simulcast::Transition> simulcastStep(bool up) const;
  std::optional<svc::Transition> svcStep(bool up) const;

  const std::string innerID_;
  const std::string mainSessionID_;
  const std::unique_ptr<SenderTransport> transport_;
  loop::MediaLoop* const loop_;
  const std::shared_ptr<datachannels::DataChannels> dchs_;
  const TranscieverType typeTr_;
  logger::Logger logger_;
  const std::shared_ptr<const configs::Config> config_;
  const base::Clock& clock_;
  const NackResponderGetter nackResponderGetter_;
  uint32_t ssrc_ = 0;

  // Lock order: a source's senders lock, then this lock, then a source's
  // tracks lock. Guards retranslator_ only; the packet path does not take it.
  mutable std::shared_mutex retranslatorMutex_;
  std::shared_ptr<VideoRetranslator> retranslator_;
  // The current source's address, for the forwarder's identity test.
  std::atomic<const VideoRetranslator*> retranslatorRaw_{nullptr};

  // Numbers on the sender's loop, without a lock; control calls (a new
  // source, a resumption) only mark the re-base that the next forwarded
  // packet performs.
  std::shared_ptr<rtpnormalizer::LoopNormalizer> rtpNormalizer_;
  // Held inline: the forwarder reaches it for every packet of every encoding.
  simulcast::SimulcastSelector simulcastSelector_;
  std::unique_ptr<svc::LayerSelector> svcLayerSelector_;

  std::atomic<bool> done_{false};
  std::atomic<bool> writeRTPState_{true};
  std::atomic<bool> isNeedKeyFrame_{false};
  std::atomic<SenderPriority> priority_;

  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> writeErrors_{0};
  std::atomic<uint64_t> beforeSegment_{0};
  // Subscriber-driven lines: one per received PLI, one per failed SVC pick.
  datachannels::LogLimiter pliLog_;
  datachannels::LogLimiter selectLog_;
};

// Never fails; a transceiver without encodings gives SSRC 0 and a warning.
base::Result<std::shared_ptr<SenderVideo>> NewSenderVideo(
    std::string mainSessionID, std::unique_ptr<SenderTransport> transport,
    std::shared_ptr<datachannels::DataChannels> dchs, logger::Logger logger, TranscieverType typeTr,
    std::shared_ptr<const configs::Config> config, std::optional<RidIndex> onlyRid,
    SenderVideo::NackResponderGetter nackResponderGetter, const base::Clock& clock = base::SystemClock::Instance());

// A session's outgoing video senders by mid. Senders are never removed.
class SendersVideoMap {
 public:
  std::pair<std::shared_ptr<SenderVideo>, bool> GetSender(const std::string& mid) const;
  void SetSender(const std::string& mid, std::shared_ptr<SenderVideo> sender);
  // Visits under the read lock until visit returns false; visit must not call
  // SetSender.
  void Range(const std::function<bool(const std::string&, const std::shared_ptr<SenderVideo>&)>& visit) const;
  std::shared_ptr<SenderVideo> GetContentSender() const;
  // The senders that have a source, and the sum of the camera ones' bitrates.
  std::pair<int64_t, std::vector<std::shared_ptr<SenderVideo>>> ActiveSendersBitrate() const;

 private:
  // A leaf lock for this map; visits may take a sender's source lock.
  mutable std::shared_mutex sendersVideoAndContentMutex_;
  std::map<std::string, std::shared_ptr<SenderVideo>> sendersVideoAndContent_;
};

}  // namespace videoService
