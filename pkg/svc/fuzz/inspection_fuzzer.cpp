// Untrusted video payloads through the descriptor parsers and the keyframe
// detectors of every codec.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/svc/keyframe.h"
#include "pkg/svc/unmarshalled_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> b(data, size);
  (void)svc::IsH264KeyFrame(b);
  (void)svc::IsH265KeyFrame(b);
  (void)svc::IsAV1KeyFrame(b);
  for (auto codec : {svc::Codec::VP8, svc::Codec::VP9}) {
    auto u = svc::NewUnmarshalledPacket(b, codec);
    // Rejecting malformed input is a valid outcome; the traps check just what a successful parse
    // reports.
    if (!u.ok()) continue;
    const auto l = u->Layer();
    // The VP8 temporal index is a two-bit field, so 3 is its maximum.
    if (codec == svc::Codec::VP8 && l.Tid > 3) __builtin_trap();
    // The payload view must end exactly where the input ends.
    if (codec == svc::Codec::VP9 && u->VP9Payload.data() + u->VP9Payload.size() != data + size) __builtin_trap();
    (void)u->IsBeginKeyFrame();
  }
  return 0;
}
