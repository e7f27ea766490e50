/*
 * Maps gRPC statuses to base errors and back through one table of sentinel errors, indexed by
 * status code. StatusError wraps the sentinel that CodeError looks up, and CodeOf searches the
 * same table to recover the code.
 */
#include "internal/pkg/grpcclients/status_error.h"

#include <array>

#include "proto/grpc_status.h"

namespace grpcclients {
namespace {

constexpr int kCodes = 17;  // OK .. UNAUTHENTICATED

const std::array<base::Error, kCodes>& Sentinels() {
  // Built once on first use, so the references CodeError returns stay valid between calls.
  static const std::array<base::Error, kCodes> sentinels = [] {
    std::array<base::Error, kCodes> s;
    for (int i = 0; i < kCodes; ++i)
      s[static_cast<size_t>(i)] = base::Error::New(protoutil::StatusCodeName(static_cast<grpc::StatusCode>(i)));
    return s;
  }();
  return sentinels;
}

}  // namespace

const base::Error& CodeError(grpc::StatusCode code) {
  const int n = static_cast<int>(code);
  // Codes outside the standard set travel as Unknown, as gRPC itself maps them.
  return Sentinels()[static_cast<size_t>(n >= 0 && n < kCodes ? n : static_cast<int>(grpc::StatusCode::UNKNOWN))];
}

base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::Error::WithCause(protoutil::StatusText(status), CodeError(status.error_code()));
}

grpc::StatusCode CodeOf(const base::Error& err) {
  if (!err) return grpc::StatusCode::OK;
  // Starts at 1 because the empty error has already answered OK. A wrapped NOT_FOUND matches at i
  // = 5.
  for (int i = 1; i < kCodes; ++i) {
    if (err.Is(Sentinels()[static_cast<size_t>(i)])) return static_cast<grpc::StatusCode>(i);
  }
  return grpc::StatusCode::UNKNOWN;
}

}  // namespace grpcclients
