/*
 * Converts transport-wide congestion feedback between wire bytes and TransportLayerCC, and builds
 * such messages from packet arrival times. Reading goes through the status chunks twice: once to
 * count received packets and check that their deltas fit, then again to pair each received status
 * with its delta. Building runs the other way: AddReceived turns gaps and arrivals into statuses,
 * which gather in one pending chunk until it must be encoded, and Finish flushes the rest.
 * BuildTransportLayerCC drives one builder per message and opens another when an arrival is
 * refused.
 */
#include "rtp/rtcp_twcc.h"

#include <algorithm>
#include <cstring>

#include "rtp/bytes.h"
#include "rtp/errors.h"

namespace rtp::rtcp {

namespace {

constexpr size_t kTwccFixedBody = 16;  // SSRCs, base, count, reference time, fb count

// Types other than large count as one byte here; MarshalTo rejects those that are neither small
// nor large.
size_t DeltaBytes(const RecvDelta& d) { return d.type == kTwccLargeDelta ? 2 : 1; }

}  // namespace

base::Result<TransportLayerCC> TransportLayerCC::Unmarshal(const PacketView& p) {
  TransportLayerCC t;
  if (auto err = UnmarshalInto(p, t); err) return err;
  return t;
}

// Clears the vectors of t rather than replacing them, so a kept object can reuse their storage.
// Fields are overwritten as parsing goes on, so after an error that follows the length check t
// holds a mix of new and partial data.
base::Error TransportLayerCC::UnmarshalInto(const PacketView& p, TransportLayerCC& t) {
  if (p.header.type != kTypeTransportSpecificFeedback || p.header.count != kFormatTWCC) return ErrRtcpWrongType();
  const auto b = p.body;
  if (b.size() < kTwccFixedBody) return ErrRtcpPacketTooShort();
  t.sender_ssrc = bytes::Load32(&b[0]);
  t.media_ssrc = bytes::Load32(&b[4]);
  t.base_sequence_number = bytes::Load16(&b[8]);
  t.packet_status_count = bytes::Load16(&b[10]);
  // The reference time is a signed 24-bit field, so 0xFFFFFF reads as -1.
  t.reference_time = bytes::SignExtend24(bytes::Load24(&b[12]));
  t.fb_pkt_count = b[15];
  t.packet_chunks.clear();
  t.recv_deltas.clear();

  size_t off = kTwccFixedBody;
  uint32_t left = t.packet_status_count;
  // Count the received statuses first, so the deltas' extent is checked
  // before any is read.
  size_t received_small = 0, received_large = 0;
  // Adds n statuses to the matching total and returns false for a symbol that is none of the three
  // known ones.
  auto count = [&](uint8_t s, uint32_t n) -> bool {
    if (s == kTwccSmallDelta) received_small += n;
    else if (s == kTwccLargeDelta) received_large += n;
    else if (s != kTwccNotReceived) return false;
    return true;
  };
  // Chunks carry no count of their own; they end once packet_status_count statuses are covered. A
  // run of length zero covers none but still uses two bytes, so the loop always ends.
  while (left > 0) {
    if (off + 2 > b.size()) return ErrRtcpTwccChunksPastEnd();
    const uint16_t c = bytes::Load16(&b[off]);
    off += 2;
    if ((c & 0x8000) == 0) {
      // The top bit is 0 for a run, followed by a 2-bit symbol and a 13-bit length: 0x2005 is
      // symbol 1 repeated 5 times.
      RunLengthChunk r{static_cast<uint8_t>((c >> 13) & 0x3), static_cast<uint16_t>(c & 0x1FFF)};
      const uint32_t n = std::min<uint32_t>(r.run_length, left);
      if (n > 0 && !count(r.symbol, n)) return ErrRtcpTwccBadChunk();
      left -= n;
      // The run is stored with its length as received, even if it goes past the status count, so
      // the second pass has to clip it again.
      t.packet_chunks.emplace_back(r);
    } else {
      StatusVectorChunk v;
      v.two_bit = (c & 0x4000) != 0;
      const int n = v.two_bit ? 7 : 14;
      for (int i = 0; i < n; ++i) {
        // The first status sits in the highest bits below the two flag bits: 0xD000 is a two-bit
        // vector whose first symbol is 1.
        const uint8_t s = v.two_bit ? static_cast<uint8_t>((c >> (12 - 2 * i)) & 0x3)
                                    : static_cast<uint8_t>((c >> (13 - i)) & 0x1);
        // A vector always fills its slots, so the last one may hold more symbols than statuses
        // remain. The surplus is stored but neither counted nor checked.
        v.symbols.push_back(s);
        if (left > 0) {
          if (!count(s, 1)) return ErrRtcpTwccBadChunk();
          --left;
        }
      }
      t.packet_chunks.emplace_back(v);
    }
  }
  // Four small and one large delta need 6 bytes after the chunks. This single check covers the
  // unchecked reads in read_delta; bytes left over after the deltas are accepted.
  if (off + received_small + 2 * received_large > b.size()) return ErrRtcpTwccDeltasPastEnd();
  t.recv_deltas.reserve(received_small + received_large);
  // Walk the statuses again to read the deltas in order.
  left = t.packet_status_count;
  auto read_delta = [&](uint8_t s) {
    if (s == kTwccSmallDelta) {
      t.recv_deltas.push_back({kTwccSmallDelta, int64_t{b[off]} * kTwccDeltaUnitUs});
      off += 1;
    } else if (s == kTwccLargeDelta) {
      // Large deltas are signed, since a packet may arrive before the one preceding it in
      // sequence: 0xFFFF is -1 unit.
      const int16_t v = static_cast<int16_t>(bytes::Load16(&b[off]));
      t.recv_deltas.push_back({kTwccLargeDelta, int64_t{v} * kTwccDeltaUnitUs});
      off += 2;
    }
  };
  for (const auto& c : t.packet_chunks) {
    if (const auto* r = std::get_if<RunLengthChunk>(&c)) {
      const uint32_t n = std::min<uint32_t>(r->run_length, left);
      for (uint32_t i = 0; i < n; ++i) read_delta(r->symbol);
      left -= n;
    } else {
      for (uint8_t s : std::get<StatusVectorChunk>(c).symbols) {
        if (left == 0) break;
        read_delta(s);
        --left;
      }
    }
  }
  return {};
}

size_t TransportLayerCC::MarshalSize() const {
  size_t n = kHeaderLength + kTwccFixedBody + 2 * packet_chunks.size();
  for (const auto& d : recv_deltas) n += DeltaBytes(d);
  // Rounds up to a multiple of 4, as the header counts length in 32-bit words: 23 becomes 24.
  return (n + 3) & ~size_t{3};
}

// Checks symbols and ranges while writing, so on an error after the size check out may already
// hold part of the packet.
base::Result<size_t> TransportLayerCC::MarshalTo(std::span<uint8_t> out) const {
  size_t unpadded = kHeaderLength + kTwccFixedBody + 2 * packet_chunks.size();
  for (const auto& d : recv_deltas) unpadded += DeltaBytes(d);
  const size_t n = MarshalSize();
  if (out.size() < n) return ErrShortBuffer();
  uint8_t* p = out.data();
  bytes::Store32(p + 4, sender_ssrc);
  bytes::Store32(p + 8, media_ssrc);
  bytes::Store16(p + 12, base_sequence_number);
  bytes::Store16(p + 14, packet_status_count);
  bytes::Store24(p + 16, static_cast<uint32_t>(reference_time) & 0xFFFFFF);
  p[19] = fb_pkt_count;
  size_t off = 20;
  for (const auto& c : packet_chunks) {
    uint16_t v;
    if (const auto* r = std::get_if<RunLengthChunk>(&c)) {
      if (r->symbol > kTwccLargeDelta || r->run_length > 0x1FFF) return ErrRtcpTwccBadChunk();
      v = static_cast<uint16_t>((r->symbol << 13) | r->run_length);
    } else {
      const auto& sv = std::get<StatusVectorChunk>(c);
      const size_t cap = sv.two_bit ? 7 : 14;
      if (sv.symbols.size() > cap) return ErrRtcpTwccBadChunk();
      // Slots beyond the given symbols stay zero; a reader stops at packet_status_count before
      // reaching them.
      v = static_cast<uint16_t>(0x8000 | (sv.two_bit ? 0x4000 : 0));
      for (size_t i = 0; i < sv.symbols.size(); ++i) {
        const uint8_t s = sv.symbols[i];
        if (sv.two_bit) {
          if (s > kTwccLargeDelta) return ErrRtcpTwccBadChunk();
          v = static_cast<uint16_t>(v | (s << (12 - 2 * i)));
        } else {
          if (s > 1) return ErrRtcpTwccBadChunk();
          v = static_cast<uint16_t>(v | (s << (13 - i)));
        }
      }
    }
    bytes::Store16(p + off, v);
    off += 2;
  }
  for (const auto& d : recv_deltas) {
    // Division drops any fraction of a unit, toward zero. The range checks then apply to whole
    // units, as these are what the wire holds.
    const int64_t units = d.delta_us / kTwccDeltaUnitUs;
    if (d.type == kTwccSmallDelta) {
      if (units < 0 || units > 255) return ErrRtcpTwccDeltaRange();
      p[off++] = static_cast<uint8_t>(units);
    } else if (d.type == kTwccLargeDelta) {
      if (units < -32768 || units > 32767) return ErrRtcpTwccDeltaRange();
      bytes::Store16(p + off, static_cast<uint16_t>(static_cast<int16_t>(units)));
      off += 2;
    } else {
      return ErrRtcpTwccBadChunk();
    }
  }
  // The last padding byte holds the padding length, and the header's padding bit announces it.
  // With 23 bytes of content pad is 1, so nothing is zeroed and the final byte is 1.
  const size_t pad = n - unpadded;
  if (pad > 0) {
    std::memset(p + off, 0, pad - 1);
    p[n - 1] = static_cast<uint8_t>(pad);
  }
  WriteHeader(p, pad > 0, kFormatTWCC, kTypeTransportSpecificFeedback, n);
  return n;
}

// ---- builder ----

TwccFeedbackBuilder::TwccFeedbackBuilder(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_sequence_number,
                                         int32_t reference_time, uint8_t fb_pkt_count, size_t max_size)
    : max_size_(max_size),
      last_timestamp_us_(int64_t{reference_time} * kTwccReferenceUnitUs),
      next_sequence_number_(base_sequence_number) {
  msg_.sender_ssrc = sender_ssrc;
  msg_.media_ssrc = media_ssrc;
  msg_.base_sequence_number = base_sequence_number;
  msg_.reference_time = reference_time;
  msg_.fb_pkt_count = fb_pkt_count;
}

// Tells whether s can join while the front still fits one chunk. Up to 7 statuses of any kind fit
// a two-bit vector, up to 14 without a large delta fit a one-bit vector, and beyond that only a
// run of equal symbols works, up to the 13-bit limit of 8191.
bool TwccFeedbackBuilder::CanTake(const Pending& c, uint8_t s) {
  if (c.count < 7) return true;
  if (c.count < 14 && !c.has_large && s != kTwccLargeDelta) return true;
  return c.count < 8191 && c.all_equal && s == c.symbols[0];
}

void TwccFeedbackBuilder::Push(Pending& c, uint8_t s) {
  // Past the array's capacity only the count grows. CanTake allows that just for equal symbols, so
  // symbols[0] stands for them all.
  if (c.count < c.symbols.size()) c.symbols[c.count] = s;
  if (c.count > 0 && s != c.symbols[0]) c.all_equal = false;
  if (s == kTwccLargeDelta) c.has_large = true;
  ++c.count;
}

namespace {

// Drops the first k statuses of a pending chunk of at most 14 and recomputes
// its flags over the rest.
template <typename P>
void ShiftFront(P& c, size_t k) {
  const size_t rest = c.count - k;
  for (size_t i = 0; i < rest; ++i) c.symbols[i] = c.symbols[k + i];
  c.count = static_cast<uint16_t>(rest);
  c.all_equal = true;
  c.has_large = false;
  for (size_t i = 0; i < rest; ++i) {
    if (c.symbols[i] != c.symbols[0]) c.all_equal = false;
    if (c.symbols[i] == kTwccLargeDelta) c.has_large = true;
  }
}

}  // namespace

// Removes one chunk's worth from the front of c, which must not be empty. A run is preferred
// because it takes in everything pending at once.
PacketStatusChunk TwccFeedbackBuilder::EncodeFront(Pending& c) {
  if (c.all_equal) {
    RunLengthChunk r{c.symbols[0], c.count};
    c = Pending{};
    return r;
  }
  // A mixed chunk of 14 holds no large delta, since CanTake refuses one after 7 statuses unless
  // all are large. One bit per status is therefore enough.
  if (c.count == 14) {
    StatusVectorChunk v{false, StatusSymbols(c.symbols.begin(), c.symbols.end())};
    c = Pending{};
    return v;
  }
  // Mixed statuses short of 14 go out as a two-bit vector of up to 7. From 10 pending, 3 stay
  // behind for the next chunk.
  const size_t k = std::min<size_t>(7, c.count);
  StatusVectorChunk v{true, StatusSymbols(c.symbols.begin(), c.symbols.begin() + k)};
  ShiftFront(c, k);
  return v;
}

// Counts the chunks that repeated EncodeFront calls would give, working on a copy. Its cases must
// match EncodeFront, or SizeNow would misjudge the size limit.
size_t TwccFeedbackBuilder::EncodedChunks(Pending c) {
  size_t n = 0;
  while (c.count > 0) {
    ++n;
    if (c.all_equal || c.count == 14) break;
    ShiftFront(c, std::min<size_t>(7, c.count));
  }
  return n;
}

void TwccFeedbackBuilder::AddSymbol(uint8_t s) {
  // One flush is enough: it leaves at most 6 statuses, and CanTake accepts any symbol below 7.
  if (!CanTake(pending_, s)) chunks_.push_back(EncodeFront(pending_));
  Push(pending_, s);
  ++status_count_;
  next_sequence_number_ = static_cast<uint16_t>(next_sequence_number_ + 1);
}

size_t TwccFeedbackBuilder::SizeNow() const {
  const size_t n = kHeaderLength + kTwccFixedBody + 2 * (chunks_.size() + EncodedChunks(pending_)) + delta_bytes_;
  return (n + 3) & ~size_t{3};
}

bool TwccFeedbackBuilder::AddReceived(uint16_t seq, int64_t arrival_us) {
  // last_timestamp_us_ advances by the rounded delta, not to the true arrival, so it equals the
  // time a reader reconstructs and rounding errors do not build up.
  const int64_t d = arrival_us - last_timestamp_us_;
  // Round to the nearest 250 µs, halves away from zero.
  const int64_t k = d >= 0 ? (d + 125) / kTwccDeltaUnitUs : (d - 125) / kTwccDeltaUnitUs;
  if (k < -32768 || k > 32767) return false;
  // The subtraction wraps modulo 2^16. With 100 expected, 103 gives a gap of 3, while a repeated
  // 99 gives 65535 and fails the next check, so numbers already covered are refused.
  const uint16_t gap = static_cast<uint16_t>(seq - next_sequence_number_);
  if (status_count_ + gap + 1u > 0xFFFF) return false;

  // Adding symbols may flush the pending chunk, so the resulting size is known only afterwards.
  // The state is saved here to undo a packet that does not fit.
  const size_t saved_chunks = chunks_.size();
  const Pending saved_pending = pending_;
  const uint32_t saved_count = status_count_;
  const uint16_t saved_next = next_sequence_number_;
  const size_t saved_delta_bytes = delta_bytes_;
  const bool first = deltas_.empty();

  for (uint32_t i = 0; i < gap; ++i) AddSymbol(kTwccNotReceived);
  const uint8_t symbol = (k >= 0 && k <= 255) ? kTwccSmallDelta : kTwccLargeDelta;
  AddSymbol(symbol);
  delta_bytes_ += symbol == kTwccSmallDelta ? 1 : 2;

  // The first received packet is exempt from the limit, so each message can carry at least one. A
  // max_size_ of 0 means no limit.
  if (!first && max_size_ > 0 && SizeNow() > max_size_) {
    // AddSymbol only appends to chunks_, so cutting back to the old length restores it. The delta
    // and timestamp are untouched until the packet is accepted.
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(saved_chunks), chunks_.end());
    pending_ = saved_pending;
    status_count_ = saved_count;
    next_sequence_number_ = saved_next;
    delta_bytes_ = saved_delta_bytes;
    return false;
  }
  deltas_.push_back({symbol, k * kTwccDeltaUnitUs});
  last_timestamp_us_ += k * kTwccDeltaUnitUs;
  return true;
}

TransportLayerCC TwccFeedbackBuilder::Finish() {
  while (pending_.count > 0) chunks_.push_back(EncodeFront(pending_));
  // Counters and flags are not reset, so a builder serves for one message only.
  msg_.packet_status_count = static_cast<uint16_t>(status_count_);
  msg_.packet_chunks = std::move(chunks_);
  msg_.recv_deltas = std::move(deltas_);
  chunks_.clear();
  deltas_.clear();
  return std::move(msg_);
}

std::vector<TransportLayerCC> BuildTransportLayerCC(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t& fb_pkt_count,
                                                    std::span<const TwccArrival> arrivals, size_t max_size) {
  std::vector<TransportLayerCC> out;
  size_t i = 0;
  while (i < arrivals.size()) {
    const int64_t t = arrivals[i].arrival_us;
    // Floor, so that the first delta of a message is never negative.
    int64_t ref = t / kTwccReferenceUnitUs;
    // Division truncates toward zero, so an arrival at -1 µs gives 0 and is lowered to -1; exact
    // multiples stay as they are.
    if (t < 0 && t % kTwccReferenceUnitUs != 0) --ref;
    TwccFeedbackBuilder b(sender_ssrc, media_ssrc, arrivals[i].sequence_number, static_cast<int32_t>(ref),
                          fb_pkt_count, max_size);
    // The caller's counter moves on once per message, wrapping from 255 to 0, and carries over to
    // the next call.
    fb_pkt_count = static_cast<uint8_t>(fb_pkt_count + 1);
    // The base is this arrival's own number, so its gap is 0. Stepping past it regardless of the
    // result guarantees that the outer loop advances.
    b.AddReceived(arrivals[i].sequence_number, t);
    ++i;
    while (i < arrivals.size() && b.AddReceived(arrivals[i].sequence_number, arrivals[i].arrival_us)) ++i;
    out.push_back(b.Finish());
  }
  return out;
}

}  // namespace rtp::rtcp
