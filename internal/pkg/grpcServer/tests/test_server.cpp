// The real control server with stand-in handlers, for the grpcio client test.
//
//   test_server [--unimplemented] [--timeout-ms N] [--tls CERT KEY]
//
// Prints "PORT <n>" once it listens and serves until its standard input closes.
// The stand-ins answer every method from the request, and a few request values
// steer them: EventID "block" waits until StopEvent{EventID "release"}, EventID
// "panic" throws, and GetUserDetailInfo{UserSession "effects" | "metrics"}
// reports what the handlers did or the metrics exposition.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/grpcServer/server.h"
#include "internal/pkg/metrics/metrics.h"

namespace {

using grpcserver::CallContext;

// A one-way latch: open_ goes from false to true and nothing sets it back. One release therefore
// frees the handlers waiting now and lets later "block" calls pass straight through.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping and after each wake-up, so an Open that came first
    // is not missed and a spurious wake-up does not let a handler through.
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    {
      // The flag changes under mu_ so that a waiter cannot find it false and then go to sleep
      // after the notification has already passed.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An append-only log that handlers on different threads write to and GetUserDetailInfo reads.
// Entries stand in the order the threads took the lock, which need not be the order the calls
// arrived in.
class Effects {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(what));
  }
  // Builds a copy under the lock, so the caller can use it while handlers keep adding. Each entry
  // ends in a newline: two entries a and b give "a\nb\n", and an empty log gives an empty string.
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& e : list_) out += e + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

// Handlers that mostly pass through Steer first and then fill the response from the request, so a
// call that throws leaves its response unfilled. Calls may overlap; the only state they share is
// the gate and the log, and both lock for themselves.
class SeamHandlers final : public grpcserver::SfuHandlers {
 public:
  explicit SeamHandlers(Gate& gate) : gate_(gate) {}

  grpc::Status StartEvent(const CallContext& ctx, const sfu::StartEventRequest& req,
                          sfu::StartEventResponse*) override {
    Steer(ctx, req.eventid());
    return grpc::Status::OK;
  }
  grpc::Status ReceiveOffer(const CallContext& ctx, const sfu::ReceiveOfferRequest& req,
                            sfu::ReceiveOfferResponse* resp) override {
    Steer(ctx, req.eventid());
    resp->set_sdp("answer:" + req.sdp());
    resp->set_sfuid("sfu-1");
    resp->set_audiohubid("hub-1");
    *resp->mutable_addedtransceivers() = req.transceivers();
    return grpc::Status::OK;
  }
  grpc::Status StopEvent(const CallContext& ctx, const sfu::StopEventRequest& req, sfu::StopEventResponse*) override {
    // The gate opens before this call is logged, so the "late" entry of a freed handler may land
    // before or after the "call" entry of the release itself.
    if (req.eventid() == "release") gate_.Open();
    Steer(ctx, req.eventid());
    return grpc::Status::OK;
  }
  grpc::Status ConnectToAnotherSFU(const CallContext& ctx, const sfu::ConnectToAnotherSFURequest& req,
                                   sfu::ConnectToAnotherSFUResponse* resp) override {
    Steer(ctx, req.eventid());
    resp->set_sdpanswer("answer:" + req.sdpoffer());
    return grpc::Status::OK;
  }
  grpc::Status ChangeTileMode(const CallContext& ctx, const sfu::ChangeTileModeRequest& req,
                              sfu::ChangeTileModeResponse* resp) override {
    Steer(ctx, req.eventid());
    resp->mutable_sidepanelparams()->set_lastvadsessionid(req.sessionid());
    return grpc::Status::OK;
  }
  grpc::Status ChangeTileModeForUsers(const CallContext& ctx, const sfu::ChangeTileModeForUsersRequest& req,
                                      sfu::ChangeTileModeForUsersResponse* resp) override {
    Steer(ctx, req.eventid());
    *resp->mutable_changedsessionids() = req.sessionids();
    return grpc::Status::OK;
  }
  grpc::Status GetUserDetailInfo(const CallContext& ctx, const sfu::GetUserDetailInfoRequest& req,
                                 sfu::GetUserDetailInfoResponse* resp) override {
    // The two report requests skip Steer, so reading the log does not add an entry to it and a
    // test can compare the text exactly. Both reports travel in the audio codec field, simply as a
    // string to carry them.
    if (req.usersession() == "effects") {
      resp->set_audiocodecincoming(effects_.Text());
    } else if (req.usersession() == "metrics") {
      resp->set_audiocodecincoming(metrics::Exposition());
    } else {
      Steer(ctx, req.eventid());
      resp->set_audiocodecincoming(req.eventid());
      resp->set_screensharingrttincoming(req.usersession());
    }
    return grpc::Status::OK;
  }

  // The rest only record that they ran.
#define SEAM_PLAIN(method, Req, Resp)                                       \
  grpc::Status method(const CallContext& ctx, const Req&, Resp*) override { \
    Steer(ctx, "");                                                         \
    return grpc::Status::OK;                                                \
  }
  // The macro leaves the request unnamed, so nothing in it can steer these methods, and the
  // response goes back as it came in.
  SEAM_PLAIN(AudioHubRestarted, sfu::AudioHubRestartedRequest, sfu::AudioHubRestartedResponse)
  SEAM_PLAIN(ChangeMicState, sfu::ChangeMicStateRequest, sfu::ChangeMicStateResponse)
  SEAM_PLAIN(ChangeNoiseSuppressionState, sfu::ChangeNoiseSuppressionStateRequest,
             sfu::ChangeNoiseSuppressionStateResponse)
  SEAM_PLAIN(ChangeVideoState, sfu::ChangeVideoStateRequest, sfu::ChangeVideoStateResponse)
  SEAM_PLAIN(ChangeContentState, sfu::ChangeContentStateRequest, sfu::ChangeContentStateResponse)
  SEAM_PLAIN(GetVideoFromUser, sfu::GetVideoFromUserRequest, sfu::GetVideoFromUserResponse)
  SEAM_PLAIN(GetContentFromUser, sfu::GetContentFromUserRequest, sfu::GetContentFromUserResponse)
  SEAM_PLAIN(StopVideoFromUser, sfu::StopVideoFromUserRequest, sfu::StopVideoFromUserResponse)
  SEAM_PLAIN(StopUser, sfu::StopUserRequest, sfu::StopUserResponse)
  SEAM_PLAIN(StopRemoteUser, sfu::StopRemoteUserRequest, sfu::StopRemoteUserResponse)
  SEAM_PLAIN(SetEventLive, sfu::SetEventLiveRequest, sfu::SetEventLiveResponse)
  SEAM_PLAIN(HealthCheckSFU, sfu::HealthCheckRequest, sfu::HealthCheckResponse)
  SEAM_PLAIN(AddIceCandidates, sfu::AddIceCandidatesRequest, sfu::AddIceCandidatesResponse)
  SEAM_PLAIN(ChangeConferenceState, sfu::ChangeConferenceStateRequest, sfu::ChangeConferenceStateResponse)
  SEAM_PLAIN(ChangeVideoQuality, sfu::ChangeVideoQualityRequest, google::protobuf::Empty)
  SEAM_PLAIN(ChangeScreenSharingQuality, sfu::ChangeScreenSharingQualityRequest, google::protobuf::Empty)
  SEAM_PLAIN(ChangeInputClientVideoQuality, sfu::ChangeInputClientVideoQualityRequest, google::protobuf::Empty)
#undef SEAM_PLAIN

 private:
  // Decides what a call does before its handler answers. "panic" throws before anything is logged,
  // so it leaves no entry. "block" logs only after the gate opens, and with "late" instead of
  // "call", so a test can tell that a handler ran on to its end after waiting. With the default
  // timeout of 300 ms, a "block" call released after one second adds its entry only then. ctx is
  // read after the wait, so it has to stay valid until the handler returns, not just until the
  // deadline.
  void Steer(const CallContext& ctx, const std::string& event_id) {
    if (event_id == "panic") throw std::runtime_error("boom " + ctx.full_method());
    if (event_id == "block") {
      gate_.Wait();
      effects_.Add("late " + ctx.full_method());
      return;
    }
    effects_.Add("call " + ctx.full_method());
  }

  // Owned by main and opened from there too, so it must outlive the handlers.
  Gate& gate_;
  Effects effects_;
};

}  // namespace

// Exits with 2 for a bad argument, 1 when setup or serving fails and 0 after a normal shutdown.
int main(int argc, char** argv) {
  bool unimplemented = false;
  int timeout_ms = 300;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--unimplemented") {
      // Swaps in the UnimplementedSfuHandlers base in place of the steered ones; the gate then has
      // no waiters.
      unimplemented = true;
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::stoi(argv[++i]);
    } else if (a == "--tls" && i + 2 < argc) {
      // Takes two values and moves i past both. When a flag lacks its values, the bounds check
      // fails and it ends up in the unknown-argument branch: "--tls CERT" alone exits with 2.
      cert = argv[++i];
      key = argv[++i];
    } else {
      std::cerr << "unknown argument " << a << "\n";
      return 2;
    }
  }

  // An Error tests true when it holds a failure.
  if (auto err = metrics::RegisterMetrics()) {
    std::cerr << err.message() << "\n";
    return 1;
  }
  logger::Config log_cfg;
  log_cfg.Encoding = "json";
  log_cfg.Level = "debug";
  auto log = logger::NewLogger(log_cfg);
  if (!log.ok()) {
    std::cerr << log.error().message() << "\n";
    return 1;
  }

  auto cfg = std::make_shared<configs::Config>();
  cfg->grpc.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so test runs can go side by side. Listen returns the
  // port actually bound, which is the one printed below.
  cfg->grpc.port = 0;
  cfg->grpc.maxConcurrentStreams = 0;
  cfg->grpc.defaultServerTimeout = std::chrono::milliseconds(timeout_ms);
  auto tls = std::make_shared<configs::ServerTLS>();
  // TLS is on exactly when --tls was given a non-empty certificate path; the settings object is
  // set either way.
  tls->isEnabled = !cert.empty();
  tls->certFile = cert;
  tls->keyFile = key;
  cfg->grpc.tls = tls;

  // Declared before the handlers and the server so that it is destroyed after them.
  Gate gate;
  std::shared_ptr<grpcserver::SfuHandlers> handlers;
  if (unimplemented) {
    handlers = std::make_shared<grpcserver::UnimplementedSfuHandlers>();
  } else {
    handlers = std::make_shared<SeamHandlers>(gate);
  }
  auto server = grpcserver::NewServer(*log, cfg, handlers, grpcserver::ServerOptions{.workers = 4, .queue = 16});
  auto port = server->Listen();
  if (!port.ok()) {
    std::cerr << port.error().message() << "\n";
    return 1;
  }
  std::printf("PORT %d\n", *port);
  // Standard output is block-buffered when it is a pipe, so without the flush the client could
  // wait for the port line forever.
  std::fflush(stdout);

  // Serve occupies the main thread, so a second one watches standard input. Lines that arrive are
  // dropped; only the end of input matters.
  std::thread stdin_watch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    gate.Open();  // no handler stays blocked past the end
    server->Shutdown();
  });
  base::Error err = server->Serve();
  // The watcher uses server and gate by reference, so it has to finish before either goes away. It
  // ends only at the end of input, so the process stays up until then even if Serve returns early.
  stdin_watch.join();
  server.reset();
  return err ? 1 : 0;
}
