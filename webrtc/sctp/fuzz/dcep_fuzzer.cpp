// A peer's DATA_CHANNEL_OPEN: parsing must stay inside the message, and what
// it accepts must encode to a message that parses to the same channel.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto open = sctp::ParseDcepOpen(std::span<const uint8_t>(data, size));
  if (!open.ok()) return 0;
  if (sctp::kDcepOpenHeaderSize + open->label.size() + open->protocol.size() != size) __builtin_trap();
  const auto again = sctp::ParseDcepOpen(sctp::EncodeDcepOpen(*open));
  if (!again.ok() || again->reliability != open->reliability || again->priority != open->priority ||
      again->label != open->label || again->protocol != open->protocol) {
    __builtin_trap();
  }
  if (open->reliability.max_retransmits && open->reliability.max_packet_life_time) __builtin_trap();
  return 0;
}
