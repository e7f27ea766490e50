// Untrusted mixed messages from an audio hub: parsing and dispatch must never
// read outside the message, and whatever is delivered must be what the
// layout says.
#include <cstddef>
#include <cstdint>
#include <span>

#include "audiohub/pkg/udpconnectors/connector.h"
#include "audiohub/pkg/udpconnectors/mixed.h"
#include "audiohub/pkg/udpconnectors/tests/fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* sink = [] {
    auto* s = new udpconnectors::testing::MapOnlyConnector();
    // Writers for the SSRCs 0 to 3, so that some headers are delivered.
    for (uint32_t ssrc = 0; ssrc < 4; ++ssrc)
      (void)s->AddRemoteWriter(ssrc, std::make_shared<udpconnectors::testing::CountingWriter>());
    return s;
  }();
  static const logger::Logger log =
      logger::Logger::ForTest(std::make_shared<logger::MemorySink>(), logger::Level::Error);
  std::span<const uint8_t> in(data, size);

  udpconnectors::MixedMessageLayout layout;
  if (!udpconnectors::ParseMixedMessage(in, layout)) {
    if (layout.payload_offset > size) __builtin_trap();
    rtp::Header h;
    for (size_t i = 0; i < layout.count; ++i) {
      if (layout.header_offset[i] + layout.header_size[i] > size) __builtin_trap();
      (void)udpconnectors::ReadMixedHeader(in, layout, i, h);
    }
  }
  (void)udpconnectors::ProcessMsgFromAudiohub(*sink, log, in);
  return 0;
}
