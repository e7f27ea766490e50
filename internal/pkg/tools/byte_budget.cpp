/*
 * Keeps one count of lent bytes under a mutex. Take raises the count and hands out a Lease; when
 * the lease ends, give lowers it by the same number and wakes the waiting threads, which check
 * again whether they fit. A lease points back at its budget, so the budget has to stay in place.
 */
#include "internal/pkg/tools/byte_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/base/memory_trimmer.h"

namespace tools {

const base::Error ErrBudgetExhausted = base::Error::New("byte budget exhausted");

// The source is left empty, so the bytes are given back once, by the new holder.
ByteBudget::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The bytes held so far go back first; otherwise they would stay counted for good.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ByteBudget::Lease::Release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->give(std::exchange(bytes_, 0));
}

ByteBudget::ByteBudget(std::string name, size_t capacity, base::Duration max_wait)
    : name_(std::move(name)), capacity_(capacity), maxWait_(max_wait) {}

base::Result<ByteBudget::Lease> ByteBudget::Take(size_t bytes) {
  std::unique_lock lock(mu_);
  if (bytes > capacity_) return exhausted(bytes, used_);
  // used_ stays within capacity_, so this subtraction can't wrap, while used_ + bytes might. With
  // 100 bytes and 70 used, 30 fit and 31 wait.
  const auto fits = [&] { return capacity_ - used_ >= bytes; };
  if (!fits()) {
    ++waiting_;
    // The mutex is free during the wait, and fits is tested again at each wake.
    const bool room = freed_.wait_for(lock, maxWait_, fits);
    --waiting_;
    if (!room) return exhausted(bytes, used_);
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return Lease(this, bytes);
}

size_t ByteBudget::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

size_t ByteBudget::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

size_t ByteBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void ByteBudget::give(size_t bytes) {
  bool idle = false;
  {
    // Woken under the lock: once the last lease is back, the budget's owner
    // may end it at once.
    std::lock_guard lock(mu_);
    used_ -= bytes;
    idle = used_ == 0;
    // Waiters want different sizes, so waking just one could pick a request that still doesn't
    // fit.
    freed_.notify_all();
  }
  // A burst of large requests is over, served or refused: what they
  // inflated goes back to the system (rate-limited; this never waits).
  if (idle && bytes > 0) base::RequestTrim();
}

base::Error ByteBudget::exhausted(size_t bytes, size_t used) const {
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(maxWait_).count();
  if (bytes > capacity_) {
    return base::Error::WithCause(
        fmt::format("{} of {} bytes exhausted: {} bytes asked for are more than all of it", name_, capacity_, bytes),
        ErrBudgetExhausted);
  }
  return base::Error::WithCause(fmt::format("{} of {} bytes exhausted: {} bytes asked for, {} held by other requests "
                                            "after {} ms",
                                            name_, capacity_, bytes, used, waited),
                                ErrBudgetExhausted);
}

}  // namespace tools
