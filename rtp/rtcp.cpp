/*
 * Converts RTCP compounds between datagram bytes and typed packets. On reading,
 * CompoundView::Parse checks the framing of the whole datagram first; UnmarshalInto then walks the
 * packet views, and UnmarshalPacketInto chooses a decoder by packet type and, for feedback, by the
 * format number in the count field. Packets without a decoder are kept as raw bytes. On writing,
 * the MarshalTo methods settle limits, size and buffer space before they touch the output, so an
 * error from one of them leaves its part of the buffer unwritten. MarshalSize and MarshalTo must
 * agree on every padding byte.
 */
#include "rtp/rtcp.h"

#include <algorithm>
#include <cstring>

#include "rtp/bytes.h"
#include "rtp/errors.h"

namespace rtp::rtcp {

namespace {

// SSRC, fraction lost, 24-bit total and four 32-bit fields: 4 + 1 + 3 + 16 = 24. ReadReport and
// WriteReport do not check bounds, so callers make sure of this much room per block.
constexpr size_t kReportBlockSize = 24;
// The count has five bits in the first header byte. WriteHeader masks it, so 32 would go out as 0;
// writers refuse larger lists first.
constexpr size_t kMaxCount = 31;

// RTCP lengths are in 32-bit words. 5 becomes (5 + 3) & ~3 = 8, while 0 and 8 stay as they are.
size_t Round4(size_t n) { return (n + 3) & ~size_t{3}; }

void ReadReport(const uint8_t* p, ReceptionReport& r) {
  r.ssrc = bytes::Load32(p);
  r.fraction_lost = p[4];
  // The cumulative loss is signed, because duplicates can bring it below zero: the bytes FF FF FE
  // read as -2.
  r.total_lost = bytes::SignExtend24(bytes::Load24(p + 5));
  r.last_sequence_number = bytes::Load32(p + 8);
  r.jitter = bytes::Load32(p + 12);
  r.last_sender_report = bytes::Load32(p + 16);
  r.delay = bytes::Load32(p + 20);
}

void WriteReport(uint8_t* p, const ReceptionReport& r) {
  bytes::Store32(p, r.ssrc);
  p[4] = r.fraction_lost;
  // Clamp to the 24-bit signed range instead of wrapping into a wrong sign.
  int32_t lost = r.total_lost;
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  // A loss of -1 is 0xFFFFFFFF here and is stored as 0xFFFFFF, which ReadReport extends back to
  // -1.
  bytes::Store24(p + 5, static_cast<uint32_t>(lost) & 0xFFFFFF);
  bytes::Store32(p + 8, r.last_sequence_number);
  bytes::Store32(p + 12, r.jitter);
  bytes::Store32(p + 16, r.last_sender_report);
  bytes::Store32(p + 20, r.delay);
}

// Writes the report blocks from off, then the profile extensions padded to
// the end n of the packet.
void WriteReportsAndExtensions(uint8_t* p, size_t off, size_t n, const std::vector<ReceptionReport>& reports,
                               const std::vector<uint8_t>& ext) {
  for (const auto& r : reports) {
    WriteReport(p + off, r);
    off += kReportBlockSize;
  }
  // Clearing the tail first keeps old buffer content out of the fill bytes. With 5 extension bytes
  // n - off is 8, and the last 3 stay zero.
  std::memset(p + off, 0, n - off);
  // An empty vector may give a null data(), which memcpy must not receive even for zero bytes.
  if (!ext.empty()) std::memcpy(p + off, ext.data(), ext.size());
}

// A default base::Error means success. A larger buffer is accepted; the writers fill only its
// first n bytes.
base::Error CheckWrite(std::span<uint8_t> out, size_t n) { return out.size() < n ? ErrShortBuffer() : base::Error(); }

// Reads as many blocks as the header count announces, starting at off, and keeps the rest of the
// body as profile extensions. The caller has already checked that the body holds off bytes.
base::Error ReadReports(const PacketView& p, size_t off, std::vector<ReceptionReport>& reports,
                        std::vector<uint8_t>& ext) {
  const auto b = p.body;
  const size_t rc = p.header.count;
  // The count comes from the wire, so it is compared with the body before it sizes the vector or
  // drives the loop.
  if (off + rc * kReportBlockSize > b.size()) return ErrRtcpTooManyReports();
  reports.resize(rc);
  for (size_t i = 0; i < rc; ++i) ReadReport(&b[off + i * kReportBlockSize], reports[i]);
  off += rc * kReportBlockSize;
  // Padding is already cut from the body, so this takes extension bytes only, and clears ext when
  // the blocks fill the body.
  ext.assign(b.begin() + static_cast<std::ptrdiff_t>(off), b.end());
  return {};
}

}  // namespace

// size is the whole packet in bytes and must be a multiple of four from 4 to 262144. The field
// holds the number of words minus one, so 28 bytes are stored as 6.
void WriteHeader(uint8_t* out, bool padding, uint8_t count, uint8_t type, size_t size) {
  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  out[1] = type;
  bytes::Store16(out + 2, static_cast<uint16_t>(size / 4 - 1));
}

// ---- compound framing ----

base::Result<PacketView> ParsePacketView(std::span<const uint8_t> d) {
  if (d.size() < kHeaderLength) return ErrRtcpPacketTooShort();
  if ((d[0] >> 6) != 2) return ErrRtcpBadVersion();
  PacketView v;
  v.header.padding = (d[0] & 0x20) != 0;
  v.header.count = d[0] & 0x1F;
  v.header.type = d[1];
  v.header.length = bytes::Load16(&d[2]);
  // The inverse of WriteHeader: a length of 6 means 4 * 7 = 28 bytes. The result is at least 4, so
  // a walk over packets always advances.
  const size_t size = 4 * (size_t{v.header.length} + 1);
  if (size > d.size()) return ErrRtcpLengthPastEnd();
  // Keeps header and padding, because this size locates the next packet; body leaves both out.
  // Both refer to the memory of d, which must outlive the view.
  v.bytes = d.first(size);
  size_t end = size;
  if (v.header.padding) {
    const uint8_t pad = d[size - 1];
    // The last byte counts the padding including itself, so 0 is invalid, and the padding may not
    // reach into the header. A packet of just four bytes can therefore never have the padding bit
    // set.
    if (pad == 0 || pad > size - kHeaderLength) return ErrRtcpBadPadding();
    end -= pad;
  }
  v.body = d.subspan(kHeaderLength, end - kHeaderLength);
  return v;
}

// Walks the whole datagram once, so bad framing in a late packet rejects the compound before an
// earlier one is decoded. It also counts the packets, which UnmarshalInto uses to size its
// storage.
base::Result<CompoundView> CompoundView::Parse(std::span<const uint8_t> d) {
  if (d.empty()) return ErrRtcpEmptyCompound();
  CompoundView c;
  size_t off = 0;
  while (off < d.size()) {
    // One to three bytes left over at the end fail here as a packet that is too short.
    auto v = ParsePacketView(d.subspan(off));
    if (!v.ok()) return v.error();
    off += v->bytes.size();
    ++c.count_;
  }
  c.data_ = d;
  return c;
}

// Parses the packet at off again instead of storing a list of views. If that fails, the offset
// jumps to the end and the walk stops; over bytes that Parse accepted this does not happen.
CompoundView::Iterator::Iterator(std::span<const uint8_t> d, size_t off) : data_(d), off_(off) {
  if (off_ < data_.size()) {
    auto v = ParsePacketView(data_.subspan(off_));
    if (v.ok()) cur_ = *v;
    else off_ = data_.size();
  }
}

// Advances by bytes and not by body, since body lacks the header and padding and would lead into
// the middle of the packet.
CompoundView::Iterator& CompoundView::Iterator::operator++() {
  *this = Iterator(data_, off_ + cur_.bytes.size());
  return *this;
}

// ---- SR / RR ----

base::Result<SenderReport> SenderReport::Unmarshal(const PacketView& p) {
  if (p.header.type != kTypeSenderReport) return ErrRtcpWrongType();
  // SSRC, NTP time, RTP time and two counters: 4 + 8 + 4 + 4 + 4 = 24. This one check covers all
  // the fixed loads below.
  if (p.body.size() < 24) return ErrRtcpPacketTooShort();
  SenderReport sr;
  const uint8_t* b = p.body.data();
  sr.ssrc = bytes::Load32(b);
  sr.ntp_time = bytes::Load64(b + 4);
  sr.rtp_time = bytes::Load32(b + 12);
  sr.packet_count = bytes::Load32(b + 16);
  sr.octet_count = bytes::Load32(b + 20);
  if (auto err = ReadReports(p, 24, sr.reports, sr.profile_extensions)) return err;
  return sr;
}

size_t SenderReport::MarshalSize() const {
  // One report and 5 extension bytes give 4 + 24 + 24 + 8 = 60. The extensions are rounded here as
  // WriteReportsAndExtensions fills them.
  return kHeaderLength + 24 + kReportBlockSize * reports.size() + Round4(profile_extensions.size());
}

base::Result<size_t> SenderReport::MarshalTo(std::span<uint8_t> out) const {
  if (reports.size() > kMaxCount) return ErrRtcpTooManyItems();
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, static_cast<uint8_t>(reports.size()), kTypeSenderReport, n);
  bytes::Store32(p + 4, ssrc);
  bytes::Store64(p + 8, ntp_time);
  bytes::Store32(p + 16, rtp_time);
  bytes::Store32(p + 20, packet_count);
  bytes::Store32(p + 24, octet_count);
  // The reports follow the 4 header bytes and the 24 fixed bytes, hence 28.
  WriteReportsAndExtensions(p, 28, n, reports, profile_extensions);
  return n;
}

base::Result<ReceiverReport> ReceiverReport::Unmarshal(const PacketView& p) {
  if (p.header.type != kTypeReceiverReport) return ErrRtcpWrongType();
  // Only the SSRC is fixed. A body of just these four bytes with a count of 0 is valid and gives
  // an empty report list.
  if (p.body.size() < 4) return ErrRtcpPacketTooShort();
  ReceiverReport rr;
  rr.ssrc = bytes::Load32(p.body.data());
  if (auto err = ReadReports(p, 4, rr.reports, rr.profile_extensions)) return err;
  return rr;
}

size_t ReceiverReport::MarshalSize() const {
  return kHeaderLength + 4 + kReportBlockSize * reports.size() + Round4(profile_extensions.size());
}

base::Result<size_t> ReceiverReport::MarshalTo(std::span<uint8_t> out) const {
  if (reports.size() > kMaxCount) return ErrRtcpTooManyItems();
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, static_cast<uint8_t>(reports.size()), kTypeReceiverReport, n);
  bytes::Store32(p + 4, ssrc);
  WriteReportsAndExtensions(p, 8, n, reports, profile_extensions);
  return n;
}

// ---- SDES ----

base::Result<SourceDescription> SourceDescription::Unmarshal(const PacketView& p) {
  if (p.header.type != kTypeSourceDescription) return ErrRtcpWrongType();
  const auto b = p.body;
  SourceDescription sd;
  size_t off = 0;
  // The header count, not the body length, ends this loop; bytes behind the last chunk are
  // ignored.
  for (size_t c = 0; c < p.header.count; ++c) {
    const size_t start = off;
    if (off + 4 > b.size()) return ErrRtcpSdesTruncated();
    SourceDescriptionChunk chunk;
    chunk.source = bytes::Load32(&b[off]);
    off += 4;
    for (;;) {
      if (off >= b.size()) return ErrRtcpSdesTruncated();
      const uint8_t type = b[off];
      // The end mark is a single byte without a length, so it is tested before the two-byte item
      // head is required. It may be the last byte of the body.
      if (type == kSdesEnd) {
        // The end mark belongs to the chunk and has to be counted before rounding.
        ++off;
        break;
      }
      if (off + 2 > b.size()) return ErrRtcpSdesTruncated();
      const size_t len = b[off + 1];
      if (off + 2 + len > b.size()) return ErrRtcpSdesTruncated();
      chunk.items.push_back({type, std::string(reinterpret_cast<const char*>(&b[off + 2]), len)});
      off += 2 + len;
    }
    // Chunks end on a 32-bit boundary, filled with null octets.
    off = start + Round4(off - start);
    // The fill bytes must be present as well. A source, one item with 3 characters and the end
    // mark take 4 + 5 + 1 = 10 bytes, so the body has to reach 12.
    if (off > b.size()) return ErrRtcpSdesTruncated();
    sd.chunks.push_back(std::move(chunk));
  }
  return sd;
}

namespace {
// Must give exactly what MarshalTo writes for a chunk. One item with 2 characters makes 8 bytes;
// counting the end mark gives 9 and so 12, where rounding 8 alone would leave no room for the
// mark.
size_t ChunkSize(const SourceDescriptionChunk& c) {
  size_t n = 4;
  for (const auto& i : c.items) n += 2 + i.text.size();
  return Round4(n + 1);  // at least one null octet ends the item list
}
}  // namespace

size_t SourceDescription::MarshalSize() const {
  size_t n = kHeaderLength;
  for (const auto& c : chunks) n += ChunkSize(c);
  return n;
}

base::Result<size_t> SourceDescription::MarshalTo(std::span<uint8_t> out) const {
  if (chunks.size() > kMaxCount) return ErrRtcpTooManyItems();
  // Both checks run before the first write. A text over 255 bytes does not fit its length byte,
  // and an item of type kSdesEnd would read back as the end of the list.
  for (const auto& c : chunks) {
    for (const auto& i : c.items) {
      if (i.text.size() > 255) return ErrRtcpSdesTextTooLong();
      if (i.type == kSdesEnd) return ErrRtcpTooManyItems();
    }
  }
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, static_cast<uint8_t>(chunks.size()), kTypeSourceDescription, n);
  size_t off = 4;
  for (const auto& c : chunks) {
    const size_t end = off + ChunkSize(c);
    bytes::Store32(p + off, c.source);
    off += 4;
    for (const auto& i : c.items) {
      p[off] = i.type;
      p[off + 1] = static_cast<uint8_t>(i.text.size());
      std::memcpy(p + off + 2, i.text.data(), i.text.size());
      off += 2 + i.text.size();
    }
    // Writes the end mark and the fill in one go. ChunkSize reserved at least one byte, so the
    // mark is always there.
    std::memset(p + off, 0, end - off);
    off = end;
  }
  return n;
}

// ---- BYE ----

base::Result<Goodbye> Goodbye::Unmarshal(const PacketView& p) {
  if (p.header.type != kTypeGoodbye) return ErrRtcpWrongType();
  const auto b = p.body;
  const size_t sc = p.header.count;
  // A count of 0 passes and leaves the source list empty.
  if (4 * sc > b.size()) return ErrRtcpTooManySources();
  Goodbye bye;
  bye.sources.resize(sc);
  for (size_t i = 0; i < sc; ++i) bye.sources[i] = bytes::Load32(&b[4 * i]);
  size_t off = 4 * sc;
  // The reason is optional: if a byte follows the sources, it is the length of the text. Whatever
  // lies behind the text is ignored as fill.
  if (off < b.size()) {
    const size_t len = b[off];
    if (off + 1 + len > b.size()) return ErrRtcpByeReasonTruncated();
    bye.reason.assign(reinterpret_cast<const char*>(&b[off + 1]), len);
  }
  return bye;
}

size_t Goodbye::MarshalSize() const {
  // An empty reason gets no length byte. A packet that arrived with a zero-length reason is
  // therefore shorter when written back.
  return kHeaderLength + 4 * sources.size() + (reason.empty() ? 0 : Round4(1 + reason.size()));
}

base::Result<size_t> Goodbye::MarshalTo(std::span<uint8_t> out) const {
  if (sources.size() > kMaxCount) return ErrRtcpTooManyItems();
  if (reason.size() > 255) return ErrRtcpSdesTextTooLong();
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, static_cast<uint8_t>(sources.size()), kTypeGoodbye, n);
  size_t off = 4;
  for (uint32_t s : sources) {
    bytes::Store32(p + off, s);
    off += 4;
  }
  // Clears the fill before the reason goes over the front of it. Without a reason off equals n and
  // nothing is cleared.
  std::memset(p + off, 0, n - off);
  if (!reason.empty()) {
    p[off] = static_cast<uint8_t>(reason.size());
    std::memcpy(p + off + 1, reason.data(), reason.size());
  }
  return n;
}

// ---- generic NACK ----

std::vector<uint16_t> NackPair::PacketList() const {
  std::vector<uint16_t> out;
  ForEach([&](uint16_t s) { out.push_back(s); });
  return out;
}

// Packs sequence numbers into a base and a 16-bit mask, where bit 0 stands for base + 1. 100, 101,
// 103, 120 become {100, 0b101} and {120, 0}, because 120 is more than 16 past the base.
std::vector<NackPair> NackPairsFromSequenceNumbers(std::span<const uint16_t> seqs) {
  std::vector<NackPair> out;
  if (seqs.empty()) return out;
  NackPair cur{seqs[0], 0};
  for (size_t i = 1; i < seqs.size(); ++i) {
    // The 16-bit difference survives wraparound: from base 65535 to 1 it is 2. A number shortly
    // before the base gives a huge difference and opens a new pair, so unsorted input costs pairs
    // but loses nothing.
    const uint16_t d = static_cast<uint16_t>(seqs[i] - cur.packet_id);
    // A repeated base needs no bit, and the shift below would be by -1. Repeats of later numbers
    // just set the same bit again.
    if (d == 0) continue;
    if (d > 16) {
      out.push_back(cur);
      cur = NackPair{seqs[i], 0};
      continue;
    }
    cur.lost_packets = static_cast<uint16_t>(cur.lost_packets | (1u << (d - 1)));
  }
  // The loop stores a pair only when the next one begins, so the last is still open here.
  out.push_back(cur);
  return out;
}

namespace {
// In feedback packets the five count bits carry the format number. min_body must cover every fixed
// offset the caller reads afterwards without a check.
base::Error CheckFeedback(const PacketView& p, uint8_t type, uint8_t fmt, size_t min_body) {
  if (p.header.type != type || p.header.count != fmt) return ErrRtcpWrongType();
  if (p.body.size() < min_body) return ErrRtcpPacketTooShort();
  return {};
}
}  // namespace

base::Result<TransportLayerNack> TransportLayerNack::Unmarshal(const PacketView& p) {
  if (auto err = CheckFeedback(p, kTypeTransportSpecificFeedback, kFormatNack, 8)) return err;
  const auto b = p.body;
  TransportLayerNack n;
  n.sender_ssrc = bytes::Load32(&b[0]);
  n.media_ssrc = bytes::Load32(&b[4]);
  // Each pair takes 4 bytes after the two SSRCs, so a 20-byte body holds 3. The division ignores
  // an incomplete pair at the end.
  const size_t pairs = (b.size() - 8) / 4;
  n.nacks.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    n.nacks[i].packet_id = bytes::Load16(&b[8 + 4 * i]);
    n.nacks[i].lost_packets = bytes::Load16(&b[10 + 4 * i]);
  }
  return n;
}

base::Result<size_t> TransportLayerNack::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  // 65536 words are the most the header can express, stored as 65535. One word more would wrap to
  // 0 and announce a 4-byte packet.
  if (n > 4 * 65536) return ErrRtcpTooManyItems();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, kFormatNack, kTypeTransportSpecificFeedback, n);
  bytes::Store32(p + 4, sender_ssrc);
  bytes::Store32(p + 8, media_ssrc);
  for (size_t i = 0; i < nacks.size(); ++i) {
    bytes::Store16(p + 12 + 4 * i, nacks[i].packet_id);
    bytes::Store16(p + 14 + 4 * i, nacks[i].lost_packets);
  }
  return n;
}

// ---- PLI / FIR / REMB ----

base::Result<PictureLossIndication> PictureLossIndication::Unmarshal(const PacketView& p) {
  if (auto err = CheckFeedback(p, kTypePayloadSpecificFeedback, kFormatPLI, 8)) return err;
  return PictureLossIndication{bytes::Load32(&p.body[0]), bytes::Load32(&p.body[4])};
}

base::Result<size_t> PictureLossIndication::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  WriteHeader(out.data(), false, kFormatPLI, kTypePayloadSpecificFeedback, n);
  bytes::Store32(&out[4], sender_ssrc);
  bytes::Store32(&out[8], media_ssrc);
  return n;
}

base::Result<FullIntraRequest> FullIntraRequest::Unmarshal(const PacketView& p) {
  if (auto err = CheckFeedback(p, kTypePayloadSpecificFeedback, kFormatFIR, 8)) return err;
  const auto b = p.body;
  FullIntraRequest f;
  f.sender_ssrc = bytes::Load32(&b[0]);
  f.media_ssrc = bytes::Load32(&b[4]);
  // An entry is 8 bytes: the SSRC, the sequence number and three reserved bytes, which are not
  // read here and are written as zero.
  const size_t entries = (b.size() - 8) / 8;
  f.fir.resize(entries);
  for (size_t i = 0; i < entries; ++i) {
    f.fir[i].ssrc = bytes::Load32(&b[8 + 8 * i]);
    f.fir[i].sequence_number = b[12 + 8 * i];
  }
  return f;
}

base::Result<size_t> FullIntraRequest::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  if (n > 4 * 65536) return ErrRtcpTooManyItems();
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, kFormatFIR, kTypePayloadSpecificFeedback, n);
  bytes::Store32(p + 4, sender_ssrc);
  bytes::Store32(p + 8, media_ssrc);
  for (size_t i = 0; i < fir.size(); ++i) {
    bytes::Store32(p + 12 + 8 * i, fir[i].ssrc);
    p[16 + 8 * i] = fir[i].sequence_number;
    p[17 + 8 * i] = p[18 + 8 * i] = p[19 + 8 * i] = 0;
  }
  return n;
}

namespace {
// The format number alone does not make a packet a REMB; the identifier behind the two SSRCs
// decides. The size test comes first so that the comparison stays inside the body.
bool IsRemb(const PacketView& p) {
  return p.header.type == kTypePayloadSpecificFeedback && p.header.count == kFormatREMB && p.body.size() >= 12 &&
         std::memcmp(&p.body[8], "REMB", 4) == 0;
}
}  // namespace

base::Result<ReceiverEstimatedMaximumBitrate> ReceiverEstimatedMaximumBitrate::Unmarshal(const PacketView& p) {
  // Two SSRCs, the identifier, the SSRC count and three bitrate bytes: 8 + 4 + 1 + 3 = 16.
  if (auto err = CheckFeedback(p, kTypePayloadSpecificFeedback, kFormatREMB, 16)) return err;
  if (!IsRemb(p)) return ErrRtcpRembBadIdentifier();
  const auto b = p.body;
  ReceiverEstimatedMaximumBitrate r;
  r.sender_ssrc = bytes::Load32(&b[0]);
  const size_t num = b[12];
  const uint8_t exp = b[13] >> 2;
  // The three bytes hold a 6-bit exponent and an 18-bit mantissa, whose top two bits share a byte
  // with the exponent.
  const uint64_t mantissa = (uint64_t{b[13] & 0x03u} << 16) | (uint64_t{b[14]} << 8) | b[15];
  // Saturates when the shift would push set bits out of 64. Exponent 63 with mantissa 3 does: 3 >>
  // 1 is not zero. Testing exp > 0 avoids an undefined shift by 64, and a zero mantissa is always
  // a bitrate of 0.
  if (mantissa != 0 && exp > 0 && (exp >= 64 || (mantissa >> (64 - exp)) != 0)) {
    r.bitrate = UINT64_MAX;
  } else {
    r.bitrate = mantissa << exp;
  }
  if (16 + 4 * num > b.size()) return ErrRtcpTooManySources();
  r.ssrcs.resize(num);
  for (size_t i = 0; i < num; ++i) r.ssrcs[i] = bytes::Load32(&b[16 + 4 * i]);
  return r;
}

base::Result<size_t> ReceiverEstimatedMaximumBitrate::MarshalTo(std::span<uint8_t> out) const {
  if (ssrcs.size() > 255) return ErrRtcpTooManyItems();
  const size_t n = MarshalSize();
  if (auto err = CheckWrite(out, n)) return err;
  uint64_t mantissa = bitrate;
  uint8_t exp = 0;
  // Halves until the value fits 18 bits, dropping low bits, so the result is never above the given
  // bitrate. 1000001 becomes 250000 with exponent 2 and reads back as 1000000. Even the largest
  // 64-bit value needs only exponent 46, which fits six bits.
  while (mantissa >= (1u << 18)) {
    mantissa >>= 1;
    ++exp;
  }
  uint8_t* p = out.data();
  WriteHeader(p, false, kFormatREMB, kTypePayloadSpecificFeedback, n);
  bytes::Store32(p + 4, sender_ssrc);
  bytes::Store32(p + 8, 0);  // media source: unused by REMB
  std::memcpy(p + 12, "REMB", 4);
  p[16] = static_cast<uint8_t>(ssrcs.size());
  p[17] = static_cast<uint8_t>((exp << 2) | ((mantissa >> 16) & 0x03));
  p[18] = static_cast<uint8_t>(mantissa >> 8);
  p[19] = static_cast<uint8_t>(mantissa);
  for (size_t i = 0; i < ssrcs.size(); ++i) bytes::Store32(p + 20 + 4 * i, ssrcs[i]);
  return n;
}

// ---- XR ----

base::Result<ExtendedReport> ExtendedReport::Unmarshal(const PacketView& p) {
  if (p.header.type != kTypeExtendedReport) return ErrRtcpWrongType();
  const auto b = p.body;
  if (b.size() < 4) return ErrRtcpPacketTooShort();
  ExtendedReport xr;
  xr.sender_ssrc = bytes::Load32(&b[0]);
  size_t off = 4;
  while (off < b.size()) {
    if (off + 4 > b.size()) return ErrRtcpXrBlockTruncated();
    const uint8_t bt = b[off];
    const uint8_t ts = b[off + 1];
    // A block's length counts the words after its four-byte head, without the minus one of the
    // packet header: 2 means 8 bytes, and 0 is an empty block.
    const size_t len = 4 * size_t{bytes::Load16(&b[off + 2])};
    if (off + 4 + len > b.size()) return ErrRtcpXrBlockTruncated();
    const uint8_t* body = &b[off + 4];
    // A known block type with an unexpected length is not an error. It falls through to the
    // unknown kind, which keeps its bytes for writing back.
    if (bt == kXrBlockRRTR && len == 8) {
      xr.reports.emplace_back(ReceiverReferenceTimeReportBlock{bytes::Load64(body)});
    } else if (bt == kXrBlockDLRR && len % 12 == 0) {
      DLRRReportBlock d;
      d.reports.resize(len / 12);
      for (size_t i = 0; i < d.reports.size(); ++i) {
        d.reports[i] = {bytes::Load32(body + 12 * i), bytes::Load32(body + 12 * i + 4),
                        bytes::Load32(body + 12 * i + 8)};
      }
      xr.reports.emplace_back(std::move(d));
    } else {
      // Only this kind keeps the type-specific byte; for the other two it is lost and written as
      // zero.
      xr.reports.emplace_back(UnknownReportBlock{bt, ts, std::vector<uint8_t>(body, body + len)});
    }
    off += 4 + len;
  }
  return xr;
}

namespace {
// Must match the branches of MarshalTo. The 12 is the block head plus an 8-byte timestamp; unknown
// bodies are rounded up since block lengths are in words.
size_t XrBlockSize(const ReportBlock& r) {
  if (std::holds_alternative<ReceiverReferenceTimeReportBlock>(r)) return 12;
  if (const auto* d = std::get_if<DLRRReportBlock>(&r)) return 4 + 12 * d->reports.size();
  return 4 + Round4(std::get<UnknownReportBlock>(r).body.size());
}
}  // namespace

size_t ExtendedReport::MarshalSize() const {
  size_t n = kHeaderLength + 4;
  for (const auto& r : reports) n += XrBlockSize(r);
  return n;
}

base::Result<size_t> ExtendedReport::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  if (n > 4 * 65536) return ErrRtcpTooManyItems();
  for (const auto& r : reports) {
    if (XrBlockSize(r) - 4 > 4 * 65535) return ErrRtcpTooManyItems();
  }
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, 0, kTypeExtendedReport, n);
  bytes::Store32(p + 4, sender_ssrc);
  size_t off = 8;
  for (const auto& r : reports) {
    const size_t size = XrBlockSize(r);
    // Zeroes the type-specific byte and any fill behind an unknown body, which the branches below
    // leave alone.
    std::memset(p + off, 0, size);
    // A DLRR block with two entries has size 28, so (28 - 4) / 4 = 6 is stored.
    bytes::Store16(p + off + 2, static_cast<uint16_t>((size - 4) / 4));
    uint8_t* body = p + off + 4;
    if (const auto* rr = std::get_if<ReceiverReferenceTimeReportBlock>(&r)) {
      p[off] = kXrBlockRRTR;
      bytes::Store64(body, rr->ntp_timestamp);
    } else if (const auto* d = std::get_if<DLRRReportBlock>(&r)) {
      p[off] = kXrBlockDLRR;
      for (size_t i = 0; i < d->reports.size(); ++i) {
        bytes::Store32(body + 12 * i, d->reports[i].ssrc);
        bytes::Store32(body + 12 * i + 4, d->reports[i].last_rr);
        bytes::Store32(body + 12 * i + 8, d->reports[i].dlrr);
      }
    } else {
      const auto& u = std::get<UnknownReportBlock>(r);
      p[off] = u.type;
      p[off + 1] = u.type_specific;
      if (!u.body.empty()) std::memcpy(body, u.body.data(), u.body.size());
    }
    off += size;
  }
  return n;
}

// ---- RFC 8888 ----

base::Result<CCFeedbackReport> CCFeedbackReport::Unmarshal(const PacketView& p) {
  if (auto err = CheckFeedback(p, kTypeTransportSpecificFeedback, kFormatCCFB, 8)) return err;
  const auto b = p.body;
  CCFeedbackReport r;
  r.sender_ssrc = bytes::Load32(&b[0]);
  // The minimum body of 8 keeps end at 4 or more. At exactly 4 there are no blocks and the loop is
  // skipped.
  const size_t end = b.size() - 4;  // the report timestamp closes the packet
  r.report_timestamp = bytes::Load32(&b[end]);
  size_t off = 4;
  while (off < end) {
    // Blocks are measured against end and not the body size; otherwise the timestamp could be
    // taken for a block.
    if (off + 8 > end) return ErrRtcpCcfbBlocksPastEnd();
    CCFeedbackReportBlock blk;
    blk.media_ssrc = bytes::Load32(&b[off]);
    blk.begin_sequence = bytes::Load16(&b[off + 4]);
    const size_t num = bytes::Load16(&b[off + 6]);
    if (num > kMaxCCFeedbackMetricBlocks) return ErrRtcpCcfbBlocksPastEnd();
    off += 8;
    // Metric blocks are two bytes each and filled to a word, so 3 of them take 8 bytes and not 6.
    if (off + Round4(2 * num) > end) return ErrRtcpCcfbBlocksPastEnd();
    blk.metric_blocks.resize(num);
    for (size_t i = 0; i < num; ++i) {
      // One received bit, two ECN bits and a 13-bit arrival offset: 0xA005 is received, ECN 1,
      // offset 5.
      const uint16_t m = bytes::Load16(&b[off + 2 * i]);
      blk.metric_blocks[i] = {(m & 0x8000) != 0, static_cast<uint8_t>((m >> 13) & 0x3),
                              static_cast<uint16_t>(m & 0x1FFF)};
    }
    off += Round4(2 * num);
    r.report_blocks.push_back(std::move(blk));
  }
  return r;
}

size_t CCFeedbackReport::MarshalSize() const {
  size_t n = kHeaderLength + 4 + 4;
  for (const auto& blk : report_blocks) n += 8 + Round4(2 * blk.metric_blocks.size());
  return n;
}

base::Result<size_t> CCFeedbackReport::MarshalTo(std::span<uint8_t> out) const {
  const size_t n = MarshalSize();
  if (n > 4 * 65536) return ErrRtcpTooManyItems();
  // The same limit as in Unmarshal, so a report written here is not refused there for its block
  // length.
  for (const auto& blk : report_blocks) {
    if (blk.metric_blocks.size() > kMaxCCFeedbackMetricBlocks) return ErrRtcpTooManyItems();
  }
  if (auto err = CheckWrite(out, n)) return err;
  uint8_t* p = out.data();
  WriteHeader(p, false, kFormatCCFB, kTypeTransportSpecificFeedback, n);
  bytes::Store32(p + 4, sender_ssrc);
  size_t off = 8;
  for (const auto& blk : report_blocks) {
    bytes::Store32(p + off, blk.media_ssrc);
    bytes::Store16(p + off + 4, blk.begin_sequence);
    bytes::Store16(p + off + 6, static_cast<uint16_t>(blk.metric_blocks.size()));
    off += 8;
    const size_t size = Round4(2 * blk.metric_blocks.size());
    // An odd number of metric blocks leaves two fill bytes that the loop does not write.
    std::memset(p + off, 0, size);
    for (size_t i = 0; i < blk.metric_blocks.size(); ++i) {
      const auto& m = blk.metric_blocks[i];
      // The masks keep an oversized ECN or offset from spilling into its neighbour; an offset of
      // 0x2001 goes out as 1.
      bytes::Store16(p + off + 2 * i, static_cast<uint16_t>((m.received ? 0x8000 : 0) | ((m.ecn & 0x3) << 13) |
                                                            (m.arrival_time_offset & 0x1FFF)));
    }
    off += size;
  }
  // The timestamp stands behind the last block, where off is now n - 4.
  bytes::Store32(p + off, report_timestamp);
  return n;
}

// ---- raw ----

base::Result<size_t> RawPacket::MarshalTo(std::span<uint8_t> out) const {
  // The stored bytes are the complete packet with header and padding, so they go out as they are
  // and no header is built.
  if (auto err = CheckWrite(out, bytes.size())) return err;
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return bytes.size();
}

// ---- dispatch ----

namespace {

// Parses v into out as a T. The generic form makes a new T; the feedback that
// comes with every few packets is parsed into the one out holds, if any.
template <typename T>
base::Error ParseAs(const PacketView& v, Packet& out) {
  // Parsing goes into a separate object, so on error out keeps its former value.
  auto r = T::Unmarshal(v);
  if (!r.ok()) return r.error();
  out = std::move(*r);
  return {};
}

// Parses into the feedback out already holds, to reuse its lists. If out holds another kind, that
// is replaced before parsing, so it is gone even when parsing fails.
template <>
base::Error ParseAs<TransportLayerCC>(const PacketView& v, Packet& out) {
  auto* t = std::get_if<TransportLayerCC>(&out);
  return TransportLayerCC::UnmarshalInto(v, t != nullptr ? *t : out.emplace<TransportLayerCC>());
}

// An unknown type or format is not an error but ends up as a RawPacket. A known one that is
// malformed does return an error.
base::Error UnmarshalPacketInto(const PacketView& v, Packet& out) {
  switch (v.header.type) {
    case kTypeSenderReport:
      return ParseAs<SenderReport>(v, out);
    case kTypeReceiverReport:
      return ParseAs<ReceiverReport>(v, out);
    case kTypeSourceDescription:
      return ParseAs<SourceDescription>(v, out);
    case kTypeGoodbye:
      return ParseAs<Goodbye>(v, out);
    case kTypeExtendedReport:
      return ParseAs<ExtendedReport>(v, out);
    case kTypeTransportSpecificFeedback:
      if (v.header.count == kFormatNack) return ParseAs<TransportLayerNack>(v, out);
      if (v.header.count == kFormatTWCC) return ParseAs<TransportLayerCC>(v, out);
      if (v.header.count == kFormatCCFB) return ParseAs<CCFeedbackReport>(v, out);
      break;
    case kTypePayloadSpecificFeedback:
      if (v.header.count == kFormatPLI) return ParseAs<PictureLossIndication>(v, out);
      if (v.header.count == kFormatFIR) return ParseAs<FullIntraRequest>(v, out);
      // Asks for the identifier too, so other feedback with this format number is kept raw instead
      // of failing with ErrRtcpRembBadIdentifier.
      if (IsRemb(v)) return ParseAs<ReceiverEstimatedMaximumBitrate>(v, out);
      break;
    default:
      break;
  }
  out = RawPacket{std::vector<uint8_t>(v.bytes.begin(), v.bytes.end())};
  return {};
}

bool IsTwcc(const PacketView& v) {
  return v.header.type == kTypeTransportSpecificFeedback && v.header.count == kFormatTWCC;
}
bool HoldsTwcc(const Packet& p) { return std::holds_alternative<TransportLayerCC>(p); }

// Puts into storage[i] a kept feedback when v is one, and moves a kept
// feedback out of the way (behind the compound's place) when v is another
// kind, so that what the feedback lists allocated survives compounds of other
// shapes. Storage grows by at most one packet per feedback kept this way.
void PlaceFor(const PacketView& v, std::vector<Packet>& storage, size_t i) {
  const bool want = IsTwcc(v);
  // Nothing to move when the slot already holds the right kind, or when neither the slot nor v is
  // transport-wide feedback.
  if (HoldsTwcc(storage[i]) == want) return;
  // Looks only behind i, because the slots before it hold packets already parsed from this
  // compound.
  auto spare = std::find_if(storage.begin() + static_cast<std::ptrdiff_t>(i) + 1, storage.end(),
                            [want](const Packet& p) { return HoldsTwcc(p) == want; });
  if (spare != storage.end()) {
    // The swap serves both directions: it fetches a kept feedback when one is wanted, and
    // otherwise parks the one in the slot further back.
    std::swap(storage[i], *spare);
  } else if (!want) {
    // No slot behind i can take the feedback, so it moves to a new one at the end. The moved-from
    // slot is overwritten by the parse that follows. When a feedback is wanted and none is kept,
    // ParseAs creates it.
    storage.push_back(std::move(storage[i]));
  }
}

}  // namespace

base::Result<Packet> UnmarshalPacket(const PacketView& v) {
  Packet p;
  if (auto err = UnmarshalPacketInto(v, p); err) return err;
  return p;
}

base::Result<std::vector<Packet>> Unmarshal(std::span<const uint8_t> datagram) {
  // Fresh storage ends up exactly as long as the compound: nothing in it is a
  // kept feedback to move aside.
  std::vector<Packet> out;
  // The returned span points into out, so only its error matters here; the vector itself is handed
  // back.
  auto parsed = UnmarshalInto(datagram, out);
  if (!parsed.ok()) return parsed.error();
  return out;
}

base::Result<std::span<const Packet>> UnmarshalInto(std::span<const uint8_t> datagram, std::vector<Packet>& storage) {
  auto c = CompoundView::Parse(datagram);
  // Bad framing returns before storage is touched. An error inside a packet, later on, leaves the
  // slots before it already overwritten.
  if (!c.ok()) return c.error();
  // Storage only grows. Slots beyond the compound stay, since they may hold feedback kept for
  // later calls.
  if (storage.size() < c->size()) storage.resize(c->size());
  size_t i = 0;
  for (const auto& v : *c) {
    PlaceFor(v, storage, i);
    // The slot is looked up again after PlaceFor, which may have reallocated storage and would
    // invalidate an earlier reference.
    if (auto err = UnmarshalPacketInto(v, storage[i]); err) return err;
    ++i;
  }
  // Only the first i packets belong to this datagram. The span is valid until storage is next
  // changed, including by another call with it.
  return std::span<const Packet>(storage.data(), i);
}

size_t MarshalSize(const Packet& p) {
  return std::visit([](const auto& x) { return x.MarshalSize(); }, p);
}

base::Result<size_t> MarshalTo(const Packet& p, std::span<uint8_t> out) {
  return std::visit([&](const auto& x) { return x.MarshalTo(out); }, p);
}

size_t MarshalSize(std::span<const Packet> compound) {
  size_t n = 0;
  for (const auto& p : compound) n += MarshalSize(p);
  return n;
}

base::Result<size_t> MarshalCompound(std::span<const Packet> compound, std::span<uint8_t> out) {
  size_t off = 0;
  for (const auto& p : compound) {
    // Each writer checks its own share of the remaining buffer. If one fails, the packets before
    // it are already in out, but no length is returned.
    auto n = MarshalTo(p, out.subspan(off));
    if (!n.ok()) return n.error();
    off += *n;
  }
  return off;
}

base::Result<std::vector<uint8_t>> Marshal(std::span<const Packet> compound) {
  std::vector<uint8_t> out(MarshalSize(compound));
  auto n = MarshalCompound(compound, out);
  if (!n.ok()) return n.error();
  // The length the writers report decides the result; MarshalSize only provided the room.
  out.resize(*n);
  return out;
}

std::vector<uint32_t> DestinationSSRC(const Packet& p) {
  std::vector<uint32_t> out;
  ForEachDestinationSSRC(p, [&](uint32_t ssrc) { out.push_back(ssrc); });
  return out;
}

bool IsAbout(const Packet& p, uint32_t ssrc) {
  bool found = false;
  // The callback runs for every SSRC, so an earlier match is carried along; a plain assignment
  // would let a later SSRC undo it. Unlike DestinationSSRC, this builds no list.
  ForEachDestinationSSRC(p, [&](uint32_t s) { found = found || s == ssrc; });
  return found;
}

}  // namespace rtp::rtcp
