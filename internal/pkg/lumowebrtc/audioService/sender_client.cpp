/*
 * Renumbers the hub's mix packets and writes them to a local track on the participant's
 * connection. NewSenderClient creates the track, attaches it to the transceiver and learns its
 * SSRC; after that each packet enters through WriteRTP, gets its sequence number and timestamp
 * from the normaliser and leaves through the MixOutput. Stop only closes a signal that WriteRTP
 * checks first, so packets that still arrive are counted as dropped.
 */
#include "internal/pkg/lumowebrtc/audioService/sender_client.h"

#include <utility>

#include "pkg/base/uuid.h"

namespace audioService {
namespace {

// The mix leaves at the codec's clock; until the codec is known the
// normaliser counts at Opus' 48 kHz.
constexpr uint32_t kMixClockRate = 48000;

const base::Error& ErrSenderStopped() {
  static const base::Error err = base::Error::New("sender to client stopped");
  return err;
}

// Shares ownership of the track, so the track lives at least as long as the output. The packet is
// const here, so its header must be final before this call.
class TrackOutput final : public MixOutput {
 public:
  explicit TrackOutput(std::shared_ptr<webrtc::TrackLocalStaticRTP> track) : track_(std::move(track)) {}
  base::Error WriteRTP(const rtp::Packet& packet) override { return track_->WriteRTP(packet); }

 private:
  const std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
};

}  // namespace

SenderClient::SenderClient(const logger::Logger& logger, const base::Clock& clock, uint32_t clockRate, uint32_t ssrc,
                           std::shared_ptr<webrtc::TrackLocalStaticRTP> track, std::shared_ptr<MixOutput> output)
    : logger_(logger),
      done_(std::make_shared<tools::DoneSignal>()),
      mixNormalizer_(rtpnormalizer::NewRTPNormalizer(kMixClockRate, clock)),
      track_(std::move(track)),
      output_(std::move(output)),
      ssrc_(ssrc),
      innerID_(base::NewUUID()) {
  // A rate of 0 keeps the default. The rate sets the timestamp step: 20 ms is 960 ticks at 48000
  // but 160 at 8000.
  if (clockRate != 0) mixNormalizer_->SetClockrate(clockRate);
}

SenderClient::~SenderClient() { Stop(); }

// Rewrites the caller's packet in place. An error means the sender is stopped or the output
// failed.
base::Error SenderClient::WriteRTP(rtp::Packet& packet) {
  if (done_->IsClosed()) {
    // Relaxed order is enough, as the counter publishes no other data.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return ErrSenderStopped();
  }
  const auto n = mixNormalizer_->NormalizeInSegment(packet.header.sequence_number, packet.header.timestamp);
  if (!n) {
    // A late mix packet from before the link's last re-establishment.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // Success, because losing a late packet is expected; its header is left unchanged.
    return {};
  }
  packet.header.sequence_number = n->SeqNum;
  packet.header.timestamp = n->Timestamp;
  return output_->WriteRTP(packet);
}

void SenderClient::Stop() {
  // Close reports true only to the call that closed the signal, so an explicit Stop followed by
  // the destructor logs once.
  if (done_->Close()) logger_.Infow("sender to client stopped");
}

// The arguments are checked before the connection is touched, so a missing one changes nothing.
base::Result<std::shared_ptr<SenderClient>> NewSenderClient(const std::shared_ptr<webrtc::PeerConnection>& pc,
                                                            const logger::Logger& logger,
                                                            const configs::Config& /*config*/,
                                                            const std::shared_ptr<webrtc::Transceiver>& transceiver,
                                                            const std::optional<webrtc::RTPCodecParameters>& codec,
                                                            const base::Clock& clock) {
  if (!pc) return base::Error::New("nil connections");
  if (!codec) return base::Error::New("nil codec");
  if (!transceiver) return base::Error::New("nil transciever! ");
  // New UUIDs keep the identifiers of different senders from colliding.
  auto track = webrtc::NewTrackLocalStaticRTP(codec->Capability, base::NewUUID(), "lumoAudio" + base::NewUUID());
  if (!track.ok()) return track.error();
  auto sender = pc->AddTrackToTransceiver(*track, transceiver);
  if (!sender.ok()) return sender.error();
  // The SSRC belongs to the RTP sender, so it can be read only after the track is attached; the
  // first encoding's is used.
  auto params = (*sender)->GetParameters();
  if (params.Encodings.empty()) return base::Error::New("Can't get SSRC!");
  // The same track goes in twice: directly, for callers that ask for it, and inside the
  // TrackOutput that carries the packets.
  auto client = std::make_shared<SenderClient>(logger, clock, codec->Capability.ClockRate,
                                               params.Encodings.front().SSRC, *track,
                                               std::make_shared<TrackOutput>(*track));
  // Receiver reports about the mix carry nothing the SFU acts on; reading
  // them keeps the stack's queue drained.
  (*sender)->OnRTCP([](std::span<const rtp::rtcp::Packet>) {});
  return client;
}

}  // namespace audioService
