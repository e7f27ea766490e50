/*
 * Sends lines through gRPC's log function and the interceptor's scoped loggers and checks what
 * reaches one in-memory sink as JSON. The routing and levels outlive each call, so the order
 * counts: verbosity and routing come first, a second routing call swaps in a stricter logger, and
 * the interceptor settings are reset before the comparison.
 */
#include "internal/app/library_logs.h"

#include <grpc/support/log.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interceptor/logging.h"

namespace app {
namespace {

TEST(LibraryLogs, GrpcAndInterceptorLinesBecomeLoggerLinesWithTheirLevel) {
  // What GRPC_VERBOSITY=debug sets; the logger's own level still applies.
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  auto sink = std::make_shared<logger::MemorySink>();
  RouteLibraryLogs(logger::Logger::ForTest(sink, logger::Level::Debug));
  // The line number is taken on the same source line as the call, because the caller field is
  // compared with it at the end.
  gpr_log(GPR_ERROR, "No address added out of total %d resolved", 1); const int grpcLine = __LINE__;
  interceptor::LeveledLogger("gcc_bwe_controller").Errorf("blocked on writing acks to listener, skipping");
  // Opens the scope down to trace; the trace message then comes out as debug.
  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kTrace);
  interceptor::LeveledLogger("nack_responder").Warnf("w");
  interceptor::LeveledLogger("nack_responder").Tracef("t");
  // Below the logger's own level: left out.
  RouteLibraryLogs(logger::Logger::ForTest(sink, logger::Level::Error));
  // The scope still lets this warning through, so only the new logger's Error level can drop it;
  // in the shared sink it would show as a fifth line.
  interceptor::LeveledLogger("nack_responder").Warnf("not written");
  gpr_log(GPR_INFO, "not written");
  interceptor::SetLogSink(nullptr);
  interceptor::SetScopeLogLevel("nack_responder", interceptor::LogLevel::kError);

  struct Want {
    const char* level;
    const char* logger;
    const char* msg;
  };
  const std::vector<Want> want = {{"error", "grpc", "No address added out of total 1 resolved"},
                                  {"error", "gcc_bwe_controller", "blocked on writing acks to listener, skipping"},
                                  {"warn", "nack_responder", "w"},
                                  {"debug", "nack_responder", "t"}};
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), want.size()) << sink->Text();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const auto line = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(line["level"], want[i].level);
    EXPECT_EQ(line["logger"], want[i].logger);
    EXPECT_EQ(line["msg"], want[i].msg);
  }
  // Where gRPC logged, not the hook.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["caller"], "tests/library_logs_test.cpp:" + std::to_string(grpcLine));
}

}  // namespace
}  // namespace app
