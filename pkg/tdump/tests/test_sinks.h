/*
 * Provides an in-memory StreamWriter whose state the test shares, so the test can steer it and
 * inspect it after the dumper has destroyed the sink. One mutex guards the state, and one
 * condition variable serves both the gate and the test's waits.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "pkg/tdump/dumper.h"
#include "pkg/tdump/sink.h"

namespace tdump::testing {

// Collects what is written; a gate can hold writes until it is opened, and
// overlapping Write/Close calls are counted as a fault.
struct MemorySinkState {
  std::mutex mu;
  std::condition_variable cv;
  Bytes data;
  bool gate_open = true;
  int writes_started = 0;
  bool in_write = false;
  bool closed = false;
  bool close_during_write = false;
  base::Error fail;

  void Open() {
    std::lock_guard l(mu);
    gate_open = true;
    cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock l(mu);
    // The ten-second limit turns a missed event into a false result instead of a hang.
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return pred(*this); });
  }
};

class MemorySink final : public StreamWriter {
 public:
  explicit MemorySink(std::shared_ptr<MemorySinkState> s, uint64_t initial = 0) : s_(std::move(s)), initial_(initial) {}
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::unique_lock l(s_->mu);
    s_->in_write = true;
    ++s_->writes_started;
    s_->cv.notify_all();
    // Waiting releases the mutex, so a Close that arrives meanwhile can run and find in_write
    // still set.
    s_->cv.wait(l, [&] { return s_->gate_open; });
    s_->in_write = false;
    // A failed write stores nothing, so data holds just the accepted bytes.
    if (s_->fail) return s_->fail;
    s_->data.insert(s_->data.end(), d.begin(), d.end());
    return d.size();
  }
  base::Error Close() override {
    std::lock_guard l(s_->mu);
    if (s_->in_write) s_->close_during_write = true;
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }
  uint64_t initial_size() const override { return initial_; }

 private:
  std::shared_ptr<MemorySinkState> s_;
  uint64_t initial_;
};

}  // namespace tdump::testing
