#include "internal/pkg/lumowebrtc/tiles/tiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"

namespace tiles {
namespace {

using videoService::RidHigh;
using videoService::RidIndex;
using videoService::RidLow;
using videoService::RidMedium;
using videoService::SenderPriorityHigh;
using videoService::SenderPriorityNormal;
using videoService::SenderVideo;
using videoService::TranscieverTypeContent;
using videoService::testing::Simulcast;
using videoService::testing::SourceFixture;
using videoService::testing::SubscriberFixture;

// Every entry distinct where it matters, so a limit names the entry it came from.
std::shared_ptr<configs::SVCLayersConfig> Table(uint8_t base) {
  auto t = std::make_shared<configs::SVCLayersConfig>();
  t->content = {2, 2};
  t->liveContent = {1, 0};
  t->liveSidePanelMode = {0, 1};
  t->liveOneTwoTile = {2, static_cast<uint8_t>(base)};
  t->liveThreeFourTile = {2, 1};
  t->liveFiveSixTile = {1, 2};
  t->liveSevenNineTile = {1, 1};
  t->liveTenSixteenTile = {1, 0};
  t->liveSeventeenMoreTile = {0, 0};
  return t;
}

std::shared_ptr<configs::SVCLayersFromServerToClients> Layers() {
  auto cfg = std::make_shared<configs::SVCLayersFromServerToClientsConfig>();
  cfg->medium = Table(2);
  cfg->good = Table(0);
  auto autoCfg = std::make_shared<configs::AutoQualityConfig>();
  autoCfg->medium = {{0, 0}, {1280, 720}};
  autoCfg->good = {{1280, 720}, {1920, 1080}};
  cfg->auto_ = autoCfg;
  configs::Platform platform;
  platform.svcLayersFromServerToClients = cfg;
  auto holder = configs::NewSVCLayersFromServerToClients(platform);
  EXPECT_TRUE(holder.ok());
  return *holder;
}

// What one sender was limited to.
struct Limits {
  std::optional<svc::Layer> layers;
  videoService::SenderPriority priority;
  RidIndex maxRid;
  friend bool operator==(const Limits&, const Limits&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Limits& l) {
    if (l.layers) {
      os << "layers " << int(l.layers->Sid) << "/" << int(l.layers->Tid);
    } else {
      os << "no layers";
    }
    return os << " priority " << int(l.priority) << " max rid " << l.maxRid;
  }
};
Limits Of(SenderVideo& s) {
  return {s.MaxSVCLayers(), s.Priority(), s.Selector().MaxRid()};
}
Limits L(uint8_t sid, uint8_t tid, videoService::SenderPriority p, RidIndex rid) { return {svc::Layer{sid, tid}, p, rid}; }

// A session with some publishers' camera senders and one screen-share sender,
// each on its own simulcast source, and the tile callback's calls.
struct Session {
  explicit Session(int64_t maxTiles, int publishers = 3) {
    for (int i = 0; i < publishers; ++i) {
      sources.push_back(std::make_unique<Simulcast>("pub" + std::to_string(i), true));
      subs.push_back(std::make_unique<SubscriberFixture>(*sources.back()->clock, sources.back()->config,
                                                         0x5000 + i));
      EXPECT_FALSE(sources.back()->source->AddSender(subs.back()->sender));
      map->SetSender("cam" + std::to_string(i), subs.back()->sender);
    }
    content = std::make_unique<SubscriberFixture>(*sources[0]->clock, sources[0]->config, 0x6000, std::nullopt,
                                                  TranscieverTypeContent);
    map->SetSender("content", content->sender);
    tiles = NewTiles(maxTiles, layers, map, evState, logger::Logger::ForTest(log));
    tiles->OnTilesUpdate([this](TileMode m) { calls.push_back(std::string(m)); });
  }
  ~Session() {
    // Senders first: a source and its senders refer to each other until then.
    content.reset();
    subs.clear();
    sources.clear();
  }
  SenderVideo& Cam(size_t i) { return *subs[i]->sender; }
  // Switches a camera sender's forwarded encoding to rid.
  void SwitchTo(size_t i, RidIndex rid) {
    ASSERT_TRUE(Cam(i).SetRID(rid));
    sources[i]->Push(rid, true);
    ASSERT_EQ(Cam(i).ActiveRID(), rid);
  }

  std::shared_ptr<tools::EventState> evState = tools::NewEventState();
  std::shared_ptr<configs::SVCLayersFromServerToClients> layers = Layers();
  std::shared_ptr<videoService::SendersVideoMap> map = std::make_shared<videoService::SendersVideoMap>();
  std::shared_ptr<logger::MemorySink> log = std::make_shared<logger::MemorySink>();
  std::vector<std::unique_ptr<Simulcast>> sources;
  std::vector<std::unique_ptr<SubscriberFixture>> subs;
  std::unique_ptr<SubscriberFixture> content;
  std::shared_ptr<Tiles> tiles;
  std::vector<std::string> calls;
};

const Limits kUntouched = {svc::Layer{2, 2}, SenderPriorityHigh, RidHigh};

TEST(Tiles, MosaicFollowsTheParticipantCountUpToItsMaximum) {
  Session s(5);
  // At creation the event has no participants yet: 0 equals the reset count,
  // so nothing was applied.
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(s.tiles->Mode(), TileModeMosaic);

  struct Step {
    int32_t users;
    bool called;
    Limits camera;
  };
  const std::vector<Step> steps = {
      {3, true, L(2, 1, SenderPriorityNormal, 2)},
      {4, true, L(2, 1, SenderPriorityNormal, 2)},  // same entry, new count
      {5, true, L(1, 2, SenderPriorityNormal, 1)},
      {6, false, L(1, 2, SenderPriorityNormal, 1)},  // capped at 5: nothing to do
      {2, true, L(2, 2, SenderPriorityNormal, 2)},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.users);
    s.calls.clear();
    s.evState->UpdateState(st.users, false);
    s.tiles->UpdateEventState(false);
    EXPECT_EQ(s.calls, st.called ? std::vector<std::string>{"mosaic"} : std::vector<std::string>{});
    for (size_t i = 0; i < s.subs.size(); ++i) EXPECT_EQ(Of(s.Cam(i)), st.camera) << i;
    // The screen share keeps its own limits in a mosaic.
    EXPECT_EQ(Of(*s.content->sender), kUntouched);
  }
}

TEST(Tiles, ControlRequests) {
  Session s(9);
  s.evState->UpdateState(4, false);
  s.evState->SetCurrentVAD("speaker");
  s.tiles->UpdateEventState(true);
  ASSERT_EQ(Of(s.Cam(0)), L(2, 1, SenderPriorityNormal, 2));

  // No record: no answer, no error, nothing applied.
  s.calls.clear();
  auto none = s.tiles->SetModeFromProto(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(s.calls.empty());

  struct Case {
    std::string name;
    int mode;
    std::optional<int32_t> maxTiles;
    std::string error;  // empty: success
    std::vector<std::string> calls;
    Limits camera;
    TileMode after;
  };
  const std::vector<Case> cases = {
      {"spotlight is a mosaic of two", sfu::SPOTLIGHT, {}, "", {"mosaic"}, L(2, 2, SenderPriorityNormal, 2),
       TileModeMosaic},
      {"a mosaic of three", sfu::MOSAIC, 3, "", {"mosaic"}, L(2, 1, SenderPriorityNormal, 2), TileModeMosaic},
      // The count becomes 0, the value just reset: nothing is applied.
      {"a mosaic without parameters", sfu::MOSAIC, {}, "", {}, L(2, 1, SenderPriorityNormal, 2), TileModeMosaic},
      {"an unknown mode changes nothing", 7, {}, "unknown tile mode 7", {}, L(2, 1, SenderPriorityNormal, 2),
       TileModeMosaic},
      // Without big tiles every camera with a source is small.
      {"side panel", sfu::SIDEPANEL, {}, "", {"side_panel"}, L(0, 1, SenderPriorityNormal, 0), TileModeSidePanel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.calls.clear();
    sfu::TilesParams p;
    p.set_mode(static_cast<sfu::TileMode>(c.mode));
    if (c.maxTiles) p.mutable_mosaicparams()->set_maxtilescount(*c.maxTiles);
    auto r = s.tiles->SetModeFromProto(&p);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->lastvadsessionid(), "speaker");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(Of(s.Cam(0)), c.camera);
    EXPECT_EQ(s.tiles->Mode(), c.after);
  }
}

TEST(Tiles, ScreenSharingOverridesTheSelectionUntilTheContentGoesOff) {
  Session s(9);
  s.evState->UpdateState(3, true);
  s.tiles->UpdateEventState(false);
  EXPECT_EQ(s.tiles->Mode(), TileModeScreenSharing);
  EXPECT_EQ(s.calls, std::vector<std::string>{"screensharing"});
  EXPECT_EQ(Of(*s.content->sender), L(2, 2, SenderPriorityHigh, 2));
  for (size_t i = 0; i < s.subs.size(); ++i) EXPECT_EQ(Of(s.Cam(i)), L(1, 0, SenderPriorityNormal, RidLow)) << i;

  // A selection meanwhile waits; so do the big tiles the client sends.
  s.calls.clear();
  sfu::TilesParams p;
  p.set_mode(sfu::SIDEPANEL);
  ASSERT_TRUE(s.tiles->SetModeFromProto(&p).ok());
  EXPECT_EQ(s.tiles->Mode(), TileModeScreenSharing);
  EXPECT_TRUE(s.calls.empty());
  s.tiles->SetBigTiles({{"pub1"}});
  EXPECT_EQ(s.calls, std::vector<std::string>{"screensharing"});  // re-applied as screen sharing
  EXPECT_EQ(Of(s.Cam(1)), L(1, 0, SenderPriorityNormal, RidLow));

  // Content off: the side panel takes effect with those big tiles.
  s.calls.clear();
  s.evState->UpdateState(3, false);
  s.tiles->UpdateEventState(false);
  EXPECT_EQ(s.tiles->Mode(), TileModeSidePanel);
  EXPECT_EQ(s.calls, std::vector<std::string>{"side_panel"});
  EXPECT_EQ(Of(s.Cam(1)), L(2, 2, SenderPriorityHigh, 2));
  EXPECT_EQ(Of(s.Cam(0)), L(0, 1, SenderPriorityNormal, 0));
  // An unchanged state in the side panel applies nothing.
  s.calls.clear();
  s.tiles->UpdateEventState(false);
  EXPECT_TRUE(s.calls.empty());

  // Content on again and off: the big tiles were cleared on the way to
  // screen sharing, so pub1 is small now.
  s.evState->UpdateState(3, true);
  s.tiles->UpdateEventState(false);
  s.evState->UpdateState(3, false);
  s.tiles->UpdateEventState(false);
  EXPECT_EQ(s.tiles->Mode(), TileModeSidePanel);
  EXPECT_EQ(Of(s.Cam(1)), L(0, 1, SenderPriorityNormal, 0));
}

TEST(Tiles, NewBigTilesStartAtTheLevelOfTheLeastPreviousBigTile) {
  Session s(9, 3);
  // An SVC-only publisher (one VP9 encoding) beside the three simulcast ones.
  SourceFixture vp9("pub3", true);
  auto track = vp9.Start("", 0x900, "video/VP9");
  SubscriberFixture svcSub(*vp9.clock, vp9.config, 0x5003);
  ASSERT_FALSE(vp9.source->AddSender(svcSub.sender));
  s.map->SetSender("cam3", svcSub.sender);
  sfu::TilesParams p;
  p.set_mode(sfu::SIDEPANEL);
  ASSERT_TRUE(s.tiles->SetModeFromProto(&p).ok());

  s.tiles->SetBigTiles({{"pub0", "pub1"}});
  EXPECT_EQ(Of(s.Cam(0)), L(2, 2, SenderPriorityHigh, 2));
  EXPECT_EQ(Of(s.Cam(2)), L(0, 1, SenderPriorityNormal, 0));
  // pub0 forwards high, pub1 medium, pub2 low; the VP9 one its spatial layer 0.
  s.SwitchTo(0, RidHigh);
  s.SwitchTo(1, RidMedium);
  s.SwitchTo(2, RidLow);
  auto key = videoService::testing::Rtp{.seq = 1, .ts = 90, .ssrc = 0x900}.Packet(
      videoService::testing::Vp9().Key().Layer(0, 0).Payload());
  track->OnPacket(key, false);
  ASSERT_EQ(svcSub.sender->Activelayer(), (svc::Layer{0, 1}));

  // pub2 and pub3 become big: floor = min(2 of the 1-2 entry, 2, 1) = 1.
  s.calls.clear();
  s.tiles->SetBigTiles({{"pub2", "pub3"}});
  EXPECT_EQ(s.calls, std::vector<std::string>{"side_panel"});
  EXPECT_EQ(Of(s.Cam(2)), L(2, 2, SenderPriorityHigh, 2));
  EXPECT_EQ(s.Cam(2).Selector().TargetRID(), RidMedium);
  EXPECT_EQ(svcSub.sender->Activelayer(), (svc::Layer{1, 2}));
  // The previous big tiles are small now.
  EXPECT_EQ(Of(s.Cam(0)), L(0, 1, SenderPriorityNormal, 0));
  EXPECT_EQ(Of(s.Cam(1)), L(0, 1, SenderPriorityNormal, 0));

  // An empty list makes every camera small and lifts nothing.
  s.tiles->SetBigTiles({});
  for (size_t i = 0; i < s.subs.size(); ++i) EXPECT_EQ(Of(s.Cam(i)), L(0, 1, SenderPriorityNormal, 0)) << i;
  EXPECT_EQ(Of(*svcSub.sender), L(0, 1, SenderPriorityNormal, 0));
}

TEST(Tiles, InputQualitySwitchesTheTable) {
  Session s(9);
  s.evState->UpdateState(2, false);
  s.tiles->UpdateEventState(true);
  ASSERT_EQ(Of(s.Cam(0)), L(2, 2, SenderPriorityNormal, 2));

  struct Case {
    std::string name;
    sfu::InputClientVideoQuality quality;
    uint32_t width, height;
    std::string error;
    uint8_t tid;  // the 1-2 entry's temporal layer after the call
    bool warned;
  };
  const std::vector<Case> cases = {
      {"good", sfu::Good, 0, 0, "", 0, false},
      {"auto without a screen is medium", sfu::Auto, 0, 0, "", 2, true},
      {"auto by area", sfu::Auto, 1920, 1000, "", 0, false},
      {"auto outside both bands", sfu::Auto, 4000, 3000, "quality doesn't exist", 0, false},
      {"an unconfigured table", sfu::High, 0, 0, "quality doesn't exist", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.calls.clear();
    s.log->Clear();
    base::Error err = s.tiles->UpdateSVCLayersQuality(c.quality, c.width, c.height);
    EXPECT_EQ(err.message(), c.error);
    // A failure changes nothing and applies nothing.
    EXPECT_EQ(s.calls.size(), c.error.empty() ? 1u : 0u);
    EXPECT_EQ(Of(s.Cam(0)), L(2, c.tid, SenderPriorityNormal, 2));
    EXPECT_EQ(s.log->Text().find("trying to set auto input quality without screen params, reset to medium") != std::string::npos,
              c.warned);
  }
}

}  // namespace
}  // namespace tiles
