/*
 * Checks the bytes of DCEP OPEN and ACK messages without any transport. Encoded messages are
 * compared with known bytes or parsed back, and damaged ones go to ParseDcepOpen, which must
 * return an error that names the problem. The tests share no state.
 */
#include "webrtc/sctp/dcep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sctp {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(Dcep, OpenRoundTripsEveryChannelType) {
  // Bit 0x80 marks an unordered channel and the low bits pick the limit: none, retransmissions or
  // lifetime. A limit of 0 retransmissions is still a limit, so it travels as 0x81, not 0x80.
  const struct {
    Reliability reliability;
    uint8_t wire_type;
  } cases[] = {
      {{true, std::nullopt, std::nullopt}, 0x00},
      {{false, std::nullopt, std::nullopt}, 0x80},
      {{true, 5, std::nullopt}, 0x01},
      {{false, 0, std::nullopt}, 0x81},
      {{true, std::nullopt, 3000}, 0x02},
      {{false, std::nullopt, 150}, 0x82},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire_type);
    DcepOpen open{c.reliability, 512, "rtpdchFromOfferer", "json-rpc"};
    auto wire = EncodeDcepOpen(open);
    ASSERT_EQ(wire.size(), kDcepOpenHeaderSize + open.label.size() + open.protocol.size());
    EXPECT_EQ(wire[0], kDcepMessageOpen);
    EXPECT_EQ(wire[1], c.wire_type);
    auto parsed = ParseDcepOpen(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->reliability, c.reliability);
    EXPECT_EQ(parsed->priority, 512);
    EXPECT_EQ(parsed->label, open.label);
    EXPECT_EQ(parsed->protocol, open.protocol);
  }
}

TEST(Dcep, OpenFieldsAreBigEndian) {
  DcepOpen open{{false, 0x0102, std::nullopt}, 0x0304, "vad", ""};
  // In order: message type, channel type, priority 0x0304, the 32-bit reliability parameter
  // 0x0102, label length 3 and protocol length 0.
  const uint8_t want[] = {0x03, 0x81, 0x03, 0x04, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 'v', 'a', 'd'};
  EXPECT_THAT(EncodeDcepOpen(open), ElementsAreArray(want));
  EXPECT_THAT(EncodeDcepAck(), ElementsAreArray({kDcepMessageAck}));
}

TEST(Dcep, ReliabilityParameterBeyondSixteenBitsIsClamped) {
  // The parameter is 0x00010000 = 65536, one more than a uint16_t holds. Keeping only its low half
  // would give 0, which means no retransmission at all.
  std::vector<uint8_t> wire = {0x03, 0x01, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0};
  auto parsed = ParseDcepOpen(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->reliability.max_retransmits, UINT16_MAX);
}

TEST(Dcep, MalformedOpenIsRefused) {
  // This message is 12 + 5 + 1 = 18 bytes. Bytes 9 and 11 are the low halves of the two lengths:
  // 200 in byte 9 needs 12 + 200 + 1 = 213, and 9 in byte 11 needs 12 + 5 + 9 = 26.
  auto valid = EncodeDcepOpen({{}, 0, "speed", "p"});
  auto with = [&](size_t at, uint8_t value) {
    auto m = valid;
    m[at] = value;
    return m;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> message;
    const char* error;
  } cases[] = {
      {"empty", {}, "shorter than its 12-byte header"},
      {"truncated header", std::vector<uint8_t>(valid.begin(), valid.begin() + 11), "shorter than its 12-byte header"},
      {"ack, not open", with(0, kDcepMessageAck), "is not an open"},
      {"unknown channel type", with(1, 0x03), "unknown channel type"},
      {"label longer than message", with(9, 200), "need 213"},
      {"protocol longer than message", with(11, 9), "need 26"},
      {"truncated label", std::vector<uint8_t>(valid.begin(), valid.end() - 3), "need 18"},
      {"trailing bytes", [&] { auto m = valid; m.push_back(0); return m; }(), "open message of 19 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDcepOpen(c.message);
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace sctp
