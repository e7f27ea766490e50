/*
 * Checks how a codec map is built from the formats of an m-line and its attribute lines, and how
 * retransmission (rtx) types are linked with the types they repeat. The local Build turns plain
 * lines into an AttributeList and passes it on to CodecMap::Build; the tests then query the map by
 * payload type or by name. The last test changes a finished map through Put and expects the links
 * to follow.
 */
#include "webrtc/sdp/codec_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

Codec Video(uint8_t pt, std::string name, std::string fmtp = "") {
  Codec c;
  c.payload_type = pt;
  c.name = std::move(name);
  c.clock_rate = 90000;
  c.fmtp = std::move(fmtp);
  return c;
}

CodecMap Build(std::vector<std::string> formats, std::vector<std::string> lines) {
  AttributeList list;
  for (const auto& l : lines) {
    auto v = ParseAttribute(l);
    // A line that does not parse is reported and left out, and the map is still built from the
    // rest.
    EXPECT_TRUE(v.ok()) << l;
    if (v.ok()) list.Add(*v);
  }
  return CodecMap::Build(formats, list);
}

TEST(CodecMap, RtxPairsBothWays) {
  CodecMap map = Build(
      {"96", "97", "98", "99", "100", "101"},
      {"rtpmap:96 VP8/90000", "rtpmap:97 rtx/90000", "fmtp:97 apt=96", "rtpmap:98 VP9/90000", "rtpmap:99 RTX/90000",
       "fmtp:99 apt=98", "rtpmap:100 rtx/90000", "fmtp:100 apt=x", "rtpmap:101 rtx/90000", "fmtp:101 apt=120"});
  EXPECT_EQ(map.Find(96)->rtx_payload_type, 97);
  EXPECT_EQ(map.Find(97)->apt, 96);
  EXPECT_EQ(map.RtxFor(98)->payload_type, 99);  // the rtx name is case-insensitive
  EXPECT_EQ(map.OriginalFor(99)->name, "VP9");
  // An apt that does not read names nothing; one naming an absent type links
  // one way only.
  EXPECT_EQ(map.Find(100)->apt, std::nullopt);
  // The number from "apt=120" is kept although 120 is not listed, so apt being set does not mean
  // that OriginalFor finds a codec.
  EXPECT_EQ(map.Find(101)->apt, 120);
  EXPECT_EQ(map.OriginalFor(101), nullptr);
  EXPECT_EQ(map.RtxFor(97), nullptr);
  EXPECT_EQ(map.Find(127), nullptr);
  EXPECT_EQ(map.Find(200), nullptr);
}

TEST(CodecMap, CollectsLinesPerPayloadType) {
  CodecMap map =
      Build({"111", "0", "102", "35"},
            {"rtpmap:111 opus/48000/2", "fmtp:111 minptime=10; useinbandfec=1;stereo", "rtcp-fb:111 nack",
             "rtcp-fb:* transport-cc", "rtpmap:102 H264/90000",
             "fmtp:102 sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==;Packetization-Mode=1", "rtpmap:112 VP8/90000"});
  // Only listed formats count, 35 has no rtpmap and 0 is static.
  std::vector<uint8_t> pts;
  for (const auto& c : map.codecs()) pts.push_back(c.payload_type);
  // The order is that of the formats, not of the rtpmap lines. 112 has an rtpmap but is not a
  // listed format, so it is absent.
  EXPECT_THAT(pts, ElementsAre(111, 0, 102));

  const Codec* opus = map.Find(111);
  EXPECT_EQ(opus->channels(), 2);
  EXPECT_EQ(opus->fmtp, "minptime=10; useinbandfec=1;stereo");
  EXPECT_THAT(opus->parameters(), ElementsAre(Pair("minptime", "10"), Pair("useinbandfec", "1"), Pair("stereo", "")));
  // A "*" feedback line applies to the listed codecs alike: opus has it after its own nack, and
  // PCMU below has it alone.
  EXPECT_THAT(opus->feedback, ElementsAre(RtcpFeedback{"nack", ""}, RtcpFeedback{"transport-cc", ""}));

  const Codec* pcmu = map.Find(0);
  EXPECT_EQ(pcmu->name, "PCMU");
  EXPECT_EQ(pcmu->clock_rate, 8000u);
  EXPECT_EQ(pcmu->channels(), 0);
  EXPECT_THAT(pcmu->feedback, ElementsAre(RtcpFeedback{"transport-cc", ""}));

  const Codec* h264 = map.Find(102);
  // A parameter is split at its first "=", so the "==" that ends the base64 text stays in the
  // value. The next lookup shows that names match whatever their case.
  EXPECT_EQ(h264->Parameter("sprop-parameter-sets"), "Z0IAH5WoFAFuQA==,aM48gA==");
  EXPECT_EQ(h264->Parameter("packetization-mode"), "1");
  EXPECT_EQ(map.FindByName("OPUS").size(), 1u);
  EXPECT_TRUE(map.FindByName("VP8").empty());
}

TEST(CodecMap, PutReplacesAndRelinks) {
  CodecMap map = Build({"96", "97"}, {"rtpmap:96 VP8/90000", "rtpmap:97 rtx/90000", "fmtp:97 apt=96"});
  // Replacing 96 must keep the link from 97, whose fmtp still says apt=96. Once 97 itself becomes
  // H264 the link is gone, until 45 arrives as a new rtx.
  map.Put(Video(96, "VP9"));
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.Find(96)->name, "VP9");
  EXPECT_EQ(map.RtxFor(96)->payload_type, 97);
  map.Put(Video(97, "H264"));
  EXPECT_EQ(map.RtxFor(96), nullptr);
  map.Put(Video(45, "rtx", "apt=96"));
  EXPECT_EQ(map.RtxFor(96)->payload_type, 45);
}

}  // namespace
}  // namespace sdp
