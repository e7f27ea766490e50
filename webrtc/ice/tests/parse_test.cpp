/*
 * Checks the text and packet parsing of the ICE code: candidate JSON, STUN and TURN server URLs,
 * and the classing of inbound datagrams. Each test walks a table. The JSON and URL rows hold an
 * input with either the parsed value or a fragment of the expected error, and their loops assert
 * success or failure before touching the result. The STUN rows start mostly from a keep-alive made
 * by the real writer, then edit a copy, so that a row tests a known difference from a message that
 * passes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "webrtc/ice/candidate_init.h"
#include "webrtc/ice/ice_server.h"
#include "webrtc/ice/stun_keepalive.h"

namespace ice {
namespace {

// A member that is null gives the same result as one left out, and unknown members are ignored.
// "candidate" alone is required, though it may be empty.
TEST(CandidateInit, ParseTable) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: parses
    // Compared only in rows that parse; the error rows leave it default.
    CandidateInit want;
  };
  // The same text as in the JSON rows. The parsed value keeps the "candidate:" prefix, so the
  // string must pass through unchanged.
  const char* line = "candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host";
  // The index must be a whole number from 0 to 65535: -1 and 70000 are out of range, 1.5 is no
  // integer and "0" is a string, and all four give the "16-bit" error.
  const Case cases[] = {
      {R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,)"
       R"("usernameFragment":"abcd"})",
       nullptr, {line, "0", 0, "abcd"}},
      {R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host"})", nullptr, {line, {}, {}, {}}},
      {R"({"candidate":"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host","sdpMid":null,)"
       R"("sdpMLineIndex":null,"usernameFragment":null,"extra":[1]})",
       nullptr, {line, {}, {}, {}}},
      {R"({"candidate":"","sdpMid":"0"})", nullptr, {"", "0", {}, {}}},
      {R"({"sdpMid":"0"})", "no \"candidate\"", {}},
      {R"({"candidate":5})", "\"candidate\" is not a string", {}},
      {R"({"candidate":"","sdpMid":1})", "\"sdpMid\" is not a string", {}},
      {R"({"candidate":"","usernameFragment":true})", "\"usernameFragment\" is not a string", {}},
      {R"({"candidate":"","sdpMLineIndex":-1})", "16-bit", {}},
      {R"({"candidate":"","sdpMLineIndex":70000})", "16-bit", {}},
      {R"({"candidate":"","sdpMLineIndex":"0"})", "16-bit", {}},
      {R"({"candidate":"","sdpMLineIndex":1.5})", "16-bit", {}},
      {R"(["candidate"])", "not a JSON object", {}},
      {R"({"candidate":")", "not valid JSON", {}},
      {"", "not valid JSON", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidateInit(c.json);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test at the first failure, so a failed result is never
      // dereferenced below, but the rows after it do not run either.
      ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.json;
    } else {
      ASSERT_FALSE(got.ok()) << c.json;
      // A substring match: the table fixes the telling part of the message and leaves the rest of
      // its wording free.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.json << ": " << got.error().message();
    }
  }
  // An empty candidate string parses without error and marks the end of candidates.
  EXPECT_TRUE(ParseCandidateInit(R"({"candidate":""})")->end_of_candidates());
}

TEST(CandidateInit, JsonRoundTrip) {
  CandidateInit full{"candidate:1 1 udp 1 127.0.0.1 5000 typ host", "audio", 3, "ufrg"};
  // Compared as exact text, so the order of the members and the absence of spaces are part of what
  // is tested.
  EXPECT_EQ(ToJson(full),
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"audio","sdpMLineIndex":3,)"
            R"("usernameFragment":"ufrg"})");
  // The second value has just a candidate, so the unset members must come back unset. Its text "x"
  // also shows that the JSON parser does not check the candidate's own grammar.
  for (const auto& init : {full, CandidateInit{"x", {}, {}, {}}}) {
    auto back = ParseCandidateInit(ToJson(init));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, init);
  }
}

// The scheme picks the kind, the default port and the default transport; an explicit port or a
// transport query then refines them.
TEST(ServerUrl, ParseTable) {
  struct Case {
    const char* url;
    const char* error;
    ServerKind kind;
    const char* host;
    // Without a port in the URL, stun and turn give 3478 and turns gives 5349. Error rows hold 0
    // here, which is not compared.
    uint16_t port;
    // turns gives kTls with or without transport=tcp, because TLS already runs over TCP;
    // transport=udp is refused for it. For turn the query chooses between kUdp and kTcp.
    RelayTransport transport;
  };
  using K = ServerKind;
  using T = RelayTransport;
  // A colon in the host needs brackets: "stun:[::1]:3479" splits into ::1 and 3479, while
  // "turn:::1" and "stun:a:b:3478" are invalid hosts. Text inside brackets must be an IPv6
  // address, so "[example.org]" fails. Ports run from 1 to 65535, and a colon with nothing after
  // it is an error, not the default port.
  const Case cases[] = {
      {"stun:127.0.0.1", nullptr, K::kStun, "127.0.0.1", 3478, T::kUdp},
      {"stun:stun.example.org:19302", nullptr, K::kStun, "stun.example.org", 19302, T::kUdp},
      {"stun:[::1]:3479", nullptr, K::kStun, "::1", 3479, T::kUdp},
      {"stun:[::1]", nullptr, K::kStun, "::1", 3478, T::kUdp},
      {"turn:10.0.0.1", nullptr, K::kTurn, "10.0.0.1", 3478, T::kUdp},
      {"turn:10.0.0.1:3480?transport=udp", nullptr, K::kTurn, "10.0.0.1", 3480, T::kUdp},
      {"turn:10.0.0.1?transport=tcp", nullptr, K::kTurn, "10.0.0.1", 3478, T::kTcp},
      {"turns:turn.example.org", nullptr, K::kTurn, "turn.example.org", 5349, T::kTls},
      {"turns:turn.example.org:443?transport=tcp", nullptr, K::kTurn, "turn.example.org", 443, T::kTls},
      {"turns:turn.example.org?transport=udp", "unsupported query", {}, "", 0, {}},
      {"turn:10.0.0.1?transport=sctp", "unsupported query", {}, "", 0, {}},
      {"stun:10.0.0.1?transport=udp", "stun takes no query", {}, "", 0, {}},
      {"stuns:10.0.0.1", "unsupported scheme", {}, "", 0, {}},
      {"http://10.0.0.1", "unsupported scheme", {}, "", 0, {}},
      {"10.0.0.1", "no scheme", {}, "", 0, {}},
      {"turn", "no scheme", {}, "", 0, {}},
      {"turn:", "invalid host", {}, "", 0, {}},
      {"turn://10.0.0.1", "invalid host", {}, "", 0, {}},
      {"turn:user@10.0.0.1", "invalid host", {}, "", 0, {}},
      {"turn:10.0.0.1:", "empty port", {}, "", 0, {}},
      {"turn:10.0.0.1:0", "invalid port", {}, "", 0, {}},
      {"turn:10.0.0.1:65536", "invalid port", {}, "", 0, {}},
      {"turn:10.0.0.1:34x", "invalid port", {}, "", 0, {}},
      {"turn:[::1", "unclosed", {}, "", 0, {}},
      {"turn:[::1]x", "junk after address", {}, "", 0, {}},
      {"stun:a:b:3478", "invalid host", {}, "", 0, {}},
      {"turn:::1", "invalid host", {}, "", 0, {}},
      {"turn:a]:3478", "invalid host", {}, "", 0, {}},
      {"stun:[[]", "invalid IPv6 address", {}, "", 0, {}},
      {"stun:[example.org]:3478", "invalid IPv6 address", {}, "", 0, {}},
      {"turns:turstun:[::1]:n:34", "invalid host", {}, "", 0, {}},
  };
  for (const auto& c : cases) {
    auto got = ParseServerUrl(c.url);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      // turns has no kind of its own: it is kTurn, told apart by the transport.
      EXPECT_EQ(got->kind, c.kind) << c.url;
      // The host comes back without the brackets of an IPv6 literal.
      EXPECT_EQ(got->host, c.host) << c.url;
      EXPECT_EQ(got->port, c.port) << c.url;
      EXPECT_EQ(got->transport, c.transport) << c.url;
    } else {
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.url << ": " << got.error().message();
    }
  }
}

using Bytes = std::vector<uint8_t>;

// The liveness check of inbound STUN: what counts and what a forger or a
// broken peer cannot make count. Messages are our own keep-alive requests,
// keyed as the peer keys them; their layout is checked against aioice in the
// interop tests.
TEST(StunCheck, InboundTable) {
  // The peer keys its checks with our password and its answers to our requests with its own, so a
  // message that verifies under either one counts.
  const std::string ours = "ourpassword0123456789+/", theirs = "theirpassword0123456789";
  auto request = [](const std::string& key) {
    // Just the key differs between calls; the fixed transaction id keeps the messages repeatable.
    KeepaliveRequest req{"them", "us12", key, 0x6EFFFFFF, true, 42, {}};
    req.transaction.fill(3);
    // The writer is given no buffer size, so the buffer starts at the maximum and is cut to the
    // length returned.
    Bytes b(kMaxKeepaliveSize);
    b.resize(WriteKeepaliveRequest(req, b.data()));
    return b;
  };
  // Takes the message by value, so the shared base messages stay intact for the other rows.
  auto edit = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  // The STUN length field, big-endian in bytes 2 and 3, leaves out the 20-byte header: a 24-byte
  // message says 4. Rows that resize a message call this so that they do not fail merely for a
  // stale length.
  auto set_length = [](Bytes& b) {
    b[2] = static_cast<uint8_t>((b.size() - 20) >> 8);
    b[3] = static_cast<uint8_t>(b.size() - 20);
  };
  const Bytes req = request(theirs);
  ASSERT_EQ(req.size() % 4, 0u);
  // The request ends with integrity (4-byte header, 20-byte SHA-1 MAC) and then fingerprint
  // (4-byte header, 4-byte CRC), hence 24 and 8. The edits below rely on this order.
  const size_t fp_at = req.size() - 8, mi_at = fp_at - 24;
  StunTransactionId id;
  id.fill(5);
  // An indication is a bare header: 20 bytes, no attributes and so no integrity.
  Bytes indication(20);
  WriteKeepaliveIndication(id, indication.data());

  struct Case {
    const char* name;
    Bytes msg;
    InboundStun want;
  };
  // Edits without set_length leave the length field wrong on purpose or keep the size. Byte 22 is
  // the high length byte of the first attribute and byte 24 the start of its value. A broken STUN
  // message is kMalformed, while a datagram without a STUN header, such as DTLS, RTP or 19 bytes,
  // is kNotStun.
  const Case cases[] = {
      {"keyed with their password (an answer to ours)", req, InboundStun::kAlive},
      {"keyed with ours (their check)", request(ours), InboundStun::kAlive},
      {"keyed with neither", request("someoneelse0123456789ab"), InboundStun::kMalformed},
      {"bare indication", indication, InboundStun::kAlive},
      {"indication with SOFTWARE", edit(indication, [&](Bytes& b) { b.insert(b.end(), {0x80, 0x22, 0, 0}), set_length(b); }),
       InboundStun::kAlive},
      {"other method without integrity", edit(indication, [](Bytes& b) { b[1] = 0x12; }), InboundStun::kMalformed},
      {"request without integrity", edit(req, [&](Bytes& b) { b.resize(mi_at), set_length(b); }),
       InboundStun::kMalformed},
      {"without fingerprint (integrity alone holds)", edit(req, [&](Bytes& b) { b.resize(fp_at), set_length(b); }),
       InboundStun::kAlive},
      {"flipped bit in the body", edit(req, [](Bytes& b) { b[24] ^= 1; }), InboundStun::kMalformed},
      {"flipped bit in the fingerprint", edit(req, [](Bytes& b) { b.back() ^= 1; }), InboundStun::kMalformed},
      {"attribute after integrity",
       edit(req, [&](Bytes& b) { b.resize(fp_at), b.insert(b.end(), {0x00, 0x24, 0, 0}), set_length(b); }),
       InboundStun::kMalformed},
      {"fingerprint not last",
       edit(req, [&](Bytes& b) { b.insert(b.end(), {0x80, 0x28, 0, 4, 0, 0, 0, 0}), set_length(b); }),
       InboundStun::kMalformed},
      {"short integrity", edit(req, [&](Bytes& b) { b[mi_at + 3] = 16; }), InboundStun::kMalformed},
      {"attribute past the end", edit(req, [](Bytes& b) { b[22] = 0x7F; }), InboundStun::kMalformed},
      {"length field too long", edit(req, [](Bytes& b) { b[3] += 4; }), InboundStun::kMalformed},
      {"truncated", edit(req, [](Bytes& b) { b.erase(b.end() - 4, b.end()); }), InboundStun::kMalformed},
      {"odd length", edit(indication, [&](Bytes& b) { b.push_back(0), set_length(b); }), InboundStun::kMalformed},
      {"too large to check", edit(indication, [&](Bytes& b) { b.resize(kMaxCheckedStunSize + 4), set_length(b); }),
       InboundStun::kMalformed},
      {"DTLS record", Bytes{0x16, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       InboundStun::kNotStun},
      {"RTP", edit(req, [](Bytes& b) { b[0] = 0x80; }), InboundStun::kNotStun},
      {"no magic cookie", edit(req, [](Bytes& b) { b[4] = 0; }), InboundStun::kNotStun},
      {"shorter than a header", Bytes(19, 0), InboundStun::kNotStun},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckInboundStun(c.msg.data(), c.msg.size(), ours, theirs), c.want) << c.name;
  }
  // Without a remote password yet, answers cannot be checked.
  EXPECT_EQ(CheckInboundStun(req.data(), req.size(), ours, ""), InboundStun::kMalformed);
}

}  // namespace
}  // namespace ice
