/*
 * Decodes the VP9 descriptor at the front of an RTP payload and rewrites its picture ID or
 * TL0PICIDX in place. Parse checks the length before its own reads and keeps a view of the picture
 * group bytes instead of decoding them, so that view depends on the payload staying alive.
 */
#include "rtp/vp9.h"

#include "rtp/bytes.h"
#include "rtp/errors.h"
#include "rtp/descriptor_fields.h"

namespace rtp {

base::Result<Vp9Descriptor> Vp9Descriptor::Parse(std::span<const uint8_t> b) {
  if (b.empty()) return ErrDescriptorTooShort();
  Vp9Descriptor d;
  d.i = (b[0] & 0x80) != 0;
  d.p = (b[0] & 0x40) != 0;
  d.l = (b[0] & 0x20) != 0;
  d.f = (b[0] & 0x10) != 0;
  d.b = (b[0] & 0x08) != 0;
  d.e = (b[0] & 0x04) != 0;
  d.v = (b[0] & 0x02) != 0;
  d.z = (b[0] & 0x01) != 0;
  size_t off = 1;
  if (d.i) {
    d.picture_id_offset = off;
    off = detail::ReadPictureId(b, off, d.m, d.picture_id);
    if (off == 0) return ErrDescriptorTooShort();
  }
  if (d.l) {
    if (off >= b.size()) return ErrDescriptorTooShort();
    d.tid = b[off] >> 5;
    d.u = (b[off] & 0x10) != 0;
    d.sid = (b[off] >> 1) & 0x07;
    d.d = (b[off] & 0x01) != 0;
    ++off;
    if (!d.f) {
      if (off >= b.size()) return ErrDescriptorTooShort();
      d.tl0_pic_idx_offset = off;
      d.tl0_pic_idx = b[off++];
    }
  }
  if (d.f && d.p) {
    for (;;) {
      if (off >= b.size()) return ErrDescriptorTooShort();
      // The low bit announces another difference: bytes 0x03 and 0x04 give 1 and 2, then stop. A
      // fourth is refused before it could write past p_diff.
      if (d.num_p_diff == kVp9MaxRefPics) return ErrDescriptorInvalid();
      const uint8_t r = b[off++];
      d.p_diff[d.num_p_diff++] = r >> 1;
      if ((r & 0x01) == 0) break;
    }
  }
  if (d.v) {
    if (off >= b.size()) return ErrDescriptorTooShort();
    const uint8_t h = b[off++];
    // Three bits plus one give 1 to 8 layers, which fits the width and height arrays.
    d.num_spatial_layers = static_cast<uint8_t>((h >> 5) + 1);
    d.y = (h & 0x10) != 0;
    d.g = (h & 0x08) != 0;
    if (d.y) {
      if (off + 4 * size_t{d.num_spatial_layers} > b.size()) return ErrDescriptorTooShort();
      for (size_t s = 0; s < d.num_spatial_layers; ++s) {
        d.width[s] = bytes::Load16(&b[off]);
        d.height[s] = bytes::Load16(&b[off + 2]);
        off += 4;
      }
    }
    if (d.g) {
      if (off >= b.size()) return ErrDescriptorTooShort();
      d.num_picture_groups = b[off++];
      const size_t start = off;
      // Groups vary in length, so this pass only checks bounds and finds the end: 0x28 has two
      // references and takes 3 bytes. ForEachPictureGroup decodes the same bytes later.
      for (size_t n = 0; n < d.num_picture_groups; ++n) {
        if (off >= b.size()) return ErrDescriptorTooShort();
        const size_t refs = (b[off] >> 2) & 0x3;
        if (off + 1 + refs > b.size()) return ErrDescriptorTooShort();
        off += 1 + refs;
      }
      d.pg_bytes_ = b.subspan(start, off - start);
    }
  }
  d.header_size = off;
  return d;
}

base::Error RewriteVp9PictureId(std::span<uint8_t> b, const Vp9Descriptor& d, uint16_t picture_id) {
  return detail::WritePictureId(b, d.i, d.picture_id_offset, d.m, picture_id);
}

base::Error RewriteVp9Tl0PicIdx(std::span<uint8_t> b, const Vp9Descriptor& d, uint8_t tl0_pic_idx) {
  return detail::WriteByteField(b, true, d.tl0_pic_idx_offset, tl0_pic_idx);
}

}  // namespace rtp
