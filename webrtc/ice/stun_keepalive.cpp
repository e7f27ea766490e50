#include "webrtc/ice/stun_keepalive.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

namespace ice {

namespace {

constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingIndication = 0x0011;
constexpr uint16_t kAttrUsername = 0x0006;
constexpr uint16_t kAttrMessageIntegrity = 0x0008;
constexpr uint16_t kAttrPriority = 0x0024;
constexpr uint16_t kAttrIceControlled = 0x8029;
constexpr uint16_t kAttrIceControlling = 0x802A;
constexpr uint16_t kAttrFingerprint = 0x8028;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kHeaderSize = 20;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t{Get16(p)} << 16) | Get16(p + 2); }

// Appends one attribute (padded to 4 bytes) at out[at]; returns the new end.
size_t PutAttr(uint8_t* out, size_t at, uint16_t type, const void* value, size_t len) {
  Put16(out + at, type);
  Put16(out + at + 2, static_cast<uint16_t>(len));
  std::memcpy(out + at + 4, value, len);
  size_t padded = (len + 3) & ~size_t{3};
  std::memset(out + at + 4 + len, 0, padded - len);
  return at + 4 + padded;
}

bool IsStunHeader(const uint8_t* data, size_t size) {
  return size >= kHeaderSize && (data[0] & 0xC0) == 0 && Get32(data + 4) == kMagicCookie &&
         Get16(data + 2) + kHeaderSize == size;
}

}  // namespace

size_t WriteKeepaliveRequest(const KeepaliveRequest& req, uint8_t* out) {
  size_t user_len = req.remote_ufrag.size() + 1 + req.local_ufrag.size();
  // Header, USERNAME, PRIORITY, role, MESSAGE-INTEGRITY, FINGERPRINT.
  if (user_len > 256 || kHeaderSize + 4 + user_len + 3 + 8 + 12 + 24 + 8 > kMaxKeepaliveSize) return 0;

  Put16(out, kBindingRequest);
  Put32(out + 4, kMagicCookie);
  std::memcpy(out + 8, req.transaction.data(), req.transaction.size());

  char user[513];
  std::memcpy(user, req.remote_ufrag.data(), req.remote_ufrag.size());
  user[req.remote_ufrag.size()] = ':';
  std::memcpy(user + req.remote_ufrag.size() + 1, req.local_ufrag.data(), req.local_ufrag.size());
  size_t at = PutAttr(out, kHeaderSize, kAttrUsername, user, user_len);

  uint8_t prio[4];
  Put32(prio, req.priority);
  at = PutAttr(out, at, kAttrPriority, prio, 4);
  uint8_t tie[8];
  Put32(tie, static_cast<uint32_t>(req.tie_breaker >> 32));
  Put32(tie + 4, static_cast<uint32_t>(req.tie_breaker));
  at = PutAttr(out, at, req.controlling ? kAttrIceControlling : kAttrIceControlled, tie, 8);

  // The length field counts up to the attribute being computed (RFC 5389 15.4).
  Put16(out + 2, static_cast<uint16_t>(at + 24 - kHeaderSize));
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), req.remote_pwd.data(), static_cast<int>(req.remote_pwd.size()), out, at, mac, &mac_len);
  at = PutAttr(out, at, kAttrMessageIntegrity, mac, 20);

  Put16(out + 2, static_cast<uint16_t>(at + 8 - kHeaderSize));
  uint32_t crc = static_cast<uint32_t>(crc32(0L, out, static_cast<uInt>(at))) ^ kFingerprintXor;
  uint8_t fp[4];
  Put32(fp, crc);
  at = PutAttr(out, at, kAttrFingerprint, fp, 4);
  return at;
}

size_t WriteKeepaliveIndication(const StunTransactionId& transaction, uint8_t* out) {
  Put16(out, kBindingIndication);
  Put16(out + 2, 0);
  Put32(out + 4, kMagicCookie);
  std::memcpy(out + 8, transaction.data(), transaction.size());
  return kHeaderSize;
}

bool IsBindingIndication(const uint8_t* data, size_t size) {
  return IsStunHeader(data, size) && Get16(data) == kBindingIndication;
}

}  // namespace ice
