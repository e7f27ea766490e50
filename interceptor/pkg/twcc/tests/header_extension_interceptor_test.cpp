/*
 * Binds streams to one interceptor, writes headers through the returned writers, and inspects what
 * reaches a recording writer at the bottom. The cases cover a counter shared between streams, its
 * wrap at 16 bits, streams left unwrapped, and the number lost to a refused packet. The fixture
 * gives each test a new interceptor, so numbering starts at 0 every time.
 */
#include "interceptor/pkg/twcc/header_extension_interceptor.h"

#include <gtest/gtest.h>

#include "interceptor/tests/test_util.h"

namespace twcc {
namespace {

using interceptor::test::MakeHeader;
using interceptor::test::RecordingRTPWriter;

// Another extension is listed first, so the lookup has to match the URI and not take the first
// entry. Passing id 0 makes a stream that lists the extension without having negotiated it.
interceptor::StreamInfo Stream(uint32_t ssrc, int id) {
  interceptor::StreamInfo info;
  info.SSRC = ssrc;
  info.RTPHeaderExtensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1},
                              {std::string(interceptor::kTransportCCURI), id}};
  return info;
}

uint16_t Stamp(const rtp::Header& h, uint8_t id) {
  auto ext = h.GetExtension(id);
  // 0xDEAD marks a missing or wrongly sized element; it differs from every stamp the tests expect,
  // so such a header fails the comparison.
  if (!ext.has_value() || ext->size() != 2) return 0xDEAD;
  return static_cast<uint16_t>((*ext)[0] << 8 | (*ext)[1]);
}

class HeaderExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock may end with SetUp because NewInterceptor ignores its scheduler. An interceptor
    // that kept the reference would need the clock as a fixture member.
    base::ManualClock clock;
    auto i = HeaderExtensionInterceptorFactory().NewInterceptor("", clock);
    ASSERT_TRUE(i.ok());
    interceptor_ = *i;
  }
  // The header is passed by reference, so the caller's copy carries the stamp afterwards.
  base::Result<size_t> Write(interceptor::RTPWriter& w, rtp::Header& h) {
    interceptor::Attributes a;
    return w.Write(h, {}, a);
  }
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<RecordingRTPWriter> wire_ = std::make_shared<RecordingRTPWriter>();
};

TEST_F(HeaderExtensionTest, StreamsShareOneSequence) {
  auto a = interceptor_->BindLocalStream(Stream(1, 5), wire_);
  auto b = interceptor_->BindLocalStream(Stream(2, 5), wire_);
  // Even rounds use the first stream and odd rounds the second. Separate counters would give 0, 0,
  // 1, 1 instead of 0, 1, 2, 3.
  for (int i = 0; i < 4; ++i) {
    rtp::Header h = MakeHeader(static_cast<uint16_t>(100 + i), i % 2 ? 2 : 1);
    ASSERT_TRUE(Write(i % 2 ? *b : *a, h).ok());
  }
  std::vector<uint16_t> got;
  for (const auto& w : wire_->written) got.push_back(Stamp(w.header, 5));
  EXPECT_EQ(got, (std::vector<uint16_t>{0, 1, 2, 3}));
  // A bare header gets the one-byte profile with exactly one element.
  EXPECT_EQ(wire_->written[0].header.extension_profile, rtp::kOneByteProfile);
  EXPECT_EQ(wire_->written[0].header.extension_count(), 1u);
}

TEST_F(HeaderExtensionTest, WrapsAndReplacesAnOldStamp) {
  auto w = interceptor_->BindLocalStream(Stream(1, 5), wire_);
  rtp::Header h = MakeHeader(1, 1);
  // These writes use up 0 to 65535, so the next count, 65536, is cut to 0. Reusing one header also
  // shows that stamps do not pile up in it.
  for (int i = 0; i < 65536; ++i) ASSERT_TRUE(Write(*w, h).ok());
  EXPECT_EQ(Stamp(wire_->written[65535].header, 5), 65535);
  // The same header again: a fresh number replaces the one it carries.
  ASSERT_TRUE(Write(*w, h).ok());
  EXPECT_EQ(Stamp(wire_->written.back().header, 5), 0);
  EXPECT_EQ(wire_->written.back().header.extension_count(), 1u);
}

TEST_F(HeaderExtensionTest, StreamsWithoutTheExtensionPassUntouched) {
  interceptor::StreamInfo none;
  none.SSRC = 3;
  // Comparing pointers proves that no wrapper was put in between, both for a stream with no
  // extensions and for one whose id is 0.
  EXPECT_EQ(interceptor_->BindLocalStream(none, wire_), std::static_pointer_cast<interceptor::RTPWriter>(wire_));
  EXPECT_EQ(interceptor_->BindLocalStream(Stream(4, 0), wire_),
            std::static_pointer_cast<interceptor::RTPWriter>(wire_));
  // Those streams took no numbers: the first stamped packet still gets 0.
  auto w = interceptor_->BindLocalStream(Stream(1, 5), wire_);
  rtp::Header h = MakeHeader(1, 1);
  ASSERT_TRUE(Write(*w, h).ok());
  EXPECT_EQ(Stamp(wire_->written[0].header, 5), 0);
}

TEST_F(HeaderExtensionTest, RefusedPacketLeavesAGap) {
  auto w = interceptor_->BindLocalStream(Stream(1, 5), wire_);
  // A received packet with an extension block of a profile that is neither
  // one- nor two-byte: the stamp cannot be added to it.
  const uint8_t datagram[] = {0x90, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x12, 0x34, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
  rtp::Header bad;
  ASSERT_TRUE(bad.Unmarshal(datagram).ok());
  // The failed write has already taken number 0, and it returns before calling the writer below,
  // so nothing is recorded.
  EXPECT_FALSE(Write(*w, bad).ok());
  EXPECT_TRUE(wire_->written.empty());
  rtp::Header h = MakeHeader(2, 1);
  ASSERT_TRUE(Write(*w, h).ok());
  // The next good packet carries 1, which leaves 0 as the gap.
  EXPECT_EQ(Stamp(wire_->written[0].header, 5), 1);
}

}  // namespace
}  // namespace twcc
