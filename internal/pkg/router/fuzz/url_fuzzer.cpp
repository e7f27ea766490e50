// Feeds arbitrary bytes to what reads request targets and heads off the
// network: the percent-decoders of paths and queries and the head parser.
// None may crash, and each must keep the properties its callers rely on.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/pkg/router/router.h"
#include "internal/pkg/router/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      // Decoding never grows the text; where the strict form accepts, both agree.
      const std::string lenient = router::DecodeURL(text, false);
      if (lenient.size() > text.size()) __builtin_trap();
      if (auto strict = router::DecodeURLStrict(text); strict && *strict != lenient) __builtin_trap();
      if (router::DecodeURL(text, true).size() != lenient.size()) __builtin_trap();
      break;
    }
    case 1: {
      // A safe segment is one plain file name.
      if (router::IsSafeSegment(text) &&
          (text.find('/') != std::string_view::npos || text == "." || text == ".." || text.empty())) {
        __builtin_trap();
      }
      break;
    }
    default: {
      router::HttpLimits limits;
      limits.maxHeaders = 8;
      limits.maxBodyBytes = 1000;
      const router::ParsedHead h = router::ParseRequestHead(text, limits);
      if (h.error == 0) {
        if (h.body > limits.maxBodyBytes || h.req.headers.size() > limits.maxHeaders) __builtin_trap();
        if (h.req.target.empty() || (h.req.target[0] != '/' && h.req.target != "*")) __builtin_trap();
        if (h.req.path.size() > h.req.target.size()) __builtin_trap();
      } else if (h.error != 400 && h.error != 413 && h.error != 431 && h.error != 501) {
        __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
