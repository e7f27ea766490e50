/*
 * Exercises RTP packets from bytes to records and back, along with buffer pooling, RTX wrapping,
 * sequence numbering and packet classification. Inputs are mostly hex strings that go through Hex,
 * are parsed as a view over the bytes, as a Packet record or as both, and are then edited or
 * marshalled and compared as hex text. Parsers and marshallers return a result tested with ok(),
 * whereas header edits return an error that is true on failure, so ASSERT_FALSE around an edit
 * means that it succeeded.
 */
#include "rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "rtp/demux.h"
#include "rtp/errors.h"
#include "rtp/tests/hex.h"

namespace rtp {
namespace {

using testing::Hex;
using testing::ToHex;

// Trims the buffer to the count MarshalTo reports. After an error the result is empty, so a hex
// comparison fails as well instead of showing leftover zeros.
std::vector<uint8_t> Marshal(const Packet& p) {
  std::vector<uint8_t> out(p.MarshalSize());
  auto n = p.MarshalTo(out);
  EXPECT_TRUE(n.ok()) << n.error().message();
  out.resize(n.ok() ? *n : 0);
  return out;
}

struct ParseCase {
  const char* name;
  const char* hex;
  bool byte_exact;  // re-marshalling gives the same bytes
  uint8_t pt;
  bool marker;
  size_t csrcs;
  uint16_t profile;
  size_t extensions;
  const char* payload;
  uint8_t padding;
};

TEST(RtpPacket, ParsesAndRemarshals) {
  // The inner padding row is the one that is not byte exact: its block has 12 bytes, four of them
  // zeros, and marshalling writes the two elements back to back in 8. A block under profile 0xABCD
  // counts as a single extension. In the marker row 0x82 announces two CSRCs, and 0xe0 is the
  // marker bit over type 96.
  const ParseCase cases[] = {
      {"plain", "80 60 12 34 00 00 03 e8 11 22 33 44 de ad be ef", true, 96, false, 0, 0, 0, "de ad be ef", 0},
      {"csrcs and marker", "82 e0 12 34 00 00 03 e8 11 22 33 44 01 02 03 04 05 06 07 08 aa", true, 96, true, 2, 0, 0,
       "aa", 0},
      {"one-byte extensions", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 11 ab cd 33 01 02 03 04 ff", true, 96,
       false, 0, 0xBEDE, 2, "ff", 0},
      {"one-byte with inner padding",
       "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 03 11 ab cd 00 33 01 02 03 04 00 00 00 ff", false, 96, false, 0,
       0xBEDE, 2, "ff", 0},
      {"two-byte with appbits", "90 60 00 01 00 00 00 02 00 00 00 03 10 05 00 02 2a 03 aa bb cc 07 00 00 01 02", true,
       96, false, 0, 0x1005, 2, "01 02", 0},
      {"padding", "a0 60 00 05 00 00 00 02 00 00 00 03 01 02 00 00 03", true, 96, false, 0, 0, 0, "01 02", 3},
      {"padding only", "a0 60 00 05 00 00 00 02 00 00 00 03 00 00 00 04", true, 96, false, 0, 0, 0, "", 4},
      {"other profile", "90 60 00 01 00 00 00 02 00 00 00 03 ab cd 00 01 01 02 03 04 09", true, 96, false, 0, 0xABCD,
       1, "09", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Hex(c.hex);
    auto p = Packet::ParseCopy(in);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->header.payload_type, c.pt);
    EXPECT_EQ(p->header.marker, c.marker);
    EXPECT_EQ(p->header.csrc().size(), c.csrcs);
    EXPECT_EQ(p->header.extension_profile, c.profile);
    EXPECT_EQ(p->header.extension_count(), c.extensions);
    EXPECT_EQ(ToHex(std::vector<uint8_t>(p->payload.begin(), p->payload.end())), c.payload);
    EXPECT_EQ(p->header.padding_size, c.padding);

    auto view = PacketView::Parse(in);
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->payload().size(), p->payload.size());
    // What remains after payload and padding is header, extensions included. The "padding" row has
    // 17 bytes, 2 of payload and 3 of padding, which leaves 12.
    EXPECT_EQ(view->header_size(), in.size() - p->payload.size() - c.padding);
    if (c.byte_exact) {
      EXPECT_EQ(ToHex(Marshal(*p)), ToHex(in));
      EXPECT_EQ(p->header.MarshalSize(), view->header_size());
    }
  }
}

TEST(RtpPacket, ReadsExtensionsFromViewAndRecord) {
  const auto in = Hex("90 60 00 01 00 00 00 02 00 00 00 03 10 05 00 02 2a 03 aa bb cc 07 00 00 01 02");
  auto view = PacketView::Parse(in);
  ASSERT_TRUE(view.ok());
  // Id 42 is the element 2a 03 with three bytes of value. Id 7 is 07 00, present but empty, and
  // must stay distinct from id 3, which is absent.
  auto e42 = view->GetExtension(42);
  ASSERT_TRUE(e42);
  EXPECT_EQ(ToHex(std::vector<uint8_t>(e42->begin(), e42->end())), "aa bb cc");
  auto e7 = view->GetExtension(7);
  ASSERT_TRUE(e7);
  EXPECT_TRUE(e7->empty());
  EXPECT_FALSE(view->GetExtension(3));

  Header h;
  ASSERT_TRUE(h.Unmarshal(in).ok());
  EXPECT_EQ(h.GetExtension(42)->size(), 3u);
  EXPECT_TRUE(h.GetExtension(7).has_value());
}

TEST(RtpPacket, RefusesMalformedInput) {
  struct Case {
    const char* name;
    const char* hex;
    const base::Error& want;
  };
  // With 0x83 three CSRCs need 24 bytes, but 20 are there. The element 1f asks for 16 bytes in a
  // block with three left. In the row without a length byte three zeros are skipped as padding, so
  // id 5 lands on the last byte of the block. A padding count of 9 cannot fit in the three bytes
  // after the header.
  const Case cases[] = {
      {"shorter than the fixed header", "80 60 00 01 00 00 00 02 00 00 00", ErrHeaderSizeInsufficient()},
      {"version 1", "40 60 00 01 00 00 00 02 00 00 00 03", ErrBadVersion()},
      {"csrc count past end", "83 60 00 01 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00 02",
       ErrHeaderSizeInsufficient()},
      {"extension word missing", "90 60 00 01 00 00 00 02 00 00 00 03 be de", ErrHeaderSizeInsufficientForExtension()},
      {"extension length past end", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 11 ab cd 00",
       ErrHeaderSizeInsufficientForExtension()},
      {"one-byte element past block", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 1f aa bb cc",
       ErrExtensionElementTruncated()},
      {"two-byte element past block", "90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 01 01 05 aa bb",
       ErrExtensionElementTruncated()},
      {"two-byte length byte missing", "90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 01 00 00 00 05",
       ErrExtensionElementTruncated()},
      {"padding count zero", "a0 60 00 01 00 00 00 02 00 00 00 03 01 00", ErrInvalidPadding()},
      {"padding larger than payload", "a0 60 00 01 00 00 00 02 00 00 00 03 01 02 09", ErrInvalidPadding()},
      {"padding flag without bytes", "a0 60 00 01 00 00 00 02 00 00 00 03", ErrInvalidPadding()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Hex(c.hex);
    auto v = PacketView::Parse(in);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().Is(c.want)) << v.error().message();
    EXPECT_FALSE(Packet::ParseCopy(in).ok());
  }
}

TEST(RtpPacket, RecordRefusesMoreExtensionsThanItHolds) {
  // 40 empty two-byte elements: a valid block, but beyond the inline record.
  std::vector<uint8_t> in = Hex("90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 14");
  // Ids 1 to 40 at two bytes each fill 80 bytes, the 0x14 = 20 words that the block header
  // announces.
  for (int i = 1; i <= 40; ++i) {
    in.push_back(static_cast<uint8_t>(i));
    in.push_back(0);
  }
  EXPECT_TRUE(PacketView::Parse(in).ok());
  auto p = Packet::ParseCopy(in);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ErrTooManyExtensions()));
}

TEST(RtpHeader, SetExtensionPicksProfileAndChecksLimits) {
  Header h;
  const uint8_t two[] = {0x00, 0x07};
  // The first extension settles the profile: id 5 with two bytes fits the one-byte form, and the
  // extension flag is raised along with it.
  ASSERT_FALSE(h.SetExtension(5, two));
  EXPECT_EQ(h.extension_profile, kOneByteProfile);
  EXPECT_TRUE(h.extension);

  // The chosen profile stays for later calls. One-byte elements take ids 1 to 14 and values of 1
  // to 16 bytes, so these four are refused instead of moving the header to the two-byte form.
  const uint8_t big[17] = {};
  EXPECT_TRUE(h.SetExtension(15, two).Is(ErrOneByteExtensionID()));
  EXPECT_TRUE(h.SetExtension(0, two).Is(ErrOneByteExtensionID()));
  EXPECT_TRUE(h.SetExtension(6, big).Is(ErrOneByteExtensionSize()));
  EXPECT_TRUE(h.SetExtension(6, {}).Is(ErrOneByteExtensionSize()));

  Header t;
  const uint8_t ref[] = {1, 2, 3};
  ASSERT_FALSE(t.SetExtension(42, ref));  // id above 14: two-byte
  EXPECT_EQ(t.extension_profile, kTwoByteProfile);
  // Two-byte elements carry a full length byte, so an empty value is allowed. Id 0 still is not,
  // since a zero byte is padding there.
  EXPECT_FALSE(t.SetExtension(200, {}));
  EXPECT_TRUE(t.SetExtension(0, ref).Is(ErrTwoByteExtensionID()));

  const uint8_t raw[] = {1, 2, 3, 4};
  Header o2;
  ASSERT_TRUE(o2.Unmarshal(Hex("90 60 00 01 00 00 00 02 00 00 00 03 ab cd 00 01 01 02 03 04")).ok());
  EXPECT_TRUE(o2.SetExtension(1, two).Is(ErrExtensionProfileNotSupported()));
  EXPECT_TRUE(o2.SetExtension(0, raw).Is(ErrExtensionProfileNotSupported()));
}

TEST(RtpHeader, ReplacingAndDeletingKeepsWireOrder) {
  Header h;
  h.payload_type = 96;
  h.sequence_number = 1;
  h.timestamp = 2;
  h.ssrc = 3;
  const uint8_t a[] = {0xaa};
  const uint8_t b[] = {0xb1, 0xb2};
  const uint8_t c[] = {0xc1, 0xc2, 0xc3};
  ASSERT_FALSE(h.SetExtension(1, a));
  ASSERT_FALSE(h.SetExtension(2, b));
  ASSERT_FALSE(h.SetExtension(3, c));
  // Id 1 goes from one byte to three, so elements 2 and 3 must shift yet keep their order. The
  // block then holds 4 + 3 + 4 = 11 bytes, and one zero fills the third word.
  const uint8_t a3[] = {0xa1, 0xa2, 0xa3};
  ASSERT_FALSE(h.SetExtension(1, a3));  // grows in place
  std::vector<uint8_t> out(h.MarshalSize());
  ASSERT_TRUE(h.MarshalTo(out).ok());
  EXPECT_EQ(ToHex(out), "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 03 12 a1 a2 a3 21 b1 b2 32 c1 c2 c3 00");

  ASSERT_FALSE(h.DelExtension(2));
  EXPECT_TRUE(h.DelExtension(2).Is(ErrExtensionNotFound()));
  EXPECT_EQ(ToHex(std::vector<uint8_t>(h.GetExtension(3)->begin(), h.GetExtension(3)->end())), "c1 c2 c3");
  out.assign(h.MarshalSize(), 0);
  ASSERT_TRUE(h.MarshalTo(out).ok());
  EXPECT_EQ(ToHex(out), "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 12 a1 a2 a3 32 c1 c2 c3");

  h.ClearExtensions();
  // With the extension flag off the error is ErrExtensionsDisabled, not ErrExtensionNotFound. The
  // size falls back to the fixed header because the four-byte block header is gone too.
  EXPECT_TRUE(h.DelExtension(3).Is(ErrExtensionsDisabled()));
  EXPECT_EQ(h.MarshalSize(), kHeaderFixedSize);
}

TEST(RtpHeader, RetainExtensionsKeepsOnlyListed) {
  const uint8_t keep42[] = {42};
  struct Case {
    const char* name;
    const char* in;
    size_t left;
  };
  const Case cases[] = {
      {"1, 3 and 42 keep 42", "90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 03 01 01 aa 03 01 bb 2a 02 cc dd 00 00",
       1},
      {"without 42 nothing stays", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 10 aa 30 bb", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    ASSERT_TRUE(h.Unmarshal(Hex(c.in)).ok());
    h.RetainExtensions(keep42);
    EXPECT_EQ(h.extension_count(), c.left);
    // Once nothing is left the flag must drop as well, or the header would still announce a block.
    EXPECT_EQ(h.extension, c.left > 0);
    if (c.left) {
      EXPECT_EQ(h.GetExtension(42)->size(), 2u);
    }
  }
}

TEST(RtpPacket, StripExtensionsInPlace) {
  const auto src = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 03 11 ab cd 00 33 01 02 03 04 00 00 00 ff ee");
  struct Case {
    const char* name;
    std::vector<uint8_t> keep;
    const char* want;
  };
  // The kept elements are repacked and padded to whole words: keeping 3 gives 5 bytes in two
  // words, keeping 1 gives 3 bytes in one. Keeping both still drops the inner zeros, 3 + 5 = 8.
  // Keeping none removes the block header and clears the extension bit, turning 0x90 into 0x80.
  const Case cases[] = {
      {"keep 3", {3}, "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 33 01 02 03 04 00 00 00 ff ee"},
      {"keep 1", {1}, "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 11 ab cd 00 ff ee"},
      {"keep none", {}, "80 60 00 01 00 00 00 02 00 00 00 03 ff ee"},
      {"keep all", {1, 3}, "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 11 ab cd 33 01 02 03 04 ff ee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto buf = src;
    auto n = StripExtensions(buf, buf.size(), c.keep);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // The call returns the new packet length; what lies beyond it is left over from the longer
    // packet.
    buf.resize(*n);
    EXPECT_EQ(ToHex(buf), c.want);
    EXPECT_TRUE(PacketView::Parse(buf).ok());
  }
  std::vector<uint8_t> bad = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 09");
  EXPECT_FALSE(StripExtensions(bad, bad.size(), {}).ok());
}

TEST(RtpPacket, MutableViewRewritesInPlace) {
  auto buf = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 11 00 01 00 ff");
  auto v = MutablePacketView::Parse(buf);
  ASSERT_TRUE(v.ok());
  // Marker and payload type share the second byte, so each setter must leave the other's bits
  // alone: 0x80 | 111 = 0xef.
  v->SetMarker(true);
  v->SetPayloadType(111);
  v->SetSequenceNumber(0xBEEF);
  v->SetTimestamp(0x01020304);
  v->SetSSRC(0xCAFEBABE);
  const uint8_t seq[] = {0x12, 0x34};
  ASSERT_FALSE(v->RewriteExtension(1, seq));
  const uint8_t three[] = {1, 2, 3};
  // A rewrite in place cannot move the payload, so the new value must have the old length. The
  // comparison below also shows that the two refused calls changed nothing.
  EXPECT_TRUE(v->RewriteExtension(1, three).Is(ErrExtensionSizeChanged()));
  EXPECT_TRUE(v->RewriteExtension(2, seq).Is(ErrExtensionNotFound()));
  EXPECT_EQ(ToHex(buf), "90 ef be ef 01 02 03 04 ca fe ba be be de 00 01 11 12 34 00 ff");

  // Empty two-byte elements take empty values, in the view and the record.
  auto empty = Hex("90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 01 19 00 00 00");
  auto e = MutablePacketView::Parse(empty);
  ASSERT_TRUE(e.ok());
  // In two-byte form 19 00 is id 0x19 with length 0; the one-byte form would read 0x19 as id 1
  // with ten bytes.
  EXPECT_FALSE(e->RewriteExtension(0x19, {}));
  Header h;
  ASSERT_TRUE(h.Unmarshal(empty).ok());
  EXPECT_FALSE(h.SetExtension(0x19, {}));
}

TEST(RtpPacket, MarshalRefusesShortBufferAndBarePaddingFlag) {
  auto p = Packet::ParseCopy(Hex("80 60 12 34 00 00 03 e8 11 22 33 44 de ad be ef"));
  ASSERT_TRUE(p.ok());
  std::vector<uint8_t> small(p->MarshalSize() - 1);
  EXPECT_TRUE(p->MarshalTo(small).error().Is(ErrShortBuffer()));

  // The flag is set while padding_size is 0, so there is no count to write. The buffer is ample,
  // which leaves padding as the cause.
  Packet bare;
  bare.header.padding = true;
  std::vector<uint8_t> out(64);
  EXPECT_TRUE(bare.MarshalTo(out).error().Is(ErrInvalidPadding()));
}

TEST(RtpPacket, CloneSharesPayloadDeepCopyDoesNot) {
  BufferPool pool;
  auto p = Packet::ParseCopy(Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 10 aa 00 00 01 02 03"), pool);
  ASSERT_TRUE(p.ok());
  Packet c = p->Clone();
  EXPECT_EQ(c.payload.data(), p->payload.data());
  EXPECT_EQ(p->buffer.use_count(), 2u);
  const uint8_t v[] = {0xbb, 0xcc};
  ASSERT_FALSE(c.header.SetExtension(1, v));  // the clone's header is its own
  EXPECT_EQ(p->header.GetExtension(1)->size(), 1u);

  // A deep copy takes its own buffer from the pool, so the count on p's buffer stays at 2, held by
  // p and its clone.
  auto d = p->DeepCopy(pool);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d->payload.data(), p->payload.data());
  EXPECT_EQ(ToHex(Marshal(*d)), ToHex(Marshal(*p)));
  EXPECT_EQ(p->buffer.use_count(), 2u);
}

TEST(RtpPacket, MarshalInPlaceGrowsIntoHeadroom) {
  const auto in = Hex("a0 60 00 05 00 00 00 02 00 00 00 03 01 02 00 00 03");
  auto p = Packet::ParseCopy(in);
  ASSERT_TRUE(p.ok());
  const uint8_t* payload = p->payload.data();
  const uint8_t tw[] = {0x12, 0x34};
  ASSERT_FALSE(p->header.SetExtension(5, tw));
  Packet shared = p->Clone();
  // Writing in place would change bytes that the clone also sees, so a second reference is enough
  // to refuse. Assigning an empty Packet gives that reference back.
  EXPECT_TRUE(p->MarshalInPlace().error().Is(ErrBufferShared()));
  shared = Packet{};
  auto out = p->MarshalInPlace();
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The header grows from 12 to 20 bytes: four for the block header and four for 51 12 34 00. It
  // starts 8 bytes earlier, in the room ahead of the packet, and ends right at the payload.
  EXPECT_EQ(out->data() + 20, payload);  // the payload did not move
  EXPECT_EQ(ToHex(std::vector<uint8_t>(out->begin(), out->end())),
            "b0 60 00 05 00 00 00 02 00 00 00 03 be de 00 01 51 12 34 00 01 02 00 00 03");

  Packet loose;
  loose.payload = p->payload;  // no buffer of its own
  EXPECT_TRUE(loose.MarshalInPlace().error().Is(ErrShortBuffer()));
}

TEST(BufferPool, ReusesReleasedBuffers) {
  BufferPool pool;
  uint8_t* first;
  {
    BufferRef a = pool.Acquire();
    first = a.data();
    BufferRef b = a;
    EXPECT_EQ(a.use_count(), 2u);
    // Two references but one buffer, so the idle count is down by just one.
    EXPECT_EQ(pool.idle(), pool.allocated() - 1);
  }
  EXPECT_EQ(pool.idle(), pool.allocated());
  BufferRef again = pool.Acquire();
  EXPECT_EQ(again.data(), first);
  const size_t before = pool.allocated();
  // Holding the references keeps these buffers from being reused. One more than the pool owns is
  // requested, so it has to allocate again.
  std::vector<BufferRef> many;
  for (size_t i = 0; i < before + 1; ++i) many.push_back(pool.Acquire());
  EXPECT_GT(pool.allocated(), before);
}

TEST(Rtx, WrapsAndUnwraps) {
  auto media = Packet::ParseCopy(Hex("80 60 12 34 00 00 03 e8 11 22 33 44 de ad be ef"));
  ASSERT_TRUE(media.ok());
  // The original number 12 34 moves to the front of the payload, while the header takes the RTX
  // SSRC, type 97 and number 7. The timestamp is kept.
  auto rtx = WrapRtx(*media, 0x22222222, 97, 7);
  ASSERT_TRUE(rtx.ok()) << rtx.error().message();
  EXPECT_EQ(ToHex(Marshal(*rtx)), "80 61 00 07 00 00 03 e8 22 22 22 22 12 34 de ad be ef");
  EXPECT_EQ(RtxMarshalSize(media->header, media->payload), rtx->MarshalSize());

  // The sequence number is read back from those two payload bytes. The original SSRC and type are
  // not in the RTX packet and have to be passed in.
  auto back = UnwrapRtx(*rtx, 0x11223344, 96);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ToHex(Marshal(*back)), ToHex(Marshal(*media)));

  auto empty = Packet::ParseCopy(Hex("80 61 00 07 00 00 03 e8 22 22 22 22 12"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(UnwrapRtx(*empty, 1, 96).error().Is(ErrRtxPayloadTooShort()));
}

TEST(Rtx, DropsPadding) {
  struct Case {
    const char* name;
    Header h;
    std::vector<uint8_t> payload;
    const char* want;  // payload of the RTX packet, or "" for an error
  };
  // Padding arrives in two forms: counted in padding_size with the payload already trimmed, or
  // still at the end of the payload with its count in the last byte. Both must come out as 01 02,
  // behind the 00 00 of the default sequence number. A last byte of 9 in a payload of two is
  // refused.
  Header padded;
  padded.padding = true;
  padded.padding_size = 4;
  Header in_payload;
  in_payload.padding = true;  // padding_size 0: the payload ends in its padding
  const Case cases[] = {
      {"padding kept apart", padded, {1, 2}, "00 00 01 02"},
      {"padding in the payload", in_payload, {1, 2, 0, 0, 3}, "00 00 01 02"},
      {"padding longer than the payload", in_payload, {1, 9}, ""},
      {"no payload", Header{}, {}, "00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(128);
    auto n = MarshalRtxTo(c.h, c.payload, 5, 97, 9, out);
    if (std::string(c.want).empty()) {
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().Is(ErrInvalidPadding()));
      continue;
    }
    ASSERT_TRUE(n.ok()) << n.error().message();
    out.resize(*n);
    EXPECT_EQ(out[0] & 0x20, 0);  // padding flag cleared
    EXPECT_EQ(ToHex(std::vector<uint8_t>(out.begin() + 12, out.end())), c.want);
  }
}

TEST(SequenceGenerator, StartsAtGivenNumberWrapsAndIsUniqueAcrossThreads) {
  SequenceGenerator g(65534);
  EXPECT_EQ(g.NextSequenceNumber(), 65534);
  EXPECT_EQ(g.NextSequenceNumber(), 65535);
  EXPECT_EQ(g.RollOverCount(), 0u);
  EXPECT_EQ(g.NextSequenceNumber(), 0);
  EXPECT_EQ(g.RollOverCount(), 1u);

  // 4 x 10000 numbers are fewer than 65536, so a repeat can only mean that two calls drew the same
  // number, which leaves the set smaller than 40000.
  SequenceGenerator shared(100);
  constexpr int kThreads = 4, kEach = 10000;
  // Sized before the threads start, and each thread appends to its own vector, so no lock is
  // needed. The threads are joined before the vectors are read.
  std::vector<std::vector<uint16_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(shared.NextSequenceNumber());
    });
  }
  for (auto& t : ts) t.join();
  std::set<uint16_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Demux, ClassifiesByFirstByteAndPayloadType) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketClass want;
  };
  // For 0x80 and 0x81 the second byte splits RTP from RTCP: 0xc8, 0xcd and 0xdf are RTCP, while
  // 0xbf and 0xe0 on either side are RTP with the marker set. A lone 0x80 stays unknown because
  // that byte is missing, and 0xc0 is unknown although its second byte would fit RTCP.
  const Case cases[] = {
      {{}, PacketClass::kUnknown},          {{0x00, 0x01}, PacketClass::kStun},
      {{0x03}, PacketClass::kStun},         {{0x10}, PacketClass::kZrtp},
      {{0x14, 0xfe}, PacketClass::kDtls},   {{0x3f}, PacketClass::kDtls},
      {{0x40}, PacketClass::kTurnChannel},  {{0x80, 0x60}, PacketClass::kRtp},
      {{0x80, 0xe0}, PacketClass::kRtp},    {{0x80, 0xc8}, PacketClass::kRtcp},
      {{0x81, 0xcd}, PacketClass::kRtcp},   {{0x80, 0xdf}, PacketClass::kRtcp},
      {{0x80, 0xbf}, PacketClass::kRtp},    {{0x80}, PacketClass::kUnknown},
      {{0xc0, 0xc8}, PacketClass::kUnknown}, {{0x50}, PacketClass::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyPacket(c.bytes), c.want) << ToHex(c.bytes);
}

}  // namespace
}  // namespace rtp
