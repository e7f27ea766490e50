#include "pkg/base/atomic_shared_ptr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "pkg/base/testing/read_while_writing.h"

namespace base {
namespace {

// Written once before it is published; a reader that got the pointer before
// the writes were ordered to it would see other fields (and ThreadSanitizer,
// in its build, a race).
struct Sample {
  explicit Sample(int64_t v, std::atomic<int64_t>& live) : n(v), twice(2 * v), live_(live) { live_.fetch_add(1); }
  ~Sample() { live_.fetch_sub(1); }
  int64_t n;
  int64_t twice;
  std::atomic<int64_t>& live_;
};

TEST(AtomicSharedPtr, ReadersSeeWholeValuesAndReplacedOnesAreFreed) {
  std::atomic<int64_t> live{0};
  AtomicSharedPtr<const Sample> holder(std::make_shared<const Sample>(0, live));
  constexpr int64_t kStores = 100000;
  std::atomic<int64_t> torn{0};
  std::atomic<int64_t> backwards{0};
  testing::ReadWhileWriting(
      [&, last = int64_t{0}]() mutable {
        const std::shared_ptr<const Sample> s = holder.load(std::memory_order_acquire);
        if (s->twice != 2 * s->n) torn.fetch_add(1);
        if (s->n < last) backwards.fetch_add(1);
        last = s->n;
      },
      [&] {
        for (int64_t i = 1; i <= kStores; ++i) {
          holder.store(std::make_shared<const Sample>(i, live), std::memory_order_release);
        }
      });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(holder.load()->n, kStores);
  // Only the value held now is left.
  EXPECT_EQ(live.load(), 1);
  holder.store(nullptr);
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(holder.load(), nullptr);
}

// A replaced value is released after the holder is free again, so its
// destructor may use the holder (a callback that reads the current value).
TEST(AtomicSharedPtr, ReplacedValueIsReleasedOutsideTheLock) {
  AtomicSharedPtr<int> holder;
  std::shared_ptr<int> seen_from_destructor;
  holder.store(std::shared_ptr<int>(new int(1), [&](int* p) {
    seen_from_destructor = holder.load();
    delete p;
  }));
  holder.store(std::make_shared<int>(2));
  ASSERT_NE(seen_from_destructor, nullptr);
  EXPECT_EQ(*seen_from_destructor, 2);
}

}  // namespace
}  // namespace base
