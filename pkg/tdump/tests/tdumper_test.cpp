/*
 * Runs TDumper against an in-memory sink and decodes what arrived. Packets are queued by the
 * calling thread, and a record writer takes them from the queue and writes them to the sink, so
 * the tests wait on the shared MemorySinkState rather than assume a write has happened. Shutting
 * the gate in that state holds the writer inside a write, which makes a full queue, a drain
 * timeout and a failing sink repeatable. Closing the dumper comes before decoding, because it
 * drains the queue.
 */
#include "pkg/tdump/tdumper.h"

#include <gtest/gtest.h>

#include <thread>

#include "logger/logger.h"
#include "pkg/tdump/activity.h"
#include "pkg/tdump/tests/decode.h"
#include "pkg/tdump/tests/test_sinks.h"

namespace tdump {
namespace {

using testing::DecodeDump;
using testing::MemorySink;
using testing::MemorySinkState;

// The tag goes into the low byte of the RTP sequence number and fills the two payload bytes, so a
// decoded record can be traced to its call.
PlainPacket Plain(uint8_t tag, dump::Direction dir = dump::DIRECTION_OUTBOUND) {
  return PlainPacket{Bytes{0x80, 0x60, 0, tag, 0, 0, 0, 1, 0, 0, 0, 9}, Bytes{tag, tag}, dump::MEDIA_KIND_VIDEO, dir};
}

TEST(VarintTest, Lengths) {
  struct Case {
    uint64_t v;
    Bytes want;
  } cases[] = {{0, {0}}, {127, {0x7f}}, {128, {0x80, 0x01}}, {300, {0xac, 0x02}}, {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}}};
  // Seven bits go into each byte, lowest first, with the top bit set while more follow. For 300
  // the low seven bits are 0x2c, giving 0xac, and 300 >> 7 leaves 0x02. UINT64_MAX needs ten
  // bytes: nine hold 63 bits and the last holds one.
  for (const auto& c : cases) {
    Bytes out;
    AppendVarint(c.v, out);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(TDumperTest, RecordsDecodeInOrderWithIdsFromZero) {
  auto state = std::make_shared<MemorySinkState>();
  base::ManualClock clock;
  auto d = TDumper::NewTDumper(logger::Logger(), std::make_unique<MemorySink>(state), clock);
  EXPECT_TRUE(d->IsSupportForwardedPackets());
  auto id0 = d->DumpPlainPacket(Plain(1));
  ASSERT_TRUE(id0.ok());
  EXPECT_EQ(*id0, 0u);
  // The padding-only and forwarded packets use up IDs 1 and 2 without returning them, which is why
  // the later plain packet gets 3.
  EXPECT_FALSE(d->DumpPaddingOnlyPacket(PaddingOnlyPacket{Bytes(12, 0xa0), 224, dump::MEDIA_KIND_AUDIO,
                                                          dump::DIRECTION_OUTBOUND}));
  SessionUUID sid{};
  sid[0] = 7;
  EXPECT_FALSE(d->DumpForwardedPacket(ForwardedPacket{Bytes(12, 0x80), dump::MEDIA_KIND_SCREEN_SHARING, sid, 5}));
  uint8_t rtcp[] = {0x81, 0xc9, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(d->DumpRTCPPacket(dump::DIRECTION_INBOUND, rtcp));
  auto id3 = d->DumpPlainPacket(PlainPacket{Bytes(12, 0x80), Bytes{}, dump::MEDIA_KIND_VIDEO, dump::DIRECTION_UNKNOWN});
  ASSERT_TRUE(id3.ok());
  EXPECT_EQ(*id3, 3u);  // RTCP takes no ID
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(d->Close().message(), "stop on closed instance");
  EXPECT_TRUE(state->closed);
  // Nothing reaches the sink any more, so no record and no ID is handed out
  // (an ID would let a forwarded copy refer to a record that is never written).
  auto late = d->DumpPlainPacket(Plain(9));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(ErrDumperClosed()));
  EXPECT_TRUE(d->DumpRTCPPacket(dump::DIRECTION_INBOUND, rtcp).Is(ErrDumperClosed()));

  bool ok = false;
  auto recs = DecodeDump(state->data, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[0].writedat().seconds(), 1'700'000'000);
  EXPECT_EQ(recs[0].rtppacket().id(), 0u);
  EXPECT_EQ(recs[0].rtppacket().header(), std::string(reinterpret_cast<const char*>(Plain(1).HeaderBytes.data()), 12));
  // Building the expected string from a literal works because the tag is not zero; a zero byte
  // would end it early.
  EXPECT_EQ(recs[0].rtppacket().payload().rawpayload().data(), std::string("\x01\x01"));
  EXPECT_EQ(recs[0].rtppacket().direction(), dump::DIRECTION_OUTBOUND);
  EXPECT_EQ(recs[1].rtppacket().payload().paddingonlypayload().size(), 224u);
  EXPECT_EQ(recs[1].rtppacket().kind(), dump::MEDIA_KIND_AUDIO);
  // The forwarded packet was passed in without a direction, and its record comes out as inbound.
  EXPECT_EQ(recs[2].rtppacket().direction(), dump::DIRECTION_INBOUND);
  EXPECT_EQ(recs[2].rtppacket().payload().refpayload().originalpacketid(), 5u);
  EXPECT_EQ(recs[2].rtppacket().payload().refpayload().originalsessionid().size(), 16u);
  EXPECT_EQ(recs[3].rtcppacket().payload().size(), 8u);
  EXPECT_EQ(recs[3].rtcppacket().direction(), dump::DIRECTION_INBOUND);
  // An empty raw payload is still present.
  EXPECT_TRUE(recs[4].rtppacket().payload().has_rawpayload());

  // Record 0 carries no id and record 4 no direction on the wire: the first
  // bytes of record 0's RtpPacket are the kind, not the id.
  std::string wire;
  ASSERT_TRUE(recs[0].rtppacket().SerializeToString(&wire));
  // A protobuf field key is the field number shifted left by three, plus the wire type. Field 2 as
  // a varint gives 0x10, while an id on the wire would have come first.
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), (2 << 3) | 0);
}

// A dumper whose record writer took a first record and waits inside the
// sink's write until the gate opens.
struct HeldDumper {
  // Members are destroyed in reverse order, so the dumper declared last goes away before the log
  // stream and the state it uses.
  std::shared_ptr<MemorySinkState> state = std::make_shared<MemorySinkState>();
  std::ostringstream logs;
  std::unique_ptr<TDumper> d;

  ::testing::AssertionResult Hold() {
    // The gate has to be shut before the dumper exists, or the first write could slip through.
    state->gate_open = false;
    d = TDumper::NewTDumper(logger::Logger::ForTest(logs), std::make_unique<MemorySink>(state));
    if (!d->DumpPlainPacket(Plain(0)).ok()) return ::testing::AssertionFailure() << "first record refused";
    // Once the write has started, the first record has left the queue, so a test can count on the
    // full capacity being free.
    if (!state->WaitFor([](auto& s) { return s.writes_started == 1; })) {
      return ::testing::AssertionFailure() << "first record never reached the sink";
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(TDumperTest, FullQueueRefusesAndUsesUpTheId) {
  HeldDumper held;
  ASSERT_TRUE(held.Hold());
  auto& [state, logs, d] = held;
  // The held record has ID 0 and these take 1 to kQueueCapacity. The refused packet below uses up
  // kQueueCapacity + 1, so the next accepted one gets kQueueCapacity + 2.
  for (size_t i = 0; i < TDumper::kQueueCapacity; ++i) ASSERT_TRUE(d->DumpPlainPacket(Plain(1)).ok()) << i;
  auto refused = d->DumpPlainPacket(Plain(2));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "big lag on writing packets, skip packet");
  EXPECT_EQ(d->DumpRTCPPacket(dump::DIRECTION_INBOUND, Bytes(8, 0)).message(),
            "big lag on writing packets, skip packet");
  state->Open();
  // A record takes two sink writes, so this count is reached when the last queued record is in its
  // second write and the queue has room again.
  ASSERT_TRUE(state->WaitFor([](auto& s) { return s.writes_started >= 2 * (1 + int(TDumper::kQueueCapacity)); }));
  auto next = d->DumpPlainPacket(Plain(3));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, TDumper::kQueueCapacity + 2);
  EXPECT_FALSE(d->Close());
  auto recs = DecodeDump(state->data);
  // The held record, the queued ones and the final one add up to kQueueCapacity + 2. The refused
  // packet leaves a gap in the IDs, not a record.
  ASSERT_EQ(recs.size(), TDumper::kQueueCapacity + 2);
  EXPECT_EQ(recs.back().rtppacket().id(), TDumper::kQueueCapacity + 2);
}

TEST(TDumperTest, DrainTimeoutNeverClosesTheSinkDuringAWrite) {
  auto state = std::make_shared<MemorySinkState>();
  state->gate_open = false;
  std::ostringstream logs;
  // The tests share one count of open activities, so compare with its value at the start instead
  // of with zero.
  int open_before = OpenDumpActivities();
  {
    auto d = TDumper::NewTDumper(logger::Logger::ForTest(logs), std::make_unique<MemorySink>(state),
                                 base::SystemClock::Instance(), TDumper::kQueueCapacity, std::chrono::milliseconds(50));
    ASSERT_TRUE(d->DumpPlainPacket(Plain(0)).ok());
    ASSERT_TRUE(state->WaitFor([](auto& s) { return s.writes_started == 1; }));
    // Close gives up after the 50 ms drain limit and still reports success. The sink stays open
    // and the activity stays counted, because the writer is still inside its write.
    EXPECT_FALSE(d->Close());
    EXPECT_NE(logs.str().find("failed to drain packet queue for 3s"), std::string::npos);
    EXPECT_FALSE(state->closed);
    EXPECT_EQ(OpenDumpActivities(), open_before + 1);
    EXPECT_FALSE(WaitForDumps(std::chrono::milliseconds(10)));
  }
  // The record writer closes the sink once its write returns.
  state->Open();
  // The dumper is already destroyed here, so the writer has to finish the record and close the
  // sink without it.
  ASSERT_TRUE(state->WaitFor([](auto& s) { return s.closed; }));
  EXPECT_FALSE(state->close_during_write);
  EXPECT_TRUE(WaitForDumps(std::chrono::seconds(10)));
  EXPECT_EQ(DecodeDump(state->data).size(), 1u);
}

TEST(TDumperTest, SinkErrorsLoseOnlyThatRecord) {
  auto state = std::make_shared<MemorySinkState>();
  state->fail = base::Error::New("disk full");
  std::ostringstream logs;
  auto d = TDumper::NewTDumper(logger::Logger::ForTest(logs), std::make_unique<MemorySink>(state));
  ASSERT_TRUE(d->DumpPlainPacket(Plain(0)).ok());
  ASSERT_TRUE(state->WaitFor([](auto& s) { return s.writes_started >= 1; }));
  {
    // With the gate open, the sink keeps this mutex from counting the write until it returns the
    // error. Having seen the count, the test cannot clear the failure too early.
    std::lock_guard l(state->mu);
    state->fail = {};
  }
  EXPECT_FALSE(d->Close());
  EXPECT_NE(logs.str().find("failed to process message"), std::string::npos);
  EXPECT_NE(logs.str().find("disk full"), std::string::npos);
}

TEST(TDumperTest, BrokenSinkStopsTheDumpWithOneLine) {
  // One record in the sink's write, two queued behind it when the disk fills.
  HeldDumper held;
  ASSERT_TRUE(held.Hold());
  auto& [state, logs, d] = held;
  ASSERT_TRUE(d->DumpPlainPacket(Plain(1)).ok());
  ASSERT_TRUE(d->DumpPlainPacket(Plain(2)).ok());
  {
    // The sink looks at the failure after the gate opens, so the write already being held is the
    // one that returns this error.
    std::lock_guard l(state->mu);
    state->fail = base::Error::WithCause("write dump file: No space left on device", ErrSinkBroken());
  }
  state->Open();
  // Records are refused once the writer has met the broken sink.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  base::Error refused;
  // The writer meets the error on its own thread, so packets may still be accepted for a while, or
  // refused because the queue is full. Neither ends the loop; that takes ErrDumperClosed or the
  // deadline.
  while (!refused.Is(ErrDumperClosed()) && std::chrono::steady_clock::now() < deadline) {
    auto r = d->DumpPlainPacket(Plain(3));
    refused = r.ok() ? base::Error() : r.error();
    std::this_thread::yield();
  }
  EXPECT_TRUE(refused.Is(ErrDumperClosed()));
  EXPECT_TRUE(d->DumpRTCPPacket(dump::DIRECTION_INBOUND, Bytes(8)).Is(ErrDumperClosed()));
  EXPECT_FALSE(d->Close());
  // The failed first write also ends its own record: the second write of that record is not tried.
  EXPECT_EQ(state->writes_started, 1);  // the queued records were dropped unwritten
  const std::string text = logs.str();
  EXPECT_EQ(text.find("failed to process message"), std::string::npos) << text;
  const size_t stop = text.find("dump stopped");
  ASSERT_NE(stop, std::string::npos) << text;
  // Searching again from just past the first match proves that the line was logged once.
  EXPECT_EQ(text.find("dump stopped", stop + 1), std::string::npos) << text;
  EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
}

}  // namespace
}  // namespace tdump
