// Untrusted VP8/VP9 payload descriptors, parsed and rewritten in place.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/vp8.h"
#include "rtp/vp9.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The rewriters write in place and data is const, so they work on a copy.
  std::vector<uint8_t> b(data, data + size);
  auto v8 = rtp::Vp8Descriptor::Parse(b);
  if (v8.ok()) {
    // A VP8 descriptor must leave at least one byte behind it; the VP9 check below also accepts a
    // descriptor that fills the packet.
    if (v8->header_size >= b.size()) __builtin_trap();
    (void)rtp::RewriteVp8PictureId(b, *v8, 0x1234);
    (void)rtp::RewriteVp8Tl0PicIdx(b, *v8, 7);
    auto again = rtp::Vp8Descriptor::Parse(b);
    // Rewriting changes field values, never the layout.
    if (!again.ok() || again->header_size != v8->header_size) __builtin_trap();
  }
  // Restores the input, since the VP8 rewrites changed b.
  b.assign(data, data + size);
  auto v9 = rtp::Vp9Descriptor::Parse(b);
  if (v9.ok()) {
    if (v9->header_size > b.size()) __builtin_trap();
    v9->ForEachPictureGroup([](const rtp::Vp9PictureGroup& g) { (void)g.tid; });
    (void)v9->IsKeyFrame();
    (void)rtp::RewriteVp9PictureId(b, *v9, 0x4321);
    (void)rtp::RewriteVp9Tl0PicIdx(b, *v9, 9);
    auto again = rtp::Vp9Descriptor::Parse(b);
    if (!again.ok() || again->header_size != v9->header_size) __builtin_trap();
  }
  return 0;
}
