/*
 * Sends synthetic VP8 and VP9 packets one at a time through a LayerSelector and checks which are
 * forwarded, how the RTP marker changes and when a key frame is requested. A target is refused
 * until a packet has set the codec, so the switching tests send one first. The steps of a test
 * share one selector and their order matters, because a packet can move the layer by which the
 * next one is judged. The last tests cover the search for the next layer up or down in a matrix of
 * per-layer values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/svc/layer_selector.h"
#include "pkg/svc/tests/rtp_fixtures.h"

namespace svc {
namespace {

using testing::Bytes;

// One packet through the selector and what must come out of it.
struct Step {
  std::string name;
  Bytes payload;
  bool marker_in;
  bool selected;
  // Compared only when the packet is selected; in a step that drops the packet the value has no
  // effect.
  bool marker_out;
};

class LayerSelectorTest : public ::testing::Test {
 protected:
  LayerSelectorTest()
      : selector_([this] {
          ++key_frame_requests_;
          return base::Error();
        }, clock_) {}

  // Returns whether the packet was forwarded. Select receives the header and may change its
  // marker, so the marker is copied out after the call.
  bool Run(const Bytes& payload, Codec codec, bool marker = false, bool* marker_out = nullptr) {
    testing::Rtp r;
    r.marker = marker;
    auto p = r.Packet(payload);
    auto u = NewUnmarshalledPacket(p.payload, codec);
    EXPECT_TRUE(u.ok()) << u.error().message();
    auto sel = selector_.Select(p.header, &*u);
    EXPECT_TRUE(sel.ok()) << sel.error().message();
    if (marker_out) *marker_out = p.header.marker;
    return sel.ok() && *sel;
  }

  void RunSteps(Codec codec, const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      bool marker = false;
      EXPECT_EQ(Run(s.payload, codec, s.marker_in, &marker), s.selected);
      if (s.selected) {
        EXPECT_EQ(marker, s.marker_out);
      }
    }
  }

  static Bytes Vp8Tid(uint8_t tid) { return testing::Vp8().Tid(tid).Payload(); }
  static Bytes Vp9(uint8_t sid, uint8_t tid, std::string_view flags) {
    return testing::Vp9().Layer(sid, tid).Flags(flags).Payload();
  }

  // The clock and the counter are declared before selector_, so they exist when the selector is
  // built and outlive it.
  base::ManualClock clock_;
  int key_frame_requests_ = 0;
  LayerSelector selector_;
};

TEST_F(LayerSelectorTest, Vp8DownSwitchWaitsForTheEndOfAFrame) {
  ASSERT_TRUE(Run(Vp8Tid(2), Codec::VP8));
  ASSERT_TRUE(*selector_.SetLayer({0, 0}));
  // The new target is reported at once, while packets are still forwarded up to layer 2 until one
  // with the marker ends the frame.
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{0, 0}));
  RunSteps(Codec::VP8, {
                           {"layer 2 still passes", Vp8Tid(2), false, true, false},
                           {"layer 1 still passes", Vp8Tid(1), false, true, false},
                           {"last packet of the frame, judged before the switch", Vp8Tid(1), true, true, true},
                           {"layer 1 now dropped", Vp8Tid(1), false, false, false},
                           {"layer 2 now dropped", Vp8Tid(2), true, false, false},
                           {"base layer passes", Vp8Tid(0), true, true, true},
                           {"packets without TID pass", testing::Vp8().Payload(), false, true, false},
                       });
}

TEST_F(LayerSelectorTest, TargetsChangedFromAnotherThreadWhilePacketsFlow) {
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8));
  ASSERT_TRUE(*selector_.SetLayer({0, 1}));
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8, true));  // down from 2 at the end of the frame
  std::atomic<bool> stop{false};
  // Nothing up to the join may use a fatal assertion: returning with a joinable thread would
  // terminate the process. Run uses only EXPECT, which carries on.
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)selector_.SetLayer({0, static_cast<uint8_t>(i % 2)});
      EXPECT_LE(selector_.ActiveLayer().Tid, 1);
      (void)selector_.IsUpgradePossible(Matrix{});
    }
  });
  int top_passed = 0;
  for (int i = 0; i < 20000; ++i) {
    // The temporal IDs cycle 0, 1, 2 and the marker sits on 2, so every third packet ends a frame
    // and allows a down switch. Of the 20000 packets 6666 have ID 2, and none may pass.
    const auto tid = static_cast<uint8_t>(i % 3);
    // Every packet a sync point, so the target moves often in both ways.
    if (Run(testing::Vp8().Tid(tid).Sync().Payload(), Codec::VP8, tid == 2) && tid == 2) ++top_passed;
  }
  stop = true;
  control.join();
  EXPECT_EQ(top_passed, 0) << "a layer above every target set was forwarded";
}

TEST_F(LayerSelectorTest, Vp8UpSwitchOnlyAtLayerSync) {
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8));
  ASSERT_TRUE(*selector_.SetLayer({0, 0}));
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8, true));  // settles on layer 0
  // Shows that forwarding itself sits at 0; ActiveLayer would tell only the target.
  ASSERT_FALSE(Run(Vp8Tid(1), Codec::VP8));
  ASSERT_TRUE(*selector_.SetLayer({0, 2}));
  // An up switch comes before the packet is judged, so the sync packet itself passes. It lifts
  // forwarding to that packet's own layer: the layer 1 sync gives 1 although the target is 2.
  RunSteps(Codec::VP8, {
                           {"layer 2 without sync", Vp8Tid(2), false, false, false},
                           {"sync without partition start", testing::Vp8().Tid(2).Sync().NoStart().Payload(), false,
                            false, false},
                           {"layer 1 sync switches and passes", testing::Vp8().Tid(1).Sync().Payload(), false, true,
                            false},
                           {"layer 1 passes", Vp8Tid(1), false, true, false},
                           {"layer 2 still waits", Vp8Tid(2), false, false, false},
                           {"layer 2 sync switches", testing::Vp8().Tid(2).Sync().Payload(), false, true, false},
                           {"layer 2 passes", Vp8Tid(2), false, true, false},
                       });
}

TEST_F(LayerSelectorTest, Vp9SpatialDownSwitchRewritesTheMarker) {
  ASSERT_TRUE(Run(Vp9(0, 0, "PB"), Codec::VP9));
  ASSERT_TRUE(*selector_.SetLayer({0, 2}));
  // The incoming marker sits on a spatial 2 packet, which is dropped after the switch. The
  // selector therefore sets the marker on the last packet of spatial 0; without it a receiver
  // would not see where the picture ends.
  RunSteps(Codec::VP9, {
                           {"spatial 1 still passes", Vp9(1, 0, "PB"), false, true, false},
                           {"spatial 0 without end", Vp9(0, 0, "PB"), false, true, false},
                           {"spatial 0 end switches and closes the picture", Vp9(0, 0, "PE"), false, true, true},
                           {"spatial 1 dropped", Vp9(1, 0, "PBE"), false, false, false},
                           {"spatial 2 dropped", Vp9(2, 0, "PBE"), true, false, false},
                           {"spatial 0 start keeps its clear marker", Vp9(0, 1, "PB"), false, true, false},
                           {"every end of spatial 0 carries the marker", Vp9(0, 1, "PE"), false, true, true},
                       });
  // The lower layer was being forwarded all along, so going down needs no key frame.
  EXPECT_EQ(key_frame_requests_, 0);
}

TEST_F(LayerSelectorTest, Vp9SpatialUpSwitchNeedsANonPredictedFrame) {
  ASSERT_TRUE(Run(Vp9(0, 0, "PB"), Codec::VP9));
  ASSERT_TRUE(*selector_.SetLayer({0, 2}));
  ASSERT_TRUE(Run(Vp9(0, 0, "PE"), Codec::VP9));  // now forwarding spatial 0
  ASSERT_TRUE(*selector_.SetLayer({2, 2}));
  // While the target lies above the forwarded layer the marker is left as it came, so the last
  // step expects it clear even at an end of spatial 0.
  RunSteps(Codec::VP9, {
                           {"predicted spatial 1 dropped", Vp9(1, 0, "PB"), false, false, false},
                           {"predicted spatial 2 dropped", Vp9(2, 0, "PBE"), true, false, false},
                           {"pending: the end of spatial 0 keeps its marker", Vp9(0, 0, "BE"), false, true, false},
                       });
  EXPECT_EQ(key_frame_requests_, 1);  // one request per 500 ms
  // At 499 ms after the first request another is still held back; 2 ms more makes 501, past the
  // interval.
  clock_.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(Run(Vp9(1, 0, "PB"), Codec::VP9));
  EXPECT_EQ(key_frame_requests_, 1);
  clock_.Advance(std::chrono::milliseconds(2));
  EXPECT_FALSE(Run(Vp9(1, 0, "PB"), Codec::VP9));
  EXPECT_EQ(key_frame_requests_, 2);
  // A spatial up switch needs B set and P clear in one packet. Spatial 2 then waits for its own
  // start, and its end gets the marker because forwarding has reached the target.
  RunSteps(Codec::VP9, {
                           {"spatial 1 without P and B does not switch", Vp9(1, 0, "E"), false, false, false},
                           {"spatial 1 start without P switches", Vp9(1, 0, "B"), false, true, false},
                           {"spatial 1 passes", Vp9(1, 0, "PE"), true, true, true},
                           {"spatial 2 switches at its own start", Vp9(2, 0, "BE"), false, true, true},
                       });
  EXPECT_EQ(key_frame_requests_, 2);
}

TEST_F(LayerSelectorTest, Vp9TemporalSwitchPoints) {
  ASSERT_TRUE(Run(Vp9(0, 2, "PB"), Codec::VP9));
  ASSERT_TRUE(*selector_.SetLayer({2, 0}));
  // Here the down switch waits for the end of a frame that fits the target: the end of temporal 1
  // leaves target 0 pending. VP8 above switched to 0 at a marker on layer 1.
  RunSteps(Codec::VP9, {
                           {"temporal 2 passes before the switch", Vp9(0, 2, "PB"), false, true, false},
                           // Spatial 2 is forwarded, so the end of spatial 0 does not end the picture.
                           {"end of a temporal 1 frame does not switch", Vp9(0, 1, "PE"), false, true, false},
                           {"end of a temporal 0 frame switches", Vp9(0, 0, "PE"), false, true, false},
                           {"temporal 1 dropped", Vp9(0, 1, "PBE"), false, false, false},
                       });
  ASSERT_TRUE(*selector_.SetLayer({2, 2}));
  // Going up needs U and B in one packet. The layer 2 switching point lifts forwarding from 0
  // straight to 2, so temporal 1 then passes without one of its own.
  RunSteps(Codec::VP9, {
                           {"temporal 2 without switching point", Vp9(0, 2, "PB"), false, false, false},
                           {"switching point without start", Vp9(0, 2, "PUE"), false, false, false},
                           {"temporal 2 switching point", Vp9(0, 2, "PUB"), false, true, false},
                           {"temporal 1 passes", Vp9(0, 1, "PB"), false, true, false},
                       });
}

TEST_F(LayerSelectorTest, TargetsAndBounds) {
  EXPECT_TRUE(selector_.SetLayer({0, 1}).error().Is(ErrCurrentCodecEmpty()));
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{0, 0}));

  ASSERT_TRUE(Run(Vp9(0, 0, "PB"), Codec::VP9));
  // The first VP9 packet sets the target to the top layer in both dimensions, although the packet
  // itself is on (0,0).
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{2, 2}));
  // The setter returns an error, so false means success. Lowering a maximum also pulls down a
  // target above it: (2,2) becomes (1,2).
  ASSERT_FALSE(selector_.SetMaxSpatialLayer(1));
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{1, 2}));
  auto r = selector_.SetLayer({2, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "target layer greater than max: target={2 0}, max={1 2}");
  EXPECT_FALSE(*selector_.SetLayer({1, 2}));  // already the target
  // The max=2 in the message is the fixed upper bound, not the maximum of 1 set above.
  EXPECT_EQ(selector_.SetMaxSpatialLayer(3).message(), "sid out of constraints: sid=3, max=2, min=0");
  EXPECT_EQ(selector_.SetMaxTemporalLayer(5).message(), "tid out of constraints: tid=5, max=2, min=0");
  ASSERT_FALSE(selector_.SetMaxTemporalLayer(0));
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{1, 0}));

  // The temporal maximum holds for VP8 too; the spatial one does not touch it.
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8));
  // The codec change sets a new target: Sid is 0 and Tid is held at the maximum of 0.
  EXPECT_EQ(selector_.ActiveLayer(), (Layer{0, 0}));
  EXPECT_EQ(selector_.SetLayer({0, 1}).error().message(), "target tid greater than max: tid=1, max=0");
  EXPECT_FALSE(*selector_.SetLayer({2, 0}));  // VP8 ignores Sid

  // Another codec resets the codec; its packets always pass.
  rtp::Header h;
  EXPECT_TRUE(*selector_.Select(h, nullptr));
  EXPECT_TRUE(selector_.SetLayer({0, 0}).error().Is(ErrCurrentCodecEmpty()));

  // A record that names a codec but lacks its descriptor gives an error, not a dropped packet.
  UnmarshalledPacket no_record;
  no_record.MimeType = kMimeTypeVP8;
  EXPECT_TRUE(selector_.Select(h, &no_record).error().Is(ErrNilVP8Packet()));
  no_record.MimeType = kMimeTypeVP9;
  EXPECT_TRUE(selector_.Select(h, &no_record).error().Is(ErrNilVP9Packet()));
}

TEST(LayerLadder, UpAndDown) {
  // Rows are spatial layers and columns temporal ones, so (1,2) is 600. The last two rows are
  // equal, which makes a step between them worth 0.
  const Matrix m{{{{100, 150, 200}, {300, 450, 600}, {300, 450, 600}}}};
  const Matrix zero{};
  struct Case {
    const char* name;
    bool up;
    const Matrix& m;
    Layer from;
    Layer max;
    bool found;
    Transition want;
  };
  // Up tries the next temporal layer first: (0,0) goes to (0,1), 150 - 100 = 50. Down leaves the
  // spatial layer first and keeps Tid: (1,2) goes to (0,2), 200 - 600 = -400; at spatial 0 Tid
  // falls instead. Steps worth 0 are passed over, so an all-zero matrix offers none.
  const Case cases[] = {
      {"up from (0,2) crosses to spatial 1", true, m, {0, 2}, {2, 2}, true, {{0, 2}, {1, 2}, 400}},
      {"up from (1,2) finds nothing: spatial 2 adds nothing", true, m, {1, 2}, {2, 2}, false, {}},
      {"up from (0,0) goes temporal first", true, m, {0, 0}, {2, 2}, true, {{0, 0}, {0, 1}, 50}},
      {"up bounded by the maximum", true, m, {0, 2}, {0, 2}, false, {}},
      {"down from (1,2) to (0,2)", false, m, {1, 2}, {}, true, {{1, 2}, {0, 2}, -400}},
      {"down from (2,2) passes over the equal row", false, m, {2, 2}, {}, true, {{2, 2}, {0, 2}, -400}},
      {"down from (0,1)", false, m, {0, 1}, {}, true, {{0, 1}, {0, 0}, -50}},
      {"down from the base layer", false, m, {0, 0}, {}, false, {}},
      {"up on an all-zero matrix", true, zero, {0, 0}, {2, 2}, false, {}},
      {"down on an all-zero matrix", false, zero, {2, 2}, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [found, t] = c.up ? IsUpgradePossible(c.m, c.from, c.max) : IsDowngradePossible(c.m, c.from);
    EXPECT_EQ(found, c.found);
    // Cases without a step expect a default Transition, so a failed search must not return a
    // partial one.
    EXPECT_EQ(t, c.want);
  }
}

TEST_F(LayerSelectorTest, LaddersStartAtTheTarget) {
  const Matrix m{{{{100, 150, 200}, {300, 450, 600}, {300, 450, 600}}}};
  EXPECT_FALSE(selector_.IsUpgradePossible(m).first);  // no codec yet
  ASSERT_TRUE(Run(Vp9(0, 0, "PB"), Codec::VP9));
  ASSERT_TRUE(*selector_.SetLayer({0, 2}));
  // No packet has followed SetLayer, so forwarding has not yet come down, but the search already
  // starts at the target (0,2): 600 - 200 = 400.
  EXPECT_EQ(selector_.IsUpgradePossible(m), std::make_pair(true, Transition{{0, 2}, {1, 2}, 400}));
  ASSERT_FALSE(selector_.SetMaxSpatialLayer(0));
  EXPECT_FALSE(selector_.IsUpgradePossible(m).first);
  ASSERT_TRUE(Run(Vp8Tid(0), Codec::VP8));
  // At spatial 0 the step down is temporal: 150 - 200 = -50.
  EXPECT_EQ(selector_.IsDowngradePossible(m), std::make_pair(true, Transition{{0, 2}, {0, 1}, -50}));
}

}  // namespace
}  // namespace svc
