/*
 * Renders one acknowledgment as text, with both times in whole milliseconds.
 */
#include "interceptor/internal/cc/acknowledgment.h"

#include <fmt/format.h>

namespace cc::internal {

namespace {
int64_t Millis(base::TimePoint t) {
  // The count is in nanoseconds; the cast drops the fraction, so 1,999,999 gives 1.
  return static_cast<int64_t>(static_cast<double>(t.time_since_epoch().count()) / 1e6);
}
}  // namespace

std::string Acknowledgment::String() const {
  return fmt::format("ACK:\n\tTWCC:\t{}\n\tSIZE:\t{}\n\tDEPARTURE:\t{}\n\tARRIVAL:\t{}\n", SequenceNumber, Size,
                     Millis(Departure), Millis(Arrival));
}

}  // namespace cc::internal
