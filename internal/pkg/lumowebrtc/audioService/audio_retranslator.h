#pragma once

// AudioRetranslator forwards one published audio track (the microphone or the
// screen share's audio) to the event's audio hub under an SSRC of the event's
// own, with every header extension but the dump reference stripped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "audiohub/pkg/tools/done_signal.h"
#include "internal/pkg/lumowebrtc/audioService/hub_link.h"
#include "logger/logger.h"
#include "pkg/base/result.h"
#include "webrtc/pc/peer_connection.h"
#include "rtp/rtp_packet.h"

namespace audioService {

class AudioRetranslator : public std::enable_shared_from_this<AudioRetranslator> {
 public:
  AudioRetranslator(std::string mainSessionID, std::string eventID, std::shared_ptr<webrtc::Transceiver> transceiver,
                    const logger::Logger& logger, std::shared_ptr<HubLink> link, uint32_t ssrcForAudiohub,
                    bool isMainTrack, std::shared_ptr<std::atomic<bool>> isAudioEnabled);
  ~AudioRetranslator();
  AudioRetranslator(const AudioRetranslator&) = delete;
  AudioRetranslator& operator=(const AudioRetranslator&) = delete;

  // Hooks the publisher's track and its receiver's RTCP and announces the
  // track to the hub (a failure there is only logged). Fails with
  // "nil transciever! " without a transceiver, receiver or track.
  base::Error Start();
  // Runs once: no packet is forwarded after it, and the transceiver stops.
  void Stop();
  bool IsWork() const { return !done_->IsClosed(); }
  bool IsStarted() const { return isStarted_.load(std::memory_order_acquire); }
  std::string Mid() const;
  // Fails with "nill track" when the receiver has no track.
  base::Result<std::shared_ptr<webrtc::TrackRemote>> InboundTrack() const;
  // AddTrack on the link's current client.
  base::Error AddTrackToAudioHUB();
  // The same on the given calls (a registration's binding).
  base::Error AddTrackToAudioHUB(HubCalls& calls);

  // One packet of the publisher's track, on the connection's loop: dropped
  // while this is the microphone and it is off, else stripped, given the
  // hub SSRC and sent on the current connector.
  void Forward(rtp::Packet& packet);

  const std::shared_ptr<webrtc::Transceiver>& Transceiver() const { return transciever_; }
  uint32_t SSRCForAudiohub() const { return ssrcForAudiohub_; }
  bool IsMainTrack() const { return isMainTrack_; }
  uint64_t PacketsForwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  uint64_t PacketsMuted() const { return muted_.load(std::memory_order_relaxed); }

 private:
  const std::string mainSessionID_;
  const std::shared_ptr<webrtc::Transceiver> transciever_;
  const std::shared_ptr<tools::DoneSignal> done_;
  logger::Logger logger_;
  const std::shared_ptr<HubLink> audiohubClient_;
  const uint32_t ssrcForAudiohub_;
  const bool isMainTrack_;
  const std::string eventID_;
  std::atomic<bool> isStarted_{false};
  // The service's microphone flag: the same object for both retranslators.
  const std::shared_ptr<std::atomic<bool>> isAudioEnabled_;
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> muted_{0};
};

}  // namespace audioService
