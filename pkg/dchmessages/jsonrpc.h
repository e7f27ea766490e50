#pragma once

// JSON-RPC 2.0 envelopes as the client channels carry them: the SFU writes
// requests and reads whatever the client sends, classifying it the way a
// JSON-RPC 2.0 codec does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pkg/tools/envelope.h"

namespace dchmessages {

using Json = tools::Json;

inline constexpr int64_t kParseErrorCode = -32700;      // "Parse error"
inline constexpr int64_t kInvalidRequestCode = -32600;  // "Invalid Request"
// Texts nested deeper are a parse error.
inline constexpr size_t kMaxJsonDepth = 1000;

struct JsonRPCError {
  int64_t code = 0;
  std::string message;
  std::optional<Json> data;
};

enum class JsonRPCKind { kRequest, kNotification, kErrorResponse, kSuccessResponse, kBatch, kInvalid };

// One parsed message. Only members that were present are set; a batch keeps
// its elements in `batch` unparsed.
struct JsonRPCMessage {
  JsonRPCKind kind = JsonRPCKind::kInvalid;
  std::optional<std::string> jsonrpc;
  std::optional<std::string> method;
  std::optional<Json> params;
  std::optional<Json> result;
  std::optional<JsonRPCError> error;
  std::optional<Json> id;
  Json batch;
};

// Classifies a text. Empty text and objects that are no message are invalid
// (-32600 "Invalid Request"); text that is not JSON is invalid with -32700
// "Parse error" and the decoder's message as data. A message with a string
// method is a request (with an id member) or a notification whatever its
// "jsonrpc" member or id type say: the readers here look at method and params
// only.
JsonRPCMessage ParseJsonRPC(std::string_view text);

// {"jsonrpc":"2.0","method":...,"params":...,"id":...}: members without a
// value are left out.
std::string NewJsonRPCRequest(std::string_view method, const std::optional<Json>& params,
                              const std::optional<Json>& id);

}  // namespace dchmessages
