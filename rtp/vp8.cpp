/*
 * Decodes the VP8 descriptor at the front of an RTP payload and overwrites two of its fields in
 * place. Parse moves one cursor over the optional bytes and notes where the picture ID and
 * TL0PICIDX sit. The rewriters reuse those offsets, so the descriptor must come from a payload
 * with the same layout.
 */
#include "rtp/vp8.h"

#include "rtp/errors.h"
#include "rtp/descriptor_fields.h"

namespace rtp {

base::Result<Vp8Descriptor> Vp8Descriptor::Parse(std::span<const uint8_t> b) {
  if (b.empty()) return ErrDescriptorTooShort();
  Vp8Descriptor d;
  d.x = (b[0] & 0x80) != 0;
  d.n = (b[0] & 0x20) != 0;
  d.s = (b[0] & 0x10) != 0;
  d.pid = b[0] & 0x07;
  size_t off = 1;
  if (d.x) {
    if (off >= b.size()) return ErrDescriptorTooShort();
    d.i = (b[off] & 0x80) != 0;
    d.l = (b[off] & 0x40) != 0;
    d.t = (b[off] & 0x20) != 0;
    d.k = (b[off] & 0x10) != 0;
    ++off;
    // TL0PICIDX without a temporal index means nothing to a receiver.
    if (d.l && !d.t) return ErrDescriptorInvalid();
    if (d.i) {
      d.picture_id_offset = off;
      off = detail::ReadPictureId(b, off, d.m, d.picture_id);
      // The cursor is at least 2 by now, so 0 can only mean failure.
      if (off == 0) return ErrDescriptorTooShort();
    }
    if (d.l) {
      if (off >= b.size()) return ErrDescriptorTooShort();
      d.tl0_pic_idx_offset = off;
      d.tl0_pic_idx = b[off++];
    }
    // TID, Y and KEYIDX share one byte: with T and K set, 0xA3 gives tid 2, y true and key_idx 3.
    if (d.t || d.k) {
      if (off >= b.size()) return ErrDescriptorTooShort();
      if (d.t) {
        d.tid = b[off] >> 6;
        d.y = (b[off] & 0x20) != 0;
      }
      if (d.k) d.key_idx = b[off] & 0x1F;
      ++off;
    }
  }
  if (off >= b.size()) return ErrDescriptorTooShort();
  d.header_size = off;
  d.is_keyframe = d.s && d.pid == 0 && (b[off] & 0x01) == 0;
  return d;
}

base::Error RewriteVp8PictureId(std::span<uint8_t> b, const Vp8Descriptor& d, uint16_t picture_id) {
  return detail::WritePictureId(b, d.i, d.picture_id_offset, d.m, picture_id);
}

base::Error RewriteVp8Tl0PicIdx(std::span<uint8_t> b, const Vp8Descriptor& d, uint8_t tl0_pic_idx) {
  return detail::WriteByteField(b, d.l, d.tl0_pic_idx_offset, tl0_pic_idx);
}

}  // namespace rtp
