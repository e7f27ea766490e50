#include "webrtc/srtp/srtp_session.h"

#include <string.h>

#include <algorithm>

namespace srtp {

std::string_view ToString(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_HMAC_SHA1_80";
    case Profile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

size_t MasterKeyLength(Profile) { return 16; }

size_t MasterSaltLength(Profile profile) { return profile == Profile::kAeadAes128Gcm ? 12 : 14; }

size_t RtpTrailerLength(Profile profile) { return profile == Profile::kAeadAes128Gcm ? 16 : 10; }

size_t RtcpTrailerLength(Profile profile) { return 4 + RtpTrailerLength(profile); }

bool MasterKey::Assign(std::span<const uint8_t> key, std::span<const uint8_t> salt) {
  if (key.size() + salt.size() > kMaxSize) return false;
  explicit_bzero(bytes_.data(), bytes_.size());
  std::copy(key.begin(), key.end(), bytes_.begin());
  std::copy(salt.begin(), salt.end(), bytes_.begin() + key.size());
  size_ = key.size() + salt.size();
  return true;
}

MasterKey::MasterKey(const MasterKey& other) : bytes_(other.bytes_), size_(other.size_) {}

MasterKey& MasterKey::operator=(const MasterKey& other) {
  bytes_ = other.bytes_;
  size_ = other.size_;
  return *this;
}

MasterKey::~MasterKey() { explicit_bzero(bytes_.data(), bytes_.size()); }

bool MasterKey::operator==(const MasterKey& other) const {
  auto a = bytes();
  auto b = other.bytes();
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
    case Status::kFail:
      return "srtp failure";
  }
  return "unknown";
}

}  // namespace srtp
