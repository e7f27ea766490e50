/*
 * Answers a readiness probe by running each component's check on its own thread and merging the
 * outcomes into one status, a flag per component and a list of error texts. The Consul component
 * asks the agent to describe itself and remembers a success for a short time. A component that
 * reports itself as not initialized leaves no trace in the answer.
 */
#include "tools/pkg/healthCheck/health_check.h"

#include <map>
#include <thread>

namespace healthCheck {

const base::Error ErrComponentNotInitialized = base::Error::New("component not initialized");

nlohmann::ordered_json HCResponse::ToJSON() const {
  nlohmann::ordered_json j;
  // Insertion order is kept here, so status comes before health, while the keys inside health stay
  // in the sorted order of the plain json object.
  j["status"] = Status;
  j["health"] = nlohmann::ordered_json(Health);
  return j;
}

ConsulHealthCheckService::ConsulHealthCheckService(std::shared_ptr<consul::Consul> consul, HCStatus errorStatus,
                                                   logger::Logger log, const base::Clock* clock)
    : consul_(std::move(consul)),
      errorStatus_(std::move(errorStatus)),
      logger_(std::move(log)),
      clock_(clock != nullptr ? clock : &base::SystemClock::Instance()) {}

base::Error ConsulHealthCheckService::Check() {
  if (!consul_) return ErrComponentNotInitialized;
  {
    std::lock_guard lock(cacheMu_);
    // A success at 0 s covers probes up to but not including 10 s; the probe at 10 s asks the
    // agent again.
    if (cachedUntil_ && clock_->Now() < *cachedUntil_) return {};
  }
  // Not under the lock: a slow agent must not serialise concurrent probes.
  if (auto err = consul_->AgentSelf()) {
    logger_.Named("ConsulHealthCheck").Errorf("{}", err.message());
    return base::Error::Wrap("consul health check failed", err);
  }
  std::lock_guard lock(cacheMu_);
  // Counted from when the answer arrived, not from when the probe began. The failure path returns
  // earlier and so never extends the cache.
  cachedUntil_ = clock_->Now() + kCacheTTL;
  return {};
}

std::shared_ptr<ConsulHealthCheckService> NewConsulHealthCheckService(std::shared_ptr<consul::Consul> consul,
                                                                      HCStatus errorStatus, logger::Logger log,
                                                                      const base::Clock* clock) {
  return std::make_shared<ConsulHealthCheckService>(std::move(consul), std::move(errorStatus), std::move(log), clock);
}

ExtendedHealthCheckService::ExtendedHealthCheckService(logger::Logger log,
                                                       std::vector<std::shared_ptr<MonitoredService>> components)
    : components_(std::move(components)), logger_(std::move(log)) {
  // Tests the member, because the parameter has already been moved from.
  if (components_.empty()) logger_.Warnf("No components provided to ExtendedHealthCheckService");
}

ExtendedHealthCheckService::Answer ExtendedHealthCheckService::CheckReady() const {
  std::mutex mu;
  HCStatus status = kStatusOK;
  std::map<std::string, bool> flags;
  std::vector<std::string> errors;
  errors.reserve(components_.size());

  auto run = [&](const std::shared_ptr<MonitoredService>& c) {
    base::Error err = c->Check();
    // Returns before any shared state is touched, so the component gets neither a flag nor an
    // error text. Wrapped forms of this error match too.
    if (err.Is(ErrComponentNotInitialized)) return;
    // Taken after Check so that the checks themselves run in parallel; it guards status, flags and
    // errors. Error texts therefore appear in the order the checks finish, not in component order.
    std::lock_guard lock(mu);
    const std::string name = c->Name();
    flags[name] = true;
    if (!err) return;
    errors.push_back(fmt::format("{}: {}", name, err.message()));
    flags[name] = false;
    const HCStatus es = c->ErrorStatus();
    // WARN never lowers an earlier FAIL, so the result does not depend on which thread finishes
    // first. Any other value leaves the status alone, though the false flag and the error text
    // remain.
    if (es == kStatusWARN) {
      if (status != kStatusFAIL) status = kStatusWARN;
    } else if (es == kStatusFAIL) {
      status = kStatusFAIL;
    }
  };

  std::vector<std::thread> tasks;
  tasks.reserve(components_.size());
  for (const auto& c : components_) {
    // Null entries are skipped. Passing a reference is sound because components_ outlives the
    // threads, which are joined below.
    if (c) tasks.emplace_back(run, std::cref(c));
  }
  // Must come before the results are read without the lock and before the locals captured by the
  // lambda go away. The probe takes as long as its slowest check.
  for (auto& t : tasks) t.join();

  Answer a;
  a.body.Status = status;
  a.body.Health = nlohmann::json::object();
  a.body.Health["errors"] = errors;
  for (const auto& [name, ok] : flags) a.body.Health[name] = ok;
  // WARN still answers 200, so a degraded component is visible in the body without failing the
  // probe.
  a.httpStatus = status == kStatusFAIL ? 504 : 200;
  return a;
}

std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::Logger log, std::vector<std::shared_ptr<MonitoredService>> components) {
  return std::make_shared<ExtendedHealthCheckService>(std::move(log), std::move(components));
}

}  // namespace healthCheck
