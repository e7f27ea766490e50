/*
 * Exercises the object from NewEventState through its setters and getters: the starting values,
 * overwriting, and stopping. A stop is permanent, yet the count and the speaker can still be
 * changed after it. The last test runs two writers and two readers on one shared state and gathers
 * failures in an atomic flag, which is checked once the threads are joined.
 */
#include "internal/pkg/tools/event_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tools {
namespace {

TEST(EventStateTest, FreshStateAndStores) {
  auto s = NewEventState();
  EXPECT_EQ(s->UsersCount(), 0);
  EXPECT_FALSE(s->ContentState());
  EXPECT_EQ(s->CurrentVADSessionID(), "");
  EXPECT_TRUE(s->IsEventActive());

  s->UpdateState(7, true);
  EXPECT_EQ(s->UsersCount(), 7);
  EXPECT_TRUE(s->ContentState());
  s->UpdateState(-1, false);
  EXPECT_EQ(s->UsersCount(), -1);
  EXPECT_FALSE(s->ContentState());

  s->SetCurrentVAD("session-1");
  EXPECT_EQ(s->CurrentVADSessionID(), "session-1");
  s->SetCurrentVAD("");
  EXPECT_EQ(s->CurrentVADSessionID(), "");
}

TEST(EventStateTest, StopIsFinal) {
  auto s = NewEventState();
  s->StopEvent();
  EXPECT_FALSE(s->IsEventActive());
  s->UpdateState(3, true);
  s->SetCurrentVAD("x");
  s->StopEvent();
  EXPECT_FALSE(s->IsEventActive());
  // The other fields still change after the stop.
  EXPECT_EQ(s->UsersCount(), 3);
  EXPECT_EQ(s->CurrentVADSessionID(), "x");
}

// Writers and readers on many threads: every read of the speaker is one of
// the texts stored whole (the sanitizers catch a torn or freed string).
TEST(EventStateTest, ConcurrentSpeakerAndCount) {
  auto s = NewEventState();
  const std::vector<std::string> ids = {"", "a-session-id-long-enough-to-leave-the-small-buffer", "b"};
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 5000; ++i) {
        // The offset w makes the writers differ at the same i: at i = 0 writer 0 stores the empty
        // text and writer 1 the long one.
        s->SetCurrentVAD(ids[(i + w) % ids.size()]);
        s->UpdateState(i, i % 2 == 0);
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        const std::string got = s->CurrentVADSessionID();
        if (got != ids[0] && got != ids[1] && got != ids[2]) bad = true;
        // The count starts at 0 and the writers store 0 to 4999, so no negative value is ever
        // stored.
        if (s->UsersCount() < 0) bad = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_TRUE(s->IsEventActive());
}

}  // namespace
}  // namespace tools
