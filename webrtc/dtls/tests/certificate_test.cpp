/*
 * Checks the key type, self-signature and fingerprint format of generated certificates, and that
 * fingerprints computed from a certificate agree with those parsed from text. The fingerprint
 * tests share the process-wide certificate, since they need only some valid digest. Computed
 * values are lowercased and read back, then malformed or unsupported ones must be refused with the
 * expected message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "webrtc/dtls/certificate.h"

namespace dtls {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(Certificate, IsSelfSignedEcdsaP256WithSdpFingerprint) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  const Certificate& c = **cert;
  EXPECT_TRUE(EVP_PKEY_is_a(c.key(), "EC"));
  EXPECT_EQ(EVP_PKEY_get_bits(c.key()), 256);
  // Verifying against the certificate's own key is what shows it is self-signed; 1 means the
  // signature matched, while 0 and negative values are failures.
  EXPECT_EQ(X509_verify(c.x509(), c.key()), 1);
  EXPECT_EQ(c.fingerprint().algorithm, "sha-256");
  EXPECT_THAT(c.fingerprint().value, MatchesRegex("([0-9A-F]{2}:){31}[0-9A-F]{2}"));

  auto other = Certificate::Generate();
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->fingerprint(), c.fingerprint());
}

TEST(Certificate, ProcessWideIsMadeOnce) {
  auto a = Certificate::ProcessWide();
  auto b = Certificate::ProcessWide();
  ASSERT_TRUE(a.ok() && b.ok());
  // Compares pointers, not contents: both calls must hand out the same object.
  EXPECT_EQ(a->get(), b->get());
}

TEST(Fingerprint, ComputesEveryAnnouncedAlgorithmAndParsesItBack) {
  auto cert = Certificate::ProcessWide();
  ASSERT_TRUE(cert.ok());
  const struct {
    const char* algorithm;
    // The upper-case SHA-512 row also covers algorithm names that arrive in another case.
    size_t bytes;
  } cases[] = {{"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"SHA-512", 64}};
  for (const auto& c : cases) {
    auto fp = ComputeFingerprint((*cert)->x509(), c.algorithm);
    ASSERT_TRUE(fp.ok()) << c.algorithm << ": " << fp.error().message();
    // Each byte takes two hex digits and a colon, except the last, which has no colon: 20 bytes
    // give 59 characters.
    EXPECT_EQ(fp->value.size(), c.bytes * 3 - 1) << c.algorithm;
    // What a peer writes in lower case must compare equal to what we compute.
    std::string lower = fp->value;
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto parsed = Fingerprint::ParseAttribute(std::string(c.algorithm) + " " + lower);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(*parsed, *fp);
  }
  EXPECT_EQ((*cert)->fingerprint(), *ComputeFingerprint((*cert)->x509(), "sha-256"));
}

TEST(Fingerprint, RefusesMalformedOrWeakValues) {
  // A valid SHA-256 value to derive bad ones from: substr(3) drops the first pair and its colon,
  // leaving 31 bytes.
  const std::string good = *Certificate::ProcessWide() ? (*Certificate::ProcessWide())->fingerprint().value : "";
  const struct {
    const char* name;
    std::string algorithm;
    std::string value;
    const char* error;
  } cases[] = {
      {"md5 is too weak", "md5", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", "unsupported fingerprint algorithm"},
      {"unknown hash", "sha-3", good, "unsupported fingerprint algorithm"},
      {"too short", "sha-256", good.substr(3), "malformed sha-256 fingerprint"},
      {"too long", "sha-256", good + ":00", "malformed sha-256 fingerprint"},
      {"not hex", "sha-256", "ZZ" + good.substr(2), "malformed sha-256 fingerprint"},
      {"wrong separator", "sha-256", good.substr(0, 2) + "-" + good.substr(3), "malformed sha-256 fingerprint"},
      {"empty", "sha-256", "", "malformed sha-256 fingerprint"},
  };
  for (const auto& c : cases) {
    auto fp = Fingerprint::Parse(c.algorithm, c.value);
    ASSERT_FALSE(fp.ok()) << c.name;
    EXPECT_THAT(fp.error().message(), HasSubstr(c.error)) << c.name;
  }
  // An algorithm with no digest after it is refused too.
  EXPECT_FALSE(Fingerprint::ParseAttribute("sha-256").ok());
}

}  // namespace
}  // namespace dtls
