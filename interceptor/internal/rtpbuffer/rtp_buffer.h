#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "interceptor/internal/rtpbuffer/errors.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "webrtc/rtp/buffer.h"
#include "webrtc/rtp/rtp_packet.h"
#include "webrtc/rtp/stored_packet.h"

namespace rtpbuffer {

// Largest media payload kept for retransmission. The stored buffer has room for
// the two-byte RTX prefix on top, so an RTX copy of a full-size payload keeps
// every byte.
inline constexpr size_t kMaxPayloadSize = 1460;
inline constexpr size_t kRtxPrefixSize = 2;
inline constexpr size_t kPacketStorageSize = kMaxPayloadSize + kRtxPrefixSize;

const base::Error& ErrShortBuffer();             // "short buffer"
const base::Error& ErrPaddingOverflow();         // "padding size exceeds payload size"
const base::Error& ErrAlreadyReleased();         // "could not retain packet, already released"
const base::Error& ErrNilHeader();               // "could not send packet, nil header"

class PacketPool;

// RetainablePacket is one stored packet, shared by reference count between the
// ring and the resends in flight. It keeps the header's fields (as marshalled
// bytes) and a reference to the payload's pooled buffer: a forwarded packet's
// payload is shared with every other subscriber's history, never copied. Only
// a payload that comes without a pooled buffer is copied into one. Storing a
// packet allocates nothing in the steady state.
class RetainablePacket {
 public:
  RetainablePacket(const RetainablePacket&) = delete;
  RetainablePacket& operator=(const RetainablePacket&) = delete;

  // The header, rebuilt from the stored fields (a copy: spans into it live as
  // long as that copy), and the payload, valid while the caller holds a
  // reference. For an RTX copy: the header with the RTX SSRC and payload type,
  // and the payload with the two-byte prefix (built on the first call, in a
  // pooled buffer; call it inside WorkFunc when several threads may resend
  // the packet).
  rtp::Header Header() const;
  std::span<const uint8_t> Payload() const;
  // The media sequence number as first sent; the ring's key.
  uint16_t SequenceNumber() const { return sequence_number_; }
  bool IsRTX() const { return is_rtx_; }
  // Whether the payload is a reference to the writer's buffer (not a copy).
  bool SharesPayload() const { return payload_.shared(); }

  // Adds a reference and stamps the send time.
  base::Error Retain();
  // Drops a reference; the last one returns the packet to its pool.
  void Release();
  // Runs f(packet) under the packet's lock, so that two resends of one packet
  // never interleave and the packet cannot be released mid-send.
  template <typename F>
  base::Error WorkFunc(F&& f) {
    std::lock_guard lock(mu_);
    if (count_ == 0) return ErrAlreadyReleased();
    return f(*this);
  }
  // Gives an RTX copy the next number of the RTX stream. Call inside WorkFunc.
  void WriteRtxSeqNumIfNeed(rtp::SequenceGenerator& sequencer) {
    if (is_rtx_) rtx_sequence_number_ = sequencer.NextSequenceNumber();
  }

 private:
  friend class PacketPool;
  friend class PacketFactoryCopy;
  friend class RTPBuffer;
  RetainablePacket() = default;

  // For the ring: retains and restamps when the last send is inside the window.
  bool RetainIfDue(base::TimePoint now, base::Duration min_delay, base::Duration max_delay);

  std::mutex mu_;
  int count_ = 0;
  const base::Clock* clock_ = nullptr;
  std::shared_ptr<PacketPool> pool_;  // set while the packet is live
  base::TimePoint send_time_{};
  uint16_t sequence_number_ = 0;
  uint16_t rtx_sequence_number_ = 0;
  bool is_rtx_ = false;
  // The stored header (an RTX copy's with the RTX SSRC and payload type and
  // without padding) and the media payload (an RTX copy's without the padding
  // that it drops).
  rtp::CompactHeader header_;
  rtp::PayloadRef payload_;
  // RTX form: the payload's length with its prefix, and that payload once built.
  uint16_t rtx_payload_size_ = 0;
  mutable rtp::BufferRef rtx_payload_;
};

// PacketFactory makes the stored copy of a packet being sent.
class PacketFactory {
 public:
  virtual ~PacketFactory() = default;
  // The copy is in RTX form when neither rtx_ssrc nor rtx_payload_type is 0. The
  // caller owns the returned reference. With `shared` (the pooled buffer that
  // holds the payload, which its writer never changes again) the payload is
  // referenced instead of copied.
  virtual base::Result<RetainablePacket*> NewPacket(const rtp::Header& header, std::span<const uint8_t> payload,
                                                    uint32_t rtx_ssrc, uint8_t rtx_payload_type,
                                                    const rtp::BufferRef* shared = nullptr) = 0;
};

// PacketFactoryCopy keeps header fields and a payload reference (or a pooled
// copy) in pooled packet objects.
class PacketFactoryCopy final : public PacketFactory {
 public:
  explicit PacketFactoryCopy(const base::Clock& clock, rtp::BufferPool& buffers = rtp::BufferPool::Default());
  base::Result<RetainablePacket*> NewPacket(const rtp::Header& header, std::span<const uint8_t> payload,
                                            uint32_t rtx_ssrc, uint8_t rtx_payload_type,
                                            const rtp::BufferRef* shared = nullptr) override;

  size_t idle() const;

 private:
  const base::Clock& clock_;
  rtp::BufferPool& buffers_;
  std::shared_ptr<PacketPool> pool_;
};

std::unique_ptr<PacketFactoryCopy> NewPacketFactoryCopy(const base::Clock& clock);

// RTPBuffer is a ring of stored packets indexed by sequence number, which hands a
// packet out for resending only when its last send is neither too recent nor too
// old. Lock order: the ring's lock before a packet's lock.
class RTPBuffer {
 public:
  RTPBuffer(uint16_t size, base::Duration delay_between_last_send, base::Duration max_delay_last_send,
            const base::Clock& clock);
  ~RTPBuffer();
  RTPBuffer(const RTPBuffer&) = delete;
  RTPBuffer& operator=(const RTPBuffer&) = delete;

  // Takes over the caller's reference.
  void Add(RetainablePacket* packet);
  // The stored packet with one more reference for the caller, or nullptr.
  RetainablePacket* Get(uint16_t seq);
  void Clear();

  uint16_t size() const { return size_; }

 private:
  std::vector<RetainablePacket*> packets_;
  uint16_t size_;
  uint16_t highest_added_ = 0;
  bool started_ = false;
  base::Duration delay_between_last_send_;
  base::Duration max_delay_last_send_;
  const base::Clock& clock_;
  std::shared_mutex mu_;
};

// size must be a power of two from 1 to 32768.
base::Result<std::unique_ptr<RTPBuffer>> NewRTPBuffer(uint16_t size, base::Duration delay_between_last_send,
                                                      base::Duration max_delay_last_send, const base::Clock& clock);

}  // namespace rtpbuffer
