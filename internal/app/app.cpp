#include "internal/app/app.h"

#include <fmt/format.h>

#include "internal/app/shutdown.h"

namespace app {

App::App(configs::Config config) : config_(std::move(config)) {}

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
  return {};
}

base::Error App::Start() {
  if (auto err = initLogger()) {
    return base::Errorf("app - Run - can't start logger: {}", err.message());
  }

  // Nothing after this point changes the record: share it read-only.
  shared_ = configs::Freeze(std::move(config_));

  // Until conference control owns the shutdown, the watcher only records the
  // signal and ends the process.
  logger::Logger log = *logger_;
  StartShutdownWatcher([log](int, const char* name) {
    log.Infof("SFU graceful down, sig = {}", name);
    log.Sync();
  });

  return {};
}

}  // namespace app
