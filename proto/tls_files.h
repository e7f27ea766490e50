#pragma once

// PEM files of the gRPC edges, checked with OpenSSL when they are loaded so
// that a bad file fails start-up with a clear message instead of every TLS
// handshake later.

#include <string>

#include "pkg/base/result.h"

namespace protoutil {

base::Result<std::string> ReadFile(const std::string& path);

struct KeyPair {
  std::string cert_chain;   // PEM
  std::string private_key;  // PEM
};

// Reads a certificate (chain) and its private key and checks that the key
// belongs to the first certificate.
base::Result<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a file of trusted roots; it must hold at least one PEM certificate.
base::Result<std::string> LoadCertPool(const std::string& ca_file);

}  // namespace protoutil
