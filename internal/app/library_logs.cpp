#include "internal/app/library_logs.h"

#include <grpc/support/log.h>

#include <mutex>
#include <string_view>

#include "interceptor/logging.h"

namespace app {

namespace {

// gRPC's own threads log until the process ends, static destructors included:
// the logger they use is never destroyed.
struct GrpcLog {
  std::mutex mu;
  logger::Logger log;  // writes nothing until set
};

GrpcLog& grpcLog() {
  static GrpcLog* g = new GrpcLog();
  return *g;
}

// The libraries warn and err mostly about what peers and clients send (a bad
// HTTP/2 frame, a lost transport), and their stacks are the library's own:
// such lines are Limited, per place in gRPC or per interceptor scope.
void Write(const logger::Logger& log, logger::Level level, logger::detail::MessageWithLocation msg,
           std::string_view key = {}) {
  switch (level) {
    case logger::Level::Debug: log.Debugw(msg); break;
    case logger::Level::Info: log.Infow(msg); break;
    case logger::Level::Warn: log.Limited(key).Warnw(msg); break;
    default: log.Limited(key).Errorw(msg); break;
  }
}

void WriteGrpcLine(gpr_log_func_args* args) {
  if (args == nullptr) return;
  logger::Logger log;
  {
    std::lock_guard lock(grpcLog().mu);
    log = grpcLog().log;
  }
  logger::Level level = logger::Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = logger::Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = logger::Level::Info;
  if (!log.Enabled(level)) return;
  // The caller is where gRPC logged, not this hook.
  const logger::detail::SourceLocation where{args->file != nullptr ? args->file : "", args->line};
  Write(log, level, logger::detail::MessageWithLocation(std::string_view(args->message ? args->message : ""), where));
}

logger::Level InterceptorLevel(interceptor::LogLevel level) {
  switch (level) {
    case interceptor::LogLevel::kTrace:
    case interceptor::LogLevel::kDebug: return logger::Level::Debug;
    case interceptor::LogLevel::kInfo: return logger::Level::Info;
    case interceptor::LogLevel::kWarn: return logger::Level::Warn;
    default: return logger::Level::Error;
  }
}

}  // namespace

void RouteLibraryLogs(const logger::Logger& log) {
  {
    std::lock_guard lock(grpcLog().mu);
    grpcLog().log = log.Named("grpc");
  }
  gpr_set_log_function(WriteGrpcLine);
  interceptor::SetLogSink([log](std::string_view scope, interceptor::LogLevel level, std::string_view message) {
    const logger::Logger named = log.Named(scope);
    const logger::Level l = InterceptorLevel(level);
    // One call site here for every scope: the scope keys the budget.
    if (named.Enabled(l)) Write(named, l, logger::detail::MessageWithLocation(message), scope);
  });
}

}  // namespace app
