/*
 * Turns the text of one SDP attribute into a typed value and back, and keeps such values in an
 * ordered list that can be queried and edited. ParseAttribute splits at the first colon and tries
 * the direction words, then the table of typed parsers; what remains becomes a generic Attribute
 * after CheckValue. MarshalAttribute writes a value in one normal form, and AddParsed compares
 * that with the input to decide whether the original text must be kept beside the entry. Originals
 * are tied to entries by index, so code that replaces or removes entries has to update both
 * vectors.
 */
#include "webrtc/sdp/attributes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "webrtc/sdp/text.h"

namespace sdp {

namespace {

using base::Errorf;
using base::Result;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Copies the views into owned strings, starting at index from; callers pass 1 to skip the leading
// semantics word.
std::vector<std::string> ToStrings(const std::vector<std::string_view>& parts, size_t from) {
  std::vector<std::string> out;
  // The min keeps the unsigned subtraction from wrapping when from lies past the end; the loop
  // then copies nothing.
  out.reserve(parts.size() - std::min(from, parts.size()));
  for (size_t i = from; i < parts.size(); ++i) out.emplace_back(parts[i]);
  return out;
}

// Splits "first rest" at the first run of spaces; rest keeps its inner spacing.
std::pair<std::string_view, std::string_view> Head(std::string_view s) {
  // Trimming first means an empty head can only come from a blank input, which callers use to
  // detect a missing field.
  s = text::Trim(s);
  size_t pos = 0;
  while (pos < s.size() && !text::IsSpace(s[pos])) ++pos;
  // With a single word pos equals s.size(), for which substr is still valid and gives an empty
  // rest.
  return {s.substr(0, pos), text::Trim(s.substr(pos))};
}

// RTP carries the payload type in seven bits, hence the limit of 127.
Result<uint8_t> PayloadType(std::string_view s) {
  auto pt = text::ParseUint<uint8_t>(s, 127);
  if (!pt) return Errorf("invalid payload type {}", text::Quote(s));
  return *pt;
}

// Accepts pairs of hex digits in either case between colons: "AB:0f" passes, "A:BF" fails on the
// length of its first piece.
bool IsHexColonList(std::string_view s) {
  auto parts = text::Split(s, ':');
  for (auto p : parts) {
    if (p.size() != 2) return false;
    for (char c : p) {
      // isxdigit is undefined for negative values other than EOF, which a plain char above 0x7f
      // can be, so the cast must stay.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

// Only the semantics word is required: "BUNDLE 0 1" gives ids {"0", "1"}, and "BUNDLE" alone gives
// a group with no ids.
Result<AttributeValue> ParseGroup(std::string_view v) {
  auto f = text::Fields(v);
  if (f.empty()) return base::Error::New("group without semantics");
  return AttributeValue(Group{std::string(f[0]), ToStrings(f, 1)});
}

Result<AttributeValue> ParseMsidSemantic(std::string_view v) {
  auto f = text::Fields(v);
  if (f.empty()) return base::Error::New("msid-semantic without semantic");
  return AttributeValue(MsidSemantic{std::string(f[0]), ToStrings(f, 1)});
}

// "111 opus/48000/2" gives payload type 111, name opus, rate 48000 and encoding parameters "2".
// Without a third part the parameters are empty, and MarshalAttribute then leaves out the second
// slash.
Result<AttributeValue> ParseRtpmap(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 2) return Errorf("rtpmap wants \"<pt> <name>/<rate>\", got {}", text::Quote(v));
  auto pt = PayloadType(f[0]);
  if (!pt) return pt.error();
  auto enc = text::Split(f[1], '/');
  if (enc.size() < 2 || enc.size() > 3 || enc[0].empty()) {
    return Errorf("invalid rtpmap encoding {}", text::Quote(f[1]));
  }
  auto rate = text::ParseUint<uint32_t>(enc[1]);
  if (!rate) return Errorf("invalid rtpmap clock rate {}", text::Quote(enc[1]));
  return AttributeValue(Rtpmap(*pt, enc[0], *rate, enc.size() == 3 ? enc[2] : std::string_view()));
}

// The parameters stay one uninterpreted string because their syntax depends on the codec. An empty
// rest is accepted.
Result<AttributeValue> ParseFmtp(std::string_view v) {
  auto [head, rest] = Head(v);
  auto pt = PayloadType(head);
  if (!pt) return pt.error();
  return AttributeValue(Fmtp(*pt, rest));
}

// A payload type of "*" is held as nullopt, meaning the feedback applies to all payload types. "96
// nack pli" splits into 96, type "nack" and parameter "pli"; the parameter may be empty, the type
// may not.
Result<AttributeValue> ParseRtcpFb(std::string_view v) {
  auto [head, rest] = Head(v);
  std::optional<uint8_t> payload_type;
  if (head != "*") {
    auto pt = PayloadType(head);
    if (!pt) return pt.error();
    payload_type = *pt;
  }
  auto [type, param] = Head(rest);
  if (type.empty()) return base::Error::New("rtcp-fb without feedback type");
  return AttributeValue(RtcpFb(payload_type, type, param));
}

// "3/sendonly urn:x a b" gives id 3, direction sendonly, URI "urn:x" and attributes "a b". Without
// a slash the direction stays nullopt, which is kept apart from an explicit "sendrecv" so that the
// line is written back as it came.
Result<AttributeValue> ParseExtmap(std::string_view v) {
  auto [head, rest] = Head(v);
  auto [uri, attrs] = Head(rest);
  std::optional<Direction> direction;
  std::string_view id = head;
  if (auto slash = head.find('/'); slash != std::string_view::npos) {
    id = head.substr(0, slash);
    direction = ParseDirection(head.substr(slash + 1));
    if (!direction) return Errorf("invalid extmap direction {}", text::Quote(head.substr(slash + 1)));
  }
  // 1-14 fit the one-byte header form, up to 255 the two-byte form.
  auto n = text::ParseUint<uint16_t>(id, 255);
  if (!n || *n == 0) return Errorf("invalid extmap id {}", text::Quote(id));
  if (uri.empty()) return base::Error::New("extmap without URI");
  return AttributeValue(Extmap(*n, direction, uri, attrs));
}

// "1 send pt=96,97;max-width=1280" gives payload types {96, 97} and the restriction max-width with
// value 1280. The pt entry is pulled out into payload_types, so it never appears among the
// restrictions, and several pt entries add up in one list.
Result<AttributeValue> ParseRid(std::string_view v) {
  auto [id, rest] = Head(v);
  auto [dir, params] = Head(rest);
  if (!text::IsRidId(id)) return Errorf("invalid rid id {}", text::Quote(id));
  Rid r;
  r.id = id;
  if (dir == "send") {
    r.direction = RidDirection::kSend;
  } else if (dir == "recv") {
    r.direction = RidDirection::kRecv;
  } else {
    return Errorf("invalid rid direction {}", text::Quote(dir));
  }
  if (params.empty()) return AttributeValue(std::move(r));
  for (auto p : text::Split(params, ';')) {
    p = text::Trim(p);
    // An empty piece, such as one between two semicolons, is skipped rather than rejected.
    if (p.empty()) continue;
    size_t eq = p.find('=');
    // Blanks around the "=" belong to neither side: "max-width =1280" is
    // max-width, and a name kept with its blank would be written back without
    // it once its value is empty, naming another restriction.
    std::string_view name = text::Trim(p.substr(0, eq));
    // npos must be tested first: npos + 1 wraps to 0, and the whole piece would be taken as its
    // own value.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : text::Trim(p.substr(eq + 1));
    if (name.empty()) return Errorf("invalid rid restriction {}", text::Quote(p));
    if (name == "pt") {
      for (auto pt_text : text::Split(value, ',')) {
        auto pt = PayloadType(pt_text);
        if (!pt) return Errorf("rid {}: {}", r.id, pt.error().message());
        r.payload_types.push_back(*pt);
      }
    } else {
      r.restrictions.emplace_back(std::string(name), std::string(value));
    }
  }
  // The lists are final from here on, so spare capacity left by growth is given back; sessions may
  // hold many of these for a long time.
  r.payload_types.shrink_to_fit();
  r.restrictions.shrink_to_fit();
  return AttributeValue(std::move(r));
}

// Semicolons separate streams and commas separate the alternatives of one stream, with "~" marking
// a paused one: "1,~2;3" gives {{1, paused 2}, {3}}. One bad id fails the whole list.
Result<Simulcast::Streams> ParseSimulcastStreams(std::string_view list) {
  Simulcast::Streams streams;
  for (auto stream : text::Split(list, ';')) {
    std::vector<SimulcastId> alternatives;
    for (auto alt : text::Split(stream, ',')) {
      SimulcastId id;
      if (alt.starts_with('~')) {
        id.paused = true;
        alt.remove_prefix(1);
      }
      if (!text::IsRidId(alt)) return Errorf("invalid simulcast rid {}", text::Quote(alt));
      id.rid = alt;
      alternatives.push_back(std::move(id));
    }
    alternatives.shrink_to_fit();
    streams.push_back(std::move(alternatives));
  }
  streams.shrink_to_fit();
  return streams;
}

Result<AttributeValue> ParseSimulcast(std::string_view v) {
  auto f = text::Fields(v);
  // Fields come in pairs of direction and list, so one direction makes two fields and both make
  // four. The step of 2 below relies on this when it reads f[i + 1].
  if (f.size() != 2 && f.size() != 4)
    return Errorf("simulcast wants \"send <rids> [recv <rids>]\", got {}", text::Quote(v));
  Simulcast s;
  bool seen_send = false, seen_recv = false;
  for (size_t i = 0; i < f.size(); i += 2) {
    auto streams = ParseSimulcastStreams(f[i + 1]);
    if (!streams) return streams.error();
    // The seen flags send a repeated direction to the error branch, so "send 1 send 2" fails
    // instead of the second list replacing the first.
    if (f[i] == "send" && !seen_send) {
      seen_send = true;
      s.send = std::move(*streams);
    } else if (f[i] == "recv" && !seen_recv) {
      seen_recv = true;
      s.recv = std::move(*streams);
      // Remembers that recv stood first so that MarshalAttribute can restore the order. It is also
      // set for a lone recv, where it has no effect on the output.
      if (i == 0) s.recv_first = true;
    } else {
      return Errorf("invalid simulcast direction {}", text::Quote(f[i]));
    }
  }
  return AttributeValue(std::move(s));
}

// "1234 cname:abc" gives the attribute "cname" with value "abc". Only the first colon splits, so
// later ones stay in the value.
Result<AttributeValue> ParseSsrc(std::string_view v) {
  auto [head, rest] = Head(v);
  auto ssrc = text::ParseUint<uint32_t>(head);
  if (!ssrc) return Errorf("invalid ssrc {}", text::Quote(head));
  if (rest.empty()) return Errorf("ssrc {} without attribute", *ssrc);
  size_t colon = rest.find(':');
  // No colon leaves this nullopt, while "cname:" gives an empty value; NameValueText writes the
  // two differently.
  std::optional<std::string_view> value;
  if (colon != std::string_view::npos) value = rest.substr(colon + 1);
  return AttributeValue(Ssrc(*ssrc, rest.substr(0, colon), value));
}

// At least one SSRC must follow the semantics. Their order is kept, and RtxSsrc depends on it.
Result<AttributeValue> ParseSsrcGroup(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() < 2) return Errorf("ssrc-group wants semantics and ssrcs, got {}", text::Quote(v));
  SsrcGroup g;
  g.semantics = f[0];
  g.ssrcs.reserve(f.size() - 1);
  for (size_t i = 1; i < f.size(); ++i) {
    auto ssrc = text::ParseUint<uint32_t>(f[i]);
    if (!ssrc) return Errorf("invalid ssrc {} in ssrc-group", text::Quote(f[i]));
    g.ssrcs.push_back(*ssrc);
  }
  return AttributeValue(std::move(g));
}

// A missing track is stored as an empty string, which MarshalAttribute takes as the sign to write
// the stream alone.
Result<AttributeValue> ParseMsid(std::string_view v) {
  auto f = text::Fields(v);
  if (f.empty() || f.size() > 2) return Errorf("msid wants \"<stream> [<track>]\", got {}", text::Quote(v));
  return AttributeValue(Msid(f[0], f.size() == 2 ? f[1] : std::string_view()));
}

// Checks only the form of the value. The hash name is kept as written, and the case of the hex
// digits is not changed.
Result<AttributeValue> ParseFingerprint(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 2) return Errorf("fingerprint wants \"<hash> <value>\", got {}", text::Quote(v));
  if (!IsHexColonList(f[1])) return Errorf("invalid fingerprint value {}", text::Quote(f[1]));
  return AttributeValue(Fingerprint(f[0], f[1]));
}

// The stream count is optional: "5000 webrtc-datachannel 1024" sets it to 1024, and with two
// fields it stays nullopt and is left out when written.
Result<AttributeValue> ParseSctpmap(std::string_view v) {
  auto f = text::Fields(v);
  if (f.size() != 2 && f.size() != 3)
    return Errorf("sctpmap wants \"<port> <app> [<streams>]\", got {}", text::Quote(v));
  auto port = text::ParseUint<uint16_t>(f[0]);
  if (!port) return Errorf("invalid sctpmap port {}", text::Quote(f[0]));
  Sctpmap m{*port, std::string(f[1]), std::nullopt};
  if (f.size() == 3) {
    auto streams = text::ParseUint<uint32_t>(f[2]);
    if (!streams) return Errorf("invalid sctpmap streams {}", text::Quote(f[2]));
    m.streams = *streams;
  }
  return AttributeValue(std::move(m));
}

// Value attributes without a typed form whose values the stack relies on:
// checked here so that a bad one fails at parse time with its line.
base::Error CheckValue(std::string_view key, const std::optional<std::string_view>& value) {
  // A key must be listed here to be checked at all: others return before the branches below, so a
  // new branch also needs its key in this table. ice-options has no branch because being non-blank
  // is its only requirement.
  static constexpr std::string_view kNeedValue[] = {"mid",   "ice-ufrag", "ice-pwd",         "ice-options",
                                                    "setup", "sctp-port", "max-message-size"};
  bool need = false;
  for (auto k : kNeedValue) need = need || k == key;
  if (!need) return {};
  if (!value || text::Trim(*value).empty()) return Errorf("{} without value", key);
  // The value is tested untrimmed, so for mid, ice-ufrag and ice-pwd a blank at either end is an
  // error just as one in the middle is.
  std::string_view v = *value;
  if (key == "mid" || key == "ice-ufrag" || key == "ice-pwd") {
    for (char c : v) {
      if (text::IsSpace(c)) return Errorf("invalid {} {}", key, text::Quote(v));
    }
  } else if (key == "setup") {
    if (!ParseSetup(v)) return Errorf("invalid setup {}", text::Quote(v));
  } else if (key == "sctp-port") {
    if (!text::ParseUint<uint16_t>(v)) return Errorf("invalid sctp-port {}", text::Quote(v));
  } else if (key == "max-message-size") {
    if (!text::ParseUint<uint64_t>(v)) return Errorf("invalid max-message-size {}", text::Quote(v));
  }
  return {};
}

// Merges several lambdas into one callable whose overload is picked by argument type. The using
// declaration is needed because operator() names from different bases would otherwise be
// ambiguous.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the lambdas in Overloaded{...}, whose types cannot be written out.
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Tells VisitTyped which alternatives sit behind a Boxed wrapper and need a dereference. It
// matches the bare type only, hence the decay_t at its use.
template <typename T>
struct IsBoxed : std::false_type {};
template <typename T>
struct IsBoxed<Boxed<T>> : std::true_type {};

// Calls f with the typed value of v, boxed or not.
template <typename F>
auto VisitTyped(F&& f, const AttributeValue& v) {
  // std::visit requires the same return type for every alternative, so all overloads passed as f
  // must agree on theirs.
  return std::visit(
      [&](const auto& alternative) {
        if constexpr (IsBoxed<std::decay_t<decltype(alternative)>>::value) {
          return f(*alternative);
        } else {
          return f(alternative);
        }
      },
      v);
}

// "<name>" or "<name>:<value>", the text of a generic attribute and of the
// attribute part of an ssrc line.
std::string NameValueText(std::string_view name, const std::optional<std::string_view>& value) {
  std::string out;
  out.reserve(name.size() + (value ? value->size() + 1 : 0));
  out.append(name);
  // A present but empty value still gets its colon, so "x:" and "x" stay distinct after a round
  // trip.
  if (value) {
    out.push_back(':');
    out.append(*value);
  }
  return out;
}

// Inverse of ParseSimulcastStreams: the separators go only between items, and "~" goes before a
// paused id.
std::string MarshalStreams(const Simulcast::Streams& streams) {
  std::string out;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) out.push_back(';');
    for (size_t j = 0; j < streams[i].size(); ++j) {
      if (j > 0) out.push_back(',');
      if (streams[i][j].paused) out.push_back('~');
      out.append(streams[i][j].rid);
    }
  }
  return out;
}

// Appends each id after one space: "group:BUNDLE" with {"0", "1"} becomes "group:BUNDLE 0 1", and
// with no ids the head is returned unchanged.
std::string WithIds(std::string_view head, const std::vector<std::string>& ids) {
  std::string out(head);
  for (const auto& id : ids) {
    out.push_back(' ');
    out.append(id);
  }
  return out;
}

}  // namespace

namespace {

// One row of a table that pairs an enumerator with its SDP word. TextOf and ValueOf read the same
// table, so writing and parsing cannot drift apart.
template <typename E>
struct Name {
  E value;
  std::string_view text;
};

constexpr Name<Direction> kDirections[] = {{Direction::kSendRecv, "sendrecv"},
                                           {Direction::kSendOnly, "sendonly"},
                                           {Direction::kRecvOnly, "recvonly"},
                                           {Direction::kInactive, "inactive"}};
constexpr Name<Setup> kSetups[] = {{Setup::kActive, "active"},
                                   {Setup::kPassive, "passive"},
                                   {Setup::kActpass, "actpass"},
                                   {Setup::kHoldconn, "holdconn"}};

// A value without a row yields the text of the first row, so a new enumerator needs its own row or
// it is written as another one.
template <typename E, size_t N>
std::string_view TextOf(const Name<E> (&names)[N], E value) {
  for (const auto& n : names) {
    if (n.value == value) return n.text;
  }
  return names[0].text;
}

// The match is exact and case-sensitive; an unknown word gives nullopt, which the parsers turn
// into an error.
template <typename E, size_t N>
std::optional<E> ValueOf(const Name<E> (&names)[N], std::string_view text) {
  for (const auto& n : names) {
    if (n.text == text) return n.value;
  }
  return std::nullopt;
}

}  // namespace

std::string_view ToString(Direction d) { return TextOf(kDirections, d); }
// Does not trim, unlike ParseSetup: ParseAttribute calls it with each attribute name, and a name
// with a blank around it is not a direction.
std::optional<Direction> ParseDirection(std::string_view s) { return ValueOf(kDirections, s); }
std::string_view ToString(Setup s) { return TextOf(kSetups, s); }
std::optional<Setup> ParseSetup(std::string_view s) { return ValueOf(kSetups, text::Trim(s)); }

// Gives the direction as the other end sees it. sendrecv and inactive are symmetric and stay as
// they are, and reversing twice gives back the input.
Direction Reverse(Direction d) {
  switch (d) {
    case Direction::kSendOnly:
      return Direction::kRecvOnly;
    case Direction::kRecvOnly:
      return Direction::kSendOnly;
    default:
      return d;
  }
}

bool Sends(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }
bool Receives(Direction d) { return d == Direction::kSendRecv || d == Direction::kRecvOnly; }

// Returns the first match. A restriction written without "=" is found with an empty value, while
// nullopt means it is absent; "pt" from a parsed line is in payload_types, not here.
std::optional<std::string_view> Rid::Restriction(std::string_view name) const {
  for (const auto& [k, v] : restrictions) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

// Gives the name before the colon. For a direction that is the word itself, so there is no common
// key for all directions. The explicit return types are needed because a bare literal would deduce
// const char* and break the single return type std::visit demands.
std::string_view KeyOf(const AttributeValue& v) {
  return VisitTyped(Overloaded{
                        [](const Attribute& a) -> std::string_view { return a.key(); },
                        [](Direction d) { return ToString(d); },
                        [](const Group&) -> std::string_view { return "group"; },
                        [](const MsidSemantic&) -> std::string_view { return "msid-semantic"; },
                        [](const Rtpmap&) -> std::string_view { return "rtpmap"; },
                        [](const Fmtp&) -> std::string_view { return "fmtp"; },
                        [](const RtcpFb&) -> std::string_view { return "rtcp-fb"; },
                        [](const Extmap&) -> std::string_view { return "extmap"; },
                        [](const Rid&) -> std::string_view { return "rid"; },
                        [](const Simulcast&) -> std::string_view { return "simulcast"; },
                        [](const Ssrc&) -> std::string_view { return "ssrc"; },
                        [](const SsrcGroup&) -> std::string_view { return "ssrc-group"; },
                        [](const Msid&) -> std::string_view { return "msid"; },
                        [](const Candidate&) -> std::string_view { return "candidate"; },
                        [](const Fingerprint&) -> std::string_view { return "fingerprint"; },
                        [](const Sctpmap&) -> std::string_view { return "sctpmap"; },
                    },
                    v);
}

// Writes the normal form, with single spaces and a fixed order of parts. AddParsed compares
// against this text, so a change in the format here also changes which lines need their original
// kept.
std::string MarshalAttribute(const AttributeValue& v) {
  return VisitTyped(
      Overloaded{
          [](const Attribute& a) { return NameValueText(a.key(), a.value()); },
          [](Direction d) { return std::string(ToString(d)); },
          [](const Group& g) { return WithIds("group:" + g.semantics, g.ids); },
          [](const MsidSemantic& m) { return WithIds("msid-semantic:" + m.semantic, m.ids); },
          [](const Rtpmap& r) {
            std::string out = fmt::format("rtpmap:{} {}/{}", r.payload_type, r.name(), r.clock_rate);
            if (!r.encoding_parameters().empty()) {
              fmt::format_to(std::back_inserter(out), "/{}", r.encoding_parameters());
            }
            return out;
          },
          [](const Fmtp& f) {
            return f.parameters().empty() ? fmt::format("fmtp:{}", f.payload_type)
                                          : fmt::format("fmtp:{} {}", f.payload_type, f.parameters());
          },
          [](const RtcpFb& fb) {
            std::string out = fb.payload_type ? fmt::format("rtcp-fb:{} {}", *fb.payload_type, fb.type())
                                              : fmt::format("rtcp-fb:* {}", fb.type());
            if (!fb.parameter().empty()) fmt::format_to(std::back_inserter(out), " {}", fb.parameter());
            return out;
          },
          [](const Extmap& e) {
            std::string out = fmt::format("extmap:{}", e.id);
            if (e.direction) fmt::format_to(std::back_inserter(out), "/{}", ToString(*e.direction));
            fmt::format_to(std::back_inserter(out), " {}", e.uri());
            if (!e.attributes().empty()) fmt::format_to(std::back_inserter(out), " {}", e.attributes());
            return out;
          },
          [](const Rid& r) {
            std::string out = fmt::format("rid:{} {}", r.id, r.direction == RidDirection::kSend ? "send" : "recv");
            std::vector<std::string> params;
            // pt always comes first, whatever its place in the input: "max-width=1280;pt=96" is
            // written as "pt=96;max-width=1280", and AddParsed keeps the original for such a line.
            if (!r.payload_types.empty()) params.push_back(fmt::format("pt={}", fmt::join(r.payload_types, ",")));
            for (const auto& [k, val] : r.restrictions) params.push_back(val.empty() ? k : k + "=" + val);
            if (!params.empty()) fmt::format_to(std::back_inserter(out), " {}", Join(params, ";"));
            return out;
          },
          [](const Simulcast& s) {
            std::vector<std::string> parts;
            if (!s.send.empty()) parts.push_back("send " + MarshalStreams(s.send));
            if (!s.recv.empty()) parts.push_back("recv " + MarshalStreams(s.recv));
            // The parts are built send first; the swap needs both present, as there is nothing to
            // reorder with one.
            if (s.recv_first && parts.size() == 2) std::swap(parts[0], parts[1]);
            return "simulcast:" + Join(parts, " ");
          },
          [](const Ssrc& s) { return fmt::format("ssrc:{} {}", s.ssrc, NameValueText(s.attribute(), s.value())); },
          [](const SsrcGroup& g) { return fmt::format("ssrc-group:{} {}", g.semantics, fmt::join(g.ssrcs, " ")); },
          [](const Msid& m) {
            return m.track().empty() ? fmt::format("msid:{}", m.stream())
                                     : fmt::format("msid:{} {}", m.stream(), m.track());
          },
          [](const Candidate& c) { return c.Marshal(); },
          [](const Fingerprint& f) { return fmt::format("fingerprint:{} {}", f.algorithm(), f.value()); },
          [](const Sctpmap& m) {
            std::string out = fmt::format("sctpmap:{} {}", m.port, m.app);
            if (m.streams) fmt::format_to(std::back_inserter(out), " {}", *m.streams);
            return out;
          },
      },
      v);
}

// Takes the attribute text with its name at the very start. In "ssrc:1 cname:x" only the first
// colon separates, giving the key "ssrc" and the value "1 cname:x". A missing colon leaves value
// as nullopt, which differs from the empty value of "x:".
base::Result<AttributeValue> ParseAttribute(std::string_view line) {
  size_t colon = line.find(':');
  std::string_view key = line.substr(0, colon);
  std::optional<std::string_view> value;
  if (colon != std::string_view::npos) value = line.substr(colon + 1);
  if (key.empty()) return base::Error::New("attribute without name");

  // Directions are whole attributes without a value, so they are matched by name before the table,
  // and "sendrecv:1" is an error.
  if (auto dir = ParseDirection(key)) {
    if (value) return Errorf("{} takes no value", key);
    return AttributeValue(*dir);
  }

  using Parser = Result<AttributeValue> (*)(std::string_view);
  static constexpr std::pair<std::string_view, Parser> kTyped[] = {
      {"group", ParseGroup},
      {"msid-semantic", ParseMsidSemantic},
      {"rtpmap", ParseRtpmap},
      {"fmtp", ParseFmtp},
      {"rtcp-fb", ParseRtcpFb},
      {"extmap", ParseExtmap},
      {"rid", ParseRid},
      {"simulcast", ParseSimulcast},
      {"ssrc", ParseSsrc},
      {"ssrc-group", ParseSsrcGroup},
      {"msid", ParseMsid},
      {"fingerprint", ParseFingerprint},
      {"sctpmap", ParseSctpmap},
      {"candidate",
       [](std::string_view v) -> Result<AttributeValue> {
         auto c = ParseCandidate(v);
         if (!c) return c.error();
         return AttributeValue(std::move(*c));
       }},
  };
  // Once a name matches, the result of its parser is final: a malformed rtpmap is an error and
  // does not fall back to a generic Attribute. The key is put before the message to show which
  // attribute failed.
  for (const auto& [name, parse] : kTyped) {
    if (name != key) continue;
    if (!value) return Errorf("{} without value", key);
    auto parsed = parse(*value);
    if (!parsed) return Errorf("{}: {}", key, parsed.error().message());
    return parsed;
  }

  // An empty Error means success and tests false here. Unknown names pass CheckValue and are kept
  // as generic attributes.
  if (auto err = CheckValue(key, value)) return err;
  return AttributeValue(Attribute(key, value));
}

}  // namespace sdp

namespace sdp {

namespace {

// Moves the elements into new storage when there is slack, so pointers and references into the
// list do not survive it.
template <typename T>
void FitToSize(std::vector<T>& v) {
  // shrink_to_fit is only a request; a list rebuilt to its size holds no more.
  if (v.capacity() == v.size()) return;
  std::vector<T>(std::make_move_iterator(v.begin()), std::make_move_iterator(v.end())).swap(v);
}

}  // namespace

// Keeps the input text only where marshalling would not reproduce it: "rtpmap:96 VP8/90000" needs
// none, but with two spaces after 96 it does. The index is read before push_back and so is that of
// the new entry, and indexes are appended in rising order.
void AttributeList::AddParsed(AttributeValue value, std::string_view original) {
  if (MarshalAttribute(value) != original) originals_.emplace_back(entries_.size(), original);
  entries_.push_back({std::move(value)});
}

// The binary search relies on originals_ being sorted by entry index, which AddParsed,
// ForgetOriginal and RemoveMarked preserve. nullopt means that no separate text is held for the
// entry.
std::optional<std::string_view> AttributeList::Original(size_t i) const {
  auto it = std::lower_bound(originals_.begin(), originals_.end(), i,
                             [](const auto& original, size_t index) { return original.first < index; });
  if (it == originals_.end() || it->first != i) return std::nullopt;
  return it->second;
}

void AttributeList::ShrinkToFit() {
  FitToSize(entries_);
  FitToSize(originals_);
}

// To be called whenever an entry is replaced in place; otherwise Original would go on returning
// the text of the old value.
void AttributeList::ForgetOriginal(size_t i) {
  std::erase_if(originals_, [i](const auto& original) { return original.first == i; });
}

// remove needs a flag for each entry. With four entries, originals at 1 and 3, and entry 1 marked,
// entries 2 and 3 move to 1 and 2, the original of 1 is dropped, and that of 3 moves to slot 0
// with its index changed to 2. Returns the number of removed entries.
size_t AttributeList::RemoveMarked(const std::vector<bool>& remove) {
  // Entries and originals move down over the removed ones; an original
  // follows its entry to its new index.
  size_t kept = 0, kept_originals = 0, next_original = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Both vectors are in index order, so one cursor over the originals is enough and the whole
    // pass is linear.
    const bool has_original = next_original < originals_.size() && originals_[next_original].first == i;
    if (!remove[i]) {
      if (has_original) {
        // The guard avoids moving an element onto itself, which could leave its text unspecified.
        if (kept_originals != next_original) originals_[kept_originals] = std::move(originals_[next_original]);
        originals_[kept_originals++].first = kept;
      }
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    }
    // Advances for removed entries too; an original passed over without being copied down is
    // thereby discarded.
    if (has_original) ++next_original;
  }
  const size_t removed = entries_.size() - kept;
  entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(kept), entries_.end());
  originals_.erase(originals_.begin() + static_cast<ptrdiff_t>(kept_originals), originals_.end());
  return removed;
}

// Looks only at generic attributes, so the names that ParseAttribute gives a typed form, such as
// "rtpmap", are not found here among parsed entries. Returns the first match; the pointer is into
// the list and lasts only until the list changes.
const Attribute* AttributeList::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (auto* a = GetIf<Attribute>(e.value); a && a->key() == key) return a;
  }
  return nullptr;
}

// nullopt covers both a missing attribute and one without a value; callers that must tell them
// apart need Find.
std::optional<std::string_view> AttributeList::Value(std::string_view key) const {
  const Attribute* a = Find(key);
  auto value = a ? a->value() : std::nullopt;
  if (!value) return std::nullopt;
  return text::Trim(*value);
}

// Replaces the first match where it stands, so the order of lines is kept, and appends if there is
// none. Later duplicates are left alone. The value does not go through CheckValue.
void AttributeList::Set(std::string_view key, std::optional<std::string> value) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (auto* a = GetIf<Attribute>(entries_[i].value); a && a->key() == key) {
      entries_[i] = Entry{Attribute(key, value)};
      ForgetOriginal(i);
      return;
    }
  }
  Add(Attribute(key, value));
}

// Same scheme as Set: the first direction entry is overwritten in place, and one is appended only
// when the list has none.
void AttributeList::SetDirection(Direction d) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (std::holds_alternative<Direction>(entries_[i].value)) {
      entries_[i] = Entry{d};
      ForgetOriginal(i);
      return;
    }
  }
  Add(d);
}

// Compares with KeyOf and therefore reaches typed entries as well, unlike Find. For directions the
// key is the exact word, so "sendrecv" does not remove a "sendonly" entry.
size_t AttributeList::Remove(std::string_view key) {
  return RemoveIf([key](const AttributeValue& v) { return KeyOf(v) == key; });
}

// nullopt says that no direction was given; the default is left to the caller.
std::optional<Direction> AttributeList::direction() const {
  if (auto* d = First<Direction>()) return *d;
  return std::nullopt;
}

std::vector<std::string_view> AttributeList::ice_options() const {
  auto v = Value("ice-options");
  return v ? text::Fields(*v) : std::vector<std::string_view>{};
}

std::optional<Setup> AttributeList::setup() const {
  auto v = Value("setup");
  return v ? ParseSetup(*v) : std::nullopt;
}

// Parses on each call. nullopt stands for a missing as well as an unparsable value, and the latter
// can occur because Set stores values unchecked.
std::optional<uint16_t> AttributeList::sctp_port() const {
  auto v = Value("sctp-port");
  return v ? text::ParseUint<uint16_t>(*v) : std::nullopt;
}

std::optional<uint64_t> AttributeList::max_message_size() const {
  auto v = Value("max-message-size");
  return v ? text::ParseUint<uint64_t>(*v) : std::nullopt;
}

std::optional<uint16_t> AttributeList::ExtmapId(std::string_view uri) const {
  for (const auto& e : entries_) {
    if (auto* x = GetIf<Extmap>(e.value); x && x->uri() == uri) return x->id;
  }
  return std::nullopt;
}

// One SSRC usually has several lines, such as cname and msid; each number is reported once, in
// order of first appearance. The linear search is quadratic in the number of distinct SSRCs.
std::vector<uint32_t> AttributeList::Ssrcs() const {
  std::vector<uint32_t> out;
  for (const auto& e : entries_) {
    auto* s = GetIf<Ssrc>(e.value);
    if (s && std::find(out.begin(), out.end(), s->ssrc) == out.end()) out.push_back(s->ssrc);
  }
  return out;
}

// An attribute present without a value gives an empty view, so nullopt means only that no such
// line exists for this SSRC.
std::optional<std::string_view> AttributeList::SsrcAttribute(uint32_t ssrc, std::string_view attribute) const {
  for (const auto& e : entries_) {
    auto* s = GetIf<Ssrc>(e.value);
    if (s && s->ssrc == ssrc && s->attribute() == attribute) return s->value().value_or(std::string_view());
  }
  return std::nullopt;
}

// In an FID group the first SSRC is the media stream and the second its retransmission stream.
// With "FID 1111 2222", asking for 1111 gives 2222, while asking for 2222 gives nullopt. The size
// check guards the two accesses for groups that hold a single SSRC.
std::optional<uint32_t> AttributeList::RtxSsrc(uint32_t media_ssrc) const {
  for (const auto& e : entries_) {
    auto* g = GetIf<SsrcGroup>(e.value);
    if (g && g->semantics == "FID" && g->ssrcs.size() >= 2 && g->ssrcs[0] == media_ssrc) return g->ssrcs[1];
  }
  return std::nullopt;
}

}  // namespace sdp
