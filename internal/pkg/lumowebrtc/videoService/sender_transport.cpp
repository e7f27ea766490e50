#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"

#include <fmt/format.h>

#include "webrtc/pc/peer_connection.h"

namespace videoService {

const base::Error& ErrNilTrack() {
  static const base::Error e = base::Error::New("nil track");
  return e;
}

namespace {

class TransceiverTransport final : public SenderTransport {
 public:
  explicit TransceiverTransport(std::shared_ptr<webrtc::Transceiver> transceiver)
      : transceiver_(std::move(transceiver)) {}

  std::optional<uint32_t> SSRC() const override {
    auto sender = transceiver_->Sender();
    if (!sender) return std::nullopt;
    auto params = sender->GetParameters();
    if (params.Encodings.empty()) return std::nullopt;
    return params.Encodings.front().SSRC;
  }

  std::string Mid() const override { return transceiver_->Mid(); }

  std::optional<std::string> TrackMimeType() const override {
    auto sender = transceiver_->Sender();
    auto track = sender ? sender->Track() : nullptr;
    if (!track) return std::nullopt;
    return track->Codec().MimeType;
  }

  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    auto sender = transceiver_->Sender();
    auto track = sender ? sender->Track() : nullptr;
    if (!track) return ErrNilTrack();
    return track->WriteRTP(header, payload);
  }

  base::Error ReplaceTrack(const webrtc::RTPCodecCapability& capability) override {
    auto sender = transceiver_->Sender();
    auto old = sender ? sender->Track() : nullptr;
    if (!old) return ErrNilTrack();
    auto track = webrtc::NewTrackLocalStaticRTP(capability, old->ID(), old->StreamID());
    if (!track.ok()) return track.error();
    return sender->ReplaceTrack(*track);
  }

  std::string EncodingsText() const override {
    auto sender = transceiver_->Sender();
    if (!sender) return "[]";
    std::string out = "[";
    for (const auto& e : sender->GetParameters().Encodings) {
      if (out.size() > 1) out += " ";
      out += fmt::format("{{rid={} ssrc={} rtx={} pt={}}}", e.RID, e.SSRC, e.RtxSSRC, e.PayloadType);
    }
    return out + "]";
  }

  bool OnRTCP(RtcpHandler handler) override {
    auto sender = transceiver_->Sender();
    if (!sender) return false;
    sender->OnRTCP(std::move(handler));
    return true;
  }

  void Stop() override { transceiver_->Stop(); }

 private:
  const std::shared_ptr<webrtc::Transceiver> transceiver_;
};

}  // namespace

std::unique_ptr<SenderTransport> NewTransceiverTransport(std::shared_ptr<webrtc::Transceiver> transceiver) {
  return std::make_unique<TransceiverTransport>(std::move(transceiver));
}

}  // namespace videoService
