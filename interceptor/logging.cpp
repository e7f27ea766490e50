#include "interceptor/logging.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <map>
#include <mutex>

namespace interceptor {
namespace {

struct LogConfig {
  std::mutex mu;
  LogLevel level = LogLevel::kError;
  std::map<std::string, LogLevel, std::less<>> scopes;
  LogSink sink;
  // The lowest threshold of any scope: a level below it is off everywhere, so
  // Enabled answers without the lock or the scope lookup. Stages ask on paths
  // that run per feedback or per paced packet.
  std::atomic<int> lowest{static_cast<int>(LogLevel::kError)};

  void RecomputeLowest() {  // under mu
    LogLevel low = level;
    for (const auto& [name, l] : scopes) low = std::min(low, l);
    lowest.store(static_cast<int>(low), std::memory_order_relaxed);
  }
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
  c.RecomputeLowest();
}

void SetScopeLogLevel(std::string_view scope, LogLevel level) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  c.scopes[std::string(scope)] = level;
  c.RecomputeLowest();
}

void SetLogSink(LogSink sink) {
  auto& c = Config();
  std::lock_guard lock(c.mu);
  c.sink = std::move(sink);
}

LeveledLogger::LeveledLogger(std::string scope) : scope_(std::move(scope)) {}

bool LeveledLogger::Enabled(LogLevel level) const {
  if (level >= LogLevel::kDisabled) return false;
  if (static_cast<int>(level) < Config().lowest.load(std::memory_order_relaxed)) return false;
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

bool LogLimiter::Allow(base::TimePoint now, uint64_t* held_back) {
  const int64_t t = now.time_since_epoch().count();
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  // One caller wins each interval; the others, and everyone before it ends,
  // only count.
  if (t < next || !next_ns_.compare_exchange_strong(next, t + interval_.count(), std::memory_order_relaxed)) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t held = held_back_.exchange(0, std::memory_order_relaxed);
  if (held_back != nullptr) *held_back = held;
  return true;
}

}  // namespace interceptor
