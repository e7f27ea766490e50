#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace tdump {

// StreamWriter is the byte stream a dumper writes into: a local file or an
// object streamed into object storage. The dumper owns it.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Takes all of data or fails; returns the number of bytes taken.
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual base::Error Close() = 0;
  // Bytes that were already in the stream before this writer's first write (an
  // existing file that is continued); 0 for a new stream.
  virtual uint64_t initial_size() const { return 0; }
};

// Wrapped by the error of a sink that can take nothing more (a local file
// whose write failed, as on a full disk): every later write fails the same
// way, so a dumper that sees it stops its dump rather than fail each record.
const base::Error& ErrSinkBroken();

// The directory, relative to the working directory, that local dumps go under.
inline constexpr std::string_view kDumpsDir = "dumps";

// Whether text can stand as one segment of a dump path or object name: only
// [A-Za-z0-9._-], and neither "." nor "..". Event IDs come from outside and are
// checked with this before a dump is made under them.
bool IsSafePathSegment(std::string_view text);

// Joins with "/" and cleans a slash-separated path: empty and "." segments are
// dropped, ".." removes the segment before it (at the start it is kept).
std::string CleanPath(std::string_view path);

// A local file opened for appending behind a 16 KiB buffer. Not safe for
// concurrent use; only its dumper writes to it.
class BufferedFileWriter final : public StreamWriter {
 public:
  static constexpr size_t kBufferSize = 16384;

  // Makes the missing directories of "dumps/<object_name>" and opens the file
  // for appending. An object name that would lead outside "dumps" is refused.
  static base::Result<std::unique_ptr<BufferedFileWriter>> Open(std::string_view object_name,
                                                                std::string_view root = kDumpsDir);
  ~BufferedFileWriter() override;

  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  // Flushes, then closes the file also when the flush failed; both errors are
  // joined, flush first.
  base::Error Close() override;

  // Bytes in the file when it was opened: an appended dump continues behind them.
  uint64_t initial_size() const override { return initial_size_; }

 private:
  BufferedFileWriter(int fd, uint64_t initial_size) : fd_(fd), initial_size_(initial_size) { buf_.reserve(kBufferSize); }
  base::Error WriteOut(std::span<const uint8_t> data);
  base::Error Flush();

  int fd_;
  uint64_t initial_size_;
  std::vector<uint8_t> buf_;
  base::Error failed_;  // once a write to the file failed, every later one reports it (ErrSinkBroken)
};

}  // namespace tdump
