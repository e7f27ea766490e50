#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "logger/logger.h"
#include "pkg/tdump/sink.h"
#include "tools/pkg/s3/s3.h"

namespace tdump {

// S3Streamer streams a dump into one object while the session runs. The first
// write starts an upload task that reads the stream through a pipe without a
// buffer of its own (the client's part buffer is the only copy); Close ends the
// stream and the task completes the object in the background.
//
// Once the upload has ended early, at the part limit or by a failure, nobody
// reads the pipe any more: every later write, and a write that was waiting at
// that moment, is dropped and reported as written, so no media thread waits on
// an upload that is gone. A failure is logged once and kept (upload_error()).
class S3Streamer final : public StreamWriter {
 public:
  static std::unique_ptr<S3Streamer> NewS3Streamer(const logger::Logger& log, std::string bucket_name,
                                                   std::string object_name, std::shared_ptr<s3::Client> client);
  ~S3Streamer() override;

  base::Result<size_t> Write(std::span<const uint8_t> data) override;
  base::Error Close() override;

  bool is_discarding() const;
  // The failure that ended the upload, if one did.
  base::Error upload_error() const;

  struct State;

 private:
  explicit S3Streamer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void startBackgroundUpload();

  std::shared_ptr<State> state_;  // shared with the upload task
};

}  // namespace tdump
