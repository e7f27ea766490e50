/*
 * Tests how a registry assembles stages into a chain, how packets and close errors travel through
 * it, how packet attributes cache their parse, and how log levels apply per scope. Stub stages
 * append their names to a shared trace, so the order of the strings shows the path a packet took.
 * Stub factories hand out prepared stages or errors and count their calls. The trace and the
 * counters belong to each test and are reached through raw pointers, so they must outlive the
 * stubs.
 */
#include "interceptor/interceptor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace interceptor {
namespace {

// Records the order in which stages see packets, and can fail its Close.
class Tracer final : public NoOp {
 public:
  Tracer(std::string name, std::vector<std::string>* trace, base::Error close_err = {})
      : name_(std::move(name)), trace_(trace), close_err_(std::move(close_err)) {}

  // The name is recorded before the packet is passed on, so the trace lists writers from the
  // outermost inwards. The returned writer captures this without owning it, so the stage must stay
  // alive while the writer is used.
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo&, std::shared_ptr<RTPWriter> w) override {
    return MakeRTPWriter([this, w](rtp::Header& h, std::span<const uint8_t> p, Attributes& a) {
      trace_->push_back(name_ + " write");
      return w->Write(h, p, a);
    });
  }
  // Here the inner read comes first and the name second, because a stage sees a packet only once
  // the reader below has delivered it. The trace therefore starts at the source.
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo&, std::shared_ptr<RTPReader> r) override {
    return MakeRTPReader([this, r](std::span<uint8_t> b, Attributes& a) {
      auto n = r->Read(b, a);
      trace_->push_back(name_ + " read");
      return n;
    });
  }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> w) override {
    // Kept so that SendOwn can start at this stage's own position in the chain.
    rtcp_below_ = w;
    return MakeRTCPWriter([this, w](RTCPPackets p, Attributes& a) {
      trace_->push_back(name_ + " rtcp");
      return w->Write(p, a);
    });
  }
  base::Error Close() override { return close_err_; }

  // Sends RTCP of its own, as a report stage would.
  void SendOwn() {
    // Needs an earlier BindRTCPWriter, since rtcp_below_ is null until then. Writing below the
    // stage's own wrapper keeps its name out of the trace.
    Attributes a;
    (void)rtcp_below_->Write({}, a);
  }

 private:
  std::string name_;
  std::vector<std::string>* trace_;
  base::Error close_err_;
  std::shared_ptr<RTCPWriter> rtcp_below_;
};

// Returns the same stage on each call, or the given error. The call is counted before the error is
// checked, so a failing factory counts as called too.
class FixedFactory final : public Factory {
 public:
  FixedFactory(std::shared_ptr<Interceptor> i, base::Error err, int* calls) : i_(std::move(i)), err_(err), calls_(calls) {}
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(std::string_view, base::Scheduler&) override {
    ++*calls_;
    if (err_) return err_;
    return i_;
  }

 private:
  std::shared_ptr<Interceptor> i_;
  base::Error err_;
  int* calls_;
};

TEST(Registry, EmptyBuildsAPassThroughNoOp) {
  base::ManualClock clock;
  Registry r;
  auto built = r.Build("", clock);
  ASSERT_TRUE(built.ok());
  EXPECT_NE(dynamic_cast<NoOp*>(built->get()), nullptr);
  auto w = MakeRTPWriter([](rtp::Header&, std::span<const uint8_t>, Attributes&) { return base::Result<size_t>(0); });
  // The very same writer must come back: an empty chain adds no wrapper to the packet path.
  EXPECT_EQ((*built)->BindLocalStream({}, w), w);
  auto rr = MakeRTCPReader([](std::span<uint8_t>, Attributes&) { return base::Result<size_t>(0); });
  EXPECT_EQ((*built)->BindRTCPReader(rr), rr);
  EXPECT_FALSE((*built)->Close());
}

TEST(Registry, FirstFailingFactoryStopsTheBuild) {
  base::ManualClock clock;
  int calls[3] = {0, 0, 0};
  base::Error boom = base::Error::New("boom");
  Registry r;
  r.Add(std::make_shared<FixedFactory>(std::make_shared<NoOp>(), base::Error(), &calls[0]));
  r.Add(std::make_shared<FixedFactory>(nullptr, boom, &calls[1]));
  r.Add(std::make_shared<FixedFactory>(std::make_shared<NoOp>(), base::Error(), &calls[2]));
  auto built = r.Build("pc", clock);
  ASSERT_FALSE(built.ok());
  EXPECT_TRUE(built.error().Is(boom));
  EXPECT_EQ(calls[0], 1);
  EXPECT_EQ(calls[1], 1);
  // The third factory comes after the failing one and must not be asked for a stage.
  EXPECT_EQ(calls[2], 0);
}

// A is registered first and wraps the wire directly, while B wraps A. Outgoing packets therefore
// meet B before A, and incoming ones meet A before B.
TEST(Chain, FirstRegisteredStageIsNearestTheWire) {
  base::ManualClock clock;
  std::vector<std::string> trace;
  auto a = std::make_shared<Tracer>("A", &trace);
  auto b = std::make_shared<Tracer>("B", &trace);
  int calls = 0;
  Registry r;
  r.Add(std::make_shared<FixedFactory>(a, base::Error(), &calls));
  r.Add(std::make_shared<FixedFactory>(b, base::Error(), &calls));
  auto chain = r.Build("", clock);
  ASSERT_TRUE(chain.ok());

  auto wire_rtp = MakeRTPWriter([&](rtp::Header&, std::span<const uint8_t>, Attributes&) {
    trace.push_back("wire");
    return base::Result<size_t>(1);
  });
  auto wire_rtcp = MakeRTCPWriter([&](RTCPPackets, Attributes&) {
    trace.push_back("wire");
    return base::Result<size_t>(1);
  });
  auto socket = MakeRTPReader([&](std::span<uint8_t>, Attributes&) {
    trace.push_back("socket");
    return base::Result<size_t>(1);
  });
  auto w = (*chain)->BindLocalStream({}, wire_rtp);
  auto rtcp = (*chain)->BindRTCPWriter(wire_rtcp);
  auto rd = (*chain)->BindRemoteStream({}, socket);

  rtp::Header h;
  Attributes attrs;
  ASSERT_TRUE(w->Write(h, {}, attrs).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"B write", "A write", "wire"}));
  trace.clear();
  uint8_t buf[10];
  Attributes rattrs;
  ASSERT_TRUE(rd->Read(buf, rattrs).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"socket", "A read", "B read"}));
  trace.clear();
  Attributes cattrs;
  ASSERT_TRUE(rtcp->Write({}, cattrs).ok());
  EXPECT_EQ(trace, (std::vector<std::string>{"B rtcp", "A rtcp", "wire"}));
  // A stage's own RTCP passes only the stages registered before it.
  trace.clear();
  // B writes into the writer it was given, which is A's wrapper, so A still sees the packet. A's
  // own RTCP goes straight to the wire.
  b->SendOwn();
  EXPECT_EQ(trace, (std::vector<std::string>{"A rtcp", "wire"}));
  trace.clear();
  a->SendOwn();
  EXPECT_EQ(trace, (std::vector<std::string>{"wire"}));
}

TEST(Chain, CloseClosesAllAndJoinsFailures) {
  base::Error e1 = base::Error::New("first");
  base::Error inner = base::Error::New("inner");
  base::Error e2 = base::Error::Wrap("second", inner);
  struct Case {
    const char* name;
    std::vector<base::Error> errs;
    const char* want;  // nullptr: no error
  };
  const Case cases[] = {
      {"none fail", {{}, {}}, nullptr},
      {"one fails", {{}, e1, {}}, "first"},
      {"two fail", {e1, {}, e2}, "first\nsecond: inner"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> trace;
    std::vector<std::shared_ptr<Interceptor>> stages;
    // An empty error stands for a stage that closes cleanly. In the last case the clean stage sits
    // between two failing ones, so closing has to go on past the first failure and leave no gap in
    // the joined text.
    for (const auto& e : c.errs) stages.push_back(std::make_shared<Tracer>("x", &trace, e));
    Chain chain(stages);
    base::Error err = chain.Close();
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    // Every member's error comes back, and so does what it wraps.
    for (const auto& e : c.errs) {
      if (!e) continue;
      EXPECT_TRUE(err.Is(e)) << c.name << ": " << e.message();
    }
    // Only e2 wraps inner, so inner is found in the third case and not in the second.
    EXPECT_EQ(err.Is(inner), err.Is(e2)) << c.name;
    // Errors match by identity: a new error with the same text as e1 is a different one.
    EXPECT_FALSE(err.Is(base::Error::New("first"))) << c.name;
  }
  // A chain inside a chain: the outer close still finds all three.
  base::Error e3 = base::Error::New("third");
  std::vector<std::string> trace;
  auto inner_chain = std::make_shared<Chain>(std::vector<std::shared_ptr<Interceptor>>{
      std::make_shared<Tracer>("a", &trace, e1), std::make_shared<Tracer>("b", &trace, e2)});
  Chain outer({inner_chain, std::make_shared<Tracer>("c", &trace, e3)});
  base::Error err = outer.Close();
  // The inner chain's two lines are followed by the outer stage's, joined by the same newline, so
  // nesting does not show in the text.
  EXPECT_EQ(err.message(), "first\nsecond: inner\nthird");
  for (const auto& e : {e1, e2, inner, e3}) EXPECT_TRUE(err.Is(e)) << e.message();
}

// Matching looks at each member and at what it wraps, so inner is found through e2 although it is
// not a member itself.
TEST(MultiError, MatchesEveryMemberAndWhatTheyWrap) {
  base::Error e1 = base::Error::New("first");
  base::Error inner = base::Error::New("inner");
  base::Error e2 = base::Error::Wrap("second", inner);
  MultiError m({e1, e2});
  EXPECT_TRUE(m.Is(e1));
  EXPECT_TRUE(m.Is(e2));
  EXPECT_TRUE(m.Is(inner));
  EXPECT_FALSE(m.Is(base::Error::New("first")));
  EXPECT_EQ(MultiError({}).Text(), "multiError must contain multiple error but is empty");
}

TEST(Attributes, ParsesOnceAndSharesTheHeader) {
  uint8_t a[] = {0x80, 96, 0x00, 0x01, 0, 0, 0, 1, 0, 0, 0, 5};
  uint8_t b[] = {0x80, 97, 0x00, 0x02, 0, 0, 0, 2, 0, 0, 0, 6};
  Attributes attrs;
  auto first = attrs.GetRTPHeader(a);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->sequence_number, 1);
  (*first)->marker = true;
  // The second buffer carries sequence number 2 but is not parsed: the call returns the pointer
  // stored by the first. A change made through one pointer, such as the marker, is thus seen by
  // later callers.
  auto second = attrs.GetRTPHeader(b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE((*second)->marker);

  Attributes bad;
  // Three bytes cannot hold the 12-byte fixed RTP header. The failed parse must leave the cache
  // empty, or the valid packet after it could not be read.
  uint8_t short_packet[] = {0x80, 96, 0};
  EXPECT_FALSE(bad.GetRTPHeader(short_packet).ok());
  // Nothing was stored by the failure.
  EXPECT_TRUE(bad.GetRTPHeader(a).ok());
}

TEST(Attributes, ParsesRTCPOnce) {
  // A receiver report without blocks, then a packet type the library does not read.
  uint8_t compound[] = {0x80, 201, 0x00, 0x01, 0, 0, 0, 7, 0x80, 204, 0x00, 0x02, 0, 0, 0, 7, 'n', 'a', 'm', 'e'};
  // RTCP lengths count 32-bit words minus one, so length 1 spans 8 bytes and length 2 spans 12,
  // which together fill the 20-byte buffer.
  Attributes attrs;
  auto p = attrs.GetRTCPPackets(compound);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<rtp::rtcp::ReceiverReport>((*p)[0]));
  EXPECT_TRUE(std::holds_alternative<rtp::rtcp::RawPacket>((*p)[1]));
  uint8_t garbage[] = {0x00};
  auto again = attrs.GetRTCPPackets(garbage);
  ASSERT_TRUE(again.ok());
  // The garbage byte would not parse by itself. An equal data pointer shows that the stored
  // packets were returned, not a new parse or a copy.
  EXPECT_EQ(again->data(), p->data());
}

}  // namespace
}  // namespace interceptor

#include "interceptor/logging.h"

namespace interceptor {
namespace {

TEST(LeveledLogger, ErrorsOnlyUnlessLowered) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view scope, LogLevel, std::string_view msg) {
    lines.push_back(std::string(scope) + " " + std::string(msg));
  });
  LeveledLogger log("nack_generator");
  LeveledLogger other("sender_interceptor");
  log.Warnf("hidden {}", 1);
  log.Errorf("shown {}", 2);
  // The level is set by scope name after the logger was made, and it must still take effect on
  // that logger. The other scope keeps its level, so its info line stays hidden.
  SetScopeLogLevel("nack_generator", LogLevel::kDebug);
  log.Debugf("now shown {}", 3);
  other.Infof("still hidden");
  log.Tracef("below debug");
  // Levels and sink are shared by the process, so both are reset for later tests. The sink also
  // refers to the local lines vector and must not stay installed once that is gone.
  SetScopeLogLevel("nack_generator", LogLevel::kError);
  SetLogSink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"nack_generator shown 2", "nack_generator now shown 3"}));
}

}  // namespace
}  // namespace interceptor
