/*
 * Turns a dump name into a cleaned path under a root directory and appends bytes to that file
 * through a memory buffer. Open cleans and checks the path before it makes a directory or file, so
 * a refused name leaves nothing on disk. Write gathers small pieces in the buffer, Flush hands
 * them to WriteOut, and Close flushes the rest. The first failed system write is remembered, and
 * later writes return that same error.
 */
#include "pkg/tdump/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tdump {

namespace {

base::Error ErrnoError(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// Splits on '/' and calls f for each segment, empty ones included.
template <typename F>
void ForEachSegment(std::string_view path, F&& f) {
  while (true) {
    size_t slash = path.find('/');
    f(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

base::Error MakeDirs(const std::string& dir) {
  std::string partial;
  base::Error err;
  ForEachSegment(dir, [&](std::string_view seg) {
    // ForEachSegment can't be stopped early, so after a failure the remaining segments are passed
    // over and the first error is kept.
    if (err) return;
    if (!partial.empty() || dir.starts_with('/')) partial += '/';
    partial += seg;
    if (seg.empty()) return;
    // EEXIST is no failure: dumps with the same parent share it, and another one may have just
    // made it.
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) err = ErrnoError("mkdir " + partial);
  });
  return err;
}

}  // namespace

const base::Error& ErrSinkBroken() {
  static const base::Error err = base::Error::New("dump sink broken");
  return err;
}

bool IsSafePathSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> out;
  bool rooted = path.starts_with('/');
  ForEachSegment(path, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      // A ".." kept at the start isn't undone by a second one: "../../x" stays whole, "a/../../x"
      // becomes "../x", and "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
      return;
    }
    out.push_back(seg);
  });
  std::string joined = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '/';
    joined += out[i];
  }
  if (joined.empty()) return ".";
  return joined;
}

base::Result<std::unique_ptr<BufferedFileWriter>> BufferedFileWriter::Open(std::string_view object_name,
                                                                           std::string_view root) {
  std::string cleaned_root = CleanPath(root);
  // The slash in the prefix checked next matters: with root "dumps", the name "../dumps2/x" cleans
  // to "dumps2/x", which starts with "dumps" but not with "dumps/".
  std::string path = CleanPath(std::string(root) + "/" + std::string(object_name));
  // The cleaned path must name a file strictly inside the root.
  if (!path.starts_with(cleaned_root + "/") || path.size() == cleaned_root.size() + 1) {
    return base::Error::Wrap("make dir for object", base::Errorf("object name {} leads outside {}", object_name, root));
  }
  size_t slash = path.rfind('/');
  if (auto err = MakeDirs(path.substr(0, slash))) return base::Error::Wrap("make dir for object", err);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::Wrap("create local dump file", ErrnoError("open " + path));
  struct stat st {};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return std::unique_ptr<BufferedFileWriter>(new BufferedFileWriter(fd, size));
}

BufferedFileWriter::~BufferedFileWriter() {
  if (fd_ >= 0) (void)Close();
}

base::Error BufferedFileWriter::WriteOut(std::span<const uint8_t> data) {
  if (failed_) return failed_;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The cause lets a dumper recognise the broken sink with Is(), while the message keeps the
      // errno text.
      failed_ = base::Error::WithCause(ErrnoError("write dump file").message(), ErrSinkBroken());
      return failed_;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Error BufferedFileWriter::Flush() {
  if (buf_.empty()) return failed_;
  auto err = WriteOut(buf_);
  // Cleared even after a failure: part of it may already be in the file.
  buf_.clear();
  return err;
}

base::Result<size_t> BufferedFileWriter::Write(std::span<const uint8_t> data) {
  if (failed_) return failed_;
  size_t total = data.size();
  if (buf_.empty() && data.size() > kBufferSize) {
    if (auto err = WriteOut(data)) return err;
    return total;
  }
  // With 16000 bytes buffered and 1000 coming, 384 fill the buffer to 16384, it is written out,
  // and 616 stay behind. An exactly full buffer waits for the next write or Close.
  while (buf_.size() + data.size() > kBufferSize) {
    size_t room = kBufferSize - buf_.size();
    buf_.insert(buf_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    data = data.subspan(room);
    if (auto err = Flush()) return err;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
  return total;
}

base::Error BufferedFileWriter::Close() {
  if (fd_ < 0) return base::Error::New("close dump file: already closed");
  std::vector<std::string> errs;
  if (auto err = Flush()) errs.push_back(err.message());
  if (::close(fd_) != 0) errs.push_back(ErrnoError("close dump file").message());
  // Set even when close failed, so the destructor doesn't close the descriptor a second time.
  fd_ = -1;
  if (errs.empty()) return {};
  std::string joined = errs[0];
  for (size_t i = 1; i < errs.size(); ++i) joined += "\n" + errs[i];
  return base::Error::New(joined);
}

}  // namespace tdump
