#include "pkg/base/timer_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace base {
namespace {

struct Entry final : TimerEntry {
  explicit Entry(int n) : name(n) {}
  void OnTimer() override {}
  int name;
};

TimePoint At(int ms) { return TimePoint(std::chrono::milliseconds(ms)); }

bool Cancelled(TimerQueue& q, TimerId id) { return static_cast<bool>(q.Cancel(id)); }

// What fires, in order: an entry's name, or -(1 + n) for the n-th posted task.
std::vector<int> Drain(TimerQueue& q, TimePoint now, std::vector<int>* posted_ran) {
  std::vector<int> order;
  TimerQueue::Due due;
  while (q.TakeDue(now, due)) {
    if (due.entry != nullptr) {
      order.push_back(static_cast<Entry*>(due.entry)->name);
    } else {
      posted_ran->clear();
      due.task();
      order.push_back(posted_ran->empty() ? 0 : posted_ran->back());
    }
    due = {};
  }
  return order;
}

TEST(TimerQueue, FiresByDueTimeThenArmingOrder) {
  TimerQueue q;
  std::vector<int> ran;
  Entry a(1), b(2), c(3);
  q.Arm(a, At(20));
  q.Arm(b, At(10));
  q.Post(At(10), [&] { ran.push_back(-1); });
  q.Arm(c, At(10));
  q.Arm(a, At(5));  // re-armed: moves, and counts as armed last
  q.Arm(c, At(10));  // re-armed at the same time: now after the task
  EXPECT_EQ(Drain(q, At(9), &ran), (std::vector<int>{1}));
  EXPECT_EQ(Drain(q, At(100), &ran), (std::vector<int>{2, -1, 3}));
  EXPECT_TRUE(q.empty());
}

TEST(TimerQueue, StaleIdsAndDisarmedEntriesAreNoOps) {
  TimerQueue q;
  std::vector<int> ran;
  TimerId first = q.Post(At(1), [&] { ran.push_back(-1); });
  EXPECT_NE(first, 0u);
  EXPECT_EQ(Drain(q, At(1), &ran), (std::vector<int>{-1}));
  // The freed slot serves the next post under a new id.
  TimerId second = q.Post(At(2), [&] { ran.push_back(-2); });
  EXPECT_NE(second, first);
  EXPECT_FALSE(Cancelled(q, first));
  EXPECT_FALSE(Cancelled(q, 0));
  EXPECT_FALSE(Cancelled(q, second + (uint64_t{1} << 40)));
  EXPECT_TRUE(Cancelled(q, second));
  EXPECT_FALSE(Cancelled(q, second));
  Entry e(7);
  EXPECT_FALSE(q.Disarm(e));
  q.Arm(e, At(3));
  EXPECT_TRUE(q.Disarm(e));
  EXPECT_FALSE(q.Disarm(e));
  EXPECT_TRUE(q.empty());
}

TEST(TimerQueue, DropTasksKeepsArmedEntriesInOrder) {
  TimerQueue q;
  std::vector<int> ran;
  std::vector<std::unique_ptr<Entry>> entries;
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 0) {
      q.Post(At(100 - i), [&ran, i] { ran.push_back(-i); });
    } else {
      entries.push_back(std::make_unique<Entry>(i));
      q.Arm(*entries.back(), At(100 - i));
    }
  }
  std::vector<Task> dropped;
  q.DropTasks(dropped);
  EXPECT_EQ(dropped.size(), 7u);
  std::vector<int> expected;
  for (int i = 19; i >= 0; --i) {
    if (i % 3 != 0) expected.push_back(i);
  }
  EXPECT_EQ(Drain(q, At(1000), &ran), expected);
  EXPECT_TRUE(ran.empty());
}

// Random arming, re-arming, disarming, posting, cancelling, firing and
// dropping of posted tasks, checked against an ordered map of what must be
// pending. The second shape keeps hundreds armed, so the heap runs deep.
struct ModelShape {
  int entries;
  int span;      // how far ahead a timer is due
  int advance;   // the most time moves in one step
  int drop_one_in;  // steps that drop the posted tasks: one in this many
};

// deepest: the most timers pending at once.
void RunModel(const ModelShape& shape, size_t& deepest) {
  std::mt19937 rng(13);
  TimerQueue q;
  std::vector<std::unique_ptr<Entry>> entries;
  for (int i = 0; i < shape.entries; ++i) entries.push_back(std::make_unique<Entry>(i));
  // Key (due, arming order) -> entry name, or -(1 + post number).
  std::map<std::pair<int, int>, int> model;
  std::map<int, std::pair<int, int>> key_of;  // name -> its model key
  std::map<int, TimerId> ids;                 // post number -> id
  std::vector<int> ran;
  int order = 0;
  int posts = 0;
  int now = 0;
  deepest = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = static_cast<int>(rng() % 10);
    if (static_cast<int>(rng() % static_cast<unsigned>(shape.drop_one_in)) == 0) {
      std::vector<Task> dropped;
      q.DropTasks(dropped);
      size_t pending_posts = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second < 0) {
          ++pending_posts;
          key_of.erase(it->second);
          it = model.erase(it);
        } else {
          ++it;
        }
      }
      ASSERT_EQ(dropped.size(), pending_posts) << "step " << step;
    } else if (op < 4) {
      int name = static_cast<int>(rng() % entries.size());
      int due = now + static_cast<int>(rng() % static_cast<unsigned>(shape.span));
      if (auto it = key_of.find(name); it != key_of.end()) model.erase(it->second);
      q.Arm(*entries[name], At(due));
      key_of[name] = {due, order};
      model[{due, order++}] = name;
    } else if (op < 5) {
      int name = static_cast<int>(rng() % entries.size());
      auto it = key_of.find(name);
      ASSERT_EQ(q.Disarm(*entries[name]), it != key_of.end());
      if (it != key_of.end()) {
        model.erase(it->second);
        key_of.erase(it);
      }
    } else if (op < 7) {
      int due = now + static_cast<int>(rng() % static_cast<unsigned>(shape.span));
      int tag = -(1 + posts);
      ids[posts++] = q.Post(At(due), [&ran, tag] { ran.push_back(tag); });
      key_of[tag] = {due, order};
      model[{due, order++}] = tag;
    } else if (op < 8 && posts > 0) {
      int post = static_cast<int>(rng() % posts);
      int tag = -(1 + post);
      auto it = key_of.find(tag);
      ASSERT_EQ(Cancelled(q, ids[post]), it != key_of.end());
      if (it != key_of.end()) {
        model.erase(it->second);
        key_of.erase(it);
      }
    } else {
      now += static_cast<int>(rng() % static_cast<unsigned>(shape.advance));
      std::vector<int> expected;
      while (!model.empty() && model.begin()->first.first <= now) {
        expected.push_back(model.begin()->second);
        key_of.erase(model.begin()->second);
        model.erase(model.begin());
      }
      ASSERT_EQ(Drain(q, At(now), &ran), expected) << "step " << step;
    }
    ASSERT_EQ(q.size(), model.size());
    deepest = std::max(deepest, q.size());
    if (!model.empty()) {
      ASSERT_EQ(q.earliest(), At(model.begin()->first.first));
    }
  }
}

TEST(TimerQueue, MatchesAnOrderedModel) {
  for (const ModelShape& shape : {ModelShape{64, 50, 10, 5000}, ModelShape{1000, 4000, 12, 700}}) {
    SCOPED_TRACE(shape.entries);
    size_t deepest = 0;
    RunModel(shape, deepest);
    if (HasFailure()) return;
    // The shape must keep the heap as deep as it says.
    EXPECT_GE(deepest, static_cast<size_t>(shape.entries) / 3);
  }
}

}  // namespace
}  // namespace base
