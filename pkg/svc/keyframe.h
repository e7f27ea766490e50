#pragma once

#include <cstdint>
#include <span>

namespace svc {

// Keyframe detectors over an RTP payload. They never fail: anything they do
// not recognise is not a keyframe.

// H.264 (RFC 6184): the packet carries a sequence parameter set (NAL unit type
// 7), alone, as the start of a fragmentation unit or inside an aggregation
// packet. An IDR slice alone is not one.
bool IsH264KeyFrame(std::span<const uint8_t> payload);

// H.265 (RFC 7798): the packet carries a sequence or picture parameter
// set (NAL unit types 33 or 34), alone, aggregated or as a fragmentation unit.
bool IsH265KeyFrame(std::span<const uint8_t> payload);

// AV1 (RTP payload format for AV1): the packet starts a new coded video
// sequence: its first OBU element is a sequence header and a later frame or
// frame-header OBU is a shown key frame.
bool IsAV1KeyFrame(std::span<const uint8_t> payload);

}  // namespace svc
