#include "interceptor/internal/rtpbuffer/rtp_buffer.h"

#include <algorithm>
#include <cstring>

#include "pkg/base/turn_time.h"

namespace rtpbuffer {

const base::Error& ErrShortBuffer() {
  static const base::Error e = base::Error::New("short buffer");
  return e;
}

const base::Error& ErrPaddingOverflow() {
  static const base::Error e = base::Error::New("padding size exceeds payload size");
  return e;
}

rtp::Header StoredPacket::Header() const {
  rtp::Header h = header_.Load();
  if (is_rtx_) h.sequence_number = rtx_sequence_number_;
  return h;
}

std::span<const uint8_t> StoredPacket::Payload(std::span<uint8_t> scratch) const {
  if (!is_rtx_) return payload_.span();
  if (scratch.size() < kPacketStorageSize) return {};
  // Prefix and media payload, cut where the dropped padding began.
  scratch[0] = static_cast<uint8_t>(sequence_number_ >> 8);
  scratch[1] = static_cast<uint8_t>(sequence_number_);
  auto media = payload_.span();
  if (!media.empty()) std::memcpy(scratch.data() + kRtxPrefixSize, media.data(), media.size());
  return scratch.first(rtx_payload_size_);
}

void StoredPacket::Reset() {
  // The buffers go back to their pool at once, not when the slot is reused.
  payload_.Reset();
  header_.Reset();
  used_ = false;
}

base::Result<std::unique_ptr<RTPBuffer>> NewRTPBuffer(uint16_t size, base::Duration delay_between_last_send,
                                                      base::Duration max_delay_last_send, const base::Clock& clock) {
  if (auto err = CheckSize(size, 0); err) return err;
  return std::make_unique<RTPBuffer>(size, delay_between_last_send, max_delay_last_send, clock);
}

RTPBuffer::RTPBuffer(uint16_t size, base::Duration delay_between_last_send, base::Duration max_delay_last_send,
                     const base::Clock& clock)
    : size_(size),
      delay_between_last_send_(delay_between_last_send),
      max_delay_last_send_(max_delay_last_send),
      clock_(clock) {}

bool RTPBuffer::Live(const StoredPacket& p, base::TimePoint now) const {
  return p.used_ && InWindow(p.sequence_number_) && now - p.send_time_ <= max_delay_last_send_;
}

void RTPBuffer::Grow() {
  std::vector<StoredPacket> next(std::min<size_t>(slots_.size() * 2, size_));
  // Numbers that shared a slot before differ in their lowest bits, so they
  // still do with one bit more.
  for (auto& p : slots_) {
    if (p.used_ && InWindow(p.sequence_number_)) next[p.sequence_number_ & (next.size() - 1)] = std::move(p);
  }
  slots_ = std::move(next);
}

base::Error RTPBuffer::Add(const rtp::Header& header, std::span<const uint8_t> payload, uint32_t rtx_ssrc,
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

  const uint16_t seq = header.sequence_number;
  if (slots_.empty()) slots_.resize(std::min<size_t>(size_, kInitialSlots));
  if (!started_) {
    started_ = true;
    highest_added_ = seq;
  } else if (seq == highest_added_) {
    return {};
  } else if (static_cast<uint16_t>(seq - highest_added_) < 0x8000) {
    // Numbers skipped over lose what their slots held once it falls out of the
    // window; past one pass over the slots the same slots come round again.
    const uint16_t from = highest_added_;
    const size_t steps = std::min<size_t>(static_cast<uint16_t>(seq - from - 1), slots_.size());
    highest_added_ = seq;
    for (size_t i = 1; i <= steps; ++i) {
      StoredPacket& s = Slot(static_cast<uint16_t>(from + i));
      if (s.used_ && !InWindow(s.sequence_number_)) s.Reset();
    }
  } else if (!InWindow(seq)) {
    return {};  // too old to be asked for
  }

  // The loop's turn time: one clock read per turn, not per packet and stream.
  const base::TimePoint now = base::TurnNow(clock_);
  for (;;) {
    const StoredPacket& s = Slot(seq);
    if (s.sequence_number_ == seq || !Live(s, now) || slots_.size() >= size_) break;
    Grow();
  }
  StoredPacket& p = Slot(seq);
  p.Reset();
  p.sequence_number_ = seq;
  p.rtx_sequence_number_ = seq;
  p.is_rtx_ = rtx;
  p.rtx_payload_size_ = static_cast<uint16_t>(rtx_total);
  p.header_.Store(header);
  if (rtx) {
    p.header_.SetSSRC(rtx_ssrc);
    p.header_.SetPayloadType(rtx_payload_type);
    p.header_.ClearPadding();
  }
  (void)p.payload_.Assign(payload.first(media_size), shared);
  p.send_time_ = now;
  p.used_ = true;
  return {};
}

StoredPacket* RTPBuffer::Get(uint16_t seq) {
  if (!started_ || slots_.empty()) return nullptr;
  const uint16_t diff = static_cast<uint16_t>(highest_added_ - seq);
  if (diff >= 0x8000 || diff >= size_) return nullptr;
  StoredPacket& p = Slot(seq);
  if (!p.used_ || p.sequence_number_ != seq) return nullptr;
  const base::TimePoint now = clock_.Now();
  const base::Duration elapsed = now - p.send_time_;
  if (elapsed < delay_between_last_send_ || elapsed > max_delay_last_send_) return nullptr;
  p.send_time_ = now;
  return &p;
}

void RTPBuffer::Clear() {
  for (auto& p : slots_) p.Reset();
  highest_added_ = 0;
  started_ = false;
}

}  // namespace rtpbuffer
