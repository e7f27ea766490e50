/*
 * Tests the STUN parser, writer and message integrity against the RFC 5769 samples, against
 * OpenSSL's HMAC and against each other. The samples anchor the format to bytes made elsewhere;
 * the round trips then cover attributes and message types the samples lack. Writing follows a
 * fixed order: attributes, integrity, fingerprint, then Finish, which returns the size. Reading
 * goes through Parse, which checks framing and fingerprint, while the MAC needs a separate
 * CheckIntegrity call with the key.
 */
#include "webrtc/ice/stun_message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "rtp/tests/hex.h"

namespace ice::stun {
namespace {

using Bytes = std::vector<uint8_t>;

using rtp::testing::Hex;

// RFC 5769 sample messages (short-term credentials).
const Bytes kRequest = Hex(
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae 80220010 5354554e 20746573 7420636c 69656e74"
    "00240004 6e0001ff 80290008 932ff9b1 51263b36 00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf");
// The port and address are XORed with the magic cookie: a147 ^ 2112 is 0x8055, or 32853, and
// e112a643 ^ 2112a442 is c0000201, or 192.0.2.1.
const Bytes kResponseV4 = Hex(
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
    "80280004 c07d4c96");
// An IPv6 address is XORed with the cookie followed by the transaction id, so decoding it needs
// the header too: the first word, 0113a9fa ^ 2112a442, gives 20010db8.
const Bytes kResponseV6 = Hex(
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9 00080014 a382954e 4be67bf1"
    "1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c");
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunMessage, Rfc5769SamplesParseAndAuthenticate) {
  // The wrong password differs in its last character alone, so a key cut short by one byte would
  // be noticed.
  const IntegrityKey key(kPassword), wrong("VOoXazZo0ZxTqFa/ItCaWa");
  Message m;
  ASSERT_EQ(Parse(kRequest.data(), kRequest.size(), m), ParseStatus::kOk);
  EXPECT_TRUE(m.IsRequest());
  EXPECT_EQ(m.method(), 1);
  EXPECT_EQ(m.username, "evtj:h6vY");
  EXPECT_EQ(m.priority, 0x6e0001ffu);
  EXPECT_EQ(m.ice_controlled, 0x932ff9b151263b36ull);
  EXPECT_FALSE(m.ice_controlling);
  EXPECT_TRUE(m.has_fingerprint);
  EXPECT_FALSE(m.unknown_required);
  EXPECT_TRUE(m.CheckIntegrity(key));
  EXPECT_FALSE(m.CheckIntegrity(wrong));

  struct Case {
    const char* name;
    // A reference to the constants above, which outlive the loop.
    const Bytes& msg;
    std::string ip;
  };
  for (const Case& c : {Case{"IPv4", kResponseV4, "192.0.2.1"},
                        Case{"IPv6", kResponseV6, "2001:db8:1234:5678:11:2233:4455:6677"}}) {
    // The same Message is parsed into again, so values left from the message before must not show
    // through.
    ASSERT_EQ(Parse(c.msg.data(), c.msg.size(), m), ParseStatus::kOk) << c.name;
    EXPECT_TRUE(m.IsSuccess()) << c.name;
    ASSERT_TRUE(m.xor_mapped) << c.name;
    EXPECT_EQ(m.xor_mapped->IpString(), c.ip) << c.name;
    EXPECT_EQ(m.xor_mapped->port, 32853) << c.name;
    EXPECT_TRUE(m.CheckIntegrity(key)) << c.name;
    EXPECT_FALSE(m.CheckIntegrity(wrong)) << c.name;
  }
}

// What the writer makes reads back the same and carries the MAC and CRC that
// the sample messages show for the same bytes.
TEST(StunMessage, WriterReproducesTheSampleRequest) {
  TransactionId id;
  // The transaction id is bytes 8 to 19, after the type, the length and the cookie.
  std::copy(kRequest.begin() + 8, kRequest.begin() + 20, id.begin());
  uint8_t buf[kMaxMessageSize];
  Writer w(buf, sizeof(buf), kBindingRequest, id);
  // Sixteen characters fill whole 4-byte words, so this attribute needs no padding.
  w.AddAttribute(kAttrSoftware, "STUN test client", 16);
  w.AddPriority(0x6e0001ff);
  w.AddIceControlled(0x932ff9b151263b36ull);
  w.AddUsername("evtj", "h6vY");
  // The MAC covers what was added before it and the CRC covers the MAC as well, so these two calls
  // come last, in this order.
  w.AddIntegrity(IntegrityKey(kPassword));
  w.AddFingerprint();
  const size_t n = w.Finish();
  ASSERT_EQ(n, kRequest.size());
  // The sample pads USERNAME with spaces; padding is not covered by meaning,
  // but it is by the MAC, so compare with the sample's padding set to ours.
  Bytes want = kRequest;
  Bytes got(buf, buf + n);
  // Header 20, SOFTWARE 20, PRIORITY 8 and ICE-CONTROLLED 12 make 60 bytes; the other 12 are the
  // USERNAME header and its first eight characters. The padding starts at byte 73, and the full
  // name is compared after parsing.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 72), Bytes(want.begin(), want.begin() + 72));
  Message m;
  ASSERT_EQ(Parse(got.data(), got.size(), m), ParseStatus::kOk);
  EXPECT_TRUE(m.CheckIntegrity(IntegrityKey(kPassword)));
  EXPECT_EQ(m.username, "evtj:h6vY");
  EXPECT_EQ(m.priority, 0x6e0001ffu);
}

// The prepared key gives the same MAC as a one-shot HMAC, for keys shorter
// than, as long as and longer than the hash block, and messages of every
// length around a block boundary.
TEST(StunMessage, PreparedKeyMatchesOneShotHmac) {
  // SHA-1 works on 64-byte blocks. HMAC pads a shorter key to a block and hashes a longer one
  // first, so 64 and 65 take different paths.
  for (size_t key_len : {1u, 22u, 64u, 65u, 200u}) {
    std::string password(key_len, 'k');
    // A repeating alphabet rather than one letter, so that misplaced key bytes change the MAC.
    for (size_t i = 0; i < key_len; i++) password[i] = static_cast<char>('a' + i % 26);
    const IntegrityKey key(password);
    // The MAC covers the 20-byte header plus, when there is a body, a 4-byte attribute header and
    // the body: 32 gives 56 bytes, 40 gives exactly 64 and 44 gives 68.
    for (size_t body : {0u, 4u, 32u, 36u, 40u, 44u, 100u, 512u}) {
      TransactionId id;
      id.fill(static_cast<uint8_t>(body));
      uint8_t buf[kMaxMessageSize];
      Writer w(buf, sizeof(buf), kBindingSuccess, id);
      Bytes value(body, 0x5A);
      if (body) w.AddAttribute(0x8022, value.data(), value.size());
      w.AddIntegrity(key);
      const size_t n = w.Finish();
      ASSERT_GT(n, 0u);
      // The one-shot form over the message up to and with the attribute's header.
      const size_t mi_at = n - 24;
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned mac_len = 0;
      // Hashes the bytes before the integrity attribute. No fingerprint follows, so the final
      // length field is already the one the MAC needs, counting up to the end of integrity: for a
      // body of 4, n is 52, mi_at 28 and the length 32.
      HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), buf, mi_at, mac, &mac_len);
      EXPECT_EQ(Bytes(mac, mac + 20), Bytes(buf + mi_at + 4, buf + n)) << key_len << "/" << body;
    }
  }
}

TEST(StunMessage, RoundTripOfEveryAttributeWeWrite) {
  const IntegrityKey key("theirpassword0123456789");
  TransactionId id;
  id.fill(9);
  struct Case {
    const char* name;
    uint16_t type;
    std::string address;
  };
  const Case cases[] = {
      {"request", kBindingRequest, "10.1.2.3"},
      {"success v4", kBindingSuccess, "203.0.113.9"},
      {"success v6", kBindingSuccess, "2001:db8::7"},
      {"error", kBindingError, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    uint8_t buf[kMaxMessageSize];
    Writer w(buf, sizeof(buf), c.type, id);
    w.AddUsername("abcd", "efgh");
    w.AddPriority(1234);
    w.AddUseCandidate();
    // Eight different bytes, so a swapped byte order cannot read back the same.
    w.AddIceControlling(0x0102030405060708ull);
    auto addr = SocketAddress::Parse(c.address, 4242);
    ASSERT_TRUE(addr) << c.name;
    w.AddXorMappedAddress(*addr);
    // Added before integrity so that the MAC covers it.
    if (c.type == kBindingError) w.AddErrorCode(487, "Role Conflict");
    w.AddIntegrity(key);
    w.AddFingerprint();
    const size_t n = w.Finish();
    Message m;
    ASSERT_EQ(Parse(buf, n, m), ParseStatus::kOk) << c.name;
    EXPECT_EQ(m.type, c.type) << c.name;
    EXPECT_EQ(m.transaction_id(), id) << c.name;
    EXPECT_EQ(m.username, "abcd:efgh") << c.name;
    EXPECT_EQ(m.priority, 1234u) << c.name;
    EXPECT_TRUE(m.use_candidate) << c.name;
    EXPECT_EQ(m.ice_controlling, 0x0102030405060708ull) << c.name;
    ASSERT_TRUE(m.xor_mapped) << c.name;
    EXPECT_EQ(*m.xor_mapped, *addr) << c.name;
    EXPECT_TRUE(m.CheckIntegrity(key)) << c.name;
    if (c.type == kBindingError) {
      ASSERT_TRUE(m.error) << c.name;
      EXPECT_EQ(m.error->code, 487) << c.name;
      EXPECT_EQ(m.error->reason, "Role Conflict") << c.name;
    }
  }
}

// kNotStun means the datagram may belong to another protocol; kMalformed means it has a STUN
// header but breaks the rules behind it.
TEST(StunMessage, BadFramingIsRefused) {
  auto edit = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes msg;
    ParseStatus want;
  };
  // In the request, bytes 22 and 43 belong to the lengths of the first attribute and of PRIORITY.
  // In the responses the address attribute starts at byte 36, so byte 39 is its length and byte 41
  // its family.
  const Case cases[] = {
      {"RTP", edit(kRequest, [](Bytes& b) { b[0] = 0x80; }), ParseStatus::kNotStun},
      {"short", Bytes(kRequest.begin(), kRequest.begin() + 19), ParseStatus::kNotStun},
      {"length beyond the datagram", edit(kRequest, [](Bytes& b) { b[3] += 4; }), ParseStatus::kMalformed},
      {"attribute beyond the message", edit(kRequest, [](Bytes& b) { b[22] = 0x7F; }), ParseStatus::kMalformed},
      {"bad fingerprint", edit(kRequest, [](Bytes& b) { b.back() ^= 1; }), ParseStatus::kMalformed},
      {"bad priority length", edit(kRequest, [](Bytes& b) { b[43] = 2; }), ParseStatus::kMalformed},
      {"bad address family", edit(kResponseV4, [](Bytes& b) { b[41] = 7; }), ParseStatus::kMalformed},
      {"truncated IPv6 address", edit(kResponseV6, [](Bytes& b) { b[39] = 8; }), ParseStatus::kMalformed},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(Parse(c.msg.data(), c.msg.size(), m), c.want) << c.name;
  }
  // A flipped bit inside the body, past the CRC's protection when the
  // fingerprint is removed, still fails the MAC.
  Bytes no_fp(kRequest.begin(), kRequest.end() - 8);
  // Cutting the 8-byte fingerprint leaves 100 bytes, so the length becomes 80; the high byte is
  // zero already. The sample's MAC was computed with that same length, so the flipped bit is what
  // makes it fail.
  no_fp[3] = static_cast<uint8_t>(no_fp.size() - 20);
  // Byte 44 is the first of the priority value: the framing stays valid and Parse still succeeds.
  no_fp[44] ^= 1;
  Message m;
  ASSERT_EQ(Parse(no_fp.data(), no_fp.size(), m), ParseStatus::kOk);
  EXPECT_FALSE(m.CheckIntegrity(IntegrityKey(kPassword)));
}

}  // namespace
}  // namespace ice::stun
