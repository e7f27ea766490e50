/*
 * Keeps a header or payload in compact form. Store marshals the header inline or into a pooled
 * buffer, the setters patch those bytes in place, and Load parses them back and then restores the
 * version and padding fields. Assign refers to the caller's buffer when the payload lies inside
 * it, and copies otherwise.
 */
#include "rtp/stored_packet.h"

#include <cstring>

namespace rtp {

void CompactHeader::Store(const Header& h, BufferPool& pool) {
  const size_t n = h.MarshalSize();
  big_.Reset();
  std::span<uint8_t> out;
  if (n <= kInlineSize) {
    out = {inline_.data(), n};
  } else {
    big_ = pool.Acquire();
    out = big_.span().first(n);
  }
  (void)h.MarshalTo(out);
  // Bits 0 to 4, the extension flag and CSRC count, survive: 0xB0 becomes 0x90.
  out[0] = static_cast<uint8_t>((out[0] & 0x1F) | 0x80);
  size_ = static_cast<uint16_t>(n);
  version_ = h.version;
  padding_ = h.padding;
  padding_size_ = h.padding_size;
}

Header CompactHeader::Load() const {
  Header h;
  if (size_ != 0) (void)h.Unmarshal({data(), size_});
  h.version = version_;
  h.padding = padding_;
  h.padding_size = padding_size_;
  return h;
}

void CompactHeader::SetSSRC(uint32_t ssrc) {
  // After Reset the size is 0, so there are no SSRC bytes to patch.
  if (size_ < 12) return;
  uint8_t* p = data();
  p[8] = static_cast<uint8_t>(ssrc >> 24);
  p[9] = static_cast<uint8_t>(ssrc >> 16);
  p[10] = static_cast<uint8_t>(ssrc >> 8);
  p[11] = static_cast<uint8_t>(ssrc);
}

void CompactHeader::SetPayloadType(uint8_t payload_type) {
  if (size_ < 12) return;
  uint8_t* p = data();
  // The top bit is the RTP marker and must survive the change.
  p[1] = static_cast<uint8_t>((p[1] & 0x80) | (payload_type & 0x7F));
}

void CompactHeader::Reset() {
  big_.Reset();
  size_ = 0;
}

bool PayloadRef::Assign(std::span<const uint8_t> payload, const BufferRef* shared, BufferPool& pool) {
  Reset();
  if (payload.size() > kMaxDatagramSize) return false;
  size_ = static_cast<uint16_t>(payload.size());
  if (payload.empty()) return true;
  // A payload only partly inside the shared buffer is copied.
  if (shared != nullptr && *shared && payload.data() >= shared->data() &&
      payload.data() + payload.size() <= shared->data() + BufferRef::capacity()) {
    ref_ = *shared;
    data_ = payload.data();
    shared_ = true;
    return true;
  }
  ref_ = pool.Acquire();
  std::memcpy(ref_.data(), payload.data(), payload.size());
  data_ = ref_.data();
  return true;
}

void PayloadRef::Reset() {
  ref_.Reset();
  data_ = nullptr;
  size_ = 0;
  shared_ = false;
}

}  // namespace rtp
