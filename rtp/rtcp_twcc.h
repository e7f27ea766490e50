#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "rtp/rtcp_common.h"

// Transport-wide congestion control feedback (RTPFB, FMT 15).
namespace rtp::rtcp {

enum TwccSymbol : uint8_t {
  kTwccNotReceived = 0,
  kTwccSmallDelta = 1,
  kTwccLargeDelta = 2,
};

inline constexpr int64_t kTwccDeltaUnitUs = 250;
inline constexpr int64_t kTwccReferenceUnitUs = 64000;

// `symbol` statuses repeated `run_length` times (at most 8191).
struct RunLengthChunk {
  uint8_t symbol = kTwccNotReceived;
  uint16_t run_length = 0;
};

// The statuses of one status vector chunk, held inline: a chunk has at most
// 14, and a parsed feedback then needs no allocation per chunk.
class StatusSymbols {
 public:
  static constexpr size_t kCapacity = 14;

  StatusSymbols() = default;
  // Statuses past the capacity are dropped.
  StatusSymbols(std::initializer_list<uint8_t> symbols) : StatusSymbols(symbols.begin(), symbols.end()) {}
  template <typename It>
  StatusSymbols(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  void push_back(uint8_t symbol) {
    if (size_ < kCapacity) symbols_[size_++] = symbol;
  }
  void clear() { size_ = 0; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return symbols_[i]; }
  const uint8_t* begin() const { return symbols_.data(); }
  const uint8_t* end() const { return symbols_.data() + size_; }

  friend bool operator==(const StatusSymbols& a, const StatusSymbols& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<uint8_t, kCapacity> symbols_{};
  uint8_t size_ = 0;
};

// 14 one-bit or 7 two-bit statuses.
struct StatusVectorChunk {
  bool two_bit = false;
  StatusSymbols symbols;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

struct RecvDelta {
  uint8_t type = kTwccSmallDelta;  // kTwccSmallDelta or kTwccLargeDelta
  int64_t delta_us = 0;           // a multiple of 250 µs
};

struct TransportLayerCC {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence_number = 0;
  uint16_t packet_status_count = 0;
  // Signed 24 bits on the wire, in units of 64 ms.
  int32_t reference_time = 0;
  uint8_t fb_pkt_count = 0;
  std::vector<PacketStatusChunk> packet_chunks;
  std::vector<RecvDelta> recv_deltas;

  static base::Result<TransportLayerCC> Unmarshal(const PacketView& p);
  // The same into out, which keeps the capacity of its lists: a connection
  // that parses every feedback into one object allocates only while the
  // feedback grows. After an error out holds no meaningful feedback.
  static base::Error UnmarshalInto(const PacketView& p, TransportLayerCC& out);
  // Padded to a multiple of 4 bytes, with the padding flag when it pads.
  size_t MarshalSize() const;
  base::Result<size_t> MarshalTo(std::span<uint8_t> out) const;
  template <typename F>
  void ForEachDestinationSSRC(F&& f) const {
    f(media_ssrc);
  }

  // Calls f(sequence_number, received, arrival_us) for every status in order;
  // arrival is the reference time plus the running sum of deltas. Stops at
  // the packet status count.
  template <typename F>
  void ForEachStatus(F&& f) const;
};

// A message comfortably under the path MTU once SRTCP and IP headers are added.
inline constexpr size_t kTwccDefaultMaxSize = 1200;

// Builds one feedback message from arrivals in sequence order. Deltas are
// measured from the previous packet's rounded time, so rounding errors do not
// add up; statuses between two added numbers are "not received". Chunks are
// packed as run-length when all statuses are equal, else as vectors.
class TwccFeedbackBuilder {
 public:
  // reference_time in 64 ms units; arrivals are in microseconds of the same
  // time base. max_size bounds the marshalled message (0: only the format's
  // own limits).
  TwccFeedbackBuilder(uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t base_sequence_number,
                      int32_t reference_time, uint8_t fb_pkt_count, size_t max_size = kTwccDefaultMaxSize);

  // Adds a received packet. Returns false, changing nothing, when its delta
  // does not fit 16 signed bits of 250 µs, when the message would outgrow
  // max_size or 65535 statuses; that packet then opens the next message.
  bool AddReceived(uint16_t sequence_number, int64_t arrival_us);

  uint16_t packet_status_count() const { return status_count_; }
  size_t received_count() const { return deltas_.size(); }
  // The finished message; the builder is spent afterwards.
  TransportLayerCC Finish();

 private:
  struct Pending {
    std::array<uint8_t, 14> symbols{};
    uint16_t count = 0;
    bool all_equal = true;
    bool has_large = false;
  };
  static bool CanTake(const Pending& c, uint8_t symbol);
  static void Push(Pending& c, uint8_t symbol);
  // Turns the front of the pending statuses into one chunk.
  static PacketStatusChunk EncodeFront(Pending& c);
  static size_t EncodedChunks(Pending c);
  void AddSymbol(uint8_t symbol);
  size_t SizeNow() const;

  TransportLayerCC msg_;
  size_t max_size_;
  int64_t last_timestamp_us_;
  uint16_t next_sequence_number_;
  uint32_t status_count_ = 0;
  size_t delta_bytes_ = 0;
  Pending pending_;
  std::vector<PacketStatusChunk> chunks_;
  std::vector<RecvDelta> deltas_;
};

struct TwccArrival {
  uint16_t sequence_number = 0;
  int64_t arrival_us = 0;
};

// Feedback for received packets given in sequence order (gaps are losses),
// split into as many messages as the deltas and max_size require. Each
// message takes the next fb_pkt_count, which is advanced (wrapping at 256).
std::vector<TransportLayerCC> BuildTransportLayerCC(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t& fb_pkt_count,
                                                    std::span<const TwccArrival> arrivals,
                                                    size_t max_size = kTwccDefaultMaxSize);

// ---- template implementation ----

template <typename F>
void TransportLayerCC::ForEachStatus(F&& f) const {
  uint16_t seq = base_sequence_number;
  uint32_t left = packet_status_count;
  size_t d = 0;
  int64_t t = int64_t{reference_time} * kTwccReferenceUnitUs;
  auto one = [&](uint8_t symbol) {
    if (symbol == kTwccNotReceived || d >= recv_deltas.size()) {
      f(seq, false, int64_t{0});
    } else {
      t += recv_deltas[d++].delta_us;
      f(seq, true, t);
    }
    seq = static_cast<uint16_t>(seq + 1);
    --left;
  };
  for (const auto& c : packet_chunks) {
    if (left == 0) break;
    if (const auto* r = std::get_if<RunLengthChunk>(&c)) {
      for (uint16_t i = 0; i < r->run_length && left > 0; ++i) one(r->symbol);
    } else {
      for (uint8_t s : std::get<StatusVectorChunk>(c).symbols) {
        if (left == 0) break;
        one(s);
      }
    }
  }
}

}  // namespace rtp::rtcp
