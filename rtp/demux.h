#pragma once

#include <cstdint>
#include <span>

namespace rtp {

// What a datagram on a bundled transport is, by its first byte (RFC 7983)
// and, for RTP and RTCP, by the payload type after masking the marker bit
// (RFC 5761: RTCP packet types 192-223 read as 64-95 there).
enum class PacketClass { kUnknown, kStun, kZrtp, kDtls, kTurnChannel, kRtp, kRtcp };

inline PacketClass ClassifyPacket(std::span<const uint8_t> d) {
  if (d.empty()) return PacketClass::kUnknown;
  const uint8_t b = d[0];
  if (b <= 3) return PacketClass::kStun;
  if (b >= 16 && b <= 19) return PacketClass::kZrtp;
  if (b >= 20 && b <= 63) return PacketClass::kDtls;
  if (b >= 64 && b <= 79) return PacketClass::kTurnChannel;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return PacketClass::kUnknown;
    const uint8_t pt = d[1] & 0x7F;
    return (pt >= 64 && pt <= 95) ? PacketClass::kRtcp : PacketClass::kRtp;
  }
  return PacketClass::kUnknown;
}

inline bool IsRtcp(std::span<const uint8_t> d) { return ClassifyPacket(d) == PacketClass::kRtcp; }
inline bool IsRtp(std::span<const uint8_t> d) { return ClassifyPacket(d) == PacketClass::kRtp; }

}  // namespace rtp
