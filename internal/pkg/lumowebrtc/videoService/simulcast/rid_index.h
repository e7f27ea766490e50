#pragma once

#include <cstdint>

namespace videoService {

// Rid index: the number of a simulcast encoding. It keys the per-encoding
// tables of a source (tracks, bitrate trackers, active flags, jitter buffers),
// a sender's simulcast selector and keyframe requests.
using RidIndex = uint32_t;
inline constexpr RidIndex RidLow = 0;
inline constexpr RidIndex RidMedium = 1;
inline constexpr RidIndex RidHigh = 2;
// The source has a single encoding; in a keyframe request: any track of it.
inline constexpr RidIndex RidNoSimulcast = 3;

}  // namespace videoService
