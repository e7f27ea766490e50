/*
 * Turns one logging call into one finished record of text and hands it to a sink. NewLogger checks
 * the settings and builds a Core, which the loggers derived from it share, and a Context with the
 * name and the fields encoded so far; Named and WithEncoded make a new Context and leave the old
 * one alone. Write tests the level, gathers time, caller and stack, joins the context's fields
 * with the call's own, and passes the whole text to Sink::Write in one call. Admit consults the
 * limiter, and Terminate syncs the sink before ending the process or throwing.
 */
#include "logger/logger.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pkg/utils/units.h"

namespace logger {

namespace detail {

// Filled in by NewLogger and held as const from then on, so loggers on several threads can read
// the settings without a lock. The sink and the limiter do change, behind their pointers, and the
// limiter has its own mutex.
struct Core {
  Config cfg;
  Level level = Level::Info;
  bool json = true;
  bool caller = true;
  bool stacktrace = true;
  Level stack_from = Level::Error;
  std::shared_ptr<Sink> sink;
  const base::Clock* clock = nullptr;
  std::unique_ptr<LineLimiter> limiter;  // of Limited lines
};

// Held as const and shared between copies of a logger. To add a name or fields, build a new one;
// changing it in place would alter other loggers that hold it.
struct Context {
  std::string name;
  std::string fields;  // encoded fields, separated but without outer braces
};

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF too).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t r;
  uint32_t min;
  // Lead bytes 0x80 to 0xC1 match no branch: they are continuation bytes or could only begin an
  // overlong form. min catches the overlong forms of the longer sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, and
    // the length returned is 3.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

void AppendLeftOut(std::string& buf, size_t n) {
  fmt::format_to(std::back_inserter(buf), kLeftOutFormat, n);
}

// Escapes s for a JSON string. Stops between two characters once about max
// bytes are written, and says how much of s is left out.
void AppendEscaped(std::string& buf, std::string_view s, size_t max = SIZE_MAX) {
  const size_t start = buf.size();
  for (size_t i = 0; i < s.size();) {
    // Tested before a character and not after it, so the output can pass max by up to five bytes
    // when a six-byte escape starts at max - 1. The number reported as left out counts bytes of s,
    // not escaped bytes.
    if (buf.size() - start >= max) {
      AppendLeftOut(buf, s.size() - i);
      return;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\': buf += "\\\\"; break;
        case '"': buf += "\\\""; break;
        case '\n': buf += "\\n"; break;
        case '\r': buf += "\\r"; break;
        case '\t': buf += "\\t"; break;
        default:
          if (b < 0x20) {
            buf += "\\u00";
            buf += kHex[b >> 4];
            buf += kHex[b & 0xF];
          } else {
            buf += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune;
    size_t n = DecodeRune(s, i, &rune);
    if (n == 0) {
      // Peer-supplied texts may be anything; keep the line valid JSON.
      buf += "\\ufffd";
      // Skips only the one bad byte, so that a valid character right after it is still kept. A
      // sequence cut short after two of its three bytes yields two replacement characters.
      ++i;
    } else {
      buf.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string ShortCaller(const SourceLocation& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    if (prev != std::string_view::npos) path = path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

// One frame of backtrace_symbols, "module(symbol+0x1f) [0x...]", as
// "demangled symbol\n\tmodule+0x1f [0x...]". Frames without a symbol (internal
// linkage, stripped) stay as they are.
struct Frame {
  std::string text;
  bool named = false;
  bool in_logger = false;
};

Frame DemangledFrame(const char* raw) {
  std::string_view line(raw);
  Frame f{std::string(line)};
  size_t open = line.find('(');
  if (open == std::string_view::npos) return f;
  size_t plus = line.find('+', open);
  // A plus sign right after the bracket means an empty symbol, as in "module(+0x1f)"; such a frame
  // keeps its raw text and stays unnamed.
  if (plus == std::string_view::npos || plus == open + 1) return f;
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  // The demangler allocates name and demangled only views it, so it must not be freed before
  // f.text is formatted. If demangling fails, the mangled symbol is used instead.
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string_view demangled = status == 0 && name != nullptr ? std::string_view(name) : std::string_view(mangled);
  f.named = true;
  // The second test finds functions whose demangled text starts with a return type, as template
  // functions do.
  f.in_logger = demangled.starts_with("logger::") || demangled.find(" logger::") != std::string_view::npos;
  size_t close = line.find(')', plus);
  if (close == std::string_view::npos) close = line.size();
  f.text = fmt::format("{}\n\t{}{}{}", demangled, line.substr(0, open), line.substr(plus, close - plus),
                       line.substr(std::min(close + 1, line.size())));
  std::free(name);
  return f;
}

// The current stack, innermost first, from the logging call's frame on.
std::string Stacktrace() {
  std::array<void*, 64> addrs;
  int n = backtrace(addrs.data(), static_cast<int>(addrs.size()));
  char** symbols = backtrace_symbols(addrs.data(), n);
  if (symbols == nullptr) return {};
  std::vector<Frame> frames;
  frames.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) frames.push_back(DemangledFrame(symbols[i]));
  std::free(symbols);
  // The innermost frames are the logger's own, some of them unnamed (this file's
  // internal functions), below which a sanitizer's interceptor of backtrace
  // may show: drop up to the last named logger frame of that run.
  size_t start = 0;
  // Unnamed frames neither move start nor end the run. With frames unnamed, logger, unnamed,
  // logger, main, start becomes 2, then 4, and the loop stops at main. If no logger frame is
  // found, start stays 0 and the whole stack is printed.
  bool in_run = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].in_logger) {
      start = i + 1;
      in_run = true;
    } else if (frames[i].named && in_run) {
      break;
    }
  }
  std::string out;
  for (size_t i = start; i < frames.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += frames[i].text;
  }
  return out;
}

void JoinFields(std::string& buf, bool spaced, std::string_view a, std::string_view b) {
  buf.append(a);
  if (!a.empty() && !b.empty()) buf.append(spaced ? ", " : ",");
  buf.append(b);
}

}  // namespace

// An empty buf is what tells the first key from later ones, so buf must hold encoded fields alone,
// never a partly built line.
void AppendKey(std::string& buf, bool spaced, std::string_view key) {
  if (!buf.empty()) buf.append(spaced ? ", " : ",");
  buf += '"';
  AppendEscaped(buf, key);
  buf.append(spaced ? "\": " : "\":");
}

void AppendString(std::string& buf, std::string_view value, size_t max) {
  buf += '"';
  AppendEscaped(buf, value, max);
  buf += '"';
}

// Returns how many bytes of s to keep, max at most, without splitting a UTF-8 sequence. For the
// bytes 61 C3 A9 and max 2, s[2] is a continuation byte, so the cut moves back to 1 and only 61 is
// kept.
size_t CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t cut = max;
  // Back over continuation bytes to the start of the sequence they belong to;
  // a sequence is four bytes at most.
  for (size_t back = 0; cut > 0 && back < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = max;  // not UTF-8 here anyway
  return cut;
}

void AppendCut(std::string& buf, std::string_view s, size_t max) {
  const size_t keep = CutPoint(s, max);
  buf.append(s.substr(0, keep));
  if (keep < s.size()) AppendLeftOut(buf, s.size() - keep);
}

void AppendInt(std::string& buf, int64_t value) { fmt::format_to(std::back_inserter(buf), "{}", value); }

void AppendUint(std::string& buf, uint64_t value) { fmt::format_to(std::back_inserter(buf), "{}", value); }

void AppendDouble(std::string& buf, double value) {
  if (std::isnan(value)) {
    buf += "\"NaN\"";
  } else if (std::isinf(value)) {
    buf += value > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // Shortest text that reads back to the same value, never in exponent form.
    std::array<char, 400> tmp;
    // The longest finite doubles need fewer than 330 characters in fixed form, so the 400 bytes
    // suffice and the error code is not read.
    auto res = std::to_chars(tmp.data(), tmp.data() + tmp.size(), value, std::chars_format::fixed);
    buf.append(tmp.data(), res.ptr);
  }
}

void AppendBool(std::string& buf, bool value) { buf += value ? "true" : "false"; }

void AppendNull(std::string& buf) { buf += "null"; }

void AppendDuration(std::string& buf, std::chrono::nanoseconds value) {
  AppendDouble(buf, static_cast<double>(value.count()) / 1e9);
}

uint64_t LineKey(const SourceLocation& loc, std::string_view key) {
  // FNV-1a over the file, the line and the key. Two keys that collide only
  // share a budget.
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view bytes) {
    for (char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  mix(loc.file_name());
  const int line = loc.line();
  // The line number goes in as the raw bytes of an int. Its fixed width also separates the file
  // name from the key, so no delimiter is needed.
  mix(std::string_view(reinterpret_cast<const char*>(&line), sizeof line));
  mix(key);
  return h;
}

}  // namespace detail

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::DPanic: return "dpanic";
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
  }
  return "unknown";
}

// Empty text means Info, and ASCII case is ignored, so "WARN" gives Level::Warn. Names are
// compared with those from LevelName, which keeps parsing and printing in step; a new level must
// be added to both functions.
base::Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic, Level::Panic, Level::Fatal}) {
    if (lower == LevelName(l)) return l;
  }
  return base::Errorf("unrecognized level: {}", utils::GoQuote(text));
}

std::string FormatTimestamp(base::WallTime t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. For -0.5 s, secs
  // is 0 and frac is -500000000; borrowing a second makes them -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns becomes "005000000" and prints as
    // ".005". As frac is not zero, a digit other than '0' is always found.
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off first so that both parts print as positive numbers: -12600 s gives
    // "-03:30".
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Sinks.

namespace {

class StderrSinkImpl final : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    const char* p = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the loop sends the rest, and starts again after a
    // signal. The mutex is held throughout to keep another thread's line out of the middle.
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report it
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<StderrSinkImpl>();
  return sink;
}

void OstreamSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
}

void OstreamSink::Sync() {
  std::lock_guard<std::mutex> lock(mu_);
  out_.flush();
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty entry, while text after the last newline is returned as a line
  // of its own.
  while (start < text_.size()) {
    size_t end = text_.find('\n', start);
    if (end == std::string::npos) end = text_.size();
    lines.emplace_back(text_.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

void MemorySink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  text_.clear();
}

// Logger.

Logger::Logger() = default;

Logger::Logger(std::shared_ptr<const detail::Core> core, std::shared_ptr<const detail::Context> ctx)
    : core_(std::move(core)), ctx_(std::move(ctx)) {}

base::Result<Logger> NewLogger(const Config& cfg) { return NewLogger(cfg, StderrSink(), nullptr); }

// A null sink means stderr and a null clock the system clock. The clock is not owned: the core
// keeps the pointer and the limiter a reference, so it must outlive all loggers derived from this
// one.
base::Result<Logger> NewLogger(const Config& cfg, std::shared_ptr<Sink> sink, const base::Clock* clock) {
  auto level = ParseLevel(cfg.Level);
  if (!level) return base::Error::Wrap("[logger] failed to parse log level", level.error());
  if (cfg.Encoding != "json" && cfg.Encoding != "console") {
    return base::Error::Wrap("[logger] failed to build logger",
                             base::Errorf("no encoder registered for name {}", utils::GoQuote(cfg.Encoding)));
  }
  auto core = std::make_shared<detail::Core>();
  core->cfg = cfg;
  core->level = *level;
  core->json = cfg.Encoding == "json";
  core->caller = !cfg.DisableCaller;
  core->stacktrace = !cfg.DisableStacktrace;
  core->stack_from = cfg.Development ? Level::Warn : Level::Error;
  core->sink = sink ? std::move(sink) : StderrSink();
  core->clock = clock;
  core->limiter = std::make_unique<LineLimiter>(clock ? *clock : base::SystemClock::Instance(), cfg.InputLimit);
  auto ctx = std::make_shared<detail::Context>();
  // Encoded once here and copied into each line later, in the form the chosen encoding needs.
  detail::AppendFields(ctx->fields, !core->json, "node_id", cfg.NodeID, "service", cfg.ServiceName, "version",
                       cfg.ServiceVersion);
  return Logger(std::move(core), std::move(ctx));
}

Logger Logger::ForTest(std::ostream& out, Level level, std::string_view encoding) {
  return ForTest(std::make_shared<OstreamSink>(out), level, encoding);
}

Logger Logger::ForTest(std::shared_ptr<Sink> sink, Level level, std::string_view encoding) {
  Config cfg;
  cfg.Level = std::string(LevelName(level));
  cfg.Encoding = encoding == "console" ? "console" : "json";
  cfg.DisableStacktrace = true;
  // Level and encoding are both turned into texts NewLogger accepts, so the result is dereferenced
  // without a test.
  return *NewLogger(cfg, std::move(sink), nullptr);
}

Logger Logger::Named(std::string_view name) const {
  if (!core_ || name.empty()) return *this;
  auto ctx = std::make_shared<detail::Context>(*ctx_);
  if (!ctx->name.empty()) ctx->name += '.';
  // Names carry event and session IDs, which come from requests.
  detail::AppendCut(ctx->name, name, kMaxQuotedBytes);
  return Logger(core_, std::move(ctx));
}

// fields must already be encoded with the separators that Spaced() selects, because they are
// joined to the existing ones as they are.
Logger Logger::WithEncoded(std::string_view fields) const {
  if (fields.empty()) return *this;
  auto ctx = std::make_shared<detail::Context>();
  ctx->name = ctx_->name;
  detail::JoinFields(ctx->fields, Spaced(), ctx_->fields, fields);
  return Logger(core_, std::move(ctx));
}

// A default-constructed logger has no core, so no level is enabled and Write returns before it
// touches core_ or ctx_.
bool Logger::Enabled(Level level) const { return core_ && level >= core_->level; }

const Config& Logger::config() const {
  static const Config kEmpty;
  return core_ ? core_->cfg : kEmpty;
}

void Logger::Sync() const {
  if (core_) core_->sink->Sync();
}

LimitedLogger Logger::Limited(std::string_view key) const { return LimitedLogger(*this, key); }

bool Logger::Admit(Level level, const detail::SourceLocation& loc, std::string_view key) const {
  // Take both counts this line and resets a finished interval, so call it once per line. With a
  // limit of 10, 25 calls in one interval write 10 and hold back 15; the next interval's first
  // call reports the 15 here, before the caller writes its own line.
  const LineLimiter::Verdict v = core_->limiter->Take(detail::LineKey(loc, key));
  if (v.write && v.held_back > 0) {
    std::string fields;
    detail::AppendFields(fields, Spaced(), "suppressed", v.held_back, "interval", core_->limiter->limit().interval);
    if (!key.empty()) detail::AppendFields(fields, Spaced(), "key", key);
    Write(level, loc,
          fmt::format("suppressed {} lines of this call in {}s", v.held_back,
                      std::chrono::duration<double>(core_->limiter->limit().interval).count()),
          fields, true);
  }
  return v.write;
}

bool Logger::Spaced() const { return core_ && !core_->json; }

bool Logger::Development() const { return core_ && core_->cfg.Development; }

void Logger::Write(Level level, const detail::SourceLocation& loc, std::string_view msg, std::string_view fields,
                   bool from_input) const {
  if (!Enabled(level)) return;
  const detail::Core& c = *core_;
  std::string ts = FormatTimestamp(c.clock ? c.clock->WallNow() : base::SystemClock::Instance().WallNow());
  std::string caller = c.caller ? detail::ShortCaller(loc) : std::string();
  // Lines caused by input get a stack only when the logger runs at Debug level; otherwise outside
  // senders could trigger the costly unwinding and long output at will.
  const bool want_stack = c.stacktrace && level >= c.stack_from && (!from_input || c.level <= Level::Debug);
  std::string stack = want_stack ? detail::Stacktrace() : std::string();
  std::string line;
  line.reserve(128 + std::min(msg.size(), kMaxMessageBytes) + ctx_->fields.size() + fields.size() + stack.size());
  if (c.json) {
    line += "{\"level\":\"";
    line += LevelName(level);
    line += "\",\"timestamp\":\"";
    line += ts;
    line += '"';
    if (!ctx_->name.empty()) {
      line += ",\"logger\":";
      // Each part was cut when it was named.
      detail::AppendString(line, ctx_->name, kMaxMessageBytes);
    }
    if (c.caller) {
      line += ",\"caller\":";
      detail::AppendString(line, caller);
    }
    line += ",\"msg\":";
    detail::AppendString(line, msg, kMaxMessageBytes);
    if (!ctx_->fields.empty() || !fields.empty()) {
      line += ',';
      detail::JoinFields(line, false, ctx_->fields, fields);
    }
    if (!stack.empty()) {
      line += ",\"stacktrace\":";
      // SIZE_MAX turns off the cut, so the stack is written in full, its newlines escaped to keep
      // the record on one line.
      detail::AppendString(line, stack, SIZE_MAX);
    }
    line += "}\n";
  } else {
    line += ts;
    line += '\t';
    line += LevelName(level);
    if (!ctx_->name.empty()) {
      line += '\t';
      line += ctx_->name;
    }
    if (c.caller) {
      line += '\t';
      line += caller;
    }
    line += '\t';
    detail::AppendCut(line, msg, kMaxMessageBytes);
    if (!ctx_->fields.empty() || !fields.empty()) {
      line += "\t{";
      detail::JoinFields(line, true, ctx_->fields, fields);
      line += '}';
    }
    if (!stack.empty()) {
      line += '\n';
      line += stack;
    }
    line += '\n';
  }
  // The record goes out in one call, so a sink that locks in Write cannot mix it with another
  // thread's.
  c.sink->Write(line);
}

// Does not return: Fatal ends the process with status 1 and other levels throw PanicError. _Exit
// flushes nothing, so the sink and the stdio buffers must be flushed before it.
void Logger::Terminate(Level level, std::string_view msg) const {
  Sync();
  if (level == Level::Fatal) {
    std::fflush(nullptr);
    // _Exit rather than exit: this may run on any thread, and static
    // destructors racing live threads would crash instead of exiting.
    std::_Exit(1);
  }
  throw PanicError(std::string(msg));
}

}  // namespace logger
