/*
 * Pins down the plain log line, a local timestamp, the text and one closing newline, through the
 * formatter, a logger on a memory sink and a fatal exit.
 */
#include "logger/plain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace {

using namespace std::chrono_literals;

// 22:13:20 UTC; the 999 ms show that fractions are cut, not rounded up to :21.
const base::WallTime kWall = base::WallTime(std::chrono::seconds(1'700'000'000) + 999ms);

class PlainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX counts offsets west of UTC, so -01 is one hour ahead: 22:13 UTC prints as 23:13.
    setenv("TZ", "XXX-01", 1);
    tzset();
  }
};

TEST_F(PlainTest, LineForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"can't load config", "2023/11/14 23:13:20 can't load config\n"},
      {"already ended \n", "2023/11/14 23:13:20 already ended \n"},
      {"", "2023/11/14 23:13:20 \n"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(logger::plain::FormatLine(kWall, text), want) << text;
}

TEST_F(PlainTest, TextLoggerWritesWholeLines) {
  auto sink = std::make_shared<logger::MemorySink>();
  base::ManualClock clock(base::TimePoint(1s), kWall);
  logger::plain::TextLogger log(sink, &clock);
  log.Printf("Register service {} ok \n", "sfu-1");
  log.Print("second");
  EXPECT_EQ(sink->Text(), "2023/11/14 23:13:20 Register service sfu-1 ok \n2023/11/14 23:13:20 second\n");
}

TEST_F(PlainTest, FatalExitsWithStatusOne) {
  // Reruns the test binary for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logger::plain::Fatal("app - Run - can't init consul: refused"), ::testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} app - Run - can't init consul: refused)");
}

}  // namespace
