#pragma once

// The outgoing side of a video sender: the subscriber's send transceiver with
// the local track on its RTP sender. The sender writes its own copy of each
// packet here, on the media loop that owns the subscriber's connection, and
// hears the subscriber's RTCP from here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pkg/base/error.h"
#include "webrtc/pc/media_engine.h"
#include "rtp/buffer.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_packet.h"

namespace loop {
class MediaLoop;
}  // namespace loop
namespace webrtc {
class Transceiver;
}  // namespace webrtc

namespace videoService {

const base::Error& ErrNilTrack();  // "nil track"

class SenderTransport {
 public:
  using RtcpHandler = std::function<void(std::span<const rtp::rtcp::Packet> packets)>;

  virtual ~SenderTransport() = default;

  // The media loop that owns the subscriber's connection: a source's
  // forwarder hands its packets for this stream to that loop, where the
  // sender gates, renumbers and writes them. Null (a transport of no
  // connection) makes the forwarder write the stream wherever it runs.
  // Fixed for the transport's life.
  virtual loop::MediaLoop* Loop() const { return nullptr; }
  // Counts one packet for this stream that never reached its loop
  // (queueFull: the queue from the forwarder's loop to it was full). Any
  // thread.
  virtual void CountDropped(bool queueFull) { (void)queueFull; }
  // The SSRC of the first encoding of the RTP sender; none without one.
  virtual std::optional<uint32_t> SSRC() const = 0;
  // The transceiver's mid; empty while unset.
  virtual std::string Mid() const = 0;
  // The MIME type of the RTP sender's current local track; none without one.
  virtual std::optional<std::string> TrackMimeType() const = 0;
  // Writes one packet to the current local track; ErrNilTrack() without one.
  // Runs on the packet path: it must not allocate.
  virtual base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) = 0;
  // The same for a forwarded packet whose payload lies in `shared`, the pooled
  // buffer it was received in, which nothing changes any more: the layer may
  // keep a reference to it (retransmission history, the queue to another
  // loop) instead of a copy.
  virtual base::Error WriteRTPShared(const rtp::Header& header, std::span<const uint8_t> payload,
                                     const rtp::BufferRef& shared) {
    (void)shared;
    return WriteRTP(header, payload);
  }
  // Puts a new local track with the capability and the old track's IDs on the
  // RTP sender, without renegotiation.
  virtual base::Error ReplaceTrack(const webrtc::RTPCodecCapability& capability) = 0;
  // The text form of the RTP sender's encodings, for the log.
  virtual std::string EncodingsText() const = 0;
  // Registers the reader of the subscriber's RTCP about this stream; false
  // when the transceiver has no RTP sender.
  virtual bool OnRTCP(RtcpHandler handler) = 0;
  // Stops the transceiver.
  virtual void Stop() = 0;
};

// The transport over a transceiver of our WebRTC layer.
std::unique_ptr<SenderTransport> NewTransceiverTransport(std::shared_ptr<webrtc::Transceiver> transceiver);

}  // namespace videoService
