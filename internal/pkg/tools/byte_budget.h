#pragma once

// ByteBudget shares a fixed number of bytes between the threads that take
// them: a request that needs more than is free waits a bounded time for
// others to give theirs back, then fails with an error that names the
// budget. It bounds what concurrent requests hold together, however many
// arrive at once.
//
//   auto lease = budget.Take(bytes);   // may wait up to the budget's wait
//   if (!lease) return lease.error();  // ErrBudgetExhausted
//   ...                                // the bytes are given back with *lease
//
// Take blocks: call it on a request's own thread, never on a media loop.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/time_types.h"

namespace tools {

// Sentinel of a Take that found no room in time; matched with Error::Is.
extern const base::Error ErrBudgetExhausted;  // "byte budget exhausted"

class ByteBudget {
 public:
  // Bytes taken from a budget, given back when the lease ends. Movable; an
  // empty lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    size_t bytes() const { return bytes_; }
    void Release();

   private:
    friend class ByteBudget;
    Lease(ByteBudget* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    ByteBudget* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  // name goes into the errors ("inflate budget").
  ByteBudget(std::string name, size_t capacity, base::Duration max_wait);
  // Every lease must have ended before its budget does.
  ~ByteBudget() = default;
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes bytes once they fit beside what the others hold, waiting at most
  // the budget's wait; more than the whole budget fails at once. Waiters are
  // served in no particular order.
  base::Result<Lease> Take(size_t bytes);

  size_t capacity() const { return capacity_; }
  size_t InUse() const;
  // The most held at once since the budget was made.
  size_t Peak() const;
  // Takes waiting for room now.
  size_t Waiting() const;

 private:
  void give(size_t bytes);
  base::Error exhausted(size_t bytes, size_t used) const;

  const std::string name_;
  const size_t capacity_;
  const base::Duration maxWait_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
  size_t peak_ = 0;
  size_t waiting_ = 0;
};

}  // namespace tools
