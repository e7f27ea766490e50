#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/buffer.h"
#include "rtp/rtp_packet.h"

namespace rtp {

// A header kept as its marshalled bytes, for what holds many headers at once
// (retransmission histories, queues between loops): a Header record is over a
// kilobyte, its bytes are usually a few dozen. A header too large to keep
// inline goes to a pooled buffer.
class CompactHeader {
 public:
  static constexpr size_t kInlineSize = 40;

  void Store(const Header& h, BufferPool& pool = BufferPool::Default());
  // The header as stored (with what Rewrite changed).
  Header Load() const;
  // Changes the stored SSRC and payload type, and drops the padding.
  void SetSSRC(uint32_t ssrc);
  void SetPayloadType(uint8_t payload_type);
  void ClearPadding() {
    padding_ = false;
    padding_size_ = 0;
  }
  size_t size() const { return size_; }
  void Reset();

 private:
  uint8_t* data() { return big_ ? big_.data() : inline_.data(); }
  const uint8_t* data() const { return big_ ? big_.data() : inline_.data(); }

  // Stored with version 2 and the padding bit clear, so that the bytes parse
  // alone; the fields that they then lack are kept beside them.
  uint16_t size_ = 0;
  uint8_t version_ = 2;
  bool padding_ = false;
  uint8_t padding_size_ = 0;
  std::array<uint8_t, kInlineSize> inline_;
  BufferRef big_;
};

// A payload held by reference to the pooled buffer it lies in (a forwarded
// packet's, shared by every subscriber), or copied into one of the pool when
// it comes without such a buffer.
class PayloadRef {
 public:
  // Over kMaxDatagramSize bytes are not taken: false.
  bool Assign(std::span<const uint8_t> payload, const BufferRef* shared, BufferPool& pool = BufferPool::Default());
  std::span<const uint8_t> span() const { return {data_, size_}; }
  bool shared() const { return shared_; }
  // The buffer that holds the payload (null for an empty one).
  const BufferRef* buffer() const { return ref_ ? &ref_ : nullptr; }
  void Reset();

 private:
  BufferRef ref_;
  const uint8_t* data_ = nullptr;
  uint16_t size_ = 0;
  bool shared_ = false;
};

}  // namespace rtp
