/*
 * Replaces the process's allocation and lock functions with versions that count the call and
 * forward it to the real one. Each thread bumps counters in a slot it claims on first use, and
 * TotalHookCounts sums the slots. A thread that has also claimed a trace area stores a call stack
 * per counted call while tracing is on; PrintTraces later groups, symbolises and clears those
 * stacks. The order is PrepareTracing, TraceThisThread on each thread of interest, SetTracing on
 * and off, then PrintTraces. Code on the hook path must not depend on the heap, since it runs
 * inside malloc.
 */
#include "bench/fanout/counting_hooks.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// AddressSanitizer and ThreadSanitizer replace malloc themselves and intercept
// the pthread calls; a second interposer on top of them is not safe, so
// sanitized builds count nothing here.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FANOUT_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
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
  // Atomic because TotalHookCounts reads them from another thread; relaxed order suffices, as no
  // other data depends on them.
  std::atomic<uint64_t> mallocs{0};
  std::atomic<uint64_t> locks{0};
};
constexpr size_t kSlots = 4096;
// Static storage with constant initial values, so counting works for allocations made before any
// constructor has run, and claiming a slot never allocates.
Slot g_slots[kSlots];
// Only grows: a finished thread's slot is not handed out again, so its counts stay in the total.
std::atomic<size_t> g_next_slot{0};
thread_local Slot* t_slot = nullptr;

[[maybe_unused]] inline Slot& MySlot() {
  if (t_slot == nullptr) {
    size_t i = g_next_slot.fetch_add(1, std::memory_order_relaxed);
    // With 4096 slots, the thread that draws index 4096 gets slot 4095, as does every later one.
    t_slot = &g_slots[i < kSlots ? i : kSlots - 1];
  }
  return *t_slot;
}

// ---- tracing ----

enum TraceKind : uint8_t { kTraceMalloc = 0, kTraceLock = 1 };
constexpr int kTraceDepth = 14;
struct TraceRecord {
  uint8_t kind;
  uint8_t depth;
  uint32_t size;  // an allocation's bytes
  void* pc[kTraceDepth];
};
// Per traced thread: a fixed area, filled once; what comes after it is full
// is counted, not kept.
constexpr size_t kTraceThreads = 16;
constexpr size_t kTraceRecords = 1 << 17;
struct TraceArea {
  // Number of finished records, and so also the index of the next one to write.
  std::atomic<size_t> used{0};
  std::atomic<uint64_t> lost{0};
  // Null until PrepareTracing maps it; TraceThisThread does not hand out an area without it.
  TraceRecord* records = nullptr;
};
TraceArea g_trace_areas[kTraceThreads];
std::atomic<size_t> g_trace_next{0};
std::atomic<bool> g_tracing{false};
thread_local TraceArea* t_trace = nullptr;
// Set while this thread records a stack, so that allocations and locks made by the stack walk
// neither count nor recurse into another walk.
thread_local bool t_in_hook = false;

// Stores the current call stack in this thread's area. The caller must have checked that t_trace
// is set, and must hold t_in_hook around the call.
[[maybe_unused]] void Record(TraceKind kind, size_t size) {
  TraceArea* a = t_trace;
  size_t i = a->used.load(std::memory_order_relaxed);
  if (i >= kTraceRecords) {
    a->lost.store(a->lost.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  TraceRecord& r = a->records[i];
  // One entry more than is kept, because frame 0 is dropped: 15 frames walked give a depth of 14,
  // and a walk that finds only one gives 0.
  void* frames[kTraceDepth + 1];
  int n = backtrace(frames, kTraceDepth + 1);
  // Frame 0 is the hook itself.
  r.kind = kind;
  r.size = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
  r.depth = static_cast<uint8_t>(n > 1 ? n - 1 : 0);
  for (int k = 1; k < n; k++) r.pc[k - 1] = frames[k];
  // Release order publishes the record before the count that covers it; PrintTraces loads the
  // count with acquire and so does not read a half-written record.
  a->used.store(i + 1, std::memory_order_release);
}

// Only the owning thread writes its slot: a plain load and store, no locked
// instruction. While a stack is being recorded (the walk takes the loader's
// lock), nothing is counted.
[[maybe_unused]] inline bool Bump(std::atomic<uint64_t>& c) {
  if (t_in_hook) return false;
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

[[maybe_unused]] inline void Counted(std::atomic<uint64_t>& c, TraceKind kind, size_t size = 0) {
  if (!Bump(c)) return;
  // The thread pointer is tested first, so threads that are not traced skip the shared flag.
  if (t_trace != nullptr && g_tracing.load(std::memory_order_relaxed)) {
    t_in_hook = true;
    Record(kind, size);
    t_in_hook = false;
  }
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled, such as C functions, fail to demangle and are used as they are.
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// Shortens a demangled name to what tells functions apart in a table.
std::string Shorten(std::string name) {
  if (auto paren = name.find('('); paren != std::string::npos) name.resize(paren);
  // Keeps the tail, where a qualified name has the function itself: of 100 characters the first 30
  // go.
  if (name.size() > 70) name = name.substr(name.size() - 70);
  return name;
}

}  // namespace

void PrepareTracing() {
  void* frames[4];
  (void)backtrace(frames, 4);  // loads the unwinder now, not inside a hook
  for (auto& a : g_trace_areas) {
    // Makes a repeated call harmless: areas already mapped are kept.
    if (a.records != nullptr) continue;
    // Mapped directly rather than taken from the counted heap. At 120 bytes a record on a 64-bit
    // build, an area spans 15 MiB, but pages take memory only once they are touched.
    void* m = mmap(nullptr, sizeof(TraceRecord) * kTraceRecords, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (m != MAP_FAILED) a.records = static_cast<TraceRecord*>(m);
  }
}

void TraceThisThread() {
  // Every call takes a new area, even from the same thread, so call it once per thread. From the
  // 17th call on there is none left, and such a thread is counted but not traced.
  size_t i = g_trace_next.fetch_add(1);
  if (i < kTraceThreads && g_trace_areas[i].records != nullptr) t_trace = &g_trace_areas[i];
}

void SetTracing(bool on) { g_tracing.store(on, std::memory_order_release); }

// Call this with tracing off: it allocates heavily itself, and it resets the areas at the end,
// which must not race with a thread still recording.
void PrintTraces(size_t top, double per, bool by_bytes) {
  std::map<std::vector<void*>, uint64_t> stacks[2];
  std::map<std::vector<void*>, uint64_t> bytes;
  uint64_t total[2] = {0, 0};
  uint64_t total_bytes = 0;
  uint64_t lost = 0;
  for (auto& a : g_trace_areas) {
    size_t n = std::min(a.used.load(std::memory_order_acquire), kTraceRecords);
    lost += a.lost.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
      const TraceRecord& r = a.records[i];
      // Stacks are grouped by raw return addresses, so two call sites within one function make two
      // entries.
      std::vector<void*> key(r.pc, r.pc + r.depth);
      if (r.kind == kTraceMalloc) {
        bytes[key] += r.size;
        total_bytes += r.size;
      }
      // Has to come after the byte count above, since the key is moved away here.
      stacks[r.kind][std::move(key)]++;
      total[r.kind]++;
    }
  }
  // Symbols: what dladdr knows, and for this executable (static symbols
  // included) what addr2line finds.
  Dl_info self{};
  // Looks up this function only to learn the executable's load address, which tells its own frames
  // from those of shared libraries.
  dladdr(reinterpret_cast<void*>(&PrintTraces), &self);
  std::map<void*, std::string> names;
  std::vector<void*> in_self;
  // Points at the keys of `stacks`, which stay put because nothing is inserted there from here on.
  std::vector<std::pair<uint64_t, const std::vector<void*>*>> order[2];
  for (int k = 0; k < 2; k++) {
    for (const auto& [stack, count] : stacks[k]) {
      // The first member is the ranking value: bytes for allocations with by_bytes, otherwise the
      // number of calls.
      order[k].push_back({by_bytes && k == kTraceMalloc ? bytes[stack] : count, &stack});
    }
    std::sort(order[k].begin(), order[k].end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (order[k].size() > top) order[k].resize(top);
    for (const auto& [count, stack] : order[k]) {
      for (void* pc : *stack) {
        if (names.count(pc)) continue;
        Dl_info info{};
        std::string name(1, '?');
        // A return address lies just after its call, which may already be the next function; one
        // byte back falls inside the call instruction.
        if (dladdr(static_cast<char*>(pc) - 1, &info) && info.dli_fname) {
          if (info.dli_fbase == self.dli_fbase) {
            // The name stays "?" for now and is filled in by addr2line below, or kept if that
            // fails.
            in_self.push_back(pc);
          } else if (info.dli_sname) {
            name = Shorten(Demangle(info.dli_sname));
          } else {
            const char* lib = std::strrchr(info.dli_fname, '/');
            name.assign(lib ? lib + 1 : info.dli_fname);
          }
        }
        names.emplace(pc, std::move(name));
      }
    }
  }
  if (!in_self.empty()) {
    // The pid is spelled out because /proc/self would name the addr2line process, not this one.
    std::string cmd = "addr2line -f -C -e /proc/" + std::to_string(getpid()) + "/exe";
    for (void* pc : in_self) {
      char hex[32];
      // Passes the offset from the load address: base 0x5000 and return address 0x6235 give
      // 0x1234.
      std::snprintf(hex, sizeof(hex), " 0x%lx",
                    static_cast<unsigned long>(static_cast<char*>(pc) - 1 - static_cast<char*>(self.dli_fbase)));
      cmd += hex;
    }
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char fn[4096], loc[4096];
      for (void* pc : in_self) {
        // addr2line prints two lines per address, function then source location. Both must be read
        // to stay in step, though only the first is used.
        if (!std::fgets(fn, sizeof(fn), f) || !std::fgets(loc, sizeof(loc), f)) break;
        fn[std::strcspn(fn, "\n")] = 0;
        names[pc] = Shorten(fn);
      }
      pclose(f);
    }
  }
  const char* kinds[2] = {"allocations", "lock acquisitions"};
  for (int k = 0; k < 2; k++) {
    const bool sized = by_bytes && k == kTraceMalloc;
    if (sized) {
      std::printf("  traced allocations: %lu, %.1f KiB (%.1f KiB per %s)%s\n", static_cast<unsigned long>(total[k]),
                  static_cast<double>(total_bytes) / 1024.0,
                  per > 0 ? static_cast<double>(total_bytes) / 1024.0 / per : 0.0, "subscriber",
                  lost ? " (some not kept: area full)" : "");
    } else {
      std::printf("  traced %s: %lu (%.2f per forwarded packet)%s\n", kinds[k], static_cast<unsigned long>(total[k]),
                  per > 0 ? static_cast<double>(total[k]) / per : 0.0, lost ? " (some not kept: area full)" : "");
    }
    const double whole = sized ? static_cast<double>(total_bytes) : static_cast<double>(total[k]);
    for (const auto& [count, stack] : order[k]) {
      if (sized) {
        // With by_bytes `count` holds bytes, so this is KiB per unit of `per`.
        std::printf("   %7.1f KiB %5.1f%%", per > 0 ? static_cast<double>(count) / 1024.0 / per : 0.0,
                    100.0 * static_cast<double>(count) / std::max(1.0, whole));
      } else {
        std::printf("   %6.3f/pkt %5.1f%%", per > 0 ? static_cast<double>(count) / per : 0.0,
                    100.0 * static_cast<double>(count) / std::max(1.0, whole));
      }
      size_t shown = 0;
      for (void* pc : *stack) {
        // Prints at most 9 of up to 14 frames, innermost first.
        if (shown == 9) break;
        std::printf("%s%s", shown ? " < " : " ", names[pc].c_str());
        shown++;
      }
      std::printf("\n");
    }
  }
  std::fflush(stdout);
  for (auto& a : g_trace_areas) {
    // Starts the next trace from an empty area; threads keep the area they claimed, and old
    // records are overwritten.
    a.used.store(0, std::memory_order_relaxed);
    a.lost.store(0, std::memory_order_relaxed);
  }
}

bool HooksActive() { return FANOUT_HOOKS != 0; }

HookCounts TotalHookCounts() {
  HookCounts total;
  size_t used = g_next_slot.load(std::memory_order_relaxed);
  // The claim counter runs past kSlots when there are more threads than slots, hence the second
  // bound.
  for (size_t i = 0; i < used && i < kSlots; i++) {
    // Threads may still be counting, so the total is exact only for those that are idle; callers
    // take the difference of two totals.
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
  fanout::Counted(fanout::MySlot().mallocs, fanout::kTraceMalloc, n);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  fanout::Counted(fanout::MySlot().mallocs, fanout::kTraceMalloc, n * size);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  // A resize counts as one allocation of the full new size, even if the block grows in place.
  fanout::Counted(fanout::MySlot().mallocs, fanout::kTraceMalloc, n);
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  fanout::Counted(fanout::MySlot().mallocs, fanout::kTraceMalloc, n);
  return __libc_memalign(align, n);
}
// Goes through memalign above, which does the counting, so the call counts once.
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  // Reports failure through the return value and leaves *out untouched.
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
// Frees are forwarded but not counted, so the figures are allocations made, not memory held.
void free(void* p) { __libc_free(p); }

// The next definition of each lock function (glibc's, GLib's), found once.
#define FANOUT_FORWARD_LOCK(name, ret, param)                                       \
  ret name(param* l) {                                                              \
    using Fn = ret (*)(param*);                                                     \
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, #name));                 \
    fanout::Counted(fanout::MySlot().locks, fanout::kTraceLock);                     \
    return real(l);                                                                 \
  }

// Each use defines a function that hides the library's own of that name. It counts before
// forwarding, so a trylock that finds the mutex busy counts as well.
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
