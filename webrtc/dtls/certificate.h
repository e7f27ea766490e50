#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace dtls {

// A certificate fingerprint as SDP carries it (a=fingerprint, RFC 8122): the hash
// function's name in lower case ("sha-256") and the digest as upper-case hex pairs
// joined by colons ("AB:CD:...").
struct Fingerprint {
  std::string algorithm;
  std::string value;

  // Checks the algorithm (sha-1, sha-224, sha-256, sha-384, sha-512; MD5 and MD2 are
  // refused as too weak) and that the value has the digest's length; normalises case.
  static base::Result<Fingerprint> Parse(std::string_view algorithm, std::string_view value);
  // The attribute's value as a whole: "sha-256 AB:CD:...".
  static base::Result<Fingerprint> ParseAttribute(std::string_view attribute);

  std::string ToAttribute() const { return algorithm + " " + value; }
  bool operator==(const Fingerprint&) const = default;
};

// The fingerprint of cert with the named hash function.
base::Result<Fingerprint> ComputeFingerprint(X509* cert, std::string_view algorithm);

// Certificate is a self-signed ECDSA P-256 certificate with its key, as WebRTC
// peers expect: they trust it only through the fingerprint in our SDP.
class Certificate {
 public:
  // A fresh key and certificate.
  static base::Result<std::shared_ptr<const Certificate>> Generate();
  // The one certificate of this process, made on first use (thread-safe). Every
  // connection presents it, so SDP fingerprints stay stable for the process's life.
  static base::Result<std::shared_ptr<const Certificate>> ProcessWide();

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The sha-256 fingerprint announced in our SDP.
  const Fingerprint& fingerprint() const { return fingerprint_; }
  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Certificate(X509* cert, EVP_PKEY* key, Fingerprint fingerprint);

  X509* cert_;
  EVP_PKEY* key_;
  Fingerprint fingerprint_;
};

}  // namespace dtls
