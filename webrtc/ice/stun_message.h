#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ice {

// An IPv4 or IPv6 transport address kept in a fixed, comparable form: the key
// of address tables on the receive path (no allocation to build or hash one).
struct SocketAddress {
  sa_family_t family = AF_UNSPEC;
  uint16_t port = 0;             // host order
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  uint32_t scope_id = 0;         // IPv6 link-local zone

  static std::optional<SocketAddress> FromSockaddr(const sockaddr* sa, socklen_t len);
  // A numeric IP (an IPv6 one maybe with "%zone") and a port.
  static std::optional<SocketAddress> Parse(std::string_view ip, uint16_t port);
  // Returns the size written into out.
  socklen_t ToSockaddr(sockaddr_storage& out) const;
  std::string IpString() const;
  bool valid() const { return family == AF_INET || family == AF_INET6; }
  bool operator==(const SocketAddress& o) const {
    return family == o.family && port == o.port && ip == o.ip && scope_id == o.scope_id;
  }
};

struct SocketAddressHash {
  size_t operator()(const SocketAddress& a) const;
};

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kIntegritySize = 20;
// Messages we write fit here; larger ones from a peer are not read.
inline constexpr size_t kMaxMessageSize = 1500;

inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingIndication = 0x0011;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kBindingError = 0x0111;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPriority = 0x0024;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrIceControlled = 0x8029;
inline constexpr uint16_t kAttrIceControlling = 0x802A;

using TransactionId = std::array<uint8_t, 12>;

// HMAC-SHA1 keyed once (an agent's password): the inner and outer hash states
// after the key block are kept, so a message's MAC costs two short hash runs
// and no allocation, unlike a one-shot HMAC call that builds its context each
// time.
class IntegrityKey {
 public:
  IntegrityKey() = default;
  explicit IntegrityKey(std::string_view password);
  bool empty() const { return empty_; }

  // The MAC of msg[0, upto) as MESSAGE-INTEGRITY at offset upto covers it:
  // the header's length field counted up to the end of that attribute.
  void Sign(const uint8_t* msg, size_t upto, uint8_t out[kIntegritySize]) const;

  struct Sha1 {
    uint32_t h[5];
    uint64_t bytes;
    uint8_t block[64];
    size_t used;
    void Init();
    void Update(const uint8_t* data, size_t len);
    void Final(uint8_t out[20]);
    void Compress(const uint8_t* block64);
  };

 private:
  Sha1 inner_{}, outer_{};
  bool empty_ = true;
};

// RFC 5389 FINGERPRINT of msg[0, upto) as the attribute at offset upto covers it.
uint32_t Fingerprint(const uint8_t* msg, size_t upto);

struct ErrorCode {
  int code = 0;
  std::string_view reason;
};

enum class ParseStatus {
  kNotStun,    // does not start like STUN (RFC 7983: DTLS, SRTP, ...)
  kMalformed,  // starts like STUN, but its framing or fingerprint fails
  kOk,
};

// A view over one STUN message in a datagram: the views point into it and are
// valid while it is. Unknown attributes are skipped; anything but FINGERPRINT
// after MESSAGE-INTEGRITY makes the message malformed.
struct Message {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint16_t type = 0;
  const uint8_t* transaction = nullptr;  // 12 bytes

  std::optional<std::string_view> username;
  std::optional<uint32_t> priority;
  bool use_candidate = false;
  std::optional<uint64_t> ice_controlling;
  std::optional<uint64_t> ice_controlled;
  std::optional<SocketAddress> xor_mapped;
  std::optional<ErrorCode> error;
  size_t integrity_at = 0;  // offset of MESSAGE-INTEGRITY, 0 when absent
  bool has_fingerprint = false;
  bool unknown_required = false;  // a comprehension-required attribute we do not know

  bool IsRequest() const { return (type & 0x0110) == 0x0000; }
  bool IsIndication() const { return (type & 0x0110) == 0x0010; }
  bool IsSuccess() const { return (type & 0x0110) == 0x0100; }
  bool IsError() const { return (type & 0x0110) == 0x0110; }
  uint16_t method() const { return static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2)); }
  TransactionId transaction_id() const;

  // True when MESSAGE-INTEGRITY is present and holds under key.
  bool CheckIntegrity(const IntegrityKey& key) const;
};

// The message framing is checked (length, attribute bounds, fingerprint when
// present); integrity is left to CheckIntegrity, which needs the right key.
ParseStatus Parse(const uint8_t* data, size_t size, Message& out);

// Cheap test whether a datagram can be STUN at all (first byte and cookie).
inline bool LooksLikeStun(const uint8_t* data, size_t size) {
  return size >= kHeaderSize && data[0] < 4 && data[4] == 0x21 && data[5] == 0x12 && data[6] == 0xA4 &&
         data[7] == 0x42;
}

// Writes one message into a caller's buffer; every Add fails softly (ok()
// turns false) when the buffer is too small, and Finish then returns 0.
class Writer {
 public:
  Writer(uint8_t* buf, size_t capacity, uint16_t type, const TransactionId& transaction);

  void AddUsername(std::string_view username) { AddAttribute(kAttrUsername, username.data(), username.size()); }
  // USERNAME "a:b" without building the string.
  void AddUsername(std::string_view first, std::string_view second);
  void AddPriority(uint32_t priority);
  void AddUseCandidate() { AddAttribute(kAttrUseCandidate, nullptr, 0); }
  void AddIceControlling(uint64_t tie_breaker) { AddUint64(kAttrIceControlling, tie_breaker); }
  void AddIceControlled(uint64_t tie_breaker) { AddUint64(kAttrIceControlled, tie_breaker); }
  void AddXorMappedAddress(const SocketAddress& address);
  void AddErrorCode(int code, std::string_view reason);
  void AddAttribute(uint16_t type, const void* value, size_t len);
  void AddIntegrity(const IntegrityKey& key);
  void AddFingerprint();

  bool ok() const { return ok_; }
  // The message's size, 0 when something did not fit.
  size_t Finish();

 private:
  void AddUint64(uint16_t type, uint64_t v);
  void SetLength(size_t end);
  uint8_t* buf_;
  size_t capacity_;
  size_t at_ = kHeaderSize;
  bool ok_ = true;
};

}  // namespace stun
}  // namespace ice
