// The liveness check of STUN that a peer (or anyone who knows our address)
// sends: any bytes get an answer without reading past them. Inputs that start
// with 'K' instead describe a keep-alive request of ours (ufrags and password
// taken from the rest), which the same check must accept under the password
// that keyed it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/ice/stun_keepalive.h"

namespace {

constexpr std::string_view kLocalPwd = "ourpassword0123456789+/";
constexpr std::string_view kRemotePwd = "theirpassword0123456789";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == 'K') {
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t a = rest.size() / 3, b = 2 * rest.size() / 3;
    ice::KeepaliveRequest req{rest.substr(0, a), rest.substr(a, b - a), rest.substr(b), 0x6EFFFFFF,
                              (size & 1) != 0, size, {}};
    for (size_t i = 0; i < req.transaction.size(); ++i) req.transaction[i] = static_cast<uint8_t>(size + i);
    if (req.remote_pwd.empty()) return 0;  // no key, nothing to check against
    uint8_t msg[ice::kMaxKeepaliveSize];
    size_t n = ice::WriteKeepaliveRequest(req, msg);
    if (n == 0) return 0;
    if (ice::CheckInboundStun(msg, n, kLocalPwd, req.remote_pwd) != ice::InboundStun::kAlive) __builtin_trap();
    return 0;
  }
  auto verdict = ice::CheckInboundStun(data, size, kLocalPwd, kRemotePwd);
  // A binding indication that passes the check passes the plain test too.
  if (verdict == ice::InboundStun::kAlive && size >= 2 && data[0] == 0x00 && data[1] == 0x11 &&
      !ice::IsBindingIndication(data, size)) {
    __builtin_trap();
  }
  return 0;
}
