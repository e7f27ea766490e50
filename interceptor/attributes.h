#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "interceptor/rtcp_packets.h"
#include "pkg/base/result.h"
#include "rtp/buffer.h"
#include "rtp/rtp_packet.h"

namespace interceptor {

// Attributes travel with one read or write call through the stages and carry
// what one stage worked out to the next: above all the parsed packet, so that a
// packet is parsed once however many stages look at it. A small typed record, not
// a map, so that passing it costs nothing; it belongs to one call and is neither
// copied nor shared between threads.
class Attributes {
 public:
  Attributes() = default;
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // "rtx_ssrc": set by the stack on a packet that it rebuilt from a retransmission
  // stream, to the RTX SSRC that the packet arrived on.
  std::optional<uint32_t> rtx_ssrc;

  // The packet's RTP header, parsed from packet on the first call. Later calls
  // return the same header object, so changes made to it are seen downstream. A
  // parse error is the packet library's, and nothing is stored.
  base::Result<rtp::Header*> GetRTPHeader(std::span<const uint8_t> packet) {
    if (header_ != nullptr) return header_;
    rtp::Header& h = header_storage_.emplace();
    auto n = h.Unmarshal(packet);
    if (!n.ok()) {
      header_storage_.reset();
      return n.error();
    }
    header_ = &h;
    return header_;
  }
  // Hands over a header that the caller already parsed; it must outlive the call.
  void SetRTPHeader(rtp::Header* header) { header_ = header; }
  rtp::Header* rtp_header() const { return header_; }

  // The packets of one RTCP compound, parsed from compound on the first call.
  base::Result<RTCPPackets> GetRTCPPackets(std::span<const uint8_t> compound) {
    if (rtcp_.has_value()) return *rtcp_;
    auto parsed = rtp::rtcp::UnmarshalInto(compound, rtcp_storage_ != nullptr ? *rtcp_storage_ : own_rtcp_storage_);
    if (!parsed.ok()) return parsed.error();
    rtcp_ = *parsed;
    return *rtcp_;
  }
  // Hands over packets that the caller already parsed; they must outlive the call.
  void SetRTCPPackets(RTCPPackets packets) { rtcp_ = packets; }
  // Has GetRTCPPackets parse into storage that the caller keeps across calls
  // (a connection's loop keeps one), so that the parse reuses what earlier
  // compounds allocated. It must outlive the call and serve one call at a time.
  void UseRTCPStorage(std::vector<rtp::rtcp::Packet>* storage) { rtcp_storage_ = storage; }

  // The pooled buffer that the payload being written lies in, when the writer
  // shares it (a forwarded packet, which nobody changes again): a stage that
  // keeps the packet takes a reference to it instead of copying the payload.
  // It must outlive the call.
  void SetPayloadBuffer(const rtp::BufferRef* buffer) { payload_buffer_ = buffer; }
  const rtp::BufferRef* payload_buffer() const { return payload_buffer_; }

 private:
  const rtp::BufferRef* payload_buffer_ = nullptr;
  rtp::Header* header_ = nullptr;
  std::optional<rtp::Header> header_storage_;
  std::optional<RTCPPackets> rtcp_;
  std::vector<rtp::rtcp::Packet>* rtcp_storage_ = nullptr;
  std::vector<rtp::rtcp::Packet> own_rtcp_storage_;
};

}  // namespace interceptor
