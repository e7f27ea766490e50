/*
 * Turns bandwidth records into CSV lines and appends them to a session's file from a background
 * thread. A caller formats its record, and the recorder queues the line under its lock; the
 * writer's thread then pops lines in turn and writes them to the descriptor. Closing detaches the
 * writer from the recorder first, then drains the queue, joins the thread and closes the
 * descriptor, in that order. The factory functions check names, create the directory and open the
 * file, and the session factory falls back to a disabled recorder on any error.
 */
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/base/bounded_queue.h"

namespace videoService {

namespace {

// Lines waiting for the writer; at three lines per estimator update this
// holds several minutes of a stalled disk.
constexpr size_t kQueueCapacity = 4096;

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// Only the first of a run of failures and then every power of two is logged.
bool LogThisOne(uint64_t count) { return (count & (count - 1)) == 0; }

// Truncates toward zero: 1.9 ms becomes 1.
int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Builds the whole line, newline included, so that the writer can append it without further
// formatting. Type 2 sent 1500 ms after the start with the value 300000 gives "2,1500,300000\n".
template <typename... Values>
base::Result<std::string> marshalValuesAt(int type, base::TimePoint sentAt, base::TimePoint startedAt,
                                          const Values&... values) {
  std::string line = fmt::format("{},{}", type, Millis(sentAt - startedAt));
  ((line += ',', line += fmt::format("{}", values)), ...);
  line += '\n';
  return line;
}

// Creates every missing directory of path, each with mode 0755.
base::Error MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  // For "a/b/c" the prefixes are "a", "a/b" and "a/b/c". The search starts one past the last
  // slash, so the leading slash of an absolute path never yields an empty prefix.
  for (size_t pos = 0;;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::New(ErrnoText("mkdir", prefix, errno));
    }
    if (pos == std::string::npos) break;
  }
  // mkdir reports EEXIST for a regular file too, so only this check tells that the final path
  // really is a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::New(ErrnoText("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return base::Error::New(ErrnoText("mkdir", path, ENOTDIR));
  return {};
}

}  // namespace

// Owns the open file and the thread that appends the queued lines to it, so
// that no media task ever waits for the disk.
class StatsFileWriter {
 public:
  // The thread starts inside the initializer list and uses the queue, the descriptor and the log
  // at once, which is why thread_ must stay the last member declared.
  StatsFileWriter(int fd, logger::Logger log) : fd_(fd), log_(std::move(log)), thread_([this] { run(); }) {}
  ~StatsFileWriter() { Close(); }
  StatsFileWriter(const StatsFileWriter&) = delete;
  StatsFileWriter& operator=(const StatsFileWriter&) = delete;

  // False when the queue is full or the writer is closing.
  // The line is taken only when it is queued.
  bool Push(std::string& line) { return queue_.TryPush(std::move(line)); }

  // Writes what is queued, stops the thread and closes the file. Runs once.
  base::Error Close() {
    // A queue that is already closed means an earlier call did the work. This lets the destructor
    // follow an explicit Close without closing a descriptor number that may since belong to
    // another file.
    if (!queue_.Close()) return {};
    // The join comes before the close, as the thread may still be writing queued lines to the
    // descriptor.
    if (thread_.joinable()) thread_.join();
    if (::close(fd_) != 0) return base::Error::New(ErrnoText("close", "stats file", errno));
    return {};
  }

 private:
  void run() {
    while (auto line = queue_.Pop()) write(*line);
  }

  // Loops because write may accept only part of the line; the accepted bytes are cut off and the
  // rest is tried again. After an error the remainder is given up, and the thread goes on with the
  // next line.
  void write(std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of 0 sets no errno, so it is reported as EIO.
        const int err = n < 0 ? errno : EIO;
        if (LogThisOne(++writeFailures_)) {
          log_.Warnf("failed to write stat: stat={}, err={}", line.substr(0, line.size() - 1), std::strerror(err));
        }
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

  const int fd_;
  const logger::Logger log_;
  base::BoundedQueue<std::string> queue_{kQueueCapacity};
  uint64_t writeFailures_ = 0;  // writer thread only
  std::thread thread_;
};

const std::string& BweStatsDir() {
  static const std::string dir = fmt::format("{}/{}/{}", "resources", "bwe", "stats");
  return dir;
}

std::string BweStatsFileName(std::string_view eventID, std::string_view sessionID) {
  return fmt::format("{}_{}.csv", eventID, sessionID);
}

bool IsSafePathSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // Explicit ranges keep the test independent of the locale. "a.b-1" passes, while "a/b" and "a b"
  // do not.
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> BweEstimateStat::MarshalStat(base::TimePoint startedAt) const {
  // The loss is formatted beforehand, since a plain "{}" would print 0.1 as "0.1" and not as
  // "0.100".
  return marshalValuesAt(1, SentAt, startedAt, EstimateBitrate, fmt::format("{:.3f}", AvgLoss));
}
base::Result<std::string> BweSendingStat::MarshalStat(base::TimePoint startedAt) const {
  return marshalValuesAt(2, SentAt, startedAt, SendingBitrate);
}
base::Result<std::string> BweAckedStat::MarshalStat(base::TimePoint startedAt) const {
  return marshalValuesAt(3, SentAt, startedAt, AckedBitrate);
}
base::Result<std::string> BweProbeSendStat::MarshalStat(base::TimePoint startedAt) const {
  return marshalValuesAt(4, SentAt, startedAt, TargetBitrate, UpgradeRequiredBitrate);
}
base::Result<std::string> BweProbeResultStat::MarshalStat(base::TimePoint startedAt) const {
  return marshalValuesAt(5, SentAt, startedAt, TargetBitrate, UpgradeRequiredBitrate, SentBitrate, AckedBitrate,
                         Millis(Duration));
}
base::Result<std::string> BweAllocatorStat::MarshalStat(base::TimePoint startedAt) const {
  return marshalValuesAt(6, SentAt, startedAt, TargetBitrate, BitrateDelta);
}

BweStatsRecorder::BweStatsRecorder(logger::Logger log, std::shared_ptr<StatsFileWriter> writer,
                                   base::TimePoint startedAt)
    : log_(std::move(log)), writer_(std::move(writer)), startedAt_(startedAt), disabled_(false) {}

BweStatsRecorder::BweStatsRecorder() : disabled_(true) {}

BweStatsRecorder::~BweStatsRecorder() {
  if (auto err = Close(); err) log_.Warnf("failed to close stats file: {}", err.message());
}

void BweStatsRecorder::writeStatRecord(const StatRecord& stat) {
  if (disabled_) return;
  // Formatting happens before the lock is taken, so concurrent callers wait for each other only
  // while queueing.
  auto line = stat.MarshalStat(startedAt_);
  if (!line.ok()) {
    log_.Warnf("failed to marshal stat: err={}", line.error().message());
    return;
  }
  std::lock_guard lock(mu_);
  // The writer is gone once Close has taken it, and later records end here.
  if (!writer_) return;
  if (!writer_->Push(*line) && LogThisOne(++dropped_)) {
    // A refused line is still intact, so it can be logged, without its newline.
    line->pop_back();
    log_.Warnf("failed to write stat: stat={}, err=stats queue is full ({} dropped)", *line, dropped_);
  }
}

base::Error BweStatsRecorder::Close() {
  if (disabled_) return {};
  std::shared_ptr<StatsFileWriter> writer;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer under the lock makes a second Close find nothing. The slow part, draining
    // and joining, runs after the lock is released, so callers with new records don't wait for the
    // disk.
    writer = std::move(writer_);
  }
  return writer ? writer->Close() : base::Error();
}

base::Result<std::shared_ptr<BweStatsRecorder>> NewFileBweStatsRecorder(const logger::Logger& log,
                                                                        std::string_view fileName,
                                                                        const base::Clock& clock,
                                                                        const std::string& dir) {
  if (auto err = MakeDirs(dir); err) return base::Error::Wrap("create base dir", err);
  const std::string path = dir.empty() ? std::string(fileName) : fmt::format("{}/{}", dir, fileName);
  if (!IsSafePathSegment(fileName)) {
    return base::Error::Wrap("create stats file", base::Errorf("open {}: not a plain file name", path));
  }
  // An existing file of the same name is emptied, so a repeated event and session pair keeps only
  // the latest recording.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::Wrap("create stats file", base::Error::New(ErrnoText("open", path, errno)));
  auto named = log.Named("BweStatsRecorder");
  // The writer now owns the descriptor and closes it. The clock reading taken here is the zero
  // point of the file's times.
  return std::make_shared<BweStatsRecorder>(named, std::make_shared<StatsFileWriter>(fd, named), clock.Now());
}

std::shared_ptr<BweStatsRecorder> NewNopBweStatsRecorder() { return std::make_shared<BweStatsRecorder>(); }

std::shared_ptr<BweStatsRecorder> NewSessionBweStatsRecorder(bool recordBweStats, const logger::Logger& log,
                                                             std::string_view eventID, std::string_view sessionID,
                                                             const base::Clock& clock, const std::string& dir) {
  if (!recordBweStats) return NewNopBweStatsRecorder();
  base::Error err;
  // Each ID is checked by itself because the joined name could hide a bad one: ".." and "x" give
  // ".._x.csv", which would pass as a whole.
  if (!IsSafePathSegment(eventID)) {
    err = base::Errorf("invalid event id {:?}: not a single path segment of [A-Za-z0-9._-]", eventID);
  } else if (!IsSafePathSegment(sessionID)) {
    err = base::Errorf("invalid session id {:?}: not a single path segment of [A-Za-z0-9._-]", sessionID);
  } else {
    auto recorder = NewFileBweStatsRecorder(log, BweStatsFileName(eventID, sessionID), clock, dir);
    if (recorder.ok()) return *recorder;
    err = recorder.error();
  }
  log.Errorf("failed to create FileBweStatsRecorder, fallback to NopBweStatsRecorder: err={}", err.message());
  return NewNopBweStatsRecorder();
}

}  // namespace videoService
