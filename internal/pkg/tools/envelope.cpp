/*
 * Turns JSON values into text envelopes and back. Encode dumps the value, gzips it if asked and
 * writes base64; DecodeHeldJson undoes these steps in reverse, refusing oversized text before it
 * copies any and stopping the inflation once it passes the limit. A large inflation first takes a
 * share of a ByteBudget, and the lease travels with the result. Session descriptions and ICE
 * candidates are read from the parsed JSON through tables of field readers. The zip flag is not
 * stored in the envelope, so both sides have to agree on it.
 */
#include "internal/pkg/tools/envelope.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace tools {

const base::Error ErrIllegalBase64 = base::Error::New("illegal base64 data");
const base::Error ErrGzipHeader = base::Error::New("gzip: invalid header");
const base::Error ErrGzipChecksum = base::Error::New("gzip: invalid checksum");
const base::Error ErrGzipCorrupt = base::Error::New("gzip: corrupt deflate data");
const base::Error ErrGzipUnexpectedEOF = base::Error::New("gzip: unexpected EOF");
const base::Error ErrGzipTooLarge = base::Error::New("gzip: decompressed data exceeds the limit");
const base::Error ErrEnvelopeTooLarge = base::Error::New("envelope too large");
const base::Error ErrJsonSyntax = base::Error::New("json: syntax error");
const base::Error ErrJsonType = base::Error::New("json: cannot unmarshal");
const base::Error ErrUnknownSDPType = base::Error::New("unknown sdp type");
const base::Error ErrOnlyMapAllowed = base::Error::New("only map[string]interface{} is allowed");

// ---- base64 -----------------------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Bytes outside the alphabet map to -1; that includes "=" and line breaks,
// which Base64Decode handles before it looks here.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64Table = MakeBase64Table();

base::Error IllegalBase64At(size_t offset) {
  return base::Error::WithCause(fmt::format("illegal base64 data at input byte {}", offset), ErrIllegalBase64);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // The exact length, since each started group of 3 bytes gives 4 characters: 4 bytes make (4 + 2)
  // / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4d616e, whose
    // first index is 19, "T", and the whole gives "TWFu".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int slots = 0;    // characters of the current quantum, padding included
  int padding = 0;  // "=" seen in the current quantum
  bool ended = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Mail-style line breaks are tolerated anywhere, as peers wrap long lines.
    if (c == '\r' || c == '\n') continue;
    // A padded quantum closes the text, and only line breaks may follow it: "TQ==TQ==" fails at
    // byte 4.
    if (ended) return IllegalBase64At(i);
    if (c == '=') {
      // One character carries 6 bits, less than a byte, so padding can't start before the third
      // place.
      if (slots < 2) return IllegalBase64At(i);
      ++padding;
      if (++slots == 4) {
        // Two characters carry 12 bits, of which the top 8 are the byte; three carry 18, of which
        // the top 16 are two bytes. The shifts drop the rest.
        if (padding == 2) {
          out.push_back(static_cast<char>(acc >> 4));
        } else {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>(acc >> 2));
        }
        ended = true;
      }
      continue;
    }
    int8_t v = kBase64Table[static_cast<unsigned char>(c)];
    // Within a quantum nothing but more padding may follow a "=", so "TQ=A" fails at byte 3.
    if (v < 0 || padding > 0) return IllegalBase64At(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++slots == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      slots = 0;
    }
  }
  // Text that stops inside a quantum is reported at its end: "TWF" fails at byte 3. A padded
  // quantum leaves slots at 4, hence the test of ended.
  if (slots != 0 && !ended) return IllegalBase64At(text.size());
  return out;
}

// ---- gzip ---------------------------------------------------------------------------

namespace {

// 15 window bits plus 16 selects the gzip wrapper in zlib.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kMinChunk = 64 * 1024;

base::Error ZlibError(std::string_view op, const z_stream& s, int code) {
  // zlib doesn't set msg for every failure; zError has a text for each code.
  const char* msg = s.msg != nullptr ? s.msg : zError(code);
  return base::Errorf("gzip: {}: {}", op, msg);
}

// zlib reports gzip problems as free-form messages; sort them into the
// sentinels that callers can test.
base::Error InflateDataError(const z_stream& s) {
  // The matching is by zlib's exact wording, so a message not listed here counts as corrupt data.
  std::string_view msg = s.msg != nullptr ? s.msg : "invalid data";
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return base::Error::WithCause(fmt::format("{}: {}", ErrGzipChecksum.message(), msg), ErrGzipChecksum);
  }
  if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set" ||
      msg == "header crc mismatch") {
    return base::Error::WithCause(fmt::format("{}: {}", ErrGzipHeader.message(), msg), ErrGzipHeader);
  }
  return base::Error::WithCause(fmt::format("{}: {}", ErrGzipCorrupt.message(), msg), ErrGzipCorrupt);
}

// A member starts with ID1 ID2 CM = 1f 8b 08 and has at least ten header bytes.
base::Error CheckMemberStart(std::string_view rest) {
  static constexpr unsigned char kMagic[3] = {0x1f, 0x8b, 0x08};
  // Empty input has no header at all. Run stops when a member ends the data, so an empty rest
  // comes here only at the start.
  if (rest.empty()) return ErrGzipHeader;
  // Short input is compared as far as it goes: 1f 8b alone passes here and is then reported as cut
  // off, while 1f 00 is a bad header.
  size_t n = std::min<size_t>(rest.size(), 3);
  if (std::memcmp(rest.data(), kMagic, n) != 0) return ErrGzipHeader;
  if (rest.size() < 10) return ErrGzipUnexpectedEOF;
  return {};
}

// What a decode holds of the budget: its inflated text and the JSON made of
// it, each at most its limit.
size_t LeaseBytes(size_t max_json) { return 2 * max_json; }

class Inflater {
 public:
  // lease receives the budget taken once the output passes
  // kUnbudgetedInflateSize; budget null means InflateBudget().
  Inflater(size_t max_size, ByteBudget* budget, ByteBudget::Lease* lease)
      : maxSize_(max_size), budget_(budget), lease_(lease) {
    // A constructor can't return an error, so the code is kept: Run reports it, and the destructor
    // ends the stream only if it was set up.
    init_ = inflateInit2(&s_, kGzipWindowBits);
  }
  ~Inflater() {
    if (init_ == Z_OK) inflateEnd(&s_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  base::Result<std::string> Run(std::string_view data) {
    if (init_ != Z_OK) return ZlibError("init", s_, init_);
    std::string out;
    size_t pos = 0;
    // Gzip data may be several members in a row, and their outputs are joined in out. Bytes after
    // a member have to start another one, or the whole decode fails.
    while (true) {
      if (base::Error err = CheckMemberStart(data.substr(pos))) return err;
      // A finished stream takes no more input until it is reset; the first member finds it fresh
      // from init.
      if (pos > 0 && inflateReset(&s_) != Z_OK) return ZlibError("reset", s_, Z_STREAM_ERROR);
      base::Result<size_t> used = Member(data.substr(pos), out);
      if (!used) return used.error();
      pos += *used;
      if (pos == data.size()) return out;
    }
  }

 private:
  base::Error TooLarge() const {
    return base::Error::WithCause(fmt::format("gzip: decompressed data exceeds {} bytes", maxSize_), ErrGzipTooLarge);
  }

  // Room for want bytes of output in all: past kUnbudgetedInflateSize the
  // decode's share of the budget comes first, so that however many large
  // envelopes arrive at once, what they hold together stays bounded.
  base::Error Reserve(size_t want) {
    // The full share is taken in one go and kept for all later chunks and members. A decode that
    // holds its share thus never waits for more, so two decodes can't block each other with half a
    // share each.
    if (want <= kUnbudgetedInflateSize || lease_->bytes() > 0) return {};
    ByteBudget& budget = budget_ != nullptr ? *budget_ : InflateBudget();
    base::Result<ByteBudget::Lease> taken = budget.Take(LeaseBytes(maxSize_));
    if (!taken) return taken.error();
    *lease_ = std::move(*taken);
    return {};
  }

  // Inflates one member into out; returns the input bytes it used.
  base::Result<size_t> Member(std::string_view in, std::string& out) {
    s_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // zlib counts input in a uInt, so larger data is handed over in pieces. fed is how much was
    // handed over so far, read or not.
    size_t fed = std::min<size_t>(in.size(), UINT_MAX);
    s_.avail_in = static_cast<uInt>(fed);
    while (true) {
      // next_in needs no update, as zlib has moved it to the first byte of the next piece.
      if (s_.avail_in == 0 && fed < in.size()) {
        size_t more = std::min<size_t>(in.size() - fed, UINT_MAX);
        s_.avail_in = static_cast<uInt>(more);
        fed += more;
      }
      size_t have = out.size();
      // Room for one byte past the cap, so that reaching it is seen.
      size_t room = maxSize_ + 1 - have;
      // Each chunk is as large as the output so far, at least 64 KiB, so the buffer about doubles
      // each time. With a limit of 100,000 a filled first chunk of 65,536 bytes leaves 34,465 for
      // the second, one byte past the limit in all.
      size_t chunk = std::min({room, std::max(kMinChunk, have), size_t{UINT_MAX}});
      // This comes before the resize, so that a decode waiting for budget hasn't yet grown its
      // buffer.
      if (base::Error err = Reserve(have + chunk)) return err;
      out.resize(have + chunk);
      s_.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      s_.avail_out = static_cast<uInt>(chunk);
      int rc = inflate(&s_, Z_NO_FLUSH);
      // Cut back to what was written, since the next round and the limit check take out.size() as
      // the true length.
      out.resize(have + (chunk - s_.avail_out));
      // Tested before rc, so a member that ends just past the limit is refused too. The total
      // covers all members, and staying within it keeps room at 1 or more.
      if (out.size() > maxSize_) return TooLarge();
      switch (rc) {
        case Z_STREAM_END:
          // Unread input belongs to the next member and is not counted: 500 bytes fed with 120
          // unread gives 380. zlib has checked the trailer's checksum and length by now.
          return fed - s_.avail_in;
        case Z_OK:
          break;
        case Z_BUF_ERROR:
          // No progress possible: either all input is used (truncated) or
          // output is full, which the next round gives room for.
          if (s_.avail_in == 0 && fed == in.size()) return ErrGzipUnexpectedEOF;
          break;
        case Z_DATA_ERROR:
          return InflateDataError(s_);
        default:
          return ZlibError("inflate", s_, rc);
      }
      // With output room to spare, zlib stopped for want of input, and there is none left. Had the
      // output been full, more could still be pending, so the loop goes on.
      if (s_.avail_in == 0 && fed == in.size() && s_.avail_out != 0) return ErrGzipUnexpectedEOF;
    }
  }

  const size_t maxSize_;
  ByteBudget* const budget_;
  // Owned by the caller, so the budget can stay taken after the Inflater is gone.
  ByteBudget::Lease* const lease_;
  // Zeroed, because inflateInit2 reads the allocator fields, and null there selects zlib's own.
  z_stream s_{};
  int init_ = Z_STREAM_ERROR;
};

}  // namespace

base::Result<std::string> Zip(std::string_view data) {
  z_stream s{};
  int rc = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("init", s, rc);
  // Frees the deflate state on each return from here on, errors included.
  struct Ender {
    z_stream* s;
    ~Ender() { deflateEnd(s); }
  } ender{&s};

  // No name, no comment, mtime 0 and OS "unknown": the header says nothing
  // about this host.
  gz_header header{};
  header.os = 255;
  // zlib keeps the pointer and reads the header during deflate, so header has to live as long as
  // the stream is in use.
  if ((rc = deflateSetHeader(&s, &header)) != Z_OK) return ZlibError("header", s, rc);

  std::string out;
  // A first guess with room for the extra flush; the loop below enlarges it if it falls short.
  out.resize(deflateBound(&s, data.size()) + 16);
  size_t in_pos = 0;
  // Feed everything, then a sync flush (the empty stored block peers expect),
  // then finish with the final block and the trailer.
  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    while (true) {
      if (s.avail_in == 0 && in_pos < data.size()) {
        size_t n = std::min<size_t>(data.size() - in_pos, UINT_MAX);
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
        s.avail_in = static_cast<uInt>(n);
        in_pos += n;
      }
      if (out.size() - s.total_out < 64) out.resize(out.size() * 2);
      size_t room = std::min<size_t>(out.size() - s.total_out, UINT_MAX);
      // Worked out afresh each round, as a resize may have moved the buffer.
      s.next_out = reinterpret_cast<Bytef*>(out.data() + s.total_out);
      s.avail_out = static_cast<uInt>(room);
      bool last_input = in_pos == data.size();
      // The flush waits for the last piece of input; flushing after earlier pieces would add
      // blocks in the middle.
      rc = deflate(&s, last_input ? flush : Z_NO_FLUSH);
      // Z_BUF_ERROR is not a failure here: it means that this call could make no progress.
      if (rc == Z_STREAM_ERROR) return ZlibError("deflate", s, rc);
      if (flush == Z_FINISH && rc == Z_STREAM_END) break;
      // A full output buffer may mean that the flush is unfinished, and zlib then wants another
      // call with the same flush value.
      if (flush == Z_SYNC_FLUSH && last_input && s.avail_in == 0 && s.avail_out != 0) break;
    }
  }
  out.resize(s.total_out);
  return out;
}

// Made on first use and shared by the whole process; C++ makes this safe when several threads come
// first at once.
ByteBudget& InflateBudget() {
  static ByteBudget budget("inflate budget", kInflateBudgetSize, kInflateBudgetWait);
  return budget;
}

base::Result<std::string> Unzip(std::string_view data, size_t max_size) {
  // Ends when this function returns, so the budget covers the inflation but not the text handed to
  // the caller.
  ByteBudget::Lease lease;
  Inflater inflater(max_size, nullptr, &lease);
  return inflater.Run(data);
}

// ---- JSON -----------------------------------------------------------------------------

namespace detail {

// Folds only A to Z, whatever the locale; other bytes have to be equal.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

}  // namespace detail

base::Result<Json> ParseJson(std::string_view text) {
  // The library throws on bad text; callers of this get an error value instead.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return base::Error::WithCause(fmt::format("json: {}", what), ErrJsonSyntax);
  }
}

// Invalid UTF-8 in a string becomes the replacement character, where the default handler would
// throw. The -1 keeps the output on one line.
std::string DumpJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

base::Error JsonTypeError(const Json& value, std::string_view field, std::string_view want) {
  std::string what(detail::JsonKind(value));
  // The number is shown because its value may be the reason: 70000 for sdpMLineIndex reads "cannot
  // unmarshal number 70000 into field sdpMLineIndex of type uint16".
  if (value.is_number()) what += " " + value.dump();
  return base::Error::WithCause(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, want), ErrJsonType);
}

base::Error ReadJsonString(const Json& value, std::string_view field, std::string* out) {
  // Null leaves *out as it was, unlike the overload for optionals, which clears it.
  if (value.is_null()) return {};
  if (!value.is_string()) return JsonTypeError(value, field, "string");
  *out = value.get_ref<const std::string&>();
  return {};
}

base::Error ReadJsonString(const Json& value, std::string_view field, std::optional<std::string>* out) {
  if (value.is_null()) {
    out->reset();
    return {};
  }
  if (!value.is_string()) return JsonTypeError(value, field, "string");
  *out = value.get_ref<const std::string&>();
  return {};
}

base::Error ReadJsonUint16(const Json& value, std::string_view field, std::optional<uint16_t>* out) {
  if (value.is_null()) {
    out->reset();
    return {};
  }
  // Non-negative integers parse as unsigned, so -1 and 1.0 fail the first test, and 65536 fails
  // the second. The type is tested before the value is read.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT16_MAX) return JsonTypeError(value, field, "uint16");
  *out = static_cast<uint16_t>(value.get<uint64_t>());
  return {};
}

// ---- records ----------------------------------------------------------------------------

std::string_view String(SDPType type) {
  switch (type) {
    case SDPType::Offer:
      return "offer";
    case SDPType::Pranswer:
      return "pranswer";
    case SDPType::Answer:
      return "answer";
    case SDPType::Rollback:
      return "rollback";
    default:
      return "unknown";
  }
}

SDPType NewSDPType(std::string_view text) {
  // Compares with the words String gives, so reading and writing can't drift apart. The text
  // "unknown" matches none of them and ends as Unknown as well.
  for (SDPType t : {SDPType::Offer, SDPType::Pranswer, SDPType::Answer, SDPType::Rollback}) {
    if (detail::EqualFoldAscii(text, String(t))) return t;
  }
  return SDPType::Unknown;
}

namespace {

base::Error ReadSDPType(const Json& value, SessionDescription* d) {
  if (!value.is_null() && !value.is_string()) return JsonTypeError(value, "type", "string");
  // Null counts as an empty text, which names no type, so it fails as an unknown type and not as a
  // wrong kind.
  std::string_view text = value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : "";
  d->type = NewSDPType(text);
  if (d->type == SDPType::Unknown) {
    return base::Error::WithCause(fmt::format("{}: {:?}", ErrUnknownSDPType.message(), text), ErrUnknownSDPType);
  }
  return {};
}

const std::array<JsonField<SessionDescription>, 2> kSessionDescriptionFields = {{
    {"type", &ReadSDPType},
    {"sdp", [](const Json& v, SessionDescription* d) { return ReadJsonString(v, "sdp", &d->sdp); }},
}};

// Null clears the three optional fields, so a record that is reused doesn't keep their old values.
const std::array<JsonField<ICECandidateInit>, 4> kCandidateFields = {{
    {"candidate", [](const Json& v, ICECandidateInit* c) { return ReadJsonString(v, "candidate", &c->candidate); }},
    {"sdpMid", [](const Json& v, ICECandidateInit* c) { return ReadJsonString(v, "sdpMid", &c->sdpMid); }},
    {"sdpMLineIndex",
     [](const Json& v, ICECandidateInit* c) { return ReadJsonUint16(v, "sdpMLineIndex", &c->sdpMLineIndex); }},
    {"usernameFragment",
     [](const Json& v, ICECandidateInit* c) { return ReadJsonString(v, "usernameFragment", &c->usernameFragment); }},
}};

template <typename T>
Json OrNull(const std::optional<T>& v) {
  // An empty optional becomes an explicit null, so the key is still written.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

base::Error FromJson(const Json& j, SessionDescription* out) {
  return ReadJsonObject(j, kSessionDescriptionFields, "SessionDescription", out);
}

base::Result<Json> ToJson(const SessionDescription& d) {
  // String would give "unknown" here, a word that ReadSDPType refuses, so the record is stopped
  // before it is written.
  if (d.type == SDPType::Unknown) return base::Error::Wrap("json: cannot marshal session description", ErrUnknownSDPType);
  Json j = Json::object();
  j["type"] = String(d.type);
  j["sdp"] = d.sdp;
  return j;
}

base::Error FromJson(const Json& j, ICECandidateInit* out) {
  return ReadJsonObject(j, kCandidateFields, "ICECandidateInit", out);
}

Json ToJson(const ICECandidateInit& c) {
  Json j = Json::object();
  j["candidate"] = c.candidate;
  j["sdpMid"] = OrNull(c.sdpMid);
  j["sdpMLineIndex"] = OrNull(c.sdpMLineIndex);
  j["usernameFragment"] = OrNull(c.usernameFragment);
  return j;
}

// ---- envelope -------------------------------------------------------------------------------

base::Result<std::string> Encode(const Json& value, bool zip) {
  // The dump is compressed before base64, since base64 text takes a third more room and hides
  // repeats from the compressor.
  std::string bytes = DumpJson(value);
  if (zip) {
    base::Result<std::string> zipped = Zip(bytes);
    if (!zipped) return zipped.error();
    bytes = std::move(*zipped);
  }
  return Base64Encode(bytes);
}

namespace {

// The most gzip bytes that can hold max_json bytes: a member of stored
// blocks adds 5 bytes per 64 KiB and its header and trailer; any real
// compressor does better.
size_t MaxZippedSize(size_t max_json) { return max_json + max_json / 1024 + 1024; }

// What a well-formed base64 text decodes to: 3 bytes for every 4 characters
// but line breaks, less its padding.
size_t Base64DecodedSize(std::string_view text) {
  size_t chars = 0, padding = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    ++chars;
    // Counts only the run of "=" at the end, as any other character sets it back to 0.
    padding = c == '=' ? padding + 1 : 0;
  }
  // "TQ==" gives 4 * 3 / 4 - 2 = 1. Malformed text such as "====" has more padding than bytes, and
  // the test keeps the result from wrapping below 0.
  const size_t whole = chars * 3 / 4;
  return whole > padding ? whole - padding : 0;
}

}  // namespace

HeldJson DecodeHeldJson(std::string_view text, bool zip, const DecodeLimits& limits) {
  HeldJson held;
  // Sized before decoding, so that no oversized text is copied.
  const size_t most = zip ? MaxZippedSize(limits.max_json) : limits.max_json;
  if (const size_t decoded = Base64DecodedSize(text); decoded > most) {
    held.json = base::Error::WithCause(fmt::format("envelope of {} bytes: at most {} are taken", decoded, most),
                                       ErrEnvelopeTooLarge);
    return held;
  }
  base::Result<std::string> bytes = Base64Decode(text);
  if (!bytes) {
    held.json = bytes.error();
    return held;
  }
  if (zip) {
    // The lease goes into the result, so the share stays taken while the caller keeps the JSON. It
    // stays empty for plain text and small output.
    Inflater inflater(limits.max_json, limits.budget, &held.lease);
    // Run reads the compressed bytes through a view and is done before the assignment replaces
    // them.
    bytes = inflater.Run(*bytes);
    if (!bytes) {
      held.json = bytes.error();
      return held;
    }
  }
  // The text and the JSON made from it exist side by side here, which is why LeaseBytes counts the
  // limit twice.
  held.json = ParseJson(*bytes);
  return held;
}

base::Result<Json> DecodeJson(std::string_view text, bool zip, const DecodeLimits& limits) {
  // Only the JSON is moved out; the lease ends with the temporary, so the caller holds no budget.
  return std::move(DecodeHeldJson(text, zip, limits).json);
}

}  // namespace tools
