/*
 * Strips RTP header extensions down to the dump reference, once on a parsed header and once in
 * place on a marshalled datagram.
 */
#include "internal/pkg/lumowebrtc/lumotools/rtp_tools.h"

#include <array>
#include <cstring>

namespace lumotools {

void EraseRTPExtension(rtp::Header& header) {
  if (!header.extension) return;
  // Element payloads are at most 255 bytes in any form that has ids.
  std::array<uint8_t, 255> kept{};
  std::optional<size_t> kept_size;
  // The payload is copied out before ClearExtensions empties the block it sits in. An element that
  // is present but empty still sets kept_size to 0, so it is restored.
  if (auto ext = header.GetExtension(kDumpReferenceExtensionID); ext && ext->size() <= kept.size()) {
    if (!ext->empty()) std::memcpy(kept.data(), ext->data(), ext->size());
    kept_size = ext->size();
  }
  header.ClearExtensions();
  if (kept_size) (void)header.SetExtension(kDumpReferenceExtensionID, std::span(kept.data(), *kept_size));
}

base::Result<size_t> EraseRTPExtension(std::span<uint8_t> datagram, size_t size) {
  const uint8_t keep[] = {kDumpReferenceExtensionID};
  return rtp::StripExtensions(datagram, size, keep);
}

}  // namespace lumotools
