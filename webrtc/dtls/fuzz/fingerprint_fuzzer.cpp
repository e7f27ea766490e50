// A peer's a=fingerprint line, read as the connection reads it: the SDP
// attribute first, then the check of algorithm and digest. Whatever is accepted
// is in its normal form, reads back unchanged, and survives the SDP writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webrtc/dtls/certificate.h"
#include "webrtc/sdp/attributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto whole = dtls::Fingerprint::ParseAttribute(input);
  if (whole.ok()) {
    auto again = dtls::Fingerprint::ParseAttribute(whole->ToAttribute());
    if (!again.ok() || !(*again == *whole)) __builtin_trap();
  }

  auto attribute = sdp::ParseAttribute("fingerprint:" + std::string(input));
  if (!attribute.ok()) return 0;
  const auto* line = std::get_if<sdp::Fingerprint>(&*attribute);
  if (line == nullptr) return 0;
  auto fp = dtls::Fingerprint::Parse(line->algorithm(), line->value());
  if (!fp.ok()) return 0;
  auto normal = dtls::Fingerprint::Parse(fp->algorithm, fp->value);
  if (!normal.ok() || !(*normal == *fp)) __builtin_trap();
  // What our answer would carry reads back as the same fingerprint.
  auto written = sdp::ParseAttribute("fingerprint:" + fp->ToAttribute());
  if (!written.ok()) __builtin_trap();
  const auto* back = std::get_if<sdp::Fingerprint>(&*written);
  if (back == nullptr) __builtin_trap();
  auto reread = dtls::Fingerprint::Parse(back->algorithm(), back->value());
  if (!reread.ok() || !(*reread == *fp)) __builtin_trap();
  return 0;
}
