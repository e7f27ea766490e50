#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

namespace base {

// SeqLocked holds a small value that one thread publishes (a connection's
// loop, say, after each feedback) and other threads read now and then. The
// writer never waits and takes no lock; a reader that meets a store under way
// tries again. The value lives in atomic words, so a read racing a store is a
// retry, never a torn value or a data race.
template <typename T>
class SeqLocked {
  static_assert(std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>);

 public:
  explicit SeqLocked(const T& value = T{}) { Store(value); }
  SeqLocked(const SeqLocked&) = delete;
  SeqLocked& operator=(const SeqLocked&) = delete;

  // From one thread at a time only.
  void Store(const T& value) {
    Words w{};
    std::memcpy(w.data(), &value, sizeof(T));
    const uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    if constexpr (kFences) std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(w[i], kWordStore);
    seq_.store(s + 2, std::memory_order_release);
  }

  // From any thread.
  T Load() const {
    Words w{};
    for (;;) {
      const uint64_t before = seq_.load(std::memory_order_acquire);
      if ((before & 1) == 0) {
        for (size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(kWordLoad);
        if constexpr (kFences) std::atomic_thread_fence(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == before) break;
      }
      std::this_thread::yield();
    }
    T value;
    // Trivially copyable: its bytes are its value.
    std::memcpy(static_cast<void*>(&value), w.data(), sizeof(T));
    return value;
  }

 private:
  // ThreadSanitizer does not model fences (GCC warns that it cannot): in
  // its build the words themselves carry the orders, which is stronger and
  // visible to it.
#if defined(__SANITIZE_THREAD__)
  static constexpr bool kFences = false;
  static constexpr std::memory_order kWordStore = std::memory_order_release;
  static constexpr std::memory_order kWordLoad = std::memory_order_acquire;
#else
  static constexpr bool kFences = true;
  static constexpr std::memory_order kWordStore = std::memory_order_relaxed;
  static constexpr std::memory_order kWordLoad = std::memory_order_relaxed;
#endif
  static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  using Words = std::array<uint64_t, kWords>;
  std::atomic<uint64_t> seq_{0};
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace base
