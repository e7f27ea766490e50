// The viewer side's reporting of the state message, on a ManualClock.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/lumoToLumo/state_reporter.h"
#include "pkg/base/clock.h"

namespace lumoToLumo {
namespace {

using namespace std::chrono_literals;
using videoService::TranscieverTypeContent;
using videoService::TranscieverTypeVideo;

// A reporter whose counts and send results the test sets.
struct ReporterFixture {
  ReporterFixture() {
    reporter = StateReporter::New(clock, {[this] { return video; }, [this] { return content; },
                                          [this](const StateMsg& m) {
                                            attempts.push_back(m);
                                            if (failSends) return base::Error::New("channel not open");
                                            sent.push_back(m);
                                            return base::Error();
                                          }});
    reporter->Start();
  }
  void Attach(videoService::TranscieverType kind) {
    (kind == TranscieverTypeContent ? content : video)++;
    reporter->ViewerAdded(kind);
    clock.RunPending();
  }

  base::ManualClock clock;
  int video = 0;
  int content = 0;
  bool failSends = false;
  std::vector<StateMsg> attempts;
  std::vector<StateMsg> sent;
  std::shared_ptr<StateReporter> reporter;
};

TEST(StateReporterTest, FirstViewerOfAKindIsReportedAtOnceLaterOnesAreNot) {
  ReporterFixture f;
  // Both kinds start as reported on: a new viewer sends nothing before the
  // first tick has said otherwise.
  f.Attach(TranscieverTypeVideo);
  EXPECT_TRUE(f.sent.empty());
  f.video = 0;
  f.clock.Advance(5s);
  ASSERT_EQ(f.sent, (std::vector<StateMsg>{{false, false}}));
  f.Attach(TranscieverTypeVideo);
  EXPECT_EQ(f.sent.back(), (StateMsg{true, false}));
  f.Attach(TranscieverTypeVideo);
  EXPECT_EQ(f.sent.size(), 2u);
  f.Attach(TranscieverTypeContent);
  EXPECT_EQ(f.sent.back(), (StateMsg{true, true}));
  EXPECT_EQ(f.sent.size(), 3u);
  EXPECT_TRUE(f.reporter->VideoEnabled());
  EXPECT_TRUE(f.reporter->ContentEnabled());
}

TEST(StateReporterTest, FailedSendsKeepTheStateAndRepeatAtTheNextTick) {
  ReporterFixture f;
  f.failSends = true;
  f.clock.Advance(5s);
  EXPECT_EQ(f.attempts.size(), 1u);
  EXPECT_TRUE(f.reporter->VideoEnabled());  // unchanged: nothing was delivered
  f.failSends = false;
  f.clock.Advance(5s);
  ASSERT_EQ(f.sent, (std::vector<StateMsg>{{false, false}}));
  EXPECT_FALSE(f.reporter->VideoEnabled());
  // A failed hand-over leaves the kind off, so the next viewer tries again.
  f.failSends = true;
  f.Attach(TranscieverTypeContent);
  EXPECT_FALSE(f.reporter->ContentEnabled());
  f.failSends = false;
  f.content = 0;
  f.Attach(TranscieverTypeContent);
  EXPECT_EQ(f.sent.back(), (StateMsg{false, true}));
  EXPECT_TRUE(f.reporter->ContentEnabled());
}

TEST(StateReporterTest, EveryPassStartsAFreshWaitAndStopEndsThem) {
  ReporterFixture f;
  f.clock.Advance(3s);
  f.Attach(TranscieverTypeVideo);  // a pass at 3 s
  f.clock.Advance(4s);             // 7 s: the old 5 s mark has passed
  EXPECT_TRUE(f.attempts.empty());
  f.clock.Advance(1s);  // 8 s = 3 s + 5 s
  ASSERT_EQ(f.attempts.size(), 1u);
  EXPECT_EQ(f.attempts[0], (StateMsg{true, false}));
  f.clock.Advance(5s);
  EXPECT_EQ(f.attempts.size(), 2u);
  f.reporter->Stop();
  f.Attach(TranscieverTypeContent);
  f.clock.Advance(20s);
  EXPECT_EQ(f.attempts.size(), 2u);
  EXPECT_EQ(f.clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace lumoToLumo
