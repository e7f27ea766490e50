#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace utils {

// MulIntFloat scales an integer by a factor in double precision and truncates
// the product toward zero. A product beyond the type's range saturates (and NaN
// gives 0) instead of being undefined, so absurd bitrates cannot corrupt state.
template <std::integral T>
T MulIntFloat(T value, double factor) {
  double p = static_cast<double>(value) * factor;
  if (std::isnan(p)) return 0;
  // max() may round up to a power of two as a double; anything at or above it
  // does not fit.
  if (p >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  if (p <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  return static_cast<T>(p);
}

}  // namespace utils
