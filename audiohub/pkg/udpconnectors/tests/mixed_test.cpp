/*
 * Checks how a hub message, one count byte followed by RTP headers and a single shared payload, is
 * parsed and handed to the writers registered per SSRC. Most tests build the bytes with WireHeader
 * and Mixed, pass them through ProcessMsgFromAudiohub and look at what the recording writers got.
 * One test reads the parsed layout directly, and another counts allocations with writers that
 * store nothing. The last one dispatches while a second thread keeps changing the writer map.
 */
#include "audiohub/pkg/udpconnectors/mixed.h"

#include <gtest/gtest.h>

#include <thread>

#include "audiohub/pkg/udpconnectors/tests/fakes.h"
#include "pkg/base/testing/alloc_counter.h"
#include "rtp/errors.h"

namespace udpconnectors {
namespace {

using testing::Mixed;
using testing::RecordingWriter;
using testing::WireHeader;

class MixedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SSRCs 1, 2 and 3 have a listener in each test of the fixture; another number is unknown
    // unless the test registers it.
    for (uint32_t ssrc : {1u, 2u, 3u}) {
      writers_[ssrc] = std::make_shared<RecordingWriter>();
      ASSERT_FALSE(connector_.AddRemoteWriter(ssrc, writers_[ssrc]));
    }
  }
  base::Error Process(const std::vector<uint8_t>& m) {
    return ProcessMsgFromAudiohub(connector_, log_, {m.data(), m.size()});
  }
  // Sums over the fixture's three writers; a writer that a test adds to the connector itself is
  // not counted.
  size_t Delivered() const {
    size_t n = 0;
    for (const auto& [ssrc, w] : writers_) n += w->got().size();
    return n;
  }

  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  logger::Logger log_ = logger::Logger::ForTest(sink_);
  testing::MapOnlyConnector connector_;
  std::map<uint32_t, std::shared_ptr<RecordingWriter>> writers_;
};

TEST_F(MixedTest, MalformedMessagesDeliverNothing) {
  const auto h1 = WireHeader(1);
  auto bad_version = WireHeader(2);
  // The top two bits now read version 1, while the length stays that of a plain header.
  bad_version[0] = 0x40;
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    base::Error want;
  };
  // Where a header must be broken, its raw bytes go in as Mixed's payload, since WireHeader builds
  // only complete ones. In the CSRC case 0x82 promises 12 + 8 = 20 bytes and 16 are there. In the
  // one-byte element case 0x13 means ID 1 with 4 bytes of data, but 3 are left in the block.
  const std::vector<Case> cases = {
      {"empty", {}, ErrNilMsg()},
      {"count larger than the headers present", Mixed(2, {h1}, {}), ErrInvalidMixedMsg()},
      {"count of three, two headers and a payload-free end", Mixed(3, {h1, WireHeader(2)}, {}), ErrInvalidMixedMsg()},
      {"second header truncated", Mixed(2, {h1}, {0x80, 111, 0, 1, 0}), rtp::ErrHeaderSizeInsufficient()},
      {"csrc list cut short", Mixed(1, {}, {0x82, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9}),
       rtp::ErrHeaderSizeInsufficient()},
      {"extension word missing", Mixed(1, {}, {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE}),
       rtp::ErrHeaderSizeInsufficientForExtension()},
      {"extension longer than the message",
       Mixed(1, {}, {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0, 0}),
       rtp::ErrHeaderSizeInsufficientForExtension()},
      {"one-byte element past its block", Mixed(1, {WireHeader(1, 1, 1, 0, {0x13, 0xAA, 0, 0})}, {}),
       rtp::ErrExtensionElementTruncated()},
      {"version other than 2", Mixed(2, {h1, bad_version}, {1, 2}), rtp::ErrBadVersion()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = Process(c.message);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    // Several cases start with a good header for listener 1, so this fails if dispatch begins
    // before all headers have been parsed. The writers are shared by the cases, so one stray
    // packet also fails those after it.
    EXPECT_EQ(Delivered(), 0u);
  }
}

TEST_F(MixedTest, ZeroCountDeliversNothing) {
  EXPECT_FALSE(Process({0x00}));
  // With a count of zero the bytes that follow are not taken for a header, and the message is
  // still no error.
  EXPECT_FALSE(Process({0x00, 0x80, 1, 2, 3}));
  EXPECT_EQ(Delivered(), 0u);
}

TEST_F(MixedTest, EveryHeaderGetsTheSharedPayload) {
  std::vector<uint8_t> payload(160);
  // Distinct byte values make a payload cut at the wrong offset show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  ASSERT_FALSE(Process(Mixed(2, {WireHeader(1, 10, 1000), WireHeader(2, 20, 2000)}, payload)));
  auto a = writers_[1]->got();
  auto b = writers_[2]->got();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].seq, 10);
  EXPECT_EQ(a[0].ts, 1000u);
  EXPECT_EQ(b[0].seq, 20);
  EXPECT_EQ(a[0].payload, payload);
  EXPECT_EQ(b[0].payload, payload);
  // One copy for the message, shared by its packets.
  EXPECT_EQ(a[0].payload_data, b[0].payload_data);

  // A message that ends right after its last header is valid: the listener gets a packet with an
  // empty payload.
  ASSERT_FALSE(Process(Mixed(1, {WireHeader(3)}, {})));
  ASSERT_EQ(writers_[3]->got().size(), 1u);
  EXPECT_TRUE(writers_[3]->got()[0].payload.empty());
}

TEST_F(MixedTest, HeaderLengthCountsCsrcsAndExtension) {
  // CC = 2 and one extension word: 12 + 8 + 4 + 4 = 28 bytes, so the next
  // header starts at 1 + 28.
  auto first = WireHeader(1, 1, 1, 2, {0x10, 0xAA, 0, 0});
  ASSERT_EQ(first.size(), 28u);
  auto msg = Mixed(2, {first, WireHeader(2, 7)}, {9, 9});
  MixedMessageLayout layout;
  ASSERT_FALSE(ParseMixedMessage({msg.data(), msg.size()}, layout));
  EXPECT_EQ(layout.header_offset[1], 29u);
  // The second header is a plain 12 bytes, so the payload starts at 29 + 12 = 41.
  EXPECT_EQ(layout.payload_offset, 41u);
  rtp::Header h;
  ASSERT_FALSE(ReadMixedHeader({msg.data(), msg.size()}, layout, 0, h));
  EXPECT_EQ(h.csrc().size(), 2u);
  ASSERT_TRUE(h.GetExtension(1).has_value());

  // Two-byte and opaque profiles are read too, and the padding bit is kept
  // but leaves the payload whole.
  auto two = WireHeader(2, 2, 2, 0, {0x2A, 0x02, 0xBE, 0xEF}, 0x1000);
  auto opaque = WireHeader(3, 3, 3, 0, {1, 2, 3, 4}, 0x1234, /*padding=*/true);
  ASSERT_FALSE(Process(Mixed(2, {two, opaque}, {5, 6, 7, 0})));
  ASSERT_EQ(writers_[3]->got().size(), 1u);
  EXPECT_EQ(writers_[3]->got()[0].payload, (std::vector<uint8_t>{5, 6, 7, 0}));
  ASSERT_EQ(writers_[2]->got().size(), 1u);
}

TEST_F(MixedTest, UnknownSsrcIsDroppedAndTheOthersStillArrive) {
  // The counter belongs to no connector and may already hold drops from other tests, so the
  // difference is what is compared.
  const uint64_t before = UnknownSSRCDrops();
  ASSERT_FALSE(Process(Mixed(3, {WireHeader(1), WireHeader(99), WireHeader(2)}, {1})));
  EXPECT_EQ(UnknownSSRCDrops(), before + 1);
  EXPECT_EQ(writers_[1]->got().size(), 1u);
  EXPECT_EQ(writers_[2]->got().size(), 1u);
}

TEST_F(MixedTest, MaximumCountDeliversEveryHeader) {
  std::vector<std::vector<uint8_t>> headers;
  // 255 is the most a one-byte count can hold. The SSRCs cycle through 1, 2 and 3, so no header is
  // dropped as unknown.
  for (int i = 0; i < 255; ++i) headers.push_back(WireHeader(1 + i % 3, static_cast<uint16_t>(i)));
  ASSERT_FALSE(Process(Mixed(255, headers, {42})));
  EXPECT_EQ(Delivered(), 255u);
}

// Uses counting writers because a recording writer copies each payload and would allocate by
// itself. The message is built before the counter is read, which leaves the dispatch alone between
// the two readings.
TEST(MixedDispatch, AllocatesNothingPerMessage) {
  testing::MapOnlyConnector connector;
  auto log = logger::Logger::ForTest(std::make_shared<logger::MemorySink>());
  std::vector<std::shared_ptr<testing::CountingWriter>> writers;
  std::vector<std::vector<uint8_t>> headers;
  for (uint32_t ssrc = 1; ssrc <= 8; ++ssrc) {
    writers.push_back(std::make_shared<testing::CountingWriter>());
    ASSERT_FALSE(connector.AddRemoteWriter(ssrc, writers.back()));
    headers.push_back(WireHeader(ssrc, 1, 1, 1, {0x10, 0xAA, 0, 0}));
  }
  const auto msg = Mixed(8, headers, std::vector<uint8_t>(120, 7));
  // Warm-up: the buffer pool and the per-thread records.
  ASSERT_FALSE(ProcessMsgFromAudiohub(connector, log, {msg.data(), msg.size()}));
  const uint64_t before = base::testing::Allocations();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(ProcessMsgFromAudiohub(connector, log, {msg.data(), msg.size()}));
  EXPECT_EQ(base::testing::Allocations(), before);
  // The warm-up message counts too: 1 + 1000 messages of 120 bytes each.
  EXPECT_EQ(writers[0]->bytes, 1001u * 120);
}

// Each listener sees its packets in the order of the messages and of the
// headers within them, also while other threads register writers.
TEST_F(MixedTest, DispatchKeepsEachWritersOrder) {
  std::atomic<bool> run{true};
  std::thread churn([&] {
    while (run) {
      // No message names SSRC 50, so this thread disturbs the map but not the streams being
      // checked. Each writer is stopped right after it is registered.
      auto w = std::make_shared<RecordingWriter>();
      (void)connector_.AddRemoteWriter(50, w);
      w->Stop();
    }
  });
  for (uint16_t seq = 0; seq < 2000; ++seq) {
    // Listener 1 twice per message: two headers of one stream.
    ASSERT_FALSE(Process(Mixed(3,
                               {WireHeader(1, static_cast<uint16_t>(2 * seq)), WireHeader(2, seq),
                                WireHeader(1, static_cast<uint16_t>(2 * seq + 1))},
                               {1, 2, 3})));
  }
  run = false;
  churn.join();
  auto a = writers_[1]->got();
  auto b = writers_[2]->got();
  ASSERT_EQ(a.size(), 4000u);
  ASSERT_EQ(b.size(), 2000u);
  // Message seq carries 2 * seq and 2 * seq + 1 for listener 1, so its numbers run from 0 to 3999
  // without a gap. Comparing with the index catches a lost, repeated or swapped packet.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i].seq, static_cast<uint16_t>(i));
  for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i].seq, static_cast<uint16_t>(i));
}

}  // namespace
}  // namespace udpconnectors
