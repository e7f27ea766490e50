#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace rtp {

// The VP8 payload descriptor (RFC 7741). Fields whose presence bit is clear
// stay zero.
struct Vp8Descriptor {
  bool x = false;  // extended control bits present
  bool n = false;  // non-reference frame
  bool s = false;  // start of a VP8 partition
  uint8_t pid = 0; // partition index
  bool i = false;  // picture ID present
  bool l = false;  // TL0PICIDX present
  bool t = false;  // TID present
  bool k = false;  // KEYIDX present
  bool m = false;  // picture ID is 15 bits
  uint16_t picture_id = 0;
  uint8_t tl0_pic_idx = 0;
  uint8_t tid = 0;
  bool y = false;  // layer sync
  uint8_t key_idx = 0;
  // Bytes of descriptor before the VP8 payload.
  size_t header_size = 0;
  // Starts a key frame: first packet of partition 0 whose payload header has
  // the inverse key-frame bit (P) clear.
  bool is_keyframe = false;
  // Where the rewritable fields sit (0 when absent).
  size_t picture_id_offset = 0;
  size_t tl0_pic_idx_offset = 0;

  // Parses the descriptor at the start of an RTP payload; the payload must
  // also hold the first byte of the VP8 payload header.
  static base::Result<Vp8Descriptor> Parse(std::span<const uint8_t> payload);
};

// Rewrite fields in place, keeping the descriptor's size: the picture ID keeps
// its 7- or 15-bit width (the value wraps to it, as picture IDs do).
base::Error RewriteVp8PictureId(std::span<uint8_t> payload, const Vp8Descriptor& d, uint16_t picture_id);
base::Error RewriteVp8Tl0PicIdx(std::span<uint8_t> payload, const Vp8Descriptor& d, uint8_t tl0_pic_idx);

}  // namespace rtp
