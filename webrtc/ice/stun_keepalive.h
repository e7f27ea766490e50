#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ice {

// Our own keep-alives (RFC 8445 section 11): libnice's keep-alive timers cannot
// be tuned, so the transport sends these on the selected pair itself.
using StunTransactionId = std::array<uint8_t, 12>;

inline constexpr size_t kMaxKeepaliveSize = 512;

struct KeepaliveRequest {
  std::string_view remote_ufrag;
  std::string_view local_ufrag;
  std::string_view remote_pwd;
  uint32_t priority = 0;
  bool controlling = false;
  uint64_t tie_breaker = 0;
  StunTransactionId transaction{};
};

// Writes the request into out (kMaxKeepaliveSize bytes) and returns its size,
// 0 when the credentials do not fit.
size_t WriteKeepaliveRequest(const KeepaliveRequest& req, uint8_t* out);

// A bare binding indication (20 bytes). FINGERPRINT is only a SHOULD for
// keep-alives, and without it a libnice peer hands the indication up to its
// owner instead of swallowing it, which is how that owner hears us on an
// idle link.
size_t WriteKeepaliveIndication(const StunTransactionId& transaction, uint8_t* out);

// True for a STUN binding indication (a keep-alive that needs no answer).
bool IsBindingIndication(const uint8_t* data, size_t size);

}  // namespace ice
