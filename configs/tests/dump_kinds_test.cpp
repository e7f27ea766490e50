/*
 * Checks that the kind and mode parsers accept exact spellings only and that each name function
 * undoes its parser.
 */
#include "configs/dump_kinds.h"

#include <gtest/gtest.h>

namespace tdump {
namespace {

TEST(MediaKindTest, ParsesExactNamesOnly) {
  struct Case {
    std::string_view text;
    std::optional<MediaKind> want;
  };
  const Case cases[] = {
      {"audio", MediaKind::kAudio}, {"video", MediaKind::kVideo},    {"screenSharing", MediaKind::kScreenSharing},
      {"Video", std::nullopt},      {"screensharing", std::nullopt}, {"", std::nullopt},
      {"audio ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaKind(c.text);
    if (c.want) {
      // The fatal check ends the test here, so the dereferences below never touch a failed result.
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(MediaKindName(*got), c.text);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().message(), "unknown kind: " + std::string(c.text));
    }
  }
}

TEST(DumpSettingsTest, ModesRoundTripAndRefuseOthers) {
  // Looping over the declared list means a newly added mode is covered without editing this test.
  for (auto name : kDumpModes) EXPECT_EQ(DumpModeName(*ParseDumpMode(name)), name);
  for (auto name : kWriteModes) EXPECT_EQ(WriteModeName(*ParseWriteMode(name)), name);
  EXPECT_FALSE(ParseDumpMode("PCAP"));
  EXPECT_FALSE(ParseWriteMode("S3"));
}

}  // namespace
}  // namespace tdump
