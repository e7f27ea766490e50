#pragma once

#include <grpcpp/client_context.h>

#include <chrono>

#include "internal/pkg/grpcclients/status_error.h"
#include "pkg/base/clock.h"

namespace grpcclients {

// A call deadline on the wall clock, as gRPC takes it. A ClientContext serves
// one call only, so calls that share a deadline share this time point and each
// makes its own context from it.
using Deadline = std::chrono::system_clock::time_point;

inline Deadline DeadlineAfter(base::Duration timeout) {
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
}

// One unary call on a stub: a fresh context with the deadline, the call's
// status as the error; `closed` when there is no stub (connection closed).
template <typename Stub, typename Method, typename Req, typename Resp>
base::Error Invoke(Stub* stub, Method method, Deadline deadline, const Req& req, Resp* resp,
                   const base::Error& closed) {
  if (stub == nullptr) return closed;
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  return StatusError((stub->*method)(&ctx, req, resp));
}

}  // namespace grpcclients
