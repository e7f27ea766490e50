#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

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
      : transceiver_(std::move(transceiver)) {
    // A send transceiver has its RTP sender from the start, never replaced,
    // so its loop is known from here on; one that gets a sender later is
    // written where its source forwards.
    sender_ = transceiver_->Sender();
    loop_ = sender_ ? &sender_->Loop() : nullptr;
  }

  loop::MediaLoop* Loop() const override { return loop_; }

  void CountDropped(bool queueFull) override {
    if (loop_ != nullptr) sender_->CountDropped(queueFull);  // sender_ unchanged since construction
  }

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
    return Write(header, payload, nullptr);
  }
  base::Error WriteRTPShared(const rtp::Header& header, std::span<const uint8_t> payload,
                             const rtp::BufferRef& shared) override {
    return Write(header, payload, &shared);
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
  // On the packet path: the sender and its track are kept here, so that a
  // packet takes neither the transceiver's lock nor the sender's. The track is
  // looked up again only when the sender says it changed. One writer at a
  // time uses the kept pointers (a second one at the same moment takes the
  // locked way), so no lock guards them.
  base::Error Write(const rtp::Header& header, std::span<const uint8_t> payload, const rtp::BufferRef* shared) {
    if (writing_.exchange(true, std::memory_order_acquire)) {
      auto sender = transceiver_->Sender();
      auto track = sender ? sender->Track() : nullptr;
      return WriteTo(track.get(), header, payload, shared);
    }
    if (!sender_) sender_ = transceiver_->Sender();  // set once, never replaced
    if (sender_) {
      const uint64_t version = sender_->TrackVersion();
      if (version != track_version_ || !track_) {
        track_ = sender_->Track();
        track_version_ = version;
      }
    }
    base::Error err = WriteTo(track_.get(), header, payload, shared);
    writing_.store(false, std::memory_order_release);
    return err;
  }
  static base::Error WriteTo(webrtc::TrackLocalStaticRTP* track, const rtp::Header& header,
                             std::span<const uint8_t> payload, const rtp::BufferRef* shared) {
    if (track == nullptr) return ErrNilTrack();
    if (shared == nullptr) return track->WriteRTP(header, payload);
    return track->WriteRTP(header, payload, *shared);
  }

  const std::shared_ptr<webrtc::Transceiver> transceiver_;
  std::atomic<bool> writing_{false};
  std::shared_ptr<webrtc::RtpSender> sender_;  // set once
  loop::MediaLoop* loop_ = nullptr;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
  uint64_t track_version_ = 0;
};

}  // namespace

std::unique_ptr<SenderTransport> NewTransceiverTransport(std::shared_ptr<webrtc::Transceiver> transceiver) {
  return std::make_unique<TransceiverTransport>(std::move(transceiver));
}

}  // namespace videoService
