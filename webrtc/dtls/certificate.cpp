/*
 * Makes the self-signed certificate a DTLS endpoint presents, and parses and computes the
 * fingerprints that identify certificates. Parse and ComputeFingerprint bring their results to one
 * form, a lower-case algorithm name and upper-case hex pairs, so two fingerprints can be compared
 * as plain strings. Generate builds and signs a certificate, stores its sha-256 fingerprint beside
 * it and hands out shared ownership; ProcessWide keeps the first such result.
 */
#include "webrtc/dtls/certificate.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace dtls {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Ignores case and returns null for an unlisted name, which both callers turn into an error. The
// digests belong to OpenSSL and are not freed.
const EVP_MD* DigestFor(std::string_view algorithm) {
  std::string name = Lower(algorithm);
  if (name == "sha-1") return EVP_sha1();
  if (name == "sha-224") return EVP_sha224();
  if (name == "sha-256") return EVP_sha256();
  if (name == "sha-384") return EVP_sha384();
  if (name == "sha-512") return EVP_sha512();
  return nullptr;
}

// The bytes 0x0a 0xff become "0A:FF". Parse expects this same layout, so the two must change
// together.
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

// These deleters free the key and certificate on the early returns of Generate, until the finished
// Certificate takes them over.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

}  // namespace

base::Result<Fingerprint> Fingerprint::Parse(std::string_view algorithm, std::string_view value) {
  const EVP_MD* md = DigestFor(algorithm);
  if (md == nullptr) return base::Errorf("unsupported fingerprint algorithm \"{}\"", algorithm);
  size_t digest_size = static_cast<size_t>(EVP_MD_get_size(md));
  Fingerprint fp{Lower(algorithm), std::string(value)};
  std::transform(fp.value.begin(), fp.value.end(), fp.value.begin(), [](unsigned char c) { return std::toupper(c); });
  // Two digits per byte plus a colon between bytes: sha-256 has 32 bytes, so 32 * 3 - 1 = 95
  // characters.
  bool well_formed = fp.value.size() == digest_size * 3 - 1;
  for (size_t i = 0; well_formed && i < fp.value.size(); ++i) {
    // Positions 2, 5, 8 and so on hold the colons, the others hex digits.
    well_formed = (i % 3 == 2) ? fp.value[i] == ':' : std::isxdigit(static_cast<unsigned char>(fp.value[i])) != 0;
  }
  if (!well_formed) {
    return base::Errorf("malformed {} fingerprint \"{}\": want {} hex pairs joined by ':'", fp.algorithm, value,
                        digest_size);
  }
  return fp;
}

base::Result<Fingerprint> Fingerprint::ParseAttribute(std::string_view attribute) {
  // The first space ends the algorithm name; extra spaces around the value and a trailing carriage
  // return are trimmed before Parse checks both halves.
  size_t space = attribute.find(' ');
  if (space == std::string_view::npos) return base::Errorf("malformed fingerprint attribute \"{}\"", attribute);
  std::string_view value = attribute.substr(space + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
  return Parse(attribute.substr(0, space), value);
}

// Hashes the certificate in its encoded form and leaves its ownership with the caller.
base::Result<Fingerprint> ComputeFingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestFor(algorithm);
  if (md == nullptr) return base::Errorf("unsupported fingerprint algorithm \"{}\"", algorithm);
  if (cert == nullptr) return base::Error::New("no certificate to fingerprint");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, md, digest, &size) != 1) return base::Error::New("certificate digest failed");
  return Fingerprint{Lower(algorithm), Hex(digest, size)};
}

// Takes ownership of both pointers, which the destructor frees. Copying is deleted, so they are
// not freed twice.
Certificate::Certificate(X509* cert, EVP_PKEY* key, Fingerprint fingerprint)
    : cert_(cert), key_(key), fingerprint_(std::move(fingerprint)) {}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

base::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  if (!key) return base::Error::New("dtls certificate: ECDSA P-256 key generation failed");
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  if (!cert) return base::Error::New("dtls certificate: out of memory");

  // A random positive serial keeps certificates of restarted processes apart.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof(serial)) != 1) return base::Error::New("dtls certificate: no randomness");
  // Clearing the top bit keeps the serial below 2^63, so its DER integer needs no leading zero
  // byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  // Writes into the serial the certificate already owns. From here ok carries the outcome along,
  // and && skips the remaining steps after a failure.
  bool ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);

  // Peers check the fingerprint, not the dates; the span only has to cover a long
  // running process and modest clock skew.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1;
  // This name belongs to the certificate, so the entry added next changes the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Using the subject as issuer makes the certificate self-issued. Signing comes last because the
  // signature covers the fields set before it; X509_sign returns the signature's length, hence the
  // test for more than 0.
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sfu"), -1, -1,
                                        0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Error::New("dtls certificate: building the self-signed certificate failed");

  // Computed after signing, since the digest covers the signature too.
  auto fingerprint = ComputeFingerprint(cert.get(), "sha-256");
  if (!fingerprint.ok()) return base::Error::Wrap("dtls certificate", fingerprint.error());
  // The constructor is private, which rules out make_shared. release() gives both pointers to the
  // new object, so the local deleters no longer free them.
  return std::shared_ptr<const Certificate>(new Certificate(cert.release(), key.release(), *fingerprint));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::ProcessWide() {
  // Static initialisation is thread-safe; a failure stays the answer for the process.
  static const base::Result<std::shared_ptr<const Certificate>> result = Generate();
  // The caller gets a copy, while the static result keeps its own reference to the certificate.
  return result;
}

}  // namespace dtls
