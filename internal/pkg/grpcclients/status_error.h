#pragma once

#include <grpcpp/support/status.h>

#include "pkg/base/error.h"

namespace grpcclients {

// The error of a failed call: its text is the platform's rendering
// ("rpc error: code = NotFound desc = ..."), and it wraps one sentinel per
// status code so that callers can ask for the code:
//   if (err.Is(grpcclients::CodeError(grpc::StatusCode::NOT_FOUND))) ...
// An OK status gives the empty error.
base::Error StatusError(const grpc::Status& status);

// The sentinel of a code.
const base::Error& CodeError(grpc::StatusCode code);

// The status code an error carries: OK for the empty error, UNKNOWN for one
// that did not come from a call.
grpc::StatusCode CodeOf(const base::Error& err);

}  // namespace grpcclients
