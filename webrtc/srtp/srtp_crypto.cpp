// SHA1_Init and friends are deprecated in OpenSSL 3.0 in favour of EVP, whose
// contexts allocate whenever they are re-initialised; see HmacSha1.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "webrtc/srtp/srtp_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <climits>

namespace srtp::crypto {
namespace {

base::Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return base::Errorf("srtp: {}: {}", what, text);
}

// The ciphers are fetched from the provider once per process and kept for its
// lifetime: a context made with them takes a reference and looks nothing up by
// name, neither when it is made nor per packet.
const EVP_CIPHER* Fetch(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

const EVP_CIPHER* CtrCipher(size_t key_size) {
  static const EVP_CIPHER* const aes128 = Fetch("AES-128-CTR");
  static const EVP_CIPHER* const aes256 = Fetch("AES-256-CTR");
  return key_size == 32 ? aes256 : key_size == 16 ? aes128 : nullptr;
}

const EVP_CIPHER* GcmCipher(size_t key_size) {
  static const EVP_CIPHER* const aes128 = Fetch("AES-128-GCM");
  static const EVP_CIPHER* const aes256 = Fetch("AES-256-GCM");
  return key_size == 32 ? aes256 : key_size == 16 ? aes128 : nullptr;
}

bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

CipherCtx& CipherCtx::operator=(CipherCtx&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

CipherCtx::~CipherCtx() { EVP_CIPHER_CTX_free(ctx_); }

base::Result<AesCm> AesCm::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = CtrCipher(key.size());
  if (cipher == nullptr) {
    return key.size() == 16 || key.size() == 32 ? OpenSslError("AES-CM cipher")
                                                : base::Errorf("srtp: no AES-CM with a {}-byte key", key.size());
  }
  AesCm cm;
  cm.ctx_ = EVP_CIPHER_CTX_new();
  if (cm.ctx_ == nullptr || EVP_EncryptInit_ex(cm.ctx_, cipher, nullptr, key.data(), nullptr) != 1) {
    return OpenSslError("AES-CM context");
  }
  return cm;
}

bool AesCm::Apply(const std::array<uint8_t, 16>& iv, std::span<uint8_t> data) {
  if (!FitsInt(data.size())) return false;
  int n = 0;
  return EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
         static_cast<size_t>(n) == data.size();
}

base::Result<AesGcm> AesGcm::New(std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = GcmCipher(key.size());
  if (cipher == nullptr) {
    return key.size() == 16 || key.size() == 32 ? OpenSslError("AES-GCM cipher")
                                                : base::Errorf("srtp: no AES-GCM with a {}-byte key", key.size());
  }
  AesGcm gcm;
  gcm.ctx_ = EVP_CIPHER_CTX_new();
  // 12 bytes is GCM's default IV length; the key schedule is kept from here on.
  if (gcm.ctx_ == nullptr || EVP_CipherInit_ex(gcm.ctx_, cipher, nullptr, key.data(), nullptr, 1) != 1) {
    return OpenSslError("AES-GCM context");
  }
  return gcm;
}

bool AesGcm::Start(const std::array<uint8_t, 12>& iv, int encrypt, std::span<const uint8_t> aad1,
                   std::span<const uint8_t> aad2, std::span<uint8_t> data, const OSSL_PARAM* params) {
  // Only the IV is new: the cipher, the key schedule and the IV length stay as
  // set when the context was made.
  return FitsInt(data.size()) && FitsInt(aad1.size()) && FitsInt(aad2.size()) &&
         EVP_CipherInit_ex2(ctx_, nullptr, nullptr, iv.data(), encrypt, params) == 1;
}

bool AesGcm::Run(std::span<const uint8_t> aad1, std::span<const uint8_t> aad2, std::span<uint8_t> data) {
  // A null output makes an update AAD; empty parts are skipped.
  auto update = [this](uint8_t* out, std::span<const uint8_t> in) {
    int n = 0;
    return in.empty() || EVP_CipherUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) == 1;
  };
  int n = 0;
  uint8_t end[16];
  return update(nullptr, aad1) && update(nullptr, aad2) && update(data.data(), data) &&
         EVP_CipherFinal_ex(ctx_, end, &n) == 1 && n == 0;
}

// The tag goes straight to the provider as a parameter: EVP_CIPHER_CTX_ctrl
// would translate the request into the same parameter on every call.
bool AesGcm::Seal(const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
                  std::span<uint8_t> data, std::span<uint8_t, 16> tag) {
  OSSL_PARAM get[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), tag.size()),
                      OSSL_PARAM_construct_end()};
  return Start(iv, 1, aad1, aad2, data, nullptr) && Run(aad1, aad2, data) &&
         EVP_CIPHER_CTX_get_params(ctx_, get) == 1;
}

bool AesGcm::Open(const std::array<uint8_t, 12>& iv, std::span<const uint8_t> aad1, std::span<const uint8_t> aad2,
                  std::span<uint8_t> data, std::span<const uint8_t, 16> tag) {
  // The expected tag is set with the IV, in the same call; the final step
  // checks it. OpenSSL takes it through a non-const pointer but only reads it.
  OSSL_PARAM set[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG,
                                                        const_cast<uint8_t*>(tag.data()), tag.size()),
                      OSSL_PARAM_construct_end()};
  return Start(iv, 0, aad1, aad2, data, set) && Run(aad1, aad2, data);
}

HmacSha1::HmacSha1(std::span<const uint8_t> key) {
  constexpr size_t kBlock = 64;
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    SHA1(key.data(), key.size(), k.data());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, kBlock> pad;
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  SHA1_Init(&inner_);
  SHA1_Update(&inner_, pad.data(), pad.size());
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  SHA1_Init(&outer_);
  SHA1_Update(&outer_, pad.data(), pad.size());
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha1::~HmacSha1() {
  OPENSSL_cleanse(&inner_, sizeof(inner_));
  OPENSSL_cleanse(&outer_, sizeof(outer_));
}

void HmacSha1::Compute(std::span<const uint8_t> a, std::span<const uint8_t> b, std::span<uint8_t, kSize> out) const {
  SHA_CTX ctx = inner_;
  SHA1_Update(&ctx, a.data(), a.size());
  if (!b.empty()) SHA1_Update(&ctx, b.data(), b.size());
  uint8_t inner_hash[kSize];
  SHA1_Final(inner_hash, &ctx);
  ctx = outer_;
  SHA1_Update(&ctx, inner_hash, sizeof(inner_hash));
  SHA1_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof(ctx));
}

bool DeriveKey(std::span<const uint8_t> master_key, std::span<const uint8_t> master_salt, Label label,
               std::span<uint8_t> out) {
  if (master_salt.size() > 14) return false;
  // x = (label || r) XOR master salt, r = 0 for a rate of 0; the counter block
  // is x * 2^16.
  std::array<uint8_t, 16> iv{};
  std::copy(master_salt.begin(), master_salt.end(), iv.begin());
  iv[7] ^= label;
  auto cm = AesCm::New(master_key);
  if (!cm.ok()) return false;
  std::fill(out.begin(), out.end(), uint8_t{0});
  return cm->Apply(iv, out);
}

std::array<uint8_t, 16> CmIv(std::span<const uint8_t, 14> salt, uint32_t ssrc, uint64_t index) {
  std::array<uint8_t, 16> iv{};
  std::copy(salt.begin(), salt.end(), iv.begin());
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return iv;
}

std::array<uint8_t, 12> GcmIv(std::span<const uint8_t, 14> salt, uint32_t ssrc, uint64_t index) {
  std::array<uint8_t, 12> iv{};
  std::copy(salt.begin(), salt.begin() + 12, iv.begin());
  for (int i = 0; i < 4; ++i) iv[2 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[6 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return iv;
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace srtp::crypto
