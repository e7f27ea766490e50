#pragma once

// The text envelope in which session descriptions and ICE candidates cross the
// SFU's boundaries: base64 of gzip of JSON for descriptions (zip set), base64 of
// JSON for candidates (zip clear).

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/tools/byte_budget.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/time_types.h"

namespace tools {

// Key order is part of the wire form ("type" before "sdp"), so every JSON value
// here keeps its members in insertion order.
using Json = nlohmann::ordered_json;

// A peer decides what it sends us, and a few kilobytes of gzip inflate to
// gigabytes: every envelope stops at a limit, before any JSON is parsed.
//
// The most SDP that a session description may carry: a browser's offer for
// a large conference is tens of kilobytes.
inline constexpr size_t kMaxEnvelopeSdpSize = 512 * 1024;
// The most JSON a session-description envelope holds: a description of
// kMaxEnvelopeSdpSize bytes, with every byte of it written as two (line
// breaks, quotes, backslashes and tabs are, in any JSON writer), plus its
// members and some white space.
inline constexpr size_t kMaxEnvelopeJsonSize = 2 * kMaxEnvelopeSdpSize + 64;
// The most JSON of one trickled candidate: its line is a few hundred bytes
// at most, its mid and ufrag short.
inline constexpr size_t kMaxCandidateJsonSize = 4 * 1024;

// Envelopes larger than this share the process's inflate budget while they
// are inflated and parsed; below it a decode holds too little to count.
inline constexpr size_t kUnbudgetedInflateSize = 64 * 1024;
// What all large decodes hold together at most, and how long one waits for
// room before it fails. A decode holds twice its limit: the inflated text
// and the JSON made of it (the text is freed once the JSON is parsed, the
// JSON once the record is read).
// Room for sixteen of the largest at once.
inline constexpr size_t kInflateBudgetSize = 16 * 2 * kMaxEnvelopeJsonSize;
inline constexpr base::Duration kInflateBudgetWait = std::chrono::seconds(2);
// The process's inflate budget: kInflateBudgetSize bytes, kInflateBudgetWait.
ByteBudget& InflateBudget();

// How far a decode may go.
struct DecodeLimits {
  // The most bytes of JSON the envelope may hold (inflated, or out of
  // base64 when not zipped).
  size_t max_json = kMaxEnvelopeJsonSize;
  // Shared by the decodes past kUnbudgetedInflateSize; InflateBudget() when
  // null.
  ByteBudget* budget = nullptr;
};

// Sentinels, matched with Error::Is; the returned errors add detail to the text.
extern const base::Error ErrIllegalBase64;      // "illegal base64 data"
extern const base::Error ErrGzipHeader;         // "gzip: invalid header"
extern const base::Error ErrGzipChecksum;       // "gzip: invalid checksum"
extern const base::Error ErrGzipCorrupt;        // "gzip: corrupt deflate data"
extern const base::Error ErrGzipUnexpectedEOF;  // "gzip: unexpected EOF"
extern const base::Error ErrGzipTooLarge;       // "gzip: decompressed data exceeds N bytes"
extern const base::Error ErrEnvelopeTooLarge;   // "envelope of N bytes: at most M are taken"
extern const base::Error ErrJsonSyntax;         // "json: syntax error"
extern const base::Error ErrJsonType;           // "json: cannot unmarshal"
extern const base::Error ErrUnknownSDPType;     // "unknown sdp type"
extern const base::Error ErrOnlyMapAllowed;     // "only map[string]interface{} is allowed"

// ---- the layers -------------------------------------------------------------

// Standard alphabet, "=" padded, no line breaks.
std::string Base64Encode(std::string_view data);
// Standard padded base64; CR and LF anywhere are skipped, anything else outside
// the alphabet or a wrong padding fails with ErrIllegalBase64.
base::Result<std::string> Base64Decode(std::string_view text);

// One gzip member at the default level with an empty header (no name, no
// comment, mtime 0), ending with a sync-flush block, the final block and trailer.
base::Result<std::string> Zip(std::string_view data);
// Reads all concatenated gzip members. Inflating stops as soon as the whole
// output passes max_size (ErrGzipTooLarge); past kUnbudgetedInflateSize it
// takes its share of the inflate budget first (ErrBudgetExhausted).
base::Result<std::string> Unzip(std::string_view data, size_t max_size = kMaxEnvelopeJsonSize);

// Parses one JSON document (nothing but white space may follow it).
base::Result<Json> ParseJson(std::string_view text);
// Compact JSON, invalid UTF-8 replaced by U+FFFD.
std::string DumpJson(const Json& value);

// ---- typed records ------------------------------------------------------------
//
// A record T is read from JSON by `base::Error FromJson(const Json&, T*)` and
// written by `Json ToJson(const T&)`, both found by argument-dependent lookup.
// Readers follow the rules peers expect: members that match no field are
// ignored, a member name matches a field exactly or else without regard to
// ASCII case, null leaves a plain field unchanged and clears an optional one,
// and a value of the wrong JSON type is an ErrJsonType error.

template <typename T>
struct JsonField {
  std::string_view name;
  base::Error (*read)(const Json& value, T* target);
};

// Finds the field for a member name: exact match first, then case-insensitive.
template <typename T, size_t N>
const JsonField<T>* FindJsonField(const std::array<JsonField<T>, N>& fields, std::string_view name);

// Applies every member of object to its field, in member order (so the last of
// two members that match one field wins). Stops at the first field error.
// A null document is accepted and changes nothing; any other non-object is a
// type error naming type_name.
template <typename T, size_t N>
base::Error ReadJsonObject(const Json& object, const std::array<JsonField<T>, N>& fields, std::string_view type_name,
                           T* target);

// Field readers for the common shapes; `field` names the field in errors.
base::Error ReadJsonString(const Json& value, std::string_view field, std::string* out);
base::Error ReadJsonString(const Json& value, std::string_view field, std::optional<std::string>* out);
base::Error ReadJsonUint16(const Json& value, std::string_view field, std::optional<uint16_t>* out);

// The error for a member whose JSON type does not fit its field.
base::Error JsonTypeError(const Json& value, std::string_view field, std::string_view want);

// What a session description is: "offer", "pranswer", "answer", "rollback".
enum class SDPType { Unknown = 0, Offer = 1, Pranswer = 2, Answer = 3, Rollback = 4 };
// "offer", "pranswer", "answer", "rollback"; "unknown" for anything else.
std::string_view String(SDPType type);
// Case-insensitive; Unknown for any other text.
SDPType NewSDPType(std::string_view text);

// The JSON form of a session description: {"type":..., "sdp":...}.
struct SessionDescription {
  SDPType type = SDPType::Unknown;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};
base::Error FromJson(const Json& j, SessionDescription* out);
// An Unknown type has no wire form and fails with ErrUnknownSDPType, so that
// no envelope is sent that the other side cannot read.
base::Result<Json> ToJson(const SessionDescription& d);

// The WebRTC candidate dictionary; absent members travel as null.
struct ICECandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  bool operator==(const ICECandidateInit&) const = default;
};
base::Error FromJson(const Json& j, ICECandidateInit* out);
Json ToJson(const ICECandidateInit& c);

// ---- the envelope -------------------------------------------------------------

// JSON of value, gzip when zip is set, then base64.
base::Result<std::string> Encode(const Json& value, bool zip);

template <typename T>
base::Result<std::string> Encode(const T& value, bool zip) {
  base::Result<Json> j = [&]() -> base::Result<Json> { return ToJson(value); }();
  if (!j) return j.error();
  return Encode(*j, zip);
}

// base64, gunzip when zip is set, then JSON. The error of the failing layer is
// returned unchanged. A text too long for limits.max_json fails before it
// is decoded (ErrEnvelopeTooLarge), an inflated one as soon as it passes
// it, both before any JSON is parsed.
base::Result<Json> DecodeJson(std::string_view text, bool zip, const DecodeLimits& limits = {});

// A decoded JSON value with the budget it holds; the bytes go back when it
// ends.
struct HeldJson {
  base::Result<Json> json = Json();
  ByteBudget::Lease lease;
};
HeldJson DecodeHeldJson(std::string_view text, bool zip, const DecodeLimits& limits);

// Decodes into *target. When the JSON step fails, *target may be partly filled.
template <typename T>
base::Error Decode(std::string_view text, bool zip, T* target, const DecodeLimits& limits = {}) {
  HeldJson j = DecodeHeldJson(text, zip, limits);
  if (!j.json) return j.json.error();
  return FromJson(*j.json, target);
}

// Turns a generic JSON object (a JSON-RPC "params" value, say) into a record.
// Anything but an object fails with ErrOnlyMapAllowed.
template <typename T>
base::Error MapToStruct(const Json& source, T* target) {
  if (!source.is_object()) return ErrOnlyMapAllowed;
  return FromJson(source, target);
}

// ---- template definitions -------------------------------------------------------

namespace detail {
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string_view JsonKind(const Json& value);
}  // namespace detail

template <typename T, size_t N>
const JsonField<T>* FindJsonField(const std::array<JsonField<T>, N>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  for (const auto& f : fields) {
    if (detail::EqualFoldAscii(f.name, name)) return &f;
  }
  return nullptr;
}

template <typename T, size_t N>
base::Error ReadJsonObject(const Json& object, const std::array<JsonField<T>, N>& fields, std::string_view type_name,
                           T* target) {
  if (object.is_null()) return {};
  if (!object.is_object()) {
    return base::Error::WithCause(fmt::format("json: cannot unmarshal {} into value of type {}",
                                              detail::JsonKind(object), type_name),
                                  ErrJsonType);
  }
  for (const auto& [key, value] : object.items()) {
    const JsonField<T>* f = FindJsonField(fields, key);
    if (f == nullptr) continue;
    if (base::Error err = f->read(value, target)) return err;
  }
  return {};
}

}  // namespace tools
