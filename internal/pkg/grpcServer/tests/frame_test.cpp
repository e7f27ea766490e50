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

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

class Latch {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  // False when the latch did not open within limit, so a test fails instead
  // of hanging.
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

base::TimePoint NoCallerDeadline() { return base::TimePoint::max(); }

struct DeadlineFixture : ::testing::Test {
  std::ostringstream out;
  logger::Logger log = logger::Logger::ForTest(out);
  UnaryServerInfo info{"/sfu.Sfu/StartEvent"};
};

TEST_F(DeadlineFixture, HandlerWorksOnItsOwnCopiesAndItsResultIsReturned) {
  WorkerPool pool(2, 4);
  DeadlineInterceptor deadline(log, 5s, pool);
  sfu::ReceiveOfferRequest req;
  req.set_sdp("offer");
  sfu::ReceiveOfferResponse resp;
  const google::protobuf::Message* seen = nullptr;
  grpc::Status st =
      deadline.Intercept(NoCallerDeadline(), info, req, &resp,
                         [&](const CallContext& ctx, const google::protobuf::Message& r, google::protobuf::Message* o) {
                           seen = &r;
                           EXPECT_EQ(ctx.full_method(), "/sfu.Sfu/StartEvent");
                           EXPECT_FALSE(ctx.Abandoned());
                           static_cast<sfu::ReceiveOfferResponse*>(o)->set_sdp(
                               "answer:" + static_cast<const sfu::ReceiveOfferRequest&>(r).sdp());
                           return grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist");
                         });
  EXPECT_NE(seen, &req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "event not exist");
  EXPECT_EQ(resp.sdp(), "answer:offer");
}

TEST_F(DeadlineFixture, LateResultIsDiscardedButTheHandlerFinishes) {
  WorkerPool pool(1, 4);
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
                           release.Wait();
                           static_cast<sfu::ReceiveOfferResponse*>(o)->set_sdp("late");
                           saw_abandoned = ctx.Abandoned();
                           finished.Open();
                           return grpc::Status::OK;
                         });
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "timeout of request");
  release.Open();
  ASSERT_TRUE(finished.WaitFor(30s)) << "the handler never ran";
  EXPECT_TRUE(saw_abandoned);
  EXPECT_EQ(resp.sdp(), "");
  EXPECT_NE(out.str().find("timeout of request"), std::string::npos);
  EXPECT_NE(out.str().find("\"full-method\":\"/sfu.Sfu/StartEvent\""), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("EventID: \\\"ev\\\""), std::string::npos) << out.str();
}

TEST_F(DeadlineFixture, EarlierCallerDeadlineWins) {
  WorkerPool pool(1, 4);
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
  Latch release;
  {
    WorkerPool pool(1, 4);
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
    release.Open();
  }  // the pool drains its queue before it goes
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(DeadlineFixture, FullPoolRefusesInsteadOfQueueingWithoutBound) {
  WorkerPool pool(1, 0);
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
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_FALSE(ran);
}

TEST(PanicGuard, ExceptionBecomesInternalLineAndCount) {
  struct Case {
    std::string method;
    std::function<void()> fault;
    std::string panic;
  };
  const Case cases[] = {
      {"/sfu.Sfu/StopUser", [] { throw std::runtime_error("nil map"); }, "nil map"},
      {"/sfu.Sfu/StopEvent", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::ostringstream out;
    auto log = logger::Logger::ForTest(out);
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
  const std::pair<uint32_t, int> cases[] = {{0, INT_MAX}, {1, 1}, {100, 100}, {4294967295u, INT_MAX}};
  for (auto [configured, arg] : cases) EXPECT_EQ(MaxConcurrentStreamsArg(configured), arg) << configured;
}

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
    out.str("");
    Server server(log, cfg, std::make_shared<UnimplementedSfuHandlers>());
    base::Error err = server.Start();
    ASSERT_TRUE(err) << cert;
    EXPECT_NE(out.str().find("cannot load TLS credentials: "), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("Start serve GRPC"), std::string::npos);
  }
}

TEST_F(StartFixture, PortInUseIsAnError) {
  Server first(log, cfg, std::make_shared<UnimplementedSfuHandlers>());
  auto port = first.Listen();
  ASSERT_TRUE(port.ok()) << port.error().message();
  EXPECT_NE(out.str().find("Start serve GRPC at 127.0.0.1:0"), std::string::npos) << out.str();
  auto taken = std::make_shared<configs::Config>(*cfg);
  taken->grpc.port = *port;
  Server second(log, taken, std::make_shared<UnimplementedSfuHandlers>());
  base::Error err = second.Start();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(fmt::format("127.0.0.1:{}", *port)), std::string::npos) << err.message();
  first.Shutdown();
}

}  // namespace
}  // namespace grpcserver
