#include "rtp/buffer.h"

namespace rtp {

BufferPool::~BufferPool() = default;

namespace {

// The calling thread's own buffers of Default(). Plain data, so that it stays
// usable while the thread's other objects are destroyed; the flusher below
// gives it back when the thread ends, and later releases go to the shared
// list.
struct ThreadBuffers {
  PacketBuffer* head = nullptr;
  size_t count = 0;
  bool closed = false;
};
thread_local ThreadBuffers t_buffers;
// Refilled by kBatch at a time; past kMax, kBatch go back.
constexpr size_t kBatch = 32;
constexpr size_t kMax = 4 * kBatch;

BufferPool* DefaultPool() {
  // Never destroyed: buffers may still be held by threads that outlive main.
  static BufferPool* pool = new BufferPool();
  return pool;
}

}  // namespace

struct ThreadBuffersFlusher {
  ~ThreadBuffersFlusher() { BufferPool::FlushThreadBuffers(); }
};
namespace {
// Once per thread, before its list first holds a buffer.
void WatchThreadEnd(ThreadBuffers& t) {
  if (t.count != 0 || t.head != nullptr) return;
  static thread_local ThreadBuffersFlusher flusher;
  (void)flusher;
}
}  // namespace

BufferPool& BufferPool::Default() { return *DefaultPool(); }

void BufferPool::FlushThreadBuffers() {
  ThreadBuffers& t = t_buffers;
  t.closed = true;
  BufferPool* pool = DefaultPool();
  std::lock_guard lock(pool->mu_);
  while (t.head != nullptr) {
    PacketBuffer* b = t.head;
    t.head = b->next_free_;
    b->next_free_ = pool->free_;
    pool->free_ = b;
    ++pool->idle_;
  }
  t.count = 0;
}

BufferRef BufferPool::Acquire() {
  PacketBuffer* b = nullptr;
  ThreadBuffers& t = t_buffers;
  if (this == DefaultPool() && !t.closed) {
    if (t.head == nullptr) {
      WatchThreadEnd(t);
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < kBatch; i++) {
        PacketBuffer* one = TakeLocked();
        one->next_free_ = t.head;
        t.head = one;
      }
      t.count = kBatch;
    }
    b = t.head;
    t.head = b->next_free_;
    --t.count;
  } else {
    std::lock_guard lock(mu_);
    b = TakeLocked();
  }
  b->next_free_ = nullptr;
  b->refs_.store(1, std::memory_order_relaxed);
  return BufferRef(b);
}

PacketBuffer* BufferPool::TakeLocked() {
  if (!free_) {
    // PacketBuffer's constructor is private, so build the block by hand.
    std::unique_ptr<PacketBuffer[]> block(new PacketBuffer[kBlock]);
    for (size_t i = 0; i < kBlock; ++i) {
      block[i].pool_ = this;
      block[i].next_free_ = free_;
      free_ = &block[i];
    }
    idle_ += kBlock;
    blocks_.push_back(std::move(block));
  }
  PacketBuffer* b = free_;
  free_ = b->next_free_;
  b->next_free_ = nullptr;
  --idle_;
  return b;
}

void BufferPool::Release(PacketBuffer* b) {
  ThreadBuffers& t = t_buffers;
  if (this == DefaultPool() && !t.closed) {
    WatchThreadEnd(t);
    b->next_free_ = t.head;
    t.head = b;
    if (++t.count <= kMax) return;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kBatch; i++) {
      PacketBuffer* one = t.head;
      t.head = one->next_free_;
      one->next_free_ = free_;
      free_ = one;
      ++idle_;
    }
    t.count -= kBatch;
    return;
  }
  std::lock_guard lock(mu_);
  b->next_free_ = free_;
  free_ = b;
  ++idle_;
}

size_t BufferPool::allocated() const {
  std::lock_guard lock(mu_);
  return blocks_.size() * kBlock;
}

size_t BufferPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_;
}

}  // namespace rtp
