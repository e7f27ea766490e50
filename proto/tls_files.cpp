/*
 * Reads PEM files whole and proves with OpenSSL that they can be used before handing them on. The
 * parsed OpenSSL objects serve only for the checks and are freed on return; callers get the
 * original PEM text. Failures come back as errors that name the file.
 */
#include "proto/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace protoutil {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads straight from data without copying it, so the string must outlive the BIO and stay
// unchanged while it is read.
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: cannot read file", path);
  std::ostringstream data;
  data << in.rdbuf();
  // An empty file is no error here: it yields an empty string, which the PEM checks of the loaders
  // then refuse.
  if (in.bad()) return base::Errorf("read {}: I/O error", path);
  return data.str();
}

base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto cert = ReadFile(cert_file);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(key_file);
  if (!key.ok()) return key.error();
  auto cert_bio = MemBio(*cert);
  // Only the first certificate is parsed, the one the private key has to match.
  X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!x509) {
    // OpenSSL queues errors per thread. Left there, this one could be taken for the failure of a
    // later, unrelated call.
    ERR_clear_error();
    return base::Errorf("tls: failed to find any PEM certificate in {}", cert_file);
  }
  auto key_bio = MemBio(*key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey) {
    ERR_clear_error();
    return base::Errorf("tls: failed to find any PEM private key in {}", key_file);
  }
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return base::Errorf("tls: private key in {} does not match certificate in {}", key_file, cert_file);
  }
  // The full text is returned, so further certificates in the chain file are kept.
  return KeyPair{std::move(*cert), std::move(*key)};
}

base::Result<std::string> LoadCertPool(const std::string& ca_file) {
  auto pem = ReadFile(ca_file);
  if (!pem.ok()) return pem.error();
  auto bio = MemBio(*pem);
  // Each read goes on where the previous one stopped in the BIO, so the loop counts certificates
  // until a read fails.
  int count = 0;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free}) ++count;
  ERR_clear_error();  // the end of the file reads as an error
  if (count == 0) return base::Errorf("tls: no PEM certificate in CA file {}", ca_file);
  return std::move(*pem);
}

}  // namespace protoutil
