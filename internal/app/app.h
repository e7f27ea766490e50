#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "logger/logger.h"
#include "pkg/base/error.h"
#include "internal/pkg/grpcServer/server.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/sfu/production.h"
#include "tools/pkg/consul/consul.h"
#include "tools/pkg/s3/s3.h"

namespace app {

// Start-up lines that may come before the logger exists (the profiling server
// binds on its own thread before the logger is built): kept until the logger
// is set, then written in the order they came. Safe from any thread.
class StartupLog {
 public:
  using Line = std::function<void(const logger::Logger&)>;
  // Writes line now when the logger is set, else once it is.
  void Write(Line line);
  void SetLogger(const logger::Logger& log);

 private:
  std::mutex mu_;
  std::optional<logger::Logger> log_;
  std::vector<Line> pending_;
};

// The line of a bound listener: "Start serve HTTP at 127.0.0.1:8080" with the
// port it bound, which differs from the configured one when that is 0.
void LogListening(const logger::Logger& log, std::string_view server, const std::string& host, int port);

// App brings the service up step by step. The entry point creates it with the
// loaded configuration; Start fills the rest. Every reference it hands out lives
// for the whole process.
class App {
 public:
  explicit App(configs::Config config);
  // Takes the process's trimmer back, so that the runtime goes with the app.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns only when start-up fails, when the gRPC serving loop ends, or at
  // once when gRPC is disabled.
  base::Error Start();

  // The shared configuration, available once start-up has recorded what it
  // learns about this host (after the Consul step).
  std::shared_ptr<const configs::Config> config() const { return shared_; }
  const std::optional<logger::Logger>& logger() const { return logger_; }
  // Absent when consul.enabled is false.
  std::shared_ptr<consul::Consul> consul() const { return cnsul_; }
  // Absent when the s3 section is disabled.
  std::shared_ptr<s3::Client> s3() const { return s3_; }
  // Where start-up lines go that may come before the logger exists.
  std::shared_ptr<StartupLog> startupLog() const { return startupLog_; }

 private:
  base::Error initLogger();
  // What the operator should see first: the ignored keys of the file and
  // which optional services are on.
  void logConfiguration() const;
  // Records the announced address into the configuration, then registers.
  base::Error initConsul();
  // Creates the object-storage client and, when dumps go to object storage,
  // checks that their bucket exists.
  base::Error initS3();
  // Serves the HTTP interface in the background; the end of serving is fatal.
  base::Error initHttpServer();
  // Ended events and sessions, and refused large requests, give the
  // allocator's free memory back from here on; each trim is counted and
  // logged at debug level.
  void initMemoryTrims();
  // Serves the control service in the calling thread.
  base::Error initGrpcServer();

  // Written only by Start, before the frozen record is handed out.
  configs::Config config_;
  std::shared_ptr<const configs::Config> shared_;
  std::optional<logger::Logger> logger_;
  std::shared_ptr<consul::Consul> cnsul_;
  std::shared_ptr<s3::Client> s3_;
  std::shared_ptr<grpcclients::MediaControllerGrpcClient> mediaController_;
  grpcserver::ServerOptions grpcOptions_;
  std::unique_ptr<grpcserver::Server> grpcServer_;
  sfu::ProcessSFU sfu_;
  std::shared_ptr<StartupLog> startupLog_ = std::make_shared<StartupLog>();

  // The registry as the shutdown watcher sees it: empty until it is created.
  class RegistrySlot {
   public:
    void Set(std::shared_ptr<sfu::SFU> r) {
      std::lock_guard lock(mu_);
      registry_ = std::move(r);
    }
    std::shared_ptr<sfu::SFU> Get() {
      std::lock_guard lock(mu_);
      return registry_;
    }

   private:
    std::mutex mu_;
    std::shared_ptr<sfu::SFU> registry_;
  };
  std::shared_ptr<RegistrySlot> registrySlot_ = std::make_shared<RegistrySlot>();
};

// How long shutdown waits for open dumps to be written out and their uploads
// completed before the process exits.
inline constexpr std::chrono::seconds kDumpsShutdownWait{10};

// The logger settings taken from the configuration.
logger::Config LoggerConfigFrom(const configs::Config& cfg);

}  // namespace app
