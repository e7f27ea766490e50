/*
 * Checks the kind ParseJsonRPC gives to a range of texts, its handling of deep nesting, and the
 * exact text of NewJsonRPCRequest. The classification cases share one loop, which compares kind,
 * method and error code. Details that do not fit the table, such as the error's message and data,
 * are checked after it.
 */
#include "pkg/dchmessages/jsonrpc.h"

#include <gtest/gtest.h>

namespace dchmessages {
namespace {

TEST(ParseJsonRPC, Classifies) {
  struct Case {
    const char* text;
    JsonRPCKind kind;
    const char* method;  // nullptr: no method
    // For 0 the loop skips the error check; other values require an error with that code.
    int64_t error_code;  // 0: none
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{},"id":1})", JsonRPCKind::kRequest, "m", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":"abc"})", JsonRPCKind::kRequest, "m", 0},
      {R"({"jsonrpc":"2.0","method":"m","id":1.5})", JsonRPCKind::kRequest, "m", 0},
      {R"({"jsonrpc":"2.0","method":"m","params":[1]})", JsonRPCKind::kNotification, "m", 0},
      // Lenient: the version and the id type are not checked.
      {R"({"method":"m","id":{"x":1}})", JsonRPCKind::kRequest, "m", 0},
      {R"({"jsonrpc":"1.0","method":"m","id":null})", JsonRPCKind::kNotification, "m", 0},
      {R"({"jsonrpc":"2.0","result":{"a":1},"id":1})", JsonRPCKind::kSuccessResponse, nullptr, 0},
      {R"({"jsonrpc":"2.0","error":{"code":-1,"message":"unsupported vad"},"id":1})",
       JsonRPCKind::kErrorResponse, nullptr, -1},
      {R"([{"jsonrpc":"2.0","method":"m","id":1}])", JsonRPCKind::kBatch, nullptr, 0},
      {"", JsonRPCKind::kInvalid, nullptr, kInvalidRequestCode},
      {"{", JsonRPCKind::kInvalid, nullptr, kParseErrorCode},
      {"not json", JsonRPCKind::kInvalid, nullptr, kParseErrorCode},
      {R"({"a":1} trailing)", JsonRPCKind::kInvalid, nullptr, kParseErrorCode},
      {R"("just a string")", JsonRPCKind::kInvalid, nullptr, kInvalidRequestCode},
      {R"({"jsonrpc":"2.0","id":1})", JsonRPCKind::kInvalid, nullptr, kInvalidRequestCode},
      {R"({"jsonrpc":"2.0","method":7,"id":1})", JsonRPCKind::kInvalid, nullptr, kInvalidRequestCode},
      {R"({"jsonrpc":"2.0","error":{"code":"x"},"id":1})", JsonRPCKind::kInvalid, nullptr, kInvalidRequestCode},
  };
  for (const auto& c : cases) {
    JsonRPCMessage m = ParseJsonRPC(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    if (c.method) {
      ASSERT_TRUE(m.method) << c.text;
      EXPECT_EQ(*m.method, c.method);
    } else {
      // Also covers "method":7, where the refusal must not hand back a method.
      EXPECT_FALSE(m.method) << c.text;
    }
    if (c.error_code != 0) {
      // ASSERT ends the test here if there is no error, as the next line dereferences it.
      ASSERT_TRUE(m.error) << c.text;
      EXPECT_EQ(m.error->code, c.error_code) << c.text;
    }
  }
  JsonRPCMessage bad = ParseJsonRPC("{");
  ASSERT_TRUE(bad.error && bad.error->data);
  EXPECT_EQ(bad.error->message, "Parse error");
  // The wording belongs to the JSON library, so only a non-empty string is required.
  EXPECT_FALSE(bad.error->data->get<std::string>().empty()) << "the decoder's message";
  EXPECT_EQ(ParseJsonRPC("").error->message, "Invalid Request");
}

TEST(ParseJsonRPC, DeepNestingDoesNotCrash) {
  // These brackets are never closed, so the text is invalid anyway; what matters is that it is
  // refused without exhausting the stack.
  std::string deep(100000, '[');
  EXPECT_EQ(ParseJsonRPC(deep).kind, JsonRPCKind::kInvalid);
  // Builds well-formed text, so only the depth can cause a refusal. The outer object adds a level:
  // nested(20000) is 20001 deep.
  auto nested = [](size_t depth) {
    return R"({"method":"m","params":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  JsonRPCMessage deep_params = ParseJsonRPC(nested(20000));
  EXPECT_EQ(deep_params.kind, JsonRPCKind::kInvalid);
  EXPECT_EQ(deep_params.error->code, kParseErrorCode);
  // 999 arrays plus the outer object make exactly 1000 levels, the deepest text accepted. Without
  // an id the result is a notification.
  EXPECT_EQ(ParseJsonRPC(nested(kMaxJsonDepth - 1)).kind, JsonRPCKind::kNotification);
  // Brackets inside strings do not count.
  EXPECT_EQ(ParseJsonRPC(R"({"method":")" + std::string(5000, '[') + R"(\"x"})").kind, JsonRPCKind::kNotification);
}

TEST(NewJsonRPCRequest, LeavesOutMembersWithoutValue) {
  EXPECT_EQ(NewJsonRPCRequest("m", std::nullopt, std::nullopt), R"({"jsonrpc":"2.0","method":"m"})");
  // An empty object is still a value, so "params":{} is written and only std::nullopt leaves the
  // member out.
  EXPECT_EQ(NewJsonRPCRequest("m", Json::object(), Json("x")), R"({"jsonrpc":"2.0","method":"m","params":{},"id":"x"})");
  EXPECT_EQ(NewJsonRPCRequest("m", Json::array({1}), Json(7)), R"({"jsonrpc":"2.0","method":"m","params":[1],"id":7})");
}

}  // namespace
}  // namespace dchmessages
