#include "pkg/tdump/s3_streamer.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "pkg/tdump/activity.h"

namespace tdump {

namespace {

const base::Error kClosedPipe = base::Error::New("io: read/write on closed pipe");

// A synchronous in-memory pipe: a write returns once reads have taken all of its
// bytes, or when either end is closed.
class Pipe final : public s3::ByteSource {
 public:
  // Returns the bytes taken and the error that stopped the rest.
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> data) {
    std::lock_guard writers(write_mu_);  // one write at a time keeps writes whole
    std::unique_lock lock(mu_);
    if (write_closed_ || read_closed_) return {0, kClosedPipe};
    pending_ = data;
    taken_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ == pending_.size() || read_closed_ || write_closed_; });
    size_t taken = taken_;
    bool whole = taken == pending_.size();
    pending_ = {};
    return {taken, whole ? base::Error() : kClosedPipe};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return taken_ < pending_.size() || write_closed_ || read_closed_; });
    if (taken_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - taken_);
      std::memcpy(buf.data(), pending_.data() + taken_, n);
      taken_ += n;
      if (taken_ == pending_.size()) cv_.notify_all();
      return n;
    }
    if (read_closed_) return kClosedPipe;
    return size_t{0};  // the writer closed: end of stream
  }

  void CloseWrite() {
    std::lock_guard lock(mu_);
    write_closed_ = true;
    cv_.notify_all();
  }
  void CloseRead() {
    std::lock_guard lock(mu_);
    read_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::span<const uint8_t> pending_;
  size_t taken_ = 0;
  bool write_closed_ = false;
  bool read_closed_ = false;
};

}  // namespace

struct S3Streamer::State {
  logger::Logger log;
  std::string bucketName;
  std::string objectName;
  std::shared_ptr<s3::Client> s3;
  std::atomic<bool> isStarted{false};
  std::atomic<bool> isClosed{false};
  std::atomic<bool> isDiscarding{false};
  Pipe pipe;
  mutable std::mutex err_mu;
  base::Error upload_err;

  void Upload() {
    Activity activity;  // shutdown waits for the object to be completed
    logger::Logger log = this->log.With("bucket", bucketName, "object", objectName);
    auto size = s3->PutObjectStream(bucketName, objectName, pipe, s3::kPartSize);
    if (!size.ok()) {
      log.Warnw("failed to put object at s3", "err", size.error());
      {
        std::lock_guard lock(err_mu);
        upload_err = size.error();
      }
      isDiscarding = true;
      pipe.CloseRead();
      return;
    }
    log.Infow("sucessfully uploaded stream at s3", "size", *size);
    if (isClosed) return;
    log.Infof("max s3 dump size reached, start discarding");
    isDiscarding = true;
    pipe.CloseRead();
  }
};

std::unique_ptr<S3Streamer> S3Streamer::NewS3Streamer(const logger::Logger& log, std::string bucket_name,
                                                      std::string object_name, std::shared_ptr<s3::Client> client) {
  auto state = std::make_shared<State>();
  state->log = log.Named("S3Streamer");
  state->bucketName = std::move(bucket_name);
  state->objectName = std::move(object_name);
  state->s3 = std::move(client);
  return std::unique_ptr<S3Streamer>(new S3Streamer(std::move(state)));
}

S3Streamer::~S3Streamer() { (void)Close(); }

void S3Streamer::startBackgroundUpload() {
  bool expected = false;
  if (!state_->isStarted.compare_exchange_strong(expected, true)) return;
  // The task holds the state; it ends by itself once the stream ends or the
  // upload fails, and shutdown waits for it through its Activity.
  std::thread([s = state_] { s->Upload(); }).detach();
}

base::Result<size_t> S3Streamer::Write(std::span<const uint8_t> data) {
  if (state_->isDiscarding) return data.size();
  // Neither an empty write nor one after Close may start an upload: it would
  // store an object for a session that wrote nothing.
  if (state_->isClosed) return kClosedPipe;
  if (data.empty()) return size_t{0};
  startBackgroundUpload();
  auto [n, err] = state_->pipe.Write(data);
  if (!err) return n;
  // The upload ended while this write waited: the bytes go where later ones go.
  if (state_->isDiscarding && !state_->isClosed) return data.size();
  return err;
}

base::Error S3Streamer::Close() {
  bool expected = false;
  if (!state_->isClosed.compare_exchange_strong(expected, true)) return {};
  state_->pipe.CloseWrite();
  return {};
}

bool S3Streamer::is_discarding() const { return state_->isDiscarding; }

base::Error S3Streamer::upload_error() const {
  std::lock_guard lock(state_->err_mu);
  return state_->upload_err;
}

}  // namespace tdump
