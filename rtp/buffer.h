#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace rtp {

// The largest datagram the media path handles, plus room in front of a
// received packet so that a copy can grow its header (an added extension, an
// RTX prefix) without moving the payload.
inline constexpr size_t kMaxDatagramSize = 1500;
inline constexpr size_t kPacketHeadroom = 128;
inline constexpr size_t kPacketBufferSize = kMaxDatagramSize + kPacketHeadroom;

class BufferPool;

// One fixed-size packet buffer with an intrusive reference count. Buffers come
// only from a BufferPool and go back to it when the last BufferRef drops, so
// the forwarding path reuses memory instead of allocating per packet.
class PacketBuffer {
 public:
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  static constexpr size_t capacity() { return kPacketBufferSize; }
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }

 private:
  friend class BufferPool;
  friend class BufferRef;
  PacketBuffer() = default;

  std::atomic<uint32_t> refs_{0};
  BufferPool* pool_ = nullptr;
  PacketBuffer* next_free_ = nullptr;
  alignas(16) uint8_t bytes_[kPacketBufferSize];
};

// Shared handle to a pooled PacketBuffer. Copying adds a reference (one atomic
// increment); the buffer returns to its pool when the last handle goes.
class BufferRef {
 public:
  BufferRef() = default;
  BufferRef(const BufferRef& o) : buf_(o.buf_) {
    if (buf_) buf_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  BufferRef(BufferRef&& o) noexcept : buf_(std::exchange(o.buf_, nullptr)) {}
  BufferRef& operator=(const BufferRef& o) {
    if (this != &o) {
      BufferRef tmp(o);
      std::swap(buf_, tmp.buf_);
    }
    return *this;
  }
  BufferRef& operator=(BufferRef&& o) noexcept {
    if (this != &o) {
      Reset();
      buf_ = std::exchange(o.buf_, nullptr);
    }
    return *this;
  }
  ~BufferRef() { Reset(); }

  explicit operator bool() const { return buf_ != nullptr; }
  uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  static constexpr size_t capacity() { return kPacketBufferSize; }
  std::span<uint8_t> span() const { return buf_ ? std::span<uint8_t>(buf_->data(), capacity()) : std::span<uint8_t>(); }
  uint32_t use_count() const { return buf_ ? buf_->refs_.load(std::memory_order_relaxed) : 0; }
  void Reset();

 private:
  friend class BufferPool;
  explicit BufferRef(PacketBuffer* b) : buf_(b) {}
  PacketBuffer* buf_ = nullptr;
};

// A free list of PacketBuffers. Acquire never fails: an empty list grows by a
// block of buffers. Idle buffers are kept for reuse until the pool dies, so a
// pool must outlive every buffer taken from it; Default() never dies.
// Default() keeps a small list of its own in each thread, filled from and
// given back to the shared one a batch at a time, so that taking and freeing
// a buffer on a media loop takes no lock (a buffer taken on one loop is often
// freed on another: the batches carry them back).
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // The process-wide pool.
  static BufferPool& Default();

  BufferRef Acquire();

  size_t allocated() const;
  // Idle in the shared list (not those kept by threads).
  size_t idle() const;

 private:
  friend class BufferRef;
  friend struct ThreadBuffersFlusher;
  static constexpr size_t kBlock = 64;
  void Release(PacketBuffer* b);
  // Under mu_: one buffer off the shared list, which grows when empty.
  PacketBuffer* TakeLocked();
  // Gives the calling thread's list of Default() back (at thread exit).
  static void FlushThreadBuffers();

  mutable std::mutex mu_;
  PacketBuffer* free_ = nullptr;
  size_t idle_ = 0;
  std::vector<std::unique_ptr<PacketBuffer[]>> blocks_;
};

inline void BufferRef::Reset() {
  if (buf_ && buf_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) buf_->pool_->Release(buf_);
  buf_ = nullptr;
}

}  // namespace rtp
