/*
 * Holds the per-profile sizes, the storage of master keys and the texts for statuses. The size
 * functions are the one source for how many key bytes a config must bring and how much room a
 * packet's trailer takes, so their values must agree with what a session's transform really
 * consumes and adds. A value outside an enum falls through its switch to 0 or "unknown".
 */
#include "webrtc/srtp/srtp_session.h"

#include <string.h>

#include <algorithm>

namespace srtp {

std::string_view ToString(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_HMAC_SHA1_80";
    case Profile::kAes128CmHmacSha1_32:
      return "SRTP_AES128_CM_HMAC_SHA1_32";
    case Profile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
    case Profile::kAeadAes256Gcm:
      return "SRTP_AEAD_AES_256_GCM";
  }
  return "unknown";
}

bool IsAead(Profile profile) { return profile == Profile::kAeadAes128Gcm || profile == Profile::kAeadAes256Gcm; }

size_t MasterKeyLength(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
    case Profile::kAes128CmHmacSha1_32:
    case Profile::kAeadAes128Gcm:
      return 16;
    case Profile::kAeadAes256Gcm:
      return 32;
  }
  return 0;
}

size_t MasterSaltLength(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
    case Profile::kAes128CmHmacSha1_32:
      return 14;
    case Profile::kAeadAes128Gcm:
    case Profile::kAeadAes256Gcm:
      return 12;
  }
  return 0;
}

size_t RtpTrailerLength(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
      return 10;
    // The 32-bit tag shortens RTP only; RTCP trailers do not use this function.
    case Profile::kAes128CmHmacSha1_32:
      return 4;
    case Profile::kAeadAes128Gcm:
    case Profile::kAeadAes256Gcm:
      return 16;
  }
  return 0;
}

// SRTCP keeps the 80-bit tag under both AES-CM profiles (RFC 5764 4.1.2).
size_t RtcpTrailerLength(Profile profile) { return 4 + (IsAead(profile) ? 16 : 10); }

// On failure the old key stays as it was. The spans must not point into this object, whose bytes
// are wiped before the copy.
bool MasterKey::Assign(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  if (key.size() + salt.size() > kMaxSize) return false;
  // Without the wipe, a 16 + 12 byte key assigned over a 32 + 12 byte one would leave 16 old bytes
  // behind the new ones.
  explicit_bzero(bytes_.data(), bytes_.size());
  std::copy(key.begin(), key.end(), bytes_.begin());
  std::copy(salt.begin(), salt.end(), bytes_.begin() + key.size());
  size_ = key.size() + salt.size();
  return true;
}

MasterKey::MasterKey(const MasterKey& other) : bytes_(other.bytes_), size_(other.size_) {}

// Copies the whole array, not just size_ bytes, so nothing of a longer previous key survives.
MasterKey& MasterKey::operator=(const MasterKey& other) {
  bytes_ = other.bytes_;
  size_ = other.size_;
  return *this;
}

MasterKey::~MasterKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool MasterKey::operator==(const MasterKey& other) const {
  auto a = bytes();
  auto b = other.bytes();
  // Only the used bytes count, and different sizes compare unequal. Where the key ends and the
  // salt begins is not stored.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::string_view ToString(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kReplay:
      return "replayed packet";
    case Status::kAuthFail:
      return "authentication failed";
    case Status::kBadParam:
      return "malformed packet or no room for the trailer";
    case Status::kStreamLimit:
      return "too many SSRCs";
    case Status::kFail:
      return "srtp failure";
  }
  return "unknown";
}

}  // namespace srtp
