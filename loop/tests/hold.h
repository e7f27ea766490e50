#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "loop/media_loop.h"

namespace loop::testing {

// Holds a loop until released, so that what is queued to it waits there
// (nothing drains while a test pushes).
class Hold {
 public:
  explicit Hold(MediaLoop& loop) {
    std::promise<void> held;
    loop.Post([&held, f = release_.get_future().share()] {
      held.set_value();
      f.wait();
    });
    held.get_future().wait();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// Runs f on the loop and waits for it (a fatal failure after 10 s).
template <typename F>
void RunOn(MediaLoop& loop, F f) {
  std::promise<void> done;
  loop.Post([&] {
    f();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace loop::testing
