#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "interceptor/logging.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "pkg/base/clock.h"

namespace nack {

// One negotiated codec: its payload type and that of its RTX codec (0: none).
struct CodecRTX {
  uint8_t payload_type = 0;
  uint8_t rtx_payload_type = 0;
};

// RTXPayloadTypes answers the responder's per-packet question "which RTX payload
// type goes with this media payload type" from the negotiated codecs, without a
// lock; a renegotiation replaces the codecs while media flows. A payload type
// that no codec has gives 0 and the warning "failed to find codec:
// payloadType=<pt>"; as a peer's media can cause it on every packet, the log
// gets at most one such line per interval, and misses() counts them all.
class RTXPayloadTypes : public std::enable_shared_from_this<RTXPayloadTypes> {
 public:
  explicit RTXPayloadTypes(const base::Clock& clock, base::Duration log_interval = std::chrono::seconds(1));

  // Replaces the known codecs.
  void Set(std::span<const CodecRTX> codecs);
  uint8_t Lookup(uint8_t payload_type);
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }

  // A getter for RtxPayloadTypeGetter that keeps this table alive.
  RTXPayloadTypeGetter Getter();

 private:
  static constexpr int16_t kUnknown = -1;

  const base::Clock& clock_;
  std::array<std::atomic<int16_t>, 256> rtx_;  // kUnknown, 0 (no RTX) or the RTX payload type
  std::atomic<uint64_t> misses_{0};
  interceptor::LogLimiter limiter_;
  interceptor::LeveledLogger log_{"nack_responder"};
};

}  // namespace nack
