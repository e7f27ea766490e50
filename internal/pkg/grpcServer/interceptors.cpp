/*
 * Runs a handler on a worker pool while the calling thread waits for its result up to a deadline,
 * and turns exceptions that escape a handler into a status. The waiting thread and the task meet
 * in one shared PendingCall: the task writes status and done under its mutex and signals, and the
 * waiter either takes the response over or marks the call abandoned. The exception guard has no
 * state of its own and works on whatever thread calls it.
 */
#include "internal/pkg/grpcServer/interceptors.h"

#include <execinfo.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "internal/pkg/metrics/metrics.h"
#include "proto/redact.h"

namespace grpcserver {
namespace {

// What the call and its handler task share. The task may outlive the call, so
// it owns the copies it works on.
struct PendingCall {
  PendingCall(std::string method, base::TimePoint deadline) : ctx(std::move(method), deadline) {}

  CallContext ctx;
  // Held through the abstract Message base, so one PendingCall type serves every method.
  std::unique_ptr<google::protobuf::Message> req;
  std::unique_ptr<google::protobuf::Message> resp;

  std::mutex mu;  // guards done and status
  std::condition_variable cv;
  bool done = false;
  grpc::Status status;
};

// Lists up to 48 frames, one per line, or gives an empty string when the symbols cannot be
// allocated.
std::string CurrentStack() {
  std::array<void*, 48> frames;
  const int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = backtrace_symbols(frames.data(), n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += symbols[i];
  }
  // backtrace_symbols returns one malloc'd block that holds the strings too, so only the array is
  // freed.
  std::free(symbols);
  return out;
}

}  // namespace

DeadlineInterceptor::DeadlineInterceptor(logger::Logger log, base::Duration timeout, base::WorkerPool& pool)
    : log_(std::move(log)), timeout_(timeout), pool_(pool) {}

grpc::Status DeadlineInterceptor::Intercept(base::TimePoint caller_deadline, const UnaryServerInfo& info,
                                            const google::protobuf::Message& req, google::protobuf::Message* resp,
                                            UnaryHandler next) const {
  // With a 5 s timeout, a caller deadline 2 s away wins; a caller without one passes
  // TimePoint::max() and gets 5 s.
  const base::TimePoint deadline = std::min(base::SystemClock::Instance().Now() + timeout_, caller_deadline);
  auto call = std::make_shared<PendingCall>(info.full_method, deadline);
  call->req.reset(req.New());
  call->req->CopyFrom(req);
  call->resp.reset(resp->New());

  const bool queued = pool_.TrySubmit([call, next = std::move(next)] {
    if (call->ctx.Abandoned()) return;  // the caller has its answer already
    // Runs without the mutex, so the waiter can still time out while the handler works.
    grpc::Status status = next(call->ctx, *call->req, call->resp.get());
    {
      std::lock_guard lock(call->mu);
      call->status = std::move(status);
      call->done = true;
    }
    call->cv.notify_all();
  });
  if (!queued) {
    log_.Limited(info.full_method).Warnw("server busy, request refused", "full-method", info.full_method);
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "server busy");
  }

  std::unique_lock lock(call->mu);
  // steady_clock is what base::SystemClock reads, so the deadline converts as is.
  const auto steady_deadline = std::chrono::time_point_cast<std::chrono::steady_clock::duration>(deadline);
  // The predicate is tested once more at the deadline, so a result that is ready by then is still
  // delivered.
  if (call->cv.wait_until(lock, steady_deadline, [&] { return call->done; })) {
    // done means the task has finished writing, so the contents can be swapped out instead of
    // copied.
    resp->GetReflection()->Swap(resp, call->resp.get());
    return call->status;
  }
  call->ctx.Abandon();
  lock.unlock();
  log_.Limited(info.full_method)
      .Warnw("timeout of request", "full-method", info.full_method, "request", protoutil::RedactedText(req));
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timeout of request");
}

grpc::Status GRPCServerPanicUnaryInterceptor(const logger::Logger& log, const CallContext& ctx,
                                             const google::protobuf::Message& req, google::protobuf::Message* resp,
                                             const UnaryServerInfo& info, const UnaryHandler& next) {
  std::string panic;
  try {
    return next(ctx, req, resp);
  } catch (const std::exception& e) {
    // The text is copied because the exception ends with its catch block.
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  log.Errorf("PANIC recovered, panic={}, stack={}", panic, CurrentStack());
  metrics::IncPanicRecoveryCount(info.full_method, panic);
  return grpc::Status(grpc::StatusCode::INTERNAL, panic);
}

}  // namespace grpcserver
