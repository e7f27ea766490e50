#pragma once

// The two unary interceptors every call of sfu.Sfu passes, outermost first:
// the deadline interceptor, then the fault guard.

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/pkg/grpcServer/sfu_handlers.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/worker_pool.h"

namespace grpcserver {

// The rest of the chain: fills resp from req.
using UnaryHandler = std::function<grpc::Status(const CallContext& ctx, const google::protobuf::Message& req,
                                                google::protobuf::Message* resp)>;

struct UnaryServerInfo {
  std::string full_method;  // "/sfu.Sfu/StartEvent"
};

// Bounds every call by the server timeout (or the caller's own deadline when
// that comes first). The handler runs on the pool with its own copies of
// request and response, so the caller can be answered "timeout of request" at
// the deadline while the handler goes on; its late result is dropped, its
// effects stay. A handler that had not started by the deadline is not started.
class DeadlineInterceptor {
 public:
  // log is the interceptor's own logger ("deadlineInterceptor"); pool must
  // outlive every call.
  DeadlineInterceptor(logger::Logger log, base::Duration timeout, base::WorkerPool& pool);

  grpc::Status Intercept(base::TimePoint caller_deadline, const UnaryServerInfo& info,
                         const google::protobuf::Message& req, google::protobuf::Message* resp,
                         UnaryHandler next) const;

 private:
  logger::Logger log_;
  base::Duration timeout_;
  base::WorkerPool& pool_;
};

// The fault guard: an exception escaping next becomes status INTERNAL with its
// text, an error line "PANIC recovered, panic=%v, stack=%v" and one increment of
// grpc_server_panic_recovery_count{method, panic}. The server keeps serving.
grpc::Status GRPCServerPanicUnaryInterceptor(const logger::Logger& log, const CallContext& ctx,
                                             const google::protobuf::Message& req, google::protobuf::Message* resp,
                                             const UnaryServerInfo& info, const UnaryHandler& next);

}  // namespace grpcserver
