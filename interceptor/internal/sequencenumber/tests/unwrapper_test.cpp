/*
 * Checks that Unwrapper extends 16-bit numbers to the nearest 64-bit count, across wraps, backward
 * steps and the halfway distance.
 */
#include "interceptor/internal/sequencenumber/unwrapper.h"

#include <gtest/gtest.h>

#include <vector>

namespace sequencenumber {
namespace {

TEST(Unwrapper, Sequences) {
  struct Case {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<int64_t> want;
  };
  // From 65534 to 2 is 4 forward modulo 65536, giving 65538. From 5, 65534 would be 7 back, at -2,
  // so 65536 is added.
  const Case cases[] = {
      {"forward wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}},
      {"jump over the wrap", {65534, 2}, {65534, 65538}},
      {"older after wrap goes back", {65535, 1, 65535}, {65535, 65537, 65535}},
      {"duplicate", {7, 7}, {7, 7}},
      // Going back from near 0 would be negative, so it is read as a jump forward.
      {"no negative results", {5, 65534}, {5, 65534}},
      {"half the space, larger number is newer", {0, 32768}, {0, 32768}},
      {"half the space, smaller number is older", {32768, 0, 32768}, {32768, 0, 32768}},
  };
  for (const auto& c : cases) {
    // Results depend on the previous number, so each case needs fresh state.
    Unwrapper u;
    std::vector<int64_t> got;
    for (uint16_t n : c.in) got.push_back(u.Unwrap(n));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sequencenumber
