/*
 * Converts between hex text and bytes, so that tests can write packets as strings and compare them
 * in a form that reads well when a check fails.
 */
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtp::testing {

// "80 c8 00 06 ..." -> bytes; blanks and line breaks are ignored.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs: "8" waits until "0" completes 0x80. A
  // lone last digit is dropped, and characters are not checked to be hex digits.
  int hi = -1;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

}  // namespace rtp::testing
