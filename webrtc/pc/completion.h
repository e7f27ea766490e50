#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/base/error.h"
#include "loop/media_loop.h"

namespace webrtc {

// The result of an asynchronous call, delivered once. A caller on a media loop
// hears it on that loop, so its handler touches only its own loop's state and
// nothing ever waits for another loop; a caller on any other thread (gRPC,
// session strands) hears it on the thread that completes the call. A caller's
// loop must outlive the calls it made. A completion dropped before it
// completed (the call's loop stopped before running it) delivers `dropped`, on
// the thread that drops it.
template <typename R>
class Completion {
 public:
  using Handler = std::function<void(R)>;

  Completion(Handler handler, base::Error dropped)
      : caller_(loop::MediaLoop::Current()), handler_(std::move(handler)), dropped_(std::move(dropped)) {}
  ~Completion() { Complete(dropped_); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // The first call delivers; later ones do nothing. Any thread.
  void Complete(R result) {
    if (completed_.exchange(true, std::memory_order_acq_rel)) return;
    Handler handler = std::move(handler_);
    if (!handler) return;
    if (caller_ == nullptr || caller_->IsCurrent()) {
      handler(std::move(result));
      return;
    }
    // Shared so that the task stays copyable whatever R holds.
    auto boxed = std::make_shared<std::pair<Handler, R>>(std::move(handler), std::move(result));
    caller_->Post([boxed] { boxed->first(std::move(boxed->second)); });
  }

 private:
  loop::MediaLoop* const caller_;
  Handler handler_;
  const base::Error dropped_;
  std::atomic<bool> completed_{false};
};

}  // namespace webrtc
