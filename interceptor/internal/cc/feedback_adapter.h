#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// The largest capacity a history takes; a larger one is cut to it.
inline constexpr size_t kMaxFeedbackHistorySize = 16383;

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
//
// It is written on every packet sent to a peer, and a server keeps one per
// connection, so a record costs few cache lines: records sit in a ring in the
// order they were added, so adding and evicting walk it in sequence. The
// transport-wide records, keyed by a number the sender counts up, have an
// index of their own placed by that number, so their index entries are
// neighbours too and an entry can mostly be cleared where it sits; the other
// records (RFC 8888, keyed by SSRC and sequence number) are hashed.
class FeedbackHistory {
 public:
  explicit FeedbackHistory(size_t size);

  // Adds or replaces the record under key; the record becomes the newest. The
  // oldest record goes when the history would exceed its size. A record is
  // kept as a sent packet is: its SSRC and sequence number are the key's, and
  // it has no arrival yet (feedback fills in a copy), so neither is stored.
  void add(const FeedbackHistoryKey& key, const Acknowledgment& ack);
  std::optional<Acknowledgment> get(const FeedbackHistoryKey& key) const;
  void removeOldest();
  size_t len() const { return count_; }
  size_t size() const { return size_; }

 private:
  // Half a cache line: a record is what the feedback needs of a sent packet.
  struct alignas(32) Node {
    FeedbackHistoryKey key;
    uint32_t actualSSRC = 0;
    uint8_t ecn = 0;
    bool live = false;  // false once evicted or replaced by a newer record
    int64_t size = 0;
    base::TimePoint departure{};
  };
  static_assert(sizeof(Node) == 32);

  // Open addressing with linear probing and backward-shift deletion, from key
  // to ring position.
  class Index {
   public:
    Index(size_t entries, bool bySequence);
    // The slot holding key, or the empty slot where it would go.
    size_t Find(const FeedbackHistoryKey& key, const std::vector<Node>& ring) const;
    int16_t At(size_t slot) const { return slots_[slot]; }
    void Set(size_t slot, int16_t pos, const FeedbackHistoryKey& key);
    void Erase(size_t slot, const std::vector<Node>& ring);
    void Clear();

   private:
    size_t Home(const FeedbackHistoryKey& key) const;

    const bool bySequence_;
    std::vector<int16_t> slots_;  // ring position or -1
    size_t mask_ = 0;
    // Entries away from their home slot. While there are none, an erased
    // entry leaves no probe chain to repair.
    size_t displaced_ = 0;
  };

  Index& IndexFor(const FeedbackHistoryKey& key) { return key.ssrc == 0 ? byTransportSeq_ : bySSRC_; }
  const Index& IndexFor(const FeedbackHistoryKey& key) const { return key.ssrc == 0 ? byTransportSeq_ : bySSRC_; }
  void Kill(int16_t pos);
  // Moves the tail over places that replaced records left dead.
  void SkipDeadTail();
  // Moves the live records to the start of the ring, oldest first.
  void Compact();

  size_t size_;
  size_t count_ = 0;
  // Positions tail_ … head_ − 1 (mod the ring) in the order added; replaced
  // and evicted records stay until the tail passes them.
  std::vector<Node> ring_;
  size_t ringMask_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  Index byTransportSeq_;
  Index bySSRC_;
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
