// A trickled candidate's JSON from a peer: any text gets a value or an error,
// and what is accepted comes back unchanged through ToJson.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/ice/candidate_init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto init = ice::ParseCandidateInit(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!init.ok()) return 0;
  auto back = ice::ParseCandidateInit(ice::ToJson(*init));
  if (!back.ok() || !(*back == *init)) __builtin_trap();
  return 0;
}
