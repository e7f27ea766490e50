#include "webrtc/ice/stun_keepalive.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>
#include <optional>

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

// MESSAGE-INTEGRITY and FINGERPRINT cover the message up to their own
// attribute, with the header's length field counting up to the end of that
// attribute (RFC 5389 15.4, 15.5). msg[0, upto) is covered; attr_size is the
// whole attribute (24 or 8 bytes).
void IntegrityOf(const uint8_t* msg, size_t upto, std::string_view key, uint8_t* mac) {
  uint8_t covered[kMaxCheckedStunSize];
  std::memcpy(covered, msg, upto);
  Put16(covered + 2, static_cast<uint16_t>(upto + 24 - kHeaderSize));
  unsigned mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered, upto, mac, &mac_len);
}

uint32_t FingerprintOf(const uint8_t* msg, size_t upto) {
  uint8_t header[kHeaderSize];
  std::memcpy(header, msg, kHeaderSize);
  Put16(header + 2, static_cast<uint16_t>(upto + 8 - kHeaderSize));
  uLong crc = crc32(0L, header, kHeaderSize);
  crc = crc32(crc, msg + kHeaderSize, static_cast<uInt>(upto - kHeaderSize));
  return static_cast<uint32_t>(crc) ^ kFingerprintXor;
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

  uint8_t mac[EVP_MAX_MD_SIZE];
  IntegrityOf(out, at, req.remote_pwd, mac);
  at = PutAttr(out, at, kAttrMessageIntegrity, mac, 20);

  uint8_t fp[4];
  Put32(fp, FingerprintOf(out, at));
  at = PutAttr(out, at, kAttrFingerprint, fp, 4);
  Put16(out + 2, static_cast<uint16_t>(at - kHeaderSize));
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

InboundStun CheckInboundStun(const uint8_t* data, size_t size, std::string_view local_pwd,
                             std::string_view remote_pwd) {
  // RFC 7983: STUN starts with 0..3; the cookie sets it apart from the rest.
  if (size < kHeaderSize || data[0] > 3 || Get32(data + 4) != kMagicCookie) return InboundStun::kNotStun;
  if (size > kMaxCheckedStunSize || Get16(data + 2) + kHeaderSize != size || size % 4 != 0) {
    return InboundStun::kMalformed;
  }
  std::optional<size_t> integrity_at;
  bool fingerprint_ok = true;
  size_t at = kHeaderSize;
  while (at < size) {
    if (size - at < 4) return InboundStun::kMalformed;
    uint16_t type = Get16(data + at);
    size_t len = Get16(data + at + 2);
    size_t padded = (len + 3) & ~size_t{3};
    if (padded > size - at - 4) return InboundStun::kMalformed;
    // Only FINGERPRINT may follow MESSAGE-INTEGRITY, and nothing follows it.
    if (integrity_at && type != kAttrFingerprint) return InboundStun::kMalformed;
    if (type == kAttrMessageIntegrity) {
      if (len != 20) return InboundStun::kMalformed;
      integrity_at = at;
    } else if (type == kAttrFingerprint) {
      if (len != 4 || at + 8 != size) return InboundStun::kMalformed;
      fingerprint_ok = Get32(data + at + 4) == FingerprintOf(data, at);
    }
    at += 4 + padded;
  }
  if (!fingerprint_ok) return InboundStun::kMalformed;
  if (!integrity_at) {
    return Get16(data) == kBindingIndication ? InboundStun::kAlive : InboundStun::kMalformed;
  }
  const uint8_t* want = data + *integrity_at + 4;
  for (std::string_view key : {local_pwd, remote_pwd}) {
    if (key.empty()) continue;
    uint8_t mac[EVP_MAX_MD_SIZE];
    IntegrityOf(data, *integrity_at, key, mac);
    if (CRYPTO_memcmp(mac, want, 20) == 0) return InboundStun::kAlive;
  }
  return InboundStun::kMalformed;
}

}  // namespace ice
