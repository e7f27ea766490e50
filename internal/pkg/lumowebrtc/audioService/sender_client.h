#pragma once

// SenderClient carries one participant's mix from the audio hub to the
// participant: it renumbers each mixed packet so that the participant sees one
// continuous stream across hub restarts, and writes it to a local audio track.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/udpconnectors/connector.h"
#include "configs/config.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "tools/pkg/rtpnormalizer/rtp_normalizer.h"
#include "webrtc/pc/peer_connection.h"
#include "rtp/rtp_packet.h"

namespace audioService {

// Where the renumbered mix goes. Called on the connector's receive thread;
// must not block.
class MixOutput {
 public:
  virtual ~MixOutput() = default;
  virtual base::Error WriteRTP(const rtp::Packet& packet) = 0;
};

class SenderClient final : public udpconnectors::Writer {
 public:
  // For a mix output of the caller's (the track is then none): the normaliser
  // runs at 48000 and then at `clockRate`.
  SenderClient(const logger::Logger& logger, const base::Clock& clock, uint32_t clockRate, uint32_t ssrc,
               std::shared_ptr<webrtc::TrackLocalStaticRTP> track, std::shared_ptr<MixOutput> output);
  ~SenderClient() override;

  std::shared_ptr<tools::DoneSignal> Done() const override { return done_; }
  const std::string& InnerID() const override { return innerID_; }
  // Renumbers the packet in place and writes it; dropped once stopped.
  base::Error WriteRTP(rtp::Packet& packet) override;

  bool IsWork() const { return !done_->IsClosed(); }
  // Runs once; the connector then forgets the registration.
  void Stop();

  // The next packet continues the participant's numbering (a new hub).
  void NeedRecalcDelta() { mixNormalizer_->NeedRecalcDelta(); }
  const std::shared_ptr<webrtc::TrackLocalStaticRTP>& Track() const { return track_; }
  uint32_t SSRC() const { return ssrc_; }
  uint64_t PacketsDropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  logger::Logger logger_;
  const std::shared_ptr<tools::DoneSignal> done_;
  const std::unique_ptr<rtpnormalizer::RTPNormalizer> mixNormalizer_;
  const std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
  const std::shared_ptr<MixOutput> output_;
  const uint32_t ssrc_;
  const std::string innerID_;
  std::atomic<uint64_t> dropped_{0};
};

// Sets up the mix on the participant's receiving audio transceiver: a local
// track of the codec attached to it, the sender's SSRC, and the sender's RTCP
// read and discarded. Fails with "nil connections", "nil codec" or
// "Can't get SSRC!".
base::Result<std::shared_ptr<SenderClient>> NewSenderClient(
    const std::shared_ptr<webrtc::PeerConnection>& pc, const logger::Logger& logger, const configs::Config& config,
    const std::shared_ptr<webrtc::Transceiver>& transceiver, const std::optional<webrtc::RTPCodecParameters>& codec,
    const base::Clock& clock = base::SystemClock::Instance());

}  // namespace audioService
