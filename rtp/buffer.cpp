#include "rtp/buffer.h"

namespace rtp {

BufferPool::~BufferPool() = default;

BufferPool& BufferPool::Default() {
  // Never destroyed: buffers may still be held by threads that outlive main.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

BufferRef BufferPool::Acquire() {
  std::lock_guard lock(mu_);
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
  b->refs_.store(1, std::memory_order_relaxed);
  return BufferRef(b);
}

void BufferPool::Release(PacketBuffer* b) {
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
