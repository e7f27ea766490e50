#pragma once

// VideoService is the video side of one participant session.
//
// As a publisher it owns the participant's two sources, the camera and the
// screen-share retranslator, rebuilds them when the incoming transceivers
// change, and switches them on and off. Other sessions' senders attach to them
// through AddSenderVideo.
//
// As a subscriber it owns the outgoing video senders by mid, creates one with
// its local track for every send transceiver, connects a sender to another
// participant's source (GetVideoFromUser) or disconnects it
// (StopVideoFromUser), and tells the client which senders are suspended.
//
// It also holds the session's bitrate allocator and, once the client offered a
// padding transceiver, the bitrate prober. Both come from the bandwidth
// factories handed in, so that this class needs no more of them than their
// names and a stop.
//
// The service starts no task of its own; it is called from the negotiation
// path, gRPC handlers, the data-channel callback, the bitrate loop and other
// sessions' routing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "configs/config.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "sfu/sfu.pb.h"

namespace webrtc {
class PeerConnection;
class Transceiver;
}  // namespace webrtc
namespace datachannels {
class DataChannels;
}  // namespace datachannels
namespace tools {
class EventState;
}  // namespace tools

namespace videoService {

class BweStatsRecorder;
class BitrateAllocator;
class BitrateProberV2;
class PaddingTransport;

const base::Error& ErrNillCallback();  // "nill callback"

class VideoService {
 public:
  // Attaches a sender to the source of the session with the given ID, here or
  // through another SFU.
  using AddTranscToUserCallback =
      std::function<base::Error(const std::shared_ptr<SenderVideo>& sender, const std::string& sessionID)>;

  // What the allocator is made with.
  struct AllocatorSettings {
    logger::Logger logger;
    std::shared_ptr<BweStatsRecorder> recorder;
    base::Duration interval{0};
    bool allowSuspend = false;
    // The session loop's clock (the system clock without a loop).
    const base::Clock* clock = nullptr;
  };
  // A started prober with its padding sender's SSRC (0 without one), and how
  // to stop it.
  struct ProberHandle {
    std::shared_ptr<BitrateProberV2> prober;
    uint32_t paddingSSRC = 0;
    std::function<void()> stop;
  };
  struct ProberSettings {
    logger::Logger logger;
    // The padding transceiver, already carrying its local track.
    std::shared_ptr<webrtc::Transceiver> transceiver;
    std::shared_ptr<SendersVideoMap> senders;
    std::shared_ptr<BitrateAllocator> allocator;
    std::shared_ptr<BweStatsRecorder> recorder;
    configs::BitrateProberConfig config;
    // The session connection's loop: the prober's steps are its timers.
    base::Scheduler* scheduler = nullptr;
  };
  // The bandwidth parts owned by the service. Without newAllocator the
  // service has no allocator; without newProber InitBitrateProber fails.
  struct BandwidthFactories {
    std::function<std::shared_ptr<BitrateAllocator>(AllocatorSettings)> newAllocator;
    // Creates the padding sender and the prober and starts it; errors come
    // back already wrapped ("create padding sender: ...").
    std::function<base::Result<ProberHandle>(ProberSettings)> newProber;
  };

  struct Params {
    std::string mainSessionID;
    std::string eventID;
    logger::Logger logger;
    std::shared_ptr<const configs::Config> config;
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::shared_ptr<datachannels::DataChannels> dchs;
    std::shared_ptr<BweStatsRecorder> bweStatsRecorder;
    bool isVideoEnabled = false;
    AddTranscToUserCallback addTranscToUserCallback;
    std::shared_ptr<tools::EventState> evState;
    bool suspendVideoSupport = false;
    VideoRetranslator::NackGeneratorGetter nackGeneratorGetter;
    // The session connection's loop: the sources' packets and timers run here.
    base::Scheduler* scheduler = nullptr;
    BandwidthFactories bandwidth;
    // Where the sources' PLIs go; by default through pc.
    VideoRetranslator::RtcpWriter rtcpWriter;
  };

  ~VideoService();
  VideoService(const VideoService&) = delete;
  VideoService& operator=(const VideoService&) = delete;

  // Publisher side.
  base::Error InitVideoRetranslator(const std::vector<RetranslatorTransceiver>& transceivers);
  base::Error InitContentRetranslator(const std::vector<RetranslatorTransceiver>& transceivers);
  std::shared_ptr<VideoRetranslator> GetVideoTr() const;
  std::shared_ptr<VideoRetranslator> GetContentTr() const;
  void SetVideoTr(std::shared_ptr<VideoRetranslator> tr);
  void SetContentTr(std::shared_ptr<VideoRetranslator> tr);
  void ChangeVideoState(bool on);
  void ChangeContentState(bool on);
  bool GetVideoState() const;
  bool GetContentState() const;
  base::Error AddSenderVideo(const std::shared_ptr<SenderVideo>& sender);

  // Subscriber side.
  base::Error InitSender(const std::shared_ptr<webrtc::Transceiver>& transceiver, const sfu::Transceiver& record,
                         SenderVideo::NackResponderGetter nackResponderGetter);
  std::pair<std::shared_ptr<SenderVideo>, bool> GetSender(const std::string& mid) const;
  void SetSender(const std::string& mid, std::shared_ptr<SenderVideo> sender);
  const std::shared_ptr<SendersVideoMap>& SendersVideoAndContent() const { return sendersVideoAndContent_; }
  std::shared_ptr<SenderVideo> GetContentSender() const;
  uint32_t GetContentSenderSSRC() const;
  base::Error GetVideoFromUser(const std::string& mid, const std::string& sessionID);
  base::Error StopVideoFromUser(const std::string& mid, const std::string& sessionID);
  base::Error NotifyAllSendersState();
  void ClearSendersBuffers();

  // Bandwidth.
  std::pair<base::Error, uint32_t> InitBitrateProber(const std::shared_ptr<webrtc::Transceiver>& transceiver);
  const std::shared_ptr<BitrateAllocator>& Allocator() const { return bitrateAllocator_; }
  bool HasBitrateProber() const;
  std::shared_ptr<BitrateProberV2> Prober() const;

  // Once.
  void Stop();
  bool IsStopped() const { return done_.load(); }

  const std::string& SessionID() const { return mainSessionID_; }
  const std::string& EventID() const { return eventID_; }

 private:
  friend base::Result<std::unique_ptr<VideoService>> NewVideoService(Params params);
  explicit VideoService(Params params);

  std::shared_ptr<VideoRetranslator> initRetranslator(const std::shared_ptr<VideoRetranslator>& current,
                                                      const std::vector<RetranslatorTransceiver>& transceivers,
                                                      bool enabled, bool isContent);
  base::Error addRTPSender(const std::shared_ptr<webrtc::Transceiver>& transceiver);
  bool isEventActive() const;

  std::atomic<bool> isVideoEnabled_;
  const std::string mainSessionID_;
  const std::string eventID_;
  std::atomic<bool> done_{false};
  std::once_flag stopOnce_;
  logger::Logger logger_;
  const std::shared_ptr<const configs::Config> config_;
  const std::shared_ptr<webrtc::PeerConnection> pc_;
  const std::shared_ptr<tools::EventState> evState_;
  const std::shared_ptr<datachannels::DataChannels> dchs_;
  const std::shared_ptr<BweStatsRecorder> bweStatsRecorder_;
  const VideoRetranslator::NackGeneratorGetter nackGeneratorGetter_;
  const AddTranscToUserCallback addTranscToUserCallback_;
  base::Scheduler* const scheduler_;
  const VideoRetranslator::RtcpWriter rtcpWriter_;
  const BandwidthFactories bandwidth_;

  // Guard the references only; held for a read or a store, never across a
  // rebuild.
  mutable std::shared_mutex contentTrMutex_;
  std::shared_ptr<VideoRetranslator> contentTr_;
  mutable std::shared_mutex videoTrMutex_;
  std::shared_ptr<VideoRetranslator> videoTr_;

  const std::shared_ptr<SendersVideoMap> sendersVideoAndContent_;
  std::shared_ptr<BitrateAllocator> bitrateAllocator_;

  // Serialises InitBitrateProber and guards the prober's handle.
  mutable std::mutex proberMutex_;
  ProberHandle bitrateProber_;
};

// Never fails.
base::Result<std::unique_ptr<VideoService>> NewVideoService(VideoService::Params params);

// The session's real bandwidth parts: a BitrateAllocator, and a
// BitrateProberV2 with its PaddingSender on the padding transceiver. The
// prober keeps the allocator alive for as long as it runs. The padding goes
// out through paddingTransport's transport for the padding transceiver (the
// transceiver's own RTP sender when none is given).
using PaddingTransportFactory =
    std::function<std::unique_ptr<PaddingTransport>(std::shared_ptr<webrtc::Transceiver> transceiver)>;
VideoService::BandwidthFactories NewBandwidthFactories(PaddingTransportFactory paddingTransport = nullptr);

}  // namespace videoService
