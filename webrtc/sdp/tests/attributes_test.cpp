/*
 * Checks single attribute lines and the list that holds them, with no session description around
 * them. A line goes through ParseAttribute into a variant of typed values, has its fields
 * compared, and goes back to text through MarshalAttribute. A table of lines runs that loop for
 * the plain round trip; the tests after it look at fields, ID ranges, in-place list edits, text
 * storage and ICE candidate lines. ParseAttribute is given text without the leading "a=", while
 * ParseCandidateLine is shown to take lines with and without it. The helpers record a failure and
 * go on with an empty value, so a bad line fails its test without ending the run.
 */
#include "webrtc/sdp/attributes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// gtest's ASSERT_ macros return void, so a helper with a result has to use EXPECT_ and then hand
// something back. On failure that is an empty generic Attribute, and the caller's own checks will
// usually fail too.
AttributeValue MustParse(std::string_view text) {
  auto v = ParseAttribute(text);
  // The streamed operands run only when the check fails, so error() is not touched on a result
  // that is ok.
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().message();
  return v.ok() ? *v : AttributeValue(Attribute{});
}

template <typename T>
T MustParseAs(std::string_view text) {
  // The pointer from GetIf points into the local v, so the value is copied out before v goes away.
  // A line that parses to another alternative gives a null pointer, a recorded failure and a
  // default T; T therefore needs a default constructor.
  AttributeValue v = MustParse(text);
  const T* typed = GetIf<T>(v);
  EXPECT_NE(typed, nullptr) << text;
  return typed != nullptr ? *typed : T{};
}

// One row of the round-trip table: the line, the key KeyOf must report and the variant alternative
// it must land in. PrintTo makes gtest show the line itself when a row fails.
struct Canonical {
  std::string text;
  std::string key;
  size_t kind;  // index of the variant alternative
  friend void PrintTo(const Canonical& c, std::ostream* os) { *os << c.text; }
};

class CanonicalTest : public ::testing::TestWithParam<Canonical> {};

// Text in the form browsers write comes back unchanged from the typed form.
TEST_P(CanonicalTest, TypedFormWritesTheSameText) {
  AttributeValue v = MustParse(GetParam().text);
  // The text check alone would miss a line that fell through to the generic alternative, since
  // "inactive" reads the same written from either form. The index tells the two apart.
  EXPECT_EQ(v.index(), GetParam().kind);
  // For a direction the key is the direction word itself, so "inactive" has the key "inactive" and
  // not a shared name for the four directions.
  EXPECT_EQ(KeyOf(v), GetParam().key);
  EXPECT_EQ(MarshalAttribute(v), GetParam().text);
}

// These numbers mirror the order of the alternatives in AttributeValue, because index() returns a
// position. Adding or moving an alternative there shifts the ones after it, and the constants have
// to follow.
constexpr size_t kGeneric = 0, kDirection = 1, kGroup = 2, kMsidSemantic = 3, kRtpmap = 4, kFmtp = 5, kRtcpFb = 6,
                 kExtmap = 7, kRid = 8, kSimulcast = 9, kSsrc = 10, kSsrcGroup = 11, kMsid = 12, kCandidate = 13,
                 kFingerprint = 14, kSctpmap = 15;

// Rows must already be in the exact form the writer produces, as the whole text is compared.
// Several pin down optional parts: a group without ids, an msid without a track, an ssrc attribute
// without a value, an fmtp that is not name=value, and a fingerprint whose mixed letter case is
// kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, CanonicalTest,
    ::testing::Values(
        Canonical{"rtcp-mux", "rtcp-mux", kGeneric}, Canonical{"mid:0", "mid", kGeneric},
        Canonical{"x-unknown:a b:c", "x-unknown", kGeneric}, Canonical{"inactive", "inactive", kDirection},
        Canonical{"group:BUNDLE 0 1", "group", kGroup}, Canonical{"group:LS", "group", kGroup},
        Canonical{"msid-semantic:WMS *", "msid-semantic", kMsidSemantic},
        Canonical{"rtpmap:111 opus/48000/2", "rtpmap", kRtpmap}, Canonical{"rtpmap:96 VP8/90000", "rtpmap", kRtpmap},
        Canonical{"fmtp:63 111/111", "fmtp", kFmtp}, Canonical{"rtcp-fb:96 nack pli", "rtcp-fb", kRtcpFb},
        Canonical{"rtcp-fb:* ccm tmmbr smaxpr=120", "rtcp-fb", kRtcpFb},
        Canonical{"extmap:4/sendonly urn:x attr1 attr2", "extmap", kExtmap},
        Canonical{"rid:h send pt=96,97;max-width=1280;max-fps=30", "rid", kRid},
        Canonical{"rid:1 recv depend=0", "rid", kRid},
        Canonical{"simulcast:recv 1;~2,3 send 4", "simulcast", kSimulcast},
        Canonical{"ssrc:1 msid:stream track", "ssrc", kSsrc}, Canonical{"ssrc:2 x-flag", "ssrc", kSsrc},
        Canonical{"ssrc-group:SIM 1 2 3", "ssrc-group", kSsrcGroup}, Canonical{"msid:- track", "msid", kMsid},
        Canonical{"msid:stream", "msid", kMsid},
        Canonical{"candidate:1 1 udp 2122260223 10.0.0.2 5000 typ host generation 0", "candidate", kCandidate},
        Canonical{"fingerprint:sha-256 AB:cd:01", "fingerprint", kFingerprint},
        Canonical{"sctpmap:5000 webrtc-datachannel 1024", "sctpmap", kSctpmap}));

TEST(Attributes, TypedValues) {
  Rid rid = MustParseAs<Rid>("rid:h send pt=96,97;max-width=1280;max-fps=30;x-flag");
  EXPECT_EQ(rid.id, "h");
  EXPECT_THAT(rid.payload_types, ElementsAre(96, 97));
  EXPECT_EQ(rid.Restriction("max-width"), "1280");
  // Restriction tells a flag from an absent name: "x-flag" is present without a value and gives
  // empty text, while "max-height" is not in the line and gives nullopt.
  EXPECT_EQ(rid.Restriction("x-flag"), "");
  EXPECT_EQ(rid.Restriction("max-height"), std::nullopt);
  // Blanks around "=" are dropped, so what is written reads back the same.
  Rid spaced = MustParseAs<Rid>("rid:h recv max-width = 1280;x-flag =;max-fps =30");
  EXPECT_EQ(spaced.Restriction("max-width"), "1280");
  EXPECT_EQ(spaced.Restriction("x-flag"), "");
  EXPECT_EQ(spaced.Restriction("max-fps"), "30");
  EXPECT_EQ(MarshalAttribute(spaced), "rid:h recv max-width=1280;x-flag;max-fps=30");

  // In a simulcast list ";" separates streams, "," separates alternatives of one stream and "~"
  // marks an id as paused. So "1;~2,3" is two receive streams, the second offering 2 (paused) or
  // 3.
  Simulcast sc = MustParseAs<Simulcast>("simulcast:recv 1;~2,3 send 4");
  // Which direction came first is remembered, so that writing the value can put recv before send
  // again.
  EXPECT_TRUE(sc.recv_first);
  ASSERT_EQ(sc.recv.size(), 2u);
  EXPECT_THAT(sc.recv[1], ElementsAre(SimulcastId{"2", true}, SimulcastId{"3", false}));
  EXPECT_THAT(sc.send, ElementsAre(ElementsAre(SimulcastId{"4", false})));

  Extmap e = MustParseAs<Extmap>("extmap:12/recvonly urn:ietf:params:rtp-hdrext:sdes:mid");
  EXPECT_EQ(e.id, 12);
  EXPECT_EQ(e.direction, Direction::kRecvOnly);
  EXPECT_EQ(e.attributes(), "");

  RtcpFb any = MustParseAs<RtcpFb>("rtcp-fb:* transport-cc");
  EXPECT_EQ(any.payload_type, std::nullopt);
  EXPECT_EQ(any.parameter(), "");

  Ssrc s = MustParseAs<Ssrc>("ssrc:4294967295 msid:stream track");
  // 4294967295 is the largest 32-bit value, so the SSRC must be read as unsigned and without loss.
  EXPECT_EQ(s.ssrc, 4294967295u);
  EXPECT_EQ(s.attribute(), "msid");
  EXPECT_EQ(s.value(), "stream track");

  // Parameter text keeps the peer's spacing, since codec matching compares it.
  EXPECT_EQ(MustParseAs<Fmtp>("fmtp:111 minptime=10; useinbandfec=1").parameters(), "minptime=10; useinbandfec=1");
}

// IDs 1-14 fit the one-byte header form; 15-255 need the two-byte form, which
// peers negotiate too (a=extmap-allow-mixed), so the parser takes them all.
TEST(Attributes, ExtmapIds) {
  // 14 and 15 sit on either side of the one-byte limit, and 255 is the last ID accepted.
  for (uint16_t id : {1, 14, 15, 16, 100, 255}) {
    auto v = ParseAttribute(fmt::format("extmap:{} urn:ietf:params:rtp-hdrext:sdes:mid", id));
    ASSERT_TRUE(v.ok()) << id << ": " << v.error().message();
    // std::get throws on the wrong alternative, so the test stops here first if the line did not
    // become an Extmap.
    ASSERT_TRUE(std::holds_alternative<Extmap>(*v)) << id;
    EXPECT_EQ(std::get<Extmap>(*v).id, id);
    EXPECT_EQ(MarshalAttribute(*v), fmt::format("extmap:{} urn:ietf:params:rtp-hdrext:sdes:mid", id));
  }
  AttributeList list;
  list.Add(MustParse("extmap:200/sendrecv urn:x"));
  EXPECT_EQ(list.ExtmapId("urn:x"), 200);
  // 0 and 256 lie just outside the range, "1a" shows that digits followed by other text are not
  // cut short to 1, and the last has a valid ID but no URI.
  for (const char* bad : {"extmap:0 urn:x", "extmap:256 urn:x", "extmap:-1 urn:x", "extmap:1a urn:x", "extmap:15"}) {
    EXPECT_FALSE(ParseAttribute(bad).ok()) << bad;
  }
}

// Up to 14 characters together are held in place, more on the heap; either
// reads back whole after copies, moves and assignments over the other kind.
TEST(TextPair, HoldsShortAndLongTexts) {
  // The third pair has 7 + 7 = 14 characters, the last size held in place; the fourth has 7 + 8 =
  // 15 and is the first to need the heap. The last leaves the first text empty and puts 300
  // characters in the second.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"nack", "pli"}, {"abcdefg", "hijklmn"}, {"abcdefg", "hijklmno"}, {"", std::string(300, 'x')},
  };
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(first + "|" + second);
    TextPair pair(first, second);
    TextPair copy = pair;
    TextPair moved = std::move(copy);
    // This target starts on the heap and the one below starts in place. Over the cases both kinds
    // are thus overwritten by both kinds, which is where a leaked or misread buffer would show.
    TextPair assigned("long enough to sit on the heap", "");
    assigned = moved;
    TextPair reassigned("x", "y");
    reassigned = std::move(assigned);
    // copy and assigned are left out because they have been moved from; the test says nothing
    // about their content afterwards.
    for (const TextPair* p : {&pair, &moved, &reassigned}) {
      EXPECT_EQ(p->first(), first);
      EXPECT_EQ(p->second(), second);
    }
    EXPECT_EQ(pair, reassigned);
  }
  // Both pairs join to "abc", so equality has to take in where the first text ends and not just
  // the joined characters.
  EXPECT_NE(TextPair("ab", "c"), TextPair("a", "bc"));
}

TEST(Attributes, Directions) {
  // Reverse gives the same stream as seen from the other peer: one side's sending is the other's
  // receiving, while sendrecv and inactive map to themselves.
  EXPECT_EQ(Reverse(Direction::kSendOnly), Direction::kRecvOnly);
  EXPECT_EQ(Reverse(Direction::kRecvOnly), Direction::kSendOnly);
  EXPECT_EQ(Reverse(Direction::kSendRecv), Direction::kSendRecv);
  EXPECT_EQ(Reverse(Direction::kInactive), Direction::kInactive);
  EXPECT_TRUE(Sends(Direction::kSendRecv) && Receives(Direction::kSendRecv));
  EXPECT_FALSE(Sends(Direction::kRecvOnly) || Receives(Direction::kSendOnly));
  EXPECT_FALSE(Sends(Direction::kInactive) || Receives(Direction::kInactive));
}

TEST(AttributeList, SetKeepsPlaceAndRemoveMatchesTypedKeys) {
  AttributeList list;
  list.Add(Attribute{"mid", "0"});
  list.Add(Direction::kSendRecv);
  list.Add(Rtpmap{96, "VP8", 90000, ""});
  list.Add(Attribute{"rtcp-mux", std::nullopt});
  // Set and SetDirection overwrite a line where it stands, so "mid" stays first and the direction
  // second. "ice-ufrag" is not in the list yet and goes to the end.
  list.Set("mid", "a");
  list.SetDirection(Direction::kInactive);
  list.Set("ice-ufrag", "u");
  std::vector<std::string> lines;
  for (const auto& e : list.entries()) lines.push_back(MarshalAttribute(e.value));
  EXPECT_THAT(lines, ElementsAre("mid:a", "inactive", "rtpmap:96 VP8/90000", "rtcp-mux", "ice-ufrag:u"));
  // Removal goes by key for typed values as well, and returns how many lines went. Two of the five
  // lines are removed here, which leaves the three counted below.
  EXPECT_EQ(list.Remove("rtpmap"), 1u);
  EXPECT_EQ(list.Remove("inactive"), 1u);
  EXPECT_EQ(list.direction(), std::nullopt);
  EXPECT_EQ(list.size(), 3u);
}

TEST(Candidate, FullGrammar) {
  // The line mixes known extensions with "x-future", which nothing here interprets. Extensions
  // stay in one ordered list of name and value pairs, and generation(), ufrag() and tcptype() give
  // the values of the named ones.
  auto c = ParseCandidateLine(
      "a=candidate:842163049 1 UDP 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665 "
      "generation 3 ufrag EsAw network-id 1 network-cost 10 x-future yes");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, "UDP");
  EXPECT_FALSE(c->IsTcp());
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, "203.0.113.7");
  EXPECT_EQ(c->port, 61665);
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(c->related_address, "10.0.0.2");
  EXPECT_EQ(c->related_port, 61665);
  EXPECT_EQ(c->generation(), 3u);
  EXPECT_EQ(c->ufrag(), "EsAw");
  EXPECT_EQ(c->tcptype(), "");
  EXPECT_THAT(c->extensions, ElementsAre(Pair("generation", "3"), Pair("ufrag", "EsAw"), Pair("network-id", "1"),
                                         Pair("network-cost", "10"), Pair("x-future", "yes")));
  // Marshal leaves out "a=", keeps "UDP" in the case it was read, and writes unknown extensions
  // back in their old places.
  EXPECT_EQ(c->Marshal(),
            "candidate:842163049 1 UDP 1677729535 203.0.113.7 61665 typ srflx raddr 10.0.0.2 rport 61665 "
            "generation 3 ufrag EsAw network-id 1 network-cost 10 x-future yes");

  // Trickled candidates come without "a="; TCP ones carry tcptype; IPv6 and
  // mDNS names are addresses too.
  auto tcp = ParseCandidateLine("candidate:2 1 tcp 1518280447 fd00::1 9 typ host tcptype passive");
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  EXPECT_TRUE(tcp->IsTcp());
  EXPECT_EQ(tcp->tcptype(), "passive");
  EXPECT_EQ(tcp->address, "fd00::1");
  auto mdns = ParseCandidate("3 1 udp 2122260223 3f1c8a0e-2f7b-4e3a-9a5d-0e6c1b2a3d4f.local 5000 typ host");
  ASSERT_TRUE(mdns.ok());
  // An absent generation is nullopt, whereas an absent tcptype above is empty text.
  EXPECT_EQ(mdns->generation(), std::nullopt);

  Candidate built = *tcp;
  // "generation" is new and is appended, while "tcptype" already exists and is changed in place.
  // The output therefore has tcptype first, although it was set second.
  built.SetExtension("generation", "0");
  built.SetExtension("tcptype", "active");
  EXPECT_EQ(built.Marshal(), "candidate:2 1 tcp 1518280447 fd00::1 9 typ host tcptype active generation 0");
}

TEST(Candidate, Errors) {
  // Numeric cases sit just past a limit: component 0 and 257, priority 4294967296 (one more than
  // 32 bits hold) and port 65536. The foundation of 33 characters is refused for its length.
  // Extensions come as name and value, so a lone trailing "generation" is an error and not an
  // empty value.
  const std::pair<std::string, std::string> cases[] = {
      {"candidate:", "has 0 fields"},
      {"a=ssrc:1 cname:x", "not a candidate line"},
      {"candidate:f!o 1 udp 1 1.2.3.4 9 typ host", "invalid candidate foundation"},
      {"candidate:" + std::string(33, 'a') + " 1 udp 1 1.2.3.4 9 typ host", "invalid candidate foundation"},
      {"candidate:1 0 udp 1 1.2.3.4 9 typ host", "invalid candidate component"},
      {"candidate:1 257 udp 1 1.2.3.4 9 typ host", "invalid candidate component"},
      {"candidate:1 1 udp 4294967296 1.2.3.4 9 typ host", "invalid candidate priority"},
      {"candidate:1 1 udp -1 1.2.3.4 9 typ host", "invalid candidate priority"},
      {"candidate:1 1 udp 1 1.2.3.4 65536 typ host", "invalid candidate port"},
      {"candidate:1 1 udp 1 1.2.3.4 9 type host", "\"type\" where \"typ\" belongs"},
      {"candidate:1 1 udp 1 1.2.3.4 9 typ srflx raddr 1.1.1.1 rport x", "invalid candidate rport"},
      {"candidate:1 1 udp 1 1.2.3.4 9 typ srflx raddr 1.1.1.1 raddr 2.2.2.2", "two raddr"},
      {"candidate:1 1 udp 1 1.2.3.4 9 typ host generation zero", "invalid candidate generation"},
      {"candidate:1 1 udp 1 1.2.3.4 9 typ host generation", "has no value"},
  };
  for (const auto& [line, error] : cases) {
    auto c = ParseCandidateLine(line);
    ASSERT_FALSE(c.ok()) << line;
    EXPECT_THAT(c.error().message(), HasSubstr(error)) << line;
  }
}

}  // namespace
}  // namespace sdp
