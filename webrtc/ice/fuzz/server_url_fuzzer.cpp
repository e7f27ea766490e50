// ICE server URLs as a control request hands them over: any text gets a value
// or an error, and an accepted URL written back in its plain form reads as the
// same server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "webrtc/ice/ice_server.h"

namespace {

std::string Format(const ice::ServerUrl& u) {
  const bool tls = u.transport == ice::RelayTransport::kTls;
  std::string out = u.kind == ice::ServerKind::kStun ? "stun:" : (tls ? "turns:" : "turn:");
  // Only an IPv6 literal has a colon, and only it goes in brackets.
  const bool brackets = u.host.find(':') != std::string::npos;
  out += brackets ? "[" + u.host + "]" : u.host;
  out += ":" + std::to_string(u.port);
  if (u.kind == ice::ServerKind::kTurn && u.transport == ice::RelayTransport::kTcp) out += "?transport=tcp";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = ice::ParseServerUrl(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url.ok()) return 0;
  if (url->host.empty() || url->port == 0) __builtin_trap();
  auto back = ice::ParseServerUrl(Format(*url));
  if (!back.ok() || back->kind != url->kind || back->host != url->host || back->port != url->port ||
      back->transport != url->transport) {
    __builtin_trap();
  }
  return 0;
}
