// Feeds arbitrary text to the configuration readers: none may crash, hang or
// accept a value it cannot give back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "configs/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around for it.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the reader and the rest is its text: 8 gives 8 % 6 = 2, the duration
  // round trip.
  switch (data[0] % 6) {
    case 0:
      (void)utils::ParseDataSize(text);
      break;
    case 1: {
      auto r = utils::ParseScreenResolution(text);
      if (r.ok() && (r->width > 50000 || r->height > 50000)) __builtin_trap();
      break;
    }
    case 2: {
      auto d = utils::ParseDuration(text);
      if (d.ok()) {
        auto back = utils::ParseDuration(utils::FormatDuration(*d));
        // Compares values, not text, since one duration can be spelled in several ways.
        if (!back.ok() || *back != *d) __builtin_trap();
      }
      break;
    }
    case 3: {
      auto l = configs::ParseSVCLayers(text);
      if (l.ok() && (l->sid > 2 || l->tid > 2)) __builtin_trap();
      break;
    }
    case 4: {
      configs::GatewayAddresses list;
      (void)configs::UnmarshalText(text, &list);
      break;
    }
    // Only remainder 5 lands here; the lookup finds no variable, so the text alone supplies
    // settings.
    default:
      (void)configs::LoadYAML(text, [](const std::string&) { return std::nullopt; });
      break;
  }
  return 0;
}
