/*
 * Keeps a bounded record of sent packets and turns the peer's feedback into acknowledgments by
 * looking those packets up. OnSent files a packet under SSRC 0 and its transport-wide number, or
 * under its own SSRC and RTP number when the extension id is 0; the two feedback paths search by
 * the same keys. The history is a ring in order of adding, with two open-addressed hash indexes
 * from key to ring position. Reference times are unwrapped across calls, so transport-wide
 * feedback must be fed in roughly the order it was made.
 */
#include "interceptor/internal/cc/feedback_adapter.h"

#include <algorithm>
#include <variant>

#include "interceptor/internal/ntp/ntp.h"

namespace cc::internal {

base::Error ErrMissingTransportCCExtension() {
  static const base::Error e = base::Error::New("missing transport layer cc header extension");
  return e;
}
base::Error ErrInvalidFeedback() {
  static const base::Error e = base::Error::New("invalid feedback");
  return e;
}

// ---- FeedbackHistory ----

namespace {
// A power of two lets a mask replace the modulo: 5 gives 8.
size_t PowerOfTwoAtLeast(size_t n) {
  size_t p = 2;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

// Twice the entries keeps the table at most half full, so a probe in Find is bound to reach an
// empty slot (-1) and stop.
FeedbackHistory::Index::Index(size_t entries, bool bySequence)
    : bySequence_(bySequence), slots_(PowerOfTwoAtLeast(2 * entries), -1), mask_(slots_.size() - 1) {}

size_t FeedbackHistory::Index::Home(const FeedbackHistoryKey& key) const {
  // Consecutive sequence numbers land in consecutive slots, so a run no longer than the table has
  // no collisions.
  if (bySequence_) return key.sequenceNumber & mask_;
  uint64_t k = (uint64_t{key.ssrc} << 16) | key.sequenceNumber;
  k *= 0x9E3779B97F4A7C15ull;
  // The low 16 bits of the product depend on the sequence number alone; bits from 32 up mix in the
  // SSRC as well.
  return static_cast<size_t>(k >> 32) & mask_;
}

// Returns the slot holding the key, or the empty slot where it belongs; the sign of At(slot) tells
// which. A change to the index can make the result stale.
size_t FeedbackHistory::Index::Find(const FeedbackHistoryKey& key, const std::vector<Node>& ring) const {
  size_t s = Home(key);
  while (slots_[s] >= 0 && !(ring[static_cast<size_t>(slots_[s])].key == key)) s = (s + 1) & mask_;
  return s;
}

void FeedbackHistory::Index::Set(size_t slot, int16_t pos, const FeedbackHistoryKey& key) {
  slots_[slot] = pos;
  // Counts entries away from their home slot, which lets Erase skip the shifting when there are
  // none.
  if (slot != Home(key)) ++displaced_;
}

void FeedbackHistory::Index::Erase(size_t slot, const std::vector<Node>& ring) {
  auto homeAt = [&](size_t s) { return Home(ring[static_cast<size_t>(slots_[s])].key); };
  // Homes are computed from the keys in the ring, so an entry must be erased before its node is
  // overwritten.
  if (homeAt(slot) != slot) --displaced_;
  // With each remaining entry at home, no probe chain runs through this slot and it can simply be
  // emptied.
  if (displaced_ == 0) {
    slots_[slot] = -1;
    return;
  }
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  size_t hole = slot;
  size_t s = (slot + 1) & mask_;
  while (slots_[s] >= 0) {
    const size_t home = homeAt(s);
    // Move the entry into the hole unless its home lies cyclically in (hole, s].
    const bool between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
    // With the hole at 2, an entry at 3 whose home is 2 moves back and is no longer displaced. An
    // entry at 4 whose home is 4 stays: placed before its home, it could not be found.
    if (!between) {
      if (home == hole) --displaced_;
      slots_[hole] = slots_[s];
      hole = s;
    }
    s = (s + 1) & mask_;
  }
  slots_[hole] = -1;
}

void FeedbackHistory::Index::Clear() {
  std::fill(slots_.begin(), slots_.end(), -1);
  displaced_ = 0;
}

// A size of 0 becomes 1. Size 4 gives a ring of 8 places, and 16 slots in each index. Ring
// positions are stored as int16_t, which bounds how large the ring may be.
FeedbackHistory::FeedbackHistory(size_t size)
    : size_(std::clamp<size_t>(size, 1, kMaxFeedbackHistorySize)),
      // Room for the records and the one being added; the rest of the power
      // of two holds the places that replaced records leave dead, until the
      // ring is full of them and is compacted.
      ring_(PowerOfTwoAtLeast(size_ + 1)),
      ringMask_(ring_.size() - 1),
      byTransportSeq_(size_ + 1, true),
      bySSRC_(size_ + 1, false) {}

// head_ and tail_ are running counters, masked only on access, so equal values mean empty and a
// difference of the ring size means full.
void FeedbackHistory::SkipDeadTail() {
  while (tail_ != head_ && !ring_[tail_ & ringMask_].live) ++tail_;
}

// Takes a live record out of its index and marks its place dead. The place is reused only after
// the tail passes it or Compact runs; killing it twice would make count_ wrong.
void FeedbackHistory::Kill(int16_t pos) {
  Node& node = ring_[static_cast<size_t>(pos)];
  Index& index = IndexFor(node.key);
  const size_t slot = index.Find(node.key, ring_);
  if (index.At(slot) == pos) index.Erase(slot, ring_);
  node.live = false;
  --count_;
}

void FeedbackHistory::add(const FeedbackHistoryKey& key, const Acknowledgment& ack) {
  Index& index = IndexFor(key);
  size_t slot = index.Find(key, ring_);
  if (index.At(slot) >= 0) {
    // Replaced: the old place dies, and the record is added as the newest.
    Kill(index.At(slot));
    // Erase may have shifted entries, so the slot found earlier may no longer be the right one.
    slot = index.Find(key, ring_);
  }
  SkipDeadTail();
  if (head_ - tail_ == ring_.size()) {
    Compact();
    // Compact rebuilt the indexes, which makes the slot stale again.
    slot = index.Find(key, ring_);
  }
  const auto pos = static_cast<int16_t>(head_ & ringMask_);
  Node& node = ring_[static_cast<size_t>(pos)];
  node.key = key;
  node.actualSSRC = ack.ActualSSRC;
  node.ecn = ack.ECN;
  node.live = true;
  node.size = ack.Size;
  node.departure = ack.Departure;
  ++head_;
  index.Set(slot, pos, key);
  ++count_;
  // The new record goes in before the oldest leaves, so size_ + 1 records exist for a moment; the
  // ring and indexes are sized for that.
  if (count_ > size_) removeOldest();
}

// The record stays in the history, so later feedback can report the same packet again. Arrival is
// left at zero for the caller to fill in.
std::optional<Acknowledgment> FeedbackHistory::get(const FeedbackHistoryKey& key) const {
  const Index& index = IndexFor(key);
  const int16_t pos = index.At(index.Find(key, ring_));
  if (pos < 0) return std::nullopt;
  const Node& node = ring_[static_cast<size_t>(pos)];
  Acknowledgment a;
  a.SequenceNumber = node.key.sequenceNumber;
  a.ActualSSRC = node.actualSSRC;
  a.SSRC = node.key.ssrc;
  a.Size = node.size;
  a.Departure = node.departure;
  a.ECN = node.ecn;
  return a;
}

// Oldest means added first, whatever the sequence number; a replaced record counts as new.
void FeedbackHistory::removeOldest() {
  SkipDeadTail();
  if (tail_ == head_) return;
  Kill(static_cast<int16_t>(tail_ & ringMask_));
  ++tail_;
}

void FeedbackHistory::Compact() {
  // Called with the ring full, each place holding a record, live or dead,
  // from the tail round to the place before it; only after replacements have
  // left as many dead places as the ring has spare.
  std::rotate(ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(tail_ & ringMask_), ring_.end());
  // The rotation put the oldest record at place 0, so one forward pass keeps the order. Live
  // places 0, 2 and 3 of 4 end up at 0, 1 and 2, and head_ becomes 3.
  size_t out = 0;
  for (size_t p = 0; p < ring_.size(); ++p) {
    if (!ring_[p].live) continue;
    if (p != out) ring_[out] = ring_[p];
    ++out;
  }
  for (size_t p = out; p < ring_.size(); ++p) ring_[p].live = false;
  tail_ = 0;
  head_ = out;
  // Records have moved, so the stored positions are void and both indexes are refilled from the
  // ring.
  byTransportSeq_.Clear();
  bySSRC_.Clear();
  for (size_t p = 0; p < out; ++p) {
    const FeedbackHistoryKey& key = ring_[p].key;
    Index& index = IndexFor(key);
    index.Set(index.Find(key, ring_), static_cast<int16_t>(p), key);
  }
}

// ---- FeedbackAdapter ----

FeedbackAdapter::FeedbackAdapter() : history_(kFeedbackHistorySize) {}

base::Error FeedbackAdapter::OnSent(base::TimePoint ts, const rtp::Header& header, size_t size,
                                    uint8_t transport_cc_ext_id) {
  if (transport_cc_ext_id != 0) {
    std::optional<std::span<const uint8_t>> ext;
    if (header.extension) ext = header.GetExtension(transport_cc_ext_id);
    // A refused packet is not recorded, so feedback about it will find nothing.
    if (!ext.has_value() || ext->size() < 2) return ErrMissingTransportCCExtension();
    // Big-endian: bytes 1 and 2 give 258.
    const uint16_t seq = static_cast<uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
    Acknowledgment a;
    a.SequenceNumber = seq;
    a.ActualSSRC = header.ssrc;
    a.SSRC = 0;
    a.Size = static_cast<int64_t>(header.MarshalSize() + size);
    a.Departure = ts;
    // When the 16-bit number comes round again, the new packet replaces any old record under this
    // key.
    history_.add({0, seq}, a);
    return {};
  }
  Acknowledgment a;
  a.SequenceNumber = header.sequence_number;
  a.ActualSSRC = header.ssrc;
  a.SSRC = header.ssrc;
  a.Size = static_cast<int64_t>(size);
  a.Departure = ts;
  history_.add({header.ssrc, header.sequence_number}, a);
  return {};
}

int64_t FeedbackAdapter::UnwrapReferenceTime(int32_t reference_time) {
  // The field is 24 bits on the wire; the packet library may sign-extend it.
  const uint32_t raw = static_cast<uint32_t>(reference_time) & 0xFFFFFFu;
  if (!ref_init_) {
    ref_init_ = true;
    ref_unwrapped_ = raw;
  } else {
    // The nearest continuation: feedback may arrive a little out of order.
    int64_t d = static_cast<int64_t>((raw - last_ref_) & 0xFFFFFFu);
    // From 0xFFFFFF to 1 is a step of 2, across the wrap. From 5 to 3 the masked difference is
    // 0xFFFFFE, which becomes -2.
    if (d >= (int64_t{1} << 23)) d -= int64_t{1} << 24;
    ref_unwrapped_ += d;
  }
  last_ref_ = raw;
  return ref_unwrapped_;
}

base::Result<std::vector<Acknowledgment>> FeedbackAdapter::OnTransportCCFeedback(
    base::TimePoint ts, const rtp::rtcp::TransportLayerCC& feedback) {
  std::vector<Acknowledgment> result;
  if (auto err = OnTransportCCFeedback(ts, feedback, result); err) return err;
  return result;
}

base::Error FeedbackAdapter::OnTransportCCFeedback(base::TimePoint, const rtp::rtcp::TransportLayerCC& feedback,
                                                   std::vector<Acknowledgment>& result) {
  const auto& deltas = feedback.recv_deltas;
  size_t next_delta = 0;
  uint16_t index = feedback.base_sequence_number;
  // Statuses past the status count are padding of the last chunk: they describe
  // no packet, and reading them as losses would invent loss.
  uint32_t left = feedback.packet_status_count;
  result.clear();

  // Validate before touching the reference: a refused packet leaves the
  // reference-time unwrapping as it was.
  {
    size_t needed = 0;
    uint32_t n = left;
    for (const auto& chunk : feedback.packet_chunks) {
      if (n == 0) break;
      if (const auto* r = std::get_if<rtp::rtcp::RunLengthChunk>(&chunk)) {
        // A run is cut to the packets still expected: with 3 left, a received run of 8 needs 3
        // deltas.
        const uint32_t k = std::min<uint32_t>(r->run_length, n);
        if (r->symbol != rtp::rtcp::kTwccNotReceived) needed += k;
        n -= k;
      } else if (const auto* v = std::get_if<rtp::rtcp::StatusVectorChunk>(&chunk)) {
        for (uint8_t s : v->symbols) {
          if (n == 0) break;
          if (s != rtp::rtcp::kTwccNotReceived) ++needed;
          --n;
        }
      } else {
        return ErrInvalidFeedback();
      }
    }
    // Guarantees that the second pass cannot read past the deltas. Surplus deltas are ignored.
    if (needed > deltas.size()) return ErrInvalidFeedback();
  }
  result.reserve(left);

  base::TimePoint ref =
      base::TimePoint(kTransportCCArrivalOrigin + UnwrapReferenceTime(feedback.reference_time) * std::chrono::milliseconds(64));
  auto one = [&](uint8_t symbol) {
    const bool received = symbol != rtp::rtcp::kTwccNotReceived;
    // Deltas accumulate and a lost packet uses none: 250 us then 500 us put two arrivals at 250
    // and 750 us after the reference.
    if (received) ref += std::chrono::microseconds(deltas[next_delta++].delta_us);
    if (auto a = history_.get({0, index})) {
      if (received) a->Arrival = ref;
      result.push_back(*a);
    } else {
      // A packet missing from the history yields a default entry, which reads as not received, so
      // that result[i] still belongs to base sequence number + i.
      result.push_back(Acknowledgment{});
    }
    index = static_cast<uint16_t>(index + 1);
    --left;
  };
  for (const auto& chunk : feedback.packet_chunks) {
    if (left == 0) break;
    if (const auto* r = std::get_if<rtp::rtcp::RunLengthChunk>(&chunk)) {
      for (uint32_t i = 0; i < r->run_length && left > 0; ++i) one(r->symbol);
    } else {
      // std::get cannot throw here: the validation pass refused any other chunk type within the
      // status count.
      for (uint8_t s : std::get<rtp::rtcp::StatusVectorChunk>(chunk).symbols) {
        if (left == 0) break;
        one(s);
      }
    }
  }
  return {};
}

base::TimePoint RFC8888ReportTime(uint32_t report_timestamp) {
  // The timestamp is the middle 32 bits of an NTP time. The shift puts it back in place with the
  // upper 16 bits of the seconds zero, so 0x00018000 means 1.5 s.
  return base::TimePoint(ntp::ToTime(uint64_t{report_timestamp} << 16).time_since_epoch());
}

std::vector<Acknowledgment> FeedbackAdapter::OnRFC8888Feedback(base::TimePoint,
                                                               const rtp::rtcp::CCFeedbackReport& report) {
  const base::TimePoint ref = RFC8888ReportTime(report.report_timestamp);
  std::vector<Acknowledgment> result;
  for (const auto& block : report.report_blocks) {
    for (size_t j = 0; j < block.metric_blocks.size(); ++j) {
      const uint16_t seq = static_cast<uint16_t>(block.begin_sequence + j);
      auto a = history_.get({block.media_ssrc, seq});
      // Unknown packets are skipped, so unlike the transport-wide result this one does not line up
      // with the report by position.
      if (!a) continue;
      Acknowledgment& copy = *a;
      const auto& m = block.metric_blocks[j];
      if (m.received) {
        // The offset counts back from the report time in 1/1024 s: 512 is 500 ms earlier.
        copy.Arrival =
            ref - base::Duration(static_cast<int64_t>((static_cast<double>(m.arrival_time_offset) / 1024.0) * 1e9));
        copy.ECN = m.ecn;
      }
      // Packets reported missing are returned too, with a zero Arrival.
      result.push_back(copy);
    }
  }
  return result;
}

}  // namespace cc::internal
