// Client text on the request channel: classified, and a side-panel request's
// params decoded, as the session does with every message it is sent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/dchmessages/dchmessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  dchmessages::JsonRPCMessage m = dchmessages::ParseJsonRPC(text);
  if (m.params) {
    dchmessages::SidePanelBigVideosMsg msg;
    (void)tools::MapToStruct(*m.params, &msg);
    (void)tools::DumpJson(*m.params);
  }
  if (m.id) (void)dchmessages::NewJsonRPCRequest("m", m.params, m.id);
  return 0;
}
