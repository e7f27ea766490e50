/*
 * Checks how a responder answers RTCP NACKs by resending packets it sent earlier, and how the
 * table of RTX payload types behaves. The fixture wires one interceptor between a recording RTP
 * writer and a fed RTCP reader, all on a manual clock. A test calls Build first, sends packets
 * through the bound writer, moves the clock, then delivers a NACK and looks at what reached the
 * wire. Moving the clock matters because, with default options, a packet is not resent too soon
 * after its last send, so an empty answer can come from the wait as well as from a missing packet.
 */
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/nack/rtx_payload_types.h"

#include <gtest/gtest.h>

#include "interceptor/tests/test_util.h"

namespace nack {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::MarshalRTCP;
using interceptor::test::NackStream;
using interceptor::test::RecordingRTPWriter;
using rtp::rtcp::NackPair;
using rtp::rtcp::TransportLayerNack;

constexpr uint32_t kSSRC = 1111;
constexpr uint32_t kRTX = 2222;

class ResponderTest : public ::testing::Test {
 protected:
  // Must run before Send or Nack, which use the writer and reader bound here. A failed ASSERT
  // leaves only this helper, not the calling test.
  void Build(std::vector<ResponderOption> opts, interceptor::StreamInfo info = NackStream(kSSRC, kRTX),
             std::function<void(ResponderInterceptor&)> before_bind = nullptr) {
    // The callback hands out the concrete responder, so tests can reach calls such as ClearBuffer
    // while interceptor_ holds the general interface.
    opts.push_back(SetResponderInterceptorCallback([this](std::shared_ptr<ResponderInterceptor> r) { resp_ = r; }));
    auto i = NewResponderInterceptor(std::move(opts))->NewInterceptor("", clock_);
    ASSERT_TRUE(i.ok()) << i.error().message();
    interceptor_ = *i;
    // Runs between creation and binding, because an ignored SSRC must be known by the time
    // BindLocalStream decides whether to wrap the writer.
    if (before_bind) before_bind(*resp_);
    writer_ = interceptor_->BindLocalStream(info, wire_);
    rtcp_reader_ = interceptor_->BindRTCPReader(feed_);
  }
  base::Result<size_t> Send(uint16_t seq, std::vector<uint8_t> payload = {1, 2, 3}, uint32_t ssrc = kSSRC) {
    rtp::Header h = MakeHeader(seq, ssrc, 9000, 96);
    interceptor::Attributes a;
    return writer_->Write(h, payload, a);
  }
  // Delivers a NACK and runs the resend tasks; returns what was resent.
  std::vector<interceptor::test::WrittenRTP> Nack(std::vector<NackPair> pairs, uint32_t media_ssrc = kSSRC) {
    // Remembers how much was on the wire, so that the result holds only the resent packets and not
    // the media sent before.
    size_t before = wire_->written.size();
    TransportLayerNack nack;
    nack.sender_ssrc = 5;
    nack.media_ssrc = media_ssrc;
    nack.nacks = std::move(pairs);
    // EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, MarshalRTCP({nack})).ok());
    // The reader only starts the resends.
    EXPECT_EQ(wire_->written.size(), before);
    // Resends are queued on the clock, so nothing reaches the wire until the pending tasks run.
    clock_.RunPending();
    return {wire_->written.begin() + static_cast<std::ptrdiff_t>(before), wire_->written.end()};
  }

  // Declared first and so destroyed last, after the interceptor, writer and reader that were built
  // with it.
  base::ManualClock clock_;
  std::shared_ptr<FeedReader> feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTPWriter> wire_ = std::make_shared<RecordingRTPWriter>();
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<ResponderInterceptor> resp_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
  std::shared_ptr<interceptor::RTCPReader> rtcp_reader_;
};

TEST_F(ResponderTest, ResendsInRtxFormWithItsOwnSequence) {
  Build({});
  ASSERT_TRUE(Send(10).ok());
  clock_.Advance(100ms);
  auto first = Nack({{10, 0}});
  // Without this pause the second NACK would fall into the wait that follows a resend and come
  // back empty.
  clock_.Advance(100ms);
  auto second = Nack({{10, 0}});
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].header.ssrc, kRTX);
  EXPECT_EQ(first[0].header.payload_type, 97);
  // The RTX payload starts with the original sequence number in two big-endian bytes, here 0 and
  // 10, followed by the media payload.
  EXPECT_EQ(first[0].payload, (std::vector<uint8_t>{0, 10, 1, 2, 3}));
  EXPECT_EQ(first[0].header.timestamp, 9000u);
  // The RTX sequence starts at a random number from 1 to 32767 and counts up.
  EXPECT_GE(first[0].header.sequence_number, 1);
  EXPECT_LE(first[0].header.sequence_number, 32767);
  // The cast keeps the difference in 16 bits, since the subtraction itself is done in int.
  EXPECT_EQ(static_cast<uint16_t>(second[0].header.sequence_number - first[0].header.sequence_number), 1);
  // The media path itself is untouched.
  EXPECT_EQ(wire_->written[0].header.ssrc, kSSRC);
}

// RTX needs the option on, a nonzero RTX SSRC and a nonzero payload type. Each case takes away one
// of them, and the resend then repeats the packet under its own SSRC, payload type and sequence
// number.
TEST_F(ResponderTest, PlainCopiesWithoutRtx) {
  struct Case {
    const char* name;
    std::vector<ResponderOption> opts;
    uint32_t rtx_ssrc;
  };
  const Case cases[] = {
      {"rtx disabled", {ResponderSetIsRTXEnabled(false)}, kRTX},
      {"no rtx ssrc", {}, 0},
      {"getter gives 0", {RtxPayloadTypeGetter([](uint8_t) { return uint8_t{0}; })}, kRTX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire_->written.clear();
    Build(c.opts, NackStream(kSSRC, c.rtx_ssrc));
    rtp::Header h = MakeHeader(20, kSSRC, 9000, 96);
    // Padding is set so the test also shows that a plain copy keeps the padding flag and size.
    h.padding = true;
    h.padding_size = 4;
    interceptor::Attributes a;
    std::vector<uint8_t> payload{7, 8};
    ASSERT_TRUE(writer_->Write(h, payload, a).ok());
    clock_.Advance(100ms);
    auto resent = Nack({{20, 0}});
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].header.ssrc, kSSRC);
    EXPECT_EQ(resent[0].header.payload_type, 96);
    EXPECT_EQ(resent[0].header.sequence_number, 20);
    EXPECT_TRUE(resent[0].header.padding);
    EXPECT_EQ(resent[0].header.padding_size, 4);
    EXPECT_EQ(resent[0].payload, payload);
  }
}

TEST_F(ResponderTest, RTXPayloadTypeIsAskedForEveryPacket) {
  // The payload type of the stream stays 96; a renegotiation moves its RTX
  // codec from 97 to 107 while media flows.
  uint8_t rtx_pt = 97;
  int asked = 0;
  Build({ResponderDelayBetweenLastSend(0ms), RtxPayloadTypeGetter([&](uint8_t pt) {
           ++asked;
           return pt == 96 ? rtx_pt : uint8_t{0};
         })});
  ASSERT_TRUE(Send(1).ok());
  rtx_pt = 107;
  ASSERT_TRUE(Send(2).ok());
  // Both questions came while sending, before any NACK. So packet 1 is resent with 97 although the
  // getter would answer 107 by then.
  EXPECT_EQ(asked, 2);
  clock_.Advance(1ms);
  // Bit 0 of the bitmap stands for the number after the first, so this pair asks for 1 and 2.
  auto resent = Nack({{1, 0x0001}});
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(resent[0].header.payload_type, 97);
  EXPECT_EQ(resent[1].header.payload_type, 107);
}

TEST(RTXPayloadTypes, LooksUpCodecsAndWarnsAtMostOncePerInterval) {
  base::ManualClock clock;
  auto table = std::make_shared<RTXPayloadTypes>(clock);
  const CodecRTX codecs[] = {{96, 97}, {111, 0}};
  table->Set(codecs);
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, so it must be removed before the test ends.
  interceptor::SetLogSink([&](std::string_view scope, interceptor::LogLevel, std::string_view message) {
    if (scope == "nack_responder") lines.emplace_back(message);
  });
  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kWarn);

  // The getter is taken once and reads the table at each call; the codecs set further down show up
  // through this same getter.
  auto getter = table->Getter();
  EXPECT_EQ(getter(96), 97);
  EXPECT_EQ(getter(111), 0);  // a codec without RTX: no warning
  EXPECT_TRUE(lines.empty());
  // Each failed lookup counts as a miss, but only the first of these 100 is logged, as the clock
  // stands still.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(getter(100), 0);
  EXPECT_EQ(table->misses(), 100u);
  EXPECT_EQ(lines, (std::vector<std::string>{"failed to find codec: payloadType=100"}));
  clock.Advance(1s);
  EXPECT_EQ(getter(101), 0);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "failed to find codec: payloadType=101");

  // A renegotiation replaces the codecs.
  const CodecRTX renegotiated[] = {{96, 107}, {100, 101}};
  table->Set(renegotiated);
  EXPECT_EQ(getter(96), 107);
  EXPECT_EQ(getter(100), 101);
  EXPECT_EQ(getter(111), 0);
  // 100 lookups of 100, one of 101, and one of 111, which the new codecs no longer list.
  EXPECT_EQ(table->misses(), 102u);

  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kError);
  interceptor::SetLogSink({});
}

TEST_F(ResponderTest, PairBitmapOrderAndMissingNumbers) {
  Build({ResponderDelayBetweenLastSend(0ms)});
  for (uint16_t s = 100; s <= 104; ++s) ASSERT_TRUE(Send(s).ok());
  clock_.Advance(1ms);
  // 0x0005 has bits 0 and 2 set, which adds 101 and 103 to 100. 200 was not sent, so it is skipped
  // without disturbing the others.
  auto resent = Nack({{100, 0x0005}, {200, 0}});
  std::vector<uint16_t> media;
  // Resends carry RTX sequence numbers, so the original number is read back from the first two
  // payload bytes.
  for (const auto& r : resent) media.push_back(static_cast<uint16_t>(r.payload[0] << 8 | r.payload[1]));
  EXPECT_EQ(media, (std::vector<uint16_t>{100, 101, 103}));
}

// One packet through its whole life: at 20 ms it is too fresh, at 100 ms it is resent, 30 ms after
// that the resend holds it back again, and 6230 ms after the first send it is too old.
TEST_F(ResponderTest, SendWindow) {
  Build({});
  ASSERT_TRUE(Send(1).ok());
  clock_.Advance(20ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
  clock_.Advance(80ms);
  EXPECT_EQ(Nack({{1, 0}}).size(), 1u);
  clock_.Advance(30ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
  clock_.Advance(6100ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
}

TEST_F(ResponderTest, ThrottleClearAndIgnoredStreams) {
  Build({});
  ASSERT_TRUE(Send(1).ok());
  clock_.Advance(100ms);
  resp_->SetNackThrottled(kSSRC, true);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
  resp_->SetNackThrottled(kSSRC, false);
  // The clock has not moved since the throttled NACK, so this also shows that a NACK dropped by
  // throttling does not start a new wait.
  EXPECT_EQ(Nack({{1, 0}}).size(), 1u);

  resp_->ClearBuffer(kSSRC);
  // Moves past the wait after the resend, so that only the cleared buffer can explain the empty
  // answer.
  clock_.Advance(100ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
  // Clearing drops the stored packets but leaves the stream bound: later packets are stored and
  // resent as before.
  ASSERT_TRUE(Send(2).ok());
  clock_.Advance(100ms);
  EXPECT_EQ(Nack({{2, 0}}).size(), 1u);
  // Unknown streams are ignored silently.
  resp_->ClearBuffer(42);
  resp_->SetNackThrottled(42, true);
  EXPECT_TRUE(Nack({{2, 0}}, 42).empty());
}

TEST_F(ResponderTest, IgnoredSSRCGetsNoBuffer) {
  std::vector<std::string> lines;
  interceptor::SetLogSink([&](std::string_view, interceptor::LogLevel, std::string_view msg) { lines.emplace_back(msg); });
  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kInfo);
  Build({}, NackStream(kSSRC, kRTX), [](ResponderInterceptor& r) { r.AddIgnoredSSRC(kSSRC); });
  interceptor::SetLogSink(nullptr);
  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kError);
  // An ignored stream gets back the very writer it passed in, with no wrapper that could store
  // packets.
  EXPECT_EQ(writer_, std::static_pointer_cast<interceptor::RTPWriter>(wire_));
  EXPECT_EQ(lines, (std::vector<std::string>{"ignored by filter, maybe padding,ssrc 1111"}));
  ASSERT_TRUE(Send(1).ok());
  clock_.Advance(100ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
}

TEST_F(ResponderTest, StreamsWithoutNackAreNotBuffered) {
  interceptor::StreamInfo info = NackStream(kSSRC, kRTX);
  // Feedback "nack" with the parameter "pli" asks for picture loss indications, not for resends,
  // so it must not count as NACK support.
  info.RTCPFeedback = {{"nack", "pli"}};
  Build({}, info);
  std::vector<uint8_t> big(1461);
  // Without a buffer even an oversized payload is just sent.
  EXPECT_TRUE(Send(1, big).ok());
  clock_.Advance(100ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());
}

TEST_F(ResponderTest, OversizedPayloadIsRefusedOnBufferedStream) {
  Build({});
  // 1460 bytes is the largest payload a buffered stream takes. One byte more fails before anything
  // is written to the wire.
  auto n = Send(1, std::vector<uint8_t>(1461));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "short buffer");
  EXPECT_TRUE(wire_->written.empty());
  // A full-size payload goes out and comes back whole in RTX form.
  ASSERT_TRUE(Send(2, std::vector<uint8_t>(1460, 0xAB)).ok());
  clock_.Advance(100ms);
  auto resent = Nack({{2, 0}});
  ASSERT_EQ(resent.size(), 1u);
  // The two bytes of the original sequence number come on top of the 1460.
  EXPECT_EQ(resent[0].payload.size(), 1462u);
  EXPECT_EQ(resent[0].payload.back(), 0xAB);
}

// A packet with SSRC 999 goes through the writer bound for 1111. It must be found under neither
// SSRC, or a NACK for 1111 could bring back a packet of another stream.
TEST_F(ResponderTest, PacketsOfOtherSSRCsPassUnstored) {
  Build({});
  ASSERT_TRUE(Send(1, {1}, 999).ok());
  clock_.Advance(100ms);
  EXPECT_TRUE(Nack({{1, 0}}, 999).empty());
  EXPECT_TRUE(Nack({{1, 0}}).empty());
}

TEST_F(ResponderTest, UnboundStreamResendsNothing) {
  Build({});
  ASSERT_TRUE(Send(1).ok());
  clock_.Advance(100ms);
  interceptor_->UnbindLocalStream(NackStream(kSSRC, kRTX));
  EXPECT_TRUE(Nack({{1, 0}}).empty());
}

TEST_F(ResponderTest, CompoundWithTwoNacksAndBadRTCP) {
  Build({ResponderDelayBetweenLastSend(0ms)});
  ASSERT_TRUE(Send(1).ok());
  ASSERT_TRUE(Send(2).ok());
  clock_.Advance(1ms);
  TransportLayerNack a{5, kSSRC, {{1, 0}}};
  TransportLayerNack b{5, kSSRC, {{2, 0}}};
  ASSERT_TRUE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, MarshalRTCP({a, b})).ok());
  // Each NACK packet in the compound starts its own resend task.
  EXPECT_EQ(clock_.PendingTimers(), 2u);
  clock_.RunPending();
  // Two media packets plus one resend for each of the two NACKs.
  EXPECT_EQ(wire_->written.size(), 4u);
  // The length field 9 announces ten 32-bit words, 40 bytes, while only 4 are there, so parsing
  // fails and the read reports it.
  uint8_t junk[] = {0x80, 205, 0, 9};
  EXPECT_FALSE(interceptor::test::ReadOne(*rtcp_reader_, *feed_, {junk, junk + 4}).ok());
}

TEST_F(ResponderTest, DefaultHistoryIs1024Packets) {
  Build({});
  for (uint16_t s = 1; s <= 1025; ++s) ASSERT_TRUE(Send(s).ok());
  clock_.Advance(100ms);
  EXPECT_TRUE(Nack({{1, 0}}).empty());  // 1024 behind the newest: gone
  // 2 is 1023 behind the newest, 1025, and so the oldest packet still held.
  EXPECT_EQ(Nack({{2, 0}}).size(), 1u);
}

// The size is checked when the interceptor is made, not when the factory is. Here 1 is the
// smallest size taken.
TEST(ResponderFactory, RefusesBadSize) {
  base::ManualClock clock;
  auto i = NewResponderInterceptor({ResponderSize(1000)})->NewInterceptor("", clock);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message(),
            "invalid buffer size: 1000 is not a valid size, allowed sizes: [1 2 4 8 16 32 64 128 256 512 1024 2048 "
            "4096 8192 16384 32768]");
  EXPECT_TRUE(NewResponderInterceptor({ResponderSize(1)})->NewInterceptor("", clock).ok());
}

}  // namespace
}  // namespace nack
