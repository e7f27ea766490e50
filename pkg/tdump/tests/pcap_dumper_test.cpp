/*
 * Checks pcap output byte by byte, first as single frames from MakePcapFrame, then as a whole
 * stream from PcapDumper. The stream tests give the dumper a MemorySink and keep a shared
 * MemorySinkState, through which they read the bytes written, see whether the sink was closed and
 * inject write errors. Offsets follow from fixed sizes: a 24-byte file header, a 16-byte record
 * header, then 14 Ethernet, 20 IPv4 and 8 UDP bytes, so UDP payload starts 42 bytes into a frame.
 */
#include "pkg/tdump/pcap_dumper.h"

#include <gtest/gtest.h>

#include "pkg/tdump/tests/test_sinks.h"

namespace tdump {
namespace {

using testing::MemorySink;
using testing::MemorySinkState;

// The top byte is widened before the shift, since a value of 0x80 or more moved left by 24 would
// not fit a signed int. There is no bounds check, so callers assert the buffer size first.
uint32_t LE32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t BE16(const Bytes& b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

TEST(PcapFrameTest, LayoutLengthsAndPadding) {
  struct Case {
    // 42 header bytes plus payload, padded up to the 60-byte Ethernet minimum: 8 gives 50 and is
    // padded, 18 gives exactly 60, 19 gives 61 and needs no padding.
    size_t payload;
    dump::Direction dir;
    size_t frame_len;
  } cases[] = {{8, dump::DIRECTION_INBOUND, 60}, {1200, dump::DIRECTION_OUTBOUND, 1242}, {18, dump::DIRECTION_INBOUND, 60},
               {19, dump::DIRECTION_INBOUND, 61}};
  for (const auto& c : cases) {
    Bytes payload(c.payload, 0xab);
    Bytes f;
    ASSERT_FALSE(MakePcapFrame(c.dir, payload, f));
    ASSERT_EQ(f.size(), c.frame_len) << c.payload;
    EXPECT_EQ(BE16(f, 12), 0x0800);
    // Padding is not counted: a payload of 8 gives 36 here although the frame has 60 bytes.
    EXPECT_EQ(BE16(f, 14 + 2), 28 + c.payload);  // IPv4 total length
    EXPECT_EQ(f[14 + 8], 64);
    EXPECT_EQ(f[14 + 9], 17);
    EXPECT_EQ(BE16(f, 34 + 4), 8 + c.payload);  // UDP length
    for (size_t i = 42 + c.payload; i < f.size(); ++i) EXPECT_EQ(f[i], 0) << i;
    bool out = c.dir == dump::DIRECTION_OUTBOUND;
    Bytes participant_mac{0x00, 0x66, 0x77, 0x88, 0x99, 0xaa};
    // Ethernet puts the destination at bytes 0 to 5 and the source at 6 to 11, so the participant
    // is the source of outbound frames and the destination of inbound ones.
    EXPECT_EQ(Bytes(f.begin() + (out ? 6 : 0), f.begin() + (out ? 12 : 6)), participant_mac);
    EXPECT_EQ(f[14 + 12], out ? 1 : 2);
    EXPECT_EQ(BE16(f, 34), out ? 11111 : 22222);
    EXPECT_EQ(BE16(f, 36), out ? 22222 : 11111);
  }
  // The well-known example: an IPv4 header whose checksum verifies to zero.
  Bytes f;
  ASSERT_FALSE(MakePcapFrame(dump::DIRECTION_INBOUND, Bytes(8, 0), f));
  uint32_t sum = 0;
  // The checksum field is part of this sum, so a correct header folds to 0xffff, whose complement
  // is zero.
  for (size_t i = 14; i < 34; i += 2) sum += BE16(f, i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);

  // A UDP sum that folds to zero is written as 0xffff: zero would tell a
  // reader there is no checksum. The last payload word is chosen so that it
  // does, by adding the checksum the frame has without it.
  Bytes payload(10, 0x5a);
  // Bytes 8 and 9 form one aligned 16-bit word. With it zero the checksum is the complement of the
  // sum S; storing that complement there makes the new sum 0xffff, whose checksum would be zero.
  payload[8] = payload[9] = 0;
  ASSERT_FALSE(MakePcapFrame(dump::DIRECTION_OUTBOUND, payload, f));
  uint16_t without = BE16(f, 40);
  payload[8] = static_cast<uint8_t>(without >> 8);
  payload[9] = static_cast<uint8_t>(without);
  ASSERT_FALSE(MakePcapFrame(dump::DIRECTION_OUTBOUND, payload, f));
  EXPECT_EQ(BE16(f, 40), 0xffff);

  EXPECT_EQ(MakePcapFrame(dump::DIRECTION_UNKNOWN, Bytes(8, 0), f).message(), "unkown direction: DIRECTION_UNKNOWN");
  // A value without an enumerator name is reported by its number.
  EXPECT_EQ(MakePcapFrame(static_cast<dump::Direction>(7), Bytes(8, 0), f).message(), "unkown direction: 7");
}

TEST(PcapDumperTest, RecordsAndHeader) {
  auto state = std::make_shared<MemorySinkState>();
  // The wall time splits into 1,700,000,000 seconds and 123,456 microseconds, the two timestamp
  // fields checked below.
  base::ManualClock clock(base::TimePoint{}, base::WallTime(std::chrono::microseconds(1'700'000'000'123'456)));
  auto d = PcapDumper::NewPcapDumper(std::make_unique<MemorySink>(state), clock);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(state->data.size(), 24u);
  EXPECT_EQ(LE32(state->data, 0), kPcapMagic);
  // Two little-endian 16-bit fields read as one: major version 2 in the low half, minor version 4
  // in the high half.
  EXPECT_EQ(LE32(state->data, 4), 0x00040002u);
  EXPECT_EQ(LE32(state->data, 16), 65535u);
  EXPECT_EQ(LE32(state->data, 20), 1u);
  EXPECT_FALSE((*d)->IsSupportForwardedPackets());

  auto id = (*d)->DumpPlainPacket(PlainPacket{Bytes(12, 0x80), Bytes(1188, 1), dump::MEDIA_KIND_VIDEO, dump::DIRECTION_OUTBOUND});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0u);
  // 12 header and 1188 payload bytes make 1200, hence a 1242-byte frame behind its record header.
  ASSERT_EQ(state->data.size(), 24u + 16 + 1242);
  EXPECT_EQ(LE32(state->data, 24), 1'700'000'000u);
  EXPECT_EQ(LE32(state->data, 28), 123'456u);
  EXPECT_EQ(LE32(state->data, 32), 1242u);
  EXPECT_EQ(LE32(state->data, 36), 1242u);

  size_t at = state->data.size();
  Bytes header(12, 0xa0);
  ASSERT_FALSE((*d)->DumpPaddingOnlyPacket(PaddingOnlyPacket{header, 224, dump::MEDIA_KIND_VIDEO, dump::DIRECTION_OUTBOUND}));
  ASSERT_EQ(state->data.size(), at + 16 + 42 + 12 + 224);
  const uint8_t* udp_payload = state->data.data() + at + 16 + 42;
  // RTP padding ends with its own length, so 223 zero bytes are followed by the value 224.
  for (int i = 0; i < 223; ++i) ASSERT_EQ(udp_payload[12 + i], 0);
  EXPECT_EQ(udp_payload[12 + 223], 224);

  EXPECT_EQ((*d)->DumpPlainPacket(PlainPacket{{}, Bytes(4), dump::MEDIA_KIND_VIDEO, dump::DIRECTION_OUTBOUND}).error().message(),
            "make pcap packet: empty header bytes");
  EXPECT_EQ((*d)->DumpRTCPPacket(dump::DIRECTION_UNKNOWN, Bytes(8)).message(),
            "make pcap packet: unkown direction: DIRECTION_UNKNOWN");
  EXPECT_EQ((*d)->DumpForwardedPacket({}).message(), "forwarded packets not supported");
  EXPECT_FALSE((*d)->Close());
  EXPECT_TRUE(state->closed);
}

TEST(PcapDumperTest, ContinuedStreamGetsNoSecondHeaderAndSinkErrorsAreReported) {
  auto state = std::make_shared<MemorySinkState>();
  // With 24 given to the sink, construction writes nothing; the sink made without it at the end of
  // this test does get a header write.
  auto d = PcapDumper::NewPcapDumper(std::make_unique<MemorySink>(state, 24));
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(state->data.empty());
  state->fail = base::Error::New("broken");
  // An ordinary write error fails this packet only: the next call still reaches the sink instead
  // of being refused.
  auto err = (*d)->DumpRTCPPacket(dump::DIRECTION_INBOUND, Bytes(8));
  EXPECT_EQ(err.message(), "write packet: error writing packet header: broken");

  // A broken sink stops the dump: the packet that met it says so, the ones
  // after it are refused as by a closed dumper, which nobody logs.
  state->fail = base::Error::WithCause("write dump file: No space left on device", ErrSinkBroken());
  err = (*d)->DumpRTCPPacket(dump::DIRECTION_INBOUND, Bytes(8));
  EXPECT_EQ(err.message(),
            "dump stopped: write packet: error writing packet header: write dump file: No space left on device");
  // With the sink working again, the refusal below can only come from state the dumper keeps
  // itself.
  state->fail = {};
  EXPECT_TRUE((*d)->DumpRTCPPacket(dump::DIRECTION_INBOUND, Bytes(8)).Is(ErrDumperClosed()));
  EXPECT_TRUE(state->data.empty());

  state->fail = base::Error::New("broken");
  auto fresh = PcapDumper::NewPcapDumper(std::make_unique<MemorySink>(state));
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), "write pcap file header: broken");
  // The caller gets no dumper it could close, so a failed construction has to close the sink.
  EXPECT_TRUE(state->closed);
}

}  // namespace
}  // namespace tdump
