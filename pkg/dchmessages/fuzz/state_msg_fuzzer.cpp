// Another SFU's state messages: whatever decodes writes back to the same
// message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "pkg/dchmessages/state_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = dchmessages::UnmarshalStateMsg(std::span<const uint8_t>(data, size));
  if (!msg.ok()) return 0;
  const std::string text = dchmessages::MarshalStateMsg(*msg);
  auto again = dchmessages::UnmarshalStateMsg(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!again.ok() || !(*again == *msg)) std::abort();
  return 0;
}
