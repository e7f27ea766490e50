#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace utils {

// DataSize is a bit rate or a size in the configuration, written with decimal
// unit suffixes: "300000", "50k", "1.5 M", "2mb", "1KiB" (always 1000, never 1024).
// It converts to int64_t so rate arithmetic reads naturally.
class DataSize {
 public:
  constexpr DataSize() = default;
  constexpr explicit DataSize(int64_t value) : value_(value) {}

  constexpr operator int64_t() const { return value_; }  // NOLINT: a size is a number
  constexpr int64_t Value() const { return value_; }

  friend constexpr bool operator==(DataSize a, DataSize b) { return a.value_ == b.value_; }

 private:
  int64_t value_ = 0;
};

// ParseDataSize reads a decimal number with an optional unit suffix (k, m, g, t, p,
// optionally followed by "b" or "ib"). Negative values and values that do not fit
// a signed 64-bit integer are refused with "invalid size: '<text>'".
base::Result<DataSize> ParseDataSize(std::string_view text);

// ScreenResolution is a screen size in pixels: "min" (0x0), "max" (50000x50000) or
// "<width>x<height>" with each side at most 50000.
struct ScreenResolution {
  static constexpr uint32_t kMaxSide = 50000;

  uint32_t width = 0;
  uint32_t height = 0;

  // The area; 64 bits hold the product of two 32-bit sides.
  int64_t Square() const { return static_cast<int64_t>(width) * static_cast<int64_t>(height); }

  friend bool operator==(const ScreenResolution&, const ScreenResolution&) = default;
};

base::Result<ScreenResolution> ParseScreenResolution(std::string_view text);

// Duration is a signed count of nanoseconds, written as Go-style text:
// "300ms", "-1.5h", "2h45m", "1us" (or "µs"). A bare number other than "0" is
// refused, so a forgotten unit never silently means nanoseconds.
using Duration = std::chrono::nanoseconds;

base::Result<Duration> ParseDuration(std::string_view text);

// FormatDuration writes a duration the way ParseDuration reads it back and Go
// prints it ("1h2m0.5s", "150ms", "0s").
std::string FormatDuration(Duration d);

// GoQuote renders text as a Go double-quoted string literal (%q), so error texts
// that quote their input read exactly as operators know them.
std::string GoQuote(std::string_view text);

}  // namespace utils
