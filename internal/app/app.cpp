/*
 * Brings the service up in a fixed order and stops at the first step that fails. The configuration
 * stays mutable until the optional Consul step has added the announced address; it is then frozen
 * and shared by the later steps. The shutdown watcher starts right after the freeze, so a signal
 * during the remaining steps still deregisters the instance, and it reaches the registry through a
 * slot filled later. The gRPC server comes last because it serves in the calling thread.
 */
#include "internal/app/app.h"

#include <fmt/format.h>

#include <cstdlib>

#include "internal/app/consul_registration.h"
#include "internal/app/library_logs.h"
#include "internal/app/shutdown.h"
#include "internal/pkg/grpcServer/handlers.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/router/router.h"
#include "internal/pkg/router/server.h"
#include "pkg/tdump/activity.h"
#include "configs/dump_kinds.h"
#include "tools/pkg/net/net.h"

namespace app {

void StartupLog::Write(Line line) {
  std::lock_guard lock(mu_);
  if (log_) {
    // The callback runs with the mutex held, so it must not call back into this object.
    line(*log_);
  } else {
    pending_.push_back(std::move(line));
  }
}

void StartupLog::SetLogger(const logger::Logger& log) {
  std::lock_guard lock(mu_);
  log_ = log;
  // Replayed under the lock: a thread calling Write meanwhile waits, and its line lands after the
  // pending ones.
  for (const auto& line : pending_) line(*log_);
  pending_.clear();
}

void LogListening(const logger::Logger& log, std::string_view server, const std::string& host, int port) {
  log.Infow(fmt::format("Start serve {} at {}", server, router::JoinHostPort(host, port)), "port", port);
}

App::App(configs::Config config) : config_(std::move(config)) {}

App::~App() {
  // The trimmer is set once the SFU has been built, so an app that failed earlier leaves the
  // process-wide one alone.
  if (sfu_.trimmer) base::SetProcessTrimmer(nullptr);
}

logger::Config LoggerConfigFrom(const configs::Config& cfg) {
  logger::Config lc;
  lc.NodeID = cfg.serviceNodeID;
  lc.ServiceName = cfg.log.applicationName;
  lc.ServiceVersion = cfg.serviceVersion;
  lc.Level = cfg.log.level;
  lc.Encoding = cfg.log.encoding;
  lc.Development = cfg.log.development;
  lc.DisableCaller = cfg.log.disableCaller;
  lc.DisableStacktrace = cfg.log.disableStacktrace;
  lc.WriteToFileConfig.IsEnabled = cfg.log.writetofile.writeToFileIsEnabled;
  lc.WriteToFileConfig.Path = cfg.log.writetofile.writeToFilePath;
  lc.RequestIDFieldName = cfg.log.requestIdFieldName;
  return lc;
}

base::Error App::initLogger() {
  auto built = logger::NewLogger(LoggerConfigFrom(config_));
  if (!built.ok()) return built.error();
  logger_ = std::move(built).value();
  RouteLibraryLogs(*logger_);
  return {};
}

// Reads config_, so it has to run before Start moves that record into the frozen copy.
void App::logConfiguration() const {
  for (const auto& key : config_.unknownKeys) {
    logger_->Warnw("unknown configuration key is ignored", "key", key.path, "line", key.line);
  }
  logger_->Infow("optional services", "consul", config_.consul.enabled, "s3", config_.s3.enabled, "dumps",
                 config_.dumps.enabled);
}

base::Error App::initConsul() {
  auto addr = net::NetAddrOfInterface(config_.consul.serviceIface);
  if (!addr.ok()) return addr.error();
  // Must precede the building of the registration, which uses this address both for the service
  // and for its check URL.
  config_.consul.addressFromServiceIface = *addr;

  consul::Settings settings;
  settings.Address = config_.consul.agentHTTPAddr;
  settings.Token = config_.consul.token;
  settings.SkipTLSVerify = false;
  settings.AllowScrapeAllDataCenters = false;
  auto client = consul::NewConsul(settings, logger_->Named("ConsulService"));
  if (!client.ok()) return client.error();
  cnsul_ = *client;

  auto registration = ConsulRegistration(config_, base::SystemClock::Instance().WallNow());
  return cnsul_->RegisterAndRemoveDuplicates(registration, config_.consul.reRegisterTime);
}

base::Error App::initS3() {
  s3::Options options;
  // Uses shared_ because config_ has already been moved from when this step runs.
  options.endpoint = shared_->s3.apiUrl;
  options.accessKey = shared_->s3.accessKey;
  options.secretKey = shared_->s3.secretKey;
  options.useSSL = shared_->s3.useSsl;
  options.insecureSkipVerify = shared_->s3.insecureSkipVerify;
  options.region = "dc1";
  auto client = s3::Client::New(std::move(options));
  if (!client.ok()) return base::Error::Wrap("create object storage client", client.error());
  s3_ = *client;

  const auto& dumps = shared_->dumps;
  // The bucket is looked up just when dumps will be written to it. With dumps off, or in another
  // write mode, the client is created without this query.
  if (dumps.enabled && dumps.writeMode == tdump::WriteModeName(tdump::WriteMode::kS3)) {
    auto exists = s3_->BucketExists(dumps.s3Bucket);
    if (!exists.ok()) return base::Error::Wrap("check dump bucket exists", exists.error());
    // A missing bucket stops start-up here instead of surfacing at the first upload.
    if (!*exists) return base::Errorf("dump bucket {} does not exists", dumps.s3Bucket);
  }
  return {};
}

base::Error App::initHttpServer() {
  auto built = router::NewRouter(*logger_, shared_, cnsul_);
  if (!built.ok()) return built.error();
  std::optional<router::TLSFiles> tls;
  if (shared_->http.tls && shared_->http.tls->isEnabled) {
    tls = router::TLSFiles{shared_->http.tls->certFile, shared_->http.tls->keyFile};
  }
  // The callbacks hold their own copy of the logger, so they don't depend on this object while
  // serving goes on in the background.
  logger::Logger log = *logger_;
  router::ServeInBackground(
      *built, shared_->http.host, static_cast<int>(shared_->http.port), std::move(tls),
      [log](const base::Error& err) { log.Fatalf("{}", err.message()); },
      [log](const std::string& host, int port) { LogListening(log, "HTTP", host, port); });
  return {};
}

base::Error App::Start() {
  // Checked before anything starts, so that a bad value leaves nothing
  // registered or listening.
  auto grpcThreads = grpcserver::GrpcThreadsFromEnv(std::getenv(grpcserver::kGrpcThreadsEnv));
  if (!grpcThreads.ok()) return base::Errorf("app - Run - can't init grpc server: {}", grpcThreads.error().message());
  grpcOptions_.grpcThreads = *grpcThreads;

  if (auto err = initLogger()) {
    return base::Errorf("app - Run - can't start logger: {}", err.message());
  }
  // Writes the lines held back so far, ahead of the configuration lines below.
  startupLog_->SetLogger(*logger_);
  logConfiguration();

  if (config_.consul.enabled) {
    if (auto err = initConsul()) {
      return base::Errorf("app - Run - can't init consul: {}", err.message());
    }
    logger_->Infow("", "consul-service-instance", "registered");
  }

  // Nothing after this point changes the record: share it read-only.
  shared_ = configs::Freeze(std::move(config_));

  // The watcher deregisters this instance from Consul, stops every event of
  // the registry (once it exists) and ends the process.
  logger::Logger log = *logger_;
  // Copies are captured instead of this, since the watcher runs on a detached thread that nobody
  // joins.
  std::shared_ptr<consul::Consul> cnsul = cnsul_;
  std::shared_ptr<const configs::Config> cfg = shared_;
  std::shared_ptr<RegistrySlot> slot = registrySlot_;
  StartShutdownWatcher([log, cnsul, cfg, slot](int, const char* name) {
    std::function<void()> deregister;
    // Stays empty when Consul is disabled. The reference captures are valid because the callback's
    // own frame outlives the GracefulDown call.
    if (cnsul) deregister = [&] { DeregisterInstance(*cnsul, *cfg, log); };
    // The temporary shared pointer from Get lives until the full expression ends, which keeps the
    // registry alive throughout the call. The raw pointer is null if the signal came before the
    // registry was created.
    sfu::GracefulDown(log, name, deregister, slot->Get().get());
    // The last buffers of closed dumps and their uploads are still being
    // written out; exiting now would lose them.
    if (cfg->dumps.enabled && !tdump::WaitForDumps(kDumpsShutdownWait)) {
      log.Warnf("dumps still open after {}s, exiting without them", kDumpsShutdownWait.count());
    }
    // Flushed here because the watcher ends the process with _exit as soon as this callback
    // returns.
    log.Sync();
  });

  // Has to come before the SFU is built, which receives the client; with s3 disabled it receives a
  // null pointer.
  if (shared_->s3.enabled) {
    if (auto err = initS3()) {
      return base::Errorf("app - Run - can't init s3: {}", err.message());
    }
  }

  auto mc = grpcclients::NewMediaControllerGrpcClient(*shared_, *logger_);
  if (!mc.ok()) {
    return base::Errorf("app - Run - can't init media controller grpc client: {}", mc.error().message());
  }
  mediaController_ = std::shared_ptr<grpcclients::MediaControllerGrpcClient>(std::move(mc).value());

  sfu_ = sfu::NewSFU(*logger_, shared_, mediaController_, s3_);
  // From here on a shutdown signal also finds the registry and can stop its events.
  registrySlot_->Set(sfu_.registry);
  initMemoryTrims();

  if (shared_->http.isEnabled) {
    if (auto err = initHttpServer()) {
      return base::Errorf("app - Run - can't init http server: {}", err.message());
    }
  }

  if (shared_->grpc.isEnabled) {
    if (auto err = initGrpcServer()) {
      return base::Errorf("app - Run - can't init grpc server: {}", err.message());
    }
  }
  return {};
}

void App::initMemoryTrims() {
  logger::Logger log = logger_->Named("memory");
  // The observer is attached before the trimmer is made available process-wide, so trims requested
  // through the process are reported from the first one. The duration is converted to fractional
  // milliseconds: 1500 microseconds are logged as 1.5.
  sfu_.trimmer->SetObserver([log](const base::TrimReport& r) {
    metrics::AddMemoryTrim(r.Released());
    log.Debugw("allocator trimmed", "released", r.Released(), "resident", r.residentAfter, "tookMs",
               std::chrono::duration<double, std::milli>(r.took).count());
  });
  base::SetProcessTrimmer(sfu_.trimmer);
}

base::Error App::initGrpcServer() {
  // Kept in a member so that the server outlives this call, and given the same registry that the
  // shutdown watcher stops.
  grpcServer_ =
      grpcserver::NewServer(*logger_, shared_, std::make_shared<grpcserver::Handlers>(*logger_, shared_, sfu_.registry),
                            grpcOptions_);
  return grpcServer_->Start();
}

}  // namespace app
