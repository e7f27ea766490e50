/*
 * Tests push RTP packets into a source and check two outputs: the packets each subscriber's fake
 * transport got, and the PLI compounds sent back to the publisher. Media goes from a track's
 * OnPacket through the source to every attached sender, which gates, renumbers and writes it.
 * Keyframe requests go the other way and share one throttle per source. Time is manual, so
 * throttles, tickers and bitrate windows move when a test advances the clock. The usual order is
 * to start the tracks, attach the sender, then push a keyframe, because a newly attached sender
 * takes no delta before one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "pkg/base/testing/alloc_counter.h"
#include "pkg/utils/throttle.h"

namespace videoService {
namespace {

using namespace std::chrono_literals;
using testing::SourceFixture;
using testing::NackedSubscriber;
using testing::SubscriberFixture;
using testing::Vp8Packet;

using testing::kHigh;
using testing::kLow;
using testing::kMid;
using testing::Simulcast;

// One scenario on one source and one subscriber. The attach request at time zero already starts
// the throttle, which is why the first deltas add no second compound.
TEST(VideoForwarding, SimulcastSwitchesOnlyAtAKeyframeOfTheNewEncodingWithPlisThrottledPerSource) {
  Simulcast src;
  SubscriberFixture sub(*src.clock, src.config);
  // A base::Error is true when it holds an error, so ASSERT_FALSE on one means the call succeeded.
  // The tests below rely on this throughout.
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  // The newcomer's keyframe request asks every encoding in one compound.
  ASSERT_EQ(src.compounds.size(), 1u);
  EXPECT_EQ(src.compounds[0], (std::vector<uint32_t>{kLow, kMid, kHigh}));

  struct Step {
    std::string name;
    RidIndex rid;
    bool key;
    base::Duration advance;
    std::optional<RidIndex> target;  // SetRID before the packet
    size_t written;                  // packets the subscriber has so far
    size_t compounds;                // PLI compounds the publisher has so far
    RidIndex current;
  };
  // The rows run in order on shared state and their counts are running totals, so a row added or
  // moved changes the totals of those after it. In the row with the lower target the high delta is
  // still written (2 to 3) while the request for the low encoding goes out (2 to 3 compounds).
  const std::vector<Step> steps = {
      {"deltas wait; the request is throttled", RidHigh, false, 0ms, {}, 0, 1, RidNoSimulcast},
      {"a keyframe of another encoding is not taken", RidLow, true, 0ms, {}, 0, 1, RidNoSimulcast},
      {"after the interval a delta asks again", RidHigh, false, 1100ms, {}, 0, 2, RidNoSimulcast},
      {"the target's keyframe switches", RidHigh, true, 0ms, {}, 1, 2, RidHigh},
      {"its deltas follow", RidHigh, false, 0ms, {}, 2, 2, RidHigh},
      {"the other encodings stay out", RidMedium, true, 0ms, {}, 2, 2, RidHigh},
      {"a lower target keeps the old encoding until its keyframe", RidHigh, false, 1100ms, RidLow, 3, 3,
       RidHigh},
      {"its request is throttled", RidHigh, false, 0ms, {}, 4, 3, RidHigh},
      {"a delta of the new target does not switch", RidLow, false, 0ms, {}, 4, 3, RidHigh},
      {"the new target's keyframe does", RidLow, true, 0ms, {}, 5, 3, RidLow},
      {"the old encoding is out", RidHigh, true, 0ms, {}, 5, 3, RidLow},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Time passes before SetRID, so that a new target's request meets a throttle that has already
    // run out. An advance of 0ms runs no round at all, and 1100ms runs eleven.
    src.Idle(s.advance, *sub.sender);
    if (s.target) {
      ASSERT_TRUE(sub.sender->SetRID(*s.target));
    }
    src.Push(s.rid, s.key);
    EXPECT_EQ(sub.state->written.size(), s.written);
    EXPECT_EQ(src.compounds.size(), s.compounds);
    EXPECT_EQ(sub.sender->ActiveRID(), s.current);
  }
  // The request of the lower target asked for that encoding alone.
  EXPECT_EQ(src.compounds[2], (std::vector<uint32_t>{kLow}));
  // One continuous numbering at the subscriber across the switch.
  auto seqs = sub.Seqs();
  // The cast keeps the sum in 16 bits; without it 65535 + 1 would be 65536 and never equal 0. At
  // the switch the source's own numbers jump from 40005 (high) to 102 (low), and the subscriber
  // must still see a step of one.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]) << i;
}

TEST(VideoForwarding, AnyTrackPliIsOneCompoundAndEachEncodingsRequestNeedsItsTrack) {
  SourceFixture src;
  // No track has started yet, so even a request for any encoding has nothing to ask.
  EXPECT_TRUE(src.source->WriteOnePli(RidNoSimulcast).Is(ErrUnknownRidOrEmpty()));
  src.Start("l", kLow);
  src.Start("h", kHigh);
  EXPECT_TRUE(src.source->WriteOnePli(RidMedium).Is(ErrUnknownRidOrEmpty()));
  // This passes with the clock still at zero, so the two refusals for unknown encodings above did
  // not use up the throttle.
  ASSERT_FALSE(src.source->WriteOnePli(RidNoSimulcast));
  ASSERT_EQ(src.compounds.size(), 1u);
  EXPECT_EQ(src.compounds[0], (std::vector<uint32_t>{kLow, kHigh}));
  // One throttle for every request of the source.
  src.clock->Advance(200ms);
  EXPECT_TRUE(src.source->WriteOnePli(RidHigh).Is(utils::ErrVeryOftenRunFunc));
  // 200 + 900 = 1100 ms since the last request that went out; the refused one in between does not
  // hold this one back.
  src.clock->Advance(900ms);
  ASSERT_FALSE(src.source->WriteOnePli(RidHigh));
  EXPECT_EQ(src.compounds.back(), (std::vector<uint32_t>{kHigh}));
  src.source->ChangeIsEnabled(false);
  // No time has passed since the last request, so getting this error and not the throttle's shows
  // that the enabled check comes first.
  EXPECT_TRUE(src.source->WriteOnePli(RidHigh).Is(ErrVideoDisabled()));
  // The fixture's destructor stops the source again, so Stop has to bear a second call.
  src.source->Stop();
  // The source is still disabled here, and being closed takes precedence over that.
  EXPECT_TRUE(src.source->WriteOnePli(RidHigh).Is(ErrRetranslatorClosed()));
}

TEST(VideoForwarding, DefaultKeyframeTickerSkipsASourceAskedWithinHalfAPeriod) {
  SourceFixture src;
  IncomingTrack t{"", kLow, {}};
  t.codec.Capability.MimeType = "video/VP8";
  // The fixture's Start passes false here; true is what gives the source its periodic requests. No
  // sender is attached, so the compounds counted below come from the ticker and the explicit call
  // alone.
  ASSERT_TRUE(src.source->StartIncomingTrack(true, t, RetranslateTransceiverType()).ok());
  src.clock->Advance(6s);
  ASSERT_FALSE(src.source->WriteOnePli(RidNoSimulcast));  // 4 s before the first tick
  // The clock reaches 10 s, the first tick. The last request was 4 s ago, less than the 5 s that
  // make half a period, so the tick sends nothing.
  src.clock->Advance(4s);
  EXPECT_EQ(src.compounds.size(), 1u);
  src.clock->Advance(10s);  // last request 14 s ago at the second tick
  EXPECT_EQ(src.compounds.size(), 2u);
}

TEST(VideoForwarding, NormaliserKeepsTheSubscribersNumberingAcrossSourcesAndDrops) {
  // Both sources run on one clock because the subscriber is built on a single clock and moves
  // between them.
  auto clock = std::make_shared<base::ManualClock>();
  SourceFixture a("alice", false, clock), b("bob", false, clock);
  auto ta = a.Start("", 0xA);
  auto tb = b.Start("", 0xB);
  SubscriberFixture sub(*clock, a.config);
  ASSERT_FALSE(a.source->AddSender(sub.sender));

  auto push = [](auto& track, uint32_t ssrc, uint16_t seq, bool key) {
    auto p = Vp8Packet(ssrc, seq, 90u * seq, key);
    track->OnPacket(p, false);
  };
  // The source's numbers wrap on purpose: 65534, 65535, then the padding, then 1. The subscriber's
  // numbering has to stay continuous over both the wrap and the dropped padding.
  push(ta, 0xA, 65534, true);
  push(ta, 0xA, 65535, false);
  auto pad = svc::testing::PaddingOnly(0);
  pad.header.ssrc = 0xA;
  ta->OnPacket(pad, false);  // padding leaves no gap
  push(ta, 0xA, 1, false);
  // The subscriber moves to another publisher: a clean break.
  ASSERT_FALSE(b.source->AddSender(sub.sender));
  push(ta, 0xA, 2, false);  // the old source's packet is not sent, and it drops the sender
  // Attaching to the second source did not take the sender off the first one's list; the first
  // source does that when its next packet finds the sender gone.
  EXPECT_EQ(a.source->GetSendersCount(), 0);
  EXPECT_EQ(b.source->GetSendersCount(), 1);
  push(tb, 0xB, 700, false);  // waits for a keyframe of the new source
  push(tb, 0xB, 701, true);
  push(tb, 0xB, 702, false);

  auto seqs = sub.Seqs();
  // Three packets from the first source (65534, 65535 and 1) and two from the second (701 and
  // 702). The loop below checks that the jump from 1 to 701 is closed as well.
  ASSERT_EQ(seqs.size(), 5u);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]) << i;
}

TEST(VideoForwarding, SuspendedSenderWritesNothingAsksNothingAndCountsNoBitrate) {
  Simulcast src;
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  sub.sender->Suspend();
  // A sender of an SFU-to-SFU link has no data channels to tell.
  EXPECT_NE(sub.log->Text().find("trying to send a state update for an unexpected transceiver: mid=1"),
            std::string::npos);
  // Two seconds outlast the throttle, so a compound count that stays at one is due to the
  // suspension and not to a throttled request.
  src.Idle(2s, *sub.sender);
  // The first of the five is a keyframe, which would have started the stream had the sender not
  // been suspended.
  for (int i = 0; i < 5; ++i) src.Push(RidHigh, i == 0);
  EXPECT_TRUE(sub.state->written.empty());
  EXPECT_EQ(src.compounds.size(), 1u);  // only the attach request
  EXPECT_EQ(sub.sender->CurrentBitrate(), 0);
  // For a suspended sender a keyframe request succeeds without sending anything, so callers get no
  // error to handle.
  EXPECT_TRUE(sub.sender->requestKeyFrame().ok());
  EXPECT_EQ(src.compounds.size(), 1u);

  sub.sender->Resume();
  // Resuming starts afresh: the keyframe pushed during the suspension does not count, and this
  // delta is held back.
  src.Push(RidHigh, false);  // a keyframe first
  EXPECT_TRUE(sub.state->written.empty());
  src.Push(RidHigh, true);
  EXPECT_EQ(sub.state->written.size(), 1u);
}

TEST(VideoForwarding, VP9LayerSwitchRewritesTheMarkerOfTheHighestForwardedLayer) {
  SourceFixture src("publisher", /*svcEnabled=*/true);
  auto track = src.Start("", 0x9, "video/VP9");
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  uint16_t seq = 10;
  auto push = [&](testing::Vp9 v, bool marker) {
    testing::Rtp r;
    r.ssrc = 0x9;
    r.seq = seq++;
    r.ts = 90u * seq;
    r.marker = marker;
    auto p = r.Packet(v.Payload());
    track->OnPacket(p, false);
  };
  push(testing::Vp9().Layer(0, 0).Flags("BE").Key(), false);
  push(testing::Vp9().Layer(1, 0).Flags("BE"), true);
  ASSERT_EQ(sub.state->written.size(), 2u);
  // The first number caps the spatial layer at 0. Going down needs no keyframe: none of the
  // pictures pushed below is keyed, and their base layer is forwarded at once.
  ASSERT_TRUE(*sub.sender->SetSVCLayer({0, 2}));
  push(testing::Vp9().Layer(0, 0).Flags("PBE"), false);
  push(testing::Vp9().Layer(1, 0).Flags("PBE"), true);
  push(testing::Vp9().Layer(0, 0).Flags("PBE"), false);
  push(testing::Vp9().Layer(1, 0).Flags("PBE"), true);
  const auto& w = sub.state->written;
  // Two packets from before the change plus the base layer of each of two pictures. The source
  // sent those base packets without a marker, since its layer 1 packet ended the picture, so the
  // sender has to set the marker itself.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[2].marker);  // spatial layer 0 now ends the picture
  EXPECT_TRUE(w[3].marker);
  auto seqs = sub.Seqs();
  // The dropped layer 1 packets took source numbers, yet must leave no holes at the subscriber.
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(static_cast<uint16_t>(seqs[i - 1] + 1), seqs[i]) << i;
}

TEST(VideoForwarding, ASecondTrackForAnEncodingEndsTheFirstOnesWork) {
  SourceFixture src;
  auto first = src.Start("l", kLow);
  auto second = src.Start("l", kLow + 1);
  EXPECT_TRUE(first->Stopped());
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  // Only the newer track carries the encoding; the replaced one reads nothing
  // and its bitrate windows no longer mark the encoding inactive.
  for (int i = 0; i < 12; ++i) {
    // Both tracks send the same numbers and timestamps, and every packet is a keyframe, so nothing
    // is held back for want of one. The replaced track is offered its packet first in each round.
    auto a = Vp8Packet(kLow, static_cast<uint16_t>(i), 90u * i, true);
    first->OnPacket(a, false);
    auto b = Vp8Packet(kLow + 1, static_cast<uint16_t>(i), 90u * i, true);
    second->OnPacket(b, false);
    src.clock->Advance(100ms);
  }
  EXPECT_EQ(sub.state->written.size(), 12u);
  // The mask has one bit per encoding, and bit 0 is the low one.
  EXPECT_EQ(src.source->ActiveRidsMask(), 0b0001);
  auto tracker = src.source->GetBitrateTracker(RidLow);
  ASSERT_TRUE(tracker.ok());
  EXPECT_GT((*tracker)->Bitrate({}), 0);
  auto ssrcs = src.source->SSRCInboundTracks();
  ASSERT_TRUE(ssrcs.ok());
  EXPECT_EQ(*ssrcs, (std::vector<uint32_t>{kLow + 1}));
}

TEST(VideoForwarding, DuplicatesAndTheRepairWindow) {
  // The repair packet that each case sends and whether the ring lets it through. The numbers rest
  // on the 512 slots that the test config sets, with a slot found as the number modulo 512.
  struct Case {
    std::string name;
    uint16_t seq;
    bool passes;
  };
  // Ring of 512 slots, last sequence number 1000. The early subscriber
  // started at 487, so only the ring decides what it gets; the late one
  // started at 1000 and gets nothing from before its first keyframe, which
  // it could not decode and whose number would precede its stream's first.
  const std::vector<Case> cases = {
      {"just behind", 999, true},
      {"512 behind, whose slot holds the last", 488, false},
      {"511 behind", 489, true},
      {"513 behind", 487, false},
      {"513 ahead", 1513, true},
      {"514 ahead", 1514, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFixture src;
    auto track = src.Start("", 0x1);
    SubscriberFixture early(*src.clock, src.config, 0x5000), late(*src.clock, src.config, 0x5001);
    ASSERT_FALSE(src.source->AddSender(early.sender));
    auto start = Vp8Packet(0x1, 487, 3000, true);
    track->OnPacket(start, false);
    ASSERT_FALSE(src.source->AddSender(late.sender));
    auto first = Vp8Packet(0x1, 1000, 5000, true);
    track->OnPacket(first, false);
    auto rtx = Vp8Packet(0x1, c.seq, 4000, false);
    // The second argument marks the packet as a repair; ordinary packets pass false.
    track->OnPacket(rtx, true);
    // The early subscriber holds 487 and 1000 before the repair, hence two packets, or three if it
    // passes.
    EXPECT_EQ(early.state->written.size(), c.passes ? 3u : 2u);
    const bool ahead = c.seq > 1000;
    EXPECT_EQ(late.state->written.size(), c.passes && ahead ? 2u : 1u);
    // A repair that the ring accepts but that precedes the late subscriber's first packet is
    // counted here instead of being written.
    EXPECT_EQ(late.sender->PacketsBeforeSegment(), c.passes && !ahead ? 1u : 0u);
  }
  {
    // A repair moves the last number back, but not the reach of the ring: a
    // repair whose slot holds a newer number may have been forwarded already.
    SourceFixture src;
    auto track = src.Start("", 0x1);
    SubscriberFixture sub(*src.clock, src.config);
    ASSERT_FALSE(src.source->AddSender(sub.sender));
    // 601 packets go through 512 slots, so the oldest are overwritten: 962 has replaced 450 in
    // slot 450.
    for (uint16_t seq = 400; seq <= 1000; ++seq) {
      auto p = Vp8Packet(0x1, seq, 90u * seq, seq == 400);
      track->OnPacket(p, false);
    }
    // The timestamp is one off the packet already held, so the repair is not taken for an exact
    // duplicate.
    auto repair = Vp8Packet(0x1, 700, 90u * 700 + 1, false);  // the last is now 700
    track->OnPacket(repair, true);
    const size_t before = sub.state->written.size();
    auto again = Vp8Packet(0x1, 450, 90u * 450 + 1, false);  // 250 behind the last; its slot holds 962
    track->OnPacket(again, true);
    EXPECT_EQ(sub.state->written.size(), before);
  }
  SourceFixture src;
  auto track = src.Start("", 0x1);
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  // A duplicate has the same number and the same timestamp. The second packet is dropped as one,
  // while the third repeats number 7 with a new timestamp and is forwarded.
  for (uint32_t ts : {5000u, 5000u, 6000u}) {
    auto p = Vp8Packet(0x1, 7, ts, true);
    track->OnPacket(p, false);
  }
  EXPECT_EQ(sub.state->written.size(), 2u);
  EXPECT_EQ(src.source->Duplicates(), 1u);
}

TEST(VideoForwarding, AttachingTwiceListsOnceAndDisablingDetachesAll) {
  SourceFixture src;
  src.Start("", 0x1);
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  // The throttle has run out by now, so a needless request from the second attach would show up as
  // a second compound.
  src.clock->Advance(2s);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  EXPECT_EQ(src.source->GetSendersCount(), 1);
  EXPECT_EQ(src.compounds.size(), 1u);
  src.source->ChangeIsEnabled(false);
  EXPECT_EQ(src.source->GetSendersCount(), 0);
  EXPECT_FALSE(sub.sender->IsSendVideo());
  // Enabling the source again does not bring its senders back; each has to be attached anew.
  src.source->ChangeIsEnabled(true);
  EXPECT_EQ(src.source->GetSendersCount(), 0);
}

TEST(VideoForwarding, SwitchingCodecReplacesTheTrackOnlyWhenTheMimeTypeDiffers) {
  SourceFixture vp8("a"), vp8b("b"), vp9("c");
  vp8.Start("", 1, "video/vp8");
  vp8b.Start("", 2, "video/VP8");
  vp9.Start("", 3, "video/VP9");
  SubscriberFixture sub(*vp8.clock, vp8.config);
  ASSERT_FALSE(vp8.source->AddSender(sub.sender));
  ASSERT_FALSE(vp8b.source->AddSender(sub.sender));
  // The MIME types differ only in case here, "video/vp8" against "video/VP8", and that must not
  // replace the track.
  EXPECT_TRUE(sub.state->replacedWith.empty());
  ASSERT_FALSE(vp9.source->AddSender(sub.sender));
  EXPECT_EQ(sub.state->replacedWith, (std::vector<std::string>{"video/VP9"}));
  // Setting the current source directly is an error, whereas attaching a sender twice through
  // AddSender succeeds.
  EXPECT_TRUE(sub.sender->SetRetranslator(vp9.source).Is(ErrRetranslatorAreSame()));
}

TEST(VideoForwarding, SubscriberPliAsksTheSourceThroughTheThrottle) {
  Simulcast src;
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  src.Push(RidHigh, true);
  ASSERT_TRUE(sub.state->rtcp);
  std::vector<rtp::rtcp::Packet> pli = {rtp::rtcp::PictureLossIndication{1, 0x5000}};
  // Moves past the throttle started by the attach request, so the first PLI of the burst goes out
  // and the other two, at the same instant, do not.
  src.clock->Advance(2s);
  for (int i = 0; i < 3; ++i) sub.state->rtcp(pli);
  ASSERT_EQ(src.compounds.size(), 2u);
  EXPECT_EQ(src.compounds[1], (std::vector<uint32_t>{kHigh}));
  // One line for the burst.
  size_t lines = 0;
  // The search text must match the logged line letter for letter, its spelling included. Each
  // matching line adds one, as true converts to 1.
  for (const auto& l : sub.log->Lines()) lines += l.find("getted pli request packet!") != std::string::npos;
  EXPECT_EQ(lines, 1u);
}


TEST(VideoForwarding, NacksAreIgnoredFromASubscribersPliUntilAKeyframeIsForwarded) {
  // The pass with the throttle off is the control: the same steps run, and the PLI makes no
  // difference to the NACKs.
  for (const bool throttle : {true, false}) {
    SCOPED_TRACE(throttle ? "throttle on" : "throttle off");
    SourceFixture src;
    auto track = src.Start("", 0xA);
    NackedSubscriber n(src.clock, *src.config, throttle);
    SenderVideo& sender = *n.sub->sender;
    ASSERT_FALSE(src.source->AddSender(n.sub->sender));
    auto push = [&](uint16_t seq, bool key) {
      auto p = Vp8Packet(0xA, seq, 90u * seq, key);
      track->OnPacket(p, false);
    };
    // The attach asked for a keyframe; the keyframe ends that wait.
    push(10, true);
    push(11, false);
    ASSERT_EQ(n.sub->state->written.size(), 2u);
    // NACKs name the subscriber's own numbers, not the source's, so the number is read back from
    // what was written and not taken as 11.
    const uint16_t lost = n.Seq(1);
    EXPECT_EQ(n.Nack(lost), (std::vector<uint16_t>{lost}));

    // The clock stands just 100 ms after the attach request, within the source's throttle. The
    // wait for a keyframe starts at the subscriber's PLI all the same.
    n.Pli();
    const std::vector<uint16_t> whileThrottled = throttle ? std::vector<uint16_t>{} : std::vector<uint16_t>{lost};
    EXPECT_EQ(n.Nack(lost), whileThrottled);
    // A delta frame does not repair the picture: still throttled.
    push(12, false);
    // The wait affects the answers to NACKs, not forwarding: the delta is still written.
    EXPECT_EQ(n.sub->state->written.size(), 3u);
    EXPECT_EQ(n.Nack(lost), whileThrottled);
    // The keyframe repairs it: NACKs are answered again.
    push(13, true);
    EXPECT_EQ(n.Nack(lost), (std::vector<uint16_t>{lost}));
    // The delta sent during the wait went into the buffer too and can be resent once the wait is
    // over.
    EXPECT_EQ(n.Nack(n.Seq(2)), (std::vector<uint16_t>{n.Seq(2)}));
    EXPECT_FALSE(sender.IsNeedKeyFrame());
  }
}

// Every clean break empties the retransmission buffer of the outgoing SSRC,
// so that no packet of an earlier numbering is sent again; the other state
// changes keep it. The throttle is off, so that only the buffer answers.
TEST(VideoForwarding, CleanBreaksEmptyTheRetransmissionBuffer) {
  struct Case {
    const char* name;
    std::function<void(SenderVideo&, SourceFixture& current, SourceFixture& other)> act;
    bool emptied;
  };
  const Case cases[] = {
      {"attached to another source",
       [](SenderVideo& s, SourceFixture&, SourceFixture& other) { ASSERT_FALSE(other.source->AddSender(s.shared_from_this())); },
       true},
      {"given the source it has",
       [](SenderVideo& s, SourceFixture& current, SourceFixture&) {
         // A refused change must leave the stream as it was, buffer included.
         EXPECT_TRUE(s.SetRetranslator(current.source).Is(ErrRetranslatorAreSame()));
       },
       false},
      {"its publisher leaves",
       [](SenderVideo& s, SourceFixture&, SourceFixture&) { EXPECT_NE(s.ResetRetranslatorIfEquals("publisher"), nullptr); },
       true},
      {"another publisher leaves",
       [](SenderVideo& s, SourceFixture&, SourceFixture&) { EXPECT_EQ(s.ResetRetranslatorIfEquals("other"), nullptr); },
       false},
      {"detached", [](SenderVideo& s, SourceFixture&, SourceFixture&) { ASSERT_FALSE(s.SetRetranslator(nullptr)); },
       true},
      {"suspended", [](SenderVideo& s, SourceFixture&, SourceFixture&) { s.Suspend(); }, false},
      {"resumed",
       [](SenderVideo& s, SourceFixture&, SourceFixture&) {
         // Suspending alone keeps the buffer, as the row above shows, so it is the resume that
         // empties it.
         s.Suspend();
         s.Resume();
       },
       true},
      {"stopped", [](SenderVideo& s, SourceFixture&, SourceFixture&) { s.Stop(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>();
    // The session IDs matter: the rows where a publisher leaves match on "publisher", the source
    // in use, and on "other".
    SourceFixture src("publisher", false, clock), other("other", false, clock);
    auto track = src.Start("", 0xA);
    other.Start("", 0xB);
    NackedSubscriber n(src.clock, *src.config, false);
    ASSERT_FALSE(src.source->AddSender(n.sub->sender));
    auto p = Vp8Packet(0xA, 10, 900, true);
    track->OnPacket(p, false);
    ASSERT_EQ(n.sub->state->written.size(), 1u);
    const uint16_t sent = n.Seq(0);
    // Proves that the packet can be resent before the change; without this an empty answer
    // afterwards would show nothing.
    ASSERT_EQ(n.Nack(sent), (std::vector<uint16_t>{sent}));

    c.act(*n.sub->sender, src, other);
    // NACKs reach the responder through the interceptor chain and not through the sender, so the
    // buffer can still be probed once the sender is detached or stopped.
    EXPECT_EQ(n.Nack(sent), c.emptied ? std::vector<uint16_t>{} : std::vector<uint16_t>{sent});
  }
}

// A simulcast switch re-bases the numbering, and the old encoding's packets
// leave the buffer with it.
TEST(VideoForwarding, SimulcastSwitchEmptiesTheRetransmissionBuffer) {
  Simulcast src;
  NackedSubscriber n(src.clock, *src.config, false);
  ASSERT_FALSE(src.source->AddSender(n.sub->sender));
  src.Idle(1100ms, *n.sub->sender);
  src.Push(RidHigh, true);
  ASSERT_EQ(n.sub->state->written.size(), 1u);
  const uint16_t high = n.Seq(0);
  ASSERT_EQ(n.Nack(high), (std::vector<uint16_t>{high}));
  // The sender looks away while time passes, so no filler reaches the buffer and the throttle has
  // run out before the new target's request.
  src.Idle(1100ms, *n.sub->sender);
  ASSERT_TRUE(n.sub->sender->SetRID(RidLow));
  src.Push(RidLow, true);
  ASSERT_EQ(n.sub->sender->ActiveRID(), RidLow);
  ASSERT_EQ(n.sub->state->written.size(), 2u);
  EXPECT_EQ(n.Nack(high), std::vector<uint16_t>{});
  // The new encoding's packet is answered, so the empty result above comes from the emptied buffer
  // and not from a responder that has gone silent.
  EXPECT_EQ(n.Nack(n.Seq(1)), (std::vector<uint16_t>{n.Seq(1)}));
}

}  // namespace
}  // namespace videoService

namespace videoService {
namespace {

// The packet road from the track's callback to the senders' writes allocates
// nothing once the senders have their encodings, for senders that take the
// packet and for those that gate it out.
TEST(VideoForwarding, SteadyForwardingAllocatesNothing) {
  Simulcast src;
  std::vector<std::unique_ptr<SubscriberFixture>> subs;
  for (RidIndex i = 0; i < 9; ++i) {
    subs.push_back(std::make_unique<SubscriberFixture>(*src.clock, src.config, 0x6000 + i));
    // Recording would grow a vector on the write path and spoil the allocation count.
    subs.back()->state->record = false;
    // Three senders per encoding, so each packet is taken by three and gated out by six.
    ASSERT_TRUE(subs.back()->sender->SetRID(i % 3));
    ASSERT_FALSE(src.source->AddSender(subs.back()->sender));
  }
  // One keyframe per encoding lets every sender settle on its target before counting starts.
  for (RidIndex r = 0; r < 3; ++r) src.Push(r, true);
  const uint64_t before = base::testing::Allocations();
  for (int i = 0; i < 100; ++i) {
    for (RidIndex r = 0; r < 3; ++r) src.Push(r, false);
  }
  const uint64_t allocations = base::testing::Allocations() - before;
  uint64_t written = 0;
  for (const auto& s : subs) written += s->state->count;
  // Each of the nine senders gets one keyframe and 100 deltas of its own encoding, 909 writes in
  // all.
  EXPECT_EQ(written, 9u * 101u);
  // Building the test packets allocates (their byte vectors); the road itself
  // adds nothing on top.
  uint64_t building = 0;
  {
    const uint64_t b0 = base::testing::Allocations();
    for (int i = 0; i < 100; ++i) {
      // This must build the same 300 packets as the measured loop, with the same frame type and
      // filler, or the equality below compares unlike work. The number and timestamp do not change
      // the size.
      for (RidIndex r = 0; r < 3; ++r) (void)Vp8Packet(src.ssrcs[r], 1, 1, false);
    }
    building = base::testing::Allocations() - b0;
  }
  EXPECT_EQ(allocations, building);
}

}  // namespace
}  // namespace videoService

namespace videoService {
namespace {

// The steps a sender offers the allocator, over measured encodings.
TEST(VideoForwarding, SimulcastStepsFollowTheActiveEncodingsAndTheMaximum) {
  Simulcast src;
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  src.Push(RidHigh, true);
  // Twelve rounds of 100 ms on all three encodings give the bitrate windows something to measure;
  // steps are offered over active encodings.
  src.Idle(1200ms, *sub.sender);
  auto bitrate = [&](RidIndex rid) { return (*src.source->GetBitrateTracker(rid))->Bitrate({}); };
  ASSERT_GT(bitrate(RidLow), 0);

  auto down = sub.sender->IsSVCSimulcastDowngradePossible();
  ASSERT_TRUE(down.possible);
  EXPECT_FALSE(down.svcStep);
  // The last field is the change in bitrate, target minus current.
  EXPECT_EQ(*down.simulcastStep, (simulcast::Transition{RidHigh, RidMedium, bitrate(RidMedium) - bitrate(RidHigh)}));
  EXPECT_FALSE(sub.sender->IsSVCSimulcastUpgradePossible().possible);  // at the top

  // No low keyframe follows, so the high encoding is still the one being forwarded. The steps are
  // worked out from the chosen target, not from the encoding on the wire.
  ASSERT_TRUE(sub.sender->SetRID(RidLow));
  EXPECT_FALSE(sub.sender->IsSVCSimulcastDowngradePossible().possible);
  auto up = sub.sender->IsSVCSimulcastUpgradePossible();
  ASSERT_TRUE(up.possible);
  EXPECT_EQ(up.simulcastStep->ToRid, RidMedium);

  sub.sender->SetMaxRID(RidMedium);
  ASSERT_TRUE(sub.sender->SetRID(RidMedium));
  // The high encoding is still active, so it is the maximum alone that rules out this step.
  EXPECT_FALSE(sub.sender->IsSVCSimulcastUpgradePossible().possible);
  EXPECT_FALSE(sub.sender->SetRID(RidHigh));  // above the maximum
}

TEST(VideoForwarding, NoStepDownWhenTheLowerEncodingIsNotSent) {
  SourceFixture src;
  src.Start("m", kMid);
  src.Start("h", kHigh);
  SubscriberFixture sub(*src.clock, src.config);
  ASSERT_FALSE(src.source->AddSender(sub.sender));
  // The medium encoding is the lowest one with a track here, so there is nothing below it to step
  // down to.
  ASSERT_TRUE(sub.sender->SetRID(RidMedium));
  EXPECT_FALSE(sub.sender->IsSVCSimulcastDowngradePossible().possible);
  EXPECT_EQ(sub.sender->MinSVCSimulcastBitrate(), 0);  // nothing measured yet
}

TEST(VideoForwarding, ActiveSendersBitrateCountsCameraSendersWithASource) {
  Simulcast src;
  SubscriberFixture camera(*src.clock, src.config, 0x7001);
  SubscriberFixture content(*src.clock, src.config, 0x7002, std::nullopt, TranscieverTypeContent);
  SubscriberFixture idle(*src.clock, src.config, 0x7003);
  ASSERT_FALSE(src.source->AddSender(camera.sender));
  ASSERT_FALSE(src.source->AddSender(content.sender));
  src.Push(RidHigh, true);
  src.Idle(1200ms, *camera.sender);
  SendersVideoMap map;
  map.SetSender("1", camera.sender);
  map.SetSender("2", content.sender);
  map.SetSender("3", idle.sender);
  auto [sum, senders] = map.ActiveSendersBitrate();
  // Keeps the equality below from passing as 0 == 0.
  ASSERT_GT(camera.sender->CurrentBitrate(), 0);
  // The content sender has the same source and yet adds nothing to the sum.
  EXPECT_EQ(sum, camera.sender->CurrentBitrate());
  EXPECT_EQ(senders.size(), 2u);
  EXPECT_EQ(map.GetContentSender(), content.sender);
  EXPECT_FALSE(content.sender->IsAllowedToSuspend());
}

}  // namespace
}  // namespace videoService
