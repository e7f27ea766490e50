/*
 * Drives RTPBuffer through NewRTPBuffer, Add, Get and Clear under a manual clock, so that send
 * times and ages are exact. The ring tests check which sequence numbers stay reachable, when slots
 * grow and when pooled buffers are released. The StoredPacket tests add a packet in plain or RTX
 * form, fetch it with Get and compare it with the expected form, in the last test down to the
 * marshalled bytes. Get restamps what it hands out, so repeated lookups rely on the zero minimum
 * delay used outside the send window test.
 */
#include "interceptor/internal/rtpbuffer/rtp_buffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtpbuffer {
namespace {

using namespace std::chrono_literals;

// The default SSRC and payload type differ from the 2222 and 97 that the tests pass for RTX, so a
// check can tell which pair a stored header carries.
rtp::Header MakeHeader(uint16_t seq, uint32_t ssrc = 1111, uint8_t pt = 96) {
  rtp::Header h;
  h.sequence_number = seq;
  h.ssrc = ssrc;
  h.payload_type = pt;
  h.timestamp = 1000;
  return h;
}

class RTPBufferTest : public ::testing::Test {
 protected:
  // Time moves only through Advance; a test that never calls it sees every packet at age zero.
  base::ManualClock clock_;
  std::vector<uint8_t> payload_{1, 2, 3};

  // Stores in plain form, since both RTX arguments are 0. An Error tests true when something
  // failed, hence EXPECT_FALSE.
  void Add(RTPBuffer& b, uint16_t seq, const rtp::BufferRef* shared = nullptr) {
    std::span<const uint8_t> payload = payload_;
    // A shared payload has to lie inside the pooled buffer that is passed along, so the span is
    // taken from there and only the length comes from payload_.
    if (shared != nullptr) payload = shared->span().first(payload_.size());
    EXPECT_FALSE(b.Add(MakeHeader(seq), payload, 0, 0, shared));
  }
  // Not a pure query: a successful Get restamps the send time, so with a nonzero minimum delay a
  // second call right after it fails.
  static bool Has(RTPBuffer& b, uint16_t seq) {
    StoredPacket* p = b.Get(seq);
    if (p == nullptr) return false;
    EXPECT_EQ(p->SequenceNumber(), seq);
    return true;
  }
};

TEST_F(RTPBufferTest, SizeMustBeAPowerOfTwo) {
  EXPECT_TRUE(NewRTPBuffer(1, 0ms, 6s, clock_).ok());
  EXPECT_TRUE(NewRTPBuffer(32768, 0ms, 6s, clock_).ok());
  // 0 needs a check of its own, because the usual n & (n - 1) test for a power of two gives 0 for
  // it too.
  for (uint16_t size : {0, 3, 100}) {
    auto b = NewRTPBuffer(size, 0ms, 6s, clock_);
    ASSERT_FALSE(b.ok()) << size;
    EXPECT_TRUE(b.error().Is(ErrInvalidSize()));
  }
  EXPECT_EQ(NewRTPBuffer(100, 0ms, 6s, clock_).error().message(),
            "invalid buffer size: 100 is not a valid size, allowed sizes: [1 2 4 8 16 32 64 128 256 512 1024 2048 4096 "
            "8192 16384 32768]");
}

TEST_F(RTPBufferTest, RingLookups) {
  struct Case {
    const char* name;
    uint16_t size;
    std::vector<uint16_t> added;
    // Each pair is a number to ask for and whether Get must find it, asked after all the adds.
    std::vector<std::pair<uint16_t, bool>> gets;
  };
  // The window is measured back from the newest number. With size 8 and newest 100, 93 is 7 behind
  // and stays, while 92 is 8 behind and is gone. The first 16 slots are indexed by the low four
  // bits, so 100, 84 and 68 all fall on slot 4 and need 64 slots to lie apart. 26 falls on the
  // slot of 10, so a lookup must also compare the stored number.
  const Case cases[] = {
      {"skipped numbers are gone", 64, {10, 15}, {{10, true}, {11, false}, {14, false}, {15, true}}},
      {"wrap", 64, {65535, 2}, {{0, false}, {1, false}, {2, true}, {65535, true}}},
      {"ring bounds", 8, {92, 93, 100}, {{92, false}, {93, true}, {100, true}, {101, false}}},
      {"older packet fills its slot", 64, {10, 12, 11}, {{10, true}, {11, true}, {12, true}}},
      {"slot taken by a later number", 8, {1, 9}, {{1, false}, {9, true}}},
      // 32768 or more ahead counts as behind: it only takes its own slot.
      {"half the space ahead is behind", 8, {1, 2, 32771}, {{1, true}, {2, true}, {32771, false}}},
      // The slots made so far are fewer than the window: a jump that wraps
      // round them keeps what is still in the window.
      {"jump round the first slots", 1024, {10, 40, 41}, {{10, true}, {40, true}, {41, true}, {26, false}}},
      {"older packets sharing the first slots", 1024, {100, 84, 68, 99}, {{100, true}, {84, true}, {68, true}, {99, true}}},
  };
  for (const auto& c : cases) {
    auto buffer = NewRTPBuffer(c.size, 0ms, 6s, clock_);
    ASSERT_TRUE(buffer.ok());
    for (uint16_t s : c.added) Add(**buffer, s);
    for (auto [seq, want] : c.gets) EXPECT_EQ(Has(**buffer, seq), want) << c.name << " seq " << seq;
  }
}

TEST_F(RTPBufferTest, JumpAndClearReleaseTheBuffersHeld) {
  rtp::BufferRef buf = rtp::BufferPool::Default().Acquire();
  // The counts below are relative to this one, taken before the history holds any reference.
  const uint32_t refs = buf.use_count();
  auto buffer = NewRTPBuffer(8, 0ms, 6s, clock_);
  for (uint16_t s = 1; s <= 8; ++s) Add(**buffer, s, &buf);
  EXPECT_EQ(buf.use_count(), refs + 8);
  // The jump needs a single slot, yet all eight older packets have left the window, so their
  // references must go too and only the new one remains.
  Add(**buffer, 20000, &buf);
  EXPECT_EQ(buf.use_count(), refs + 1);
  EXPECT_TRUE(Has(**buffer, 20000));
  for (uint16_t s = 20001; s <= 20004; ++s) Add(**buffer, s, &buf);
  (*buffer)->Clear();
  EXPECT_EQ(buf.use_count(), refs);
  for (uint16_t s = 20000; s <= 20004; ++s) EXPECT_FALSE(Has(**buffer, s));
  // Clear must also forget the newest number: measured against 20004, 300 would count as far
  // behind and could not be found.
  Add(**buffer, 300);
  EXPECT_TRUE(Has(**buffer, 300));
}

TEST_F(RTPBufferTest, AddingTheSameNumberKeepsTheFirst) {
  auto buffer = NewRTPBuffer(64, 0ms, 6s, clock_);
  Add(**buffer, 5);
  // Both length and bytes change, so a second Add that replaced the first packet would show.
  payload_ = {9, 9};
  Add(**buffer, 5);
  StoredPacket* p = (*buffer)->Get(5);
  ASSERT_NE(p, nullptr);
  // A plain copy returns its stored payload and writes nothing to scratch, so an empty span is
  // enough here.
  auto got = p->Payload({});
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RTPBufferTest, SendWindow) {
  // The packet is added at 0 ms, refused at 10 ms, handed out at 60 ms and refused at 70 ms, only
  // 10 ms after that resend. At 6071 ms the last send is 6011 ms old, past the 6 s limit.
  auto buffer = NewRTPBuffer(64, 50ms, 6s, clock_);
  Add(**buffer, 1);
  clock_.Advance(10ms);
  EXPECT_FALSE(Has(**buffer, 1));
  clock_.Advance(50ms);
  EXPECT_TRUE(Has(**buffer, 1));
  // Handing out restamps the send time.
  clock_.Advance(10ms);
  EXPECT_FALSE(Has(**buffer, 1));
  clock_.Advance(6001ms);
  EXPECT_FALSE(Has(**buffer, 1));
}

// The slots follow what a stream sends within the largest delay, up to the size;
// growing keeps every packet that may still be asked for.
TEST_F(RTPBufferTest, SlotsGrowWithWhatMayStillBeResent) {
  struct Case {
    const char* name;
    base::Duration interval;
    int packets;
    size_t want_capacity;
  };
  // The capacity is the power of two that holds the packets sent within one second, but at least
  // the initial 16: about 100 live packets need 128 slots, about 1000 need 1024. At one a second
  // old slots are taken over, so 100 packets still fit in 16.
  const Case cases[] = {
      {"a few packets", 1ms, 10, 16},
      {"100 a second, 1 s kept", 10ms, 1000, 128},
      {"1000 a second, 1 s kept: the whole size", 1ms, 3000, 1024},
      {"1 a second", 1000ms, 100, 16},
  };
  for (const auto& c : cases) {
    base::ManualClock clock;
    auto buffer = NewRTPBuffer(1024, 0ms, 1s, clock);
    ASSERT_TRUE(buffer.ok());
    std::vector<uint16_t> sent;
    for (int i = 0; i < c.packets; ++i) {
      // Starting at 65000 makes the number wrap to 0 after 536 packets, so the two longer cases
      // also grow across the wrap.
      const auto seq = static_cast<uint16_t>(65000 + i);
      ASSERT_FALSE((*buffer)->Add(MakeHeader(seq), payload_, 0, 0)) << c.name;
      sent.push_back(seq);
      clock.Advance(c.interval);
    }
    EXPECT_EQ((*buffer)->capacity(), c.want_capacity) << c.name;
    // Every packet still inside both the delay and the window is there.
    const base::Duration age_limit = 1s;
    for (size_t i = 0; i < sent.size(); ++i) {
      // The clock advances after each Add, so the newest packet is already one interval old. An
      // age of exactly one second must still be found.
      const base::Duration age = c.interval * static_cast<int>(sent.size() - i);
      const bool in_window = sent.size() - i <= 1024;
      if (age <= age_limit && in_window) {
        EXPECT_TRUE(Has(**buffer, sent[i])) << c.name << " seq " << sent[i];
      }
    }
  }
}

TEST_F(RTPBufferTest, CopiesShareNothingWithTheCaller) {
  auto buffer = NewRTPBuffer(64, 0ms, 6s, clock_);
  rtp::Header h = MakeHeader(7);
  const uint8_t ext[] = {0xAA, 0xBB};
  ASSERT_FALSE(h.SetExtension(3, ext));
  std::vector<uint8_t> payload{1, 2, 3};
  ASSERT_FALSE((*buffer)->Add(h, payload, 0, 0));
  // Without a shared buffer Add copies the bytes, so this write must not reach the history.
  payload[0] = 42;
  const uint8_t other[] = {0x11, 0x22};
  ASSERT_FALSE(h.SetExtension(3, other));
  StoredPacket* p = (*buffer)->Get(7);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Payload({})[0], 1);
  // The header is rebuilt from the stored fields: keep it while reading it.
  const rtp::Header stored_header = p->Header();
  auto stored = stored_header.GetExtension(3);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[0], 0xAA);
}

TEST(StoredPacket, RtxAndPlainCopies) {
  base::ManualClock clock;
  std::vector<uint8_t> scratch(kPacketStorageSize);
  struct Case {
    const char* name;
    size_t payload_size;
    bool padding;
    // With padding set, 0 means the padding is already inside the payload and its last byte holds
    // the count; any other value is padding written after the payload.
    uint8_t padding_size;
    uint8_t last_byte;
    uint32_t rtx_ssrc;
    uint8_t rtx_pt;
    const char* want_err;
    size_t want_payload_size;  // including the RTX prefix
    bool want_rtx;
    bool want_padding;
  };
  // An RTX size is the payload plus 2, less any padding inside it: 10 bytes ending in 3 give 10 -
  // 3 + 2 = 9. With a separate padding_size of 4 the last byte, 200, is plain media and all 10
  // bytes stay, giving 12.
  const Case cases[] = {
      {"full payload", 1460, false, 0, 0, 0, 0, nullptr, 1460, false, false},
      {"too large", 1461, false, 0, 0, 0, 0, "short buffer", 0, false, false},
      // The RTX copy of a full-size payload keeps every byte behind its prefix.
      {"rtx of 1459", 1459, false, 0, 0, 2222, 97, nullptr, 1461, true, false},
      {"rtx of 1460", 1460, false, 0, 0, 2222, 97, nullptr, 1462, true, false},
      {"rtx too large", 1461, false, 0, 0, 2222, 97, "short buffer", 0, false, false},
      {"rtx empty", 0, false, 0, 0, 2222, 97, nullptr, 2, true, false},
      {"rtx drops padding in payload", 10, true, 0, 3, 2222, 97, nullptr, 9, true, false},
      {"rtx padding too large", 10, true, 0, 13, 2222, 97, "padding size exceeds payload size", 0, false, false},
      {"rtx with separate padding", 10, true, 4, 200, 2222, 97, nullptr, 12, true, false},
      {"no rtx payload type", 10, true, 0, 3, 2222, 0, nullptr, 10, false, true},
      {"no rtx ssrc", 10, true, 0, 3, 0, 97, nullptr, 10, false, true},
  };
  for (const auto& c : cases) {
    rtp::Header h = MakeHeader(0x1234);
    h.padding = c.padding;
    h.padding_size = c.padding_size;
    std::vector<uint8_t> payload(c.payload_size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
    // Set after the fill so that it overrides the pattern; back() on an empty vector would be
    // undefined.
    if (!payload.empty()) payload.back() = c.last_byte;
    auto buffer = NewRTPBuffer(64, 0ms, 6s, clock);
    auto err = (*buffer)->Add(h, payload, c.rtx_ssrc, c.rtx_pt);
    if (c.want_err != nullptr) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.want_err) << c.name;
      // A rejected packet must leave nothing behind that a later resend could pick up.
      EXPECT_EQ((*buffer)->Get(0x1234), nullptr) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name;
    StoredPacket* pkt = (*buffer)->Get(0x1234);
    ASSERT_NE(pkt, nullptr) << c.name;
    const auto out = pkt->Payload(scratch);
    EXPECT_EQ(out.size(), c.want_payload_size) << c.name;
    EXPECT_EQ(pkt->IsRTX(), c.want_rtx) << c.name;
    EXPECT_EQ(pkt->Header().padding, c.want_padding) << c.name;
    EXPECT_EQ(pkt->SequenceNumber(), 0x1234) << c.name;
    if (c.want_rtx) {
      EXPECT_EQ(pkt->Header().ssrc, c.rtx_ssrc) << c.name;
      EXPECT_EQ(pkt->Header().payload_type, c.rtx_pt) << c.name;
      EXPECT_EQ(pkt->Header().padding_size, 0) << c.name;
      // The prefix is the original sequence number in network byte order, high byte first.
      EXPECT_EQ(out[0], 0x12) << c.name;
      EXPECT_EQ(out[1], 0x34) << c.name;
      for (size_t i = 2; i < out.size() && i < 10; ++i) EXPECT_EQ(out[i], payload[i - 2]) << c.name;
    } else {
      EXPECT_EQ(pkt->Header().ssrc, 1111u) << c.name;
      EXPECT_EQ(pkt->Header().padding_size, c.padding_size) << c.name;
    }
    // Of the RTX cases, those this large carry no padding, so the last byte out must be the last
    // media byte; a cut tail would show here.
    if (c.payload_size >= 1459 && c.want_rtx) {
      EXPECT_EQ(out.back(), payload.back()) << c.name;
    }
  }
}

TEST(StoredPacket, RtxSequenceNumbersComeFromTheStreamSequencer) {
  base::ManualClock clock;
  auto buffer = NewRTPBuffer(64, 0ms, 6s, clock);
  ASSERT_FALSE((*buffer)->Add(MakeHeader(500), std::vector<uint8_t>{1}, 2222, 97));
  // Starting at the top value makes the second resend wrap to 0, while the media number used as
  // the key stays 500.
  rtp::SequenceGenerator seq(65535);
  std::vector<uint16_t> sent;
  for (int i = 0; i < 2; ++i) {
    StoredPacket* p = (*buffer)->Get(500);
    ASSERT_NE(p, nullptr);
    p->WriteRtxSeqNumIfNeed(seq);
    sent.push_back(p->Header().sequence_number);
    EXPECT_EQ(p->SequenceNumber(), 500);
  }
  EXPECT_EQ(sent, (std::vector<uint16_t>{65535, 0}));
}

}  // namespace
}  // namespace rtpbuffer

namespace rtpbuffer {
namespace {

// What a resend put on the wire when the history kept a full copy of header
// and payload: the reference that the stored fields must rebuild byte for byte.
std::vector<uint8_t> CopiedWireBytes(const rtp::Header& sent, std::span<const uint8_t> payload, uint32_t rtx_ssrc,
                                     uint8_t rtx_pt, uint16_t rtx_seq) {
  rtp::Header h = sent;
  std::vector<uint8_t> body(payload.begin(), payload.end());
  if (rtx_ssrc != 0 && rtx_pt != 0) {
    body.insert(body.begin(), {static_cast<uint8_t>(sent.sequence_number >> 8),
                               static_cast<uint8_t>(sent.sequence_number)});
    // The prefix went in at the front, so back() is still the padding count: 300 bytes become 302,
    // then 298 for a count of 4. The body must not be empty unless padding is off.
    if (h.padding && h.padding_size == 0) body.resize(body.size() - body.back());
    h.ssrc = rtx_ssrc;
    h.payload_type = rtx_pt;
    h.sequence_number = rtx_seq;
    h.padding = false;
    h.padding_size = 0;
  }
  std::vector<uint8_t> out(4096);
  auto n = rtp::MarshalTo(h, body, out);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and
  // the next line avoids reading a missing result.
  EXPECT_TRUE(n.ok());
  out.resize(n.ok() ? *n : 0);
  return out;
}

TEST(StoredPacket, StoredFieldsRebuildTheBytesOfAFullCopy) {
  base::ManualClock clock;
  std::vector<uint8_t> scratch(kPacketStorageSize);
  struct Case {
    const char* name;
    size_t payload_size;
    size_t csrcs;
    size_t extension_bytes;  // one element of this size (two-byte form above 16)
    bool padding;
    uint8_t padding_size;
    uint32_t rtx_ssrc;
    uint8_t rtx_pt;
  };
  const Case cases[] = {
      {"plain", 1188, 0, 0, false, 0, 0, 0},
      {"plain with csrcs and an element", 1000, 2, 3, false, 0, 0, 0},
      {"plain, padding in the payload", 300, 0, 0, true, 0, 0, 0},
      {"plain, padding written after", 300, 0, 2, true, 7, 0, 0},
      {"rtx", 1188, 0, 3, false, 0, 2222, 97},
      {"rtx, two-byte element", 500, 1, 40, false, 0, 2222, 97},
      {"rtx, header too large to keep inline", 800, 12, 60, false, 0, 2222, 97},
      {"rtx, padding in the payload", 300, 0, 0, true, 0, 2222, 97},
      {"rtx, padding written after", 300, 0, 0, true, 9, 2222, 97},
      {"rtx of an empty payload", 0, 0, 0, false, 0, 2222, 97},
      {"plain, header too large to keep inline", 800, 15, 100, false, 0, 0, 0},
  };
  // Shared by all cases, so each RTX resend carries a new number.
  rtp::SequenceGenerator rtx_seq(40000);
  for (const auto& c : cases) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared payload" : ", copied payload"));
      rtp::Header h = MakeHeader(0x1234, 1111, 96);
      h.marker = true;
      h.timestamp = 0xA1B2C3D4;
      h.padding = c.padding;
      h.padding_size = c.padding_size;
      std::vector<uint32_t> csrcs(c.csrcs);
      for (size_t i = 0; i < csrcs.size(); i++) csrcs[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
      ASSERT_FALSE(h.SetCSRCs(csrcs));
      if (c.extension_bytes != 0) {
        std::vector<uint8_t> value(c.extension_bytes, 0xE5);
        // The one-byte extension form holds at most 16 bytes and ids up to 14, so larger values
        // use id 200 and the two-byte form.
        ASSERT_FALSE(h.SetExtension(c.extension_bytes > 16 ? 200 : 5, value));
      }
      // The payload inside a pooled buffer, as a received packet holds it.
      rtp::BufferRef buf = rtp::BufferPool::Default().Acquire();
      // The offset of 100 checks that a shared reference keeps the payload's position and not just
      // its buffer.
      std::span<uint8_t> payload = buf.span().subspan(100, c.payload_size);
      for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i * 31 + 5);
      if (c.padding && c.padding_size == 0) payload.back() = 4;
      const uint32_t refs_before = buf.use_count();

      auto buffer = NewRTPBuffer(64, 0ms, 6s, clock);
      ASSERT_FALSE((*buffer)->Add(h, payload, c.rtx_ssrc, c.rtx_pt, shared ? &buf : nullptr));
      StoredPacket* p = (*buffer)->Get(0x1234);
      ASSERT_NE(p, nullptr);
      // Nothing is referenced when no media bytes remain, as with the empty payload. The 4 is the
      // padding count written above, which an RTX copy drops.
      EXPECT_EQ(p->SharesPayload(), shared && c.payload_size > (c.padding && c.rtx_ssrc ? 4u : 0u));
      EXPECT_EQ(buf.use_count(), refs_before + (p->SharesPayload() ? 1 : 0));
      // The second round shows that a resend leaves the stored fields intact.
      for (int resend = 0; resend < 2; resend++) {
        p = (*buffer)->Get(0x1234);
        ASSERT_NE(p, nullptr);
        p->WriteRtxSeqNumIfNeed(rtx_seq);
        const rtp::Header stored = p->Header();
        std::vector<uint8_t> got(4096);
        auto n = rtp::MarshalTo(stored, p->Payload(scratch), got);
        ASSERT_TRUE(n.ok());
        got.resize(*n);
        // The RTX number is taken from the stored header, so this compares everything else; a
        // plain copy ignores it.
        EXPECT_EQ(got, CopiedWireBytes(h, payload, c.rtx_ssrc, c.rtx_pt, stored.sequence_number))
            << "resend " << resend;
      }
      (*buffer)->Clear();
      EXPECT_EQ(buf.use_count(), refs_before);
    }
  }
}

}  // namespace
}  // namespace rtpbuffer
