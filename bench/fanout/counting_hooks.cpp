#include "bench/fanout/counting_hooks.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

// AddressSanitizer replaces malloc itself and intercepts the pthread calls;
// a second interposer on top of it is not safe, so sanitized builds count
// nothing here.
#if defined(__SANITIZE_ADDRESS__)
#define FANOUT_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FANOUT_HOOKS 0
#endif
#endif
#ifndef FANOUT_HOOKS
#define FANOUT_HOOKS 1
#endif

namespace fanout {
namespace {

// One slot per thread; a thread past the last slot shares the overflow one.
struct alignas(64) Slot {
  std::atomic<uint64_t> mallocs{0};
  std::atomic<uint64_t> locks{0};
};
constexpr size_t kSlots = 4096;
Slot g_slots[kSlots];
std::atomic<size_t> g_next_slot{0};
thread_local Slot* t_slot = nullptr;

[[maybe_unused]] inline Slot& MySlot() {
  if (t_slot == nullptr) {
    size_t i = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    t_slot = &g_slots[i < kSlots ? i : kSlots - 1];
  }
  return *t_slot;
}

// Only the owning thread writes its slot: a plain load and store, no locked
// instruction.
[[maybe_unused]] inline void Bump(std::atomic<uint64_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

}  // namespace

bool HooksActive() { return FANOUT_HOOKS != 0; }

HookCounts TotalHookCounts() {
  HookCounts total;
  size_t used = g_next_slot.load(std::memory_order_relaxed);
  for (size_t i = 0; i < used && i < kSlots; i++) {
    total.mallocs += g_slots[i].mallocs.load(std::memory_order_relaxed);
    total.locks += g_slots[i].locks.load(std::memory_order_relaxed);
  }
  return total;
}

}  // namespace fanout

#if FANOUT_HOOKS

// glibc's own entry points, which the interposers forward to, so that memory
// from either side may be freed by the other.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  fanout::Bump(fanout::MySlot().mallocs);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  fanout::Bump(fanout::MySlot().mallocs);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  fanout::Bump(fanout::MySlot().mallocs);
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  fanout::Bump(fanout::MySlot().mallocs);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) { __libc_free(p); }

// The next definition of each lock function (glibc's, GLib's), found once.
#define FANOUT_FORWARD_LOCK(name, ret, param)                                       \
  ret name(param* l) {                                                              \
    using Fn = ret (*)(param*);                                                     \
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name));                 \
    fanout::Bump(fanout::MySlot().locks);                                           \
    return real(l);                                                                 \
  }

FANOUT_FORWARD_LOCK(pthread_mutex_lock, int, pthread_mutex_t)
FANOUT_FORWARD_LOCK(pthread_mutex_trylock, int, pthread_mutex_t)
FANOUT_FORWARD_LOCK(pthread_rwlock_rdlock, int, pthread_rwlock_t)
FANOUT_FORWARD_LOCK(pthread_rwlock_wrlock, int, pthread_rwlock_t)
// GLib's mutexes are futexes of its own, not pthread ones; libnice takes its
// agent lock through them.
FANOUT_FORWARD_LOCK(g_mutex_lock, void, void)
FANOUT_FORWARD_LOCK(g_rec_mutex_lock, void, void)
FANOUT_FORWARD_LOCK(g_rw_lock_writer_lock, void, void)
FANOUT_FORWARD_LOCK(g_rw_lock_reader_lock, void, void)
#undef FANOUT_FORWARD_LOCK
}  // extern "C"

#endif  // FANOUT_HOOKS
