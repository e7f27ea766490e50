// Feeds arbitrary text to the envelope readers, as a client's offer or
// candidate arrives: base64, then gzip for descriptions, then JSON. None may
// crash or inflate past its bound, and what decodes must encode back to the
// same record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/tools/envelope.h"

namespace {

template <typename T>
void RoundTrip(std::string_view text, bool zip) {
  T value;
  if (tools::Decode(text, zip, &value)) return;
  auto encoded = tools::Encode(value, zip);
  if (!encoded.ok()) return;  // an unknown description type has no wire form
  T again;
  if (tools::Decode(*encoded, zip, &again) || !(again == value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      RoundTrip<tools::SessionDescription>(text, true);
      break;
    case 1:
      RoundTrip<tools::ICECandidateInit>(text, false);
      break;
    case 2: {
      // The raw layers, bytes straight in.
      auto unzipped = tools::Unzip(text);
      if (unzipped.ok() && unzipped->size() > tools::kMaxEnvelopeJsonSize) __builtin_trap();
      auto decoded = tools::Base64Decode(text);
      if (decoded.ok() && tools::Base64Encode(*decoded).size() > text.size() + 3) __builtin_trap();
      break;
    }
    default:
      (void)tools::DecodeJson(text, false);
      break;
  }
  return 0;
}
