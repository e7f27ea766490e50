#include "pkg/base/seq_locked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "pkg/base/testing/read_while_writing.h"

namespace base {
namespace {

// Every field of a stored value is derived from one number, so a reader that
// saw parts of two stores would find them disagree. The odd size leaves a
// partial last word.
struct Sample {
  int64_t n = 0;
  double twice = 0;
  int32_t negated = 0;
  uint8_t low = 0;
};

Sample Make(int64_t n) { return {n, 2.0 * static_cast<double>(n), static_cast<int32_t>(-n), static_cast<uint8_t>(n)}; }

TEST(SeqLocked, ReadersNeverSeeAMixOfTwoStores) {
  SeqLocked<Sample> value(Make(0));
  EXPECT_EQ(value.Load().n, 0);
  constexpr int64_t kStores = 200000;
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> backwards{0};
  testing::ReadWhileWriting(
      [&, last = int64_t{0}]() mutable {
        const Sample s = value.Load();
        const Sample want = Make(s.n);
        if (s.twice != want.twice || s.negated != want.negated || s.low != want.low) torn.fetch_add(1);
        if (s.n < last) backwards.fetch_add(1);
        last = s.n;
      },
      [&] {
        for (int64_t i = 1; i <= kStores; ++i) value.Store(Make(i));
      });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  const Sample last = value.Load();
  EXPECT_EQ(last.n, kStores);
  EXPECT_EQ(last.negated, static_cast<int32_t>(-kStores));
}

}  // namespace
}  // namespace base
