/*
 * Checks the logger from the outside: a test builds one from a Config, logs through it and reads
 * back the finished lines. Most tests use the LoggerTest fixture's memory sink and manual clock,
 * so timestamps and rate-limit intervals are exact and lines can be compared byte for byte or
 * parsed as JSON. The tables run one row at a time against that same sink, so a row that counts
 * lines clears it first. The tests of fatal calls need a child process and the real standard error
 * instead.
 */
#include "logger/logger.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <thread>
#include <vector>

// Outside the anonymous namespace so that its name is in the dynamic symbol table.
[[gnu::noinline]] void LogErrorFromHere(const logger::Logger& log) { log.Errorf("with stack"); }
// The one Limited call here is a single call site, so calls from anywhere share its budget under
// the empty key. noinline keeps the function as a frame of its own, which the stack trace test
// looks for by name.
[[gnu::noinline]] void LogInputErrorFromHere(const logger::Logger& log, int i) {
  log.Limited().Errorw("bad offer", "i", i);
}

namespace {

using logger::Level;
using namespace std::chrono_literals;

// 2023-11-14T22:13:20.1234567 UTC.
const base::WallTime kWall = base::WallTime(std::chrono::seconds(1'700'000'000) + 123'456'700ns);

// Changes the whole process, not one test. tzset makes the C library read TZ again; localtime_r is
// not required to do so by itself.
void SetTimeZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

class LoggerTest : public ::testing::Test {
 protected:
  // Runs before each test, so a zone left behind by Timestamps cannot shift the times another test
  // expects.
  void SetUp() override { SetTimeZone("UTC"); }

  // The identity values turn up again in the expected lines. The level is debug so that nothing is
  // dropped unless a test raises it.
  static logger::Config BaseConfig() {
    logger::Config cfg;
    cfg.NodeID = "node-1";
    cfg.ServiceName = "sfu";
    cfg.ServiceVersion = "1.2.3";
    cfg.Level = "debug";
    cfg.Encoding = "json";
    return cfg;
  }

  // Loggers built in one test share the sink and the clock, so their lines land in one list in the
  // order of the calls.
  logger::Logger Build(const logger::Config& cfg) {
    auto log = logger::NewLogger(cfg, sink_, &clock_);
    EXPECT_TRUE(log.ok()) << log.error().message();
    return *log;
  }

  std::vector<std::string> Lines() const { return sink_->Lines(); }

  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  // Starts at 1s on the steady side and kWall on the wall side. As a fixture member it outlives
  // the loggers local to a test body, which NewLogger requires of a clock.
  base::ManualClock clock_{base::TimePoint(1s), kWall};
};

// ordered_json keeps the keys in the order of the text, while plain nlohmann::json sorts them, so
// only this form can check the field order.
std::vector<std::string> Keys(const std::string& line) {
  std::vector<std::string> keys;
  auto obj = nlohmann::ordered_json::parse(line);
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  return keys;
}

TEST_F(LoggerTest, JsonLineIsExact) {
  auto log = Build(BaseConfig());
  // __LINE__ has to stay on the same source line as the logging call, because the expected caller
  // is built from it. The same holds for the console test.
  log.Infof("user {} joined {}", 7, "ev1"); int line = __LINE__;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], fmt::format("{{\"level\":\"info\",\"timestamp\":\"2023-11-14T22:13:20.1234567Z\","
                                    "\"caller\":\"tests/logger_test.cpp:{}\",\"msg\":\"user 7 joined ev1\","
                                    "\"node_id\":\"node-1\",\"service\":\"sfu\",\"version\":\"1.2.3\"}}",
                                    line));
}

// Console columns are separated by tabs: time, level, name, caller, message, then the fields as
// one spaced object. Names join to "ev.sess", and the fields come in the order config, With, call.
TEST_F(LoggerTest, ConsoleLineIsExact) {
  auto cfg = BaseConfig();
  cfg.Encoding = "console";
  auto log = Build(cfg).Named("ev").Named("sess").With("user", "u1");
  log.Warnw("timeout of request", "full-method", "/sfu.Sfu/StartEvent", "n", 3); int line = __LINE__;
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], fmt::format("2023-11-14T22:13:20.1234567Z\twarn\tev.sess\ttests/logger_test.cpp:{}\t"
                                    "timeout of request\t{{\"node_id\": \"node-1\", \"service\": \"sfu\", "
                                    "\"version\": \"1.2.3\", \"user\": \"u1\", "
                                    "\"full-method\": \"/sfu.Sfu/StartEvent\", \"n\": 3}}",
                                    line));
}

struct FormCase {
  const char* name;
  // Applied to a fresh BaseConfig, so a change made for one row does not reach the next.
  void (*tweak)(logger::Config&);
  Level level;
  bool named;
  std::vector<std::string> keys;  // empty: nothing is written
};

TEST_F(LoggerTest, KeysLevelsAndFlags) {
  // The two usual shapes of a line, told apart by the stack trace, which comes last. It is
  // expected from error up, or from warn up in development, unless the row disables it.
  const std::vector<std::string> plain = {"level", "timestamp", "caller", "msg", "node_id", "service", "version", "k"};
  const std::vector<std::string> stack = {"level",   "timestamp", "caller",  "msg",       "node_id",
                                          "service", "version",   "k",       "stacktrace"};
  const FormCase cases[] = {
      {"info", [](logger::Config&) {}, Level::Info, false, plain},
      {"named", [](logger::Config&) {}, Level::Info, true,
       {"level", "timestamp", "logger", "caller", "msg", "node_id", "service", "version", "k"}},
      {"error has stack", [](logger::Config&) {}, Level::Error, false, stack},
      {"warn has no stack", [](logger::Config&) {}, Level::Warn, false, plain},
      {"development warn has stack", [](logger::Config& c) { c.Development = true; }, Level::Warn, false, stack},
      {"development info has none", [](logger::Config& c) { c.Development = true; }, Level::Info, false, plain},
      {"disable caller", [](logger::Config& c) { c.DisableCaller = true; }, Level::Info, false,
       {"level", "timestamp", "msg", "node_id", "service", "version", "k"}},
      {"disable stacktrace", [](logger::Config& c) { c.DisableStacktrace = true; }, Level::Error, false, plain},
      {"empty level drops debug", [](logger::Config& c) { c.Level = ""; }, Level::Debug, false, {}},
      {"empty level keeps info", [](logger::Config& c) { c.Level = ""; }, Level::Info, false, plain},
      {"WARN drops info", [](logger::Config& c) { c.Level = "WARN"; }, Level::Info, false, {}},
      {"Warn keeps warn", [](logger::Config& c) { c.Level = "Warn"; }, Level::Warn, false, plain},
      {"error level keeps dpanic", [](logger::Config& c) { c.Level = "error"; }, Level::DPanic, false, stack},
      {"file output still goes to the sink",
       [](logger::Config& c) { c.WriteToFileConfig = {true, "/nonexistent/dir/sfu.log"}; }, Level::Info, false,
       plain},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this the lines of earlier rows would still be in the sink and the count of one below
    // would fail.
    sink_->Clear();
    auto cfg = BaseConfig();
    tc.tweak(cfg);
    auto log = Build(cfg);
    if (tc.named) log = log.Named("child");
    switch (tc.level) {
      case Level::Debug: log.Debugw("m", "k", 1); break;
      case Level::Info: log.Infow("m", "k", 1); break;
      case Level::Warn: log.Warnw("m", "k", 1); break;
      case Level::Error: log.Errorw("m", "k", 1); break;
      // Returns normally only because the DPanic row leaves Development off; in development it
      // would throw after writing.
      case Level::DPanic: log.DPanicw("m", "k", 1); break;
      // Panic and fatal rows are not possible in this table: those calls throw or end the process
      // instead of returning.
      default: FAIL();
    }
    auto lines = Lines();
    if (tc.keys.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Keys(lines[0]), tc.keys);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], logger::LevelName(tc.level));
  }
}

TEST_F(LoggerTest, FieldValues) {
  auto log = Build(BaseConfig());
  log.Infow("m\x01\xff", "s", "a\"b\\c\nd", "i", -3, "u", 7u, "f", 0.1, "big", 1e21, "nan", std::nan(""), "b", true,
            "d", 1500ms, "err", base::Error::New("bad"), "nil", base::Error(), "null", nullptr, "v",
            std::vector<int>{1, 2});
  ASSERT_EQ(Lines().size(), 1u);
  const std::string line = Lines()[0];
  EXPECT_NE(line.find(R"("msg":"m\u0001\ufffd",)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("version":"1.2.3","s":"a\"b\\c\nd","i":-3,"u":7,"f":0.1,"big":1000000000000000000000,)"
                      R"("nan":"NaN","b":true,"d":1.5,"err":"bad","nil":null,"null":null,"v":"[1, 2]"})"),
            std::string::npos)
      << line;
  EXPECT_TRUE(nlohmann::json::accept(line)) << line;
}

// The marker is spelled out here instead of taken from kLeftOutFormat, so a change to that text
// makes these tests fail. n counts bytes of the source text, not escaped bytes.
std::string LeftOut(size_t n) { return fmt::format("\u2026[{} bytes left out]", n); }

TEST_F(LoggerTest, LongTextsAreCutBetweenCharactersWithWhatIsLeftOut) {
  // 4096 here. The two ways of cutting differ at the edge: a message argument stops before a
  // character that would cross the limit, while a field value finishes the character it has begun
  // and may run a few bytes over.
  const size_t max = logger::kMaxQuotedBytes;
  const std::string request(1'780'000, 'r');
  // A four-byte character that starts two bytes before the cut.
  const std::string emoji = std::string(max - 2, 'e') + "\xF0\x9F\x98\x80" + "tail";
  // Escaping makes these six times longer; the cut counts what is written.
  const std::string controls(100'000, '\x01');
  // Three-byte characters: the one that crosses the limit is kept whole, the
  // next one is left out.
  std::string euros;
  // 4096 / 3 + 2 is 1367 characters, or 4101 bytes. The 1366th starts at byte 4095, still under
  // the limit, and is kept up to 4098, which leaves one character of 3 bytes out.
  for (size_t i = 0; i < max / 3 + 2; ++i) euros += "\xE2\x82\xAC";

  auto log = Build(BaseConfig());
  log.Warnf("Method '{}' error, request='{}', time='{}' ms", "ReceiveOffer", request, 5);
  log.Warnf("err={}", base::Error::New(emoji));
  log.Warnw("quoted", "request", request, "controls", controls, "euros", euros, "short", "kept");
  log.Named(request).With("session", emoji).Infof("child");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    // Valid JSON, and so valid UTF-8; small enough for journald and shippers.
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    // The widest line has three cut fields of about 4 KiB each, so it stays below 16384 bytes
    // although the request alone is 1.78 MB.
    EXPECT_LT(line.size(), 4 * max) << line.substr(0, 200);
  }
  const auto offer = nlohmann::json::parse(lines[0]);
  // The cut applies to the argument and not to the message, so the text after the request
  // survives.
  EXPECT_EQ(offer["msg"], "Method 'ReceiveOffer' error, request='" + request.substr(0, max) +
                              LeftOut(request.size() - max) + "', time='5' ms");
  // The text has 4094 + 4 + 4 = 4102 bytes. The four-byte character would end at 4098, past the
  // limit, so it goes too and 8 bytes are left out.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "err=" + emoji.substr(0, max - 2) + LeftOut(8));

  const auto fields = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(fields["request"], request.substr(0, max) + LeftOut(request.size() - max));
  // 4096 / 6 is 682 with a remainder of 4, so a 683rd escape is begun below the limit and finished
  // at 4098 bytes. The source has one byte per escape, which leaves out 100000 - 683 = 99317.
  const size_t escapes = max / 6 + (max % 6 != 0);  // "\u0001" each, the last one past the limit
  EXPECT_EQ(fields["controls"], controls.substr(0, escapes) + LeftOut(controls.size() - escapes));
  EXPECT_EQ(fields["euros"], euros.substr(0, euros.size() - 3) + LeftOut(3));
  EXPECT_EQ(fields["short"], "kept");

  const auto child = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(child["logger"], request.substr(0, max) + LeftOut(request.size() - max));
  // The same text as a field: its four-byte character starts at 4094, below the limit, and is kept
  // whole, so only "tail" is left out.
  EXPECT_EQ(child["session"], emoji.substr(0, max + 2) + LeftOut(4));
}

TEST_F(LoggerTest, LongConsoleMessagesAreCutToo) {
  auto cfg = BaseConfig();
  cfg.Encoding = "console";
  auto log = Build(cfg);
  const std::string request(1'000'000, 'r');
  // The long text is the format string here and not an argument, so the argument limit does not
  // apply and only the 16384 bytes allowed for a whole message cut it. It contains no braces and
  // formats to itself.
  log.Warnf(fmt::runtime(request));
  log.Warnf("request='{}' ms", request);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\t" + request.substr(0, logger::kMaxMessageBytes) +
                          LeftOut(request.size() - logger::kMaxMessageBytes) + "\t{"),
            std::string::npos);
  // Here the argument is cut at 4096 bytes first, which brings the message below its own limit, so
  // the closing "' ms" is still there.
  EXPECT_NE(lines[1].find("\trequest='" + request.substr(0, logger::kMaxQuotedBytes) +
                          LeftOut(request.size() - logger::kMaxQuotedBytes) + "' ms\t{"),
            std::string::npos);
}

TEST_F(LoggerTest, RuntimeFormatsThatDoNotMatchKeepTheLine) {
  auto log = Build(BaseConfig());
  std::string format = "got {} and {}";
  log.Infof(fmt::runtime(format), 1, 2);
  // One argument for two placeholders makes fmt throw a format_error. Format catches it and writes
  // the raw format text followed by the reason, so the caller sees no exception.
  log.Infof(fmt::runtime(format), 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "got 1 and 2");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "got {} and {} (bad log format: argument not found)");
}

// Named and With return new loggers and leave the one they are called on as it was. Logging from
// the grandchild first and the root last shows that neither a name nor a field has travelled
// upwards.
TEST_F(LoggerTest, ChildrenCarryFixedFieldsAndLeaveParentsAlone) {
  auto root = Build(BaseConfig());
  auto ev = root.Named("eventID=ev1").With("event_id", "ev1");
  auto sess = ev.Named("offerer").With("session_id", "s1");
  sess.Infof("from child");
  ev.Infof("from event");
  root.Infof("from root");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto child = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(child["logger"], "eventID=ev1.offerer");
  EXPECT_EQ(Keys(lines[0]), (std::vector<std::string>{"level", "timestamp", "logger", "caller", "msg", "node_id",
                                                       "service", "version", "event_id", "session_id"}));
  EXPECT_EQ(child["node_id"], "node-1");
  // session_id was added to sess only, so the parent's last field is still its own.
  EXPECT_EQ(Keys(lines[1]).back(), "event_id");
  EXPECT_EQ(Keys(lines[2]), (std::vector<std::string>{"level", "timestamp", "caller", "msg", "node_id", "service",
                                                       "version"}));
  // A child answers with the configuration its root was built from.
  EXPECT_EQ(sess.config().NodeID, "node-1");
}

// The logger's own frames must not show: the first frame is the function that contains the Errorf
// call. Each frame is a function name, a line feed and a tab before its location. Finding the
// gtest frame further down shows that the trace goes on through the callers.
TEST_F(LoggerTest, StacktraceStartsAtTheCaller) {
  auto log = Build(BaseConfig());
  LogErrorFromHere(log);
  auto stack = nlohmann::json::parse(Lines().at(0))["stacktrace"].get<std::string>();
  EXPECT_TRUE(stack.starts_with("LogErrorFromHere(logger::Logger const&)\n\t")) << stack;
  EXPECT_NE(stack.find("\ntesting::Test::Run()\n\t"), std::string::npos) << stack;
}

// Input errors from one call site: a bounded number of lines, then one that
// counts what was held back; stacks only when debug lines are written, while
// errors of our own code keep theirs.
TEST_F(LoggerTest, LimitedLinesAreCountedAndCarryStacksAtDebugOnly) {
  // Each pass builds a new logger with a fresh budget, so both passes expect the same nine lines
  // and differ only in their stack traces.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "info");
    sink_->Clear();
    auto cfg = BaseConfig();
    cfg.Level = debug ? "debug" : "info";
    cfg.InputLimit = {2, 10s, 16};
    auto log = Build(cfg);
    // With a budget of two per 10s, i = 0 and 1 are written and 2, 3 and 4 are held back.
    for (int i = 0; i < 5; ++i) LogInputErrorFromHere(log, i);
    // One call site under two keys: each has its own budget.
    for (int round = 0; round < 2; ++round) {
      for (const char* key : {"ReceiveOffer", "StartEvent"}) log.Limited(key).Errorf("bad {}", key);
    }
    LogErrorFromHere(log);
    // Ends the interval of the first call site. The next call from there writes two lines: the
    // report of the three held back, then its own.
    clock_.Advance(10s);
    LogInputErrorFromHere(log, 5);

    const auto lines = Lines();
    // 2 from the loop, 4 from the two keys, 1 ordinary error, 1 report and 1 line for i = 5.
    ASSERT_EQ(lines.size(), 9u) << sink_->Text();
    std::vector<nlohmann::json> j;
    for (const auto& l : lines) j.push_back(nlohmann::json::parse(l));
    EXPECT_EQ(j[0]["i"], 0);
    EXPECT_EQ(j[1]["i"], 1);
    for (size_t i : {2, 4}) EXPECT_EQ(j[i]["msg"], "bad ReceiveOffer");
    for (size_t i : {3, 5}) EXPECT_EQ(j[i]["msg"], "bad StartEvent");
    EXPECT_EQ(j[6]["msg"], "with stack");
    EXPECT_EQ(j[7]["level"], "error");
    EXPECT_EQ(j[7]["msg"], "suppressed 3 lines of this call in 10s");
    EXPECT_EQ(j[7]["suppressed"], 3);
    // Durations are written as seconds, so 10s reads back as 10.0.
    EXPECT_EQ(j[7]["interval"], 10.0);
    // The report names the call site whose lines were held back, not a place inside the logger.
    EXPECT_EQ(j[7]["caller"], j[0]["caller"]);
    EXPECT_EQ(j[8]["i"], 5);
    // Index 6 is the ordinary error, which has its stack trace in both passes and is checked
    // below; index 7 is the report.
    for (size_t i : {0, 1, 2, 3, 4, 5, 8}) EXPECT_EQ(j[i].contains("stacktrace"), debug) << lines[i];
    EXPECT_TRUE(j[6].contains("stacktrace"));
    if (debug) {
      EXPECT_TRUE(j[0]["stacktrace"].get<std::string>().starts_with("LogInputErrorFromHere(logger::Logger const&, int)"))
          << lines[0];
    }
  }
}

TEST_F(LoggerTest, LinesStayWholeAcrossThreads) {
  auto log = Build(BaseConfig());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The logger is captured by value: each thread has its own copy, and all copies write to the
    // one sink.
    threads.emplace_back([log, t] {
      for (int i = 0; i < 200; ++i) log.Named(fmt::format("t{}", t)).Infow("tick", "i", i);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 800u);
  // Two lines mixed together would not parse as JSON. The order of lines from different threads is
  // not fixed, so it is not checked.
  for (const auto& l : lines) ASSERT_TRUE(nlohmann::json::accept(l)) << l;
}

struct BuildCase {
  const char* level;
  const char* encoding;
  const char* error;  // "" for success
};

// The level is checked before the encoding, so the row with both wrong reports the level. Levels
// accept any letter case and the empty text, while an encoding has to match exactly. A quoted name
// is escaped, which keeps the error on one line.
TEST_F(LoggerTest, BuildErrors) {
  const BuildCase cases[] = {
      {"", "json", ""},
      {"FATAL", "console", ""},
      {"dPanic", "json", ""},
      {"verbose", "json", "[logger] failed to parse log level: unrecognized level: \"verbose\""},
      {"in\"fo\n", "json", "[logger] failed to parse log level: unrecognized level: \"in\\\"fo\\n\""},
      {"info", "", "[logger] failed to build logger: no encoder registered for name \"\""},
      {"info", "JSON", "[logger] failed to build logger: no encoder registered for name \"JSON\""},
      {"bogus", "xml", "[logger] failed to parse log level: unrecognized level: \"bogus\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.level, tc.encoding));
    logger::Config cfg = BaseConfig();
    cfg.Level = tc.level;
    cfg.Encoding = tc.encoding;
    // Called directly because Build records a test failure whenever the logger cannot be made.
    auto log = logger::NewLogger(cfg, sink_, &clock_);
    EXPECT_EQ(log.ok() ? "" : log.error().message(), tc.error);
  }
}

TEST_F(LoggerTest, ParsedLevels) {
  const std::pair<const char*, Level> cases[] = {
      {"", Level::Info},         {"debug", Level::Debug}, {"Info", Level::Info},   {"WARN", Level::Warn},
      {"error", Level::Error},   {"DPANIC", Level::DPanic}, {"panic", Level::Panic}, {"Fatal", Level::Fatal},
  };
  for (const auto& [text, want] : cases) {
    auto got = logger::ParseLevel(text);
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(*got, want) << text;
  }
}

TEST_F(LoggerTest, Timestamps) {
  struct Case {
    const char* tz;
    base::WallTime t;
    const char* want;
  };
  const base::WallTime whole(std::chrono::seconds(1'700'000'000));
  // POSIX zone texts count the offset westwards, the reverse of RFC 3339: "XXX-02:30" is ahead of
  // UTC and gives +02:30, which moves 22:13:20 to 00:43:20 of the next day. In the fraction
  // trailing zeros go, so 500ms is ".5" and a whole second has no fraction.
  const Case cases[] = {
      {"UTC", kWall, "2023-11-14T22:13:20.1234567Z"},
      {"UTC", whole, "2023-11-14T22:13:20Z"},
      {"UTC", whole + 1ns, "2023-11-14T22:13:20.000000001Z"},
      {"UTC", whole + 500ms, "2023-11-14T22:13:20.5Z"},
      {"XXX-02:30", whole, "2023-11-15T00:43:20+02:30"},
      {"XXX+05", whole + 10ms, "2023-11-14T17:13:20.01-05:00"},
  };
  for (const auto& tc : cases) {
    SetTimeZone(tc.tz);
    EXPECT_EQ(logger::FormatTimestamp(tc.t), tc.want) << tc.tz;
  }
}

// Four lines are expected because the write comes before the throw: two panics, the dpanic that
// returns and the dpanic that throws in development. Index 2 is the one that returns.
TEST_F(LoggerTest, PanicWritesThenThrows) {
  auto log = Build(BaseConfig());
  EXPECT_THROW(log.Panicf("gone {}", 1), logger::PanicError);
  EXPECT_THROW(log.Panicw("gone", "k", 2), logger::PanicError);
  // dpanic throws only in development.
  EXPECT_NO_THROW(log.DPanicf("soft"));
  auto cfg = BaseConfig();
  cfg.Development = true;
  EXPECT_THROW(Build(cfg).DPanicf("hard"), logger::PanicError);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "gone 1");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "panic");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["level"], "dpanic");
}

TEST_F(LoggerTest, NopLoggerWritesNothing) {
  logger::Logger nop;
  nop.Errorf("nothing {}", 1);
  // Even fatal counts as not enabled. Panicf still throws because it does not ask Enabled before
  // it terminates.
  EXPECT_FALSE(nop.Enabled(Level::Fatal));
  EXPECT_THROW(nop.Panicf("still panics"), logger::PanicError);
}

TEST_F(LoggerTest, ForTestWritesToAStream) {
  // Declared before the logger so that it is destroyed after it, since the sink only refers to the
  // stream.
  std::ostringstream out;
  auto log = logger::Logger::ForTest(out, Level::Warn, "console");
  log.Infof("dropped");
  log.Errorf("kept");
  EXPECT_EQ(out.str().find("dropped"), std::string::npos);
  EXPECT_NE(out.str().find("\terror\ttests/logger_test.cpp:"), std::string::npos) << out.str();
}

using LoggerDeathTest = LoggerTest;

// gtest runs suites whose names end in DeathTest before the others. The threadsafe style starts
// the test program anew for each death statement instead of only forking, which matters as one
// statement starts a thread.
TEST_F(LoggerDeathTest, FatalExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto cfg = BaseConfig();
  // Uses the default sink because EXPECT_EXIT matches its pattern against the child's standard
  // error; what the child put into a memory sink would be lost with it.
  auto log = logger::NewLogger(cfg);
  ASSERT_TRUE(log.ok());
  EXPECT_EXIT(log->Fatalf("boom {}", 42), ::testing::ExitedWithCode(1), R"("level":"fatal".*"msg":"boom 42")");
  // From another thread too, with a stack trace.
  EXPECT_EXIT(
      {
        std::thread t([&] { log->Fatalw("background", "k", 1); });
        t.join();
      },
      ::testing::ExitedWithCode(1), R"("msg":"background".*"stacktrace")");
  // Fatal ends the process even when nothing is written.
  logger::Logger nop;
  // The empty pattern matches any output, so only the exit status is checked.
  EXPECT_EXIT(nop.Fatalf("x"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
