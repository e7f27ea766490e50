#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/buffer.h"
#include "rtp/errors.h"

namespace rtp {

inline constexpr size_t kHeaderFixedSize = 12;
inline constexpr size_t kMaxCSRCs = 15;
inline constexpr uint16_t kOneByteProfile = 0xBEDE;
// The two-byte profile is 0x100 followed by four "appbits"; any 0x100X is two-byte.
inline constexpr uint16_t kTwoByteProfile = 0x1000;
inline constexpr uint16_t kTwoByteProfileMask = 0xFFF0;
// A header record keeps its extensions inline; a received packet with more is
// dropped. Real senders use a handful of elements and well under 100 bytes.
inline constexpr size_t kMaxExtensions = 32;
inline constexpr size_t kMaxExtensionBytes = 1024;

inline bool IsOneByteProfile(uint16_t profile) { return profile == kOneByteProfile; }
inline bool IsTwoByteProfile(uint16_t profile) { return (profile & kTwoByteProfileMask) == kTwoByteProfile; }

// One header extension element. For a profile other than one- or two-byte the
// whole extension block is one element with id 0.
struct ExtensionElement {
  uint8_t id = 0;
  std::span<const uint8_t> payload;
};

// Calls f(ExtensionElement) for each element of an extension block (the bytes
// after the 4-byte profile/length word). Returns an error when an element runs
// past the block. Padding bytes are skipped; one-byte id 15 ends the block.
template <typename F>
base::Error ForEachExtensionElement(uint16_t profile, std::span<const uint8_t> block, F&& f);

// A bounds-checked, zero-copy view of one RTP packet. Parse checks every
// length against the datagram once, so the accessors never fail.
class PacketView {
 public:
  PacketView() = default;
  static base::Result<PacketView> Parse(std::span<const uint8_t> datagram);

  uint8_t version() const { return data_[0] >> 6; }
  bool padding() const { return (data_[0] & 0x20) != 0; }
  bool has_extension() const { return (data_[0] & 0x10) != 0; }
  size_t csrc_count() const { return data_[0] & 0x0F; }
  bool marker() const { return (data_[1] & 0x80) != 0; }
  uint8_t payload_type() const { return data_[1] & 0x7F; }
  uint16_t sequence_number() const;
  uint32_t timestamp() const;
  uint32_t ssrc() const;
  uint32_t csrc(size_t i) const;

  // 0 when the packet has no extension block.
  uint16_t extension_profile() const { return extension_profile_; }
  // The elements area of the extension block, without the profile/length word.
  std::span<const uint8_t> extension_block() const { return data_.subspan(ext_offset_, ext_size_); }
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  template <typename F>
  void ForEachExtension(F&& f) const {
    if (has_extension()) (void)ForEachExtensionElement(extension_profile_, extension_block(), f);
  }

  size_t header_size() const { return header_size_; }
  // Payload without padding.
  std::span<const uint8_t> payload() const { return data_.subspan(header_size_, payload_size_); }
  size_t payload_offset() const { return header_size_; }
  // Padding bytes at the end, including the count byte; 0 without padding.
  uint8_t padding_size() const { return padding_size_; }
  std::span<const uint8_t> bytes() const { return data_; }

 protected:
  std::span<const uint8_t> data_;
  uint32_t header_size_ = 0;
  uint32_t payload_size_ = 0;
  uint32_t ext_offset_ = 0;
  uint32_t ext_size_ = 0;
  uint16_t extension_profile_ = 0;
  uint8_t padding_size_ = 0;
};

// A view over a writable datagram that also rewrites fields in place, for
// code that forwards a packet it owns without re-marshalling it.
class MutablePacketView : public PacketView {
 public:
  MutablePacketView() = default;
  static base::Result<MutablePacketView> Parse(std::span<uint8_t> datagram);

  void SetMarker(bool m);
  void SetPayloadType(uint8_t pt);
  void SetSequenceNumber(uint16_t seq);
  void SetTimestamp(uint32_t ts);
  void SetSSRC(uint32_t ssrc);
  // Overwrites an element's payload with one of the same length.
  base::Error RewriteExtension(uint8_t id, std::span<const uint8_t> value);
  std::span<uint8_t> mutable_payload() const { return {mutable_data_ + header_size_, payload_size_}; }

 private:
  uint8_t* mutable_data_ = nullptr;
};

// The parsed RTP header as a value record: fixed fields, CSRCs and header
// extensions, all stored inline so that copying it allocates nothing.
class Header {
 public:
  Header() = default;
  Header(const Header& o) { CopyFrom(o); }
  Header& operator=(const Header& o) {
    if (this != &o) CopyFrom(o);
    return *this;
  }

  uint8_t version = 2;
  bool padding = false;
  // Bytes of padding written after the payload (the last holds the count).
  // With `padding` set and 0 here, the payload is taken to end in its padding.
  uint8_t padding_size = 0;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t extension_profile = 0;

  std::span<const uint32_t> csrc() const { return {csrc_.data(), csrc_count_}; }
  base::Error SetCSRCs(std::span<const uint32_t> csrcs);

  // Fills the record from a parsed view; the extension payloads are copied.
  base::Error FromView(const PacketView& view);
  // Parses the header of a datagram; returns the header size.
  base::Result<size_t> Unmarshal(std::span<const uint8_t> datagram);

  // Serialised header size: 12 bytes, 4 per CSRC and, with the extension
  // flag, the extension block rounded up to 4 bytes.
  size_t MarshalSize() const;
  // Writes the header; returns the bytes written.
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;

  size_t extension_count() const { return ext_count_; }
  ExtensionElement extension_at(size_t i) const;
  std::optional<std::span<const uint8_t>> GetExtension(uint8_t id) const;
  // Sets or replaces an element. A header without extensions switches to the
  // one-byte profile when the id and size allow, else to the two-byte profile.
  base::Error SetExtension(uint8_t id, std::span<const uint8_t> payload);
  base::Error DelExtension(uint8_t id);
  // Removes every element (extension flag off, profile 0).
  void ClearExtensions();
  // Removes every element whose id is not listed; with none left the
  // extension block goes too.
  void RetainExtensions(std::span<const uint8_t> keep_ids);

 private:
  struct Entry {
    uint8_t id;
    uint16_t size;  // above 255 only for the raw block of other profiles
    uint16_t offset;
  };
  void CopyFrom(const Header& o);
  base::Error AppendExtension(uint8_t id, std::span<const uint8_t> payload);
  void EraseEntry(size_t i);
  size_t ElementsSize() const;

  // Only the first csrc_count_, ext_count_ and ext_used_ entries are ever
  // read, so the arrays are left uninitialised: zeroing 1 KiB per header copy
  // would cost more than the rest of the copy.
  std::array<uint32_t, kMaxCSRCs> csrc_;
  uint8_t csrc_count_ = 0;
  uint8_t ext_count_ = 0;
  uint16_t ext_used_ = 0;
  std::array<Entry, kMaxExtensions> ext_;
  std::array<uint8_t, kMaxExtensionBytes> ext_bytes_;
};

// A header with its payload. The payload usually points into a pooled buffer
// that `buffer` keeps alive; Clone shares it, so a per-subscriber copy costs
// only the header.
class Packet {
 public:
  Header header;
  std::span<const uint8_t> payload;
  BufferRef buffer;

  // Parses `size` bytes at `offset` of a pooled buffer without copying.
  static base::Result<Packet> Parse(BufferRef buf, size_t offset, size_t size);
  // Copies a datagram into a buffer of the pool and parses it.
  static base::Result<Packet> ParseCopy(std::span<const uint8_t> datagram,
                                        BufferPool& pool = BufferPool::Default());

  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;

  // Writes the header straight in front of the payload inside the packet's
  // own buffer, so the payload is not copied; the buffer's headroom takes a
  // header that grew (an added extension). The buffer must not be shared:
  // a clone reading it would see the bytes change. Returns the datagram.
  base::Result<std::span<const uint8_t>> MarshalInPlace();

  // A copy of the header that shares the payload.
  Packet Clone() const { return *this; }
  // A copy that owns its payload in a new buffer of the pool.
  base::Result<Packet> DeepCopy(BufferPool& pool = BufferPool::Default()) const;
};

// The datagram of a header and its payload, followed by the header's padding
// (padding_size bytes, the last holding the count) when it has any.
size_t MarshalSize(const Header& header, std::span<const uint8_t> payload);
base::Result<size_t> MarshalTo(const Header& header, std::span<const uint8_t> payload, std::span<uint8_t> out);

// True for a packet that carries only padding.
inline bool IsPaddingOnly(const Header& h, std::span<const uint8_t> payload) { return h.padding && payload.empty(); }

// The payload without trailing padding when the header says the payload holds
// it (padding flag set, padding_size 0): the last byte gives its length.
base::Result<std::span<const uint8_t>> PayloadWithoutPadding(const Header& h, std::span<const uint8_t> payload);

// Writes the RFC 4588 retransmission form of a media packet into out: the
// media header with SSRC, payload type and sequence number replaced and the
// padding dropped, then the original sequence number, then the payload.
base::Result<size_t> MarshalRtxTo(const Header& media, std::span<const uint8_t> payload, uint32_t rtx_ssrc,
                                  uint8_t rtx_payload_type, uint16_t rtx_sequence_number, std::span<uint8_t> out);
size_t RtxMarshalSize(const Header& media, std::span<const uint8_t> payload);
// The same as a packet in a new pooled buffer.
base::Result<Packet> WrapRtx(const Packet& media, uint32_t rtx_ssrc, uint8_t rtx_payload_type,
                             uint16_t rtx_sequence_number, BufferPool& pool = BufferPool::Default());
// Restores the media packet from an RTX packet; the payload is shared.
base::Result<Packet> UnwrapRtx(const Packet& rtx, uint32_t media_ssrc, uint8_t media_payload_type);

// Removes, in place, every header extension element whose id is not listed,
// moving the payload up; returns the new datagram size. With no element left
// the extension block and the X bit go.
base::Result<size_t> StripExtensions(std::span<uint8_t> datagram, size_t size, std::span<const uint8_t> keep_ids);

// Hands out consecutive 16-bit sequence numbers; safe from several threads.
class SequenceGenerator {
 public:
  // The first NextSequenceNumber returns `first`.
  explicit SequenceGenerator(uint16_t first) : next_(first) {}
  uint16_t NextSequenceNumber() { return static_cast<uint16_t>(next_.fetch_add(1, std::memory_order_relaxed)); }
  // How many times the numbers handed out so far wrapped past 65535.
  uint64_t RollOverCount() const {
    uint64_t n = next_.load(std::memory_order_relaxed);
    return n == 0 ? 0 : (n - 1) >> 16;
  }

 private:
  std::atomic<uint64_t> next_;
};

// ---- template implementation ----

template <typename F>
base::Error ForEachExtensionElement(uint16_t profile, std::span<const uint8_t> block, F&& f) {
  const size_t n = block.size();
  size_t i = 0;
  if (IsOneByteProfile(profile)) {
    while (i < n) {
      const uint8_t b = block[i];
      if (b == 0) {
        ++i;
        continue;
      }
      const uint8_t id = b >> 4;
      if (id == 15) break;
      const size_t len = (b & 0x0F) + 1u;
      if (i + 1 + len > n) return ErrExtensionElementTruncated();
      f(ExtensionElement{id, block.subspan(i + 1, len)});
      i += 1 + len;
    }
    return {};
  }
  if (IsTwoByteProfile(profile)) {
    while (i < n) {
      const uint8_t id = block[i];
      if (id == 0) {
        ++i;
        continue;
      }
      if (i + 2 > n) return ErrExtensionElementTruncated();
      const size_t len = block[i + 1];
      if (i + 2 + len > n) return ErrExtensionElementTruncated();
      f(ExtensionElement{id, block.subspan(i + 2, len)});
      i += 2 + len;
    }
    return {};
  }
  f(ExtensionElement{0, block});
  return {};
}

}  // namespace rtp
