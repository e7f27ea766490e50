/*
 * Checks what the recorder leaves on disk and in the log, both when it works and when it falls
 * back to a disabled one. The fixture gives a test its own temporary root, a manual clock and a
 * memory log sink. A test creates a recorder below that root, writes records stamped relative to
 * the clock, closes it and then compares the CSV text and the captured log. The file is read after
 * Close, and an empty log counts as part of success.
 */
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace videoService {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns an empty string when the file can't be opened, so a missing file shows up as a failed
// comparison in the caller. Binary mode keeps line endings exactly as written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BweStatsRecorderTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's in place, so it needs a mutable buffer and tmpl holds the real name
  // afterwards. dir_ is only computed, not created: tests rely on the recorder making it, or on it
  // staying absent.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bwe_stats_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = (root_ / "resources/bwe/stats").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  logger::Logger Log() { return logger::Logger::ForTest(sink_, logger::Level::Debug, "console"); }
  // Gives bare file names, and an empty list when dir_ was never created. Iteration order is
  // unspecified, which is harmless while callers expect one file at most.
  std::vector<fs::path> Files() {
    std::vector<fs::path> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }

  base::ManualClock clock_;
  std::shared_ptr<logger::MemorySink> sink_ = std::make_shared<logger::MemorySink>();
  fs::path root_;
  std::string dir_;
};

TEST_F(BweStatsRecorderTest, LinesOfEveryRecordType) {
  auto rec = NewFileBweStatsRecorder(Log(), "ev1_s7.csv", clock_, dir_);
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  const base::TimePoint t0 = clock_.Now();
  // The odd 700 us show that times are cut to whole milliseconds, not rounded: 1520.7 ms is
  // written as 1520, 999 us as 0, and the 120900 us duration as 120.
  const base::TimePoint t = t0 + 1520700us;
  // One estimator update: estimate, acknowledged, sending, at one time.
  (*rec)->WriteEstimateAt({t, 1200000, 0.01234});
  (*rec)->WriteAckedAt({t, 800000});
  (*rec)->WriteSendingAt({t, 900000});
  (*rec)->WriteEstimateAt({t0, 5000, 1});
  (*rec)->WriteEstimateAt({t0 + 999us, 0, 0});
  (*rec)->WriteProbeSentAt({t0 + 2s, 1500000, 1400000});
  (*rec)->WriteProbeResultAt({t0 + 2500ms, 1500000, 1400000, 96000, 88000, 120900us});
  (*rec)->WriteBitrateAllocatorStat({t0 + 3s, 800000, -250000});
  ASSERT_FALSE((*rec)->Close());
  // Records after the close go nowhere.
  (*rec)->WriteSendingAt({t0 + 4s, 1});
  // A line is the record type, the milliseconds since the recorder was created, then the values.
  // Lines keep call order, not time order, so the records stamped t0 follow those at 1520. The
  // fraction has three decimals, so 0.01234 becomes 0.012.
  EXPECT_EQ(ReadFile(fs::path(dir_) / "ev1_s7.csv"),
            "1,1520,1200000,0.012\n"
            "3,1520,800000\n"
            "2,1520,900000\n"
            "1,0,5000,1.000\n"
            "1,0,0,0.000\n"
            "4,2000,1500000,1400000\n"
            "5,2500,1500000,1400000,96000,88000,120\n"
            "6,3000,800000,-250000\n");
  EXPECT_TRUE(sink_->Lines().empty()) << sink_->Text();
}

TEST_F(BweStatsRecorderTest, ModesAndTruncation) {
  // With the mask cleared, the modes checked below are the ones the recorder asked for; under a
  // mask of 022, a request for 0777 would also look like 0755. The mask is process-wide, so it is
  // restored straight after creation.
  const mode_t old = ::umask(0);
  auto first = NewFileBweStatsRecorder(Log(), "a_b.csv", clock_, dir_);
  ::umask(old);
  ASSERT_TRUE(first.ok());
  (*first)->WriteSendingAt({clock_.Now(), 1});
  ASSERT_FALSE((*first)->Close());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The intermediate directory is checked too, since creating dir_ makes several levels.
  ASSERT_EQ(::stat((root_ / "resources").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const std::string file = dir_ + "/a_b.csv";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A new session with the same IDs starts a new timeline.
  clock_.Advance(10s);
  // Had the origin stayed with the first recorder, the time below would be 10007. The expected 7
  // proves a new origin, and the single line proves the old content was truncated.
  auto second = NewFileBweStatsRecorder(Log(), "a_b.csv", clock_, dir_);
  ASSERT_TRUE(second.ok());
  (*second)->WriteAckedAt({clock_.Now() + 7ms, 2});
  ASSERT_FALSE((*second)->Close());
  EXPECT_EQ(ReadFile(file), "3,7,2\n");
}

TEST_F(BweStatsRecorderTest, DisabledRecorderWritesNothing) {
  for (auto rec : {NewNopBweStatsRecorder(), NewSessionBweStatsRecorder(false, Log(), "ev", "s", clock_, dir_)}) {
    EXPECT_TRUE(rec->disabled());
    rec->WriteEstimateAt({clock_.Now(), 1, 0});
    rec->WriteBitrateAllocatorStat({clock_.Now(), 1, 1});
    EXPECT_FALSE(rec->Close());
  }
  // Looks at the topmost directory of the path, so even a partly created tree would fail.
  EXPECT_FALSE(fs::exists(root_ / "resources"));
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(BweStatsRecorderTest, UncreatableDirectoryFallsBackToDisabled) {
  // A regular file takes the name of the first directory needed, so creation fails whatever the
  // user's privileges. The temporary stream closes at the end of the statement.
  std::ofstream(root_ / "resources") << "not a directory";
  auto direct = NewFileBweStatsRecorder(Log(), "ev_s.csv", clock_, dir_);
  ASSERT_FALSE(direct.ok());
  // rfind with position 0 is a prefix test; the rest of the message depends on the system.
  EXPECT_EQ(direct.error().message().rfind("create base dir: ", 0), 0u) << direct.error().message();

  auto rec = NewSessionBweStatsRecorder(true, Log(), "ev", "s", clock_, dir_);
  EXPECT_TRUE(rec->disabled());
  EXPECT_NE(sink_->Text().find("failed to create FileBweStatsRecorder, fallback to NopBweStatsRecorder: "
                               "err=create base dir: "),
            std::string::npos)
      << sink_->Text();
}

TEST_F(BweStatsRecorderTest, SessionIDsMustBeSinglePathSegments) {
  struct Case {
    std::string event, session;
    bool ok;
  };
  // Accepted IDs use ASCII letters, digits, dot, underscore and hyphen. Only a whole "." or ".."
  // is refused, so "..x" passes. The explicit length of 4 keeps the embedded NUL; without it the
  // string would end at "ev", a valid ID.
  const std::vector<Case> cases = {
      {"ev1", "s7", true},
      {"ev-1", "sess.2", true},
      {"A_Z.09-", "..x", true},
      {"5f0c2b8e-1d2a-4b6c-9e3f-0123456789ab", "x", true},
      {"", "s", false},
      {"ev", "", false},
      {".", "s", false},
      {"ev", "..", false},
      {"..", "..", false},
      {"../../etc", "s", false},
      {"ev", "a/b", false},
      {"/abs", "s", false},
      {"ev", "a\\b", false},
      {"ev 1", "s", false},
      {"ev", "s%2F..", false},
      {"ev\n", "s", false},
      {std::string("ev\0x", 4), "s", false},
      {"\xc3\xa9v", "s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event + " / " + c.session);
    // Log and directory are cleared per case, so the counts below belong to this case alone.
    sink_->Clear();
    fs::remove_all(root_ / "resources");
    auto rec = NewSessionBweStatsRecorder(true, Log(), c.event, c.session, clock_, dir_);
    ASSERT_EQ(rec->disabled(), !c.ok);
    rec->WriteSendingAt({clock_.Now(), 42});
    ASSERT_FALSE(rec->Close());
    if (c.ok) {
      EXPECT_EQ(Files(), std::vector<fs::path>{c.event + "_" + c.session + ".csv"});
      EXPECT_EQ(ReadFile(fs::path(dir_) / (c.event + "_" + c.session + ".csv")), "2,0,42\n");
      EXPECT_TRUE(sink_->Lines().empty()) << sink_->Text();
    } else {
      EXPECT_TRUE(Files().empty());
      EXPECT_EQ(sink_->Lines().size(), 1u);
      EXPECT_NE(sink_->Text().find("failed to create FileBweStatsRecorder, fallback to NopBweStatsRecorder: "
                                   "err=invalid "),
                std::string::npos)
          << sink_->Text();
    }
  }
  EXPECT_EQ(BweStatsDir(), "resources/bwe/stats");
  EXPECT_EQ(BweStatsFileName("ev1", "s7"), "ev1_s7.csv");
}

TEST_F(BweStatsRecorderTest, ConcurrentWritersNeverInterleaveLines) {
  auto rec = NewFileBweStatsRecorder(Log(), "c.csv", clock_, dir_);
  ASSERT_TRUE(rec.ok());
  const base::TimePoint t = clock_.Now();
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Writers use separate value ranges, for example 2000000 to 2000499 for w = 2, while the
      // shared time t gives every line the same "3,0," prefix.
      for (int i = 0; i < 500; ++i) (*rec)->WriteAckedAt({t, w * 1000000 + i});
    });
  }
  // All writers must finish before Close, because records after it are discarded and the total
  // would fall short.
  for (auto& th : threads) th.join();
  ASSERT_FALSE((*rec)->Close());
  std::istringstream in(ReadFile(fs::path(dir_) / "c.csv"));
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.rfind("3,0,", 0), 0u) << line;
  }
  // 4 writers times 500 records; a merged or split line would change this count or break the
  // prefix.
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace videoService
