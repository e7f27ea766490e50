// Control calls between media loops: a loop calling into a connection of
// another loop never waits for it, whatever that loop is doing, and hears the
// result on its own thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webrtc/pc/gathering.h"
#include "webrtc/pc/peer_connection.h"

namespace webrtc {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::shared_ptr<PeerConnection> Make(loop::MediaLoop& loop) {
  auto engine = std::make_shared<MediaEngine>();
  EXPECT_FALSE(engine->RegisterDefaultCodecs());
  SettingEngine settings;
  settings.AddLocalAddress("127.0.0.1");
  settings.SetIPFilter([](std::string_view) { return false; });
  auto pc = API(engine, nullptr, settings).NewPeerConnection(loop, {});
  EXPECT_TRUE(pc.ok()) << pc.error().message();
  return pc.ok() ? *pc : nullptr;
}

// Holds a loop inside one task until released, as a loop busy with other
// connections (or waiting for another loop) would be.
class Stall {
 public:
  explicit Stall(loop::MediaLoop& loop) {
    loop.Post([this] {
      entered_.set_value();
      released_.get_future().wait();
    });
    entered_.get_future().wait();
  }
  ~Stall() { Release(); }
  void Release() {
    if (!released_flag_.exchange(true)) released_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> released_;
  std::atomic<bool> released_flag_{false};
};

// Runs what the loop had queued so far.
void Flush(loop::MediaLoop& loop) {
  std::promise<void> done;
  loop.Post([&] { done.set_value(); });
  done.get_future().wait();
}

// Results heard by a loop, with the thread they came on.
struct Heard {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  std::atomic<int> wrong_thread{0};
  void Take(loop::MediaLoop& expected, bool success) {
    if (!expected.IsCurrent()) wrong_thread++;
    (success ? ok : failed)++;
  }
};

class LoopCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = Make(loop_a_);
    b_ = Make(loop_b_);
    ASSERT_TRUE(a_ && b_);
  }
  void TearDown() override {
    for (auto& pc : {a_, b_}) {
      if (pc) pc->Close();
    }
    for (int i = 0; i < 3; i++) {
      Flush(loop_a_);
      Flush(loop_b_);
    }
  }

  loop::MediaLoop loop_a_{"a"};
  loop::MediaLoop loop_b_{"b"};
  std::shared_ptr<PeerConnection> a_;
  std::shared_ptr<PeerConnection> b_;
  // Outlive whatever a test left queued on the loops.
  Heard heard_a_, heard_b_;
};

TEST_F(LoopCalls, TwoLoopsCallingIntoEachOthersConnectionsAtOnceNeverDeadlock) {
  ASSERT_TRUE(a_->AddTransceiverFromKind(MediaKind::kVideo).ok());
  ASSERT_TRUE(b_->AddTransceiverFromKind(MediaKind::kAudio).ok());
  constexpr int kRounds = 400;
  constexpr int kOfferEvery = 40;
  constexpr int kAddEvery = 100;
  Heard& on_a = heard_a_;
  Heard& on_b = heard_b_;
  // Each loop, from its own tasks, calls into the other's connection while the
  // other does the same; a blocking form would have both wait for each other.
  // Most calls are cheap ones that the connection refuses (a candidate before
  // any remote description): they still run there and come back.
  auto round = [](loop::MediaLoop& self, PeerConnection& other, Heard& heard, int i) {
    self.Post([&self, &other, &heard, i] {
      other.AddIceCandidateAsync({}, [&self, &heard](base::Error err) {
        heard.Take(self, err && !err.Is(ErrBlockingCallOnLoop) && !err.Is(ErrConnectionClosed));
      });
      if (i % kOfferEvery == 0) {
        other.CreateOfferAsync(
            [&self, &heard](base::Result<SessionDescription> offer) { heard.Take(self, offer.ok()); });
      }
      if (i % kAddEvery == 0) {
        other.AddTransceiverFromKindAsync(MediaKind::kVideo, {TransceiverDirection::kRecvOnly},
                                          [&self, &heard](base::Result<std::shared_ptr<Transceiver>> tr) {
                                            heard.Take(self, tr.ok() && *tr != nullptr);
                                          });
      }
    });
  };
  for (int i = 0; i < kRounds; i++) {
    round(loop_a_, *b_, on_a, i);
    round(loop_b_, *a_, on_b, i);
  }
  constexpr int kCalls = kRounds + kRounds / kOfferEvery + kRounds / kAddEvery;
  ASSERT_TRUE(PollUntil([&] { return on_a.ok + on_a.failed == kCalls && on_b.ok + on_b.failed == kCalls; }, 60s))
      << "a heard " << on_a.ok + on_a.failed << ", b heard " << on_b.ok + on_b.failed << " of " << kCalls;
  EXPECT_EQ(on_a.ok, kCalls);
  EXPECT_EQ(on_b.ok, kCalls);
  EXPECT_EQ(on_a.wrong_thread + on_b.wrong_thread, 0);
  EXPECT_EQ(a_->GetTransceivers().size(), 1u + kRounds / kAddEvery);
  EXPECT_EQ(b_->GetTransceivers().size(), 1u + kRounds / kAddEvery);
}

TEST_F(LoopCalls, BlockingCallsFromAnotherLoopReturnAtOnceAndChangeNothing) {
  ASSERT_TRUE(a_->AddTransceiverFromKind(MediaKind::kAudio).ok());
  auto offer = a_->CreateOffer();
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto track = NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "t", "s");
  ASSERT_TRUE(track.ok());

  struct Call {
    const char* name;
    std::function<base::Error(PeerConnection&)> run;
  };
  const std::vector<Call> calls = {
      {"SetRemoteDescription", [&](PeerConnection& pc) { return pc.SetRemoteDescription(*offer); }},
      {"SetRemoteDescription rollback",
       [](PeerConnection& pc) { return pc.SetRemoteDescription({SdpType::kRollback, ""}); }},
      {"SetLocalDescription", [&](PeerConnection& pc) { return pc.SetLocalDescription(*offer); }},
      {"CreateOffer", [](PeerConnection& pc) { return pc.CreateOffer().error(); }},
      {"CreateAnswer", [](PeerConnection& pc) { return pc.CreateAnswer().error(); }},
      {"AddIceCandidate", [](PeerConnection& pc) { return pc.AddIceCandidate(ice::CandidateInit{}); }},
      {"AddTransceiverFromKind",
       [](PeerConnection& pc) { return pc.AddTransceiverFromKind(MediaKind::kVideo).error(); }},
      {"AddTransceiverFromTrack", [&](PeerConnection& pc) { return pc.AddTransceiverFromTrack(*track).error(); }},
      {"AddTrack", [&](PeerConnection& pc) { return pc.AddTrack(*track).error(); }},
      {"CreateDataChannel", [](PeerConnection& pc) { return pc.CreateDataChannel("x").error(); }},
      {"SetLocalDescriptionAndGather",
       [&](PeerConnection& pc) { return SetLocalDescriptionAndGather(pc, *offer, 5s).error(); }},
  };
  std::vector<base::Error> results(calls.size());
  std::atomic<bool> finished{false};
  {
    // b's loop is busy: a call that waited for it would never return.
    Stall busy(loop_b_);
    loop_a_.Post([&] {
      for (size_t i = 0; i < calls.size(); i++) results[i] = calls[i].run(*b_);
      finished = true;
    });
    EXPECT_TRUE(PollUntil([&] { return finished.load(); })) << "a blocking call waited for another loop";
  }
  ASSERT_TRUE(PollUntil([&] { return finished.load(); }));
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_TRUE(results[i].Is(ErrBlockingCallOnLoop)) << calls[i].name << ": " << results[i].message();
  }
  EXPECT_TRUE(b_->GetTransceivers().empty());
  EXPECT_FALSE(b_->NeedsNegotiation());
  EXPECT_EQ(b_->GetSignalingState(), SignalingState::kStable);
  EXPECT_FALSE(b_->LocalDescription());
  EXPECT_FALSE(b_->RemoteDescription());
  // Off the loops, and on the owner loop itself, the blocking form still works.
  EXPECT_TRUE(b_->AddTransceiverFromKind(MediaKind::kAudio).ok());
  std::promise<bool> on_owner;
  loop_b_.Post([&] { on_owner.set_value(b_->CreateOffer().ok()); });
  EXPECT_TRUE(on_owner.get_future().get());
}

TEST_F(LoopCalls, AsyncNegotiationAcrossLoopsConnects) {
  // The whole offer/answer between a's and b's loops, every step called from
  // the other loop's tasks, including gathering: nothing waits anywhere.
  ASSERT_TRUE(a_->AddTransceiverFromKind(MediaKind::kAudio).ok());
  std::promise<base::Error> result;
  auto fail = [&result](base::Error err) { result.set_value(std::move(err)); };
  loop_b_.Post([&] {
    a_->CreateOfferAsync([&](base::Result<SessionDescription> offer) {
      if (!offer.ok()) return fail(offer.error());
      SetLocalDescriptionAndGatherAsync(a_, *offer, 10s, [&](base::Result<SessionDescription> local) {
        if (!local.ok()) return fail(local.error());
        if (!loop_b_.IsCurrent()) return fail(base::Error::New("gathered on the wrong loop"));
        loop_a_.Post([&, sdp = *local] {
          b_->SetRemoteDescriptionAsync(sdp, [&](base::Error err) {
            if (err) return fail(err);
            b_->CreateAnswerAsync([&](base::Result<SessionDescription> answer) {
              if (!answer.ok()) return fail(answer.error());
              SetLocalDescriptionAndGatherAsync(b_, *answer, 10s, [&](base::Result<SessionDescription> back) {
                if (!back.ok()) return fail(back.error());
                loop_b_.Post([&, sdp = *back] { a_->SetRemoteDescriptionAsync(sdp, fail); });
              });
            });
          });
        });
      });
    });
  });
  auto done = result.get_future();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  base::Error err = done.get();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(PollUntil([&] {
    return a_->ConnectionState() == PeerConnectionState::kConnected &&
           b_->ConnectionState() == PeerConnectionState::kConnected;
  }));

  // A renegotiation: gathering is long complete, yet what comes back is the
  // new offer, with the m-line added for it.
  std::promise<base::Result<SessionDescription>> again;
  loop_b_.Post([&] {
    a_->AddTransceiverFromKindAsync(MediaKind::kVideo, {}, [&](base::Result<std::shared_ptr<Transceiver>> tr) {
      if (!tr.ok()) return again.set_value(tr.error());
      a_->CreateOfferAsync([&](base::Result<SessionDescription> offer) {
        if (!offer.ok()) return again.set_value(offer.error());
        SetLocalDescriptionAndGatherAsync(a_, *offer, 10s,
                                          [&](base::Result<SessionDescription> local) { again.set_value(local); });
      });
    });
  });
  auto renegotiated = again.get_future();
  ASSERT_EQ(renegotiated.wait_for(30s), std::future_status::ready);
  auto local = renegotiated.get();
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->type, SdpType::kOffer);
  EXPECT_NE(local->sdp.find("m=video"), std::string::npos) << local->sdp;
}

TEST_F(LoopCalls, CloseDuringAPendingAsyncCallReportsClosed) {
  std::atomic<int> closed_on_a{0};
  std::atomic<int> closed_on_b{0};
  std::atomic<int> other{0};
  auto expect_closed = [&](loop::MediaLoop& loop, std::atomic<int>& count) {
    return [&loop, &count, &other](const base::Error& err) {
      if (err.Is(ErrConnectionClosed) && loop.IsCurrent()) {
        count++;
      } else {
        other++;
      }
    };
  };
  {
    Stall busy(loop_b_);
    std::promise<void> posted;
    loop_a_.Post([&] {
      auto on_a = expect_closed(loop_a_, closed_on_a);
      b_->CreateOfferAsync([on_a](base::Result<SessionDescription> r) { on_a(r.error()); });
      b_->AddTransceiverFromKindAsync(MediaKind::kVideo, {},
                                      [on_a](base::Result<std::shared_ptr<Transceiver>> r) { on_a(r.error()); });
      b_->SetRemoteDescriptionAsync({SdpType::kRollback, ""}, on_a);
      posted.set_value();
    });
    posted.get_future().wait();
    // A caller that is no loop hears it on the connection's loop.
    auto on_b = expect_closed(loop_b_, closed_on_b);
    b_->CreateDataChannelAsync("x", {}, [on_b](base::Result<std::shared_ptr<DataChannel>> r) { on_b(r.error()); });
    b_->Close();
  }
  ASSERT_TRUE(PollUntil([&] { return closed_on_a + closed_on_b + other == 4; }));
  EXPECT_EQ(closed_on_a, 3);
  EXPECT_EQ(closed_on_b, 1);
  EXPECT_EQ(other, 0);
  EXPECT_TRUE(b_->GetTransceivers().empty());
}

TEST_F(LoopCalls, OnTheOwnerLoopTheHandlerRunsAfterTheCallReturnsAndInOrder) {
  std::promise<std::vector<std::string>> seen;
  loop_a_.Post([&] {
    auto steps = std::make_shared<std::vector<std::string>>();
    a_->AddTransceiverFromKindAsync(MediaKind::kAudio, {},
                                    [this, steps](base::Result<std::shared_ptr<Transceiver>> tr) {
                                      steps->push_back(tr.ok() && loop_a_.IsCurrent() ? "added" : "add failed");
                                    });
    a_->CreateOfferAsync([this, steps, &seen](base::Result<SessionDescription> offer) {
      // The transceiver asked for first is in the offer.
      steps->push_back(offer.ok() && offer->sdp.find("m=audio") != std::string::npos && loop_a_.IsCurrent()
                           ? "offered"
                           : "offer failed");
      seen.set_value(*steps);
    });
    steps->push_back("returned");
  });
  auto steps = seen.get_future();
  ASSERT_EQ(steps.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(steps.get(), (std::vector<std::string>{"returned", "added", "offered"}));
}

TEST(LoopCallsStopped, ACallDroppedWithItsLoopStillHearsClosed) {
  loop::MediaLoop owner("owner");
  auto pc = Make(owner);
  ASSERT_TRUE(pc);
  std::promise<base::Error> heard;
  // The loop stops inside the task that made the call: the call never runs,
  // and its handler hears it when the loop lets it go.
  owner.Post([&] {
    pc->CreateOfferAsync([&](base::Result<SessionDescription> r) { heard.set_value(r.error()); });
    owner.Stop();
  });
  auto result = heard.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get().Is(ErrConnectionClosed));
  pc->Close();
}

}  // namespace
}  // namespace webrtc
