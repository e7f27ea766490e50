#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ice {

// Our own keep-alives (RFC 8445 section 11): libnice's keep-alive timers cannot
// be tuned, so the transport sends these on the selected pair itself, and
// reads the STUN that the peer sends it as a sign of life.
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

// A bare binding indication (20 bytes), the keep-alive that needs no answer.
size_t WriteKeepaliveIndication(const StunTransactionId& transaction, uint8_t* out);

// True for a STUN binding indication (a keep-alive that needs no answer).
bool IsBindingIndication(const uint8_t* data, size_t size);

// Larger STUN messages are not read for liveness.
inline constexpr size_t kMaxCheckedStunSize = 1500;

enum class InboundStun {
  kNotStun,    // DTLS, SRTP, SRTCP or anything else that does not start like STUN
  kMalformed,  // starts like STUN, but its framing, integrity or fingerprint fails
  kAlive,      // a sign of life from the peer
};

// What a datagram from the peer's address says about the peer being alive. A
// well-formed STUN message counts when it is a binding indication (a keep-alive,
// which carries no integrity) or when
// its MESSAGE-INTEGRITY holds under one of the two passwords: local_pwd keys
// the peer's own requests (its checks and consent requests), remote_pwd the
// answers to our checks and keep-alives. A FINGERPRINT, where present, must
// hold too. A forged STUN message (who knows our address but not the
// passwords) therefore keeps no dead peer alive.
InboundStun CheckInboundStun(const uint8_t* data, size_t size, std::string_view local_pwd,
                             std::string_view remote_pwd);

}  // namespace ice
