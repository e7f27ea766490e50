#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "interceptor/internal/sequencenumber/unwrapper.h"
#include "interceptor/pkg/twcc/arrival_time_map.h"
#include "rtp/rtcp.h"

namespace twcc {

// Recorder keeps the arrival times of transport-wide sequence numbers and turns
// what has not been reported yet into feedback messages. Not thread-safe: its
// owner serialises access.
class Recorder {
 public:
  explicit Recorder(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

  // arrival_time in microseconds of the owner's time base.
  void Record(uint32_t media_ssrc, uint16_t sequence_number, int64_t arrival_time);
  // Everything recorded and not yet reported, as one or more messages; empty when
  // there is nothing to report.
  std::vector<rtp::rtcp::TransportLayerCC> BuildFeedbackPacket();
  int PacketsHeld() const { return packets_held_; }

 private:
  std::optional<rtp::rtcp::TransportLayerCC> BuildOne(int64_t begin, int64_t end);

  PacketArrivalTimeMap arrival_time_map_;
  sequencenumber::Unwrapper sequence_unwrapper_;
  std::optional<int64_t> start_sequence_number_;
  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  uint8_t fb_pkt_count_ = 0;
  int packets_held_ = 0;
};

inline Recorder NewRecorder(uint32_t sender_ssrc) { return Recorder(sender_ssrc); }

}  // namespace twcc
