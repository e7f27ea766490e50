#pragma once

#include <cstdint>
#include <string>

#include "pkg/base/clock.h"

namespace cc::internal {

// Acknowledgment is one sent packet and what the peer's feedback said about it.
// Departure is a reading of the local steady clock. Arrival lies in the peer's
// own time base and is only ever compared with other arrivals; a default
// (zero) Arrival means the peer did not report the packet received.
struct Acknowledgment {
  // The transport-wide sequence number, or the RTP one for RFC 8888 records.
  uint16_t SequenceNumber = 0;
  // The SSRC in the header as sent: a retransmission carries its RTX SSRC.
  uint32_t ActualSSRC = 0;
  // 0 for transport-wide records, the header's SSRC for RFC 8888 records.
  uint32_t SSRC = 0;
  // Bytes: header plus payload for transport-wide records, payload only for
  // RFC 8888 records.
  int64_t Size = 0;
  base::TimePoint Departure{};
  base::TimePoint Arrival{};
  // The 2-bit ECN code point of an RFC 8888 metric block.
  uint8_t ECN = 0;

  bool Received() const { return Arrival != base::TimePoint{}; }
  std::string String() const;

  friend bool operator==(const Acknowledgment&, const Acknowledgment&) = default;
};

}  // namespace cc::internal
