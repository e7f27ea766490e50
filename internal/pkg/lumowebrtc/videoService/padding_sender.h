#pragma once

// Padding-only RTP on the transceiver that a client offers for probing: the
// packets carry no media, only bytes for the send-side estimator to measure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "logger/logger.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/rtp_packet.h"

namespace webrtc {
class Transceiver;
}  // namespace webrtc

namespace videoService {

// What the padding sender needs of its transceiver.
class PaddingTransport {
 public:
  struct Params {
    uint32_t ssrc = 0;         // of the RTP sender's first encoding
    uint8_t payloadType = 0;   // of its first codec
  };
  virtual ~PaddingTransport() = default;
  // The stream's parameters, or why the transceiver cannot carry padding.
  virtual base::Result<Params> GetParams() const = 0;
  // Writes one packet to the local track.
  virtual base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
  // Takes the receiver's RTCP about the stream and drops it, until Stop.
  virtual void DrainRTCP() = 0;
  // Stops the RTP sender.
  virtual void Stop() = 0;
};

class PaddingSender {
 public:
  // Each packet is 12 header bytes and a 255-byte all-padding body, but the
  // budget is counted in steps of kPaddingBudgetPerPacket; the prober carries
  // the difference into its next burst.
  static constexpr int64_t kPaddingBudgetPerPacket = 275;
  static constexpr int64_t kPaddingBodySize = 255;
  static constexpr int64_t kPaddingPacketSize = 12 + kPaddingBodySize;

  // Starts numbering at the given values (random ones in the factory below).
  PaddingSender(logger::Logger logger, std::unique_ptr<PaddingTransport> transport,
                PaddingTransport::Params params, uint16_t firstSeq, uint32_t firstTimestamp);
  ~PaddingSender();
  PaddingSender(const PaddingSender&) = delete;
  PaddingSender& operator=(const PaddingSender&) = delete;

  // Drops the RTCP of the padding stream until Stop.
  void StartReadRTCP();
  // Once; stops the RTP sender.
  void Stop();
  bool Stopped() const { return done_.load(); }

  // Writes bytes / 275 padding packets; returns the bytes written (267 per
  // packet) and, on failure, "write rtp pkt: ..." with the count so far.
  std::pair<int64_t, base::Error> WritePadding(int64_t bytes);
  uint32_t SSRC() const { return params_.ssrc; }

 private:
  logger::Logger logger_;
  const std::unique_ptr<PaddingTransport> transport_;
  const PaddingTransport::Params params_;
  // Touched only by the prober's loop.
  uint16_t lastSeqNum_;
  uint32_t lastTimestamp_;
  std::atomic<bool> done_{false};
};

// The transport over the padding transceiver of our WebRTC layer. Its
// parameters (codecs: the sender's, else before the answer the m-line's
// negotiated ones) fail, in this order, with "nil transceiver's sender", "sender's
// track is not TrackLocalStaticRTP", "sender has empty encodings" and "sender
// has empty codecs".
std::unique_ptr<PaddingTransport> NewTransceiverPaddingTransport(std::shared_ptr<webrtc::Transceiver> transceiver);

// Sequence number and timestamp start at random values.
base::Result<std::unique_ptr<PaddingSender>> NewPaddingSender(const logger::Logger& logger,
                                                              std::unique_ptr<PaddingTransport> transport);

}  // namespace videoService
