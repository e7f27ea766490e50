#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "interceptor/internal/rtpbuffer/errors.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/buffer.h"
#include "rtp/rtp_packet.h"
#include "rtp/stored_packet.h"

namespace rtpbuffer {

// Largest media payload kept for retransmission. An RTX copy needs room for
// the two-byte prefix on top, so an RTX copy of a full-size payload keeps
// every byte.
inline constexpr size_t kMaxPayloadSize = 1460;
inline constexpr size_t kRtxPrefixSize = 2;
inline constexpr size_t kPacketStorageSize = kMaxPayloadSize + kRtxPrefixSize;

const base::Error& ErrShortBuffer();      // "short buffer"
const base::Error& ErrPaddingOverflow();  // "padding size exceeds payload size"

// StoredPacket is one packet of the history, kept by value in its ring slot:
// the header's fields (as marshalled bytes) and a reference to the payload's
// pooled buffer. A forwarded packet's payload is shared with every other
// subscriber's history, never copied; only a payload that comes without a
// pooled buffer is copied into one.
class StoredPacket {
 public:
  // The header, rebuilt from the stored fields. For an RTX copy: with the RTX
  // SSRC, payload type and the RTX number last given by WriteRtxSeqNumIfNeed.
  rtp::Header Header() const;
  // The payload as it goes out. An RTX copy's (the two-byte prefix, then the
  // media payload without the padding it drops) is written into scratch, which
  // must hold kPacketStorageSize bytes; a plain copy's is the stored payload.
  std::span<const uint8_t> Payload(std::span<uint8_t> scratch) const;
  // The media sequence number as first sent; the ring's key.
  uint16_t SequenceNumber() const { return sequence_number_; }
  bool IsRTX() const { return is_rtx_; }
  // Whether the payload is a reference to the writer's buffer (not a copy).
  bool SharesPayload() const { return payload_.shared(); }
  // Gives an RTX copy the next number of the RTX stream, once per resend.
  void WriteRtxSeqNumIfNeed(rtp::SequenceGenerator& sequencer) {
    if (is_rtx_) rtx_sequence_number_ = sequencer.NextSequenceNumber();
  }

 private:
  friend class RTPBuffer;
  void Reset();

  // The stored header (an RTX copy's with the RTX SSRC and payload type and
  // without padding) and the media payload (an RTX copy's without the padding
  // that it drops).
  rtp::CompactHeader header_;
  rtp::PayloadRef payload_;
  base::TimePoint send_time_{};
  uint16_t sequence_number_ = 0;
  uint16_t rtx_sequence_number_ = 0;
  // RTX form: the payload's length with its prefix.
  uint16_t rtx_payload_size_ = 0;
  bool is_rtx_ = false;
  bool used_ = false;
};

// RTPBuffer is a ring of stored packets indexed by sequence number, which hands a
// packet out for resending only when its last send is neither too recent nor too
// old. Its slots grow on demand up to its size: a slot is taken over without
// growing when what it holds can no longer be resent (out of the ring's window
// or last sent longer ago than the largest delay), so a stream keeps about as
// many packets as it sends within that delay.
//
// Not synchronised: one history belongs to one connection's loop, where its
// packets are added and resent.
class RTPBuffer {
 public:
  RTPBuffer(uint16_t size, base::Duration delay_between_last_send, base::Duration max_delay_last_send,
            const base::Clock& clock);
  RTPBuffer(const RTPBuffer&) = delete;
  RTPBuffer& operator=(const RTPBuffer&) = delete;

  // Keeps the packet as sent, in RTX form when neither rtx_ssrc nor
  // rtx_payload_type is 0. With `shared` (the pooled buffer that holds the
  // payload, which its writer never changes again) the payload is referenced
  // instead of copied. A payload that cannot be kept is an error and nothing
  // is stored; a number already the newest keeps its first packet.
  base::Error Add(const rtp::Header& header, std::span<const uint8_t> payload, uint32_t rtx_ssrc,
                  uint8_t rtx_payload_type, const rtp::BufferRef* shared = nullptr);
  // The stored packet when it may be resent now (its send time restamped), or
  // nullptr. Valid until the next Add or Clear.
  StoredPacket* Get(uint16_t seq);
  void Clear();

  uint16_t size() const { return size_; }
  // Slots made so far (each the size of a StoredPacket).
  size_t capacity() const { return slots_.size(); }

 private:
  static constexpr size_t kInitialSlots = 16;
  StoredPacket& Slot(uint16_t seq) { return slots_[seq & (slots_.size() - 1)]; }
  bool InWindow(uint16_t seq) const { return static_cast<uint16_t>(highest_added_ - seq) < size_; }
  // Whether the packet held may still be asked for and resent.
  bool Live(const StoredPacket& p, base::TimePoint now) const;
  void Grow();

  std::vector<StoredPacket> slots_;
  const uint16_t size_;
  uint16_t highest_added_ = 0;
  bool started_ = false;
  const base::Duration delay_between_last_send_;
  const base::Duration max_delay_last_send_;
  const base::Clock& clock_;
};

// size must be a power of two from 1 to 32768.
base::Result<std::unique_ptr<RTPBuffer>> NewRTPBuffer(uint16_t size, base::Duration delay_between_last_send,
                                                      base::Duration max_delay_last_send, const base::Clock& clock);

}  // namespace rtpbuffer
