/*
 * Closes a one-way flag and tells both blocked threads and registered callbacks. One mutex guards
 * the flag and the callback map, so a callback is either taken by Close or run at once by OnClose,
 * never lost between them. WaitAny links several signals to one shared signal and waits on that.
 */
#include "audiohub/pkg/tools/done_signal.h"

#include <vector>

namespace tools {

bool DoneSignal::Close() {
  std::map<SubscriptionId, Callback> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    // An Unsubscribe from here on finds nothing and can't stop a callback that is about to run.
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : callbacks) cb();
  return true;
}

bool DoneSignal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

DoneSignal::SubscriptionId DoneSignal::OnClose(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      SubscriptionId id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void DoneSignal::Unsubscribe(SubscriptionId id) {
  if (id == 0) return;
  Callback dropped;
  {
    std::lock_guard lock(mu_);
    auto it = callbacks_.find(id);
    if (it == callbacks_.end()) return;
    dropped = std::move(it->second);
    callbacks_.erase(it);
  }
  // `dropped` is destroyed here, outside the lock: it may own the last
  // reference to something whose destructor takes locks of its own.
}

size_t DoneSignal::PendingCallbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

bool DoneSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return closed_; });
}

bool WaitAny(std::initializer_list<DoneSignal*> signals, std::chrono::steady_clock::time_point deadline) {
  // Shared with the lambdas, since a closing thread may still be running one after this function
  // returns.
  auto any = std::make_shared<DoneSignal>();
  std::vector<std::pair<DoneSignal*, DoneSignal::SubscriptionId>> subs;
  subs.reserve(signals.size());
  for (DoneSignal* s : signals) subs.emplace_back(s, s->OnClose([any] { any->Close(); }));
  const bool closed = any->WaitUntil(deadline);
  // Signals closed before the subscription gave id 0, which Unsubscribe ignores.
  for (auto& [s, id] : subs) s->Unsubscribe(id);
  return closed;
}

}  // namespace tools
