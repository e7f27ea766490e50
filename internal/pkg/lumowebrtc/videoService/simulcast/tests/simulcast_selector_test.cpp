/*
 * Drives the simulcast gate packet by packet against a fake source and a manual clock, so keyframe
 * waits and request throttling are checked without real time passing. A table of steps gives each
 * packet and the state expected after it; the steps share one selector, so their order matters.
 * One test sends packets on through the normaliser to check the outgoing numbers. The rest cover
 * the setters, a selector fixed to one encoding, and the two mapping functions on their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/simulcast/simulcast_selector.h"
#include "pkg/svc/tests/rtp_fixtures.h"
#include "pkg/svc/unmarshalled_packet.h"
#include "pkg/utils/throttle.h"

namespace simulcast {
namespace {

// Bit i stands for rid index i, so this is low, medium and high, with bit 3, the single encoding,
// left clear.
constexpr uint8_t kLMH = 0b0111;
constexpr uint8_t kLM = 0b0011;
constexpr auto kPliInterval = std::chrono::seconds(1);

// The source's side of the gate: its active encodings and its keyframe
// requests, throttled per source as a retranslator does it.
struct FakeSource {
  explicit FakeSource(const base::Clock& c) : clock(c) {}

  auto Check() {
    // The mask is read when the gate calls, so a test can change the active encodings between two
    // steps.
    return [this](RidIndex target) { return ResolvePossibleRid(target, active); };
  }
  auto Pli() {
    return [this](RidIndex rid) {
      // Only a request that the throttle lets through is recorded, so the list counts what left
      // the source, not how often the gate asked.
      return utils::RunWithTimeRegulate(clock, last_pli, kPliInterval, [&] {
        plis.push_back(rid);
        return base::Error();
      });
    };
  }

  const base::Clock& clock;
  uint8_t active = kLMH;
  std::atomic<int64_t> last_pli{0};
  std::vector<RidIndex> plis;
};

// One packet at the gate and what must be true after it.
struct Step {
  std::string name;
  RidIndex rid;
  bool keyframe;
  bool accepted;
  RidIndex current;
  size_t plis;  // keyframe requests that left the source so far
  // Added to the clock before the packet is offered, so it can end a throttle interval for this
  // same step.
  base::Duration advance = {};
};

class SimulcastSelectorTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: the clock comes before the normaliser and the source
  // that use it, and the normaliser before the selector that shares it.
  explicit SimulcastSelectorTest(std::optional<RidIndex> only = std::nullopt)
      : sink_(std::make_shared<logger::MemorySink>()),
        normalizer_(std::make_shared<rtpnormalizer::LoopNormalizer>(90000, clock_)),
        selector_(normalizer_, [this] { ++buffer_clears_; }, only, logger::Logger::ForTest(sink_)),
        source_(clock_) {}

  bool Offer(RidIndex rid, bool keyframe) {
    return selector_.IsPacketAcceptable(rid, keyframe, source_.Check(), source_.Pli());
  }

  void RunSteps(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      clock_.Advance(s.advance);
      EXPECT_EQ(Offer(s.rid, s.keyframe), s.accepted);
      EXPECT_EQ(selector_.CurrentRID(), s.current);
      EXPECT_EQ(source_.plis.size(), s.plis);
    }
  }

  base::ManualClock clock_;
  std::shared_ptr<logger::MemorySink> sink_;
  std::shared_ptr<rtpnormalizer::LoopNormalizer> normalizer_;
  int buffer_clears_ = 0;
  SimulcastSelector selector_;
  FakeSource source_;
};

// The selector starts at current 3 and target 2, so it waits for high. The first request goes out
// at once, and a second needs more than the one second interval, hence the advance of 1001 ms. In
// the last step of the first table five seconds have passed, so a request would get through; none
// is made because the current encoding already is the possible one.
TEST_F(SimulcastSelectorTest, SwitchesOnlyAtAKeyframeOfTheNewEncoding) {
  EXPECT_EQ(selector_.CurrentRID(), 3u);
  EXPECT_EQ(selector_.TargetRID(), 2u);
  EXPECT_EQ(selector_.MaxRid(), 2u);
  RunSteps({
      {"low dropped, keyframe of high asked", 0, false, false, 3, 1},
      {"medium dropped, request throttled", 1, false, false, 3, 1},
      {"keyframe of low does not switch", 0, true, false, 3, 1},
      {"high without keyframe dropped", 2, false, false, 3, 1},
      {"asked again once the interval is over", 1, false, false, 3, 2, std::chrono::milliseconds(1001)},
      {"keyframe of high switches and passes", 2, true, true, 2, 2},
      {"high passes", 2, false, true, 2, 2},
      {"low dropped, nothing asked", 0, true, false, 2, 2, std::chrono::seconds(5)},
  });
  EXPECT_EQ(source_.plis, (std::vector<RidIndex>{2, 2}));
  EXPECT_EQ(buffer_clears_, 1);
  EXPECT_NE(sink_->Text().find("CHANGE TO POSSIBLE RID 2 FROM 3, targetRid=2"), std::string::npos);

  // A set error converts to true, so ASSERT_FALSE checks that the call succeeded. High keeps
  // flowing after it, since a new target alone does not change the current encoding.
  ASSERT_FALSE(selector_.SetTargetRid(0));
  RunSteps({
      {"high goes on while low is awaited", 2, false, true, 2, 3},
      {"keyframe of medium is no switch", 1, true, false, 2, 3},
      {"keyframe of high still passes", 2, true, true, 2, 3},
      {"keyframe of low switches", 0, true, true, 0, 3, std::chrono::milliseconds(10)},
      {"high dropped", 2, false, false, 0, 3},
  });
  EXPECT_EQ(source_.plis.back(), 0u);
  EXPECT_EQ(buffer_clears_, 2);
}

TEST_F(SimulcastSelectorTest, SettlesOnTheNearestActiveEncoding) {
  source_.active = kLM;
  RunSteps({
      {"target high resolves to medium", 0, false, false, 3, 1},
      {"keyframe of medium switches", 1, true, true, 1, 1},
  });
  // With nothing active the resolver fails, and the gate then neither switches nor asks, even
  // though two seconds have ended the throttle interval. Packets of the current encoding still
  // pass.
  source_.active = 0;
  RunSteps({
      {"no active encoding: nothing changes", 1, false, true, 1, 1, std::chrono::seconds(2)},
      {"and other encodings stay out", 0, true, false, 1, 1},
  });
  source_.active = 0b0100;  // only high is left
  ASSERT_FALSE(selector_.SetTargetRid(0));
  // Nothing is active at or below target 0, so the search goes up and finds 2. Medium, now
  // inactive, still passes until the keyframe of high arrives.
  RunSteps({
      {"target low resolves upwards to high", 1, false, true, 1, 2},
      {"keyframe of high switches", 2, true, true, 2, 2},
  });
}

// Rid 3 is accepted before the source is consulted and without SwitchTo, so no keyframe is
// requested and the send buffer is not cleared.
TEST_F(SimulcastSelectorTest, SourceWithoutSimulcastPassesEverything) {
  RunSteps({
      {"plain packet", 3, false, true, 3, 0},
      {"keyframe", 3, true, true, 3, 0},
  });
  EXPECT_EQ(buffer_clears_, 0);
}

TEST_F(SimulcastSelectorTest, ContinuesTheNumberingAcrossASwitch) {
  // What the sender does with every VP8 packet of its source: the keyframe
  // flag from the payload, the gate, then the renumbering through the
  // normaliser that the selector re-bases at the switch.
  std::vector<uint16_t> out;
  auto forward = [&](RidIndex rid, bool key, uint16_t seq) {
    svc::testing::Rtp r;
    r.seq = seq;
    // Timestamps follow the sequence number, so the encodings lie far apart in both: 102 has
    // 102000 while 40001 has 40001000.
    r.ts = 1000u * seq;
    const auto payload = (key ? svc::testing::Vp8().Key() : svc::testing::Vp8()).Payload();
    const auto packet = r.Packet(payload);
    const auto in = svc::Inspect(packet, svc::Codec::VP8);
    if (Offer(rid, in.KeyFrame)) {
      out.push_back(normalizer_->Normalize(packet.header.sequence_number, packet.header.timestamp).SeqNum);
    }
  };
  ASSERT_FALSE(selector_.SetTargetRid(0));
  forward(0, true, 100);
  forward(1, false, 7000);
  forward(0, false, 101);
  forward(0, false, 102);
  ASSERT_FALSE(selector_.SetTargetRid(2));
  // High is now wanted but this is no keyframe, so it is dropped and low goes on with 103. The
  // keyframe 40001 then switches, after which 104 is dropped.
  forward(2, false, 40000);
  forward(0, false, 103);
  forward(2, true, 40001);
  forward(0, false, 104);
  forward(2, false, 40002);
  // Six of the nine packets pass: 100, 101, 102, 103, 40001 and 40002. Their numbers run on
  // without a gap over the jump from 103 to 40001.
  EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SimulcastSelectorTest, Setters) {
  // The target starts at 2, so lowering the maximum to 0 must take it down as well. The refused
  // calls that follow must leave both values as they were.
  ASSERT_FALSE(selector_.SetMaxRid(0));
  EXPECT_EQ(selector_.TargetRID(), 0u);
  EXPECT_EQ(selector_.SetTargetRid(1).message(), "target rid greather then max");
  EXPECT_EQ(selector_.TargetRID(), 0u);
  EXPECT_EQ(selector_.SetMaxRid(3).message(), "unsupported rid");
  EXPECT_EQ(selector_.MaxRid(), 0u);
  ASSERT_FALSE(selector_.SetMaxRid(2));
  EXPECT_EQ(selector_.TargetRID(), 0u);  // raising the maximum leaves the target
  ASSERT_FALSE(selector_.SetTargetRid(2));
}

class OnlyRidTest : public SimulcastSelectorTest {
 protected:
  // The fixture is default-constructed by TEST_F, so fixing the selector to medium takes a
  // subclass that passes the rid on.
  OnlyRidTest() : SimulcastSelectorTest(1) {}
};

TEST_F(OnlyRidTest, ForwardsOneEncodingAndNeverAsks) {
  EXPECT_EQ(selector_.CurrentRID(), 1u);
  EXPECT_EQ(selector_.TargetRID(), 1u);
  EXPECT_EQ(selector_.MaxRid(), 1u);
  // Even rid 3, which an ordinary selector lets through, is refused here, because the fixed rid is
  // compared before anything else.
  for (RidIndex rid : {0u, 1u, 2u, 3u}) {
    for (bool key : {false, true}) {
      EXPECT_EQ(Offer(rid, key), rid == 1) << rid << " " << key;
    }
  }
  EXPECT_TRUE(source_.plis.empty());
  EXPECT_EQ(buffer_clears_, 0);
}

TEST(GetRidUint32, MapsRids) {
  struct Case {
    const char* rid;
    std::optional<RidIndex> want;
  };
  // An empty want means the call must fail. "H" and "hh" show that the match is case-sensitive and
  // covers the whole string.
  const Case cases[] = {{"", 3}, {"l", 0}, {"m", 1}, {"h", 2}, {"H", {}}, {"x", {}}, {"hh", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    auto r = GetRidUint32(c.rid);
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), std::string("unsupported rid=") + c.rid);
    }
  }
}

TEST(ResolvePossibleRid, NearestActiveEncoding) {
  struct Case {
    RidIndex target;
    uint8_t active;
    std::optional<PossibleRid> want;
  };
  // With low and high active, target 1 resolves to 0, since lower encodings are tried before
  // higher ones. Mask 0b1000 shows that the upward search reaches index 3.
  const Case cases[] = {
      {2, kLMH, PossibleRid{2, true}}, {2, kLM, PossibleRid{1, false}},   {0, 0b0110, PossibleRid{1, false}},
      {1, 0b0101, PossibleRid{0, false}}, {2, 0b1000, PossibleRid{3, false}}, {0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.target << " " << int(c.active));
    auto r = ResolvePossibleRid(c.target, c.active);
    if (!c.want) {
      EXPECT_TRUE(r.error().Is(ErrNoActiveRids()));
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rid, c.want->rid);
    EXPECT_EQ(r->equalsTarget, c.want->equalsTarget);
  }
}

}  // namespace
}  // namespace simulcast
