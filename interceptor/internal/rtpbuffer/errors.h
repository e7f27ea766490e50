#pragma once

#include <cstdint>

#include "pkg/base/error.h"

namespace rtpbuffer {

// Sentinel of every refused ring or log size ("invalid buffer size").
const base::Error& ErrInvalidSize();

// Accepts the powers of two from 2^min_exponent to 2^15; otherwise an error that
// wraps ErrInvalidSize and lists the allowed sizes.
base::Error CheckSize(uint16_t size, int min_exponent);

}  // namespace rtpbuffer
