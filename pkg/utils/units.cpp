/*
 * Converts configuration text into sizes, screen resolutions and durations, and writes durations
 * and quoted strings as text. ParseDataSize splits off the suffix, passes the number to
 * ParseGoFloat and scales the result. ParseScreenResolution drives a ResolutionScanner through
 * width, separator and height. ParseDuration adds up number-and-unit terms as unsigned
 * nanoseconds, while FormatDuration builds its text from the smallest unit leftwards. Failures
 * come back as error values, some quoting their input through GoQuote or TimeQuote.
 */
#include "pkg/utils/units.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace utils {
namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z only, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when the
// bytes there are not valid UTF-8.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  // The caller must pass i below s.size(). The rune is written only on success.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  char32_t r = 0;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the loop below must not read past
  // it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9, 3 << 6 | 0x29 gives 0xE9.
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are invalid.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by sequence length. C0 80 decodes to 0, below the two-byte minimum of
  // 0x80, so it is refused.
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The quoting of Go's time package: every byte outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Works on bytes, not runes, so a micro sign comes out as \xc2\xb5.
    if (b >= 0x80 || b < 0x20) {
      AppendHexByte(out, b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

base::Error ParseFloatError(std::string_view number, std::string_view reason) {
  return base::Errorf("strconv.ParseFloat: parsing {}: {}", GoQuote(number), reason);
}

// Reads a decimal floating-point number in the syntax of Go's strconv.ParseFloat
// (sign, digits, fraction, exponent; also "inf"/"infinity"/"nan").
base::Result<double> ParseGoFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  const std::string lower = AsciiLower(body);
  if (lower == "inf" || lower == "infinity") {
    // Reading s[0] is valid because a matching body means the text is not empty.
    return s[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed nan is not taken here; it finds no digits below and fails as invalid syntax.
  if (lower == "nan" && i == 0) return std::numeric_limits<double>::quiet_NaN();
  bool digits = false;
  while (i < s.size() && IsDigit(s[i])) {
    ++i;
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      digits = true;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return ParseFloatError(s, "invalid syntax");
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
      expDigits = true;
    }
    if (!expDigits) return ParseFloatError(s, "invalid syntax");
  }
  // Leftover text must be refused here, since strtod would just stop at it, and end is not
  // examined afterwards.
  if (i != s.size()) return ParseFloatError(s, "invalid syntax");
  // The text is now plain decimal syntax, which strtod reads the same way in the
  // "C" locale the process runs in.
  const std::string copy(s);
  // strtod never clears errno, so an old ERANGE would otherwise look like a failure of this call.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // ERANGE can also report underflow; only an infinite result is an error, and a tiny number is
  // returned as strtod rounds it.
  if (errno == ERANGE && std::isinf(v)) return ParseFloatError(s, "value out of range");
  return v;
}

base::Error InvalidSize(std::string_view text) { return base::Errorf("invalid size: '{}'", text); }
base::Error InvalidSuffix(std::string_view suffix) { return base::Errorf("invalid suffix: '{}'", suffix); }

// Expects a lower-case letter; nullopt marks an unknown unit.
std::optional<int64_t> UnitMultiplier(char c) {
  switch (c) {
    case 'k':
      return 1000LL;
    case 'm':
      return 1000000LL;
    case 'g':
      return 1000000000LL;
    case 't':
      return 1000000000000LL;
    case 'p':
      return 1000000000000000LL;
    default:
      return std::nullopt;
  }
}

// Truncates toward zero; values outside int64 (or NaN) have no size.
std::optional<int64_t> TruncateToInt64(double v) {
  // The negated form also catches NaN, for which every comparison is false. 2^63 itself is refused
  // because casting it to int64_t is undefined.
  if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

// Walks ASCII byte by byte and everything above it rune by rune, so that valid UTF-8 stays
// readable in the result while control characters and broken bytes are escaped.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (b < 0x20 || b == 0x7F) {
            AppendHexByte(out, b);
          } else {
            out += c;
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeRune(s, i, &rune);
    // Only the offending byte is escaped and decoding restarts at the next one, so a broken
    // sequence does not swallow valid text after it.
    if (n == 0) {
      AppendHexByte(out, b);
      ++i;
      continue;
    }
    // C1 controls and the soft hyphen are not printable; other runes are kept.
    if (rune < 0xA0 || rune == 0xAD) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// The suffix is whatever follows the last digit, point or space. For "1.5 M" the last such
// character is the space, so the number is "1.5", the suffix "M", and the result 1.5 * 1000000 =
// 1500000.
base::Result<DataSize> ParseDataSize(std::string_view text) {
  const size_t last = text.find_last_of("0123456789. ");
  if (last == std::string_view::npos) return InvalidSize(text);
  std::string_view number = text.substr(0, last + 1);
  // Exactly one separating space is dropped; with two, the number keeps a trailing space and
  // ParseGoFloat refuses it.
  if (text[last] == ' ') number = text.substr(0, last);
  const std::string_view suffix = text.substr(last + 1);

  auto parsed = ParseGoFloat(number);
  if (!parsed.ok()) return parsed.error();
  const double value = *parsed;
  // NaN needs its own test because it is not below zero; "nan k" gets this far.
  if (value < 0 || std::isnan(value)) return InvalidSize(text);

  int64_t multiplier = 1;
  if (!suffix.empty()) {
    // The length limit comes first, so the checks on the unit below need to handle only one to
    // three characters.
    if (suffix.size() > 3) return InvalidSuffix(suffix);
    const std::string lower = AsciiLower(suffix);
    if (lower[0] == 'b') {
      if (lower != "b") return InvalidSuffix(lower);
    } else {
      // After the unit letter only "b" or "ib" may follow: "k", "kb" and "kib" all mean 1000,
      // while "kbb" is refused.
      const auto unit = UnitMultiplier(lower[0]);
      if (!unit) return InvalidSuffix(lower);
      if (lower.size() == 2 && lower[1] != 'b') return InvalidSuffix(lower);
      if (lower.size() == 3 && lower.substr(1) != "ib") return InvalidSuffix(lower);
      multiplier = *unit;
    }
  }
  // A value beyond 64 bits would wrap to a meaningless rate; refuse it instead.
  const auto result = TruncateToInt64(value * static_cast<double>(multiplier));
  // For example, "9300p" gives 9.3e18, above the limit of about 9.22e18.
  if (!result) return InvalidSize(text);
  return DataSize(*result);
}

namespace {

// A small scanner for the format "%dx%d" into two unsigned 32-bit numbers, with
// the messages of Go's fmt.Sscanf so operators see the familiar texts.
class ResolutionScanner {
 public:
  // Keeps a view only, so the scanned text must outlive the scanner.
  explicit ResolutionScanner(std::string_view in) : in_(in) {}

  // Reads one number from pos_ and leaves pos_ just after its last digit, where the next Expect or
  // ScanUint continues.
  base::Result<uint32_t> ScanUint() {
    // Leading blanks are skipped; a line break is not a blank here.
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') {
        ++pos_;
        continue;
      }
      if (c == '\n') return base::Error::New("unexpected newline");
      if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
        ++pos_;
        continue;
      }
      break;
    }
    if (pos_ >= in_.size()) return base::Error::New("EOF");
    const size_t start = pos_;
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    // Signs end up here too, as only digits start a number.
    if (pos_ == start) return base::Error::New("expected integer");
    const std::string_view token = in_.substr(start, pos_ - start);
    uint64_t v = 0;
    for (char c : token) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently. The bound is v
      // * 10 + d <= max, solved for v.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        return base::Errorf("strconv.ParseUint: parsing {}: value out of range", GoQuote(token));
      }
      v = v * 10 + d;
    }
    // A number that fits 64 bits but not 32 gets a different message: 4294967296 fails here, not
    // above.
    if (v > std::numeric_limits<uint32_t>::max()) {
      return base::Errorf("unsigned integer overflow on token {}", token);
    }
    return static_cast<uint32_t>(v);
  }

  // Skips no blanks, unlike ScanUint: "1920x 1080" is accepted and "1920 x1080" is not. A default
  // Error means success, and the caller tests it as a condition.
  base::Error Expect(char literal) {
    if (pos_ >= in_.size()) return base::Error::New("unexpected EOF");
    if (in_[pos_] != literal) return base::Error::New("input does not match format");
    ++pos_;
    return {};
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

// The two keywords match exactly, in lower case. Otherwise the scanner calls must follow the order
// of the text, since they share one position. Nothing after the height is read.
base::Result<ScreenResolution> ParseScreenResolution(std::string_view text) {
  constexpr uint32_t kMax = ScreenResolution::kMaxSide;
  if (text == "min") return ScreenResolution{0, 0};
  if (text == "max") return ScreenResolution{kMax, kMax};

  ScreenResolution r;
  int scanned = 0;
  ResolutionScanner scanner(text);
  auto width = scanner.ScanUint();
  if (!width.ok()) return base::Error::Wrap("invalid resolution format", width.error());
  r.width = *width;
  ++scanned;
  if (auto err = scanner.Expect('x')) return base::Error::Wrap("invalid resolution format", err);
  auto height = scanner.ScanUint();
  if (!height.ok()) return base::Error::Wrap("invalid resolution format", height.error());
  r.height = *height;
  ++scanned;
  if (scanned != 2) {
    return base::Errorf("unexpected number of scanned items: expected={}, actual={}", 2, scanned);
  }
  // Limits are checked after both sides are scanned, so "60000x" reports the missing height rather
  // than the excessive width.
  if (r.width > kMax) return base::Errorf("width greater than max: max={}, actual={}", kMax, r.width);
  if (r.height > kMax) return base::Errorf("height greater than max: max={}, actual={}", kMax, r.height);
  return r;
}

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the lowest int64_t, one more than the highest; ParseDuration accumulates up to
// it so that the lowest value can be parsed.
constexpr uint64_t k1Shl63 = uint64_t{1} << 63;

std::optional<uint64_t> DurationUnit(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The two byte strings are the UTF-8 forms of the micro sign U+00B5 and the Greek letter mu
  // U+03BC, which look alike.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

}  // namespace

// Adds up terms of a number and a unit, in any order and with repeats allowed. For "1h30m" that is
// 3.6e12 + 1.8e12 = 5.4e12 nanoseconds. The sign applies to the whole sum.
base::Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  auto invalid = [&] { return base::Errorf("time: invalid duration {}", TimeQuote(orig)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero needs no unit, and the sign is already gone, so "-0" passes too; "00" goes on to fail for
  // its missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    // Only the first term can fail here, as the unit scan below stops at a digit, a point or the
    // end.
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    // Integer part; it must not overflow.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Checking before the multiplication keeps v * 10 + 9 within 64 bits, so the exact test
      // after it sees no wrapped value.
      if (v > k1Shl63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > k1Shl63) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; extra digits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Surplus digits are still consumed, or they would be left in front of the unit.
        if (overflow) continue;
        if (f > (k1Shl63 - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > k1Shl63) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows in step with f, so that f / scale is the fraction: "25" after the point gives 25 /
        // 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are valid; a point with no digit on either side is not.
    if (!pre && !post) return invalid();

    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || IsDigit(s[u]))) ++u;
    if (u == 0) return base::Errorf("time: missing unit in duration {}", TimeQuote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const auto unit = DurationUnit(unitText);
    if (!unit) {
      return base::Errorf("time: unknown unit {} in duration {}", TimeQuote(unitText), TimeQuote(orig));
    }
    // Dividing the limit avoids a product that could wrap.
    if (v > k1Shl63 / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * 3.6e11 = 1.8e12 is added to 3.6e12. The fraction
      // is at most about one unit, so the sum cannot wrap before the check below.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > k1Shl63) return invalid();
    }
    d += v;
    if (d > k1Shl63) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~d + 1));  // two's complement; -2^63 included
  // 2^63 is valid only with a minus sign, which the line above has handled.
  if (d > k1Shl63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point
// when it is zero) in front of out, returning v / 10^prec.
uint64_t PrependFraction(std::string& out, uint64_t v, int prec) {
  // Digits arrive lowest first, and print turns on at the first non-zero one, so later zeros are
  // kept. With v = 1050 and prec = 3, the 0 is dropped, "05" is written, the point goes in front,
  // and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating as unsigned also works for -2^63, whose magnitude does not fit int64_t.
  if (neg) u = ~u + 1;
  std::string out;
  // Below one second a single unit is used, with prec as its power of ten in nanoseconds: 1500
  // becomes "1.5µs".
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      out = "ns";
      prec = 0;
    } else if (u < kMillisecond) {
      out = "\xC2\xB5s";
      prec = 3;
    } else {
      out = "ms";
      prec = 6;
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    // Peels off fraction, seconds, minutes and hours in turn, each placed in front. For 3720.5 s,
    // ".5" leaves 3720, then 0 seconds, 2 minutes and 1 hour give "1h2m0.5s". Smaller units are
    // written even when zero, so one hour is "1h0m0s", and hours are not split into days.
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(out.begin(), 'm');
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(out.begin(), 'h');
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

}  // namespace utils
