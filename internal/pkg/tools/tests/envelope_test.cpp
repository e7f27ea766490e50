/*
 * Checks the envelope from the outside: records go through Encode and Decode, and damaged or
 * oversized texts must fail with the sentinel of the layer that refuses them. The Base64 and Gzip
 * tests drive those two layers directly, and the MapToStruct test skips both and starts from
 * parsed JSON. Inputs are built in code from fixed strings and a fixed random seed, so a failure
 * repeats. A base::Error is true when it holds an error, so ASSERT_FALSE around a Decode asserts
 * success.
 */
#include "internal/pkg/tools/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tools {
namespace {

const std::string kSdp =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";

// The fixed seed makes equal lengths give equal bytes on every run. Random bytes hardly compress,
// which keeps the gzip output about as long as the input.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Printable and hard to compress.
std::string RandomText(size_t n) {
  std::string s = RandomBytes(n);
  // The cast to unsigned char comes before the remainder: where char is signed, a negative value
  // would give a negative remainder and a character below 'a'.
  for (char& c : s) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return s;
}

// Takes off base64 and, with zip, gzip, but leaves the JSON as text, so that a test can compare
// the exact wire form, key order included, which parsing into a record would hide.
std::string Inner(const std::string& envelope, bool zip) {
  base::Result<std::string> bytes = Base64Decode(envelope);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  if (!zip) return *bytes;
  base::Result<std::string> raw = Unzip(*bytes);
  EXPECT_TRUE(raw.ok()) << raw.error().message();
  return *raw;
}

TEST(Envelope, DescriptionRoundTripKeepsTypeBeforeSdp) {
  for (SDPType t : {SDPType::Offer, SDPType::Pranswer, SDPType::Answer, SDPType::Rollback}) {
    SCOPED_TRACE(std::string(String(t)));
    SessionDescription in{t, kSdp};
    base::Result<std::string> text = Encode(in, true);
    ASSERT_TRUE(text.ok()) << text.error().message();
    // rfind with position 0 can match only at the start, so this is a prefix test. The doubled
    // brace is fmt's escape for one brace, and in the raw string \r\n stands for the four
    // characters that JSON writes for a line break.
    EXPECT_EQ(Inner(*text, true).rfind(fmt::format(R"({{"type":"{}","sdp":"v=0\r\n)", String(t)), 0), 0u);
    SessionDescription out;
    ASSERT_FALSE(Decode(*text, true, &out));
    EXPECT_EQ(out, in);
  }
}

TEST(Envelope, UnknownTypeIsNotEncoded) {
  // ToJson fails first and Encode hands its error on, so nothing is compressed or put into base64.
  base::Result<std::string> text = Encode(SessionDescription{SDPType::Unknown, kSdp}, true);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(ErrUnknownSDPType));
}

TEST(Envelope, CandidateRoundTripWritesNullForAbsentMembers) {
  ICECandidateInit full{"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 1, "frag"};
  ICECandidateInit bare{"candidate:2 1 udp 1 10.0.0.1 6000 typ host", std::nullopt, std::nullopt, std::nullopt};
  for (const ICECandidateInit& in : {full, bare}) {
    base::Result<std::string> text = Encode(in, false);
    ASSERT_TRUE(text.ok());
    // Every member starts with a stale value: the nulls of the bare candidate have to clear the
    // optional ones. Starting from an empty record, the test would pass even if null were ignored.
    ICECandidateInit out{"stale", "stale", 9, "stale"};
    ASSERT_FALSE(Decode(*text, false, &out));
    EXPECT_EQ(out, in);
  }
  EXPECT_EQ(Inner(*Encode(bare, false), false),
            R"({"candidate":"candidate:2 1 udp 1 10.0.0.1 6000 typ host","sdpMid":null,)"
            R"("sdpMLineIndex":null,"usernameFragment":null})");
}

// Each case builds the envelope text from the inner JSON and says which layer
// must refuse it.
TEST(Envelope, DecodeFailuresNameTheirLayer) {
  const std::string desc = *Encode(SessionDescription{SDPType::Offer, kSdp}, true);
  const std::string cand = *Encode(ICECandidateInit{"c", "0", 0, std::nullopt}, false);
  // Whether the text ends in "=" depends on the compressed length, so both outcomes are handled:
  // existing padding is stripped, or else one character is dropped.
  std::string unpadded = desc;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  if (unpadded == desc) unpadded.pop_back();  // any length not a multiple of 4
  struct Case {
    const char* name;
    std::string text;
    bool zip;
    const base::Error* want;
  };
  // The empty text is valid base64 for zero bytes, so the next layer refuses it: gzip with zip,
  // JSON without. In "e30-" the first three characters begin the encoding of "{}", and "-" belongs
  // only to the URL-safe alphabet. The cases from "type outside the four" to "top level array" are
  // well-formed JSON, so their errors come from reading the record.
  const std::vector<Case> cases = {
      {"description read without zip", desc, false, &ErrJsonSyntax},
      {"candidate read with zip", cand, true, &ErrGzipHeader},
      {"empty text with zip", "", true, &ErrGzipHeader},
      {"empty text without zip", "", false, &ErrJsonSyntax},
      {"missing padding", unpadded, true, &ErrIllegalBase64},
      {"character outside the alphabet", "e30-", false, &ErrIllegalBase64},
      {"type outside the four", Base64Encode(R"({"type":"final","sdp":""})"), false, &ErrUnknownSDPType},
      {"type null", Base64Encode(R"({"type":null,"sdp":""})"), false, &ErrUnknownSDPType},
      {"type not a string", Base64Encode(R"({"type":1,"sdp":""})"), false, &ErrJsonType},
      {"sdp not a string", Base64Encode(R"({"type":"offer","sdp":{}})"), false, &ErrJsonType},
      {"top level array", Base64Encode(R"([{"type":"offer"}])"), false, &ErrJsonType},
      {"trailing data", Base64Encode(R"({"type":"offer"} x)"), false, &ErrJsonSyntax},
      {"invalid utf-8", Base64Encode("{\"type\":\"offer\",\"sdp\":\"\xff\"}"), false, &ErrJsonSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionDescription out;
    base::Error err = Decode(c.text, c.zip, &out);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(*c.want)) << err.message();
  }
}

TEST(Envelope, CandidateFieldTypes) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<uint16_t> index;
  };
  // The index must fit uint16 exactly. A plain narrowing cast would turn 65536 into 0, -1 into
  // 65535 and 1.5 into 1, each a plausible index, so these must be errors instead.
  const Case cases[] = {
      {R"({"candidate":"c","sdpMLineIndex":65535})", true, 65535},
      {R"({"candidate":"c","sdpMLineIndex":null})", true, std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":65536})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":-1})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":1.5})", false, {}},
      {R"({"candidate":"c","sdpMLineIndex":"1"})", false, {}},
      {R"({"candidate":"c","sdpMid":5})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ICECandidateInit out;
    base::Error err = Decode(Base64Encode(c.json), false, &out);
    EXPECT_EQ(!err, c.ok) << err.message();
    if (c.ok) {
      EXPECT_EQ(out.sdpMLineIndex, c.index);
    } else {
      EXPECT_TRUE(err.Is(ErrJsonType)) << err.message();
    }
  }
  ICECandidateInit out;
  base::Error err = Decode(Base64Encode(R"({"sdpMLineIndex":70000})"), false, &out);
  // The whole text is compared because it has to carry the offending number, the field and the
  // wanted type.
  EXPECT_EQ(err.message(), "json: cannot unmarshal number 70000 into field sdpMLineIndex of type uint16");
}

TEST(Envelope, MembersMatchLikePeersExpect) {
  struct Case {
    const char* json;
    SessionDescription want;
  };
  // Names and type values both ignore ASCII case. In the third case "sdp" stores "a", then "SDP"
  // finds no exact match, falls back to the same field and overwrites it with "b".
  const Case cases[] = {
      {R"({"type":"Answer","sdp":"x"})", {SDPType::Answer, "x"}},
      {R"({"TYPE":"OFFER","Sdp":"x","unknown":[1,{"a":2}]})", {SDPType::Offer, "x"}},
      // The last of two members that land on one field wins.
      {R"({"sdp":"a","type":"rollback","SDP":"b"})", {SDPType::Rollback, "b"}},
      // null leaves a plain field as it was.
      {R"({"type":"pranswer","sdp":null})", {SDPType::Pranswer, "kept"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The preset "kept" shows whether a null sdp leaves the field alone; the other cases must
    // overwrite it.
    SessionDescription out{SDPType::Unknown, "kept"};
    ASSERT_FALSE(Decode(Base64Encode(c.json), false, &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(Envelope, LineBreaksInBase64AreSkipped) {
  const std::string sdp = RandomText(2000);
  std::string text = *Encode(SessionDescription{SDPType::Offer, sdp}, true);
  // More than two lines of 76 characters guarantees breaks inside the base64 data and not just at
  // its end. The random text keeps gzip from shrinking the envelope below that.
  ASSERT_GT(text.size(), 152u);
  std::string wrapped;
  // substr shortens the last piece to what is left, and that piece gets a line break too, so a
  // trailing break is covered.
  for (size_t i = 0; i < text.size(); i += 76) wrapped += text.substr(i, 76) + "\r\n";
  SessionDescription out;
  ASSERT_FALSE(Decode(wrapped, true, &out));
  EXPECT_EQ(out.sdp, sdp);
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
    size_t bad_at;
  };
  // "QR==" carries the bits 010000 010001: the first eight are 'A', and the last four, 0001, are
  // dropped. For refused texts the last number is the position in the error: "QQ" fails at 2,
  // where its padding should begin, "Q===" at 1, since one character holds only six bits, and
  // "QQ==QQ==" at 4, the first character after the padding.
  const Case cases[] = {
      {"", "", 0},
      {"QQ==", "A", 0},
      {"QUI=", "AB", 0},
      {"QUJD", "ABC", 0},
      {"QU\r\nJD\n", "ABC", 0},
      {"QQ=\n=", "A", 0},
      {"QR==", "A", 0},  // stray low bits are tolerated
      {"QQ", nullptr, 2},
      {"Q===", nullptr, 1},
      {"QQ=Q", nullptr, 3},
      {"QQ==QQ==", nullptr, 4},
      {"QUJ*", nullptr, 3},
      {"QU JD", nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<std::string> got = Base64Decode(c.in);
    if (c.want != nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // The decoded bytes are encoded again and compared as bytes, not as text: line breaks and
      // stray low bits in the input do not come back.
      EXPECT_EQ(Base64Decode(Base64Encode(*got)).value(), *got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), fmt::format("illegal base64 data at input byte {}", c.bad_at));
      EXPECT_TRUE(got.error().Is(ErrIllegalBase64));
    }
  }
}

TEST(Gzip, RoundTrip) {
  // The last input is 1048576 bytes, 64 below the default limit of 1048640, so it passes without a
  // limit of its own. The two large inputs also exceed kUnbudgetedInflateSize and so take a share
  // of the inflate budget.
  for (const std::string& in : {std::string(), std::string("x"), RandomBytes(300000), std::string(1 << 20, 'z')}) {
    base::Result<std::string> z = Zip(in);
    ASSERT_TRUE(z.ok());
    base::Result<std::string> out = Unzip(*z);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, in);
  }
}

TEST(Gzip, DamagedStreams) {
  // The random half hardly compresses, so the stream is long enough for a cut at its middle to
  // fall inside the deflate data, away from header and trailer.
  const std::string good = *Zip(RandomBytes(1000) + std::string(1000, 'a'));
  auto flip = [&](size_t at) {
    std::string s = good;
    // XOR with a nonzero value changes the byte whatever it was, so the damage does not depend on
    // the compressed content.
    s[at] = static_cast<char>(s[at] ^ 0x5a);
    return s;
  };
  std::string bad_block = *Zip("");
  // The header has no name or comment and is ten bytes long, so index 10 is the first deflate
  // byte. Its low bit marks the final block and the next two bits, 11, are the type.
  bad_block[10] = 0x07;  // final block of reserved type 3
  struct Case {
    const char* name;
    std::string data;
    const base::Error* want;
  };
  // The trailer is eight bytes, the CRC and then the length, four each: size - 8 hits the CRC and
  // size - 1 the length. A correct header that stops early is an unexpected EOF, while wrong bytes
  // are an invalid header. Bytes after a complete member are read as the header of another one.
  const std::vector<Case> cases = {
      {"not gzip", "hello world, this is text", &ErrGzipHeader},
      {"wrong method", [&] { std::string s = good; s[2] = 7; return s; }(), &ErrGzipHeader},
      {"short header", good.substr(0, 5), &ErrGzipUnexpectedEOF},
      {"header only", good.substr(0, 10), &ErrGzipUnexpectedEOF},
      {"cut in data", good.substr(0, good.size() / 2), &ErrGzipUnexpectedEOF},
      {"cut in trailer", good.substr(0, good.size() - 3), &ErrGzipUnexpectedEOF},
      {"crc", flip(good.size() - 8), &ErrGzipChecksum},
      {"length", flip(good.size() - 1), &ErrGzipChecksum},
      {"reserved block type", bad_block, &ErrGzipCorrupt},
      {"garbage after member", good + "junk", &ErrGzipHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> out = Unzip(c.data);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(*c.want)) << out.error().message();
  }
}

TEST(Gzip, ConcatenatedMembersAreRead) {
  // The empty member in the middle must not be taken for the end of the input.
  base::Result<std::string> out = Unzip(*Zip("abc") + *Zip("") + *Zip("def"));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, "abcdef");
}

TEST(Gzip, InflatedSizeIsCapped) {
  constexpr size_t kCap = 100000;
  const std::string at_cap(kCap, 'a');
  base::Result<std::string> z = Zip(at_cap);
  ASSERT_TRUE(z.ok());
  // The limit is inclusive: exactly 100000 bytes pass, and the 100001 below fail.
  EXPECT_EQ(Unzip(*z, kCap).value().size(), kCap);

  base::Result<std::string> over = Unzip(*Zip(at_cap + "a"), kCap);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(ErrGzipTooLarge));
  EXPECT_EQ(over.error().message(), "gzip: decompressed data exceeds 100000 bytes");

  // The cap holds for the sum of the members, not for each one.
  const std::string sixty = *Zip(std::string(60000, 'b'));
  // Each member inflates to 60000 bytes, under the limit, but together they reach 120000.
  EXPECT_TRUE(Unzip(sixty + sixty, kCap).error().Is(ErrGzipTooLarge));

  // A bomb: a few kilobytes on the wire, stopped at the envelope's limit.
  const std::string bomb = *Zip(std::string(16 << 20, 'c'));
  EXPECT_LT(bomb.size(), 64u * 1024);
  EXPECT_EQ(Unzip(bomb).error().message(), fmt::format("gzip: decompressed data exceeds {} bytes", kMaxEnvelopeJsonSize));
}

// The envelope's limit admits a description of the largest SDP even when
// every byte of it is escaped in the JSON, and nothing past it: the JSON is
// not parsed then (the byte past the limit would make it a syntax error).
TEST(Envelope, TheLargestOfferFitsAndAByteMoreIsRefusedBeforeTheJson) {
  std::string sdp;
  while (sdp.size() < kMaxEnvelopeSdpSize) sdp += sdp.size() % 3 == 0 ? "\"\\" : "\r\n";
  // Each of the four characters used takes two bytes in JSON. Pairs are appended and the limit is
  // even, so the loop already ends on it and this changes nothing unless the limit becomes odd.
  sdp.resize(kMaxEnvelopeSdpSize);
  std::string json = DumpJson(*ToJson(SessionDescription{SDPType::Offer, sdp}));
  ASSERT_LE(json.size(), kMaxEnvelopeJsonSize);
  ASSERT_GE(json.size(), 2 * kMaxEnvelopeSdpSize);
  // The JSON is 2 * 524288 bytes of escaped SDP plus 25 for the members, 1048601 in all. Spaces,
  // allowed after a document, fill it up to exactly 1048640.
  json.resize(kMaxEnvelopeJsonSize, ' ');
  const std::string past = json + "x";

  struct Case {
    const char* name;
    bool zip;
    const base::Error* sentinel;
    std::string error;
  };
  // Gzip stops inflating at the limit and can only say that it was passed, while the plain case
  // can name the size. That size counts JSON bytes, not the longer base64 text.
  const Case cases[] = {
      {"gzip", true, &ErrGzipTooLarge, fmt::format("gzip: decompressed data exceeds {} bytes", kMaxEnvelopeJsonSize)},
      {"plain", false, &ErrEnvelopeTooLarge,
       fmt::format("envelope of {} bytes: at most {} are taken", kMaxEnvelopeJsonSize + 1, kMaxEnvelopeJsonSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrap = [&](const std::string& text) { return Base64Encode(c.zip ? *Zip(text) : text); };
    SessionDescription at;
    ASSERT_FALSE(Decode(wrap(json), c.zip, &at));
    EXPECT_EQ(at.sdp, sdp);

    SessionDescription out;
    base::Error err = Decode(wrap(past), c.zip, &out);
    EXPECT_TRUE(err.Is(*c.sentinel)) << err.message();
    EXPECT_EQ(err.message(), c.error);
    // An untouched record shows that the failure came before FromJson.
    EXPECT_TRUE(out.sdp.empty());
  }

  // A candidate has a limit of its own.
  ICECandidateInit candidate{std::string(kMaxCandidateJsonSize, 'c'), "0", 0, std::nullopt};
  ICECandidateInit read;
  // The candidate string alone fills the 4096 bytes, so the member names and quotes push the JSON
  // over. The braces set only max_json; the budget stays null.
  base::Error err = Decode(*Encode(candidate, false), false, &read, {kMaxCandidateJsonSize});
  EXPECT_TRUE(err.Is(ErrEnvelopeTooLarge)) << err.message();
}

// A text whose base64 alone is beyond what the limit could hold is refused
// without being decoded.
TEST(Envelope, AnOversizedTextIsRefusedBeforeBase64) {
  // Four characters carry three bytes, so this text would decode to three times the limit. It is
  // valid base64, so that layer would have no reason to refuse it.
  const std::string huge(4 * kMaxEnvelopeJsonSize, 'A');
  SessionDescription out;
  base::Error err = Decode(huge, true, &out);
  EXPECT_TRUE(err.Is(ErrEnvelopeTooLarge)) << err.message();
  // Not a base64 error: the bad character is never read.
  err = Decode(huge + "!", true, &out);
  EXPECT_TRUE(err.Is(ErrEnvelopeTooLarge)) << err.message();
}

TEST(Json, DeepNestingIsRefusedWithoutCrash) {
  // The brackets balance and the 400000 bytes are within the default limit, so neither syntax nor
  // size explains a refusal. Code that recursed once per level could run out of stack at this
  // depth.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  SessionDescription out;
  base::Error err = Decode(Base64Encode(deep), false, &out);
  EXPECT_TRUE(err.Is(ErrJsonType)) << err.message();
}

struct Params {
  std::vector<std::string> from_session_ids;
};
// MapToStruct is defined before this overload and finds it by argument-dependent lookup, so it has
// to stay in the same namespace as Params.
base::Error FromJson(const Json& j, Params* out) {
  static const std::array<JsonField<Params>, 1> fields = {{
      {"from_session_ids",
       [](const Json& v, Params* p) -> base::Error {
         if (v.is_null()) return {};
         if (!v.is_array()) return JsonTypeError(v, "from_session_ids", "[]string");
         // Clearing first makes a repeated member replace the earlier list instead of adding to
         // it. Elements read before a bad one stay in the list when the error returns.
         p->from_session_ids.clear();
         for (const Json& e : v) {
           std::string s;
           if (base::Error err = ReadJsonString(e, "from_session_ids", &s)) return err;
           p->from_session_ids.push_back(s);
         }
         return {};
       }},
  }};
  return ReadJsonObject(j, fields, "Params", out);
}

TEST(MapToStruct, OnlyObjectsAreTurnedIntoRecords) {
  // Null is refused here although ReadJsonObject accepts it, because MapToStruct checks for an
  // object before it calls FromJson.
  for (const Json& source : {Json::array({1}), Json("text"), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(source.dump());
    Params p;
    base::Error err = MapToStruct(source, &p);
    EXPECT_TRUE(err.Is(ErrOnlyMapAllowed));
    EXPECT_EQ(err.message(), "only map[string]interface{} is allowed");
  }
  Params p;
  EXPECT_TRUE(MapToStruct(Json{{"from_session_ids", 5}}, &p).Is(ErrJsonType));
  // In these initializers a list of pairs that start with a string becomes an object, and other
  // lists become arrays, so the value is ["a", 1] and its second element fails.
  EXPECT_TRUE(MapToStruct(Json{{"from_session_ids", {"a", 1}}}, &p).Is(ErrJsonType));
  ASSERT_FALSE(MapToStruct(Json{{"From_Session_IDs", {"a", "b"}}, {"other", true}}, &p));
  EXPECT_EQ(p.from_session_ids, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tools
