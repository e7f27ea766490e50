// The state message between SFUs: its exact text and what decoding accepts.

#include "pkg/dchmessages/state_msg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dchmessages {
namespace {

// The span points into the string without copying it, so the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(StateMsgTest, MarshalIsCompactWithKeysInOrder) {
  // The two calls mirror each other, so flags written under each other's key would fail.
  EXPECT_EQ(MarshalStateMsg({true, false}), R"({"video_state":true,"content_state":false})");
  EXPECT_EQ(MarshalStateMsg({false, true}), R"({"video_state":false,"content_state":true})");
}

TEST(StateMsgTest, Unmarshal) {
  struct Case {
    std::string in;
    bool ok;
    StateMsg want;
  };
  // Input keys may come in either order, and 1 is not taken for true. The 5000 open brackets check
  // that deep, unfinished text returns an error.
  const std::vector<Case> cases = {
      {R"({"video_state":true,"content_state":false})", true, {true, false}},
      {R"({"content_state":true,"video_state":false})", true, {false, true}},
      {"{}", true, {false, false}},
      {R"({"video_state":true})", true, {true, false}},
      {R"({"video_state":null,"content_state":true,"extra":1})", true, {false, true}},
      {R"({"video_state":"yes"})", false, {}},
      {R"({"video_state":1})", false, {}},
      {"[true,false]", false, {}},
      {"true", false, {}},
      {"", false, {}},
      {"{\"video_state\":tru", false, {}},
      {std::string(5000, '['), false, {}},
  };
  for (const auto& c : cases) {
    auto got = UnmarshalStateMsg(Bytes(c.in));
    // Cutting the text to 60 characters keeps a failure of the 5000-bracket case readable.
    EXPECT_EQ(got.ok(), c.ok) << c.in.substr(0, 60);
    // EXPECT_EQ does not stop the test, so got is checked again before it is dereferenced.
    if (got.ok() && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace dchmessages
