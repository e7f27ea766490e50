#pragma once

// Readiness: every monitored component is checked in parallel on each probe,
// and the answer carries an overall status, one flag per component and the
// error texts of those that failed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "tools/pkg/consul/consul.h"

namespace healthCheck {

using HCStatus = std::string;
inline const HCStatus kStatusOK = "OK";
inline const HCStatus kStatusWARN = "WARN";
inline const HCStatus kStatusFAIL = "FAIL";

using ComponentName = std::string;

// Returned by a component that is not set up; it is left out of the answer.
extern const base::Error ErrComponentNotInitialized;

class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  // No error means healthy. Called from several threads at once.
  virtual base::Error Check() = 0;
  // The status a failure of this component imposes on the answer.
  virtual HCStatus ErrorStatus() const = 0;
  virtual ComponentName Name() const = 0;
};

struct HCResponse {
  HCStatus Status;
  // "errors" and one flag per component; keys in byte order.
  nlohmann::json Health;

  // {"status": ..., "health": {...}}
  nlohmann::ordered_json ToJSON() const;
};

// The Consul agent as a component. A successful check is remembered for 10 s so
// that frequent probes do not each query the agent; failures are not.
class ConsulHealthCheckService final : public MonitoredService {
 public:
  static constexpr base::Duration kCacheTTL = std::chrono::seconds(10);

  // consul may be null (Consul disabled); clock, when given, must outlive this.
  ConsulHealthCheckService(std::shared_ptr<consul::Consul> consul, HCStatus errorStatus, logger::Logger log,
                           const base::Clock* clock = nullptr);

  base::Error Check() override;
  HCStatus ErrorStatus() const override { return errorStatus_; }
  ComponentName Name() const override { return "Consul"; }

 private:
  std::shared_ptr<consul::Consul> consul_;
  HCStatus errorStatus_;
  logger::Logger logger_;
  const base::Clock* clock_;
  std::mutex cacheMu_;
  std::optional<base::TimePoint> cachedUntil_;  // the "consul" entry
};

std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(std::shared_ptr<consul::Consul> consul,
                                                                      HCStatus errorStatus, logger::Logger log,
                                                                      const base::Clock* clock = nullptr);

class ExtendedHealthCheckService {
 public:
  struct Answer {
    int httpStatus = 200;  // 504 when the status is "FAIL"
    HCResponse body;
  };

  ExtendedHealthCheckService(logger::Logger log, std::vector<std::shared_ptr<MonitoredService>> components);

  // Runs every component's check, one thread each, and builds the answer.
  Answer CheckReady() const;

 private:
  std::vector<std::shared_ptr<MonitoredService>> components_;
  logger::Logger logger_;
};

std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::Logger log, std::vector<std::shared_ptr<MonitoredService>> components);

}  // namespace healthCheck
