/*
 * Checks how a tile count, a screen size or a requested quality leads to one set of layer caps.
 * Helpers build the tables once as shared constants and wrap them in a platform config, which the
 * tests pass to the lookup functions or to a new holder. Whole tables are compared as shared
 * pointers, so a match means that very object was chosen, not one with equal contents. A null
 * expected pointer means that no table applies or that the switch must fail.
 */
#include "configs/svc_layers.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace configs {

// gtest finds this by argument-dependent lookup, so it stays in configs and not in the unnamed
// namespace below. The casts matter because uint8_t would be streamed as a character; {2, 1}
// prints as s2t1.
void PrintTo(const SVCLayers& l, std::ostream* os) { *os << "s" << int(l.sid) << "t" << int(l.tid); }

namespace {

// One cap per entry, each different, so a wrong band shows.
SVCLayersConfig DistinctTable() {
  SVCLayersConfig t;
  // Each pair is {sid, tid}. The nine fields use up all nine pairs with values 0 to 2, so a
  // further field could not get a distinct cap in that range.
  t.content = {0, 2};
  t.liveContent = {0, 1};
  t.liveSidePanelMode = {0, 0};
  t.liveOneTwoTile = {2, 2};
  t.liveThreeFourTile = {2, 1};
  t.liveFiveSixTile = {2, 0};
  t.liveSevenNineTile = {1, 2};
  t.liveTenSixteenTile = {1, 1};
  t.liveSeventeenMoreTile = {1, 0};
  return t;
}

std::shared_ptr<const SVCLayersConfig> Table(uint8_t sid) {
  auto t = std::make_shared<SVCLayersConfig>(DistinctTable());
  t->content.sid = sid;  // tells the tables apart
  return t;
}

const std::shared_ptr<const SVCLayersConfig> kLow = Table(0);
const std::shared_ptr<const SVCLayersConfig> kMedium = Table(1);
const std::shared_ptr<const SVCLayersConfig> kGood = Table(2);
// Equal in contents to kLow, since DistinctTable already has content.sid 0. Only the pointer
// separates the two, so comparisons must stay on pointers.
const std::shared_ptr<const SVCLayersConfig> kHigh = std::make_shared<SVCLayersConfig>(DistinctTable());

// Medium from 0x0 to 1280x720, good from 1280x720 to "max".
std::shared_ptr<const AutoQualityConfig> Bands() {
  auto a = std::make_shared<AutoQualityConfig>();
  // The shared edge belongs to the upper band, and area decides: 1279x720 is 920880 pixels and
  // falls in medium, while 1280x720 is 921600 and falls in good.
  a->medium = {{0, 0}, {1280, 720}};
  a->good = {{1280, 720}, {ScreenResolution::kMaxSide, ScreenResolution::kMaxSide}};
  return a;
}

// The values are positional and the four tables share one type, so swapping two of them would
// still compile.
SVCLayersFromServerToClientsConfig AllTables() { return {kLow, kMedium, kGood, kHigh, Bands()}; }

Platform PlatformWith(SVCLayersFromServerToClientsConfig tables) {
  Platform p;
  p.name = "web";
  p.svcLayersFromServerToClients = std::make_shared<const SVCLayersFromServerToClientsConfig>(std::move(tables));
  return p;
}

TEST(SVCLayersTablesTest, CapByTileCount) {
  const SVCLayersConfig t = DistinctTable();
  // The extremes show that counts are neither narrowed nor wrapped: anything up to 2, negatives
  // included, lands in the one-two band, and anything from 17 up in the last one.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t count;
    SVCLayers want;
  } cases[] = {
      {kMin, t.liveOneTwoTile}, {-1, t.liveOneTwoTile},        {0, t.liveOneTwoTile},
      {2, t.liveOneTwoTile},    {3, t.liveThreeFourTile},      {4, t.liveThreeFourTile},
      {5, t.liveFiveSixTile},   {6, t.liveFiveSixTile},        {7, t.liveSevenNineTile},
      {9, t.liveSevenNineTile}, {10, t.liveTenSixteenTile},    {16, t.liveTenSixteenTile},
      {17, t.liveSeventeenMoreTile}, {kMax, t.liveSeventeenMoreTile},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSpatialTemporalLayersVideoByCount(t, c.count), c.want) << c.count;
  }
  const auto [sid, tid] = GetSpatialTemporalLayersVideoByCount(t, 3);
  EXPECT_EQ(sid, 2);
  EXPECT_EQ(tid, 1);
}

TEST(SVCLayersTablesTest, AutoQualityByScreenArea) {
  constexpr uint32_t kMaxSide = ScreenResolution::kMaxSide;
  // Guards the width of the area product. Multiplied in 32 bits, kU32 * kU32 would wrap to 1 and
  // land in the medium band instead of outside both.
  constexpr uint32_t kU32 = std::numeric_limits<uint32_t>::max();
  const SVCLayersFromServerToClientsConfig all = AllTables();
  // The copy shares the tables, but clearing its pointer leaves the one in all untouched.
  SVCLayersFromServerToClientsConfig noGood = all;
  noGood.good = nullptr;
  SVCLayersFromServerToClientsConfig noAuto = all;
  noAuto.auto_ = nullptr;

  const struct {
    const char* what;
    const SVCLayersFromServerToClientsConfig* cfg;
    uint32_t width, height;
    std::shared_ptr<const SVCLayersConfig> want;
  } cases[] = {
      {"empty screen is in the medium band", &all, 0, 0, kMedium},
      {"just below the medium limit", &all, 1279, 720, kMedium},
      {"the medium limit opens the good band", &all, 1280, 720, kGood},
      {"same area, other shape", &all, 720, 1280, kGood},
      {"just below max", &all, kMaxSide, kMaxSide - 1, kGood},
      {"max is outside both bands", &all, kMaxSide, kMaxSide, nullptr},
      {"sides beyond max", &all, kU32, kU32, nullptr},
      {"good band without a good table", &noGood, 1920, 1080, nullptr},
      {"medium band without a good table", &noGood, 640, 480, kMedium},
      {"no auto section", &noAuto, 640, 480, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveAutoQuality(*c.cfg, c.width, c.height), c.want) << c.what;
  }
}

TEST(SVCLayersTablesTest, NewHolderStartsAtMedium) {
  auto holder = NewSVCLayersFromServerToClients(PlatformWith(AllTables()));
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  EXPECT_EQ((*holder)->GetSVCLayersConfig(), kMedium);

  // A platform without any tables and one that lacks just medium must fail with the same message,
  // even though the second still has low, good and high.
  Platform noSvc;
  noSvc.name = "web";
  SVCLayersFromServerToClientsConfig noMedium = AllTables();
  noMedium.medium = nullptr;
  for (const Platform& p : {noSvc, PlatformWith(noMedium)}) {
    auto failed = NewSVCLayersFromServerToClients(p);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "platform \"web\" has no medium svc layers table");
  }
}

TEST(SVCLayersTablesTest, SetQuality) {
  // Medium is needed to create the holder and low for the switch that precedes each case, so this
  // is the smallest config that gets as far as the quality under test.
  SVCLayersFromServerToClientsConfig onlyMedium;
  onlyMedium.medium = kMedium;
  onlyMedium.low = kLow;

  const struct {
    const char* what;
    SVCLayersFromServerToClientsConfig tables;
    // A plain int, so that numbers without an enumerator can be listed too.
    int quality;
    uint32_t width, height;
    std::shared_ptr<const SVCLayersConfig> want;  // nullptr: fails, low stays in force
  } cases[] = {
      {"high", AllTables(), sfu::High, 0, 0, kHigh},
      {"medium", AllTables(), sfu::Medium, 0, 0, kMedium},
      {"low", AllTables(), sfu::Low, 0, 0, kLow},
      {"good", AllTables(), sfu::Good, 0, 0, kGood},
      {"auto in the medium band", AllTables(), sfu::Auto, 1279, 720, kMedium},
      {"auto in the good band", AllTables(), sfu::Auto, 1280, 720, kGood},
      {"auto outside both bands", AllTables(), sfu::Auto, 50000, 50000, nullptr},
      {"auto without bands", onlyMedium, sfu::Auto, 640, 480, nullptr},
      {"high not configured", onlyMedium, sfu::High, 0, 0, nullptr},
      {"good not configured", onlyMedium, sfu::Good, 0, 0, nullptr},
      {"number the schema does not name", AllTables(), 5, 0, 0, nullptr},
      {"negative number", AllTables(), -1, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto holder = NewSVCLayersFromServerToClients(PlatformWith(c.tables));
    ASSERT_TRUE(holder.ok()) << c.what;
    // Move off medium first, so a failed switch shows it keeps what was in force.
    ASSERT_FALSE((*holder)->SetQuality(sfu::Low, 0, 0)) << c.what;
    const auto quality = static_cast<sfu::InputClientVideoQuality>(c.quality);
    const base::Error err = (*holder)->SetQuality(quality, c.width, c.height);
    if (c.want) {
      EXPECT_FALSE(err) << c.what << ": " << err.message();
      EXPECT_EQ((*holder)->GetSVCLayersConfig(), c.want) << c.what;
    } else {
      // Both the error's identity and its text are pinned, since callers may test for either.
      EXPECT_TRUE(err.Is(ErrQualityDoesntExist)) << c.what;
      EXPECT_EQ(err.message(), "quality doesn't exist") << c.what;
      EXPECT_EQ((*holder)->GetSVCLayersConfig(), kLow) << c.what;
    }
  }
}

}  // namespace
}  // namespace configs
