#include "internal/pkg/lumowebrtc/videoService/padding_sender.h"

#include <array>

#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "pkg/base/random.h"
#include "webrtc/pc/peer_connection.h"

namespace videoService {
namespace {

// 254 zero bytes and a last byte of 255: the padding-length byte declares the
// whole body as padding, so the media payload is empty.
const std::array<uint8_t, PaddingSender::kPaddingBodySize>& PaddingBody() {
  static const auto body = [] {
    std::array<uint8_t, PaddingSender::kPaddingBodySize> b{};
    b.back() = 255;
    return b;
  }();
  return body;
}

class TransceiverPaddingTransport final : public PaddingTransport {
 public:
  explicit TransceiverPaddingTransport(std::shared_ptr<webrtc::Transceiver> transceiver)
      : transceiver_(std::move(transceiver)) {}

  base::Result<Params> GetParams() const override {
    auto sender = transceiver_ ? transceiver_->Sender() : nullptr;
    if (!sender) return base::Error::New("nil transceiver's sender");
    if (!sender->Track()) return base::Error::New("sender's track is not TrackLocalStaticRTP");
    auto params = sender->GetParameters();
    if (params.Encodings.empty()) return base::Error::New("sender has empty encodings");
    // Between offer and answer, when the session sets the prober up, the
    // sender has no codecs yet; the m-line's negotiated ones are those the
    // answer will give it.
    auto codec = lumotools::GetCodecForTransciever(transceiver_);
    if (!codec) return base::Error::New("sender has empty codecs");
    return Params{params.Encodings.front().SSRC, codec->PayloadType};
  }

  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    auto sender = transceiver_->Sender();
    auto track = sender ? sender->Track() : nullptr;
    if (!track) return base::Error::New("sender's track is not TrackLocalStaticRTP");
    return track->WriteRTP(header, payload);
  }

  // The layer delivers RTCP to a handler on its loop; nothing here needs it.
  void DrainRTCP() override {
    if (auto sender = transceiver_->Sender()) sender->OnRTCP([](std::span<const rtp::rtcp::Packet>) {});
  }

  void Stop() override { transceiver_->Stop(); }

 private:
  const std::shared_ptr<webrtc::Transceiver> transceiver_;
};

}  // namespace

std::unique_ptr<PaddingTransport> NewTransceiverPaddingTransport(std::shared_ptr<webrtc::Transceiver> transceiver) {
  return std::make_unique<TransceiverPaddingTransport>(std::move(transceiver));
}

PaddingSender::PaddingSender(logger::Logger logger, std::unique_ptr<PaddingTransport> transport,
                             PaddingTransport::Params params, uint16_t firstSeq, uint32_t firstTimestamp)
    : logger_(std::move(logger)),
      transport_(std::move(transport)),
      params_(params),
      lastSeqNum_(firstSeq),
      lastTimestamp_(firstTimestamp) {}

PaddingSender::~PaddingSender() { Stop(); }

void PaddingSender::StartReadRTCP() {
  logger_.Debugf("start reading rtcp");
  if (!done_.load()) transport_->DrainRTCP();
}

void PaddingSender::Stop() {
  if (done_.exchange(true)) return;
  transport_->Stop();
  logger_.Debugf("stop reading rtcp");
}

std::pair<int64_t, base::Error> PaddingSender::WritePadding(int64_t bytes) {
  const int64_t packets = bytes / kPaddingBudgetPerPacket;
  int64_t written = 0;
  for (int64_t i = 0; i < packets; ++i) {
    // A burst in progress ends with Stop rather than write to a stopped sender.
    if (done_.load(std::memory_order_relaxed)) break;
    rtp::Header h;
    h.version = 2;
    h.padding = true;
    h.padding_size = 0;  // the body ends in its own padding-length byte
    h.marker = false;
    h.payload_type = params_.payloadType;
    h.sequence_number = ++lastSeqNum_;
    lastTimestamp_ += 3000;
    h.timestamp = lastTimestamp_;
    h.ssrc = params_.ssrc;
    if (auto err = transport_->WriteRTP(h, PaddingBody())) return {written, base::Error::Wrap("write rtp pkt", err)};
    written += kPaddingPacketSize;
  }
  return {written, {}};
}

base::Result<std::unique_ptr<PaddingSender>> NewPaddingSender(const logger::Logger& logger,
                                                              std::unique_ptr<PaddingTransport> transport) {
  auto params = transport->GetParams();
  if (!params) return params.error();
  const auto seq = static_cast<uint16_t>(base::RandomUint32In(0, 65534));
  const auto ts = base::RandomUint32In(0, 4294967294u);
  return std::make_unique<PaddingSender>(logger.Named("PaddingSender"), std::move(transport), *params, seq, ts);
}

}  // namespace videoService
