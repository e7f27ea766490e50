/*
 * Checks the VP8 and VP9 payload descriptor parsers and the functions that rewrite picture ids and
 * TL0 indices in place. Inputs are hex strings turned into bytes, parsed, and compared field by
 * field or against an expected error. The rewrite tests parse first, because the rewriters take
 * the parsed descriptor along with the bytes, and then compare the whole buffer to show that the
 * neighbouring bytes stay as they were.
 */
#include <gtest/gtest.h>

#include "rtp/errors.h"
#include "rtp/tests/hex.h"
#include "rtp/vp8.h"
#include "rtp/vp9.h"

namespace rtp {
namespace {

using testing::Hex;
using testing::ToHex;

struct Refusal {
  const char* name;
  const char* hex;
  const base::Error& want;
};

// The descriptor type has to be named by the caller, as it cannot be deduced from the table; N is
// deduced.
template <typename Descriptor, size_t N>
void ExpectRefusals(const Refusal (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Descriptor::Parse(Hex(c.hex));
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(d.ok());
    EXPECT_TRUE(d.error().Is(c.want)) << d.error().message();
  }
}

TEST(Vp8Descriptor, Parses) {
  struct Case {
    const char* name;
    const char* hex;
    size_t header_size;
    bool keyframe;
    uint16_t picture_id;
    uint8_t tl0;
    uint8_t tid;
    bool y;
    uint8_t key_idx;
  };
  // In "90 80 81 23 10", 0x80 announces a picture id and the top bit of 0x81 makes it two bytes
  // wide: 0x0123 is 291. The payload then starts at offset 4, and the clear low bit of 0x10 marks
  // a key frame. In the next row 0x60 holds tid 1, the sync bit and key index 0. A key frame also
  // needs the start bit and partition 0, so "00 00" and "11 00" are not key frames.
  const Case cases[] = {
      {"no extension, key", "10 00", 1, true, 0, 0, 0, false, 0},
      {"no start bit", "00 00", 1, false, 0, 0, 0, false, 0},
      {"inverse key bit set", "10 01", 1, false, 0, 0, 0, false, 0},
      {"second partition", "11 00", 1, false, 0, 0, 0, false, 0},
      {"15-bit picture id", "90 80 81 23 10", 4, true, 291, 0, 0, false, 0},
      {"7-bit id, tl0, tid and sync", "90 e0 2b 05 60 00", 5, true, 43, 5, 1, true, 0},
      {"keyidx only", "80 10 1f 01", 3, false, 0, 0, 0, false, 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Vp8Descriptor::Parse(Hex(c.hex));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->header_size, c.header_size);
    EXPECT_EQ(d->is_keyframe, c.keyframe);
    EXPECT_EQ(d->picture_id, c.picture_id);
    EXPECT_EQ(d->tl0_pic_idx, c.tl0);
    EXPECT_EQ(d->tid, c.tid);
    EXPECT_EQ(d->y, c.y);
    EXPECT_EQ(d->key_idx, c.key_idx);
  }
}

TEST(Vp8Descriptor, RefusesMalformed) {
  // A descriptor with no payload byte after it is refused too, as in "10" and "90 80 81 23". In
  // "80 40 01 02 03" there are bytes enough, but a TL0 index without a temporal id is invalid.
  const Refusal cases[] = {
      {"empty", "", ErrDescriptorTooShort()},
      {"one byte", "10", ErrDescriptorTooShort()},
      {"extension byte missing", "80", ErrDescriptorTooShort()},
      {"tl0picidx without tid", "80 40 01 02 03", ErrDescriptorInvalid()},
      {"picture id missing", "80 80", ErrDescriptorTooShort()},
      {"second picture id byte missing", "80 80 81", ErrDescriptorTooShort()},
      {"tid byte missing", "80 a0 01", ErrDescriptorTooShort()},
      {"ends with the descriptor", "90 80 81 23", ErrDescriptorTooShort()},
  };
  ExpectRefusals<Vp8Descriptor>(cases);
}

TEST(Vp8Descriptor, RewritesInPlace) {
  auto wide = Hex("90 e0 ff ff 05 60 00 aa");
  auto d = Vp8Descriptor::Parse(wide);
  ASSERT_TRUE(d.ok());
  // The rewriters return an error that tests true when set, so ASSERT_FALSE means success. The id
  // keeps its two-byte width: 0x8001 is cut to 1 and written as 80 01.
  ASSERT_FALSE(RewriteVp8PictureId(wide, *d, 0x8001));  // wraps to 15 bits
  ASSERT_FALSE(RewriteVp8Tl0PicIdx(wide, *d, 0x42));
  EXPECT_EQ(ToHex(wide), "90 e0 80 01 42 60 00 aa");

  auto narrow = Hex("90 80 7f 00");
  auto n = Vp8Descriptor::Parse(narrow);
  ASSERT_TRUE(n.ok());
  ASSERT_FALSE(RewriteVp8PictureId(narrow, *n, 0x80));  // wraps to 7 bits
  EXPECT_EQ(ToHex(narrow), "90 80 00 00");
  // A rewrite never inserts a field, which would change the descriptor's length; an absent one is
  // reported.
  EXPECT_TRUE(RewriteVp8Tl0PicIdx(narrow, *n, 1).Is(ErrDescriptorFieldAbsent()));

  auto plain = Hex("10 00");
  auto p = Vp8Descriptor::Parse(plain);
  EXPECT_TRUE(RewriteVp8PictureId(plain, *p, 1).Is(ErrDescriptorFieldAbsent()));
}

TEST(Vp9Descriptor, ParsesModes) {
  {
    SCOPED_TRACE("non-flexible with layer indices");
    // 0xac sets I, L, B and E. The layer byte 0x52 splits into tid 2, the U bit and sid 1, and the
    // TL0 index follows because the mode is non-flexible.
    auto d = Vp9Descriptor::Parse(Hex("ac 81 23 52 07 aa"));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_TRUE(d->i && d->l && d->b && d->e);
    EXPECT_FALSE(d->p || d->f || d->v || d->z);
    EXPECT_EQ(d->picture_id, 291);
    EXPECT_EQ(d->tid, 2);
    EXPECT_TRUE(d->u);
    EXPECT_EQ(d->sid, 1);
    EXPECT_EQ(d->tl0_pic_idx, 7);
    EXPECT_EQ(d->header_size, 5u);
    EXPECT_FALSE(d->IsKeyFrame());  // not the base spatial layer
  }
  {
    SCOPED_TRACE("flexible with reference indices");
    // Each index byte holds the difference in its upper seven bits and a "more follow" flag in the
    // lowest: 03 is 1 with another to come, 04 is 2 and the last. Flexible mode has no TL0 byte.
    auto d = Vp9Descriptor::Parse(Hex("f8 05 00 03 04 bb"));
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->num_p_diff, 2);
    EXPECT_EQ(d->p_diff[0], 1);
    EXPECT_EQ(d->p_diff[1], 2);
    EXPECT_EQ(d->header_size, 5u);
    EXPECT_FALSE(d->IsKeyFrame());
  }
  {
    SCOPED_TRACE("scalability structure");
    // 0x38 announces two spatial layers, with resolutions and picture groups. Four bytes per layer
    // give the sizes, then 02 counts the groups. The second group's 0x34 is tid 1 with the U bit
    // and one reference, so 82 is the first payload byte.
    const auto payload = Hex("aa 01 00 00 38 01 40 00 b4 02 80 01 68 02 04 04 34 01 82");
    auto d = Vp9Descriptor::Parse(payload);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->num_spatial_layers, 2);
    EXPECT_EQ(d->width[0], 320);
    EXPECT_EQ(d->height[0], 180);
    EXPECT_EQ(d->width[1], 640);
    EXPECT_EQ(d->height[1], 360);
    EXPECT_EQ(d->num_picture_groups, 2);
    std::vector<Vp9PictureGroup> groups;
    d->ForEachPictureGroup([&](const Vp9PictureGroup& g) { groups.push_back(g); });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].num_p_diff, 1);
    EXPECT_EQ(groups[0].p_diff[0], 4);
    EXPECT_EQ(groups[1].tid, 1);
    EXPECT_TRUE(groups[1].u);
    EXPECT_EQ(d->header_size, 18u);
    EXPECT_TRUE(d->IsKeyFrame());
  }
}

TEST(Vp9Descriptor, RefusesMalformed) {
  // In "50 03 03 03 03" the third index still has its "more follow" flag set, asking for a fourth
  // where three are the limit, so it is invalid rather than short.
  const Refusal cases[] = {
      {"empty", "", ErrDescriptorTooShort()},
      {"picture id missing", "80", ErrDescriptorTooShort()},
      {"second picture id byte missing", "80 81", ErrDescriptorTooShort()},
      {"layer byte missing", "20", ErrDescriptorTooShort()},
      {"tl0picidx missing", "20 00", ErrDescriptorTooShort()},
      {"reference index missing", "50", ErrDescriptorTooShort()},
      {"four reference indices", "50 03 03 03 03", ErrDescriptorInvalid()},
      {"resolutions cut short", "02 38 01 40 00 b4 02 80", ErrDescriptorTooShort()},
      {"picture groups missing", "02 08 03 04 04", ErrDescriptorTooShort()},
      {"picture group references cut short", "02 08 01 0c 01", ErrDescriptorTooShort()},
  };
  ExpectRefusals<Vp9Descriptor>(cases);
}

TEST(Vp9Descriptor, RewritesInPlace) {
  auto b = Hex("ac 81 23 52 07 aa");
  auto d = Vp9Descriptor::Parse(b);
  ASSERT_TRUE(d.ok());
  ASSERT_FALSE(RewriteVp9PictureId(b, *d, 0x1234));
  ASSERT_FALSE(RewriteVp9Tl0PicIdx(b, *d, 0x99));
  // The 15-bit id 0x1234 becomes 92 34, as the width flag 0x80 is kept in the first byte.
  EXPECT_EQ(ToHex(b), "ac 92 34 52 99 aa");
  auto f = Hex("f8 05 00 03 04 bb");
  auto fd = Vp9Descriptor::Parse(f);
  EXPECT_TRUE(RewriteVp9Tl0PicIdx(f, *fd, 1).Is(ErrDescriptorFieldAbsent()));
}

}  // namespace
}  // namespace rtp
