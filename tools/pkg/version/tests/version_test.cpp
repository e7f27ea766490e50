/*
 * Checks how version texts are classed as prod or dev, compared and written as JSON. Most checks
 * start from NewServiceInfo, so they cover the parser together with the type it fills.
 */
#include "tools/pkg/version/version.h"

#include <gtest/gtest.h>

namespace version {
namespace {

TEST(NewServiceInfoTest, ReadsReleaseVersions) {
  struct Case {
    const char* raw;
    const char* stand;
    Version v;
  };
  // In "1.2.x.3.4.5" the x discards 1 and 2, and the run starts again at 3. "0.0.0" parses but
  // counts as no version, hence dev.
  const Case cases[] = {
      {"v1.2.3", "prod", {1, 2, 3}},
      {"1.2.3-rc1", "dev", {}},
      {"2024-05-17", "prod", {2024, 5, 17}},
      {"release-1-2-3", "prod", {1, 2, 3}},
      {"1.2.x.3.4.5", "prod", {3, 4, 5}},
      {"1.2.3.4", "prod", {1, 2, 3}},
      {"-1.+2.3", "prod", {-1, 2, 3}},
      {"0.0.0", "dev", {}},
      {"", "dev", {}},
      {"v", "dev", {}},
      {"1..2.3", "dev", {}},
      {"99999999999999999999.1.2", "dev", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    ServiceInfo info = NewServiceInfo(c.raw);
    EXPECT_EQ(info.Stand, c.stand);
    EXPECT_EQ(info.Version, c.v);
    EXPECT_EQ(info.RawVersion, c.raw);
  }
}

TEST(ServiceInfoTest, JSONKeepsMemberNamesAndOrder) {
  // The text is compared whole, so a change in member order fails as well.
  EXPECT_EQ(NewServiceInfo("v1.2.3").ToJSON().dump(),
            R"({"stand":"prod","version":{"Major":1,"Minor":2,"Patch":3},"rawVersion":"v1.2.3"})");
}

TEST(ServiceInfoTest, Comparisons) {
  ServiceInfo prod = NewServiceInfo("1.2.3");
  EXPECT_TRUE(prod.VersionLessThen({1, 3, 0}));
  EXPECT_FALSE(prod.VersionLessThen({1, 2, 3}));
  EXPECT_FALSE(prod.VersionLessThen({1, 2, 2}));
  EXPECT_TRUE(prod.VersionLessThen({2, 0, 0}));
  // Major decides first: 9 and 9 do not outweigh 0 against 1.
  EXPECT_FALSE(prod.VersionLessThen({0, 9, 9}));
  EXPECT_TRUE(NewServiceInfo("").VersionLessThen({1, 0, 0}));
  EXPECT_FALSE(NewServiceInfo("dev-build").VersionLessThen({1, 0, 0}));
  EXPECT_FALSE(prod.IsVersionChanged("1.2.3"));
  // Both texts parse to 1.2.3, but the raw text is what is compared.
  EXPECT_TRUE(prod.IsVersionChanged("v1.2.3"));
  EXPECT_EQ(prod.Version.String(), "1.2.3");
}

}  // namespace
}  // namespace version
