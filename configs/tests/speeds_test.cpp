/*
 * Checks how a client name leads to a platform entry and how the rates a client may send are
 * picked from two tables, one keyed by user count and one constant. Shared builders fill both
 * tables with distinct numbers, so a wrong expectation points at the entry or quality that was
 * read. The tests then go from platform choice through codec preferences to the rate queries, the
 * fallback when a table is missing, and the total outgoing speed. Expected values are written for
 * those builders, so changing a number there means changing the query cases as well.
 */
#include "configs/speeds.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace configs {

// GoogleTest finds this by argument-dependent lookup, so it has to stay outside the unnamed
// namespace below. Without it a failed comparison would not show the four rates in this readable
// form.
void PrintTo(const Qualities& q, std::ostream* os) {
  *os << "{no_simulcast " << q.noSimulcast.Value() << ", low " << q.low.Value() << ", medium " << q.medium.Value()
      << ", high " << q.high.Value() << "}";
}

// EXPECT_EQ on two Qualities needs this, and it too is found by argument-dependent lookup. A field
// added to Qualities must be added here, or differences in it go unnoticed.
bool operator==(const Qualities& a, const Qualities& b) {
  return a.noSimulcast == b.noSimulcast && a.low == b.low && a.medium == b.medium && a.high == b.high;
}

namespace {

VideoQuality Rates(int64_t def, int64_t good) { return {DataSize(def), DataSize(good)}; }

Qualities Q(int64_t noSimulcast, int64_t low, int64_t medium, int64_t high) {
  return {DataSize(noSimulcast), DataSize(low), DataSize(medium), DataSize(high)};
}

// Every entry has its own numbers so that a query reading the wrong entry or
// the wrong quality shows.
std::shared_ptr<const SpeedsFromClientDependUsersCount> CountTable() {
  // The last digit tells the quality, 0 for default and 1 for good, and the digit before it tells
  // the entry: 31 is the good rate of liveContent.
  auto t = std::make_shared<SpeedsFromClientDependUsersCount>();
  t->noListeners = Rates(10, 11);
  t->content = Rates(20, 21);
  t->liveContent = Rates(30, 31);
  t->liveOneToTwoUsers = Rates(40, 41);
  t->liveThreeToFourUsers = Rates(50, 51);
  t->liveFiveToSixUsers = Rates(60, 61);
  t->liveSevenAndMoreUsers = Rates(70, 71);
  return t;
}

std::shared_ptr<const SpeedsFromClientConstant> ConstantTable() {
  // Hundreds tell the entry, tens the quality and units the field, so 312 is liveContent, good,
  // medium. One live entry here stands against four live entries by user count in the other table.
  auto t = std::make_shared<SpeedsFromClientConstant>();
  t->noListeners = {Q(100, 101, 102, 103), Q(110, 111, 112, 113)};
  t->content = {Q(200, 201, 202, 203), Q(210, 211, 212, 213)};
  t->liveContent = {Q(300, 301, 302, 303), Q(310, 311, 312, 313)};
  t->live = {Q(400, 401, 402, 403), Q(410, 411, 412, 413)};
  return t;
}

SpeedsFromClient BothTables() { return {CountTable(), ConstantTable(), DataSize(64000)}; }

// Only the constant-speeds flag is set, leaving the codec entries absent, so tests can switch
// table mode without touching codec preferences.
sfu::PrefferedCodecs ConstantPrefs() {
  sfu::PrefferedCodecs prefs;
  prefs.set_isuseconstantspeeds(true);
  return prefs;
}

TEST(PlatformTest, NameFromClientName) {
  const struct {
    int client;
    std::string_view want;
  } cases[] = {
      {signalling::UNKNOWN, "default"}, {signalling::SIP_DEVICE, "default"}, {signalling::SIP_PSTN, "default"},
      {signalling::WEB, "web"},         {signalling::IOS, "mobile"},         {signalling::ANDROID, "mobile"},
      {6, "default"},                   {-1, "default"},  // numbers a peer may send beyond the schema
  };
  for (const auto& c : cases) {
    // The cast lets the table hold plain integers, including ones without an enumerator, and
    // printing the integer identifies the failing case.
    EXPECT_EQ(PlatformNameFromProto(static_cast<signalling::ClientName>(c.client)), c.want) << c.client;
  }
}

TEST(PlatformTest, ChooseByName) {
  const auto make = [](std::string name) {
    auto p = std::make_shared<Platform>();
    p->name = std::move(name);
    // Converting to a pointer to const here gives the single entries and the lists the same type,
    // so they can be compared directly.
    return std::shared_ptr<const Platform>(p);
  };
  const auto firstDefault = make("default");
  const auto web = make("Web");
  const auto lastDefault = make("DEFAULT");
  const auto mobile = make("mobile");
  // Two defaults with different casing show which one wins, and the null entry between them must
  // be skipped rather than dereferenced.
  const std::vector<std::shared_ptr<const Platform>> all = {firstDefault, web, nullptr, lastDefault, mobile};
  const std::vector<std::shared_ptr<const Platform>> noDefault = {web, mobile};

  const struct {
    const char* what;
    // Null stands for the empty list declared below.
    const std::vector<std::shared_ptr<const Platform>>* list;
    std::string_view name;
    std::shared_ptr<const Platform> want;
  } cases[] = {
      {"match wins over an earlier default, case ignored", &all, "web", web},
      {"match after the last default", &all, "mobile", mobile},
      {"default itself is the last default", &all, "default", lastDefault},
      {"no match falls back to the last default", &all, "sip", lastDefault},
      {"no match and no default", &noDefault, "default", nullptr},
      {"empty list", nullptr, "web", nullptr},
  };
  const std::vector<std::shared_ptr<const Platform>> empty;
  for (const auto& c : cases) {
    // Comparing shared pointers compares identity, not names, which is what tells firstDefault
    // from lastDefault.
    EXPECT_EQ(ChoosePlatform(c.list ? *c.list : empty, c.name), c.want) << c.what;
  }
  // The join path: client name to platform name to entry.
  EXPECT_EQ(ChoosePlatform(all, PlatformNameFromProto(signalling::IOS)), mobile);
  // 42 has no platform of its own, so it maps to "default" and from there to the last default
  // entry.
  EXPECT_EQ(ChoosePlatform(all, PlatformNameFromProto(static_cast<signalling::ClientName>(42))), lastDefault);
}

TEST(LumoSpeedsTest, CodecPreferences) {
  {
    // Null preferences must give empty codecs and user-count mode. The two qualities differ so
    // that swapping the constructor's video and content arguments would show.
    LumoSpeedsFromClient speeds(BothTables(), sfu::GOOD, sfu::DEFAULT, nullptr);
    EXPECT_EQ(speeds.VideoCodec().Codec, "");
    EXPECT_FALSE(speeds.VideoCodec().SVC.IsEnabled);
    EXPECT_FALSE(speeds.VideoCodec().Simulcast.IsEnabled);
    EXPECT_EQ(speeds.ScreenSharingCodec().Codec, "");
    EXPECT_FALSE(speeds.IsUseConstantSpeeds());
    EXPECT_EQ(speeds.VideoQuality(), sfu::GOOD);
    EXPECT_EQ(speeds.ContentQuality(), sfu::DEFAULT);
    EXPECT_EQ(speeds.Audio(), DataSize(64000));
  }
  // Only the video entry is filled in, so the checks at the end can tell an absent screen sharing
  // entry from a copied one.
  sfu::PrefferedCodecs prefs = ConstantPrefs();
  auto* video = prefs.mutable_video();
  video->set_codec("VP9");
  video->set_issvcenabled(true);
  video->set_svcprofile("L3T3_KEY");
  video->set_svclowbitrateprofile("L1T3");
  video->set_issimulcastenabled(true);
  auto speeds = NewLumoSpeedsFromClient(BothTables(), sfu::DEFAULT, sfu::GOOD, &prefs);
  EXPECT_TRUE(speeds->IsUseConstantSpeeds());
  EXPECT_EQ(speeds->VideoCodec().Codec, "VP9");
  EXPECT_TRUE(speeds->VideoCodec().SVC.IsEnabled);
  EXPECT_EQ(speeds->VideoCodec().SVC.Profile, "L3T3_KEY");
  EXPECT_EQ(speeds->VideoCodec().SVC.LowBitrateProfile, "L1T3");
  EXPECT_TRUE(speeds->VideoCodec().Simulcast.IsEnabled);
  // An absent entry leaves its preference empty.
  EXPECT_EQ(speeds->ScreenSharingCodec().Codec, "");
  EXPECT_FALSE(speeds->ScreenSharingCodec().SVC.IsEnabled);
}

// Every rate query in both table modes, at each combination of the two
// qualities (set through the setters; 7 is a number the schema does not name).
TEST(LumoSpeedsTest, RateQueries) {
  // Names which setting moves a query: the video quality, the content quality, or neither for the
  // queries that answer with the good rates regardless.
  enum Follows { kCamera, kScreen, kAlwaysGood };
  using Query = Qualities (LumoSpeedsFromClient::*)() const;
  const struct {
    const char* name;
    Query query;
    Follows follows;
    VideoQuality count;  // count-mode default and good rates
    // Holds a copy of the entry. Each ConstantTable() call builds a new table, so expectations
    // match the tested object by value and not by sharing it.
    VideoQualitySimulcast constant;
  } queries[] = {
      {"Content", &LumoSpeedsFromClient::Content, kScreen, Rates(20, 21), ConstantTable()->content},
      {"MaxContent", &LumoSpeedsFromClient::MaxContent, kAlwaysGood, Rates(20, 21), ConstantTable()->content},
      {"LiveContent", &LumoSpeedsFromClient::LiveContent, kCamera, Rates(30, 31), ConstantTable()->liveContent},
      {"MaxLiveContent", &LumoSpeedsFromClient::MaxLiveContent, kAlwaysGood, Rates(30, 31),
       ConstantTable()->liveContent},
      {"Live1to2Users", &LumoSpeedsFromClient::Live1to2Users, kCamera, Rates(40, 41), ConstantTable()->live},
      {"Live3to4Users", &LumoSpeedsFromClient::Live3to4Users, kCamera, Rates(50, 51), ConstantTable()->live},
      {"Live5to6Users", &LumoSpeedsFromClient::Live5to6Users, kCamera, Rates(60, 61), ConstantTable()->live},
      {"Live7Users", &LumoSpeedsFromClient::Live7Users, kCamera, Rates(70, 71), ConstantTable()->live},
      {"LiveNoWatchersSpeed", &LumoSpeedsFromClient::LiveNoWatchersSpeed, kCamera, Rates(10, 11),
       ConstantTable()->noListeners},
  };
  const struct {
    // The mixed pairs {1, 0} and {0, 1} expose a query that follows the wrong setting, which equal
    // pairs could not. Only 1 counts as good, so 7 is expected to give the default rates.
    int camera, screen;
  } qualities[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {7, 7}};
  const sfu::PrefferedCodecs constantPrefs = ConstantPrefs();

  for (const bool constant : {false, true}) {
    // Both tables are present, so the mode depends on the preferences alone and no fallback can
    // hide a mistake. Starting at default for both qualities leaves every change to the setters.
    LumoSpeedsFromClient speeds(BothTables(), sfu::DEFAULT, sfu::DEFAULT, constant ? &constantPrefs : nullptr);
    ASSERT_EQ(speeds.IsUseConstantSpeeds(), constant);
    for (const auto& q : qualities) {
      speeds.SetVideoQuality(static_cast<sfu::VideoQuality>(q.camera));
      speeds.SetContentQuality(static_cast<sfu::VideoQuality>(q.screen));
      ASSERT_EQ(speeds.VideoQuality(), q.camera);
      ASSERT_EQ(speeds.ContentQuality(), q.screen);
      for (const auto& c : queries) {
        const bool good = c.follows == kAlwaysGood || (c.follows == kCamera ? q.camera : q.screen) == 1;
        // Count mode has a single rate per quality, expected in noSimulcast with the other fields
        // zero. With camera 0 and screen 1, Content gives Q(21, 0, 0, 0) in count mode and Q(210,
        // 211, 212, 213) in constant mode, while LiveContent stays at its default rates.
        const Qualities want =
            constant ? (good ? c.constant.good : c.constant.default_) : Q(good ? c.count.good : c.count.default_, 0, 0, 0);
        const Qualities got = (speeds.*c.query)();
        EXPECT_EQ(got, want) << c.name << (constant ? " constant" : " count") << " camera=" << q.camera
                             << " screen=" << q.screen;
        if (!constant) {
          // The sum equals noSimulcast only if the three simulcast fields add nothing, so callers
          // that sum all fields get the plain rate in count mode.
          EXPECT_EQ(got.SumAll(), got.noSimulcast) << c.name;
        }
      }
    }
  }
}

// Neither table is required by validation; a missing one must not be read.
TEST(LumoSpeedsTest, MissingTableAnswersFromTheOther) {
  const sfu::PrefferedCodecs constantPrefs = ConstantPrefs();
  const struct {
    const char* what;
    SpeedsFromClient tables;
    bool askConstant;
    // The mode reported after construction, which may differ from the one asked for: it moves to
    // the table that exists, and stays as asked when neither does.
    bool wantConstant;
    Qualities wantLive;  // Live1to2Users at the default quality
  } cases[] = {
      {"constant asked, only count table", {CountTable(), nullptr, DataSize(5)}, true, false, Q(40, 0, 0, 0)},
      {"count asked, only constant table", {nullptr, ConstantTable(), DataSize(5)}, false, true,
       Q(400, 401, 402, 403)},
      {"no table at all", {nullptr, nullptr, DataSize(5)}, false, false, Q(0, 0, 0, 0)},
      {"no table at all, constant asked", {nullptr, nullptr, DataSize(5)}, true, true, Q(0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    LumoSpeedsFromClient speeds(c.tables, sfu::DEFAULT, sfu::DEFAULT, c.askConstant ? &constantPrefs : nullptr);
    EXPECT_EQ(speeds.IsUseConstantSpeeds(), c.wantConstant) << c.what;
    // With no table the answer is all zeros, not a crash. The count-mode fallback gives Q(40, 0,
    // 0, 0), the default rate of the one-to-two-users entry.
    EXPECT_EQ(speeds.Live1to2Users(), c.wantLive) << c.what;
  }
  // With both tables missing, the total is just the third member of the tables, here 5.
  LumoSpeedsFromClient none({nullptr, nullptr, DataSize(5)}, sfu::GOOD, sfu::GOOD, nullptr);
  EXPECT_EQ(none.MaxOutSpeed(), 5.0f);
}

TEST(LumoSpeedsTest, MaxOutSpeed) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The default rates 1 and 2 are decoys: a total built from them instead of the good rates would
  // miss the expected value.
  const auto count = [](int64_t liveContentGood, int64_t contentGood) {
    auto t = std::make_shared<SpeedsFromClientDependUsersCount>();
    t->liveContent = Rates(1, liveContentGood);
    t->content = Rates(2, contentGood);
    return std::shared_ptr<const SpeedsFromClientDependUsersCount>(t);
  };
  // Only no_simulcast of the good records counts in constant mode.
  auto constantTable = std::make_shared<SpeedsFromClientConstant>();
  // The 1000s would swell the total if any simulcast field were added in, and the first record
  // would shrink it if default rates were used.
  constantTable->liveContent = {Q(1, 1, 1, 1), Q(10, 1000, 1000, 1000)};
  constantTable->content = {Q(2, 2, 2, 2), Q(20, 1000, 1000, 1000)};
  const sfu::PrefferedCodecs constantPrefs = ConstantPrefs();

  const struct {
    const char* what;
    SpeedsFromClient tables;
    const sfu::PrefferedCodecs* prefs;
    // Both 515 cases fit 49 × 10 for live content, plus 20 for content, plus 5. The rounding case
    // has only content, 16777217, which lies halfway between two floats and goes to the even one,
    // 16777216. In the last case 49 × (kMax / 2) exceeds 64 bits, so the sum must stop at kMax
    // instead of wrapping.
    float want;
  } cases[] = {
      {"count mode", {count(10, 20), nullptr, DataSize(5)}, nullptr, 515.0f},
      {"constant mode", {nullptr, constantTable, DataSize(5)}, &constantPrefs, 515.0f},
      {"rounds to the nearest float", {count(0, 16777217), nullptr, DataSize(0)}, nullptr, 16777216.0f},
      {"saturates past 64 bits", {count(kMax / 2, 0), nullptr, DataSize(0)}, nullptr, static_cast<float>(kMax)},
  };
  for (const auto& c : cases) {
    // The qualities asked for play no part.
    LumoSpeedsFromClient speeds(c.tables, sfu::DEFAULT, sfu::DEFAULT, c.prefs);
    // Exact float equality is intended, since the rounding and saturation cases each name one
    // particular float.
    EXPECT_EQ(speeds.MaxOutSpeed(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace configs
