/*
 * Pins how small config values are read from text and validated. Tables pair each input with
 * either the expected value or the exact error text, so rewording a message in the parsers breaks
 * these tests. The address list cases also check what happens to the caller's existing list. The
 * last two tests cover plain yes-or-no validators, for the order of four resolutions and for
 * platform names.
 */
#include <gtest/gtest.h>

#include "configs/config.h"

namespace configs {
namespace {

TEST(SVCLayersTest, ParseToken) {
  struct Case {
    std::string token;
    // Empty when the token must be refused with exactly the text in error.
    std::optional<SVCLayers> want;
    std::string error;
  };
  const Case cases[] = {
      {"s2t1", SVCLayers{2, 1}, ""},
      {"L0T0", SVCLayers{0, 0}, ""},
      {"xx21", std::nullopt, "error atoi err=strconv.Atoi: parsing \"x\": invalid syntax"},  // 2nd char is read
      {"-2-1", SVCLayers{2, 1}, ""},  // 1st and 3rd are not examined
      {"s2t", std::nullopt, "invalid input string s2t"},
      {"s2t1x", std::nullopt, "invalid input string s2t1x"},
      {"", std::nullopt, "invalid input string "},
      {"s3t1", std::nullopt, "error set layers"},
      {"s1t3", std::nullopt, "error set layers"},
      {"sat1", std::nullopt, "error atoi err=strconv.Atoi: parsing \"a\": invalid syntax"},
      {"s1t+", std::nullopt, "error atoi err=strconv.Atoi: parsing \"+\": invalid syntax"},
      // A byte above ASCII is shown as the character of that code point.
      {"s\xE9t1", std::nullopt, "error atoi err=strconv.Atoi: parsing \"\xC3\xA9\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto got = ParseSVCLayers(c.token);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.token << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.token;
    } else {
      ASSERT_FALSE(got.ok()) << c.token;
      EXPECT_EQ(got.error().message(), c.error) << c.token;
    }
  }
}

TEST(GatewayAddressesTest, UnmarshalText) {
  struct Case {
    std::string json;
    // nullopt with an empty error is a success: JSON null clears the list, whereas [] yields a
    // list that is present but has no entries.
    std::optional<std::vector<GatewayAddress>> want;  // when error is empty
    std::string error;
  };
  const Case cases[] = {
      {R"([{"host":"a","port":1},{"host":"b","port":2}])", std::vector<GatewayAddress>{{"a", 1}, {"b", 2}}, ""},
      {R"([{"HoSt":"a","PORT":1,"other":true}])", std::vector<GatewayAddress>{{"a", 1}}, ""},
      {R"([{}])", std::vector<GatewayAddress>{{"", 0}}, ""},
      {"[]", std::vector<GatewayAddress>{}, ""},
      {"null", std::nullopt, ""},
      {R"({"host":"a"})", std::nullopt, "json: cannot unmarshal object into Go value of type configs.GatewayAddresses"},
      {R"([null])", std::nullopt, "json: gateway address 0 is null"},
      {R"(["a:1"])", std::nullopt, "json: cannot unmarshal string into Go value of type configs.GatewayAddress"},
      {R"([{"host":1}])", std::nullopt,
       "json: cannot unmarshal number 1 into Go struct field GatewayAddress.host of type string"},
      {R"([{"port":"80"}])", std::nullopt,
       "json: cannot unmarshal string into Go struct field GatewayAddress.port of type int"},
      {R"([{"port":80.5}])", std::nullopt,
       "json: cannot unmarshal number 80.5 into Go struct field GatewayAddress.port of type int"},
      {R"([{"port":18446744073709551615}])", std::nullopt,
       "json: cannot unmarshal number 18446744073709551615 into Go struct field GatewayAddress.port of type int"},
  };
  for (const auto& c : cases) {
    // Starting from a filled list shows both outcomes: success replaces the old entry instead of
    // appending to it, and failure leaves it alone.
    GatewayAddresses list = std::vector<GatewayAddress>{{"keep", 9}};
    auto err = UnmarshalText(c.json, &list);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.json << ": " << err.message();
      EXPECT_EQ(list, c.want) << c.json;
    } else {
      ASSERT_TRUE(err) << c.json;
      EXPECT_EQ(err.message(), c.error) << c.json;
      EXPECT_EQ(list, (GatewayAddresses{{{"keep", 9}}})) << "a failed read keeps the list: " << c.json;
    }
  }
  GatewayAddresses list;
  auto err = UnmarshalText("[{", &list);
  ASSERT_TRUE(err);
  // Only the prefix is compared, because the rest is the JSON library's own wording. Searching
  // backwards from position 0 can match only at the start.
  EXPECT_EQ(err.message().rfind("invalid JSON: ", 0), 0u) << err.message();
}

TEST(AutoInputQualityTest, AreasMustNotDecrease) {
  // In pixels, a is 230400, b is 921600, c is 2073600 and tall is 921600, the same as b despite
  // its other shape.
  const ScreenResolution a{640, 360}, b{1280, 720}, c{1920, 1080}, tall{360, 2560};
  // Equal neighbours pass, here b followed by b; only a drop is refused.
  EXPECT_TRUE(ValidateAutoInputQuality(a, b, b, c));
  EXPECT_TRUE(ValidateAutoInputQuality(b, b, b, b));
  // Fails at the second step, from 2073600 down to 921600, although the last value is as large as
  // the second.
  EXPECT_FALSE(ValidateAutoInputQuality(a, c, b, c));
  EXPECT_FALSE(ValidateAutoInputQuality(b, a, b, c));
  // The width shrinks from 1280 to 360 between b and tall, but the area stays at 921600.
  EXPECT_TRUE(ValidateAutoInputQuality(a, b, tall, tall));  // area, not the sides, counts
}

TEST(PlatformNameTest, ExactNames) {
  for (auto name : {"web", "mobile", "default"}) EXPECT_TRUE(ValidatePlatformName(name));
  // Names are matched without folding case or trimming, so "Web" and "web " are both refused.
  for (auto name : {"Web", "", "ios", "web "}) EXPECT_FALSE(ValidatePlatformName(name));
}

}  // namespace
}  // namespace configs
