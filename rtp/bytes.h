/*
 * Moves unsigned integers to and from network byte order one byte at a time, so neither the host's
 * endianness nor the pointer's alignment matters. Each call touches exactly its width in bytes,
 * which is the amount callers must have checked for.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Big-endian loads and stores. Callers check bounds first; these never do.
namespace rtp::bytes {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Load24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t Load32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t Load64(const uint8_t* p) {
  return (static_cast<uint64_t>(Load32(p)) << 32) | Load32(p + 4);
}

inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// The top byte of v is dropped without notice, so 0x1000001 is stored as 1.
inline void Store24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void Store64(uint8_t* p, uint64_t v) {
  Store32(p, static_cast<uint32_t>(v >> 32));
  Store32(p + 4, static_cast<uint32_t>(v));
}

// Sign-extends the low 24 bits.
inline int32_t SignExtend24(uint32_t v) {
  // Bits above the low 24 are ignored. Bit 23 is the sign: 0xFFFFFF becomes 0xFFFFFFFF, which is
  // -1.
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<int32_t>(v | 0xFF000000u) : static_cast<int32_t>(v);
}

}  // namespace rtp::bytes
