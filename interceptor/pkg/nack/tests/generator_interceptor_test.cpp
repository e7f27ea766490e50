/*
 * Drives the NACK generator through its public calls on a manual clock and checks which numbers it
 * asks for, and when. The fixture feeds marshalled RTP packets through the bound reader, advances
 * the clock by one interval and reads the NACKs that a recording RTCP writer collected. Build must
 * come first, as it creates the interceptor and binds the writer and one stream. Calls from other
 * threads are mostly imitated by a loop that denies being current; one test uses a real thread to
 * detect a hang. An Error counts as true when it holds a failure, so EXPECT_FALSE on a call means
 * that it succeeded.
 */
#include "interceptor/pkg/nack/generator_interceptor.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "interceptor/tests/test_util.h"

namespace nack {
namespace {

using namespace std::chrono_literals;
using interceptor::test::FeedReader;
using interceptor::test::MakeHeader;
using interceptor::test::Marshal;
using interceptor::test::NackStream;
using interceptor::test::RecordingRTCPWriter;
using rtp::rtcp::NackPair;
using rtp::rtcp::TransportLayerNack;

constexpr uint32_t kSSRC = 1234;

// The clock's loop as seen from other threads while on_loop is false: what
// they post runs at the clock's next turn.
class SwitchableLoop final : public base::Scheduler {
 public:
  explicit SwitchableLoop(base::ManualClock& clock) : clock_(clock) {}
  const base::Clock& clock() const override { return clock_; }
  void Post(base::Task task) override { clock_.Post(std::move(task)); }
  base::TimerId PostDelayed(base::Duration delay, base::Task task) override {
    return clock_.PostDelayed(delay, std::move(task));
  }
  void Cancel(base::TimerId id) override { clock_.Cancel(id); }
  // The generator asks this to choose between running a control at once and posting it, so
  // flipping on_loop imitates another thread without starting one.
  bool IsCurrent() const override { return on_loop; }
  void Arm(base::TimerEntry& entry, base::TimePoint due) override { clock_.Arm(entry, due); }
  bool Disarm(base::TimerEntry& entry) override { return clock_.Disarm(entry); }

  bool on_loop = true;

 private:
  base::ManualClock& clock_;
};

class GeneratorTest : public ::testing::Test {
 protected:
  void Build(std::vector<GeneratorOption> opts, base::Scheduler* scheduler = nullptr) {
    // Appended last, so gen_ is set after the test's own options. The tests need it for the
    // controls that the plain Interceptor interface does not offer.
    opts.push_back(SetGeneratorInterceptorCallback([this](std::shared_ptr<GeneratorInterceptor> g) { gen_ = g; }));
    auto i = NewGeneratorInterceptor(std::move(opts))->NewInterceptor("", scheduler ? *scheduler : clock_);
    ASSERT_TRUE(i.ok()) << i.error().message();
    interceptor_ = *i;
    interceptor_->BindRTCPWriter(rtcp_);
    // Binding a NACK stream starts the passes, so the first is due one interval after Build.
    reader_ = interceptor_->BindRemoteStream(NackStream(kSSRC), feed_);
  }
  void Receive(std::initializer_list<uint16_t> seqs) {
    // A failed assertion ends only this helper; the calling test goes on.
    for (uint16_t s : seqs) ASSERT_TRUE(interceptor::test::ReadOne(*reader_, *feed_, Marshal(MakeHeader(s, kSSRC))).ok());
  }
  void ReceiveRange(uint16_t from, uint16_t to) {
    // The counter is wider than the numbers, so that the loop also ends when to is 65535.
    for (uint32_t s = from; s <= to; ++s) Receive({static_cast<uint16_t>(s)});
  }
  // The NACKs of one more pass.
  std::vector<TransportLayerNack> Pass() {
    // The recorder keeps everything written so far; the count taken before the advance separates
    // the new NACKs from the old.
    size_t before = rtcp_->All<TransportLayerNack>().size();
    // Equals the default interval, so exactly one pass comes due. Tasks posted to the clock run
    // during the advance too.
    clock_.Advance(100ms);
    auto all = rtcp_->All<TransportLayerNack>();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // Expands the pairs back into single numbers, in the order they were written.
  static std::vector<uint16_t> Listed(const std::vector<TransportLayerNack>& nacks) {
    std::vector<uint16_t> out;
    for (const auto& n : nacks) {
      for (const auto& p : n.nacks) p.ForEach([&](uint16_t s) { out.push_back(s); });
    }
    return out;
  }

  base::ManualClock clock_;
  SwitchableLoop loop_{clock_};
  std::shared_ptr<FeedReader> feed_ = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingRTCPWriter> rtcp_ = std::make_shared<RecordingRTCPWriter>();
  std::shared_ptr<interceptor::Interceptor> interceptor_;
  std::shared_ptr<GeneratorInterceptor> gen_;
  std::shared_ptr<interceptor::RTPReader> reader_;
};

TEST_F(GeneratorTest, PacksMissingNumbersIntoPairs) {
  Build({GeneratorSize(64)});
  Receive({1, 2});
  ReceiveRange(5, 18);
  ReceiveRange(21, 39);
  Receive({41});
  auto nacks = Pass();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].media_ssrc, kSSRC);
  ASSERT_EQ(nacks[0].nacks.size(), 3u);
  // Missing are 3, 4, 19, 20 and 40. Bit n of the mask stands for packet_id + 1 + n, so 0x8001
  // after 3 covers 4 (bit 0) and 19 (bit 15). 20 is one beyond that reach and opens a second pair,
  // and 40 is too far from 20 to join it.
  const std::pair<uint16_t, uint16_t> want[] = {{3, 0x8001}, {20, 0}, {40, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(nacks[0].nacks[i].packet_id, want[i].first) << i;
    EXPECT_EQ(nacks[0].nacks[i].lost_packets, want[i].second) << i;
  }
}

// A connection that receives nothing with NACK keeps no timer; the first such
// stream starts the passes of every writer, bound before it or after.
TEST_F(GeneratorTest, PassesWaitForTheFirstStreamWithNack) {
  // Built by hand, because Build would bind a NACK stream at once and so start the passes.
  auto i = NewGeneratorInterceptor({GeneratorSize(64)})->NewInterceptor("", clock_);
  ASSERT_TRUE(i.ok()) << i.error().message();
  interceptor_ = *i;
  interceptor_->BindRTCPWriter(rtcp_);
  interceptor::StreamInfo plain;
  plain.SSRC = kSSRC + 1;
  interceptor_->BindRemoteStream(plain, feed_);
  // The plain stream lists no NACK feedback, so even with a writer bound there is no timer yet.
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  reader_ = interceptor_->BindRemoteStream(NackStream(kSSRC), feed_);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  auto late = std::make_shared<RecordingRTCPWriter>();
  interceptor_->BindRTCPWriter(late);
  // Each writer has its own timer, and one bound after the passes began gets it right away.
  EXPECT_EQ(clock_.PendingTimers(), 2u);

  Receive({1, 3});
  auto nacks = Pass();
  EXPECT_EQ(Listed(nacks), std::vector<uint16_t>{2});
  // Both writers run their own pass over the same log, so each of them asks for 2.
  EXPECT_EQ(Listed(late->All<TransportLayerNack>()), std::vector<uint16_t>{2});
  ASSERT_TRUE(interceptor_->Close().ok());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // A NACK stream bound after Close must not start the passes again.
  interceptor_->BindRemoteStream(NackStream(kSSRC + 2), feed_);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(GeneratorTest, PassesHonourSkipAndLimit) {
  struct Case {
    const char* name;
    uint16_t skip;
    uint16_t max;
    std::vector<std::vector<uint16_t>> want_per_pass;
  };
  const Case cases[] = {
      {"no limit", 0, 0, {{3, 4}, {3, 4}, {3, 4}}},
      {"skip the newest two", 2, 0, {{3}, {3}}},
      {"limit two passes", 0, 2, {{3, 4}, {3, 4}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    interceptor_.reset();
    Build({GeneratorSize(64), GeneratorSkipLastN(c.skip), GeneratorMaxNacksPerPacket(c.max)});
    Receive({1, 2, 5});
    for (const auto& want : c.want_per_pass) EXPECT_EQ(Listed(Pass()), want);
    (void)interceptor_->Close();
  }
}

TEST_F(GeneratorTest, DefaultWindowIs512Numbers) {
  Build({});
  // The jump from 1 to 1000 exceeds the ring of 512, so the log clears it and moves its last
  // consecutive number to 1000 - 512 = 488. The search then runs from 489 to 999, which is 511
  // numbers.
  Receive({1, 1000});
  auto listed = Listed(Pass());
  ASSERT_FALSE(listed.empty());
  // Only what the last 512 numbers hold is asked for.
  EXPECT_EQ(listed.front(), 1000 - 511);
  EXPECT_EQ(listed.back(), 999);
  EXPECT_EQ(listed.size(), 511u);
}

TEST_F(GeneratorTest, LimitCountsEachNumberSeparately) {
  Build({GeneratorSize(64), GeneratorMaxNacksPerPacket(1)});
  Receive({1, 3});
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{2}));
  Receive({5});
  // 2 reached its limit; 4 is new.
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{4}));
  // Both gaps are still open but have used up their limit. No NACK is written at all, rather than
  // one with an empty list.
  EXPECT_TRUE(Pass().empty());
}

TEST_F(GeneratorTest, RepairedAndLatePacketsAreNotAskedFor) {
  Build({GeneratorSize(64)});
  Receive({1, 2, 5});
  // The repair marks 4 as received although 3 is still missing, so only 3 remains to be asked for.
  EXPECT_FALSE(gen_->AddRTXPacket(kSSRC, 4));
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{3}));
  // The late 3 closes the last gap: the consecutive run moves on over the repaired 4 up to 5.
  Receive({3});
  EXPECT_TRUE(Pass().empty());
}

TEST_F(GeneratorTest, DisabledStreamSendsNothingAndRestartsWhenEnabled) {
  Build({GeneratorSize(64)});
  Receive({1, 2, 5});
  ASSERT_FALSE(gen_->ChangeIsEnabled(kSSRC, false));
  // The switch off forgot 1, 2 and 5, so 10 becomes the new starting point. Arrivals are still
  // recorded while the stream is off; only the list of missing numbers stays empty.
  Receive({10, 20});
  EXPECT_TRUE(Pass().empty());
  ASSERT_FALSE(gen_->ChangeIsEnabled(kSSRC, true));
  Receive({23});
  // The gaps count from 10, received while off, up to 23. The old gaps 3 and 4 do not come back.
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22}));
}

TEST_F(GeneratorTest, ControlsFailForUnknownStreams) {
  Build({GeneratorSize(64)});
  EXPECT_EQ(gen_->AddRTXPacket(999, 1).message(), "receiver not exist 999");
  EXPECT_EQ(gen_->ChangeIsEnabled(999, true).message(), "ssrc not found");
  // The unbind takes effect at once on the loop, so the very next call no longer finds the stream.
  interceptor_->UnbindRemoteStream(NackStream(kSSRC));
  EXPECT_EQ(gen_->AddRTXPacket(kSSRC, 1).message(), "receiver not exist 1234");
  // A stream that negotiated only "nack pli" gets no log at all.
  interceptor::StreamInfo pli_only = NackStream(77);
  pli_only.RTCPFeedback = {{"nack", "pli"}};
  auto r = interceptor_->BindRemoteStream(pli_only, feed_);
  // The same reader comes back unwrapped, so packets of this stream never pass through the
  // generator.
  EXPECT_EQ(r, std::static_pointer_cast<interceptor::RTPReader>(feed_));
  EXPECT_TRUE(gen_->AddRTXPacket(77, 1));
}

// The logs are the loop's: a repair, a switch or an unbind from another
// thread reaches them through a post, and an unbind posted before the same
// SSRC was bound again on the loop leaves the new log alone.
TEST_F(GeneratorTest, ControlsFromOtherThreadsRunOnTheLoop) {
  Build({GeneratorSize(64)}, &loop_);
  Receive({1, 2, 5});
  loop_.on_loop = false;
  ASSERT_FALSE(gen_->AddRTXPacket(kSSRC, 3));
  // An unknown SSRC is reported to the caller directly even off the loop; only the change to the
  // log is posted.
  EXPECT_EQ(gen_->AddRTXPacket(999, 1).message(), "receiver not exist 999");
  EXPECT_EQ(gen_->ChangeIsEnabled(999, true).message(), "ssrc not found");
  loop_.on_loop = true;
  // The posted repair of 3 runs before the pass that this advance triggers, otherwise 3 would be
  // listed as well.
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{4}));

  loop_.on_loop = false;
  ASSERT_FALSE(gen_->ChangeIsEnabled(kSSRC, false));
  loop_.on_loop = true;
  EXPECT_TRUE(Pass().empty());

  loop_.on_loop = false;
  interceptor_->UnbindRemoteStream(NackStream(kSSRC));
  loop_.on_loop = true;
  // Bound again while the removal is still waiting on the clock, which it reaches only at the next
  // advance.
  reader_ = interceptor_->BindRemoteStream(NackStream(kSSRC), feed_);
  Receive({10, 13});
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{11, 12}));
  // The pass above has run the old removal by now. This repair would fail if that had taken the
  // new log with it.
  ASSERT_FALSE(gen_->AddRTXPacket(kSSRC, 11));
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{12}));
}

TEST_F(GeneratorTest, UnboundStreamIsNoLongerNacked) {
  Build({GeneratorSize(64)});
  Receive({1, 5});
  interceptor_->UnbindRemoteStream(NackStream(kSSRC));
  EXPECT_TRUE(Pass().empty());
}

TEST_F(GeneratorTest, BadReadsLeaveTheLogAlone) {
  Build({GeneratorSize(64)});
  // Two bytes are shorter than the fixed 12-byte RTP header, so the packet cannot be parsed.
  uint8_t junk[] = {0x80, 96};
  EXPECT_FALSE(interceptor::test::ReadOne(*reader_, *feed_, {junk, junk + 2}).ok());
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes a;
  EXPECT_FALSE(reader_->Read(buf, a).ok());  // nothing queued: the reader below fails
  Receive({1, 3});
  // Had one of the failed reads marked a number, the log would have started there and the list
  // would differ from just 2.
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{2}));
}

TEST_F(GeneratorTest, WriteFailureIsLoggedAndPassesGoOn) {
  std::vector<std::string> lines;
  interceptor::SetLogSink([&](std::string_view scope, interceptor::LogLevel, std::string_view msg) {
    lines.push_back(std::string(scope) + ": " + std::string(msg));
  });
  // Lets warnings of this scope through to the sink.
  interceptor::SetScopeLogLevel("nack_generator", interceptor::LogLevel::kWarn);
  Build({GeneratorSize(64)});
  Receive({1, 3});
  rtcp_->fail = true;
  // The write of this pass fails. 2 stays missing in the log, so the next pass asks for it again.
  clock_.Advance(100ms);
  rtcp_->fail = false;
  EXPECT_EQ(Listed(Pass()), (std::vector<uint16_t>{2}));
  // The sink is global and refers to the local lines, so it is removed before the assertion below,
  // which may leave the test early.
  interceptor::SetLogSink(nullptr);
  interceptor::SetScopeLogLevel("nack_generator", interceptor::LogLevel::kError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "nack_generator: failed sending nack: write failed");
}

TEST_F(GeneratorTest, NothingAfterClose) {
  Build({GeneratorSize(64)});
  Receive({1, 3});
  EXPECT_FALSE(interceptor_->Close());
  EXPECT_TRUE(Pass().empty());
  // Closing twice is allowed and reports no error.
  EXPECT_FALSE(interceptor_->Close());
  interceptor_->BindRTCPWriter(rtcp_);
  // A writer bound after Close gets no timer, although the stream is still bound.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_TRUE(Pass().empty());
}

TEST(GeneratorWriter, MayCallBackIntoTheStageWhileWriting) {
  // The stack's RTCP writer reports a repaired packet from inside its write.
  struct Env {
    base::ManualClock clock;
    std::shared_ptr<GeneratorInterceptor> gen;
    std::shared_ptr<FeedReader> feed = std::make_shared<FeedReader>();
    std::vector<TransportLayerNack> written;
  };
  // On the heap and not owned by the test's frame, because a stuck thread may go on using it after
  // the test has returned.
  auto* env = new Env;
  auto built = NewGeneratorInterceptor({GeneratorSize(64), SetGeneratorInterceptorCallback([env](auto g) {
                                          env->gen = g;
                                        })})
                   ->NewInterceptor("", env->clock);
  ASSERT_TRUE(built.ok());
  std::shared_ptr<interceptor::Interceptor> stage = *built;
  stage->BindRTCPWriter(interceptor::MakeRTCPWriter(
      [env](interceptor::RTCPPackets packets, interceptor::Attributes&) -> base::Result<size_t> {
        for (const auto& p : packets) env->written.push_back(std::get<TransportLayerNack>(p));
        // Runs on the thread that is in the middle of a pass. A lock held across the write and
        // needed by this call as well would hang here.
        EXPECT_FALSE(env->gen->AddRTXPacket(kSSRC, 2));
        return packets.size();
      }));
  auto reader = stage->BindRemoteStream(NackStream(kSSRC), env->feed);
  for (uint16_t s : {1, 3}) ASSERT_TRUE(interceptor::test::ReadOne(*reader, *env->feed, Marshal(MakeHeader(s, kSSRC))).ok());

  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Detached, since joining a hung thread would hang the test too. The promise is shared, so it
  // outlives whichever side ends first.
  std::thread([env, done] {
    // Long enough for two passes of the default 100 ms.
    env->clock.Advance(200ms);
    done->set_value();
  }).detach();
  // A hang leaves env to the stuck thread, so that the test fails instead.
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  // One NACK for 2; the repair made during it stops the second pass.
  ASSERT_EQ(env->written.size(), 1u);
  EXPECT_EQ(env->written[0].nacks[0].packet_id, 2);
  stage->Close();
  stage.reset();
  delete env;
}

TEST(GeneratorFactory, RefusesBadSizeAfterRunningEarlierOptions) {
  base::ManualClock clock;
  bool called = false;
  auto f = NewGeneratorInterceptor(
      {SetGeneratorInterceptorCallback([&](std::shared_ptr<GeneratorInterceptor>) { called = true; }),
       GeneratorSize(1000)});
  auto i = f->NewInterceptor("", clock);
  ASSERT_FALSE(i.ok());
  // The options run before the size is checked, so the callback has already received an instance
  // whose creation then fails.
  EXPECT_TRUE(called);
  EXPECT_EQ(i.error().message(),
            "invalid buffer size: 1000 is not a valid size, allowed sizes: [64 128 256 512 1024 2048 4096 8192 16384 "
            "32768]");
  // An interval of zero is refused as well, while the defaults alone form a valid setup.
  EXPECT_FALSE(NewGeneratorInterceptor({GeneratorInterval(0ms)})->NewInterceptor("", clock).ok());
  EXPECT_TRUE(NewGeneratorInterceptor()->NewInterceptor("", clock).ok());
}

}  // namespace
}  // namespace nack
