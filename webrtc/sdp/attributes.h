#pragma once

// Typed forms of the attribute lines ("a=...") that WebRTC negotiates. Each
// knows its own text; anything else stays a generic Attribute.

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "webrtc/sdp/candidate.h"

namespace sdp {

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };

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

// Any attribute without a typed form: property attributes ("a=rtcp-mux") have
// no value; value attributes ("a=mid:0") keep the text after the first colon.
struct Attribute {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const Attribute&) const = default;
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
  uint8_t payload_type = 0;
  std::string name;
  uint32_t clock_rate = 0;
  std::string encoding_parameters;  // for audio the channel count, as written
  bool operator==(const Rtpmap&) const = default;
};

// a=fmtp:<pt> <parameters>; the parameter text is kept as written because peers
// (and codec matching) compare it as text.
struct Fmtp {
  uint8_t payload_type = 0;
  std::string parameters;
  bool operator==(const Fmtp&) const = default;
};

// a=rtcp-fb:<pt or *> <type> [<parameter>] (RFC 4585).
struct RtcpFb {
  std::optional<uint8_t> payload_type;  // none: "*", every format
  std::string type;
  std::string parameter;  // e.g. "pli" of "nack pli"; empty when absent
  bool operator==(const RtcpFb&) const = default;
};

// a=extmap:<id>[/<direction>] <uri> [<extension attributes>] (RFC 8285).
struct Extmap {
  uint16_t id = 0;
  std::optional<Direction> direction;
  std::string uri;
  std::string attributes;
  bool operator==(const Extmap&) const = default;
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
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::optional<std::string> value;
  bool operator==(const Ssrc&) const = default;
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
  std::string stream;
  std::string track;  // empty when absent
  bool operator==(const Msid&) const = default;
};

// a=fingerprint:<hash function> <hex bytes with colons> (RFC 8122).
struct Fingerprint {
  std::string algorithm;  // "sha-256", as written; compare without case
  std::string value;      // "AB:CD:...", as written; compare without case
  bool operator==(const Fingerprint&) const = default;
};

// a=sctpmap:<port> <app> [<streams>], the pre-RFC 8841 data channel line.
struct Sctpmap {
  uint16_t port = 0;
  std::string app;
  std::optional<uint32_t> streams;
  bool operator==(const Sctpmap&) const = default;
};

// A candidate line, held on the heap: a candidate is over twice the size of any
// other typed line, and held in place it would make every line of a
// description (which a connection keeps for its whole life) that large.
// Converts from a Candidate, so a Candidate is added like any other value.
class CandidateLine {
 public:
  CandidateLine(Candidate candidate) : candidate_(std::make_unique<Candidate>(std::move(candidate))) {}  // NOLINT
  CandidateLine(const CandidateLine& other) : candidate_(std::make_unique<Candidate>(*other)) {}
  CandidateLine& operator=(const CandidateLine& other) {
    if (this != &other) candidate_ = std::make_unique<Candidate>(*other);
    return *this;
  }
  CandidateLine(CandidateLine&&) noexcept = default;
  CandidateLine& operator=(CandidateLine&&) noexcept = default;

  const Candidate& operator*() const { return *candidate_; }
  const Candidate* operator->() const { return candidate_.get(); }
  bool operator==(const CandidateLine& other) const { return **this == *other; }

 private:
  std::unique_ptr<Candidate> candidate_;
};

using AttributeValue = std::variant<Attribute, Direction, Group, MsidSemantic, Rtpmap, Fmtp, RtcpFb, Extmap, Rid,
                                    Simulcast, Ssrc, SsrcGroup, Msid, CandidateLine, Fingerprint, Sctpmap>;

// The typed value of one line, or null when it has another type. A candidate
// is found as a Candidate.
template <typename T>
const T* GetIf(const AttributeValue& v) {
  if constexpr (std::is_same_v<T, Candidate>) {
    const CandidateLine* line = std::get_if<CandidateLine>(&v);
    return line != nullptr ? line->operator->() : nullptr;
  } else {
    return std::get_if<T>(&v);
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
// entry keeps its original text, so a description that is read and written back
// unchanged reproduces every line of the peer's; entries are replaced, never
// edited in place, so a changed one is written from its typed form.
class AttributeList {
 public:
  struct Entry {
    AttributeValue value;
    std::string original;  // the text after "a=" as read; empty for built entries
  };

  const std::vector<Entry>& entries() const { return entries_; }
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

  void Add(AttributeValue value) { entries_.push_back({std::move(value), {}}); }
  void AddParsed(AttributeValue value, std::string original) {
    entries_.push_back({std::move(value), std::move(original)});
  }
  // Gives back the room that adding left unused.
  void ShrinkToFit() {
    // shrink_to_fit is only a request; a list rebuilt to its size holds no more.
    if (entries_.capacity() == entries_.size()) return;
    std::vector<Entry>(std::make_move_iterator(entries_.begin()), std::make_move_iterator(entries_.end()))
        .swap(entries_);
  }
  // Replaces the first generic attribute named key (keeping its place) or
  // appends one; for names without a typed form (mid, setup, ice-ufrag, ...).
  void Set(std::string_view key, std::optional<std::string> value);
  // Replaces the first direction line (keeping its place) or appends one.
  void SetDirection(Direction d);
  // Removes every line whose name (as KeyOf gives it) is key; returns how many.
  size_t Remove(std::string_view key);
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    size_t before = entries_.size();
    std::erase_if(entries_, [&](const Entry& e) { return pred(e.value); });
    return before - entries_.size();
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
  std::vector<Entry> entries_;
};

}  // namespace sdp
