#include "interceptor/internal/cc/feedback_adapter.h"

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

FeedbackHistory::FeedbackHistory(size_t size) : size_(size == 0 ? 1 : size) {
  // One spare node: add links the new record before evicting the oldest.
  nodes_.resize(size_ + 1);
  free_.reserve(size_ + 1);
  for (size_t i = nodes_.size(); i > 0; --i) free_.push_back(static_cast<int32_t>(i - 1));
  size_t slots = 4;
  while (slots < 4 * (size_ + 1)) slots <<= 1;
  slots_.assign(slots, -1);
  mask_ = slots - 1;
}

size_t FeedbackHistory::Slot(const FeedbackHistoryKey& key) const {
  uint64_t k = (uint64_t{key.ssrc} << 16) | key.sequenceNumber;
  k *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(k >> 32) & mask_;
}

size_t FeedbackHistory::Find(const FeedbackHistoryKey& key) const {
  size_t s = Slot(key);
  while (slots_[s] >= 0 && !(nodes_[static_cast<size_t>(slots_[s])].key == key)) s = (s + 1) & mask_;
  return s;
}

void FeedbackHistory::EraseSlot(size_t slot) {
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  size_t hole = slot;
  size_t s = (slot + 1) & mask_;
  while (slots_[s] >= 0) {
    size_t home = Slot(nodes_[static_cast<size_t>(slots_[s])].key);
    // Move the entry into the hole unless its home lies cyclically in (hole, s].
    bool between = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
    if (!between) {
      slots_[hole] = slots_[s];
      hole = s;
    }
    s = (s + 1) & mask_;
  }
  slots_[hole] = -1;
}

void FeedbackHistory::Unlink(int32_t n) {
  Node& node = nodes_[static_cast<size_t>(n)];
  if (node.prev >= 0) nodes_[static_cast<size_t>(node.prev)].next = node.next; else head_ = node.next;
  if (node.next >= 0) nodes_[static_cast<size_t>(node.next)].prev = node.prev; else tail_ = node.prev;
  node.prev = node.next = -1;
}

void FeedbackHistory::PushFront(int32_t n) {
  Node& node = nodes_[static_cast<size_t>(n)];
  node.prev = -1;
  node.next = head_;
  if (head_ >= 0) nodes_[static_cast<size_t>(head_)].prev = n;
  head_ = n;
  if (tail_ < 0) tail_ = n;
}

void FeedbackHistory::add(const FeedbackHistoryKey& key, const Acknowledgment& ack) {
  size_t s = Find(key);
  if (slots_[s] >= 0) {
    int32_t n = slots_[s];
    nodes_[static_cast<size_t>(n)].ack = ack;
    Unlink(n);
    PushFront(n);
    return;
  }
  int32_t n = free_.back();
  free_.pop_back();
  nodes_[static_cast<size_t>(n)].key = key;
  nodes_[static_cast<size_t>(n)].ack = ack;
  slots_[s] = n;
  PushFront(n);
  ++count_;
  if (count_ > size_) removeOldest();
}

const Acknowledgment* FeedbackHistory::get(const FeedbackHistoryKey& key) const {
  size_t s = Find(key);
  return slots_[s] >= 0 ? &nodes_[static_cast<size_t>(slots_[s])].ack : nullptr;
}

void FeedbackHistory::removeOldest() {
  if (tail_ < 0) return;
  int32_t n = tail_;
  const Acknowledgment& a = nodes_[static_cast<size_t>(n)].ack;
  size_t s = Find({a.SSRC, a.SequenceNumber});
  if (slots_[s] == n) EraseSlot(s);
  Unlink(n);
  free_.push_back(n);
  --count_;
}

// ---- FeedbackAdapter ----

FeedbackAdapter::FeedbackAdapter() : history_(kFeedbackHistorySize) {}

base::Error FeedbackAdapter::OnSent(base::TimePoint ts, const rtp::Header& header, size_t size,
                                    uint8_t transport_cc_ext_id) {
  if (transport_cc_ext_id != 0) {
    std::optional<std::span<const uint8_t>> ext;
    if (header.extension) ext = header.GetExtension(transport_cc_ext_id);
    if (!ext.has_value() || ext->size() < 2) return ErrMissingTransportCCExtension();
    const uint16_t seq = static_cast<uint16_t>(((*ext)[0] << 8) | (*ext)[1]);
    Acknowledgment a;
    a.SequenceNumber = seq;
    a.ActualSSRC = header.ssrc;
    a.SSRC = 0;
    a.Size = static_cast<int64_t>(header.MarshalSize() + size);
    a.Departure = ts;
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
    if (needed > deltas.size()) return ErrInvalidFeedback();
  }
  result.reserve(left);

  base::TimePoint ref =
      base::TimePoint(kTransportCCArrivalOrigin + UnwrapReferenceTime(feedback.reference_time) * std::chrono::milliseconds(64));
  auto one = [&](uint8_t symbol) {
    const bool received = symbol != rtp::rtcp::kTwccNotReceived;
    if (received) ref += std::chrono::microseconds(deltas[next_delta++].delta_us);
    if (const Acknowledgment* a = history_.get({0, index})) {
      Acknowledgment copy = *a;
      if (received) copy.Arrival = ref;
      result.push_back(copy);
    } else {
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
      for (uint8_t s : std::get<rtp::rtcp::StatusVectorChunk>(chunk).symbols) {
        if (left == 0) break;
        one(s);
      }
    }
  }
  return {};
}

base::TimePoint RFC8888ReportTime(uint32_t report_timestamp) {
  return base::TimePoint(ntp::ToTime(uint64_t{report_timestamp} << 16).time_since_epoch());
}

std::vector<Acknowledgment> FeedbackAdapter::OnRFC8888Feedback(base::TimePoint,
                                                               const rtp::rtcp::CCFeedbackReport& report) {
  const base::TimePoint ref = RFC8888ReportTime(report.report_timestamp);
  std::vector<Acknowledgment> result;
  for (const auto& block : report.report_blocks) {
    for (size_t j = 0; j < block.metric_blocks.size(); ++j) {
      const uint16_t seq = static_cast<uint16_t>(block.begin_sequence + j);
      const Acknowledgment* a = history_.get({block.media_ssrc, seq});
      if (a == nullptr) continue;
      Acknowledgment copy = *a;
      const auto& m = block.metric_blocks[j];
      if (m.received) {
        copy.Arrival =
            ref - base::Duration(static_cast<int64_t>((static_cast<double>(m.arrival_time_offset) / 1024.0) * 1e9));
        copy.ECN = m.ecn;
      }
      result.push_back(copy);
    }
  }
  return result;
}

}  // namespace cc::internal
