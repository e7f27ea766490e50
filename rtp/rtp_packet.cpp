/*
 * Parses, edits and writes RTP packets. PacketView::Parse checks the lengths once and keeps
 * offsets, Header::FromView copies the fields and extension elements into an inline record, and
 * Packet pairs that record with a payload span in a pooled buffer. Marshalling goes the other way:
 * the payload is put in place first, then the header in front of it, and the RTX functions patch a
 * few header fields afterwards. Within a Header, element bytes lie back to back in ext_bytes_ in
 * the order of ext_, and appending, resizing and erasing all depend on that. MutablePacketView and
 * StripExtensions skip the record and edit the datagram itself.
 */
#include "rtp/rtp_packet.h"

#include <algorithm>
#include <cstring>

#include "rtp/bytes.h"

namespace rtp {

namespace {

// Extension blocks are measured in 32-bit words, so 5 becomes 8 while 8 stays 8.
size_t Round4(size_t n) { return (n + 3) & ~size_t{3}; }

bool Contains(std::span<const uint8_t> ids, uint8_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---- PacketView ----

base::Result<PacketView> PacketView::Parse(std::span<const uint8_t> d) {
  if (d.size() < kHeaderFixedSize) return ErrHeaderSizeInsufficient();
  // Oversized input gets the same error as short input, and the offsets stored below fit easily in
  // 32 bits.
  if (d.size() > 0xFFFF) return ErrHeaderSizeInsufficient();
  if ((d[0] >> 6) != 2) return ErrBadVersion();
  PacketView v;
  v.data_ = d;
  // The low four bits count the CSRCs at 4 bytes each, so three of them put the next field at
  // offset 24.
  size_t off = kHeaderFixedSize + 4 * (d[0] & 0x0F);
  if (off > d.size()) return ErrHeaderSizeInsufficient();
  if (d[0] & 0x10) {
    if (off + 4 > d.size()) return ErrHeaderSizeInsufficientForExtension();
    v.extension_profile_ = bytes::Load16(&d[off]);
    // The length field counts words after the profile/length word: 2 means 8 bytes, and 0 is a
    // valid empty block.
    const size_t len = 4 * size_t{bytes::Load16(&d[off + 2])};
    if (off + 4 + len > d.size()) return ErrHeaderSizeInsufficientForExtension();
    v.ext_offset_ = static_cast<uint32_t>(off + 4);
    v.ext_size_ = static_cast<uint32_t>(len);
    // A walk with an empty callback, run only for its error. ForEachExtension discards that error
    // later, so a truncated element has to be rejected here.
    if (auto err = ForEachExtensionElement(v.extension_profile_, d.subspan(off + 4, len), [](const ExtensionElement&) {}))
      return err;
    off += 4 + len;
  }
  size_t end = d.size();
  if (d[0] & 0x20) {
    // Without this check a packet with no bytes after its header would take a header byte for the
    // padding count.
    if (end == off) return ErrInvalidPadding();
    const uint8_t pad = d[end - 1];
    // The count includes its own byte, so 0 is invalid. A count equal to everything after the
    // header is accepted and leaves an empty payload.
    if (pad == 0 || pad > end - off) return ErrInvalidPadding();
    v.padding_size_ = pad;
    end -= pad;
  }
  v.header_size_ = static_cast<uint32_t>(off);
  v.payload_size_ = static_cast<uint32_t>(end - off);
  return v;
}

// These accessors read fixed offsets without a check, so they need a view that came from a
// successful Parse; a default-constructed view has no bytes.
uint16_t PacketView::sequence_number() const { return bytes::Load16(&data_[2]); }
uint32_t PacketView::timestamp() const { return bytes::Load32(&data_[4]); }
uint32_t PacketView::ssrc() const { return bytes::Load32(&data_[8]); }
// An index past the count gives 0 instead of reading into the extension block or payload.
uint32_t PacketView::csrc(size_t i) const { return i < csrc_count() ? bytes::Load32(&data_[12 + 4 * i]) : 0; }

std::optional<std::span<const uint8_t>> PacketView::GetExtension(uint8_t id) const {
  std::optional<std::span<const uint8_t>> found;
  // The walk cannot be stopped early, so the test on found makes the first element win when an id
  // is repeated.
  ForEachExtension([&](const ExtensionElement& e) {
    if (!found && e.id == id) found = e.payload;
  });
  return found;
}

// ---- MutablePacketView ----

base::Result<MutablePacketView> MutablePacketView::Parse(std::span<uint8_t> datagram) {
  auto v = PacketView::Parse(datagram);
  if (!v.ok()) return v.error();
  MutablePacketView m;
  // Assigning the base part takes over the checked offsets. The pointer set next refers to the
  // same bytes, so a setter's change shows at once through the inherited accessors.
  static_cast<PacketView&>(m) = *v;
  m.mutable_data_ = datagram.data();
  return m;
}

void MutablePacketView::SetMarker(bool m) {
  // The marker shares this byte with the 7-bit payload type, so each of the two setters masks in
  // the other's bits unchanged.
  mutable_data_[1] = static_cast<uint8_t>((mutable_data_[1] & 0x7F) | (m ? 0x80 : 0));
}
void MutablePacketView::SetPayloadType(uint8_t pt) {
  mutable_data_[1] = static_cast<uint8_t>((mutable_data_[1] & 0x80) | (pt & 0x7F));
}
void MutablePacketView::SetSequenceNumber(uint16_t seq) { bytes::Store16(mutable_data_ + 2, seq); }
void MutablePacketView::SetTimestamp(uint32_t ts) { bytes::Store32(mutable_data_ + 4, ts); }
void MutablePacketView::SetSSRC(uint32_t ssrc) { bytes::Store32(mutable_data_ + 8, ssrc); }

base::Error MutablePacketView::RewriteExtension(uint8_t id, std::span<const uint8_t> value) {
  auto e = GetExtension(id);
  if (!e) return ErrExtensionNotFound();
  // An equal length keeps the element's length field, the block length and the view's stored
  // offsets valid.
  if (e->size() != value.size()) return ErrExtensionSizeChanged();
  // GetExtension returns a read-only span, so its distance from the start of the datagram is
  // applied to the writable pointer.
  if (!value.empty()) std::memcpy(mutable_data_ + (e->data() - data_.data()), value.data(), value.size());
  return {};
}

// ---- Header ----

void Header::CopyFrom(const Header& o) {
  // Copy construction and assignment both come here, so a member added to Header must be added to
  // this list or copies will lose it.
  version = o.version;
  padding = o.padding;
  padding_size = o.padding_size;
  extension = o.extension;
  marker = o.marker;
  payload_type = o.payload_type;
  sequence_number = o.sequence_number;
  timestamp = o.timestamp;
  ssrc = o.ssrc;
  extension_profile = o.extension_profile;
  csrc_count_ = o.csrc_count_;
  // Only the filled front of each array is copied, since the rest may never have been initialised.
  std::copy_n(o.csrc_.begin(), o.csrc_count_, csrc_.begin());
  ext_count_ = o.ext_count_;
  ext_used_ = o.ext_used_;
  std::copy_n(o.ext_.begin(), o.ext_count_, ext_.begin());
  std::copy_n(o.ext_bytes_.begin(), o.ext_used_, ext_bytes_.begin());
}

base::Error Header::SetCSRCs(std::span<const uint32_t> csrcs) {
  // Checked before the copy, so a refused list leaves the old one in place. The count also has to
  // fit the four bits it gets in the first header byte.
  if (csrcs.size() > kMaxCSRCs) return ErrTooManyCSRCs();
  std::copy(csrcs.begin(), csrcs.end(), csrc_.begin());
  csrc_count_ = static_cast<uint8_t>(csrcs.size());
  return {};
}

base::Error Header::FromView(const PacketView& v) {
  version = v.version();
  padding = v.padding();
  padding_size = v.padding_size();
  extension = v.has_extension();
  marker = v.marker();
  payload_type = v.payload_type();
  sequence_number = v.sequence_number();
  timestamp = v.timestamp();
  ssrc = v.ssrc();
  csrc_count_ = static_cast<uint8_t>(v.csrc_count());
  for (size_t i = 0; i < csrc_count_; ++i) csrc_[i] = v.csrc(i);
  extension_profile = v.extension_profile();
  // Resetting both counters drops elements left from an earlier use of this record.
  ext_count_ = 0;
  ext_used_ = 0;
  base::Error err;
  v.ForEachExtension([&](const ExtensionElement& e) {
    // The first error is kept and later elements are passed over. After an error the fixed fields
    // are set and the elements that fitted remain, so the record is only partly filled.
    if (!err) err = AppendExtension(e.id, e.payload);
  });
  return err;
}

base::Result<size_t> Header::Unmarshal(std::span<const uint8_t> datagram) {
  // The whole datagram is validated, so bad padding fails here too, although only the header is
  // kept.
  auto v = PacketView::Parse(datagram);
  if (!v.ok()) return v.error();
  if (auto err = FromView(*v)) return err;
  return v->header_size();
}

size_t Header::ElementsSize() const {
  // Bytes in front of each element: one for the one-byte form, two for the two-byte form, none for
  // a raw block. Two one-byte elements of 3 and 1 bytes come to 6, which MarshalSize rounds up to
  // 8.
  size_t per = IsOneByteProfile(extension_profile) ? 1 : IsTwoByteProfile(extension_profile) ? 2 : 0;
  return ext_used_ + per * ext_count_;
}

size_t Header::MarshalSize() const {
  size_t n = kHeaderFixedSize + 4 * size_t{csrc_count_};
  // The 4 is the profile/length word, which is written even when the block has no elements.
  if (extension) n += 4 + Round4(ElementsSize());
  return n;
}

base::Result<size_t> Header::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  if (out.size() < n) return ErrShortBuffer();
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>((version << 6) | (padding ? 0x20 : 0) | (extension ? 0x10 : 0) | csrc_count_);
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
  bytes::Store16(p + 2, sequence_number);
  bytes::Store32(p + 4, timestamp);
  bytes::Store32(p + 8, ssrc);
  size_t off = kHeaderFixedSize;
  for (size_t i = 0; i < csrc_count_; ++i, off += 4) bytes::Store32(p + off, csrc_[i]);
  if (!extension) return n;
  const size_t elements = ElementsSize();
  const size_t padded = Round4(elements);
  bytes::Store16(p + off, extension_profile);
  // The length is in words and counts the zero fill: 6 bytes of elements are padded to 8 and
  // stored as 2.
  bytes::Store16(p + off + 2, static_cast<uint16_t>(padded / 4));
  off += 4;
  const bool one = IsOneByteProfile(extension_profile);
  const bool two = IsTwoByteProfile(extension_profile);
  for (size_t i = 0; i < ext_count_; ++i) {
    const Entry& e = ext_[i];
    if (one) {
      // The length is stored minus one, so sizes 1 to 16 fit in four bits and a 16-byte payload is
      // stored as 15.
      p[off++] = static_cast<uint8_t>((e.id << 4) | ((e.size - 1) & 0x0F));
    } else if (two) {
      p[off++] = e.id;
      p[off++] = static_cast<uint8_t>(e.size);
    }
    std::memcpy(p + off, ext_bytes_.data() + e.offset, e.size);
    off += e.size;
  }
  // Zero bytes between elements are read as padding, so the fill adds no element when the block is
  // parsed again.
  std::memset(p + off, 0, padded - elements);
  return n;
}

ExtensionElement Header::extension_at(size_t i) const {
  if (i >= ext_count_) return {};
  // The span points into this header's own storage, so a later extension edit can move or
  // overwrite the bytes under it.
  return {ext_[i].id, std::span<const uint8_t>(ext_bytes_.data() + ext_[i].offset, ext_[i].size)};
}

std::optional<std::span<const uint8_t>> Header::GetExtension(uint8_t id) const {
  // The flag decides: with it off, elements still stored in the record are not found.
  if (!extension) return std::nullopt;
  for (size_t i = 0; i < ext_count_; ++i) {
    if (ext_[i].id == id) return std::span<const uint8_t>(ext_bytes_.data() + ext_[i].offset, ext_[i].size);
  }
  return std::nullopt;
}

base::Error Header::AppendExtension(uint8_t id, std::span<const uint8_t> payload) {
  // Both limits are tested before anything is written, so a refusal leaves the record unchanged.
  // Repeated ids are not looked for here: FromView keeps them as separate entries, while
  // SetExtension searches before it appends.
  if (ext_count_ >= kMaxExtensions) return ErrTooManyExtensions();
  if (ext_used_ + payload.size() > kMaxExtensionBytes) return ErrExtensionsTooLarge();
  ext_[ext_count_++] = Entry{id, static_cast<uint16_t>(payload.size()), ext_used_};
  if (!payload.empty()) std::memcpy(ext_bytes_.data() + ext_used_, payload.data(), payload.size());
  ext_used_ = static_cast<uint16_t>(ext_used_ + payload.size());
  return {};
}

void Header::EraseEntry(size_t i) {
  // Taken by value, because the loop below overwrites slot i while the removed size is still
  // needed.
  const Entry e = ext_[i];
  const size_t tail = ext_used_ - (e.offset + e.size);
  // With sizes 3, 5 and 2 at offsets 0, 3 and 8, erasing the second moves the last 2 bytes to
  // offset 3, and the third entry's offset drops from 8 to 3.
  std::memmove(ext_bytes_.data() + e.offset, ext_bytes_.data() + e.offset + e.size, tail);
  ext_used_ = static_cast<uint16_t>(ext_used_ - e.size);
  // Entries are kept in wire order, so only those after i move.
  for (size_t j = i + 1; j < ext_count_; ++j) {
    ext_[j - 1] = ext_[j];
    ext_[j - 1].offset = static_cast<uint16_t>(ext_[j - 1].offset - e.size);
  }
  --ext_count_;
}

base::Error Header::SetExtension(uint8_t id, std::span<const uint8_t> payload) {
  // Fresh means the extension flag is off, or the block is empty under a profile that is neither
  // form. An empty one-byte or two-byte block keeps its profile.
  const bool fresh = !extension || (ext_count_ == 0 && !IsOneByteProfile(extension_profile) &&
                                    !IsTwoByteProfile(extension_profile));
  if (fresh) {
    // A header that carries no usable block picks the smallest form.
    uint16_t profile = (id >= 1 && id <= 14 && !payload.empty() && payload.size() <= 16) ? kOneByteProfile
                                                                                          : kTwoByteProfile;
    // These checks come before any field changes, so a refusal leaves the header as it was. Id 15
    // or a 20-byte payload leads here, as the one-byte form can hold neither.
    if (profile == kTwoByteProfile) {
      if (id == 0) return ErrTwoByteExtensionID();
      if (payload.size() > 255) return ErrTwoByteExtensionSize();
    }
    extension = true;
    extension_profile = profile;
    ext_count_ = 0;
    ext_used_ = 0;
  } else if (IsOneByteProfile(extension_profile)) {
    // An existing block is not converted: a 20-byte payload is an error in a one-byte block, even
    // though a fresh header would have taken the two-byte form.
    if (id < 1 || id > 14) return ErrOneByteExtensionID();
    if (payload.empty() || payload.size() > 16) return ErrOneByteExtensionSize();
  } else if (IsTwoByteProfile(extension_profile)) {
    if (id == 0) return ErrTwoByteExtensionID();
    if (payload.size() > 255) return ErrTwoByteExtensionSize();
  } else {
    return ErrExtensionProfileNotSupported();
  }
  for (size_t i = 0; i < ext_count_; ++i) {
    if (ext_[i].id != id) continue;
    Entry& e = ext_[i];
    if (e.size == payload.size()) {
      if (!payload.empty()) std::memcpy(ext_bytes_.data() + e.offset, payload.data(), payload.size());
      return {};
    }
    // Resize in place so that the element keeps its position on the wire.
    if (ext_used_ - e.size + payload.size() > kMaxExtensionBytes) return ErrExtensionsTooLarge();
    const size_t old_end = e.offset + e.size;
    const size_t new_end = e.offset + payload.size();
    // The tail must move before the new payload is written, or a longer payload would overwrite
    // the next element. Growing the middle of sizes 3, 5 and 2 to 7 moves the last 2 bytes from
    // offset 8 to 10 and raises ext_used_ from 10 to 12.
    std::memmove(ext_bytes_.data() + new_end, ext_bytes_.data() + old_end, ext_used_ - old_end);
    const int delta = static_cast<int>(payload.size()) - static_cast<int>(e.size);
    for (size_t j = i + 1; j < ext_count_; ++j) ext_[j].offset = static_cast<uint16_t>(ext_[j].offset + delta);
    if (!payload.empty()) std::memcpy(ext_bytes_.data() + e.offset, payload.data(), payload.size());
    e.size = static_cast<uint16_t>(payload.size());
    ext_used_ = static_cast<uint16_t>(ext_used_ + delta);
    return {};
  }
  return AppendExtension(id, payload);
}

base::Error Header::DelExtension(uint8_t id) {
  if (!extension) return ErrExtensionsDisabled();
  for (size_t i = 0; i < ext_count_; ++i) {
    if (ext_[i].id == id) {
      // Only the first match goes. The flag and profile stay even when no element is left, so the
      // header then still writes an empty 4-byte block, unlike after RetainExtensions.
      EraseEntry(i);
      return {};
    }
  }
  return ErrExtensionNotFound();
}

void Header::ClearExtensions() {
  extension = false;
  extension_profile = 0;
  ext_count_ = 0;
  ext_used_ = 0;
}

void Header::RetainExtensions(std::span<const uint8_t> keep_ids) {
  if (!extension) return;
  // Runs backwards because EraseEntry shifts later entries down; a forward walk would skip the
  // entry after each removal.
  for (size_t i = ext_count_; i-- > 0;) {
    if (!Contains(keep_ids, ext_[i].id)) EraseEntry(i);
  }
  if (ext_count_ == 0) ClearExtensions();
}

// ---- Packet ----

base::Result<Packet> Packet::Parse(BufferRef buf, size_t offset, size_t size) {
  // Comparing size with the remaining room avoids the sum offset + size, which could wrap.
  if (!buf || offset > BufferRef::capacity() || size > BufferRef::capacity() - offset) return ErrShortBuffer();
  auto v = PacketView::Parse(std::span<const uint8_t>(buf.data() + offset, size));
  if (!v.ok()) return v.error();
  Packet p;
  if (auto err = p.header.FromView(*v)) return err;
  p.payload = v->payload();
  // The payload span already points into this buffer, and holding the reference keeps those bytes
  // alive for the packet.
  p.buffer = std::move(buf);
  return p;
}

base::Result<Packet> Packet::ParseCopy(std::span<const uint8_t> datagram, BufferPool& pool) {
  // The datagram is placed after the headroom, which leaves MarshalInPlace space for a header that
  // grows.
  if (datagram.size() > BufferRef::capacity() - kPacketHeadroom) return ErrPayloadTooLarge();
  BufferRef buf = pool.Acquire();
  if (!datagram.empty()) std::memcpy(buf.data() + kPacketHeadroom, datagram.data(), datagram.size());
  return Parse(std::move(buf), kPacketHeadroom, datagram.size());
}

size_t MarshalSize(const Header& header, std::span<const uint8_t> payload) {
  // padding_size counts only with the flag set. Padding held inside the payload is already part of
  // payload.size().
  return header.MarshalSize() + payload.size() + (header.padding ? header.padding_size : 0);
}

base::Result<size_t> MarshalTo(const Header& header, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t n = MarshalSize(header, payload);
  if (out.size() < n) return ErrShortBuffer();
  // A padding flag needs padding bytes somewhere: in padding_size or in the payload.
  if (header.padding && header.padding_size == 0 && payload.empty()) return ErrInvalidPadding();
  // The payload may sit in the same buffer (marshalling into headroom), so
  // move it before the header can overwrite it.
  const size_t hs = header.MarshalSize();
  if (!payload.empty()) std::memmove(out.data() + hs, payload.data(), payload.size());
  auto h = header.MarshalTo(out);
  if (!h.ok()) return h.error();
  size_t off = hs + payload.size();
  if (header.padding && header.padding_size > 0) {
    // A padding_size of 4 gives three zeros and then 4; a padding_size of 1 gives just the count
    // byte.
    std::memset(out.data() + off, 0, header.padding_size - 1u);
    out[off + header.padding_size - 1u] = header.padding_size;
    off += header.padding_size;
  }
  return off;
}

size_t Packet::MarshalSize() const { return rtp::MarshalSize(header, payload); }

base::Result<size_t> Packet::MarshalTo(std::span<uint8_t> out) const { return rtp::MarshalTo(header, payload, out); }

base::Result<std::span<const uint8_t>> Packet::MarshalInPlace() {
  if (!buffer) return ErrShortBuffer();
  if (buffer.use_count() > 1) return ErrBufferShared();
  uint8_t* begin = buffer.data();
  uint8_t* end = begin + BufferRef::capacity();
  // An empty payload may not point into the buffer; put it after the headroom.
  const uint8_t* pay = payload.empty() ? begin + kPacketHeadroom : payload.data();
  // A payload span that lies outside the packet's own buffer is refused, since the header has to
  // go directly in front of it.
  if (pay < begin || pay + payload.size() > end) return ErrShortBuffer();
  const size_t hs = header.MarshalSize();
  const size_t pad = header.padding ? header.padding_size : 0;
  // The header extends towards the front and the padding towards the back, so both gaps are
  // checked before the first byte is written.
  if (static_cast<size_t>(pay - begin) < hs || static_cast<size_t>(end - pay) < payload.size() + pad)
    return ErrShortBuffer();
  if (header.padding && pad == 0 && payload.empty()) return ErrInvalidPadding();
  // The payload stays put and the start of the datagram moves: a header that grows from 12 to 20
  // bytes starts 8 bytes earlier than before.
  uint8_t* start = const_cast<uint8_t*>(pay) - hs;
  auto h = header.MarshalTo(std::span<uint8_t>(start, hs));
  if (!h.ok()) return h.error();
  uint8_t* tail = start + hs + payload.size();
  if (pad > 0) {
    std::memset(tail, 0, pad - 1u);
    tail[pad - 1u] = static_cast<uint8_t>(pad);
  }
  return std::span<const uint8_t>(start, hs + payload.size() + pad);
}

base::Result<Packet> Packet::DeepCopy(BufferPool& pool) const {
  if (payload.size() > BufferRef::capacity() - kPacketHeadroom) return ErrPayloadTooLarge();
  Packet p;
  // The header is copied with its padding fields, so the copy marshals to the same bytes as the
  // original.
  p.header = header;
  p.buffer = pool.Acquire();
  if (!payload.empty()) std::memcpy(p.buffer.data() + kPacketHeadroom, payload.data(), payload.size());
  p.payload = std::span<const uint8_t>(p.buffer.data() + kPacketHeadroom, payload.size());
  return p;
}

// ---- RTX ----

base::Result<std::span<const uint8_t>> PayloadWithoutPadding(const Header& h, std::span<const uint8_t> payload) {
  // Nothing is cut without the flag, when padding_size shows that the padding lies outside the
  // payload, or when there is no last byte to read.
  if (!h.padding || h.padding_size != 0 || payload.empty()) return payload;
  const uint8_t n = payload.back();
  // A 5-byte payload ending in 2 keeps 3 bytes. A count equal to the whole size leaves an empty
  // payload, and a larger one is an error.
  if (n == 0 || n > payload.size()) return ErrInvalidPadding();
  return payload.first(payload.size() - n);
}

size_t RtxMarshalSize(const Header& media, std::span<const uint8_t> payload) {
  auto p = PayloadWithoutPadding(media, payload);
  // The 2 is for the original sequence number. With an invalid padding count the full payload is
  // counted, and MarshalRtxTo is the call that reports the error.
  return media.MarshalSize() + 2 + (p.ok() ? p->size() : payload.size());
}

base::Result<size_t> MarshalRtxTo(const Header& media, std::span<const uint8_t> payload, uint32_t rtx_ssrc,
                                  uint8_t rtx_payload_type, uint16_t rtx_sequence_number, std::span<uint8_t> out) {
  auto body = PayloadWithoutPadding(media, payload);
  if (!body.ok()) return body.error();
  const size_t hs = media.MarshalSize();
  const size_t n = hs + 2 + body->size();
  if (out.size() < n) return ErrShortBuffer();
  // The payload may share memory with out, so it moves to its final place before the header and
  // the original sequence number are written over the front.
  if (!body->empty()) std::memmove(out.data() + hs + 2, body->data(), body->size());
  // The media header is written whole and the differing fields are overwritten below, which saves
  // copying the record. Marker, timestamp, CSRCs and extensions pass through unchanged.
  auto h = media.MarshalTo(out);
  if (!h.ok()) return h.error();
  out[0] &= static_cast<uint8_t>(~0x20);  // the padding stays with the media packet
  out[1] = static_cast<uint8_t>((out[1] & 0x80) | (rtx_payload_type & 0x7F));
  bytes::Store16(&out[2], rtx_sequence_number);
  bytes::Store32(&out[8], rtx_ssrc);
  bytes::Store16(&out[hs], media.sequence_number);
  return n;
}

base::Result<Packet> WrapRtx(const Packet& media, uint32_t rtx_ssrc, uint8_t rtx_payload_type,
                             uint16_t rtx_sequence_number, BufferPool& pool) {
  BufferRef buf = pool.Acquire();
  auto n = MarshalRtxTo(media.header, media.payload, rtx_ssrc, rtx_payload_type, rtx_sequence_number,
                        buf.span().subspan(kPacketHeadroom));
  if (!n.ok()) return n.error();
  // Parsing the bytes just written fills in the header and points the payload into the new buffer;
  // that payload begins with the original sequence number.
  return Packet::Parse(std::move(buf), kPacketHeadroom, *n);
}

base::Result<Packet> UnwrapRtx(const Packet& rtx, uint32_t media_ssrc, uint8_t media_payload_type) {
  // Exactly 2 bytes is accepted and restores a media packet with an empty payload.
  if (rtx.payload.size() < 2) return ErrRtxPayloadTooShort();
  // The copy shares the buffer, so MarshalInPlace refuses the result while the RTX packet still
  // holds its reference.
  Packet p = rtx;
  p.header.sequence_number = bytes::Load16(rtx.payload.data());
  p.header.ssrc = media_ssrc;
  p.header.payload_type = media_payload_type;
  // Padding belonged to the retransmission, not to the media packet.
  p.header.padding = false;
  p.header.padding_size = 0;
  p.payload = rtx.payload.subspan(2);
  return p;
}

// ---- in-place stripping ----

base::Result<size_t> StripExtensions(std::span<uint8_t> datagram, size_t size, std::span<const uint8_t> keep_ids) {
  // The datagram span may be larger than the packet; only its first size bytes are parsed and
  // moved.
  if (size > datagram.size()) return ErrShortBuffer();
  auto v = PacketView::Parse(datagram.first(size));
  if (!v.ok()) return v.error();
  if (!v->has_extension()) return size;
  uint8_t* base = datagram.data();
  const size_t word = v->extension_block().data() - base - 4;  // profile/length word
  const size_t old_end = word + 4 + v->extension_block().size();
  const uint16_t profile = v->extension_profile();
  const size_t hdr = IsOneByteProfile(profile) ? 1 : IsTwoByteProfile(profile) ? 2 : 0;
  // Write position for the kept elements. If it never leaves this starting point, the whole block
  // is removed below.
  size_t w = word + 4;
  if (hdr == 0) {
    // A raw block counts as one element with id 0, so it is kept whole or dropped whole.
    if (Contains(keep_ids, 0)) return size;
  } else {
    v->ForEachExtension([&](const ExtensionElement& e) {
      if (!Contains(keep_ids, e.id)) return;
      const uint8_t* from = e.payload.data() - hdr;
      const size_t len = hdr + e.payload.size();
      // This compacts the block while the walk is still reading it. That works because w never
      // passes the start of the current element, so unread elements stay intact. Source and target
      // can overlap, hence memmove.
      std::memmove(base + w, from, len);
      w += len;
    });
  }
  size_t new_end;
  if (w == word + 4) {
    base[0] &= static_cast<uint8_t>(~0x10);
    new_end = word;
  } else {
    // If 5 bytes remain of a 12-byte block, three zeros fill it to 8, the length becomes 2 and the
    // rest moves up by 4. The old block is a whole number of words, so the fill cannot run past
    // its end.
    const size_t padded = Round4(w - (word + 4));
    std::memset(base + w, 0, word + 4 + padded - w);
    bytes::Store16(base + word + 2, static_cast<uint16_t>(padded / 4));
    new_end = word + 4 + padded;
  }
  // Carries the payload and any trailing padding, so the padding count stays the last byte of the
  // shorter datagram.
  std::memmove(base + new_end, base + old_end, size - old_end);
  return size - (old_end - new_end);
}

}  // namespace rtp
