/*
 * Exercises the RTP helpers on hand-built headers and wire bytes: erasing header extensions down
 * to element 42, cloning a packet, and spotting packets with padding but no payload.
 * WithExtensions builds a header and Elements reads one back as plain pairs, so expected and
 * actual lists compare by value. The last test runs the helpers together under an allocation
 * counter, with its setup done before the count is taken.
 */
#include "internal/pkg/lumowebrtc/lumotools/rtp_tools.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pkg/base/testing/alloc_counter.h"

namespace lumotools {
namespace {

using Bytes = std::vector<uint8_t>;

// The profile is set before the elements so that they are added under it; profile 0 leaves the
// extension flag unset. The id is cast to int because a uint8_t would print as a character.
rtp::Header WithExtensions(uint16_t profile, const std::vector<std::pair<uint8_t, Bytes>>& elements) {
  rtp::Header h;
  h.sequence_number = 7;
  h.timestamp = 9000;
  h.ssrc = 0x11223344;
  if (profile != 0) {
    h.extension = true;
    h.extension_profile = profile;
  }
  for (const auto& [id, payload] : elements) EXPECT_FALSE(h.SetExtension(id, payload)) << int(id);
  return h;
}

// Copies the payloads out in stored order, so one comparison covers ids, bytes and order.
std::vector<std::pair<uint8_t, Bytes>> Elements(const rtp::Header& h) {
  std::vector<std::pair<uint8_t, Bytes>> out;
  for (size_t i = 0; i < h.extension_count(); ++i) {
    auto e = h.extension_at(i);
    out.emplace_back(e.id, Bytes(e.payload.begin(), e.payload.end()));
  }
  return out;
}

TEST(EraseRTPExtension, KeepsOnlyTheDumpReference) {
  const Bytes ref = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  struct Case {
    const char* name;
    rtp::Header in;
    std::vector<std::pair<uint8_t, Bytes>> want;
  };
  // One-byte elements allow ids 1 to 14 and 1 to 16 bytes, so 14 with 16 bytes sits at that limit,
  // while 42 with its 21 bytes and 200 with 100 bytes need the two-byte form. An empty 42 must
  // survive too: presence counts, not length.
  const Case cases[] = {
      {"two-byte with 1, 3 and 42", WithExtensions(rtp::kTwoByteProfile, {{1, {1}}, {3, {3, 3}}, {42, ref}}),
       {{42, ref}}},
      {"two-byte, 42 first and empty", WithExtensions(rtp::kTwoByteProfile, {{42, {}}, {5, {5}}}), {{42, {}}}},
      {"one-byte without 42", WithExtensions(rtp::kOneByteProfile, {{1, {1}}, {3, {3, 3}}, {14, Bytes(16, 9)}}), {}},
      {"two-byte without 42", WithExtensions(rtp::kTwoByteProfile, {{1, {1}}, {200, Bytes(100, 2)}}), {}},
      {"no extensions", WithExtensions(0, {}), {}},
  };
  for (const auto& c : cases) {
    rtp::Header h = c.in;
    EraseRTPExtension(h);
    EXPECT_EQ(Elements(h), c.want) << c.name;
    EXPECT_EQ(h.extension, !c.want.empty()) << c.name;
    // When nothing survives, the profile must return to 0 along with the flag; otherwise the
    // header must stay two-byte, the only form that can hold id 42.
    if (c.want.empty()) {
      EXPECT_EQ(h.extension_profile, 0) << c.name;
    } else {
      EXPECT_TRUE(rtp::IsTwoByteProfile(h.extension_profile)) << c.name;
    }
    EXPECT_EQ(h.sequence_number, 7);
    EXPECT_EQ(h.ssrc, 0x11223344u);
  }
}

TEST(EraseRTPExtension, InPlaceOnADatagram) {
  const Bytes payload = {0x90, 0x80, 1, 2, 3};
  for (uint16_t profile : {rtp::kOneByteProfile, rtp::kTwoByteProfile}) {
    std::vector<std::pair<uint8_t, Bytes>> elements = {{1, {1}}, {3, {3, 3}}};
    // Id 42 does not fit the one-byte form, so that pass expects the whole extension to vanish.
    if (rtp::IsTwoByteProfile(profile)) elements.push_back({42, {4, 2}});
    rtp::Header h = WithExtensions(profile, elements);
    Bytes datagram(h.MarshalSize() + payload.size());
    auto n = h.MarshalTo(datagram);
    ASSERT_TRUE(n.ok());
    std::copy(payload.begin(), payload.end(), datagram.begin() + *n);

    auto size = EraseRTPExtension(datagram, datagram.size());
    ASSERT_TRUE(size.ok()) << size.error().message();
    // The vector keeps its old length after the erase, so only the first *size bytes are parsed;
    // the payload check then shows that it still follows the shortened header.
    auto view = rtp::PacketView::Parse(std::span(datagram.data(), *size));
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(Bytes(view->payload().begin(), view->payload().end()), payload);
    EXPECT_FALSE(view->GetExtension(1));
    EXPECT_FALSE(view->GetExtension(3));
    if (rtp::IsTwoByteProfile(profile)) {
      ASSERT_TRUE(view->GetExtension(42));
      EXPECT_EQ(Bytes(view->GetExtension(42)->begin(), view->GetExtension(42)->end()), (Bytes{4, 2}));
    } else {
      EXPECT_FALSE(view->has_extension());
    }
  }
}

TEST(CloneRTP, CopiesTheHeaderAndSharesThePayload) {
  const Bytes wire = {0xB0, 0x60, 0x00, 0x05, 0, 0, 0, 9, 0, 0, 0, 1,  // V=2 P X, CC 0
                      0x10, 0x00, 0x00, 0x01,                           // two-byte, 1 word
                      0x2a, 0x02, 0xab, 0xcd,                           // element 42
                      0x01, 0x02, 0x03, 0x00, 0x00, 0x03};               // payload + 3 padding
  auto packet = rtp::Packet::ParseCopy(wire);
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  rtp::Packet clone = CloneRTP(*packet);
  clone.header.sequence_number = 1000;
  // Erasing keeps 42, so the clone deletes it separately; the original must still have it, which
  // would fail if the two headers shared extension storage.
  EraseRTPExtension(clone.header);
  (void)clone.header.DelExtension(42);
  EXPECT_EQ(packet->header.sequence_number, 5) << "the original's header is its own";
  ASSERT_TRUE(packet->header.GetExtension(42));
  // Comparing addresses, not bytes, is what proves that the payload was not copied.
  EXPECT_EQ(clone.payload.data(), packet->payload.data());
  EXPECT_EQ(clone.header.padding_size, packet->header.padding_size);

  rtp::Packet slot;
  CloneRTP(*packet, slot);
  EXPECT_EQ(slot.header.sequence_number, 5);
  EXPECT_EQ(slot.payload.data(), packet->payload.data());
  EXPECT_TRUE(slot.buffer);
}

TEST(IsPaddingForSkip, PaddingFlagAndNoPayload) {
  rtp::Packet p;
  EXPECT_FALSE(IsPaddingForSkip(p));
  // The flag decides only while the payload is empty; one payload byte turns the answer back to
  // false.
  p.header.padding = true;
  EXPECT_TRUE(IsPaddingForSkip(p));
  const uint8_t byte = 1;
  p.payload = std::span(&byte, 1);
  EXPECT_FALSE(IsPaddingForSkip(p));
  // A parsed packet: 12-byte header, no payload, 4 bytes of padding.
  const Bytes wire = {0xA0, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 4};
  auto parsed = rtp::Packet::ParseCopy(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_TRUE(IsPaddingForSkip(*parsed));
}

TEST(RtpTools, PerPacketPathAllocatesNothing) {
  rtp::Header h = WithExtensions(rtp::kTwoByteProfile, {{1, {1}}, {3, {3, 3}}, {42, Bytes(20, 4)}});
  Bytes payload = {1, 2, 3, 4};
  auto packet = rtp::Packet::ParseCopy(Bytes{0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9});
  ASSERT_TRUE(packet.ok());
  packet->header = h;
  Bytes datagram(h.MarshalSize() + payload.size());
  ASSERT_TRUE(h.MarshalTo(datagram).ok());
  rtp::Packet slot;
  bool padding = false;

  // Setup that allocates has to come before this reading. slot starts empty, so even the first
  // clone into it counts.
  const uint64_t before = base::testing::Allocations();
  for (int i = 0; i < 100; i++) {
    CloneRTP(*packet, slot);
    EraseRTPExtension(slot.header);
    padding |= IsPaddingForSkip(slot);
    rtp::Packet copy = CloneRTP(*packet);
    padding |= IsPaddingForSkip(copy);
  }
  auto size = EraseRTPExtension(datagram, datagram.size());
  EXPECT_EQ(base::testing::Allocations(), before);
  ASSERT_TRUE(size.ok());
  EXPECT_FALSE(padding);
  EXPECT_EQ(Elements(slot.header).size(), 1u);
  // A counter that never moved would also pass the equality above, so one deliberate allocation
  // shows that it works.
  auto probe = std::make_unique<int>(1);
  EXPECT_GT(base::testing::Allocations(), before) << "the counter sees allocations";
}

}  // namespace
}  // namespace lumotools
