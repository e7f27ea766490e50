/*
 * Turns socket addresses into a comparable form and reads, signs and writes STUN messages. Parse
 * walks the attributes of a datagram in place and leaves offsets and views in a Message, whose
 * CheckIntegrity then recomputes the MAC with an IntegrityKey. Writer appends attributes to a
 * caller's buffer and uses the same Sign and Fingerprint functions, so both directions hash
 * identical bytes. Integrity has to be added after the attributes it covers, the fingerprint last,
 * and Finish then fills in the header length.
 */
#include "webrtc/ice/stun_message.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <cstring>

namespace ice {

namespace {

// The Put and Get helpers work byte by byte in network order, so they need neither an aligned
// pointer nor a particular host byte order.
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
uint64_t Get64(const uint8_t* p) { return (uint64_t{Get32(p)} << 32) | Get32(p + 4); }

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined. The callers
// use 1, 5 and 30.
uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// The address bytes stay in network order while the port becomes host order. Bytes an IPv4 address
// does not use stay zero, which equality and the hash rely on because both take in all 16. A
// length too short for its family, or another family, gives nullopt.
std::optional<SocketAddress> SocketAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddress a;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AF_INET;
    a.port = ntohs(in->sin_port);
    std::memcpy(a.ip.data(), &in->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    a.port = ntohs(in6->sin6_port);
    std::memcpy(a.ip.data(), &in6->sin6_addr, 16);
    // The zone only tells link-local addresses apart.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) a.scope_id = in6->sin6_scope_id;
    return a;
  }
  return std::nullopt;
}

std::optional<SocketAddress> SocketAddress::Parse(std::string_view ip, uint16_t port) {
  if (ip.empty() || ip.size() > 64) return std::nullopt;
  std::string s(ip);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric text only: a host name fails here instead of starting a DNS lookup that could block.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (getaddrinfo(s.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  auto a = FromSockaddr(res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  // getaddrinfo got no service, so the port is filled in afterwards.
  if (a) a->port = port;
  return a;
}

// Returns 0 for an address without a family; out is then all zero and names no destination.
socklen_t SocketAddress::ToSockaddr(sockaddr_storage& out) const {
  out = {};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.data(), 16);
    in6->sin6_scope_id = scope_id;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

// Gives an empty string when the family is unset. The zone of a link-local address is not part of
// the text.
std::string SocketAddress::IpString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
  if (family == AF_INET6) inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  return buf;
}

size_t SocketAddressHash::operator()(const SocketAddress& a) const {
  // FNV-1a over the fields that tell addresses apart.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(a.family);
  mix(a.port);
  uint64_t w0, w1;
  std::memcpy(&w0, a.ip.data(), 8);
  std::memcpy(&w1, a.ip.data() + 8, 8);
  mix(w0);
  mix(w1);
  mix(a.scope_id);
  // Folds the high bits into the low ones, which help pick the bucket in tables that use only part
  // of the hash.
  return static_cast<size_t>(h ^ (h >> 29));
}

namespace stun {

// Has to run before the first Update, since a Sha1 has no constructor that sets the starting
// state.
void IntegrityKey::Sha1::Init() {
  h[0] = 0x67452301;
  h[1] = 0xEFCDAB89;
  h[2] = 0x98BADCFE;
  h[3] = 0x10325476;
  h[4] = 0xC3D2E1F0;
  bytes = 0;
  used = 0;
}

void IntegrityKey::Sha1::Compress(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) w[i] = Get32(p + 4 * i);
  // The 16 message words are stretched to 80, one for each round below.
  for (int i = 16; i < 80; i++) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// Whole blocks are hashed straight from the input, but only while nothing is buffered; otherwise
// the block is topped up first to keep the byte order. With 24 bytes buffered, 100 more give 40 to
// complete the block and leave 60 waiting.
void IntegrityKey::Sha1::Update(const uint8_t* data, size_t len) {
  bytes += len;
  while (len > 0) {
    if (used == 0 && len >= 64) {
      Compress(data);
      data += 64;
      len -= 64;
      continue;
    }
    size_t n = std::min(len, 64 - used);
    std::memcpy(block + used, data, n);
    used += n;
    data += n;
    len -= n;
    if (used == 64) {
      Compress(block);
      used = 0;
    }
  }
}

void IntegrityKey::Sha1::Final(uint8_t out[20]) {
  // Taken before padding, because the Update calls below also raise bytes.
  const uint64_t bits = bytes * 8;
  const uint8_t one = 0x80;
  Update(&one, 1);
  const uint8_t zero = 0;
  while (used != 56) Update(&zero, 1);
  uint8_t len[8];
  Put32(len, static_cast<uint32_t>(bits >> 32));
  Put32(len + 4, static_cast<uint32_t>(bits));
  Update(len, 8);
  for (int i = 0; i < 5; i++) Put32(out + 4 * i, h[i]);
}

// Runs the two padded key blocks through SHA-1 once. Each is exactly 64 bytes, so both states end
// with an empty buffer and can be copied for every message. An empty password leaves empty() true,
// and CheckIntegrity then refuses the key.
IntegrityKey::IntegrityKey(std::string_view password) : empty_(password.empty()) {
  // RFC 2104: keys longer than the block are hashed first.
  uint8_t key[64] = {};
  if (password.size() > 64) {
    Sha1 k{};
    k.Init();
    k.Update(reinterpret_cast<const uint8_t*>(password.data()), password.size());
    k.Final(key);
  } else {
    std::memcpy(key, password.data(), password.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; i++) pad[i] = key[i] ^ 0x36;
  inner_.Init();
  inner_.Update(pad, 64);
  for (int i = 0; i < 64; i++) pad[i] = key[i] ^ 0x5c;
  outer_.Init();
  outer_.Update(pad, 64);
  // Both buffers reveal the password or its hash, and a plain memset before return could be
  // optimized away.
  OPENSSL_cleanse(key, sizeof(key));
  OPENSSL_cleanse(pad, sizeof(pad));
}

// Hashes a substitute length in place of header bytes 2 and 3, so the message itself is not
// changed. With upto = 60 the length is 64: 40 bytes of attributes before it plus the 24 of
// MESSAGE-INTEGRITY. upto must be at least the header size.
void IntegrityKey::Sign(const uint8_t* msg, size_t upto, uint8_t out[kIntegritySize]) const {
  uint8_t length[2];
  Put16(length, static_cast<uint16_t>(upto + 4 + kIntegritySize - kHeaderSize));
  // Works on copies, since Final consumes a state; the key stays reusable and Sign can be const.
  Sha1 in = inner_;
  in.Update(msg, 2);
  in.Update(length, 2);
  in.Update(msg + 4, upto - 4);
  uint8_t digest[20];
  in.Final(digest);
  Sha1 outer = outer_;
  outer.Update(digest, 20);
  outer.Final(out);
}

// Like Sign, substitutes the length that counts its own attribute, here 8 bytes: upto = 84 gives
// 72. The CRC is carried over from the four header bytes to the rest.
uint32_t Fingerprint(const uint8_t* msg, size_t upto) {
  uint8_t header[4];
  std::memcpy(header, msg, 2);
  Put16(header + 2, static_cast<uint16_t>(upto + 8 - kHeaderSize));
  uLong crc = crc32(0L, header, 4);
  crc = crc32(crc, msg + 4, static_cast<uInt>(upto - 4));
  return static_cast<uint32_t>(crc) ^ 0x5354554eu;
}

TransactionId Message::transaction_id() const {
  TransactionId id{};
  if (transaction != nullptr) std::memcpy(id.data(), transaction, id.size());
  return id;
}

bool Message::CheckIntegrity(const IntegrityKey& key) const {
  if (integrity_at == 0 || key.empty()) return false;
  uint8_t mac[kIntegritySize];
  key.Sign(data, integrity_at, mac);
  // Compares in constant time, so the timing does not show how many bytes match. Parse has already
  // made sure that 20 bytes are present here.
  return CRYPTO_memcmp(mac, data + integrity_at + 4, kIntegritySize) == 0;
}

namespace {

// The port is masked with the upper half of the cookie, the address with the cookie followed by
// the transaction ID. A port of 0x329A on the wire becomes 0x1388, that is 5000. Family and length
// must agree: 8 bytes for IPv4, 20 for IPv6.
std::optional<SocketAddress> ReadXorAddress(const uint8_t* v, size_t len, const uint8_t* transaction) {
  if (len < 4) return std::nullopt;
  SocketAddress a;
  a.port = static_cast<uint16_t>(Get16(v + 2) ^ (kMagicCookie >> 16));
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  std::memcpy(mask + 4, transaction, 12);
  if (v[1] == 0x01 && len == 8) {
    a.family = AF_INET;
    for (int i = 0; i < 4; i++) a.ip[i] = v[4 + i] ^ mask[i];
    return a;
  }
  if (v[1] == 0x02 && len == 20) {
    a.family = AF_INET6;
    for (int i = 0; i < 16; i++) a.ip[i] = v[4 + i] ^ mask[i];
    return a;
  }
  return std::nullopt;
}

}  // namespace

// out is reset first, so nothing from an earlier message survives. After kMalformed it may hold
// the attributes read up to the error and should not be used.
ParseStatus Parse(const uint8_t* data, size_t size, Message& out) {
  out = Message{};
  if (!LooksLikeStun(data, size)) return ParseStatus::kNotStun;
  if (size > kMaxMessageSize || size % 4 != 0 || Get16(data + 2) + kHeaderSize != size) {
    return ParseStatus::kMalformed;
  }
  out.data = data;
  out.size = size;
  out.type = Get16(data);
  out.transaction = data + 8;
  size_t at = kHeaderSize;
  while (at < size) {
    if (size - at < 4) return ParseStatus::kMalformed;
    const uint16_t type = Get16(data + at);
    const size_t len = Get16(data + at + 2);
    const size_t padded = (len + 3) & ~size_t{3};
    // Checked with the padding included, before v is read. The test above guarantees four bytes,
    // so the subtraction cannot wrap.
    if (padded > size - at - 4) return ParseStatus::kMalformed;
    const uint8_t* v = data + at + 4;
    if (type == kAttrFingerprint) {
      // at + 8 == size forces the fingerprint to be the last attribute.
      if (len != 4 || at + 8 != size || Get32(v) != Fingerprint(data, at)) return ParseStatus::kMalformed;
      out.has_fingerprint = true;
    } else if (out.integrity_at != 0) {
      // Only FINGERPRINT may follow MESSAGE-INTEGRITY; no peer of ours adds
      // more, and a message that does is refused rather than half read.
      return ParseStatus::kMalformed;
    } else {
      switch (type) {
        case kAttrUsername:
          if (len == 0 || len > 513) return ParseStatus::kMalformed;
          out.username = std::string_view(reinterpret_cast<const char*>(v), len);
          break;
        case kAttrMessageIntegrity:
          if (len != kIntegritySize) return ParseStatus::kMalformed;
          out.integrity_at = at;
          break;
        case kAttrPriority:
          if (len != 4) return ParseStatus::kMalformed;
          out.priority = Get32(v);
          break;
        case kAttrUseCandidate:
          if (len != 0) return ParseStatus::kMalformed;
          out.use_candidate = true;
          break;
        case kAttrIceControlling:
          if (len != 8) return ParseStatus::kMalformed;
          out.ice_controlling = Get64(v);
          break;
        case kAttrIceControlled:
          if (len != 8) return ParseStatus::kMalformed;
          out.ice_controlled = Get64(v);
          break;
        case kAttrXorMappedAddress:
          out.xor_mapped = ReadXorAddress(v, len, out.transaction);
          if (!out.xor_mapped) return ParseStatus::kMalformed;
          break;
        case kAttrErrorCode: {
          if (len < 4) return ParseStatus::kMalformed;
          // The code travels as a hundreds digit and a remainder: 4 and 87 make 487.
          const int cls = v[2] & 0x07, number = v[3];
          if (cls < 3 || cls > 6 || number > 99) return ParseStatus::kMalformed;
          out.error = ErrorCode{cls * 100 + number, std::string_view(reinterpret_cast<const char*>(v + 4), len - 4)};
          break;
        }
        default:
          // Types below 0x8000 are those a receiver must understand. Parse only raises the flag
          // and leaves the reaction to the caller.
          if (type < 0x8000) out.unknown_required = true;
          break;
      }
    }
    at += 4 + padded;
  }
  return ParseStatus::kOk;
}

// The length field stays 0 until Finish, which does no harm to the MAC or the fingerprint because
// both put in their own.
Writer::Writer(uint8_t* buf, size_t capacity, uint16_t type, const TransactionId& transaction)
    : buf_(buf), capacity_(capacity) {
  if (capacity < kHeaderSize) {
    ok_ = false;
    return;
  }
  Put16(buf, type);
  Put16(buf + 2, 0);
  Put32(buf + 4, kMagicCookie);
  std::memcpy(buf + 8, transaction.data(), transaction.size());
}

void Writer::AddAttribute(uint16_t type, const void* value, size_t len) {
  const size_t padded = (len + 3) & ~size_t{3};
  // ok_ is tested first: while it holds, at_ never exceeds capacity_, so the subtraction cannot
  // wrap. After one failure every later attribute is dropped too.
  if (!ok_ || len > 0xFFFF || capacity_ - at_ < 4 + padded) {
    ok_ = false;
    return;
  }
  Put16(buf_ + at_, type);
  Put16(buf_ + at_ + 2, static_cast<uint16_t>(len));
  if (len > 0) std::memcpy(buf_ + at_ + 4, value, len);
  std::memset(buf_ + at_ + 4 + len, 0, padded - len);
  at_ += 4 + padded;
}

// "abcd" and "efghi" give a length of 10 with the colon; two zero bytes of padding follow, which
// the length field does not count.
void Writer::AddUsername(std::string_view first, std::string_view second) {
  const size_t len = first.size() + 1 + second.size();
  const size_t padded = (len + 3) & ~size_t{3};
  if (!ok_ || len > 513 || capacity_ - at_ < 4 + padded) {
    ok_ = false;
    return;
  }
  uint8_t* p = buf_ + at_;
  Put16(p, kAttrUsername);
  Put16(p + 2, static_cast<uint16_t>(len));
  std::memcpy(p + 4, first.data(), first.size());
  p[4 + first.size()] = ':';
  std::memcpy(p + 5 + first.size(), second.data(), second.size());
  std::memset(p + 4 + len, 0, padded - len);
  at_ += 4 + padded;
}

void Writer::AddPriority(uint32_t priority) {
  uint8_t v[4];
  Put32(v, priority);
  AddAttribute(kAttrPriority, v, 4);
}

void Writer::AddUint64(uint16_t type, uint64_t x) {
  uint8_t v[8];
  Put32(v, static_cast<uint32_t>(x >> 32));
  Put32(v + 4, static_cast<uint32_t>(x));
  AddAttribute(type, v, 8);
}

void Writer::AddXorMappedAddress(const SocketAddress& a) {
  uint8_t v[20] = {};
  uint8_t mask[16];
  Put32(mask, kMagicCookie);
  // The mask needs the transaction ID that the constructor put into the header.
  std::memcpy(mask + 4, buf_ + 8, 12);
  Put16(v + 2, static_cast<uint16_t>(a.port ^ (kMagicCookie >> 16)));
  const size_t n = a.family == AF_INET6 ? 16 : 4;
  v[1] = a.family == AF_INET6 ? 0x02 : 0x01;
  for (size_t i = 0; i < n; i++) v[4 + i] = a.ip[i] ^ mask[i];
  AddAttribute(kAttrXorMappedAddress, v, 4 + n);
}

void Writer::AddErrorCode(int code, std::string_view reason) {
  uint8_t v[4 + 128] = {};
  // Cut to what v can hold; a longer reason is shortened rather than failing the message.
  reason = reason.substr(0, 128);
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  std::memcpy(v + 4, reason.data(), reason.size());
  AddAttribute(kAttrErrorCode, v, 4 + reason.size());
}

void Writer::SetLength(size_t end) { Put16(buf_ + 2, static_cast<uint16_t>(end - kHeaderSize)); }

void Writer::AddIntegrity(const IntegrityKey& key) {
  if (!ok_ || capacity_ - at_ < 4 + kIntegritySize) {
    ok_ = false;
    return;
  }
  uint8_t mac[kIntegritySize];
  // Covers what has been written so far, so an attribute added later, other than the fingerprint,
  // makes Parse refuse the message.
  key.Sign(buf_, at_, mac);
  AddAttribute(kAttrMessageIntegrity, mac, kIntegritySize);
}

void Writer::AddFingerprint() {
  if (!ok_ || capacity_ - at_ < 8) {
    ok_ = false;
    return;
  }
  uint8_t v[4];
  Put32(v, Fingerprint(buf_, at_));
  AddAttribute(kAttrFingerprint, v, 4);
}

size_t Writer::Finish() {
  if (!ok_) return 0;
  SetLength(at_);
  return at_;
}

}  // namespace stun
}  // namespace ice
