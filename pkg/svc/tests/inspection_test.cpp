/*
 * Checks packet inspection from the VP8 descriptor parser up to Inspect, on hand-written byte
 * strings and on packets built by the fixtures. The first tests pin what a parser or keyframe
 * detector answers for one payload; the last one checks how Inspect turns these answers into a
 * layer, a keyframe flag and an optional parsed packet for each codec. Parsers report bad input as
 * an error, while the detectors and Inspect answer with plain values, so their tables expect false
 * where a parser's table expects a message.
 */
#include <gtest/gtest.h>

#include "pkg/svc/keyframe.h"
#include "pkg/svc/tests/rtp_fixtures.h"
#include "pkg/svc/unmarshalled_packet.h"
#include "rtp/errors.h"

namespace svc {
namespace {

using testing::Hex;

TEST(VP8Unmarshal, ReadsDescriptors) {
  struct Case {
    const char* name;
    const char* hex;
    int header_size;
    bool keyframe;
    uint16_t picture_id;
    bool t;
    uint8_t tid;
    bool y;
  };
  // The picture id bytes 81 23 lose the top bit, which marks the long form, and leave 0x0123, or
  // 291; the one-byte id 05 is taken as it is. HeaderSize counts the descriptor alone, so it is
  // also the offset of the VP8 payload header.
  const Case cases[] = {
      {"no extension, keyframe", "10 00", 1, true, 0, false, 0, false},
      {"start bit clear", "00 00", 1, false, 0, false, 0, false},
      {"15-bit picture id", "90 80 81 23 10", 4, true, 291, false, 0, false},
      {"tid 2 with sync", "90 a0 05 a0 01", 4, false, 5, true, 2, true},
      // Only the start of partition 0 is followed by a payload header.
      {"start of another partition", "12 00", 1, false, 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = Hex(c.hex);
    VP8 v;
    ASSERT_FALSE(v.Unmarshal(b));
    EXPECT_EQ(v.FirstByte, b[0]);
    EXPECT_EQ(v.HeaderSize, c.header_size);
    EXPECT_EQ(v.IsKeyFrame, c.keyframe);
    EXPECT_EQ(v.PictureID, c.picture_id);
    EXPECT_EQ(v.T, c.t);
    EXPECT_EQ(v.TID, c.tid);
    EXPECT_EQ(v.Y, c.y);
  }
}

TEST(VP8Unmarshal, RefusesShortAndInvalid) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  // The last case is the 15-bit picture id packet of the test above without its final byte: the
  // descriptor is whole, but a payload byte must follow it. A tl0picidx without tid is refused for
  // what it says and not for its length, hence the other message.
  const Case cases[] = {
      {"empty", "", "packet is not large enough"},
      {"one byte", "10", "packet is not large enough"},
      {"tl0picidx without tid", "80 40 01 02", "invalid packet"},
      {"descriptor without payload header", "90 80 81 23", "packet is not large enough"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VP8 v;
    auto err = v.Unmarshal(Hex(c.hex));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
}

TEST(UnmarshalledPacket, LayerAndKeyFrameByCodec) {
  testing::Rtp rtp;
  {
    SCOPED_TRACE("VP8 without TID is the base layer");
    auto u = NewUnmarshalledPacket(rtp.Packet(Hex("10 00 aa")), "video/VP8");
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->MimeType, "video/VP8");
    EXPECT_EQ(u->Layer(), (Layer{0, 0}));
    EXPECT_TRUE(*u->IsBeginKeyFrame());
    EXPECT_FALSE(u->VP9Packet);
  }
  {
    SCOPED_TRACE("VP9 spatial 1 temporal 2");
    auto u = NewUnmarshalledPacket(rtp.Packet(testing::Vp9().Layer(1, 2).Payload()), "video/VP9");
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->Layer(), (Layer{1, 2}));
    EXPECT_FALSE(*u->IsBeginKeyFrame());
  }
  {
    SCOPED_TRACE("unsupported MIME types");
    // Matching is by exact case, and the message ends with the string as given, so an empty one
    // leaves a trailing space.
    for (const char* m : {"video/vp8", "video/H264", ""}) {
      auto u = NewUnmarshalledPacket(rtp.Packet(Hex("10 00")), m);
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), std::string("unsupported mimeType ") + m);
    }
  }
  {
    SCOPED_TRACE("VP9 parse error comes back unchanged");
    auto u = NewUnmarshalledPacket(rtp.Packet(Hex("20")), "video/VP9");
    ASSERT_FALSE(u.ok());
    EXPECT_TRUE(u.error().Is(rtp::ErrDescriptorTooShort()));
  }
  // A packet with neither descriptor has no answer, which is an error and not false.
  EXPECT_EQ(UnmarshalledPacket{}.IsBeginKeyFrame().error().message(), "unknown packet type");
}

TEST(UnmarshalledPacket, Vp9KeyFrameNeedsStartAndKeyHeader) {
  struct Case {
    const char* name;
    const char* hex;
    bool keyframe;
  };
  // The first byte is the RTP descriptor and the second opens the VP9 frame. The descriptors 08
  // and 00 before the same 80 00 differ only in the start bit. The bit that tells an inter frame
  // from a key frame sits one place lower in profile 3, so 84 is an inter frame in profile 0 and
  // b2 is one in profile 3.
  const Case cases[] = {
      {"start of a key frame", "08 80 00", true},
      {"inter frame", "08 84 00", false},
      {"show existing frame", "08 88 00", false},
      {"not the start of a layer frame", "00 80 00", false},
      {"no frame marker", "08 40 00", false},
      {"profile 3 key frame", "08 b0 00", true},
      {"profile 3 inter frame", "08 b2 00", false},
      {"descriptor only", "08", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Hex(c.hex);
    auto u = NewUnmarshalledPacket(bytes, Codec::VP9);
    // Parsing succeeds even for a lone descriptor; only the keyframe answer is false.
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(*u->IsBeginKeyFrame(), c.keyframe);
  }
}

TEST(KeyFrameDetectors, ByteVectors) {
  struct Case {
    const char* name;
    bool (*detect)(std::span<const uint8_t>);
    const char* hex;
    bool keyframe;
  };
  // Sizes in the MTAP cases include the prefix before the unit: 5 less the 3 bytes of DOND and
  // offset leaves the two bytes 67 42, and a size of 3 leaves nothing. H.264 accepts only the
  // fragment with the start bit, 7c 87 and not 7c 07, whereas H.265 accepts a parameter set
  // fragment with or without it. In the AV1 case with extension and size, 36 is followed by the
  // extension 20 and the size 01, so the frame header byte is 10.
  const Case cases[] = {
      {"H.264 empty", IsH264KeyFrame, "", false},
      {"H.264 IDR slice alone", IsH264KeyFrame, "65 88 84", false},
      {"H.264 SPS", IsH264KeyFrame, "67 42 00 1f", true},
      {"H.264 type 0", IsH264KeyFrame, "00 67", false},
      {"H.264 STAP-A, SPS second", IsH264KeyFrame, "78 00 02 09 10 00 03 67 42 00", true},
      {"H.264 STAP-A without SPS", IsH264KeyFrame, "78 00 02 68 ce 00 02 65 88", false},
      {"H.264 STAP-A unit runs past the end", IsH264KeyFrame, "78 00 09 67 42", false},
      {"H.264 STAP-B, SPS", IsH264KeyFrame, "79 00 01 00 02 67 42", true},
      {"H.264 MTAP16, SPS after DOND and offset", IsH264KeyFrame, "7a 00 01 00 05 00 00 00 67 42", true},
      {"H.264 MTAP16 unit no larger than its prefix", IsH264KeyFrame, "7a 00 01 00 03 00 00 00", false},
      {"H.264 MTAP24, SPS", IsH264KeyFrame, "7b 00 01 00 06 00 00 00 00 67 42", true},
      {"H.264 FU-A start of SPS", IsH264KeyFrame, "7c 87 42", true},
      {"H.264 FU-A SPS without start bit", IsH264KeyFrame, "7c 07 42", false},
      {"H.264 FU-A header missing", IsH264KeyFrame, "7c", false},
      {"H.265 one byte", IsH265KeyFrame, "42", false},
      {"H.265 SPS", IsH265KeyFrame, "42 01", true},
      {"H.265 PPS", IsH265KeyFrame, "44 01", true},
      {"H.265 IDR slice", IsH265KeyFrame, "26 01 af", false},
      {"H.265 FU carrying SPS", IsH265KeyFrame, "62 01 21", true},
      {"H.265 FU start of SPS", IsH265KeyFrame, "62 01 a1", true},
      {"H.265 FU carrying an IDR slice", IsH265KeyFrame, "62 01 13", false},
      {"H.265 FU header missing", IsH265KeyFrame, "62 01", false},
      {"H.265 AP, VPS then SPS", IsH265KeyFrame, "60 01 00 02 40 01 00 02 42 01", true},
      {"H.265 AP without parameter sets", IsH265KeyFrame, "60 01 00 02 26 01 00 02 02 01", false},
      {"AV1 sequence header then key frame", IsAV1KeyFrame, "28 02 08 00 30 10", true},
      {"AV1 sequence header then inter frame", IsAV1KeyFrame, "28 02 08 00 30 30", false},
      {"AV1 N clear", IsAV1KeyFrame, "20 02 08 00 30 10", false},
      {"AV1 Z set", IsAV1KeyFrame, "a8 02 08 00 30 10", false},
      {"AV1 first element not a sequence header", IsAV1KeyFrame, "28 02 30 10 30 10", false},
      {"AV1 shows an existing frame", IsAV1KeyFrame, "28 02 08 00 30 90", false},
      {"AV1 frame OBU without frame header", IsAV1KeyFrame, "28 02 08 00 30", false},
      {"AV1 one element only", IsAV1KeyFrame, "18 08 00 00", false},
      {"AV1 length field past the end", IsAV1KeyFrame, "08 80", false},
      {"AV1 empty element", IsAV1KeyFrame, "08 00 08", false},
      // Without an element count every element has a length; the keyframe is
      // in the second.
      {"AV1 W=0, sequence header then key frame", IsAV1KeyFrame, "08 02 08 00 02 30 10", true},
      {"AV1 W=0, a temporal delimiter between", IsAV1KeyFrame, "08 02 08 00 01 10 02 30 10", true},
      {"AV1 W=0, inter frame", IsAV1KeyFrame, "08 02 08 00 02 30 30", false},
      {"AV1 W=0, truncated sequence header", IsAV1KeyFrame, "08 05 08 00", false},
      {"AV1 W=3, frame header OBU third", IsAV1KeyFrame, "38 02 08 00 01 10 18 00", true},
      // The frame header follows the extension byte and the OBU's own size.
      {"AV1 frame OBU with extension and size", IsAV1KeyFrame, "28 02 08 00 36 20 01 10", true},
      {"AV1 frame OBU with extension, inter", IsAV1KeyFrame, "28 02 08 00 34 20 30", false},
      {"AV1 frame OBU with a size field only", IsAV1KeyFrame, "28 02 08 00 32 80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.detect(Hex(c.hex)), c.keyframe);
  }
}

TEST(KeyFrameDetectors, NestedStapLineIsRateLimited) {
  // A STAP-A whose first unit is itself a STAP-A, then an SPS.
  const auto nested = Hex("78 00 02 78 00 00 02 67 42");
  ::testing::internal::CaptureStdout();
  // The nested unit is passed over and the scan goes on to the SPS behind it, so the answer stays
  // true. One captured line for three calls shows that the limit lasts across calls.
  EXPECT_TRUE(IsH264KeyFrame(nested));
  EXPECT_TRUE(IsH264KeyFrame(nested));
  EXPECT_TRUE(IsH264KeyFrame(nested));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Non-simple NALU within a STAP\n");
}

TEST(Inspect, ForwardingFacts) {
  testing::Rtp rtp;
  struct Case {
    const char* name;
    testing::Bytes payload;
    Codec codec;
    bool parsed;
    Layer layer;
    bool keyframe;
  };
  // A parsed packet is expected only where a VP8 or VP9 descriptor could be read; the other codecs
  // get layer (0,0) and just the keyframe flag. A broken VP8 descriptor also gives (0,0), and no
  // keyframe, so it cannot pass for the start of a stream.
  const Case cases[] = {
      {"VP8 keyframe", testing::Vp8().Tid(0).Key().Payload(), Codec::VP8, true, {0, 0}, true},
      {"VP8 temporal 2", testing::Vp8().Tid(2).Payload(), Codec::VP8, true, {0, 2}, false},
      {"VP8 broken descriptor", Hex("80 40 01 02"), Codec::VP8, false, {0, 0}, false},
      {"VP9 spatial 2", testing::Vp9().Layer(2, 1).Payload(), Codec::VP9, true, {2, 1}, false},
      {"VP9 keyframe", testing::Vp9().Layer(0, 0).Key().Payload(), Codec::VP9, true,
       {0, 0}, true},
      {"H.264 IDR only", Hex("65 88"), Codec::H264, false, {0, 0}, false},
      {"H.265 SPS", Hex("42 01"), Codec::H265, false, {0, 0}, true},
      {"AV1 inter", Hex("28 02 08 00 30 30"), Codec::AV1, false, {0, 0}, false},
      {"another codec is never held back", Hex("00"), Codec::Other, false, {0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in = Inspect(rtp.Packet(c.payload), c.codec);
    EXPECT_EQ(in.Unmarshalled.has_value(), c.parsed);
    EXPECT_EQ(in.Layer, c.layer);
    EXPECT_EQ(in.KeyFrame, c.keyframe);
  }
  // A type in the wrong case becomes Other, which Inspect reports as a keyframe, as the last row
  // above shows.
  EXPECT_EQ(CodecFromMimeType("video/AV1"), Codec::AV1);
  EXPECT_EQ(CodecFromMimeType("video/h264"), Codec::Other);
}

}  // namespace
}  // namespace svc
