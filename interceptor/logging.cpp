#include "interceptor/logging.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace interceptor {
namespace {

struct LogConfig {
  std::mutex mu;
  LogLevel level = LogLevel::kError;
  std::map<std::string, LogLevel, std::less<>> scopes;
  LogSink sink;
};

LogConfig& Config() {
  static LogConfig* config = new LogConfig();  // never destroyed: loggers may outlive statics
  return *config;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace: return "TRACE";
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARNING";
    case LogLevel::kError: return "ERROR";
    case LogLevel::kDisabled: break;
  }
  return "";
}

LogLevel ThresholdFor(std::string_view scope) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  auto it = c.scopes.find(scope);
  return it != c.scopes.end() ? it->second : c.level;
}

}  // namespace

void SetLogLevel(LogLevel level) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  c.level = level;
}

void SetScopeLogLevel(std::string_view scope, LogLevel level) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  c.scopes[std::string(scope)] = level;
}

void SetLogSink(LogSink sink) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  c.sink = std::move(sink);
}

LeveledLogger::LeveledLogger(std::string scope) : scope_(std::move(scope)) {}

bool LeveledLogger::Enabled(LogLevel level) const {
  if (level >= LogLevel::kDisabled) return false;
  return level >= ThresholdFor(scope_);
}

void LeveledLogger::Emit(LogLevel level, const std::string& message) const {
  auto& c = Config();
  LogSink sink;
  {
    std::lock_guard lock(c.mu);
    sink = c.sink;
  }
  if (sink) {
    sink(scope_, level, message);
    return;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof(when), "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}: {} {}\n", scope_, LevelName(level), when, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace interceptor
