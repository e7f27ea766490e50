#include "pkg/base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace base {
namespace {

TEST(RandomTest, RangeIncludesBothEndsAndNothingOutside) {
  struct Case {
    uint32_t lo, hi;
  };
  for (const Case& c : {Case{0, 3}, Case{65530, 65534}, Case{4294967290u, 4294967295u}, Case{7, 7}, Case{9, 2}}) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t v = RandomUint32In(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, std::max(c.lo, c.hi));
      seen.insert(v);
    }
    const uint32_t span = c.hi >= c.lo ? c.hi - c.lo + 1 : 1;
    EXPECT_EQ(seen.size(), span) << c.lo << ".." << c.hi;
  }
}

TEST(RandomTest, ThreadsDrawApart) {
  // Each thread seeds its own generator; equal first draws would mean a
  // shared or fixed seed.
  uint64_t a = 0, b = 0;
  std::thread([&] { a = RandomUint64(); }).join();
  std::thread([&] { b = RandomUint64(); }).join();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace base
