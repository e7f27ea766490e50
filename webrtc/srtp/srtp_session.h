#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "pkg/base/result.h"

namespace srtp {

// SRTP protection profiles, valued as their DTLS-SRTP identifiers (RFC 5764, 7714).
enum class Profile : uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAes128CmHmacSha1_32 = 0x0002,
  kAeadAes128Gcm = 0x0007,
  kAeadAes256Gcm = 0x0008,
};

// What a connection offers and accepts unless told otherwise, most preferred
// first: GCM costs a fraction of AES-CM with HMAC-SHA1 per packet, and the
// 32-bit tag is left to callers that ask for it.
inline constexpr std::array<Profile, 3> kDefaultProfiles = {Profile::kAeadAes128Gcm, Profile::kAeadAes256Gcm,
                                                            Profile::kAes128CmHmacSha1_80};

// The profile's name in the DTLS-SRTP registry, e.g. "SRTP_AEAD_AES_128_GCM".
std::string_view ToString(Profile profile);
bool IsAead(Profile profile);
size_t MasterKeyLength(Profile profile);
size_t MasterSaltLength(Profile profile);
// Bytes that protecting adds after an RTP packet (the tag).
size_t RtpTrailerLength(Profile profile);
// Bytes that protecting adds after an RTCP packet (the E flag and SRTCP index,
// and the tag).
size_t RtcpTrailerLength(Profile profile);

// Room an outgoing buffer must keep free after its packet so that any profile can
// protect it in place.
inline constexpr size_t kMaxTrailerLength = 20;

// MasterKey holds one direction's master key followed by its master salt, as
// DTLS-SRTP exports them. It wipes itself when destroyed so that keys do not
// linger in freed memory.
class MasterKey {
 public:
  static constexpr size_t kMaxSize = 32 + 14;

  MasterKey() = default;
  // Concatenates key and salt; false when they do not fit.
  bool Assign(std::span<const uint8_t> key, std::span<const uint8_t> salt);
  MasterKey(const MasterKey& other);
  MasterKey& operator=(const MasterKey& other);
  ~MasterKey();

  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  size_t size() const { return size_; }
  bool operator==(const MasterKey& other) const;

 private:
  std::array<uint8_t, kMaxSize> bytes_{};
  size_t size_ = 0;
};

// Outcome of protecting or unprotecting one packet. Not an Error: failures are
// per-packet drops that callers count, and must cost no allocation.
enum class Status {
  kOk,
  kReplay,       // already seen, or older than the replay window
  kAuthFail,     // tag did not verify (tampered, or wrong key)
  kBadParam,     // malformed packet, or no room for the trailer
  kStreamLimit,  // a new SSRC while the session already tracks its maximum
  kFail,         // any other failure (a crypto call, an exhausted packet index)
};

std::string_view ToString(Status status);

// Refusals of one session, by cause. Readable from any thread.
struct SessionStats {
  uint64_t replayed = 0;
  uint64_t auth_failed = 0;
  uint64_t malformed = 0;
  // Packets of SSRCs refused because the session already tracked max_streams.
  uint64_t stream_limit = 0;
  uint64_t failed = 0;
  // SSRCs with state in the session.
  uint64_t streams = 0;
};

// SrtpSession protects or unprotects packets of one direction of one transport.
// It is used by one thread only (its connection's media loop). Packets are
// transformed in place: `buffer` is the whole writable area, `length` the bytes of
// the packet in it, updated on success.
class SrtpSession {
 public:
  virtual ~SrtpSession() = default;

  virtual Profile profile() const = 0;
  virtual SessionStats stats() const = 0;
  // buffer.size() must be at least length + RtpTrailerLength(profile()).
  virtual Status ProtectRtp(std::span<uint8_t> buffer, size_t& length) = 0;
  // buffer.size() must be at least length + RtcpTrailerLength(profile()).
  virtual Status ProtectRtcp(std::span<uint8_t> buffer, size_t& length) = 0;
  virtual Status UnprotectRtp(std::span<uint8_t> buffer, size_t& length) = 0;
  virtual Status UnprotectRtcp(std::span<uint8_t> buffer, size_t& length) = 0;
};

enum class Direction { kInbound, kOutbound };

struct SessionConfig {
  Profile profile = Profile::kAeadAes128Gcm;
  Direction direction = Direction::kInbound;
  MasterKey master;
  // Video bursts reorder far more than 64 packets (libsrtp's default) at high rates.
  size_t replay_window = 1024;
  // Outbound only: lets a sender resend a packet unchanged (NACK answered without
  // RTX), which is otherwise refused as a replay of its own sequence number.
  bool allow_repeat_tx = true;
  // SSRCs that get their own state (packet index, replay window), each on its
  // first packet; beyond this a new SSRC is refused and counted, so that a peer
  // cannot grow the session without bound.
  size_t max_streams = 1024;
};

// A session on OpenSSL that keeps state for each SSRC of its direction.
base::Result<std::unique_ptr<SrtpSession>> NewSrtpSession(const SessionConfig& config);

}  // namespace srtp
