#pragma once

// Plain text lines with a local date and time in front ("2006/01/02 15:04:05 "),
// for what must be said before the structured logger exists (start-up errors)
// or apart from it (Consul registration messages).

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logger/logger.h"
#include "pkg/base/clock.h"

namespace logger::plain {

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string Prefix(base::WallTime t);

// Prefix followed by text, with a line feed added unless text ends with one.
std::string FormatLine(base::WallTime t, std::string_view text);

// Writes one plain line to standard error now.
void Print(std::string_view text);

// Writes one plain line to standard error and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);

// A plain logger on a sink of its own choosing (standard error by default).
class TextLogger {
 public:
  // clock, when given, must outlive the logger.
  explicit TextLogger(std::shared_ptr<Sink> sink = StderrSink(), const base::Clock* clock = nullptr);

  void Print(std::string_view text) const;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) const {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::shared_ptr<Sink> sink_;
  const base::Clock* clock_;
};

}  // namespace logger::plain
