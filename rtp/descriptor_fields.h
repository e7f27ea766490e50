#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "rtp/errors.h"

namespace rtp::detail {

// VP8 and VP9 carry the picture ID the same way: M bit, then 7 or 15 bits.
inline base::Error WritePictureId(std::span<uint8_t> b, bool present, size_t off, bool m, uint16_t picture_id) {
  if (!present || off == 0) return ErrDescriptorFieldAbsent();
  if (off + (m ? 2 : 1) > b.size()) return ErrDescriptorTooShort();
  if (m) {
    b[off] = static_cast<uint8_t>(0x80 | ((picture_id >> 8) & 0x7F));
    b[off + 1] = static_cast<uint8_t>(picture_id);
  } else {
    b[off] = static_cast<uint8_t>(picture_id & 0x7F);
  }
  return {};
}

// Reads the picture ID at off; returns the offset after it, or 0 when the
// payload ends first.
inline size_t ReadPictureId(std::span<const uint8_t> b, size_t off, bool& m, uint16_t& picture_id) {
  if (off >= b.size()) return 0;
  m = (b[off] & 0x80) != 0;
  if (!m) {
    picture_id = b[off] & 0x7F;
    return off + 1;
  }
  if (off + 1 >= b.size()) return 0;
  picture_id = static_cast<uint16_t>(((b[off] & 0x7F) << 8) | b[off + 1]);
  return off + 2;
}

inline base::Error WriteByteField(std::span<uint8_t> b, bool present, size_t off, uint8_t v) {
  if (!present || off == 0) return ErrDescriptorFieldAbsent();
  if (off >= b.size()) return ErrDescriptorTooShort();
  b[off] = v;
  return {};
}

}  // namespace rtp::detail
