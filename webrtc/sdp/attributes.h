#pragma once

// Typed forms of the attribute lines ("a=...") that WebRTC negotiates. Each
// knows its own text; anything else stays a generic Attribute.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "webrtc/sdp/candidate.h"
#include "webrtc/sdp/text_pair.h"

namespace sdp {

// One byte, so that an extmap line with its optional direction is held in place.
enum class Direction : uint8_t { kSendRecv, kSendOnly, kRecvOnly, kInactive };

std::string_view ToString(Direction d);
std::optional<Direction> ParseDirection(std::string_view s);
// The direction the other side of a negotiation sees: send-only becomes
// receive-only and back; send-receive and inactive stay.
Direction Reverse(Direction d);
bool Sends(Direction d);
bool Receives(Direction d);

// DTLS role negotiation (RFC 4145 / 8842).
enum class Setup { kActive, kPassive, kActpass, kHoldconn };

std::string_view ToString(Setup s);
std::optional<Setup> ParseSetup(std::string_view s);

// A typed line held on the heap, copied with its owner. The kinds larger than
// the common ones are held this way, so that they do not make every line of a
// list (which a connection keeps for its whole life) as large as they are.
// Converts from a T, so a boxed line is added like any other value.
template <typename T>
class Boxed {
 public:
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT
  Boxed(const Boxed& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  const T* get() const { return value_.get(); }
  bool operator==(const Boxed& other) const {
    return value_ && other.value_ ? *value_ == *other.value_ : value_ == other.value_;
  }

 private:
  std::unique_ptr<T> value_;  // null only once moved from
};

// The typed lines made of one or two texts keep them in a TextPair and give
// them out as views, which last as long as the value.

// Any attribute without a typed form: property attributes ("a=rtcp-mux") have
// no value; value attributes ("a=mid:0") keep the text after the first colon.
struct Attribute {
  Attribute() = default;
  explicit Attribute(std::string_view key, std::optional<std::string_view> value = std::nullopt)
      : text_(key, value.value_or(std::string_view())), has_value_(value.has_value()) {}

  std::string_view key() const { return text_.first(); }
  std::optional<std::string_view> value() const {
    return has_value_ ? std::optional<std::string_view>(text_.second()) : std::nullopt;
  }
  bool operator==(const Attribute&) const = default;

 private:
  TextPair text_;  // the key, then the value
  bool has_value_ = false;
};

// a=group:BUNDLE 0 1 2 (RFC 5888, 8843).
struct Group {
  std::string semantics;
  std::vector<std::string> ids;
  bool operator==(const Group&) const = default;
};

// a=msid-semantic:WMS * (the session-level stream list older peers still send).
struct MsidSemantic {
  std::string semantic;
  std::vector<std::string> ids;
  bool operator==(const MsidSemantic&) const = default;
};

// a=rtpmap:<pt> <name>/<clock rate>[/<encoding parameters>].
struct Rtpmap {
  Rtpmap() = default;
  Rtpmap(uint8_t pt, std::string_view name, uint32_t rate, std::string_view encoding_parameters = {})
      : payload_type(pt), clock_rate(rate), text_(name, encoding_parameters) {}

  uint8_t payload_type = 0;
  uint32_t clock_rate = 0;
  std::string_view name() const { return text_.first(); }
  // For audio the channel count, as written.
  std::string_view encoding_parameters() const { return text_.second(); }
  bool operator==(const Rtpmap&) const = default;

 private:
  TextPair text_;  // the name, then the encoding parameters
};

// a=fmtp:<pt> <parameters>; the parameter text is kept as written because peers
// (and codec matching) compare it as text.
struct Fmtp {
  Fmtp() = default;
  Fmtp(uint8_t pt, std::string_view parameters) : payload_type(pt), text_(parameters) {}

  uint8_t payload_type = 0;
  std::string_view parameters() const { return text_.first(); }
  bool operator==(const Fmtp&) const = default;

 private:
  TextPair text_;
};

// a=rtcp-fb:<pt or *> <type> [<parameter>] (RFC 4585).
struct RtcpFb {
  RtcpFb() = default;
  RtcpFb(std::optional<uint8_t> pt, std::string_view type, std::string_view parameter = {})
      : payload_type(pt), text_(type, parameter) {}

  std::optional<uint8_t> payload_type;  // none: "*", every format
  std::string_view type() const { return text_.first(); }
  // E.g. "pli" of "nack pli"; empty when absent.
  std::string_view parameter() const { return text_.second(); }
  bool operator==(const RtcpFb&) const = default;

 private:
  TextPair text_;  // the type, then the parameter
};

// a=extmap:<id>[/<direction>] <uri> [<extension attributes>] (RFC 8285).
struct Extmap {
  Extmap() = default;
  Extmap(uint16_t extmap_id, std::optional<Direction> dir, std::string_view uri, std::string_view attributes = {})
      : id(extmap_id), direction(dir), text_(uri, attributes) {}

  uint16_t id = 0;
  std::optional<Direction> direction;
  std::string_view uri() const { return text_.first(); }
  std::string_view attributes() const { return text_.second(); }
  bool operator==(const Extmap&) const = default;

 private:
  TextPair text_;  // the URI, then the extension attributes
};

enum class RidDirection { kSend, kRecv };

// a=rid:<id> <send|recv> [pt=<fmt list>][;<restriction>...] (RFC 8851).
struct Rid {
  std::string id;
  RidDirection direction = RidDirection::kSend;
  std::vector<uint8_t> payload_types;  // the "pt=" restriction; empty when absent
  // The other restrictions in order: max-width, max-fps, ... with their values
  // ("" for a restriction written without "=").
  std::vector<std::pair<std::string, std::string>> restrictions;

  std::optional<std::string_view> Restriction(std::string_view name) const;
  bool operator==(const Rid&) const = default;
};

// One rid in a simulcast stream list; "~" marks it paused.
struct SimulcastId {
  std::string rid;
  bool paused = false;
  bool operator==(const SimulcastId&) const = default;
};

// a=simulcast:send l;m;h recv x (RFC 8853). Each stream is a list of
// alternative rids.
struct Simulcast {
  using Streams = std::vector<std::vector<SimulcastId>>;
  Streams send;
  Streams recv;
  bool recv_first = false;  // the order the peer wrote, kept for rewriting
  bool operator==(const Simulcast&) const = default;
};

// a=ssrc:<ssrc> <attribute>[:<value>] (RFC 5576).
struct Ssrc {
  Ssrc() = default;
  Ssrc(uint32_t id, std::string_view attribute, std::optional<std::string_view> value = std::nullopt)
      : ssrc(id), has_value_(value.has_value()), text_(attribute, value.value_or(std::string_view())) {}

  uint32_t ssrc = 0;
  std::string_view attribute() const { return text_.first(); }  // "cname", "msid", ...
  std::optional<std::string_view> value() const {
    return has_value_ ? std::optional<std::string_view>(text_.second()) : std::nullopt;
  }
  bool operator==(const Ssrc&) const = default;

 private:
  bool has_value_ = false;  // beside ssrc, where it takes no room
  TextPair text_;           // the attribute, then the value
};

// a=ssrc-group:<semantics> <ssrc>... ("FID" pairs media and RTX, "SIM" lists
// simulcast layers).
struct SsrcGroup {
  std::string semantics;
  std::vector<uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

// a=msid:<stream id> [<track id>] (RFC 8830).
struct Msid {
  Msid() = default;
  Msid(std::string_view stream, std::string_view track) : text_(stream, track) {}

  std::string_view stream() const { return text_.first(); }
  std::string_view track() const { return text_.second(); }  // empty when absent
  bool operator==(const Msid&) const = default;

 private:
  TextPair text_;  // the stream, then the track
};

// a=fingerprint:<hash function> <hex bytes with colons> (RFC 8122).
struct Fingerprint {
  Fingerprint() = default;
  Fingerprint(std::string_view algorithm, std::string_view value) : text_(algorithm, value) {}

  std::string_view algorithm() const { return text_.first(); }  // "sha-256", as written; compare without case
  std::string_view value() const { return text_.second(); }     // "AB:CD:...", as written; compare without case
  bool operator==(const Fingerprint&) const = default;

 private:
  TextPair text_;  // the algorithm, then the value
};

// a=sctpmap:<port> <app> [<streams>], the pre-RFC 8841 data channel line.
struct Sctpmap {
  uint16_t port = 0;
  std::string app;
  std::optional<uint32_t> streams;
  bool operator==(const Sctpmap&) const = default;
};

// One attribute line. The kinds made of one or two texts, most lines of any
// description, are held in place in its 32 bytes; the kinds with lists, the
// rare sctpmap and candidates (over ten times that alone) are boxed.
using AttributeValue =
    std::variant<Attribute, Direction, Boxed<Group>, Boxed<MsidSemantic>, Rtpmap, Fmtp, RtcpFb, Extmap, Boxed<Rid>,
                 Boxed<Simulcast>, Ssrc, Boxed<SsrcGroup>, Msid, Boxed<Candidate>, Fingerprint, Boxed<Sctpmap>>;
static_assert(sizeof(AttributeValue) <= 32, "a new kind held in place makes every line larger");

// Whether T is one of the alternatives of Variant itself.
template <typename T, typename Variant>
struct IsAlternativeOf;
template <typename T, typename... Ts>
struct IsAlternativeOf<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// The typed value of one line, or null when it has another type; boxed values
// are found by their own type (a Candidate, a Rid).
template <typename T>
const T* GetIf(const AttributeValue& v) {
  if constexpr (IsAlternativeOf<T, AttributeValue>::value) {
    return std::get_if<T>(&v);
  } else {
    const Boxed<T>* boxed = std::get_if<Boxed<T>>(&v);
    return boxed != nullptr ? boxed->get() : nullptr;
  }
}

// The attribute name as it appears before the colon ("rtpmap", "sendonly").
std::string_view KeyOf(const AttributeValue& v);
// The text after "a=".
std::string MarshalAttribute(const AttributeValue& v);
// Parses the text after "a=" into its typed form; names without one, and
// typed names this layer only checks (mid, setup, sctp-port, ...), become an
// Attribute.
base::Result<AttributeValue> ParseAttribute(std::string_view text);

// The attribute lines of one section in the order they were written. A parsed
// line whose typed form would write it otherwise (the peer's spacing, say)
// keeps its original text, so a description that is read and written back
// unchanged reproduces every line of the peer's; entries are replaced, never
// edited in place, so a changed one is written from its typed form.
class AttributeList {
 public:
  struct Entry {
    AttributeValue value;
  };

  const std::vector<Entry>& entries() const { return entries_; }
  // The text after "a=" read for entries()[i], where its typed form would
  // write it otherwise; none for the other lines and for built ones.
  std::optional<std::string_view> Original(size_t i) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  template <typename T>
  const T* First() const {
    for (const auto& e : entries_) {
      if (auto* v = GetIf<T>(e.value)) return v;
    }
    return nullptr;
  }
  template <typename T>
  std::vector<const T*> All() const {
    std::vector<const T*> out;
    for (const auto& e : entries_) {
      if (auto* v = GetIf<T>(e.value)) out.push_back(v);
    }
    return out;
  }

  // A generic attribute by name; typed lines are not found here.
  const Attribute* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  std::optional<std::string_view> Value(std::string_view key) const;

  void Add(AttributeValue value) { entries_.push_back({std::move(value)}); }
  // Adds a line read from a peer; original is its text after "a=".
  void AddParsed(AttributeValue value, std::string_view original);
  // Gives back the room that adding left unused.
  void ShrinkToFit();
  // Replaces the first generic attribute named key (keeping its place) or
  // appends one; for names without a typed form (mid, setup, ice-ufrag, ...).
  void Set(std::string_view key, std::optional<std::string> value);
  // Replaces the first direction line (keeping its place) or appends one.
  void SetDirection(Direction d);
  // Removes every line whose name (as KeyOf gives it) is key; returns how many.
  size_t Remove(std::string_view key);
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    std::vector<bool> remove(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) remove[i] = pred(entries_[i].value);
    return RemoveMarked(remove);
  }

  // Typed views of the lines WebRTC negotiates. Pointers and views point into
  // the list and last until it changes.
  std::optional<std::string_view> mid() const { return Value("mid"); }
  std::optional<Direction> direction() const;
  std::optional<std::string_view> ice_ufrag() const { return Value("ice-ufrag"); }
  std::optional<std::string_view> ice_pwd() const { return Value("ice-pwd"); }
  // The ice-options tokens ("trickle", "renomination").
  std::vector<std::string_view> ice_options() const;
  bool ice_lite() const { return Has("ice-lite"); }
  std::optional<Setup> setup() const;
  std::vector<const Fingerprint*> fingerprints() const { return All<Fingerprint>(); }
  std::vector<const Candidate*> candidates() const { return All<Candidate>(); }
  bool end_of_candidates() const { return Has("end-of-candidates"); }
  bool rtcp_mux() const { return Has("rtcp-mux"); }
  bool rtcp_rsize() const { return Has("rtcp-rsize"); }
  const Msid* msid() const { return First<Msid>(); }
  std::vector<const Extmap*> extmaps() const { return All<Extmap>(); }
  std::vector<const Rid*> rids() const { return All<Rid>(); }
  const Simulcast* simulcast() const { return First<Simulcast>(); }
  std::vector<const SsrcGroup*> ssrc_groups() const { return All<SsrcGroup>(); }
  std::optional<uint16_t> sctp_port() const;
  std::optional<uint64_t> max_message_size() const;
  const Sctpmap* sctpmap() const { return First<Sctpmap>(); }

  // The id negotiated for a header extension URI.
  std::optional<uint16_t> ExtmapId(std::string_view uri) const;
  // The SSRCs with a=ssrc lines, each once, in order of first appearance.
  std::vector<uint32_t> Ssrcs() const;
  // The value of "a=ssrc:<ssrc> <attribute>:<value>".
  std::optional<std::string_view> SsrcAttribute(uint32_t ssrc, std::string_view attribute) const;
  // The RTX SSRC paired with a media SSRC by an FID group.
  std::optional<uint32_t> RtxSsrc(uint32_t media_ssrc) const;

 private:
  size_t RemoveMarked(const std::vector<bool>& remove);
  void ForgetOriginal(size_t i);

  std::vector<Entry> entries_;
  // The original texts by entry index, in index order. Few lines need one,
  // so they are kept here rather than beside every entry.
  std::vector<std::pair<size_t, std::string>> originals_;
};

}  // namespace sdp
