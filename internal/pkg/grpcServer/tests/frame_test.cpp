/*
 * Exercises the layers around a handler from the inside out: the deadline and panic interceptors
 * on their own, the parsing of server options and listen addresses, and then a whole Server on a
 * local port. The interceptor tests pass a lambda as the handler and use latches to fix the order
 * of events between the worker and the caller. The server tests call Listen first to learn the
 * port, run Serve on its own thread, and end with Shutdown before they join it. WaitingOffers
 * holds calls inside the handler, so that the number running at once can be measured.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "internal/pkg/grpcServer/interceptors.h"
#include "internal/pkg/grpcServer/server.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/base/testing/latch.h"
#include "sfu/sfu.grpc.pb.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

using base::testing::Latch;

// The largest time point stands for a caller that set no deadline, which leaves the interceptor's
// own timeout to decide.
base::TimePoint NoCallerDeadline() { return base::TimePoint::max(); }

// The logger writes into out, so out has to be declared, and thus constructed, before log.
struct DeadlineFixture : ::testing::Test {
  std::ostringstream out;
  logger::Logger log = logger::Logger::ForTest(out);
  UnaryServerInfo info{"/sfu.Sfu/StartEvent"};
};

TEST_F(DeadlineFixture, HandlerWorksOnItsOwnCopiesAndItsResultIsReturned) {
  base::WorkerPool pool(2, 4);
  DeadlineInterceptor deadline(log, 5s, pool);
  sfu::ReceiveOfferRequest req;
  req.set_sdp("offer");
  sfu::ReceiveOfferResponse resp;
  const google::protobuf::Message* seen = nullptr;
  grpc::Status st =
      deadline.Intercept(NoCallerDeadline(), info, req, &resp,
                         [&](const CallContext& ctx, const google::protobuf::Message& r, google::protobuf::Message* o) {
                           // Only the address is kept, to be compared after the call; the message
                           // behind it may be gone by then and is not read again.
                           seen = &r;
                           EXPECT_EQ(ctx.full_method(), "/sfu.Sfu/StartEvent");
                           EXPECT_FALSE(ctx.Abandoned());
                           // Handlers get the protobuf base class, so the concrete type has to be
                           // known here for the casts to be valid.
                           static_cast<sfu::ReceiveOfferResponse*>(o)->set_sdp(
                               "answer:" + static_cast<const sfu::ReceiveOfferRequest&>(r).sdp());
                           return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist");
                         });
  EXPECT_NE(seen, &req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "event not exist");
  // The handler wrote to its own response, so this text shows that the result was brought back to
  // the caller's message.
  EXPECT_EQ(resp.sdp(), "answer:offer");
}

TEST_F(DeadlineFixture, LateResultIsDiscardedButTheHandlerFinishes) {
  base::WorkerPool pool(1, 4);
  // Long enough for the idle worker to pick the handler up even on a loaded
  // machine: a handler not started by the deadline is never started.
  DeadlineInterceptor deadline(log, 500ms, pool);
  Latch release, finished;
  std::atomic<bool> saw_abandoned{false};
  sfu::StartEventRequest req;
  req.set_eventid("ev");
  sfu::ReceiveOfferResponse resp;
  grpc::Status st =
      deadline.Intercept(NoCallerDeadline(), info, req, &resp,
                         [&](const CallContext& ctx, const google::protobuf::Message&, google::protobuf::Message* o) {
                           // Holds the handler until the caller has its timeout. Abandoned() is
                           // therefore read after the deadline has passed, not in a race with it.
                           release.Wait();
                           static_cast<sfu::ReceiveOfferResponse*>(o)->set_sdp("late");
                           saw_abandoned = ctx.Abandoned();
                           finished.Open();
                           return grpc::Status::OK;
                         });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "timeout of request");
  release.Open();
  // Has to come before the checks below: saw_abandoned is set, and the late write is made, before
  // this latch opens.
  ASSERT_TRUE(finished.WaitFor(30s)) << "the handler never ran";
  EXPECT_TRUE(saw_abandoned);
  // The late text went into the handler's own response, so the caller's message stays empty.
  EXPECT_EQ(resp.sdp(), "");
  EXPECT_NE(out.str().find("timeout of request"), std::string::npos);
  EXPECT_NE(out.str().find("\"full-method\":\"/sfu.Sfu/StartEvent\""), std::string::npos) << out.str();
  // The log line is JSON, so the quotes of the request's text appear escaped in it.
  EXPECT_NE(out.str().find("EventID: \\\"ev\\\""), std::string::npos) << out.str();
}

TEST_F(DeadlineFixture, EarlierCallerDeadlineWins) {
  base::WorkerPool pool(1, 4);
  // With an hour as the server's timeout, only the caller's 20 ms deadline can end this call soon.
  DeadlineInterceptor deadline(log, 1h, pool);
  Latch release;
  sfu::StartEventRequest req;
  sfu::StartEventResponse resp;
  grpc::Status st =
      deadline.Intercept(base::SystemClock::Instance().Now() + 20ms, info, req, &resp,
                         [&](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*) {
                           release.Wait();
                           return grpc::Status::OK;
                         });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  release.Open();
}

TEST_F(DeadlineFixture, HandlerNotStartedByTheDeadlineNeverRuns) {
  std::atomic<int> runs{0};
  // Declared outside the inner scope so that it outlives the pool, whose worker waits on it.
  Latch release;
  {
    base::WorkerPool pool(1, 4);
    DeadlineInterceptor deadline(log, 20ms, pool);
    ASSERT_TRUE(pool.TrySubmit([&] { release.Wait(); }));  // occupies the only worker
    sfu::StartEventRequest req;
    sfu::StartEventResponse resp;
    grpc::Status st =
        deadline.Intercept(NoCallerDeadline(), info, req, &resp,
                           [&](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*) {
                             ++runs;
                             return grpc::Status::OK;
                           });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Has to open before the scope ends, because the pool's destructor drains the queue and could
    // not get past a blocked worker.
    release.Open();
  }  // the pool drains its queue before it goes
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(DeadlineFixture, FullPoolRefusesInsteadOfQueueingWithoutBound) {
  // Declared before the pool, so it is destroyed after the worker that waits on it has ended.
  Latch release;
  // One worker and no queue: once the worker is occupied, there is no place left for another task.
  base::WorkerPool pool(1, 0);
  ASSERT_TRUE(pool.TrySubmit([&] { release.Wait(); }));  // occupies the only worker
  DeadlineInterceptor deadline(log, 1s, pool);
  sfu::StartEventRequest req;
  sfu::StartEventResponse resp;
  bool ran = false;
  grpc::Status st =
      deadline.Intercept(NoCallerDeadline(), info, req, &resp,
                         [&](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*) {
                           ran = true;
                           return grpc::Status::OK;
                         });
  // The code tells a refusal from a timeout: a call that had been queued behind the busy worker
  // would give DEADLINE_EXCEEDED after 1 s.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(ran);
  release.Open();
}

TEST(PanicGuard, ExceptionBecomesInternalLineAndCount) {
  struct Case {
    std::string method;
    std::function<void()> fault;
    std::string panic;
  };
  // An exception derived from std::exception is reported by its what() text; anything else thrown,
  // such as the int 42, has no text and becomes "unknown exception".
  const Case cases[] = {
      {"/sfu.Sfu/StopUser", [] { throw std::runtime_error("nil map"); }, "nil map"},
      {"/sfu.Sfu/StopEvent", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::ostringstream out;
    auto log = logger::Logger::ForTest(out);
    // Adding the series with the labels that the interceptor uses has to yield the same counter.
    // Its value before the call is kept because other tests in the process may already have raised
    // it.
    auto& counter = metrics::PanicRecoveryCounter().Add({{"method", c.method}, {"panic", c.panic}});
    const double before = counter.Value();
    sfu::StopUserRequest req;
    sfu::StopUserResponse resp;
    CallContext ctx(c.method, base::TimePoint::max());
    grpc::Status st = GRPCServerPanicUnaryInterceptor(
        log, ctx, req, &resp, UnaryServerInfo{c.method},
        [&](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*) -> grpc::Status {
          c.fault();
          return grpc::Status::OK;
        });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    // The client sees the panic's text as the status message, the same text that labels the
    // counter.
    EXPECT_EQ(st.error_message(), c.panic);
    EXPECT_EQ(counter.Value(), before + 1);
    EXPECT_NE(out.str().find("PANIC recovered, panic=" + c.panic + ", stack="), std::string::npos) << out.str();
  }
}

TEST(PanicGuard, PassesResultsThroughUntouched) {
  auto log = logger::Logger::ForTest(std::cerr);
  sfu::StopUserRequest req;
  sfu::StopUserResponse resp;
  CallContext ctx("/sfu.Sfu/StopUser", base::TimePoint::max());
  grpc::Status st = GRPCServerPanicUnaryInterceptor(
      log, ctx, req, &resp, UnaryServerInfo{"/sfu.Sfu/StopUser"},
      [](const CallContext&, const google::protobuf::Message&, google::protobuf::Message*) {
        return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "event already exist");
      });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(st.error_message(), "event already exist");
}

TEST(ServerOptions, MaxConcurrentStreamsZeroMeansTheLargestValue) {
  // gRPC takes this setting as an int, so values above INT_MAX are clamped: 4294967295 gives
  // 2147483647. Zero is mapped to that same largest value instead of being passed on, where it
  // would allow no streams.
  const std::pair<uint32_t, int> cases[] = {{0, INT_MAX}, {1, 1}, {100, 100}, {4294967295u, INT_MAX}};
  for (auto [configured, arg] : cases) EXPECT_EQ(MaxConcurrentStreamsArg(configured), arg) << configured;
}

TEST(ServerOptions, GrpcThreadsFromTheEnvironment) {
  // An unset and an empty variable both give 0, a value that the variable cannot spell itself,
  // since "0" is refused below. 2 and 65536 are the two ends of the range.
  const std::pair<const char*, int> good[] = {{nullptr, 0}, {"", 0}, {"2", 2}, {"64", 64}, {"65536", 65536}};
  for (auto [value, threads] : good) {
    auto got = GrpcThreadsFromEnv(value);
    ASSERT_TRUE(got.ok()) << (value ? value : "unset") << ": " << got.error().message();
    EXPECT_EQ(*got, threads);
  }
  // Just outside the range on both sides, a number too large for 32 bits, and texts that are only
  // partly a number. Blanks around the digits and a hex prefix are refused too. One thread is too
  // few because gRPC keeps one waiting for calls, which would leave none for a handler.
  for (const char* value : {"0", "1", "-4", "65537", "99999999999", "8 ", " 8", "8x", "0x10", "four"}) {
    auto got = GrpcThreadsFromEnv(value);
    ASSERT_FALSE(got.ok()) << value;
    EXPECT_EQ(got.error().message(),
              fmt::format("GRPC_HANDLER_THREADS: want a whole number from 2 to 65536, got \"{}\"", value));
  }
}

// Every test gets a new fixture, so it may change cfg freely before it builds its server. Port 0
// lets the system choose a free port, which Listen then returns.
struct StartFixture : ::testing::Test {
  std::ostringstream out;
  logger::Logger log = logger::Logger::ForTest(out);
  std::shared_ptr<configs::Config> cfg = [] {
    auto c = std::make_shared<configs::Config>();
    c->grpc.host = "127.0.0.1";
    c->grpc.port = 0;
    c->grpc.maxConcurrentStreams = 10;
    c->grpc.defaultServerTimeout = 1s;
    c->grpc.tls = std::make_shared<configs::ServerTLS>();
    return c;
  }();
};

TEST_F(StartFixture, BadTlsFilesFailStartBeforeServing) {
  const std::string garbage = ::testing::TempDir() + "/not-a-cert.pem";
  {
    std::ofstream f(garbage);
    f << "not a certificate\n";
  }
  // Two ways to fail: files that cannot be opened, and a file that can be read but holds no
  // certificate or key.
  const std::pair<std::string, std::string> cases[] = {
      {"/nonexistent/cert.pem", "/nonexistent/key.pem"},
      {garbage, garbage},
  };
  for (const auto& [cert, key] : cases) {
    auto tls = std::make_shared<configs::ServerTLS>();
    tls->isEnabled = true;
    tls->certFile = cert;
    tls->keyFile = key;
    cfg->grpc.tls = tls;
    // Empties the log, so that the previous case's error line cannot satisfy the check below.
    out.str("");
    Server server(log, cfg, std::make_shared<UnimplementedSfuHandlers>());
    base::Error err = server.Start();
    ASSERT_TRUE(err) << cert;
    EXPECT_NE(out.str().find("cannot load TLS credentials: "), std::string::npos) << out.str();
    // The serving line must be absent, which shows that Start gave up before it announced the
    // address.
    EXPECT_EQ(out.str().find("Start serve GRPC"), std::string::npos);
  }
}

TEST_F(StartFixture, PortInUseIsAnError) {
  // Listen alone already holds the port; Serve is not needed to make the second server fail.
  Server first(log, cfg, std::make_shared<UnimplementedSfuHandlers>());
  auto port = first.Listen();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // The line names the configured address, so it shows port 0 and not the port that was chosen.
  EXPECT_NE(out.str().find("Start serve GRPC at 127.0.0.1:0"), std::string::npos) << out.str();
  // A copy, because changing the port through the shared pointer would change the first server's
  // configuration as well.
  auto taken = std::make_shared<configs::Config>(*cfg);
  taken->grpc.port = *port;
  Server second(log, taken, std::make_shared<UnimplementedSfuHandlers>());
  base::Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(fmt::format("127.0.0.1:{}: bind: Address already in use", *port)), std::string::npos)
      << err.message();
  first.Shutdown();
}

TEST(Listen, FailureNamesItsCause) {
  // A port held by a plain socket of this test.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // sin_port stays zero, so bind picks a free port; getsockname reads it back below.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // A listening socket keeps the port taken even for a later bind that sets SO_REUSEADDR, which on
  // Linux a socket that is merely bound may not do.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  const int taken = ntohs(sa.sin_port);

  // One row for each stage that can fail: a port already taken, an address not on this host, a
  // name that does not resolve, and 70000, which is above the largest port, 65535. The last row
  // binds a free port and has no cause to report.
  const struct {
    std::string host;
    int64_t port;
    std::string cause;
  } cases[] = {
      {"127.0.0.1", taken, "bind: Address already in use"},
      {"192.0.2.1", 0, "bind: Cannot assign requested address"},  // not an address of this host
      {"no-such-host.invalid", 1, "lookup no-such-host.invalid: "},
      {"127.0.0.1", 70000, "address 70000: invalid port"},
      {"127.0.0.1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    const std::string cause = ListenFailureCause(c.host, c.port);
    // The empty case needs its own comparison: a prefix of length zero would match every cause.
    if (c.cause.empty()) {
      EXPECT_EQ(cause, "");
    } else {
      // Only the beginning is compared, since the text after "lookup no-such-host.invalid: "
      // depends on the resolver.
      EXPECT_EQ(cause.substr(0, c.cause.size()), c.cause);
    }
  }
  ::close(holder);
}

TEST(Listen, BindAddressOfEmptyHostIsEveryInterface) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" becomes
  // "[::1]:50051". One that already has them is left as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"", "[::]:50051"}, {"127.0.0.1", "127.0.0.1:50051"}, {"::1", "[::1]:50051"}, {"[::1]", "[::1]:50051"}};
  for (const auto& [host, want] : cases) EXPECT_EQ(BindAddress(host, 50051), want) << host;
}

TEST(Listen, KeepalivePermitWithoutCallsAlsoLiftsThePingCap) {
  configs::KeepAliveConfig ka;
  using Args = std::vector<std::pair<std::string, int>>;
  // The configuration permits pings without calls by default. For gRPC, 0 pings without data means
  // no limit; with the usual cap, a connection without calls would soon have to stop its pings.
  EXPECT_EQ(KeepaliveServerArguments(ka),
            (Args{{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1}, {GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0}}));
  // Without the permission the second argument is left out, so gRPC's own cap stays in force.
  ka.permitWithoutStream = false;
  EXPECT_EQ(KeepaliveServerArguments(ka), (Args{{GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0}}));
}

// ReceiveOffer waits (as gathering does) until released or 4 s have passed.
class WaitingOffers : public UnimplementedSfuHandlers {
 public:
  // Counts itself in, wakes whoever waits in WaitInside, and then blocks until Release or for 90 s
  // at most. The answer carries the request's session ID, so a caller can tell that it got its own
  // response.
  grpc::Status ReceiveOffer(const CallContext&, const sfu::ReceiveOfferRequest& req,
                            sfu::ReceiveOfferResponse* resp) override {
    {
      std::lock_guard lock(mu_);
      ++inside_;
      peak_ = std::max(peak_, inside_);
    }
    // Test and handlers wait on the same condition variable. notify_one could wake another
    // handler, and the test would miss the new count.
    cv_.notify_all();
    {
      // Until the test releases them all, which it does once every call is
      // inside or its own wait for that is over. A handler that left sooner
      // would make the peak depend on how fast the calls arrive; the bound
      // (past the test's wait, within the calls' deadline) only keeps a
      // broken run from hanging.
      std::unique_lock lock(mu_);
      // The wait gives up the mutex, so further handlers can enter and be counted. One that
      // arrives after Release finds released_ set and passes straight through.
      cv_.wait_for(lock, 90s, [this] { return released_; });
      --inside_;
    }
    (*resp->mutable_addedtransceivers())["0"].set_sessionid(req.sessionid());
    return grpc::Status::OK;
  }
  // True once n handlers run at the same time (waited for up to limit).
  bool WaitInside(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    // Gives the predicate's value when the time is up, so false means that fewer than n were
    // inside.
    return cv_.wait_for(lock, limit, [&] { return inside_ >= n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      // Never set back to false, so one object serves a single round of holding and releasing.
      released_ = true;
    }
    cv_.notify_all();
  }
  int peak() {
    std::lock_guard lock(mu_);
    // The highest number ever inside at once; it does not fall when handlers leave.
    return peak_;
  }

 private:
  // Guards the two counts and the flag; each access to them holds it.
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

TEST_F(StartFixture, WaitingHandlersDoNotHoldUpEachOther) {
  constexpr int kCalls = 200;
  // All 200 calls share one channel, so the stream limit has to lie above that number or some
  // would wait in the client.
  cfg->grpc.maxConcurrentStreams = 1000;
  cfg->grpc.defaultServerTimeout = 60s;
  auto handlers = std::make_shared<WaitingOffers>();
  Server server(log, cfg, handlers);
  auto port = server.Listen();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // Serve blocks until Shutdown, so it needs its own thread. Listen has already run, so the port
  // is known here.
  std::thread serving([&] { (void)server.Serve(); });

  auto channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", *port), grpc::InsecureChannelCredentials());
  auto stub = sfu::Sfu::NewStub(channel);
  grpc::CompletionQueue cq;
  // gRPC writes resp and status at some later time, so each call has to stay at a fixed address
  // until its tag comes back. The unique_ptr ensures this while the vector grows.
  struct Call {
    grpc::ClientContext ctx;
    sfu::ReceiveOfferRequest req;
    sfu::ReceiveOfferResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<sfu::ReceiveOfferResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + 120s);
    c->req.set_sessionid("s" + std::to_string(i));
    c->reader = stub->AsyncReceiveOffer(&c->ctx, c->req, &cq);
    // The call's own address is the tag by which the completion queue hands it back.
    c->reader->Finish(&c->resp, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  // Every offer is inside its handler at once: none queued behind another's wait.
  EXPECT_TRUE(handlers->WaitInside(kCalls, 60s)) << "peak " << handlers->peak();
  // Reached even if the wait above failed, since that check does not end the test. The held
  // handlers can then leave and the completions below arrive.
  handlers->Release();
  // Completions come in any order, so each is matched to its call through the tag, and as many are
  // taken as calls were started.
  for (int i = 0; i < kCalls; ++i) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    auto* c = static_cast<Call*>(tag);
    EXPECT_TRUE(c->status.ok()) << c->status.error_message();
    EXPECT_EQ(c->resp.addedtransceivers().at("0").sessionid(), c->req.sessionid());
  }
  EXPECT_EQ(handlers->peak(), kCalls);
  // Shutdown makes Serve return, which the join needs; destroying a thread that is still joinable
  // would end the process.
  server.Shutdown();
  serving.join();
  cq.Shutdown();
}

// gRPC keeps one of its threads waiting for calls: with N, N - 1 handlers
// run, and the call that finds no thread free is refused by gRPC itself.
// Once they are free again, calls are served.
TEST_F(StartFixture, BoundedGrpcThreadsRefuseTheCallThatFindsNoneFree) {
  cfg->grpc.maxConcurrentStreams = 1000;
  cfg->grpc.defaultServerTimeout = 60s;
  // 2 is the smallest bound and leaves room for one handler; 4 leaves room for three.
  for (int threads : {2, 4}) {
    SCOPED_TRACE(threads);
    // New for each round, because an object once released would hold no further calls.
    auto handlers = std::make_shared<WaitingOffers>();
    Server server(log, cfg, handlers, ServerOptions{.grpcThreads = threads});
    auto port = server.Listen();
    ASSERT_TRUE(port.ok()) << port.error().message();
    std::thread serving([&] { (void)server.Serve(); });
    auto stub = sfu::Sfu::NewStub(
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", *port), grpc::InsecureChannelCredentials()));
    auto offer = [&](grpc::ClientContext& ctx, std::chrono::seconds wait = 30s) {
      ctx.set_deadline(std::chrono::system_clock::now() + wait);
      sfu::ReceiveOfferRequest req;
      sfu::ReceiveOfferResponse resp;
      return stub->ReceiveOffer(&ctx, req, &resp);
    };
    std::vector<std::thread> held;
    // Sized before the threads start: each writes only its own element, and the vector never
    // moves.
    std::vector<grpc::Status> heldStatus(threads - 1);
    for (int i = 0; i < threads - 1; ++i) {
      // i is captured by value, since the loop changes it while the threads run.
      held.emplace_back([&, i] {
        grpc::ClientContext ctx;
        heldStatus[i] = offer(ctx);
      });
    }
    // The extra call may go out only once all the handlers are inside, or it could find a thread
    // free and be held itself.
    EXPECT_TRUE(handlers->WaitInside(threads - 1, 30s)) << "peak " << handlers->peak();
    {
      grpc::ClientContext ctx;
      // If the call were queued instead of refused, it would end after 5 s with DEADLINE_EXCEEDED,
      // and the code check would catch that.
      grpc::Status refused = offer(ctx, 5s);  // the refusal is at once
      EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      EXPECT_EQ(refused.error_message(), "Server Threadpool Exhausted");
    }
    // Unchanged by the refused call, which never reached the handler.
    EXPECT_EQ(handlers->peak(), threads - 1);
    handlers->Release();
    // The statuses are written by these threads, so they may be read only after the joins.
    for (auto& t : held) t.join();
    for (const auto& st : heldStatus) EXPECT_TRUE(st.ok()) << st.error_message();
    // A thread whose call has been answered goes back to gRPC a moment
    // later: until then a new call may still be refused.
    grpc::Status served;
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
      // A ClientContext serves one call only, so each attempt needs a new one.
      grpc::ClientContext ctx;
      served = offer(ctx);
      // Only the exhausted answer is tried again; success or any other error leaves the loop and
      // is judged below.
      if (served.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(served.ok()) << served.error_message();
    server.Shutdown();
    serving.join();
  }
}

TEST_F(StartFixture, EmptyHostListensOnEveryInterface) {
  cfg->grpc.host = "";
  Server server(log, cfg, std::make_shared<UnimplementedSfuHandlers>());
  auto port = server.Listen();
  ASSERT_TRUE(port.ok()) << port.error().message();
  // The empty host binds to [::], and this one socket has to accept IPv4 connections as well as
  // IPv6 ones.
  for (const char* host : {"127.0.0.1", "[::1]"}) {
    auto channel = grpc::CreateChannel(fmt::format("{}:{}", host, *port), grpc::InsecureChannelCredentials());
    // Only the connection is tested: no method is called, and Serve is not running.
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) << host;
  }
  server.Shutdown();
}

}  // namespace
}  // namespace grpcserver
