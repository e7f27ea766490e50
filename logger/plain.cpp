/*
 * Builds a plain text line from a local timestamp and a message and hands it to a Sink; the free
 * functions go through a TextLogger made for the one call.
 */
#include "logger/plain.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace logger::plain {

std::string Prefix(base::WallTime t) {
  // floor rounds down for times before 1970 too, where a plain cast would round up to the next
  // second.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLine(base::WallTime t, std::string_view text) {
  std::string line = Prefix(t);
  line.append(text);
  if (text.empty() || text.back() != '\n') line += '\n';
  return line;
}

void Print(std::string_view text) { TextLogger().Print(text); }

void Fatal(std::string_view text) {
  Print(text);
  // _Exit runs no exit handlers and need not flush stdio buffers, so they are flushed here.
  std::fflush(nullptr);
  std::_Exit(1);
}

TextLogger::TextLogger(std::shared_ptr<Sink> sink, const base::Clock* clock)
    : sink_(sink ? std::move(sink) : StderrSink()), clock_(clock) {}

void TextLogger::Print(std::string_view text) const {
  base::WallTime now = clock_ ? clock_->WallNow() : base::SystemClock::Instance().WallNow();
  sink_->Write(FormatLine(now, text));
}

}  // namespace logger::plain
