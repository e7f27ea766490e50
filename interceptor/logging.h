#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"

namespace interceptor {

enum class LogLevel : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kDisabled = 5 };

// Receives every line that passes its scope's threshold. The default sink writes
// "<scope> <LEVEL>: <date time> <message>" to stderr.
using LogSink = std::function<void(std::string_view scope, LogLevel level, std::string_view message)>;

// Process-wide threshold for scopes without one of their own (errors only unless
// lowered). Per-scope thresholds win over it.
void SetLogLevel(LogLevel level);
void SetScopeLogLevel(std::string_view scope, LogLevel level);
// Replaces the sink; an empty sink restores stderr. For tests and embedding.
void SetLogSink(LogSink sink);

// LeveledLogger is the per-stage logger named by its scope ("nack_generator", ...).
// Stages log on control paths and timers only, never per packet; asking for a
// level that no scope enables costs one atomic load.
class LeveledLogger {
 public:
  explicit LeveledLogger(std::string scope);

  const std::string& scope() const { return scope_; }
  bool Enabled(LogLevel level) const;

  template <typename... Args>
  void Tracef(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::kTrace, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::kDebug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::kInfo, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::kWarn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) const {
    Log(LogLevel::kError, f, std::forward<Args>(args)...);
  }

 private:
  template <typename... Args>
  void Log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!Enabled(level)) return;
    Emit(level, fmt::format(f, std::forward<Args>(args)...));
  }
  void Emit(LogLevel level, const std::string& message) const;

  std::string scope_;
};

// LogLimiter lets one line through per interval and counts the others, for
// warnings that a peer can cause on every packet. Safe from any thread.
class LogLimiter {
 public:
  explicit LogLimiter(base::Duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // True when a line may be written at now. held_back, when given, then gets the
  // number of lines held back since the previous one that went out.
  bool Allow(base::TimePoint now, uint64_t* held_back = nullptr);

 private:
  const base::Duration interval_;
  std::atomic<int64_t> next_ns_{INT64_MIN};
  std::atomic<uint64_t> held_back_{0};
};

}  // namespace interceptor
