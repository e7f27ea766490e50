/*
 * Checks path cleaning and the buffered file writer against a real directory under the system's
 * temporary path. FileSinkTest gives its tests a root one level below that directory, so a name
 * that escaped the root would land where the test can look for it. The tests open a writer by
 * relative name, write, close, and compare the bytes on disk. An error value converts to true when
 * it is set, so EXPECT_FALSE on Close means success.
 */
#include "pkg/tdump/sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tdump {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tdump_sink_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    root_ = (dir_ / "dumps").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string root_;
};

TEST(PathTest, SafeSegments) {
  for (std::string_view ok : {"event-1", "a.b_c", "ABC123", "..."}) EXPECT_TRUE(IsSafePathSegment(ok)) << ok;
  for (std::string_view bad : {"", ".", "..", "a/b", "a b", "ev\\1", "e%2e", "ü"}) EXPECT_FALSE(IsSafePathSegment(bad)) << bad;
}

TEST(PathTest, Clean) {
  EXPECT_EQ(CleanPath("a//b/./c"), "a/b/c");
  EXPECT_EQ(CleanPath("a/../b"), "b");
  EXPECT_EQ(CleanPath("../a"), "../a");
  // "dumps" cancels the first "..", and the second has nothing left to cancel, so it stays in
  // front. In the rooted path below, the surplus ".." is dropped at "/" instead.
  EXPECT_EQ(CleanPath("dumps/../../x"), "../x");
  EXPECT_EQ(CleanPath("/a/../../b"), "/b");
  EXPECT_EQ(CleanPath(""), ".");
}

TEST_F(FileSinkTest, BuffersAppendsAndFlushesOnClose) {
  {
    auto w = BufferedFileWriter::Open("ev/2024/node_x.tdump", root_);
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ((*w)->initial_size(), 0u);
    std::vector<uint8_t> hundred(100, 'a');
    ASSERT_TRUE((*w)->Write(hundred).ok());
    // Nothing reaches the file before the buffer fills or the sink closes.
    EXPECT_EQ(fs::file_size(dir_ / "dumps/ev/2024/node_x.tdump"), 0u);
    EXPECT_FALSE((*w)->Close());
  }
  EXPECT_EQ(ReadFile(dir_ / "dumps/ev/2024/node_x.tdump"), std::string(100, 'a'));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "dumps/ev/2024/node_x.tdump").c_str(), &st), 0);
  // Masking the group and other write bits on both sides lets the check hold whether or not the
  // umask cleared them.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // The same name again continues the file.
  auto w = BufferedFileWriter::Open("ev/2024/node_x.tdump", root_);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ((*w)->initial_size(), 100u);
  std::vector<uint8_t> big(BufferedFileWriter::kBufferSize + 10, 'b');
  ASSERT_TRUE((*w)->Write(std::vector<uint8_t>(10, 'c')).ok());
  // Ten bytes are already buffered, so kBufferSize + 20 are pending. One full buffer goes out and
  // 20 bytes stay behind until Close, which is why the size below grows by exactly kBufferSize.
  ASSERT_TRUE((*w)->Write(big).ok());  // fills the buffer, which goes out
  EXPECT_EQ(fs::file_size(dir_ / "dumps/ev/2024/node_x.tdump"), 100u + BufferedFileWriter::kBufferSize);
  EXPECT_FALSE((*w)->Close());
  EXPECT_EQ(ReadFile(dir_ / "dumps/ev/2024/node_x.tdump"),
            std::string(100, 'a') + std::string(10, 'c') + std::string(big.size(), 'b'));
}

TEST_F(FileSinkTest, RefusesNamesOutsideTheRoot) {
  // The second name cleans to "../x.pcap", and the empty one to ".", the root itself rather than a
  // file in it.
  for (std::string_view name : {"../x.pcap", "ev/../../x.pcap", "..", ""}) {
    auto w = BufferedFileWriter::Open(name, root_);
    ASSERT_FALSE(w.ok()) << name;
    EXPECT_TRUE(w.error().message().starts_with("make dir for object")) << w.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.pcap"));
  // ".." inside the root stays inside.
  auto w = BufferedFileWriter::Open("a/../b.pcap", root_);
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(fs::exists(dir_ / "dumps/b.pcap"));
}

TEST_F(FileSinkTest, WriteErrorsAreSticky) {
  // A path whose parent is a file cannot be made.
  fs::create_directories(root_);
  std::ofstream(root_ + "/file") << "x";
  auto bad = BufferedFileWriter::Open("file/sub/x.pcap", root_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("make dir for object: ")) << bad.error().message();

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full opens normally but fails writes with ENOSPC. The link gives it a plain name inside
  // the root, and TearDown removes the link, not the device.
  fs::create_symlink("/dev/full", root_ + "/full.pcap");
  auto w = BufferedFileWriter::Open("full.pcap", root_);
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Twice the buffer size forces Write to reach the device instead of just filling memory.
  std::vector<uint8_t> big(BufferedFileWriter::kBufferSize * 2, 1);
  auto first = (*w)->Write(big);
  ASSERT_FALSE(first.ok());
  // A full disk breaks the sink: its dumper stops on this identity.
  EXPECT_EQ(first.error().message(), "write dump file: No space left on device");
  EXPECT_TRUE(first.error().Is(ErrSinkBroken()));
  EXPECT_TRUE((*w)->Write(std::vector<uint8_t>(1, 1)).error().Is(ErrSinkBroken()));
  EXPECT_TRUE((*w)->Close());
}

}  // namespace
}  // namespace tdump
