#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pkg/base/result.h"

// The SRTP transform's crypto primitives on OpenSSL. Each keeps its keyed
// context from creation on, so that a packet costs no allocation and no lookup
// of an algorithm: only a fresh IV and the data.
namespace srtp::crypto {

// Owns one EVP_CIPHER_CTX.
class CipherCtx {
 public:
  CipherCtx() = default;
  CipherCtx(CipherCtx&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  CipherCtx& operator=(CipherCtx&& other) noexcept;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx();

  EVP_CIPHER_CTX* get() const { return ctx_; }

 protected:
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// AES in counter mode (RFC 3711 4.1.1) with a 128- or 256-bit key: the 16-byte
// IV is the initial counter block.
class AesCm : public CipherCtx {
 public:
  static base::Result<AesCm> New(std::span<const uint8_t> key);
  // XORs the keystream that starts at `iv` into `data`, in place.
  bool Apply(const std::array<uint8_t, 16>& iv, std::span<uint8_t> data);
};

// AES-GCM with a 16-byte tag and a 12-byte IV (RFC 7714), 128- or 256-bit key.
class AesGcm : public CipherCtx {
 public:
  static base::Result<AesGcm> New(std::span<const uint8_t> key);
  // Encrypts `data` in place and writes the tag; the AAD is `aad1` || `aad2`.
  bool Seal(const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            std::span<uint8_t> data, std::span<uint8_t, 16> tag);
  // Decrypts `data` in place; false when the tag does not verify (then `data`
  // holds garbage).
  bool Open(const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
            std::span<uint8_t> data, std::span<const uint8_t, 16> tag);

 private:
  bool Start(const std::array<uint8_t, 12>& iv, int encrypt, std::span<const uint8_t> aad1,
             std::span<const uint8_t> aad2, std::span<uint8_t> data, const OSSL_PARAM* params);
  bool Run(std::span<const uint8_t> aad1, std::span<const uint8_t> aad2, std::span<uint8_t> data);
};

// HMAC-SHA1 (RFC 2104) with the key's inner and outer states computed once.
// OpenSSL 3.0's EVP HMAC and digest contexts allocate on every re-init (a
// provider context copy), so the states are plain SHA_CTX values copied per
// message; the compression itself is OpenSSL's.
class HmacSha1 {
 public:
  static constexpr size_t kSize = 20;

  explicit HmacSha1(std::span<const uint8_t> key);
  HmacSha1(const HmacSha1&) = default;
  HmacSha1& operator=(const HmacSha1&) = default;
  ~HmacSha1();

  // The MAC of `a` || `b`.
  void Compute(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, kSize> out) const;

 private:
  SHA_CTX inner_{};
  SHA_CTX outer_{};
};

// The key derivation of RFC 3711 4.3 with a key derivation rate of 0 (the only
// one DTLS-SRTP uses): AES-CM under the master key, keyed by the label, over
// zeros. A master salt shorter than 14 bytes (GCM's 12) is padded with zeros
// on the right (RFC 7714 11).
enum Label : uint8_t {
  kRtpEncryption = 0,
  kRtpAuthentication = 1,
  kRtpSalt = 2,
  kRtcpEncryption = 3,
  kRtcpAuthentication = 4,
  kRtcpSalt = 5,
};
bool DeriveKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt, Label label,
               std::span<uint8_t> out);

// The AES-CM counter block of a packet (RFC 3711 4.1.1): salt * 2^16 XOR
// SSRC * 2^64 XOR index * 2^16, the index being the 48-bit SRTP packet index
// or the 31-bit SRTCP index. Reads 14 bytes of salt.
std::array<uint8_t, 16> CmIv(std::span<const uint8_t, 14> salt, uint32_t ssrc, uint64_t index);

// The GCM IV of a packet (RFC 7714 8.1, 9.1): salt XOR (0x0000 || SSRC || ROC ||
// SEQ) for RTP, salt XOR (0x0000 || SSRC || 0x0000 || SRTCP index) for RTCP;
// both are the 48-bit index in the last six bytes. Reads 12 bytes of salt.
std::array<uint8_t, 12> GcmIv(std::span<const uint8_t, 14> salt, uint32_t ssrc, uint64_t index);

// Compares in constant time.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace srtp::crypto
