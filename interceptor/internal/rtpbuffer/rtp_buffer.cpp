#include "interceptor/internal/rtpbuffer/rtp_buffer.h"

#include <algorithm>
#include <cstring>

namespace rtpbuffer {

#define RTPBUFFER_SENTINEL(Name, text)                      \
  const base::Error& Name() {                               \
    static const base::Error e = base::Error::New(text);    \
    return e;                                               \
  }
RTPBUFFER_SENTINEL(ErrShortBuffer, "short buffer")
RTPBUFFER_SENTINEL(ErrPaddingOverflow, "padding size exceeds payload size")
RTPBUFFER_SENTINEL(ErrAlreadyReleased, "could not retain packet, already released")
RTPBUFFER_SENTINEL(ErrNilHeader, "could not send packet, nil header")
#undef RTPBUFFER_SENTINEL

// Free list of packet objects. Live packets keep the pool alive; idle ones do not
// point back at it, so there is no ownership cycle.
class PacketPool {
 public:
  ~PacketPool() {
    for (auto* p : free_) delete p;
  }
  RetainablePacket* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return new RetainablePacket();
  }
  void Put(RetainablePacket* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }
  size_t idle() const {
    std::lock_guard lock(mu_);
    return free_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RetainablePacket*> free_;
};

base::Error RetainablePacket::Retain() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return ErrAlreadyReleased();
  ++count_;
  send_time_ = clock_->Now();
  return {};
}

void RetainablePacket::Release() {
  std::shared_ptr<PacketPool> pool;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    if (--count_ > 0) return;
    pool = std::move(pool_);
  }
  // The buffers go back to their pool at once, not when the object is reused.
  payload_.Reset();
  header_.Reset();
  rtx_payload_.Reset();
  pool->Put(this);
}

rtp::Header RetainablePacket::Header() const {
  rtp::Header h = header_.Load();
  if (is_rtx_) h.sequence_number = rtx_sequence_number_;
  return h;
}

std::span<const uint8_t> RetainablePacket::Payload() const {
  if (!is_rtx_) return payload_.span();
  if (!rtx_payload_ && pool_) {
    // Prefix and media payload, cut where the dropped padding began.
    rtp::BufferRef b = rtp::BufferPool::Default().Acquire();
    uint8_t* out = b.data();
    out[0] = static_cast<uint8_t>(sequence_number_ >> 8);
    out[1] = static_cast<uint8_t>(sequence_number_);
    auto media = payload_.span();
    if (!media.empty()) std::memcpy(out + kRtxPrefixSize, media.data(), media.size());
    rtx_payload_ = std::move(b);
  }
  if (!rtx_payload_) return {};
  return {rtx_payload_.data(), rtx_payload_size_};
}

bool RetainablePacket::RetainIfDue(base::TimePoint now, base::Duration min_delay, base::Duration max_delay) {
  std::lock_guard lock(mu_);
  if (count_ == 0) return false;
  base::Duration elapsed = now - send_time_;
  if (elapsed < min_delay || elapsed > max_delay) return false;
  ++count_;
  send_time_ = now;
  return true;
}

PacketFactoryCopy::PacketFactoryCopy(const base::Clock& clock, rtp::BufferPool& buffers)
    : clock_(clock), buffers_(buffers), pool_(std::make_shared<PacketPool>()) {}

std::unique_ptr<PacketFactoryCopy> NewPacketFactoryCopy(const base::Clock& clock) {
  return std::make_unique<PacketFactoryCopy>(clock);
}

size_t PacketFactoryCopy::idle() const { return pool_->idle(); }

base::Result<RetainablePacket*> PacketFactoryCopy::NewPacket(const rtp::Header& header,
                                                             std::span<const uint8_t> payload, uint32_t rtx_ssrc,
                                                             uint8_t rtx_payload_type, const rtp::BufferRef* shared) {
  if (payload.size() > kMaxPayloadSize) return ErrShortBuffer();
  const bool rtx = rtx_ssrc != 0 && rtx_payload_type != 0;
  // What the RTX copy drops: padding that travels inside the payload. The
  // two-byte prefix counts as payload here, as the receiver strips it first.
  size_t rtx_total = kRtxPrefixSize + payload.size();
  if (rtx && header.padding && header.padding_size == 0) {
    const uint8_t last = payload.empty() ? static_cast<uint8_t>(header.sequence_number) : payload.back();
    if (last > rtx_total) return ErrPaddingOverflow();
    rtx_total -= last;
  }
  const size_t media_size = rtx ? (rtx_total > kRtxPrefixSize ? rtx_total - kRtxPrefixSize : 0) : payload.size();

  RetainablePacket* p = pool_->Take();
  // The object is not shared yet, so no lock is needed to fill it.
  p->sequence_number_ = header.sequence_number;
  p->rtx_sequence_number_ = header.sequence_number;
  p->is_rtx_ = rtx;
  p->rtx_payload_size_ = static_cast<uint16_t>(rtx_total);
  p->header_.Store(header, buffers_);
  if (rtx) {
    p->header_.SetSSRC(rtx_ssrc);
    p->header_.SetPayloadType(rtx_payload_type);
    p->header_.ClearPadding();
  }
  (void)p->payload_.Assign(payload.first(media_size), shared, buffers_);
  p->clock_ = &clock_;
  p->send_time_ = clock_.Now();
  p->pool_ = pool_;
  p->count_ = 1;
  return p;
}

base::Result<std::unique_ptr<RTPBuffer>> NewRTPBuffer(uint16_t size, base::Duration delay_between_last_send,
                                                      base::Duration max_delay_last_send, const base::Clock& clock) {
  if (auto err = CheckSize(size, 0); err) return err;
  return std::make_unique<RTPBuffer>(size, delay_between_last_send, max_delay_last_send, clock);
}

RTPBuffer::RTPBuffer(uint16_t size, base::Duration delay_between_last_send, base::Duration max_delay_last_send,
                     const base::Clock& clock)
    : packets_(size, nullptr),
      size_(size),
      delay_between_last_send_(delay_between_last_send),
      max_delay_last_send_(max_delay_last_send),
      clock_(clock) {}

RTPBuffer::~RTPBuffer() { Clear(); }

void RTPBuffer::Add(RetainablePacket* packet) {
  std::unique_lock lock(mu_);
  const uint16_t seq = packet->SequenceNumber();
  if (!started_) {
    started_ = true;
    highest_added_ = seq;
  } else if (seq == highest_added_) {
    lock.unlock();
    packet->Release();
    return;
  } else if (static_cast<uint16_t>(seq - highest_added_) < 0x8000) {
    // Numbers skipped over lose their slots; past one ring length the same
    // slots come round again, so one pass over the ring is enough.
    uint16_t gap = static_cast<uint16_t>(seq - highest_added_ - 1);
    uint16_t steps = std::min<uint16_t>(gap, size_);
    for (uint16_t i = 1; i <= steps; ++i) {
      auto& slot = packets_[static_cast<uint16_t>(highest_added_ + i) % size_];
      if (slot != nullptr) slot->Release();
      slot = nullptr;
    }
    highest_added_ = seq;
  }
  auto& slot = packets_[seq % size_];
  if (slot != nullptr) slot->Release();
  slot = packet;
}

RetainablePacket* RTPBuffer::Get(uint16_t seq) {
  std::shared_lock lock(mu_);
  if (!started_) return nullptr;
  uint16_t diff = static_cast<uint16_t>(highest_added_ - seq);
  if (diff >= 0x8000 || diff >= size_) return nullptr;
  RetainablePacket* p = packets_[seq % size_];
  if (p == nullptr || p->SequenceNumber() != seq) return nullptr;
  if (!p->RetainIfDue(clock_.Now(), delay_between_last_send_, max_delay_last_send_)) return nullptr;
  return p;
}

void RTPBuffer::Clear() {
  std::vector<RetainablePacket*> held;
  {
    std::unique_lock lock(mu_);
    for (auto& slot : packets_) {
      if (slot != nullptr) held.push_back(slot);
      slot = nullptr;
    }
    highest_added_ = 0;
    started_ = false;
  }
  // Released outside the ring lock so that Clear never waits under it for a
  // packet that is being resent.
  for (auto* p : held) p->Release();
}

}  // namespace rtpbuffer
