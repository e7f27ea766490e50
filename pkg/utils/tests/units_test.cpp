/*
 * Checks the text parsers for data sizes, screen resolutions and durations, along with the
 * duration formatter and the Go-style quoting. The parser tests feed tables of ParseCase through
 * ExpectParses, which compares either the value or the complete error text. Changing the wording
 * of a parse error therefore breaks these tests.
 */
#include "pkg/utils/units.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace utils {
namespace {

using namespace std::chrono_literals;

// One text and what its parser must give: a value, or the exact error text.
template <class T>
struct ParseCase {
  std::string text;
  // Empty means the text must be refused, and then error holds the expected message; otherwise
  // error is not looked at.
  std::optional<T> want;
  std::string error;
};

template <class T, class Parse>
void ExpectParses(const std::vector<ParseCase<T>>& cases, Parse parse) {
  for (const auto& c : cases) {
    auto got = parse(c.text);
    if (c.want) {
      // A failed ASSERT returns from this helper only. The remaining texts of the table are
      // skipped, but the calling test carries on.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      EXPECT_EQ(T(*got), *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(DataSizeTest, Parse) {
  // Multipliers are decimal even for the "kib" and "mib" spellings, so "1KiB" is 1000. The unit is
  // cut off before the number is parsed, which is why "1..5k" reports "1..5". At most one space
  // goes with it: "5  k" leaves "5 ", which is no number. 9000p is 9e18 and fits in int64_t, while
  // 10000p is 1e19 and does not.
  ExpectParses<int64_t>(
      {
          {"300000", 300000, ""},
          {"7", 7, ""},
          {"50k", 50000, ""},
          {"1.5 M", 1500000, ""},
          {"1.5m", 1500000, ""},
          {"2mb", 2000000, ""},
          {"1mib", 1000000, ""},
          {"1KiB", 1000, ""},
          {"1kb", 1000, ""},
          {"1b", 1, ""},
          {"1B", 1, ""},
          {"2.9", 2, ""},  // truncated toward zero
          {"1e3", 1000, ""},
          {".5k", 500, ""},
          {"3P", 3000000000000000, ""},
          {"9223372036854775807", std::nullopt, "invalid size: '9223372036854775807'"},  // 2^63 after rounding
          {"9000p", 9000000000000000000, ""},
          {"1x", std::nullopt, "invalid suffix: 'x'"},
          {"1kbit", std::nullopt, "invalid suffix: 'kbit'"},
          {"1KBIT", std::nullopt, "invalid suffix: 'KBIT'"},  // too long: shown as written
          {"1KX", std::nullopt, "invalid suffix: 'kx'"},      // otherwise lower case
          {"1kib2", std::nullopt, "strconv.ParseFloat: parsing \"1kib2\": invalid syntax"},  // a digit after the unit
          {"1bb", std::nullopt, "invalid suffix: 'bb'"},
          {"1mbb", std::nullopt, "invalid suffix: 'mbb'"},
          {"1kk", std::nullopt, "invalid suffix: 'kk'"},
          {"k", std::nullopt, "invalid size: 'k'"},
          {"", std::nullopt, "invalid size: ''"},
          {"-5k", std::nullopt, "invalid size: '-5k'"},
          {"1e30", std::nullopt, "invalid size: '1e30'"},
          {"10000p", std::nullopt, "invalid size: '10000p'"},
          {"1..5k", std::nullopt, "strconv.ParseFloat: parsing \"1..5\": invalid syntax"},
          {"1e400", std::nullopt, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
          {"5  k", std::nullopt, "strconv.ParseFloat: parsing \"5 \": invalid syntax"},
          {"inf ", std::nullopt, "invalid size: 'inf '"},
      },
      ParseDataSize);
}

TEST(ScreenResolutionTest, Parse) {
  // The limit is inclusive, so 50000 passes and 50001 fails, with width reported apart from
  // height. The keywords are case-sensitive, and text after the height is ignored. 4294967296 is
  // 2^32, one past a 32-bit side, while the twenty-digit number does not even fit 64 bits and gets
  // a different message.
  ExpectParses<ScreenResolution>(
      {
          {"min", ScreenResolution{0, 0}, ""},
          {"max", ScreenResolution{50000, 50000}, ""},
          {"1920x1080", ScreenResolution{1920, 1080}, ""},
          {"50000x50000", ScreenResolution{50000, 50000}, ""},
          {" 640x 480 trailing", ScreenResolution{640, 480}, ""},
          {"50001x10", std::nullopt, "width greater than max: max=50000, actual=50001"},
          {"10x50001", std::nullopt, "height greater than max: max=50000, actual=50001"},
          {"1920*1080", std::nullopt, "invalid resolution format: input does not match format"},
          {"Max", std::nullopt, "invalid resolution format: expected integer"},
          {"1920", std::nullopt, "invalid resolution format: unexpected EOF"},
          {"1920x", std::nullopt, "invalid resolution format: EOF"},
          {"", std::nullopt, "invalid resolution format: EOF"},
          {"-1x5", std::nullopt, "invalid resolution format: expected integer"},
          {"4294967296x1", std::nullopt, "invalid resolution format: unsigned integer overflow on token 4294967296"},
          {"99999999999999999999x1", std::nullopt,
           "invalid resolution format: strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
      },
      ParseScreenResolution);
  // 50000 * 50000 is above the signed 32-bit maximum of 2147483647, so the area needs a wider
  // type.
  EXPECT_EQ(ParseScreenResolution("max")->Square(), 2500000000);
}

TEST(DurationTest, Parse) {
  // A unit is required except for zero, and parts add up: "1m30s" is 60 + 30 seconds. Both Unicode
  // spellings of the micro sign are accepted. 3000000h is about 1.08e19 ns, beyond the int64_t
  // maximum of about 9.22e18, so it is refused rather than wrapped.
  ExpectParses<Duration>(
      {
          {"0", 0ns, ""},
          {"-0", 0ns, ""},
          {"500ms", 500ms, ""},
          {"4s", 4s, ""},
          {"1m30s", 90s, ""},
          {"1h", 1h, ""},
          {"1.5h", 90min, ""},
          {"-1.5s", -1500ms, ""},
          {"+2us", 2us, ""},
          {"3\xC2\xB5s", 3us, ""},
          {"3\xCE\xBCs", 3us, ""},
          {".5s", 500ms, ""},
          {"1.s", 1s, ""},
          {"9223372036854775807ns", Duration(INT64_MAX), ""},
          {"-9223372036854775808ns", Duration(INT64_MIN), ""},
          {"30", std::nullopt, "time: missing unit in duration \"30\""},
          {"", std::nullopt, "time: invalid duration \"\""},
          {"s", std::nullopt, "time: invalid duration \"s\""},
          {".s", std::nullopt, "time: invalid duration \".s\""},
          {"1x", std::nullopt, "time: unknown unit \"x\" in duration \"1x\""},
          {"1sec", std::nullopt, "time: unknown unit \"sec\" in duration \"1sec\""},
          {"9223372036854775808ns", std::nullopt, "time: invalid duration \"9223372036854775808ns\""},
          {"3000000h", std::nullopt, "time: invalid duration \"3000000h\""},
          {"1\xFFs", std::nullopt, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      },
      ParseDuration);
}

TEST(DurationTest, FormatReadsBack) {
  // Below one second the formatter picks ns, µs or ms; from there on it uses hours, minutes and
  // seconds with trailing zeros cut. INT64_MIN is listed because its magnitude has no positive
  // int64_t counterpart.
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h + 2min + 500ms, "1h2m0.5s"},
      {-4s, "-4s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(FormatDuration(d), text);
    // Parsing the expected text, not the formatter's output, keeps the two checks independent.
    EXPECT_EQ(*ParseDuration(text), d) << text;
  }
}

TEST(GoQuoteTest, EscapesLikeGo) {
  EXPECT_EQ(GoQuote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Newline and tab have short escapes; other ASCII control bytes become \x with two digits.
  EXPECT_EQ(GoQuote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(GoQuote("\xC3\xA9"), "\"\xC3\xA9\"");  // printable runes stay
  // U+0085 is valid UTF-8 but a control character, so it is escaped as a code point. The lone 0xFF
  // below is not valid UTF-8 and is escaped as a byte.
  EXPECT_EQ(GoQuote("\xC2\x85"), "\"\\u0085\"");
  EXPECT_EQ(GoQuote("\xFF"), "\"\\xff\"");
}

}  // namespace
}  // namespace utils
