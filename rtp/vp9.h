#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace rtp {

inline constexpr size_t kVp9MaxSpatialLayers = 8;
inline constexpr size_t kVp9MaxRefPics = 3;

// One picture group of a scalability structure.
struct Vp9PictureGroup {
  uint8_t tid = 0;
  bool u = false;
  uint8_t num_p_diff = 0;
  std::array<uint8_t, kVp9MaxRefPics> p_diff{};
};

// The VP9 payload descriptor (RFC 9628). Fields whose presence bit is clear
// stay zero.
struct Vp9Descriptor {
  bool i = false;  // picture ID present
  bool p = false;  // inter-picture predicted
  bool l = false;  // layer indices present
  bool f = false;  // flexible mode
  bool b = false;  // start of a layer frame
  bool e = false;  // end of a layer frame
  bool v = false;  // scalability structure present
  bool z = false;  // not a reference for upper spatial layers
  bool m = false;  // picture ID is 15 bits
  uint16_t picture_id = 0;
  uint8_t tid = 0;
  bool u = false;  // switching up point
  uint8_t sid = 0;
  bool d = false;  // inter-layer dependency
  uint8_t tl0_pic_idx = 0;
  uint8_t num_p_diff = 0;
  std::array<uint8_t, kVp9MaxRefPics> p_diff{};

  // Scalability structure, when v.
  uint8_t num_spatial_layers = 0;  // N_S + 1
  bool y = false;                  // resolutions present
  bool g = false;                  // picture groups present
  std::array<uint16_t, kVp9MaxSpatialLayers> width{};
  std::array<uint16_t, kVp9MaxSpatialLayers> height{};
  uint8_t num_picture_groups = 0;

  size_t header_size = 0;
  size_t picture_id_offset = 0;
  size_t tl0_pic_idx_offset = 0;

  static base::Result<Vp9Descriptor> Parse(std::span<const uint8_t> payload);

  // The picture groups of the scalability structure, read on demand so that
  // a descriptor stays small. Valid while the parsed payload is.
  template <typename F>
  void ForEachPictureGroup(F&& f) const;

  // The first packet of a key picture: not predicted, start of a frame, base
  // spatial layer.
  bool IsKeyFrame() const { return !p && b && (!l || sid == 0); }

 private:
  std::span<const uint8_t> pg_bytes_;
};

base::Error RewriteVp9PictureId(std::span<uint8_t> payload, const Vp9Descriptor& d, uint16_t picture_id);
base::Error RewriteVp9Tl0PicIdx(std::span<uint8_t> payload, const Vp9Descriptor& d, uint8_t tl0_pic_idx);

template <typename F>
void Vp9Descriptor::ForEachPictureGroup(F&& f) const {
  size_t off = 0;
  for (size_t n = 0; n < num_picture_groups && off < pg_bytes_.size(); ++n) {
    Vp9PictureGroup g;
    const uint8_t h = pg_bytes_[off++];
    g.tid = h >> 5;
    g.u = (h & 0x10) != 0;
    g.num_p_diff = (h >> 2) & 0x3;
    for (size_t r = 0; r < g.num_p_diff && off < pg_bytes_.size(); ++r) g.p_diff[r] = pg_bytes_[off++];
    f(g);
  }
}

}  // namespace rtp
