#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/error.h"
#include "webrtc/srtp/srtp_session.h"

// What every SrtpSession implementation shares: the checks of a peer's packet
// before any byte past its header is trusted, config validation, and the
// refusal counters.
namespace srtp {

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Length of the RTP header (fixed part, CSRCs, extension) of the first `length`
// bytes of `packet`; 0 when it is not version 2 or does not fit. A peer's CSRC
// count or extension length must be checked against the bytes really there.
size_t RtpHeaderLength(std::span<const uint8_t> packet, size_t length);

// An RTCP packet needs its first header and the sender's SSRC.
bool RtcpHeaderFits(std::span<const uint8_t> packet, size_t length);

// Checks a config against its profile: key and salt size, window, stream cap.
base::Error ValidateConfig(const SessionConfig& config);

// Largest replay window a session accepts.
inline constexpr size_t kMaxReplayWindow = 0x8000;

// Counts refusals by Status; shared by the session implementations.
class StatusCounters {
 public:
  Status Count(Status status) {
    switch (status) {
      case Status::kOk:
        break;
      case Status::kReplay:
        replayed_.fetch_add(1, std::memory_order_relaxed);
        break;
      case Status::kAuthFail:
        auth_failed_.fetch_add(1, std::memory_order_relaxed);
        break;
      case Status::kBadParam:
        malformed_.fetch_add(1, std::memory_order_relaxed);
        break;
      case Status::kStreamLimit:
        stream_limit_.fetch_add(1, std::memory_order_relaxed);
        break;
      case Status::kFail:
        failed_.fetch_add(1, std::memory_order_relaxed);
        break;
    }
    return status;
  }
  void SetStreams(uint64_t n) { streams_.store(n, std::memory_order_relaxed); }
  SessionStats Snapshot() const {
    return {replayed_.load(std::memory_order_relaxed),  auth_failed_.load(std::memory_order_relaxed),
            malformed_.load(std::memory_order_relaxed), stream_limit_.load(std::memory_order_relaxed),
            failed_.load(std::memory_order_relaxed),    streams_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> replayed_{0}, auth_failed_{0}, malformed_{0}, stream_limit_{0}, failed_{0}, streams_{0};
};

}  // namespace srtp
