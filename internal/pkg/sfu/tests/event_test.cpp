// Events, participants and the registry over hand-driven fakes: time moves
// on a ManualClock and blocking work runs inline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/errors.h"
#include "internal/pkg/sfu/event.h"
#include "internal/pkg/sfu/sfu.h"
#include "internal/pkg/sfu/tests/fakes.h"
#include "internal/pkg/sfu/user.h"
#include "pkg/base/memory_trimmer.h"
#include "pkg/base/testing/poll.h"

namespace sfu {
namespace {

using testing::Fixture;
using testing::Offer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The gRPC status sits in the cause, which is what tells the two failures apart: in the HubPing
// table one NotFound is enough for a restart request, while Unavailable has to come three times.
base::Error NotFound() { return base::Error::WithCause("hub: not found", grpcclients::CodeError(grpc::StatusCode::NOT_FOUND)); }
base::Error Unavailable() {
  return base::Error::WithCause("hub: unavailable", grpcclients::CodeError(grpc::StatusCode::UNAVAILABLE));
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it to show that a log line appears exactly once.
int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// The value of a series in the exposition, or nullopt when it is absent.
std::optional<double> Series(const std::string& family, const std::string& eventID) {
  metrics::RegisterMetrics();  // once; later calls report the duplicates
  std::istringstream in(metrics::Exposition());
  const std::string label = "event_id=\"" + eventID + "\"";
  std::string line;
  while (std::getline(in, line)) {
    // The brace belongs to the prefix, so a family whose name merely starts with the wanted one
    // does not match, and neither do lines that begin with "#".
    if (line.rfind(family + "{", 0) != 0) continue;
    const size_t close = line.find('}');
    // The label is looked for only between the braces. Its closing quote is part of the needle, so
    // "st1" does not match an event called "st10".
    if (close == std::string::npos || line.substr(0, close).find(label) == std::string::npos) continue;
    // Skips the brace and the space after it: in `x{event_id="p1"} 1` the number starts two
    // characters after the brace.
    return std::stod(line.substr(close + 2));
  }
  return std::nullopt;
}

// The limit is the 10 s of maxPingTime in DefaultConfig. At 9 s the event still works, at exactly
// 10 s it stops, and since blocking work runs inline the stop is complete when Advance returns.
TEST(Liveness, WithoutSetEventLiveTheEventStopsAfterMaxPingTimeAndLeavesTheRegistry) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  f.clock.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(ev->IsWork());
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(ev->IsWork());
  EXPECT_THAT(f.sink->Text(), HasSubstr("Exit event by ping!"));
  EXPECT_TRUE(f.registry->GetEvent("e1").error().Is(ErrEventNotExist()));
  EXPECT_EQ(f.Hub("e1")->stops.load(), 1);
}

// Thirty steps of 7 s make 210 s, far beyond the 10 s limit, yet no gap between two calls reaches
// it. The closing 10 s without a call show that the watchdog was still armed.
TEST(Liveness, SetEventLiveMoreOftenThanMaxPingTimeKeepsTheEventAlive) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  for (int i = 0; i < 30; ++i) {
    f.clock.Advance(std::chrono::seconds(7));
    ev->SetEventLive();
  }
  EXPECT_TRUE(ev->IsWork());
  f.clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(ev->IsWork());
}

// The ping interval is 1 s, so each one-second step of the loop takes one scripted result from the
// fake hub. An empty error in the list stands for a ping that succeeded.
TEST(HubPing, FailuresLeadToRestartRequestsAsCounted) {
  struct Case {
    const char* name;
    std::vector<base::Error> pings;
    base::Error restartFail;
    size_t restarts;
    bool stopped;
  };
  // Unavailable leads to a restart request at the third failure in a row. With four failures the
  // third makes the first request and the fourth the second, hence 2. A refused request still
  // counts as made, so the last row expects one restart and a stopped event.
  const std::vector<Case> cases = {
      {"two failures then success", {Unavailable(), Unavailable(), {}}, {}, 0, false},
      {"three failures in a row", {Unavailable(), Unavailable(), Unavailable()}, {}, 1, false},
      {"one NotFound at once", {NotFound()}, {}, 1, false},
      // After a successful request the counter stays up: the next failure asks again.
      {"failure after a restart asks again", {Unavailable(), Unavailable(), Unavailable(), Unavailable()}, {}, 2, false},
      {"restart refused stops the event", {NotFound()}, base::Error::New("refused"), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.mc->restartFail = c.restartFail;
    auto ev = f.MustCreate("e1");
    for (const auto& p : c.pings) f.Hub("e1")->pingResults.push_back(p);
    // Two steps more than there are scripted results: the fake hub then answers with success,
    // which shows that no further request follows once pings work again.
    for (size_t i = 0; i < c.pings.size() + 2; ++i) {
      f.clock.Advance(std::chrono::seconds(1));
      ev->SetEventLive();
    }
    EXPECT_EQ(f.mc->Restarts().size(), c.restarts);
    if (c.restarts > 0) {
      // The fake joins event, hub and SFU ID with slashes; the values come from the Fixture's
      // start request.
      EXPECT_EQ(f.mc->Restarts()[0], "e1/hub-1/sfu-1");
    }
    EXPECT_EQ(!ev->IsWork(), c.stopped);
    if (c.stopped) {
      EXPECT_THAT(f.sink->Text(), HasSubstr("error RestartDeadAudiohub!! will stop event"));
    }
  }
}

// A full blocking pool refuses turns; the loops carry on once it has room.
TEST(RefusedTurns, PingAndSpeakerPollAreTriedAgainAtTheNextInterval) {
  // Polls come every 0.5 s and pings every 1 s, so the counts below follow from the clock alone. A
  // refused turn must not end its loop, or the counters would stay at zero for the rest of the
  // test.
  Fixture f;
  auto ev = f.MustCreate("e1");
  auto* hub = f.Hub("e1");
  // Set after the creation and still in time for the poll due at 0, which waits on the clock until
  // the first Advance.
  f.refuseBlocking = true;
  // Polls due at 0, 0.5 and 1 s and the ping due at 1 s are all refused.
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(hub->pings.load(), 0);
  EXPECT_EQ(hub->vadPolls.load(), 0);
  f.refuseBlocking = false;
  // At 1.5 s only a poll is due; the refused ping has to wait for its next interval at 2 s.
  f.clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(hub->pings.load(), 0);
  EXPECT_EQ(hub->vadPolls.load(), 1);
  f.clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(hub->pings.load(), 1);
  EXPECT_EQ(hub->vadPolls.load(), 2);
  ev->SetEventLive();
  // From 2 s to 4 s: pings at 3 and 4 s bring the count from 1 to 3, polls at 2.5, 3, 3.5 and 4 s
  // bring theirs from 2 to 6.
  f.clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(hub->pings.load(), 3);
  EXPECT_EQ(hub->vadPolls.load(), 6);
  // A refused turn is no failed ping.
  EXPECT_TRUE(f.mc->Restarts().empty());
  EXPECT_TRUE(ev->IsWork());
}

// A stop that depended on the pool would never happen while the pool is full. Because it runs on a
// real thread here, the manual clock cannot tell when it is done and the test has to wait in real
// time.
TEST(RefusedTurns, TheWatchdogStopsTheEventEvenWhenThePoolRefuses) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  f.refuseBlocking = true;
  f.clock.Advance(std::chrono::seconds(10));
  EXPECT_THAT(f.sink->Text(), HasSubstr("Exit event by ping!"));
  // The stop runs on a thread of its own; it ends with the event's removal
  // and then lets go of the event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both conditions matter: the registry entry goes first, and the stopping thread drops its
  // reference after that. A count of 1 means that only this test still holds the event, so the
  // fixture can go away without a thread using it.
  while ((f.registry->GetEvent("e1").ok() || ev.use_count() > 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(ev->IsWork());
  EXPECT_TRUE(f.registry->GetEvent("e1").error().Is(ErrEventNotExist()));
  EXPECT_EQ(ev.use_count(), 1);
  EXPECT_EQ(f.Hub("e1")->stops.load(), 1);
  EXPECT_EQ(CountOf(f.sink->Text(), "event stopped"), 1);
}

// A sender is only carried around here; the fakes never look inside it.
SenderVideoPtr FakeSender(uintptr_t tag) {
  // The empty deleter keeps the pointer from freeing an address that was never allocated.
  // Different tags give different pointers; none of them may be dereferenced.
  return SenderVideoPtr(reinterpret_cast<videoService::SenderVideo*>(tag), [](videoService::SenderVideo*) {});
}

// A link that fails is rebuilt through the blocking pool. If the pool refuses, the rebuild waits
// for kRefusedRetry and is offered again, unless the link or the event was stopped in the
// meantime.
TEST(RefusedTurns, ARefusedRebuildOfAFailedLinkIsTriedAgainUntilTheLinkOrTheEventStops) {
  enum class Then { kRoom, kStillFull, kStopLink, kStopEvent };
  struct Case {
    const char* name;
    Then then;
    size_t rebuilt;  // links built after the failed one
  };
  const std::vector<Case> cases = {
      {"rebuilt once the pool has room", Then::kRoom, 1},
      {"refused again, rebuilt at a later retry", Then::kStillFull, 1},
      {"link stopped while waiting: not rebuilt", Then::kStopLink, 0},
      {"event stopped while waiting: not rebuilt", Then::kStopEvent, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ev = f.MustCreate("e1");
    // A returned error converts to true, so EXPECT_FALSE and ASSERT_FALSE on such a call mean
    // success. The first sender creates the link to "remote" and the second joins it.
    ASSERT_FALSE(ev->addTranscieverToUser(FakeSender(0x10), "remote"));
    ASSERT_FALSE(ev->addTranscieverToUser(FakeSender(0x20), "remote"));
    // Has to come before Fail, which runs the event's callbacks, and with them the attempt to
    // rebuild, before it returns.
    f.refuseBlocking = true;
    f.offerers[0]->Fail();
    EXPECT_EQ(f.offerers.size(), 1u);
    // While the rebuild waits, the failed link is no longer counted as a remote user.
    EXPECT_EQ(ev->RemoteUsersCount(), 0u);
    if (c.then == Then::kStillFull) {
      f.clock.Advance(Event::kRefusedRetry);
      EXPECT_EQ(f.offerers.size(), 1u);
    }
    // The link has no entry at this moment, yet the stop must still cancel the waiting rebuild;
    // otherwise a link nobody wants would appear at the next retry.
    if (c.then == Then::kStopLink) ev->StopRemoteUser("remote");
    if (c.then == Then::kStopEvent) ev->Stop();
    f.refuseBlocking = false;
    // Three retry intervals rather than one: a rebuild that succeeded must not be repeated at the
    // following ones.
    for (int i = 0; i < 3; ++i) {
      f.clock.Advance(Event::kRefusedRetry);
      ev->SetEventLive();
    }
    // The failed link stays in the fixture's list, so the total is one more than the rebuilt ones.
    // This is an ASSERT because the next check reads the second element.
    ASSERT_EQ(f.offerers.size(), 1 + c.rebuilt);
    EXPECT_EQ(ev->RemoteUsersCount(), c.rebuilt);
    if (c.rebuilt > 0) {
      // The new link must carry both senders of the failed one, not just the last one added.
      EXPECT_EQ(f.offerers[1]->senders.size(), 2u);
    }
    EXPECT_EQ(f.mc->connects.load(), static_cast<int>(1 + c.rebuilt));
  }
}

// Both first updates are refused. Only the session that still works when the pool has room may get
// its update; a stopped one must be dropped from the retries.
TEST(RefusedTurns, ARefusedFirstSpeedUpdateIsTriedAgainWhileTheSessionWorks) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  f.refuseBlocking = true;
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s2")).ok());
  auto s1 = f.sessions.built[0];
  auto s2 = f.sessions.built[1];
  f.clock.Advance(Event::kRefusedRetry);
  EXPECT_EQ(s1->liveSpeeds.load(), 0);
  // s2 ends while its update waits, so its count has to stay at 0 below.
  s2->Stop();
  f.refuseBlocking = false;
  f.clock.Advance(Event::kRefusedRetry);
  EXPECT_EQ(s1->liveSpeeds.load(), 1);
  EXPECT_EQ(s2->liveSpeeds.load(), 0);
  // Taken once, it is not offered again.
  f.clock.Advance(Event::kRefusedRetry * 3);
  EXPECT_EQ(s1->liveSpeeds.load(), 1);
}

// DefaultConfig sets silenceCount to 8. The 16 silent polls therefore give two announcements of
// the empty speaker, not sixteen.
TEST(SpeakerPoll, SilenceIsAnnouncedEverySilenceCountPollsAndSpeakersAtEveryPoll) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
  auto s1 = f.sessions.built[0];
  // The first poll runs at creation: silence 1. Then 15 more silent polls.
  for (int i = 0; i < 15; ++i) {
    f.clock.Advance(std::chrono::milliseconds(500));
    ev->SetEventLive();
  }
  EXPECT_THAT(s1->Vads(), ElementsAre("", ""));
  // Three polls take three entries. The "!" makes the middle one fail, which is logged and
  // announces nothing; the two others both announce "s1", so an unchanged speaker is repeated.
  f.Hub("e1")->speakers = {"s1", "!", "s1"};
  for (int i = 0; i < 3; ++i) f.clock.Advance(std::chrono::milliseconds(500));
  EXPECT_THAT(s1->Vads(), ElementsAre("", "", "s1", "s1"));
  EXPECT_EQ(ev->State()->CurrentVADSessionID(), "s1");
  EXPECT_THAT(f.sink->Text(), HasSubstr("error getVAD from audiohub hub down"));
}

// Metrics are shared by the whole process, so this test uses an event ID of its own to keep its
// series apart from those of the other tests.
TEST(Participants, FirstOfferBuildsRenegotiationUpdatesAndTheEndRemoves) {
  Fixture f;
  auto ev = f.MustCreate("p1");
  auto a = ev->ReceiveOffer(Offer("s1"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->sdp(), "answer-s1");
  // Offer puts "e1" into its request, yet the count appears under "p1": the label is the ID the
  // event was created with.
  EXPECT_EQ(Series("sfu_events_count", "p1"), 1.0);
  // The same session ID again takes the renegotiation path. The fake answers there with a
  // different SDP than its factory does, which shows that no second session was built.
  auto b = ev->ReceiveOffer(Offer("s1"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->sdp(), "renegotiated");
  EXPECT_EQ(f.sessions.Count(), 1u);
  EXPECT_EQ(Series("sfu_events_count", "p1"), 1.0);
  EXPECT_EQ(f.sessions.built[0]->liveSpeeds.load(), 1);

  // Stopping an unknown session must be harmless; s1 is still there afterwards for the next line
  // to end.
  ev->StopUser("nobody");
  f.sessions.built[0]->Stop();  // the session's own end
  EXPECT_TRUE(ev->GetUser("s1").error().Is(ErrUserNotFound()));
  // The series drops to 0 but does not disappear, since the event itself goes on. Only the event's
  // stop deletes it, as the EventStop tests check.
  EXPECT_EQ(Series("sfu_events_count", "p1"), 0.0);
  EXPECT_THAT(f.sink->Text(), HasSubstr("lumo s1 done"));
  EXPECT_EQ(ev->GetRemoteUser("x").error().message(), "user with sessionID x doesn't exist");
}

// One offer builds, and the three others wait for it and then renegotiate with the finished
// session, hence 3 updates. Without that waiting each thread could build a session of its own for
// the same ID.
TEST(Participants, ConcurrentFirstOffersOfOneSessionBuildOneSession) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  std::atomic<int> inside{0};
  f.sessions.during = [&](const ReceiveOfferRequest&) {
    inside++;
    // Give the other offer time to arrive while this one builds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (ev->ReceiveOffer(Offer("s1")).ok()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // Counts entries into the factory, so a second build would show up here even if its session were
  // thrown away later.
  EXPECT_EQ(inside.load(), 1);
  EXPECT_EQ(f.sessions.Count(), 1u);
  EXPECT_EQ(f.sessions.built[0]->updates.load(), 3);
}

// The hook calls Stop on the thread that is inside ReceiveOffer. A lock held around the session
// factory and also taken by Stop would hang this test.
TEST(Participants, AnOfferAfterStopFailsWithNotExistAndLeavesNothingRunning) {
  Fixture f;
  auto ev = f.MustCreate("p2");
  // The event stops while the session is being built.
  f.sessions.during = [&](const ReceiveOfferRequest&) { ev->Stop(); };
  auto r = ev->ReceiveOffer(Offer("s1"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrEventNotExist()));
  ASSERT_EQ(f.sessions.Count(), 1u);
  // The session came too late to be among those the stop went through, so ReceiveOffer has to stop
  // it itself, and exactly once.
  EXPECT_EQ(f.sessions.built[0]->stops.load(), 1);
  EXPECT_EQ(ev->UsersCount(), 0u);
  // Nothing brought the deleted series back.
  EXPECT_EQ(Series("sfu_events_count", "p2"), std::nullopt);
}

// The table fixes the order of choice: a platform matching the client wins, "default" is the
// fallback, and with neither there is an error.
TEST(Participants, PlatformChoiceByClientName) {
  auto platform = [](const char* name) {
    auto p = std::make_shared<configs::Platform>();
    p->name = name;
    return std::shared_ptr<const configs::Platform>(p);
  };
  struct Case {
    std::vector<const char*> names;
    signalling::ClientName client;
    int chosen;  // index into names, -1 for an error
  };
  // ANDROID finds "MOBILE", so case does not matter. With two entries named "default" the fallback
  // is the last one, index 2 of the third row.
  const std::vector<Case> cases = {
      {{"web", "default"}, signalling::IOS, 1},
      {{"MOBILE", "default"}, signalling::ANDROID, 0},
      {{"default", "web", "default"}, signalling::UNKNOWN, 2},
      {{"default", "web", "default"}, signalling::WEB, 1},
      {{"web"}, signalling::IOS, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    configs::Config cfg;
    // The platform list is optional and has to exist before anything can be pushed into it.
    cfg.platforms.emplace();
    for (auto* n : cases[i].names) cfg.platforms->push_back(platform(n));
    auto got = ChoosePlatform(cfg, cases[i].client);
    if (cases[i].chosen < 0) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok());
      // Compares addresses, not names, because two entries of a list may both be called "default".
      EXPECT_EQ(got->get(), (*cfg.platforms)[static_cast<size_t>(cases[i].chosen)].get());
    }
  }
}

TEST(Routing, LocalPublisherThenOneCascadeLinkPerRemotePublisher) {
  Fixture f;
  auto ev = f.MustCreate("c1");
  ASSERT_TRUE(ev->ReceiveOffer(Offer("local")).ok());
  auto s1 = FakeSender(0x10);
  auto s2 = FakeSender(0x20);
  // The publisher takes part in this very event, so the sender goes straight to its session and no
  // link is made.
  EXPECT_FALSE(ev->addTranscieverToUser(s1, "local"));
  EXPECT_EQ(f.sessions.built[0]->senders.load(), 1);

  EXPECT_FALSE(ev->addTranscieverToUser(s1, "remote"));
  EXPECT_FALSE(ev->addTranscieverToUser(s2, "remote"));
  // Two senders, but one request for TURN servers and one connect: the second sender uses the link
  // that is already there.
  EXPECT_EQ(f.mc->turns.load(), 1);
  EXPECT_EQ(f.mc->connects.load(), 1);
  ASSERT_EQ(f.offerers.size(), 1u);
  // The answer from the media controller must have been handed on to the offerer.
  EXPECT_EQ(f.offerers[0]->answer, "remote-answer");
  EXPECT_EQ(f.offerers[0]->senders.size(), 2u);
  EXPECT_EQ(ev->RemoteUsersCount(), 1u);

  // Failed after connecting: rebuilt with the senders it carried.
  f.offerers[0]->Fail();
  // The rebuild has already happened here because blocking work runs inline inside Fail.
  ASSERT_EQ(f.offerers.size(), 2u);
  EXPECT_EQ(f.offerers[1]->senders.size(), 2u);
  EXPECT_EQ(ev->RemoteUsersCount(), 1u);
  EXPECT_THAT(f.sink->Text(), HasSubstr("remote user was filed. Start reconnect, sessionID=remote"));

  // Stopped on request: removed, not rebuilt.
  ev->StopRemoteUser("remote");
  EXPECT_EQ(ev->RemoteUsersCount(), 0u);
  EXPECT_EQ(f.offerers.size(), 2u);
  EXPECT_TRUE(ev->GetRemoteUser("remote").error().message() == "user with sessionID remote doesn't exist");

  // A link asked for after the event's stop is refused and stopped.
  ev->Stop();
  EXPECT_TRUE(ev->addTranscieverToUser(s1, "other").Is(ErrEventNotExist()));
  // An offerer was still built for the late request. It must be stopped, or it would run on with
  // no event to end it.
  ASSERT_EQ(f.offerers.size(), 3u);
  // The failed link ended by itself, the rebuilt one by StopRemoteUser, the
  // late one by the refusal: each exactly once.
  EXPECT_TRUE(f.offerers[0]->failed);
  EXPECT_EQ(f.offerers[0]->stops.load(), 0);
  for (size_t i : {1u, 2u}) {
    EXPECT_FALSE(f.offerers[i]->failed) << i;
    EXPECT_EQ(f.offerers[i]->stops.load(), 1) << i;
  }
  // Three offerers but two connects: the late one was refused before the other SFU was contacted.
  EXPECT_EQ(f.mc->connects.load(), 2);
  EXPECT_EQ(ev->RemoteUsersCount(), 0u);
}

TEST(EventStop, RunsOnceStopsEveryoneAndDeletesTheSeries) {
  Fixture f;
  auto ev = f.MustCreate("st1");
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s2")).ok());
  // The series must exist before the stop, otherwise its absence afterwards would prove nothing.
  EXPECT_EQ(Series("active_cameras_count", "st1"), 0.0);
  // Several threads race for the stop. One of them does the work, and when all have returned the
  // log line, the session stops and the hub stop must each have happened once.
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i) stoppers.emplace_back([&] { ev->Stop(); });
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(CountOf(f.sink->Text(), "event stopped"), 1);
  for (auto& s : f.sessions.built) EXPECT_EQ(s->stops.load(), 1);
  EXPECT_EQ(ev->UsersCount(), 0u);
  for (auto* fam : {"sfu_events_count", "active_microphones_count", "active_cameras_count", "screen_sharing_status"}) {
    EXPECT_EQ(Series(fam, "st1"), std::nullopt) << fam;
  }
  // The gate stays shut.
  EXPECT_FALSE(ev->State()->IfActive([] { metrics::IncActiveCamerasCount(true, "st1"); }));
  // A change of state that arrives late must not bring a deleted series back, which is why the
  // update goes through IfActive.
  EXPECT_EQ(Series("active_cameras_count", "st1"), std::nullopt);
  EXPECT_EQ(f.Hub("st1")->stops.load(), 1);
}

// The memory of ended sessions and of a stopped event goes back to the
// system: a session's teardown and the event's stop each ask for a trim.
TEST(EventStop, SessionTeardownsAndTheStopAskForATrim) {
  Fixture f;
  base::WorkerPool pool(1, 8);
  std::atomic<int> trims{0};
  // The function given here takes the place of the real trim: it only counts and returns an empty
  // report.
  auto trimmer = std::make_shared<base::MemoryTrimmer>(f.clock, pool, base::Duration::zero(), [&] {
    ++trims;
    return base::TrimReport{};
  });
  // The trimmer is global to the process, while its counting function refers to a local of this
  // test. It is therefore taken out again at the end, before the locals go away.
  base::SetProcessTrimmer(trimmer);
  // The trimmer hands its trims to the pool from the test's clock.
  auto poll = [&](int want) {
    return base::testing::PollUntil([&] {
      f.clock.RunPending();
      return trims.load() >= want;
    });
  };
  auto ev = f.MustCreate("st3");
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s2")).ok());
  auto held = f.sessions.built[1];
  // Keeps the teardown of s2 open beyond its end, so that the trim asked for by the event's stop
  // can be told from the one asked for by the teardown.
  held->holdTeardown = true;
  EXPECT_EQ(trims.load(), 0);
  f.sessions.built[0]->Stop();  // the session's own end, torn down at once
  EXPECT_TRUE(poll(1));
  ev->Stop();  // s2's teardown still runs: the stop asks by itself
  EXPECT_TRUE(poll(2));
  // The teardown ends after the event has already stopped, and it must still ask for its own trim,
  // the third.
  held->FinishTeardown();
  EXPECT_TRUE(poll(3));
  base::SetProcessTrimmer(nullptr);
}

// A participant stopped just before its event (StopUser, then StopEvent at
// once) detaches its speaker in a teardown that runs after its end: the hub
// link stays up until that teardown is through, and no longer than one hub
// call's time when it never ends.
TEST(EventStop, TheHubLinkOutlivesTeardownsOfSessionsStoppedJustBefore) {
  for (const bool teardownEnds : {true, false}) {
    SCOPED_TRACE(teardownEnds ? "teardown ends" : "teardown hangs");
    auto cfg = Fixture::DefaultConfig();
    // One minute is long enough that a stop that merely ran into its time limit is not mistaken
    // for one that saw the teardown end. The 100 ms keep the hanging pass short.
    cfg->grpc.defaultClientTimeout = std::chrono::milliseconds(teardownEnds ? 60000 : 100);
    Fixture f(cfg);
    auto ev = f.MustCreate("st2");
    ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
    ASSERT_TRUE(ev->ReceiveOffer(Offer("s2")).ok());
    auto leaving = f.sessions.built[0];
    // Must be set before StopUser, because the fake reads it inside Stop to decide whether the
    // teardown ends at once.
    leaving->holdTeardown = true;
    ev->StopUser("s1");
    ASSERT_FALSE(leaving->IsWork());

    std::atomic<bool> tornDownAtHubStop{false};
    // Records, at the moment the hub link is stopped, whether the teardown was already through.
    // Looking after the stop would not show the order.
    f.Hub("st2")->duringStop = [&] { tornDownAtHubStop = leaving->TornDown(); };
    // Stop blocks until the teardown ends or the time is up, so it needs a thread of its own while
    // this one ends the teardown.
    std::thread stopper([&] { ev->Stop(); });
    if (teardownEnds) {
      // Once the stop is waiting for it.
      while (f.sink->Text().find("event stop waits for the teardown of 1 ended sessions") == std::string::npos &&
             f.Hub("st2")->stops.load() == 0) {
        // The hub's stop count is the second way out of the loop: if the event did not wait at
        // all, the test goes on and fails at the checks below instead of spinning forever.
        std::this_thread::yield();
      }
      leaving->FinishTeardown();
    }
    stopper.join();
    EXPECT_EQ(f.Hub("st2")->stops.load(), 1);
    EXPECT_EQ(tornDownAtHubStop.load(), teardownEnds);
    // This warning belongs to the pass in which the time runs out; when the teardown ends in time
    // it must be absent.
    EXPECT_EQ(f.sink->Text().find("still tear down") != std::string::npos, !teardownEnds);
    EXPECT_EQ(f.sessions.built[1]->stops.load(), 1);
  }
}

TEST(EventWide, ConferenceStateAndHubRestartReachEveryParticipant) {
  Fixture f;
  auto ev = f.MustCreate("e1");
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s1")).ok());
  ASSERT_TRUE(ev->ReceiveOffer(Offer("s2")).ok());
  ChangeConferenceStateRequest st;
  st.set_userscount(5);
  st.set_contentstate(true);
  ev->ChangeConferenceState(st);
  EXPECT_EQ(ev->State()->UsersCount(), 5);
  EXPECT_TRUE(ev->State()->ContentState());
  for (auto& s : f.sessions.built) EXPECT_EQ(s->tileUpdates.load(), 1);

  // One failing session neither stops the round nor fails the call: the error is logged, the
  // result is success, and the second session is told of the restart too.
  f.sessions.built[0]->fail = base::Error::New("no audio");
  EXPECT_FALSE(ev->AudioHubRestarted("hub-2", "127.0.0.2", 7001));
  EXPECT_EQ(ev->GetAudioHubID(), "hub-2");
  for (auto& s : f.sessions.built) EXPECT_EQ(s->hubRestarts.load(), 1);
  EXPECT_THAT(f.sink->Text(), HasSubstr("error restart audiohub for lumo s1! err=no audio"));

  // A failure to reach the new hub is different: it is handed back to the caller with its message.
  f.Hub("e1")->reinitFail = base::Error::New("hub gone");
  EXPECT_EQ(ev->AudioHubRestarted("hub-3", "127.0.0.3", 7001).message(), "hub gone");
  EXPECT_TRUE(ev->AudioHubRestarted("hub-3", "dns:///evil", 7001));
}

TEST(Registry, CreateLookupAndRemovalAtTheEndOfStop) {
  Fixture f;
  auto ev = f.MustCreate("r1");
  EXPECT_TRUE(f.registry->CreateEvent(Fixture::Start("r1")).error().Is(ErrEventAlreadyExist()));
  EXPECT_TRUE(f.registry->GetEvent("e2").error().Is(ErrEventNotExist()));
  EXPECT_EQ(f.registry->GetEvent("r1")->get(), ev.get());

  ev->Stop();
  EXPECT_TRUE(f.registry->GetEvent("r1").error().Is(ErrEventNotExist()));
  // Once the stop has finished the ID is free again, and the new event starts with fresh series at
  // 0.
  auto again = f.MustCreate("r1");
  EXPECT_EQ(Series("active_cameras_count", "r1"), 0.0);
  // A late second stop of the old event takes nothing from the new one.
  ev->Stop();
  EXPECT_EQ(f.registry->GetEvent("r1")->get(), again.get());
  // The old event's second stop must not delete series that now belong to the new event with the
  // same ID.
  EXPECT_EQ(Series("active_cameras_count", "r1"), 0.0);
}

// If a failed creation left its in-progress mark behind, the retry would wait for a build that
// never ends. Here it succeeds once the hub can be reached.
TEST(Registry, FailedCreationLeavesNothingAndARetrySucceeds) {
  Fixture f;
  f.hubFail = base::Error::New("dial hub: refused");
  auto r = f.registry->CreateEvent(Fixture::Start("e1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial hub: refused");
  f.hubFail = {};
  EXPECT_TRUE(f.registry->CreateEvent(Fixture::Start("e1")).ok());
}

// One thread wins and the two others are told that the event exists, whether they waited for the
// build or came after it. Only that error is counted, so a different one would leave the second
// number short.
TEST(Registry, ConcurrentCreationsOfOneIDMakeOneEvent) {
  Fixture f;
  std::atomic<int> created{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto r = f.registry->CreateEvent(Fixture::Start("e1"));
      if (r.ok()) created++;
      if (!r.ok() && r.error().Is(ErrEventAlreadyExist())) exists++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(exists.load(), 2);
}

// Valid ports run from 1 to 65535. Host names, addresses with a scheme, an address with a port
// inside it and lists are refused, so the hub can be given only as one plain IPv4 or IPv6 address.
TEST(Registry, HubAddressMustBeAnIPLiteralAndAPort) {
  struct Case {
    const char* ip;
    // Wide enough for -1 and 65536 to reach the check unchanged; a 16-bit type would turn them
    // into valid ports.
    int64_t port;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 7000, true},   {"::1", 65535, true},          {"10.0.0.1", 1, true},
      {"10.0.0.1", 0, false},      {"10.0.0.1", 65536, false},    {"10.0.0.1", -1, false},
      {"hub.local", 7000, false},  {"unix:/tmp/x", 7000, false},  {"dns:///h", 7000, false},
      {"1.2.3.4:80", 7000, false}, {"", 7000, false},             {"1.2.3.4,5.6.7.8", 7000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!ValidateHubAddress(c.ip, c.port), c.ok) << c.ip << " " << c.port;
  }
  Fixture f;
  auto req = Fixture::Start("e1");
  req.mutable_audiomixeraddress()->set_ip("unix:/run/hub.sock");
  EXPECT_FALSE(f.registry->CreateEvent(req).ok());
  // No hub link was created, so the address is checked before anything is dialled.
  EXPECT_EQ(f.Hub("e1"), nullptr);
}

TEST(Registry, StopAllStopsEveryEvent) {
  Fixture f;
  auto a = f.MustCreate("a");
  auto b = f.MustCreate("b");
  // GracefulDown leaves the exit to its caller, which is what lets the test look at the events and
  // the registry afterwards.
  GracefulDown(f.log, "terminated", [&] { f.log.Infof("deregistered"); }, f.registry.get());
  EXPECT_FALSE(a->IsWork());
  EXPECT_FALSE(b->IsWork());
  EXPECT_EQ(f.registry->EventsCount(), 0u);
  EXPECT_THAT(f.sink->Text(), HasSubstr("SFU graceful down, sig = terminated"));
}

TEST(DumpsPathText, DateAndTimeWithHyphens) {
  // The zone is fixed so that the expected text is the same on every machine; tzset makes the C
  // library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = base::WallTime(std::chrono::seconds(1714571107));  // 2024-05-01 13:45:07 UTC
  EXPECT_EQ(DumpsPath("e1", t), "e1/2024-05-01T13-45-07");
}

}  // namespace
}  // namespace sfu
