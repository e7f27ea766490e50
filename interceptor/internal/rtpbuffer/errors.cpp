/*
 * Checks a size against the allowed powers of two and builds the refusal around one shared
 * sentinel, which callers can match.
 */
#include "interceptor/internal/rtpbuffer/errors.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace rtpbuffer {

const base::Error& ErrInvalidSize() {
  static const base::Error err = base::Error::New("invalid buffer size");
  return err;
}

base::Error CheckSize(uint16_t size, int min_exponent) {
  std::vector<int> allowed;
  for (int e = min_exponent; e <= 15; ++e) {
    if (size == (1 << e)) return {};
    // Gathered for the message only; size 0 equals no power, so it ends up refused.
    allowed.push_back(1 << e);
  }
  return base::Error::WithCause(fmt::format("{}: {} is not a valid size, allowed sizes: [{}]", ErrInvalidSize().message(),
                                            size, fmt::join(allowed, " ")),
                                ErrInvalidSize());
}

}  // namespace rtpbuffer
