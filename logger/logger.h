#pragma once

// The SFU's structured logger: leveled, named, with fixed fields, JSON or
// console lines on standard error. Copies share one core and are cheap; every
// method may be called from any thread.
//
//   auto log = logger::NewLogger(cfg);           // base::Result<Logger>
//   log->Infof("Start serve GRPC at {}", addr);  // fmt-style, caller recorded
//   log->Warnw("timeout of request", "full-method", m, "request", req);
//   auto ev = log->Named(fmt::format("eventID={}", id)).With("event_id", id);
//   log->Limited("ReceiveOffer").Warnf("bad offer: {}", err);  // outside input
//
// Format strings are checked at compile time; a format built at run time goes
// through fmt::runtime(text). Panic-level calls (and dpanic in development)
// throw PanicError after writing; fatal-level calls end the process.

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "logger/limiter.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace logger {

// Levels, lowest first.
enum class Level : int8_t { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

// Lower-case name: "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);

// Parses a level name in any letter case; the empty text is info. Fails with
// "unrecognized level: %q".
base::Result<Level> ParseLevel(std::string_view text);

struct WriteToFileConfig {
  bool IsEnabled = false;
  std::string Path;
};

// The logger's own settings, filled from the `log` section by the application.
struct Config {
  std::string NodeID;          // fixed field "node_id"
  std::string ServiceName;     // fixed field "service"
  std::string ServiceVersion;  // fixed field "version"
  std::string Level;           // lowest level written; "" is info
  std::string Encoding;        // "json" or "console"
  bool Development = false;    // stack traces from warn up instead of error up
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  // Kept for the configuration's sake; lines always go to standard error.
  logger::WriteToFileConfig WriteToFileConfig;
  std::string RequestIDFieldName;
  // The budget of Limited lines, per call site and key.
  RateLimit InputLimit;
};

// Where finished lines go. Write receives one whole line, line feed included,
// and must not interleave it with other lines.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  virtual void Sync() {}
};

// Standard error, one write(2) per line.
std::shared_ptr<Sink> StderrSink();

// A std::ostream (tests); the stream must outlive every logger using it.
class OstreamSink final : public Sink {
 public:
  explicit OstreamSink(std::ostream& out) : out_(out) {}
  void Write(std::string_view line) override;
  void Sync() override;

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Keeps lines in memory (tests).
class MemorySink final : public Sink {
 public:
  void Write(std::string_view line) override;
  // The lines written so far, without their line feeds.
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Thrown after a panic-level entry has been written (and after a dpanic-level one
// in development), so that the guard at the gRPC or HTTP edge can recover.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How much of one text a line quotes: each field value, each text argument of
// a formatted message, and a logger name. Requests and peer input reach log
// lines and can be megabytes long; journald and log shippers split or drop
// lines that long. What is cut ends in "…[N bytes left out]".
inline constexpr size_t kMaxQuotedBytes = 4096;
// A whole message, which may quote several texts of kMaxQuotedBytes.
inline constexpr size_t kMaxMessageBytes = 4 * kMaxQuotedBytes;

namespace detail {

// Where a logging call was written. Our own rather than std::source_location,
// which libstdc++ offers to g++ only; clang builds (fuzzing) include this too.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }
  const char* file_name() const { return file; }
  int line() const { return line_number; }

  const char* file = "";
  int line_number = 0;
};

// A compile-time checked fmt format string that also remembers where the
// logging call was written, so lines name the caller and not this header.
template <typename... Args>
struct FormatWithLocation {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatWithLocation(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(s), loc(l) {}
  FormatWithLocation(fmt::basic_runtime<char> r, SourceLocation l = SourceLocation::current())  // NOLINT
      : str(r), loc(l) {}

  fmt::format_string<Args...> str;
  SourceLocation loc;
};

// A message text plus the location of the logging call.
struct MessageWithLocation {
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  MessageWithLocation(const S& s, SourceLocation l = SourceLocation::current())  // NOLINT
      : text(s), loc(l) {}

  std::string_view text;
  SourceLocation loc;
};

// The length of the longest prefix of s of at most max bytes that does not end
// inside a UTF-8 sequence.
size_t CutPoint(std::string_view s, size_t max);
// What ends a cut text, with the number of bytes left out.
inline constexpr std::string_view kLeftOutFormat = "\u2026[{} bytes left out]";
// s cut to max bytes, then "…[N bytes left out]"; unchanged when it fits.
void AppendCut(std::string& buf, std::string_view s, size_t max);

// A text argument of a formatted message, quoted up to kMaxQuotedBytes.
struct QuotedText {
  std::string_view text;
  bool null = false;  // a null char pointer, which fmt refuses
};

// Text arguments become QuotedText; everything else formats as it is.
template <typename T>
decltype(auto) Quoted(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, base::Error>) {
    return QuotedText{v ? std::string_view(v.message()) : std::string_view("<nil>")};
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
    return v == nullptr ? QuotedText{{}, true} : QuotedText{std::string_view(v)};
  } else if constexpr (!std::is_pointer_v<U> && !std::is_same_v<U, std::nullptr_t> &&
                       std::is_convertible_v<const U&, std::string_view>) {
    return QuotedText{std::string_view(v)};
  } else {
    return (v);
  }
}

// Field encoding. `spaced` is the console form ("k": v, "k2": v2). A string
// value is escaped up to about max bytes of JSON, cut between characters.
void AppendKey(std::string& buf, bool spaced, std::string_view key);
void AppendString(std::string& buf, std::string_view value, size_t max = kMaxQuotedBytes);
void AppendInt(std::string& buf, int64_t value);
void AppendUint(std::string& buf, uint64_t value);
void AppendDouble(std::string& buf, double value);
void AppendBool(std::string& buf, bool value);
void AppendNull(std::string& buf);
void AppendDuration(std::string& buf, std::chrono::nanoseconds value);

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <typename T>
void AppendValue(std::string& buf, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    AppendBool(buf, v);
  } else if constexpr (std::is_same_v<U, char>) {
    AppendString(buf, std::string_view(&v, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendInt(buf, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    AppendUint(buf, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(buf, static_cast<double>(v));
  } else if constexpr (std::is_enum_v<U>) {
    AppendValue(buf, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    AppendNull(buf);
  } else if constexpr (IsDuration<U>::value) {
    AppendDuration(buf, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<U, base::Error>) {
    if (v) {
      AppendString(buf, v.message());
    } else {
      AppendNull(buf);
    }
  } else if constexpr (std::is_pointer_v<U> && std::is_convertible_v<U, std::string_view>) {
    if (v == nullptr) {
      AppendNull(buf);
    } else {
      AppendString(buf, std::string_view(v));
    }
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    AppendString(buf, std::string_view(v));
  } else {
    AppendString(buf, fmt::format("{}", v));
  }
}

inline void AppendFields(std::string&, bool) {}

template <typename K, typename V, typename... Rest>
void AppendFields(std::string& buf, bool spaced, const K& key, const V& value, const Rest&... rest) {
  static_assert(std::is_convertible_v<const K&, std::string_view>, "field keys are texts");
  AppendKey(buf, spaced, std::string_view(key));
  AppendValue(buf, value);
  AppendFields(buf, spaced, rest...);
}

struct Core;
struct Context;

// The limiter's key of a call site and a word.
uint64_t LineKey(const SourceLocation& loc, std::string_view key);

}  // namespace detail

class LimitedLogger;

class Logger {
 public:
  // A logger that writes nothing. Panic and fatal entries still throw and exit.
  Logger();

  // Loggers for tests: all levels from `level` up, the given encoding, caller on,
  // stack traces off, fixed fields empty. An unknown encoding falls back to json.
  static Logger ForTest(std::ostream& out, Level level = Level::Debug, std::string_view encoding = "json");
  static Logger ForTest(std::shared_ptr<Sink> sink, Level level = Level::Debug, std::string_view encoding = "json");

  // fmt-style messages: log.Infof("user {} joined", id).
  template <typename... Args>
  void Debugf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::Debug, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Infof(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::Info, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warnf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::Warn, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::Error, f, std::forward<Args>(args)...);
  }
  // Throws PanicError after writing when the logger is in development mode.
  template <typename... Args>
  void DPanicf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    Logf(Level::DPanic, f, std::forward<Args>(args)...);
  }
  // Writes, then throws PanicError with the message.
  template <typename... Args>
  [[noreturn]] void Panicf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    std::string msg = Format(f, args...);
    Write(Level::Panic, f.loc, msg, {});
    Terminate(Level::Panic, msg);
  }
  // Writes, flushes, then ends the process with status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    std::string msg = Format(f, args...);
    Write(Level::Fatal, f.loc, msg, {});
    Terminate(Level::Fatal, msg);
  }

  // A message with key-value pairs: log.Warnw("timeout of request", "full-method", m).
  template <typename... KV>
  void Debugw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Debug, msg, kv...);
  }
  template <typename... KV>
  void Infow(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Info, msg, kv...);
  }
  template <typename... KV>
  void Warnw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Warn, msg, kv...);
  }
  template <typename... KV>
  void Errorw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Error, msg, kv...);
  }
  template <typename... KV>
  void DPanicw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::DPanic, msg, kv...);
  }
  template <typename... KV>
  [[noreturn]] void Panicw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Panic, msg, kv...);
    Terminate(Level::Panic, msg.text);
  }
  template <typename... KV>
  [[noreturn]] void Fatalw(detail::MessageWithLocation msg, const KV&... kv) const {
    Logw(Level::Fatal, msg, kv...);
    Terminate(Level::Fatal, msg.text);
  }

  // For lines caused by outside input: a peer's packets and messages, a gRPC
  // client's requests, the audio hub's and media controller's replies. Their
  // warn and error lines are rate-limited per call site and key (see
  // Config::InputLimit and LineLimiter), and carry a stack trace only when
  // the logger writes debug lines: the stack of an input error says nothing
  // about the input and is most of the line. Errors of our own code keep
  // their stack traces through the ordinary methods.
  //
  // key splits one call site's budget, e.g. by gRPC method. It should come
  // from a small fixed set, not from the input itself.
  LimitedLogger Limited(std::string_view key = {}) const;

  // A child whose lines carry this name, joined to the parent's with '.'.
  Logger Named(std::string_view name) const;

  // A child whose lines carry these fields after the parent's.
  template <typename... KV>
  Logger With(const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "fields come in key-value pairs");
    if (!core_) return *this;
    std::string fields;
    detail::AppendFields(fields, Spaced(), kv...);
    return WithEncoded(fields);
  }

  bool Enabled(Level level) const;
  const Config& config() const;
  // Flushes the sink.
  void Sync() const;

 private:
  friend base::Result<Logger> NewLogger(const Config&, std::shared_ptr<Sink>, const base::Clock*);
  friend class LimitedLogger;

  Logger(std::shared_ptr<const detail::Core> core, std::shared_ptr<const detail::Context> ctx);

  template <typename F, typename... Args>
  static std::string Format(const F& f, Args&... args) {
    try {
      return fmt::vformat(fmt::string_view(f.str), fmt::make_format_args(detail::Quoted(args)...));
    } catch (const fmt::format_error& e) {
      // Only runtime format strings get here; keep the line rather than lose it.
      return fmt::format("{} (bad log format: {})", fmt::string_view(f.str), e.what());
    }
  }

  // Levels below panic; dpanic throws afterwards in development mode.
  template <typename... Args>
  void Logf(Level level, const detail::FormatWithLocation<std::type_identity_t<Args>...>& f, Args&&... args) const {
    bool dpanic = level == Level::DPanic && Development();
    if (!dpanic && !Enabled(level)) return;
    std::string msg = Format(f, args...);
    Write(level, f.loc, msg, {});
    if (dpanic) Terminate(level, msg);
  }

  template <typename... KV>
  void Logw(Level level, const detail::MessageWithLocation& msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "fields come in key-value pairs");
    bool dpanic = level == Level::DPanic && Development();
    if (!dpanic && level < Level::Panic && !Enabled(level)) return;
    std::string fields;
    detail::AppendFields(fields, Spaced(), kv...);
    Write(level, msg.loc, msg.text, fields);
    if (dpanic) Terminate(level, msg.text);
  }

  template <typename... Args>
  void LimitedLogf(Level level, std::string_view key, const detail::FormatWithLocation<std::type_identity_t<Args>...>& f,
                   Args&&... args) const {
    if (!Enabled(level) || !Admit(level, f.loc, key)) return;
    Write(level, f.loc, Format(f, args...), {}, true);
  }

  template <typename... KV>
  void LimitedLogw(Level level, std::string_view key, const detail::MessageWithLocation& msg, const KV&... kv) const {
    static_assert(sizeof...(KV) % 2 == 0, "fields come in key-value pairs");
    if (!Enabled(level) || !Admit(level, msg.loc, key)) return;
    std::string fields;
    detail::AppendFields(fields, Spaced(), kv...);
    Write(level, msg.loc, msg.text, fields, true);
  }

  // Asks the limiter whether a line of this call site and key goes out, and
  // first writes the line that reports what the key held back, when due.
  bool Admit(Level level, const detail::SourceLocation& loc, std::string_view key) const;

  bool Spaced() const;
  bool Development() const;
  Logger WithEncoded(std::string_view fields) const;
  // from_input: a Limited line, whose stack trace is written at debug level only.
  void Write(Level level, const detail::SourceLocation& loc, std::string_view msg, std::string_view fields,
             bool from_input = false) const;
  [[noreturn]] void Terminate(Level level, std::string_view msg) const;

  std::shared_ptr<const detail::Core> core_;
  std::shared_ptr<const detail::Context> ctx_;
};

// Warn and error lines caused by outside input; see Logger::Limited. Cheap
// to make: use one per logging call, or keep one.
class LimitedLogger {
 public:
  template <typename... Args>
  void Warnf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log_.LimitedLogf(Level::Warn, key_, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Errorf(detail::FormatWithLocation<std::type_identity_t<Args>...> f, Args&&... args) const {
    log_.LimitedLogf(Level::Error, key_, f, std::forward<Args>(args)...);
  }
  template <typename... KV>
  void Warnw(detail::MessageWithLocation msg, const KV&... kv) const {
    log_.LimitedLogw(Level::Warn, key_, msg, kv...);
  }
  template <typename... KV>
  void Errorw(detail::MessageWithLocation msg, const KV&... kv) const {
    log_.LimitedLogw(Level::Error, key_, msg, kv...);
  }

 private:
  friend class Logger;
  LimitedLogger(Logger log, std::string_view key) : log_(std::move(log)), key_(key) {}

  Logger log_;
  std::string key_;
};

// Builds the logger of cfg writing to standard error. Errors:
// "[logger] failed to parse log level: unrecognized level: %q",
// "[logger] failed to build logger: no encoder registered for name %q".
base::Result<Logger> NewLogger(const Config& cfg);
// The same with another sink and, for tests, a clock for the timestamps (it must
// outlive the logger; nullptr is the system clock).
base::Result<Logger> NewLogger(const Config& cfg, std::shared_ptr<Sink> sink, const base::Clock* clock = nullptr);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local offset ("Z" when the offset is zero), as the lines' timestamps.
std::string FormatTimestamp(base::WallTime t);

}  // namespace logger

template <>
struct fmt::formatter<logger::detail::QuotedText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const logger::detail::QuotedText& q, Ctx& ctx) const {
    if (q.null) throw fmt::format_error("string pointer is null");
    if (q.text.size() <= logger::kMaxQuotedBytes) return fmt::formatter<std::string_view>::format(q.text, ctx);
    const size_t keep = logger::detail::CutPoint(q.text, logger::kMaxQuotedBytes);
    auto out = fmt::formatter<std::string_view>::format(q.text.substr(0, keep), ctx);
    return fmt::format_to(out, logger::detail::kLeftOutFormat, q.text.size() - keep);
  }
};
