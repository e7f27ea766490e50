// Published test vectors for the transform's primitives: the AES-CM keystream and
// key derivation of RFC 3711 Appendix B, HMAC-SHA1 of RFC 2202, and the AES-GCM
// example packet of RFC 7714.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webrtc/srtp/srtp_crypto.h"

namespace srtp::crypto {
namespace {

// Reads two digits per byte and skips spaces between bytes, though not inside one. A single digit
// left at the end is dropped.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Setting bit 0x20 turns an upper-case letter into lower case, so B and b both give 11.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    i += 2;
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Brings a vector as printed into the form ToHex gives. Digits already have bit 0x20 set, so they
// stay as they are.
std::string Lower(std::string_view hex) {
  std::string s;
  for (char c : hex) {
    if (c != ' ') s += static_cast<char>(c | 0x20);
  }
  return s;
}

TEST(SrtpVectors, AesCmKeystreamOfRfc3711) {
  auto cm = AesCm::New(Hex("2B7E151628AED2A6ABF7158809CF4F3C"));
  ASSERT_TRUE(cm.ok()) << cm.error().message();
  // Session salt F0F1..FD, SSRC 0, index 0: the counter block is the salt * 2^16.
  const auto salt = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  std::array<uint8_t, 16> iv = CmIv(std::span<const uint8_t, 14>(salt.data(), 14), 0, 0);
  EXPECT_EQ(ToHex(iv), Lower("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));

  // The data is all zero, and XOR with zero leaves the keystream itself to compare.
  std::vector<uint8_t> stream(0xff02 * 16, 0);  // counter blocks ..0000 to ..ff01
  ASSERT_TRUE(cm->Apply(iv, stream));
  auto block = [&](size_t counter) { return ToHex(std::span(stream).subspan(counter * 16, 16)); };
  EXPECT_EQ(block(0x0000), Lower("E03EAD0935C95E80E166B16DD92B4EB4"));
  EXPECT_EQ(block(0x0001), Lower("D23513162B02D0F72A43A2FE4A5F97AB"));
  EXPECT_EQ(block(0x0002), Lower("41E95B3BB0A2E8DD477901E4FCA894C0"));
  // From here the counter goes from FEFF to FF00, so the low byte has to carry into the high one.
  EXPECT_EQ(block(0xFEFF), Lower("EC8CDF7398607CB0F2D21675EA9EA1E4"));
  EXPECT_EQ(block(0xFF00), Lower("362B7C3C6773516318A077D7FC5073AE"));
  EXPECT_EQ(block(0xFF01), Lower("6A2CC3787889374FBEB4C81B17BA6C44"));

  // Encrypting is XOR: applying the same keystream again restores the data.
  std::vector<uint8_t> data(100, 0x5a);
  // Both calls must start from the same counter block, so Apply may not carry its position over
  // from one call to the next.
  ASSERT_TRUE(cm->Apply(iv, data));
  ASSERT_TRUE(cm->Apply(iv, data));
  EXPECT_EQ(data, std::vector<uint8_t>(100, 0x5a));
}

TEST(SrtpVectors, KeyDerivationOfRfc3711) {
  const auto master_key = Hex("E1D1A04BBDFB00F95C07463AF37BB78B");
  const auto master_salt = Hex("0EC675AD498AFEEBB6960B3AABE6");
  // The 20-byte authentication key is longer than one 16-byte AES block, so deriving it takes
  // keystream from a second block.
  std::vector<uint8_t> cipher_key(16), cipher_salt(14), auth_key(20);
  ASSERT_TRUE(DeriveKey(master_key, master_salt, kRtpEncryption, cipher_key));
  ASSERT_TRUE(DeriveKey(master_key, master_salt, kRtpSalt, cipher_salt));
  ASSERT_TRUE(DeriveKey(master_key, master_salt, kRtpAuthentication, auth_key));
  EXPECT_EQ(ToHex(cipher_key), Lower("C61E7A93744F39EE10734AFE3FF7A087"));
  EXPECT_EQ(ToHex(cipher_salt), Lower("30CBBC08863D8C85D49DB34A9AE1"));
  EXPECT_EQ(ToHex(auth_key), Lower("CEE518CD1F5209C74600F8D3EB46D8F445A83CD5"));
  // The salt here is 16 bytes, two more than the 14 that fit, and must be refused.
  EXPECT_FALSE(DeriveKey(master_key, Hex("00112233445566778899AABBCCDDEEFF"), kRtpSalt, cipher_salt))
      << "a salt longer than 112 bits has no place in the counter block";
}

TEST(SrtpVectors, HmacSha1OfRfc2202) {
  const struct {
    std::vector<uint8_t> key;
    std::string data;
    std::string mac;
  } cases[] = {
      {std::vector<uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // A key longer than the block is hashed first.
      {std::vector<uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    // One object serves both computations, so the second also shows that the first left the key
    // state as it was.
    HmacSha1 mac(c.key);
    std::array<uint8_t, HmacSha1::kSize> out;
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
    mac.Compute(data, {}, out);
    EXPECT_EQ(ToHex(out), c.mac) << c.data;
    // Split input gives the same MAC, and the keyed state is reused untouched.
    mac.Compute(data.first(3), data.subspan(3), out);
    EXPECT_EQ(ToHex(out), c.mac) << c.data;
  }
}

TEST(SrtpVectors, AesGcmPacketOfRfc7714) {
  const auto key = Hex("000102030405060708090a0b0c0d0e0f");
  auto salt = Hex("517569642070726f2071756f");
  // The GCM salt is 12 bytes, but GcmIv takes 14, so two zero bytes fill it up. They leave no
  // trace in the 12-byte IV checked below.
  salt.resize(14);
  // SSRC 0x5501a0b2, ROC 0, SEQ 0xf17b.
  const auto iv = GcmIv(std::span<const uint8_t, 14>(salt.data(), 14), 0x5501a0b2, 0xf17b);
  EXPECT_EQ(ToHex(iv), "51753c6580c2726f20718414");

  const auto header = Hex("8040f17b8041f8d35501a0b2");
  const std::string text = "Gallia est omnis divisa in partes tres";
  std::vector<uint8_t> payload(text.begin(), text.end());
  auto gcm = AesGcm::New(key);
  ASSERT_TRUE(gcm.ok()) << gcm.error().message();
  std::array<uint8_t, 16> tag;
  // Encrypts payload in place and writes the tag separately, so the 38 bytes of text become 38
  // bytes of cipher text.
  ASSERT_TRUE(gcm->Seal(iv, header, {}, payload, tag));
  EXPECT_EQ(ToHex(payload), "f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833");
  EXPECT_EQ(ToHex(tag), "899d7f27beb16a9152cf765ee4390cce");

  ASSERT_TRUE(gcm->Open(iv, header, {}, payload, tag));
  EXPECT_EQ(std::string(payload.begin(), payload.end()), text);
  // Any bit of the header (AAD), the cipher text or the tag breaks it.
  auto sealed = payload;
  // payload was decrypted above, so the text is sealed once more; with the same key, IV and header
  // this gives the same cipher text and tag.
  ASSERT_TRUE(gcm->Seal(iv, header, {}, sealed, tag));
  auto bad_header = header;
  bad_header[1] ^= 1;
  auto copy = sealed;
  EXPECT_FALSE(gcm->Open(iv, bad_header, {}, copy, tag));
  // Open works in place, so each attempt starts from a new copy of the cipher text; otherwise a
  // failure could come from the attempt before.
  copy = sealed;
  copy[5] ^= 1;
  EXPECT_FALSE(gcm->Open(iv, header, {}, copy, tag));
  copy = sealed;
  // The tag is changed last because it is not restored, and the checks before need it intact.
  tag[15] ^= 1;
  EXPECT_FALSE(gcm->Open(iv, header, {}, copy, tag));
}

}  // namespace
}  // namespace srtp::crypto
