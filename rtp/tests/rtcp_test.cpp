/*
 * Checks RTCP parsing and marshalling. Most tests turn a hex string or a typed packet into bytes,
 * run Unmarshal, look at the resulting variant and often marshal it again to compare bytes. Others
 * cover the error reported for each kind of malformed input, walking a compound by its headers,
 * grouping lost sequence numbers into NACK pairs, and values that do not fit their wire fields.
 * Bytes are compared as hex text, so a mismatch is readable.
 */
#include "rtp/rtcp.h"

#include <gtest/gtest.h>

#include "rtp/errors.h"
#include "rtp/tests/hex.h"

namespace rtp::rtcp {
namespace {

using testing::Hex;
using testing::ToHex;

// A marshalling failure is recorded without ending the test, and the empty result then goes to the
// caller's own checks.
std::vector<uint8_t> Write(const std::vector<Packet>& pkts) {
  auto out = Marshal(pkts);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : std::vector<uint8_t>{};
}

// Compounds as Chromium sends them.
const char* kChromeSrSdes =
    "81 c8 00 0c 5e 1b 8c 2a e8 00 11 22 33 44 55 66 00 01 e2 40 00 00 01 2c 00 02 bf 20"
    " 11 22 33 44 19 00 00 05 00 01 00 0a 00 00 00 20 11 22 33 44 00 01 80 00"
    " 81 ca 00 06 5e 1b 8c 2a 01 10 61 62 63 64 45 46 47 48 69 6a 6b 6c 4d 4e 4f 50 00 00";
const char* kChromeRrRemb =
    "81 c9 00 07 00 00 00 01 11 22 33 44 00 ff ff ff 00 00 ff ff 00 00 00 10 00 00 00 00 00 00 00 00"
    " 8f ce 00 05 00 00 00 01 00 00 00 00 52 45 4d 42 01 0e dc 6c 11 22 33 44";

TEST(Rtcp, ChromeSenderReportAndSdes) {
  const auto in = Hex(kChromeSrSdes);
  auto pkts = Unmarshal(in);
  ASSERT_TRUE(pkts.ok()) << pkts.error().message();
  ASSERT_EQ(pkts->size(), 2u);
  // std::get throws if the packet was parsed as another alternative, so it checks the type as
  // well.
  const auto& sr = std::get<SenderReport>((*pkts)[0]);
  EXPECT_EQ(sr.ssrc, 0x5e1b8c2au);
  EXPECT_EQ(sr.ntp_time, 0xe800112233445566u);
  EXPECT_EQ(sr.rtp_time, 123456u);
  EXPECT_EQ(sr.packet_count, 300u);
  EXPECT_EQ(sr.octet_count, 180000u);
  ASSERT_EQ(sr.reports.size(), 1u);
  EXPECT_EQ(sr.reports[0].fraction_lost, 0x19);
  EXPECT_EQ(sr.reports[0].total_lost, 5);
  EXPECT_EQ(sr.reports[0].last_sequence_number, 0x1000au);
  // The delay counts units of 1/65536 second, so 0x18000 is 1.5 seconds.
  EXPECT_EQ(sr.reports[0].delay, 0x18000u);
  const auto& sdes = std::get<SourceDescription>((*pkts)[1]);
  ASSERT_EQ(sdes.chunks.size(), 1u);
  ASSERT_EQ(sdes.chunks[0].items.size(), 1u);
  EXPECT_EQ(sdes.chunks[0].items[0].type, kSdesCNAME);
  // The text's length byte is 0x10, so the two zero bytes after it are the chunk's end and
  // padding, not text.
  EXPECT_EQ(sdes.chunks[0].items[0].text, "abcdEFGHijklMNOP");
  EXPECT_EQ(ToHex(Write(*pkts)), ToHex(in));
  // The sender's own SSRC comes first, then the one in its report block.
  EXPECT_EQ(DestinationSSRC((*pkts)[0]), (std::vector<uint32_t>{0x5e1b8c2a, 0x11223344}));
}

TEST(Rtcp, ChromeReceiverReportAndRemb) {
  const auto in = Hex(kChromeRrRemb);
  auto pkts = Unmarshal(in);
  ASSERT_TRUE(pkts.ok()) << pkts.error().message();
  ASSERT_EQ(pkts->size(), 2u);
  const auto& rr = std::get<ReceiverReport>((*pkts)[0]);
  ASSERT_EQ(rr.reports.size(), 1u);
  EXPECT_EQ(rr.reports[0].total_lost, -1);  // 0xffffff is signed
  const auto& remb = std::get<ReceiverEstimatedMaximumBitrate>((*pkts)[1]);
  // The bytes 0e dc 6c hold a 6-bit exponent of 3 and an 18-bit mantissa of 187500, and 187500 <<
  // 3 is 1500000.
  EXPECT_EQ(remb.bitrate, 1500000u);
  EXPECT_EQ(remb.ssrcs, std::vector<uint32_t>{0x11223344});
  EXPECT_EQ(ToHex(Write(*pkts)), ToHex(in));
}

TEST(Rtcp, TypedPacketsRoundTrip) {
  ExtendedReport xr;
  xr.sender_ssrc = 9;
  xr.reports.emplace_back(ReceiverReferenceTimeReportBlock{0x0102030405060708});
  xr.reports.emplace_back(DLRRReportBlock{{{1, 2, 3}, {4, 5, 6}}});
  xr.reports.emplace_back(UnknownReportBlock{42, 7, {1, 2, 3, 4}});
  CCFeedbackReport ccfb;
  ccfb.sender_ssrc = 3;
  ccfb.report_timestamp = 0xdeadbeef;
  // Three 16-bit metrics leave the block two bytes short of a 32-bit boundary, so this case needs
  // padding. Its sequence range starts at 65535 and wraps. The block after it has no metrics at
  // all.
  ccfb.report_blocks.push_back({77, 65535, {{true, 1, 100}, {false, 0, 0}, {true, 3, 0x1FFF}}});
  ccfb.report_blocks.push_back({78, 5, {}});
  const std::vector<Packet> cases = {
      SenderReport{1, 2, 3, 4, 5, {{6, 7, -8, 9, 10, 11, 12}}, {}},
      ReceiverReport{1, {{2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15}}, {0xaa, 0xbb, 0xcc, 0xdd}},
      SourceDescription{{{1, {{kSdesCNAME, "x"}, {kSdesTool, "tool"}}}, {2, {}}}},
      Goodbye{{1, 2}, "shutting down"},
      Goodbye{{3}, ""},
      TransportLayerNack{1, 2, {{100, 0x0005}, {200, 0}}},
      PictureLossIndication{1, 2},
      FullIntraRequest{1, 0, {{5, 1}, {6, 255}}},
      ReceiverEstimatedMaximumBitrate{1, 2214000, {5, 6}},
      xr,
      ccfb,
      RawPacket{Hex("80 cc 00 02 00 00 00 01 6e 61 6d 65")},
  };
  // Each packet is written alone, parsed and written again. MarshalSize must agree with the bytes
  // produced, and the length must be a multiple of four because the RTCP length field counts
  // 32-bit words.
  for (const auto& p : cases) {
    SCOPED_TRACE(p.index());
    const auto bytes = Write({p});
    ASSERT_EQ(bytes.size(), MarshalSize(p));
    ASSERT_EQ(bytes.size() % 4, 0u);
    auto back = Unmarshal(bytes);
    ASSERT_TRUE(back.ok()) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    // Equal bytes are not enough: a typed packet that came back as a RawPacket could match them
    // too, but its variant index would differ.
    EXPECT_EQ((*back)[0].index(), p.index());
    EXPECT_EQ(ToHex(Write(*back)), ToHex(bytes));
  }
  // A field lost by writer and reader alike would pass the byte comparison above, so the nested
  // blocks are also checked by value.
  auto xr_back = Unmarshal(Write({xr}));
  const auto& x = std::get<ExtendedReport>((*xr_back)[0]);
  EXPECT_EQ(std::get<ReceiverReferenceTimeReportBlock>(x.reports[0]).ntp_timestamp, 0x0102030405060708u);
  EXPECT_EQ(std::get<DLRRReportBlock>(x.reports[1]).reports[1].dlrr, 6u);
  EXPECT_EQ(std::get<UnknownReportBlock>(x.reports[2]).type, 42);
  // The sender 9 is followed by the SSRCs of the two DLRR entries; the reference time and unknown
  // blocks add none.
  EXPECT_EQ(DestinationSSRC(x), (std::vector<uint32_t>{9, 1, 4}));
  auto cc_back = Unmarshal(Write({ccfb}));
  const auto& c = std::get<CCFeedbackReport>((*cc_back)[0]);
  ASSERT_EQ(c.report_blocks.size(), 2u);
  EXPECT_EQ(c.report_blocks[0].metric_blocks[2].ecn, 3);
  EXPECT_EQ(c.report_blocks[0].metric_blocks[2].arrival_time_offset, 0x1FFF);
  EXPECT_EQ(c.report_timestamp, 0xdeadbeefu);
}

// Packets without a typed form must come through byte for byte. This depends on the format bits
// and content as well as the type: 8f ce is REMB only when its identifier is present.
TEST(Rtcp, UnknownKindsPassAsRawPackets) {
  const char* cases[] = {
      "80 cc 00 02 00 00 00 01 6e 61 6d 65",                    // APP
      "85 cd 00 02 00 00 00 01 00 00 00 02",                    // RTPFB FMT 5 (RAMS-like)
      "8f ce 00 03 00 00 00 01 00 00 00 02 41 42 43 44",        // AFB, not REMB
      "82 ce 00 03 00 00 00 01 00 00 00 02 01 02 03 04",        // SLI
      "80 d0 00 01 00 00 00 01",                                // type 208
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    const auto in = Hex(hex);
    auto pkts = Unmarshal(in);
    ASSERT_TRUE(pkts.ok()) << pkts.error().message();
    ASSERT_TRUE(std::holds_alternative<RawPacket>((*pkts)[0]));
    EXPECT_EQ(ToHex(Write(*pkts)), ToHex(in));
  }
  // A raw packet still answers for its type and destinations: the APP packet gives the SSRC after
  // its header, the feedback packet its media SSRC, not its sender.
  auto app = Unmarshal(Hex(cases[0]));
  EXPECT_EQ(std::get<RawPacket>((*app)[0]).type(), kTypeApplicationDefined);
  EXPECT_EQ(DestinationSSRC((*app)[0]), std::vector<uint32_t>{1});
  auto fb = Unmarshal(Hex(cases[1]));
  EXPECT_EQ(DestinationSSRC((*fb)[0]), std::vector<uint32_t>{2});
}

TEST(Rtcp, ReducedSizeAndPaddedCompounds) {
  // A lone PLI (rtcp-rsize) and a NACK carrying RFC 3550 padding at the end.
  auto pli = Unmarshal(Hex("81 ce 00 02 00 00 00 01 00 00 00 02"));
  ASSERT_TRUE(pli.ok());
  EXPECT_EQ(std::get<PictureLossIndication>((*pli)[0]).media_ssrc, 2u);
  // The padding bit in a1 makes the last byte, 04, the number of bytes to drop, itself included.
  // What is left is one pair: id 0x0064 is 100, and mask 0x0005 has bits 0 and 2 set, adding 101
  // and 103.
  auto nack = Unmarshal(Hex("a1 cd 00 04 00 00 00 01 00 00 00 02 00 64 00 05 00 00 00 04"));
  ASSERT_TRUE(nack.ok()) << nack.error().message();
  const auto& n = std::get<TransportLayerNack>((*nack)[0]);
  ASSERT_EQ(n.nacks.size(), 1u);
  EXPECT_EQ(n.nacks[0].PacketList(), (std::vector<uint16_t>{100, 101, 103}));
}

TEST(Rtcp, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // Most rows announce more than their bytes hold. 82 c9 claims two reports in a packet with room
  // for one. In the TWCC rows, chunk 20 03 is a run of three small deltas, one byte each, with
  // only two bytes left, and 60 01 uses the reserved symbol 3. A padding count of zero is refused
  // because the count includes its own byte.
  const Case cases[] = {
      {"empty", "", ErrRtcpEmptyCompound()},
      {"short header", "80 c8 00", ErrRtcpPacketTooShort()},
      {"version 1", "40 c8 00 00", ErrRtcpBadVersion()},
      {"length past end", "80 c9 00 02 00 00 00 01", ErrRtcpLengthPastEnd()},
      {"second packet past end", "80 c9 00 01 00 00 00 01 80 c9 00 05", ErrRtcpLengthPastEnd()},
      {"padding zero", "a0 c9 00 01 00 00 00 00", ErrRtcpBadPadding()},
      {"padding past body", "a0 c9 00 01 00 00 00 09", ErrRtcpBadPadding()},
      {"report count past end", "82 c9 00 07 00 00 00 01 11 22 33 44 00 ff ff ff 00 00 ff ff 00 00 00 10 00 00 00 00 "
                                "00 00 00 00",
       ErrRtcpTooManyReports()},
      {"sender report too short", "80 c8 00 02 00 00 00 01 00 00 00 02", ErrRtcpPacketTooShort()},
      {"sdes chunk past end", "81 ca 00 02 00 00 00 01 01 08 61 62", ErrRtcpSdesTruncated()},
      {"sdes count past end", "82 ca 00 02 00 00 00 01 01 01 61 00", ErrRtcpSdesTruncated()},
      {"bye sources past end", "83 cb 00 01 00 00 00 01", ErrRtcpTooManySources()},
      {"bye reason past end", "81 cb 00 02 00 00 00 01 09 61 62 63", ErrRtcpByeReasonTruncated()},
      {"nack without media ssrc", "81 cd 00 01 00 00 00 01", ErrRtcpPacketTooShort()},
      {"remb ssrcs past end", "8f ce 00 04 00 00 00 01 00 00 00 00 52 45 4d 42 05 0e dc 6c",
       ErrRtcpTooManySources()},
      {"xr block past end", "80 cf 00 02 00 00 00 01 04 00 00 02", ErrRtcpXrBlockTruncated()},
      {"ccfb metrics past end", "8b cd 00 04 00 00 00 01 00 00 00 02 00 01 00 08 00 00 00 00",
       ErrRtcpCcfbBlocksPastEnd()},
      {"ccfb block header past end", "8b cd 00 03 00 00 00 01 00 00 00 02 00 00 00 00", ErrRtcpCcfbBlocksPastEnd()},
      {"twcc too short", "8f cd 00 02 00 00 00 01 00 00 00 02", ErrRtcpPacketTooShort()},
      {"twcc chunks past end", "8f cd 00 04 00 00 00 01 00 00 00 02 00 00 00 0a 00 00 00 00", ErrRtcpTwccChunksPastEnd()},
      {"twcc deltas past end", "8f cd 00 05 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00 20 03 00 00",
       ErrRtcpTwccDeltasPastEnd()},
      {"twcc reserved symbol", "8f cd 00 05 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 00 60 01 00 00",
       ErrRtcpTwccBadChunk()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Unmarshal(Hex(c.hex));
    // One bad packet fails the whole compound: in "second packet past end" the first packet is
    // valid, yet no partial list is returned.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
}

TEST(Rtcp, CompoundViewWalksWithoutParsingBodies) {
  // The two compounds are joined into one buffer; the packets follow each other with nothing
  // between them, each found through the length of the one before.
  const auto in = Hex(std::string(kChromeSrSdes) + " " + kChromeRrRemb);
  auto c = CompoundView::Parse(in);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->size(), 4u);
  std::vector<uint8_t> types;
  for (const auto& p : *c) types.push_back(p.header.type);
  EXPECT_EQ(types, (std::vector<uint8_t>{200, 202, 201, 206}));
}

TEST(Rtcp, NackPairsFromSequenceNumbers) {
  struct Case {
    std::vector<uint16_t> seqs;
    std::vector<std::pair<uint16_t, uint16_t>> want;
  };
  // A pair covers its base and the 16 numbers after it, with bit 0 standing for base + 1. From 3,
  // number 4 sets bit 0 and 19 sets bit 15, giving 0x8001; 20 is 17 away and opens a new pair.
  // Distances wrap at 16 bits, so 65535, 0 and 1 set the low three bits for base 65534. A repeated
  // number adds nothing.
  const Case cases[] = {
      {{}, {}},
      {{3, 4, 19, 20, 40}, {{3, 0x8001}, {20, 0}, {40, 0}}},
      {{65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {{10, 10, 11}, {{10, 0x0001}}},
  };
  for (const auto& c : cases) {
    auto pairs = NackPairsFromSequenceNumbers(c.seqs);
    std::vector<std::pair<uint16_t, uint16_t>> got;
    std::vector<uint16_t> expanded;
    for (const auto& p : pairs) {
      got.emplace_back(p.packet_id, p.lost_packets);
      for (uint16_t s : p.PacketList()) expanded.push_back(s);
    }
    EXPECT_EQ(got, c.want);
    // Expanding the pairs must give back the input less its repeats. Comparing with the last kept
    // number is enough, as repeats in the table stand side by side.
    std::vector<uint16_t> unique;
    for (uint16_t s : c.seqs) {
      if (unique.empty() || unique.back() != s) unique.push_back(s);
    }
    EXPECT_EQ(expanded, unique);
  }
}

TEST(Rtcp, ReportFieldsAtTheirLimits) {
  // Cumulative loss beyond 24 signed bits is clamped, not wrapped into the
  // other sign.
  ReceiverReport rr{1, {{2, 0, 0x7FFFFFFF, 0, 0, 0, 0}, {3, 0, -0x7FFFFFFF, 0, 0, 0, 0}}, {}};
  auto back = Unmarshal(Write({rr}));
  ASSERT_TRUE(back.ok());
  const auto& r = std::get<ReceiverReport>((*back)[0]);
  // The field runs from -0x800000 to 0x7FFFFF, so both values land on its nearest end.
  EXPECT_EQ(r.reports[0].total_lost, 0x7FFFFF);
  EXPECT_EQ(r.reports[1].total_lost, -0x800000);

  // The report count has five header bits, so 31 is the most it can hold. The buffer is far larger
  // than the 776 bytes that 32 reports would take, so the count alone causes the refusal.
  std::vector<ReceptionReport> many(32);
  std::vector<uint8_t> out(2048);
  const ReceiverReport too_many{1, many, {}};
  EXPECT_TRUE(too_many.MarshalTo(out).error().Is(ErrRtcpTooManyItems()));
  // An item's length is a single byte, so 256 characters is the first size that does not fit.
  const SourceDescription long_text{{{1, {{kSdesCNAME, std::string(256, 'x')}}}}};
  EXPECT_TRUE(long_text.MarshalTo(out).error().Is(ErrRtcpSdesTextTooLong()));
  // This packet takes 12 bytes: the header and two SSRCs.
  std::vector<uint8_t> tiny(8);
  const PictureLossIndication pli{1, 2};
  EXPECT_TRUE(pli.MarshalTo(tiny).error().Is(ErrShortBuffer()));
}

TEST(Rtcp, RembBitrateEncoding) {
  struct Case {
    uint64_t in;
    uint64_t out;
  };
  // The mantissa has 18 bits, so 262143 is the largest value with exponent 0. 2214000 needs
  // exponent 4 and is exact, as 138375 * 16. 1000000007 needs exponent 12, so its low 12 bits are
  // lost and the value is rounded down. UINT64_MAX keeps only its top 18 bits, shifted by 46.
  const Case cases[] = {
      {0, 0},
      {262143, 262143},
      {262144, 262144},
      {2214000, 2214000},
      {1000000007, 1000000007 & ~uint64_t{0xFFF}},
      {UINT64_MAX, (uint64_t{0x3FFFF} << 46)},
  };
  for (const auto& c : cases) {
    auto back = Unmarshal(Write({ReceiverEstimatedMaximumBitrate{1, c.in, {}}}));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(std::get<ReceiverEstimatedMaximumBitrate>((*back)[0]).bitrate, c.out) << c.in;
  }
  // Exponent 63 with a full mantissa cannot be held in 64 bits.
  auto sat = Unmarshal(Hex("8f ce 00 04 00 00 00 01 00 00 00 00 52 45 4d 42 00 ff ff ff"));
  ASSERT_TRUE(sat.ok());
  // Reading saturates at the largest value instead of letting the shift drop the high bits.
  EXPECT_EQ(std::get<ReceiverEstimatedMaximumBitrate>((*sat)[0]).bitrate, UINT64_MAX);
}

}  // namespace
}  // namespace rtp::rtcp
