/*
 * Feeds arbitrary bytes to the candidate and session description parsers and traps when writing a
 * parsed value and reading it back changes it. Input that a parser rejects is not a finding.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webrtc/sdp/candidate.h"
#include "webrtc/sdp/session_description.h"

namespace {

// Every line written from its typed form must read back as the same value, or
// a description we build would not mean what we built.
void CheckTypedLines(const sdp::AttributeList& list) {
  // Marshals the typed value directly, because SessionDescription::Marshal prefers an attribute's
  // original text and would not exercise this path.
  for (const auto& e : list.entries()) {
    auto again = sdp::ParseAttribute(sdp::MarshalAttribute(e.value));
    if (!again || !(*again == e.value)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto c = sdp::ParseCandidateLine(input)) {
    auto again = sdp::ParseCandidateLine(c->Marshal());
    if (!again || !(*again == *c)) __builtin_trap();
  }

  auto parsed = sdp::Parse(input);
  if (!parsed) return 0;
  std::string text = parsed->Marshal();
  // Texts are compared rather than the input, since the first Marshal normalizes line ends and
  // line order.
  auto again = sdp::Parse(text);
  if (!again || again->Marshal() != text) __builtin_trap();

  CheckTypedLines(parsed->attributes);
  for (const auto& m : parsed->media) {
    CheckTypedLines(m.attributes());
    // An int counter can reach 256 and end the loop. Values from 128 up test that the lookups stay
    // within the index array.
    for (int pt = 0; pt < 256; ++pt) {
      const sdp::Codec* c = m.codecs().Find(static_cast<uint8_t>(pt));
      if (c && c->payload_type != pt) __builtin_trap();
      (void)m.codecs().RtxFor(static_cast<uint8_t>(pt));
      (void)m.codecs().OriginalFor(static_cast<uint8_t>(pt));
    }
    (void)parsed->DirectionOf(m);
  }
  (void)parsed->MergedCodecMap();
  return 0;
}
