#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "interceptor/internal/cc/acknowledgment.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_packet.h"

namespace cc::internal {

// Sent packets remembered for matching feedback. Transport-wide and RFC 8888
// records share the one capacity.
inline constexpr size_t kFeedbackHistorySize = 250;

// Transport-wide arrival times count from this origin rather than from zero, so
// that a packet the peer received can never read as "not received" (zero), even
// when the peer's reference time starts at 0 or steps back a little.
inline constexpr base::Duration kTransportCCArrivalOrigin = std::chrono::milliseconds(int64_t{1} << 24) * 64;

base::Error ErrMissingTransportCCExtension();  // "missing transport layer cc header extension"
base::Error ErrInvalidFeedback();              // "invalid feedback"

struct FeedbackHistoryKey {
  uint32_t ssrc = 0;
  uint16_t sequenceNumber = 0;
  friend bool operator==(const FeedbackHistoryKey&, const FeedbackHistoryKey&) = default;
};

// FeedbackHistory is a bounded most-recently-added list of records with an index
// by key. All storage is allocated up front, so recording a packet allocates
// nothing. Not synchronised.
class FeedbackHistory {
 public:
  explicit FeedbackHistory(size_t size);

  // Adds or replaces the record under key; the record becomes the newest. The
  // oldest record goes when the history would exceed its size.
  void add(const FeedbackHistoryKey& key, const Acknowledgment& ack);
  const Acknowledgment* get(const FeedbackHistoryKey& key) const;
  void removeOldest();
  size_t len() const { return count_; }
  size_t size() const { return size_; }

 private:
  struct Node {
    FeedbackHistoryKey key;
    Acknowledgment ack;
    int32_t prev = -1;  // towards the newest
    int32_t next = -1;  // towards the oldest
  };
  size_t Slot(const FeedbackHistoryKey& key) const;
  // The index slot holding key, or the empty slot where it would go.
  size_t Find(const FeedbackHistoryKey& key) const;
  void EraseSlot(size_t slot);
  void Unlink(int32_t n);
  void PushFront(int32_t n);

  size_t size_;
  size_t count_ = 0;
  std::vector<Node> nodes_;
  std::vector<int32_t> free_;
  int32_t head_ = -1;  // newest
  int32_t tail_ = -1;  // oldest
  // Open addressing with linear probing: node index or -1.
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
};

// FeedbackAdapter remembers what was sent to one peer and turns the peer's
// congestion-control feedback into acknowledgement lists. It also carries the
// peer's 24-bit feedback reference time across its wrap, so arrival times keep
// running forward for the whole call. Packets are sent and feedback is read on
// the connection's loop, so it takes no lock: callers keep it on one thread.
class FeedbackAdapter {
 public:
  FeedbackAdapter();

  // Records one outgoing packet. A stream that negotiated the transport-wide
  // extension passes its ID (non-zero): the packet is then recorded under its
  // transport-wide sequence number, and a packet without it is refused. With ID
  // 0 the packet is recorded under its SSRC and RTP sequence number.
  base::Error OnSent(base::TimePoint ts, const rtp::Header& header, size_t size, uint8_t transport_cc_ext_id);

  // One record per reported status, in order; statuses for packets no longer
  // (or never) in the history give all-zero records.
  base::Result<std::vector<Acknowledgment>> OnTransportCCFeedback(base::TimePoint ts,
                                                                  const rtp::rtcp::TransportLayerCC& feedback);
  // The same into out, which is cleared first and keeps its capacity, for a
  // caller that reads every feedback of a connection into one list. After an
  // error out is empty.
  base::Error OnTransportCCFeedback(base::TimePoint ts, const rtp::rtcp::TransportLayerCC& feedback,
                                    std::vector<Acknowledgment>& out);
  // One record per metric block whose packet is in the history.
  std::vector<Acknowledgment> OnRFC8888Feedback(base::TimePoint ts, const rtp::rtcp::CCFeedbackReport& report);

 private:
  // The reference time as a continuous count of 64 ms units.
  int64_t UnwrapReferenceTime(int32_t reference_time);

  FeedbackHistory history_;
  bool ref_init_ = false;
  uint32_t last_ref_ = 0;
  int64_t ref_unwrapped_ = 0;
};

// The report timestamp of an RFC 8888 report as a point in the peer's time base.
base::TimePoint RFC8888ReportTime(uint32_t report_timestamp);

}  // namespace cc::internal
