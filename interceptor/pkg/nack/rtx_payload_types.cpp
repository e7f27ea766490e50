#include "interceptor/pkg/nack/rtx_payload_types.h"

namespace nack {

RTXPayloadTypes::RTXPayloadTypes(const base::Clock& clock, base::Duration log_interval)
    : clock_(clock), limiter_(log_interval) {
  for (auto& e : rtx_) e.store(kUnknown, std::memory_order_relaxed);
}

void RTXPayloadTypes::Set(std::span<const CodecRTX> codecs) {
  std::array<int16_t, 256> next;
  next.fill(kUnknown);
  for (const auto& c : codecs) next[c.payload_type] = c.rtx_payload_type;
  // Entry by entry: a packet sent meanwhile sees its own codec either before or
  // after the change, never a torn value.
  for (size_t i = 0; i < next.size(); ++i) rtx_[i].store(next[i], std::memory_order_relaxed);
}

uint8_t RTXPayloadTypes::Lookup(uint8_t payload_type) {
  const int16_t rtx = rtx_[payload_type].load(std::memory_order_relaxed);
  if (rtx != kUnknown) return static_cast<uint8_t>(rtx);
  misses_.fetch_add(1, std::memory_order_relaxed);
  // The limiter first: it costs a clock read, the level check a scope lookup.
  if (limiter_.Allow(clock_.Now()) && log_.Enabled(interceptor::LogLevel::kWarn)) {
    log_.Warnf("failed to find codec: payloadType={}", payload_type);
  }
  return 0;
}

RTXPayloadTypeGetter RTXPayloadTypes::Getter() {
  return [self = shared_from_this()](uint8_t payload_type) { return self->Lookup(payload_type); };
}

}  // namespace nack
