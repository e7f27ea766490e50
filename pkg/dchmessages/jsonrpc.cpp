/*
 * Sorts a client's text into one of the JSON-RPC kinds and, separately, writes requests.
 * ParseJsonRPC scans the raw text for nesting depth, parses it, and then decides the kind from the
 * members it finds. A refused text comes back as a message of kind kInvalid with its error filled
 * in, so callers look at the kind.
 */
#include "pkg/dchmessages/jsonrpc.h"

#include <utility>

namespace dchmessages {

namespace {

// Starts from a fresh message, so members read before the refusal, such as an id, do not reach the
// caller.
JsonRPCMessage Invalid(int64_t code, std::string message, std::optional<Json> data = std::nullopt) {
  JsonRPCMessage m;
  m.kind = JsonRPCKind::kInvalid;
  m.error = JsonRPCError{code, std::move(message), std::move(data)};
  return m;
}

std::optional<JsonRPCError> ReadError(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto code = e.find("code");
  auto message = e.find("message");
  // Each iterator is compared with end() before it is dereferenced. A code of 1.5 or "x" is
  // refused, since only integers pass.
  if (code == e.end() || !code->is_number_integer() || message == e.end() || !message->is_string()) {
    return std::nullopt;
  }
  JsonRPCError out{code->get<int64_t>(), message->get<std::string>(), std::nullopt};
  if (auto data = e.find("data"); data != e.end()) out.data = *data;  // bounded by the depth check
  return out;
}

// Nesting depth of a JSON text, counted outside strings. A JSON value is
// copied and compared recursively, so a peer's deeply nested text is refused
// before it becomes one (Go's decoder refuses beyond 10000 levels too).
bool NestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count rises before the test: with a limit of 1000 the 1000th open bracket passes and
      // the 1001st is refused.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Without the depth test, a stray closing bracket at depth 0 would wrap the unsigned
      // counter. Mismatched brackets are left for the parser to refuse.
      --depth;
    }
  }
  return false;
}

}  // namespace

JsonRPCMessage ParseJsonRPC(std::string_view text) {
  if (text.empty()) return Invalid(kInvalidRequestCode, "Invalid Request");
  if (NestsDeeperThan(text, kMaxJsonDepth)) return Invalid(kParseErrorCode, "Parse error", Json("exceeded max depth"));
  base::Result<Json> parsed = tools::ParseJson(text);
  if (!parsed) return Invalid(kParseErrorCode, "Parse error", Json(parsed.error().message()));
  Json& j = *parsed;
  if (j.is_array()) {
    JsonRPCMessage m;
    m.kind = JsonRPCKind::kBatch;
    m.batch = std::move(j);
    return m;
  }
  if (!j.is_object()) return Invalid(kInvalidRequestCode, "Invalid Request");

  JsonRPCMessage m;
  if (auto v = j.find("jsonrpc"); v != j.end() && v->is_string()) m.jsonrpc = v->get<std::string>();
  // A null id counts as absent, which turns a message with a method into a notification.
  if (auto v = j.find("id"); v != j.end() && !v->is_null()) m.id = std::move(*v);
  if (auto v = j.find("params"); v != j.end()) m.params = std::move(*v);
  // Method is looked at before error and result, so it decides the kind when several are present.
  if (auto v = j.find("method"); v != j.end()) {
    if (!v->is_string()) return Invalid(kInvalidRequestCode, "Invalid Request");
    m.method = v->get<std::string>();
    m.kind = m.id ? JsonRPCKind::kRequest : JsonRPCKind::kNotification;
    return m;
  }
  // A null error is passed over, so {"error":null,"result":1} is a success response.
  if (auto v = j.find("error"); v != j.end() && !v->is_null()) {
    m.error = ReadError(*v);
    if (!m.error) return Invalid(kInvalidRequestCode, "Invalid Request");
    m.kind = JsonRPCKind::kErrorResponse;
    return m;
  }
  if (auto v = j.find("result"); v != j.end()) {
    m.result = std::move(*v);
    m.kind = JsonRPCKind::kSuccessResponse;
    return m;
  }
  return Invalid(kInvalidRequestCode, "Invalid Request");
}

std::string NewJsonRPCRequest(std::string_view method, const std::optional<Json>& params,
                              const std::optional<Json>& id) {
  Json j = Json::object();
  j["jsonrpc"] = "2.0";
  j["method"] = method;
  // An optional that holds a JSON null is still written, as "params":null.
  if (params) j["params"] = *params;
  if (id) j["id"] = *id;
  return tools::DumpJson(j);
}

}  // namespace dchmessages
