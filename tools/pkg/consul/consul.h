#pragma once

// A client of the Consul agent's HTTP API: service registration through the
// agent, catalog listings and deregistration, health entries, the datacenter
// list and the agent's self description. The ACL token travels only in the
// X-Consul-Token header; it never appears in a URL, an error or a log line.
//
// Every method may be called from any thread.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "logger/plain.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"

namespace consul {

struct Settings {
  // "host:port", "http://host:port", "https://host:port" or "unix:///path";
  // empty is the local agent, 127.0.0.1:8500.
  std::string Address;
  std::string Token;
  std::string DataCenter;  // not used by the operations below
  bool SkipTLSVerify = false;
  bool AllowScrapeAllDataCenters = false;
  base::Duration DatacenterListUpdateInterval{0};
  // Bound of every request to the agent; a request that takes longer fails, so
  // that a hung agent cannot hold the caller (readiness probes, shutdown).
  base::Duration RequestTimeout = std::chrono::seconds(5);
};

struct Service {
  std::string ID;
  std::string Name;
  int64_t Port = 0;
  std::string Address;
  std::string Node;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Meta;
  std::string DataCenter;
};

struct CatalogService : Service {
  std::string Health;  // status of the instance's service check; empty when none
};

// The health check registered with the service. Durations are Consul's text
// form ("1s", "1m").
struct HKSettings {
  std::string Name;
  std::string HTTP;
  std::string TCP;
  std::string Timeout;
  std::string Interval;
  std::string DeregisterAfter;
  bool SkipTLSVerify = false;
  std::string Status;
};

struct ServiceSettings {
  consul::Service Service;
  HKSettings HealthCheck;
};

struct QueryOptions {
  std::string Datacenter;
  std::string Filter;
};

class Consul {
 public:
  // clock (wall time of the datacenter list) and plain (registration messages)
  // default to the system clock and standard error; clock must outlive this.
  Consul(Settings settings, logger::Logger log, logger::plain::TextLogger plain = logger::plain::TextLogger(),
         const base::Clock* clock = nullptr);
  ~Consul();
  Consul(const Consul&) = delete;
  Consul& operator=(const Consul&) = delete;

  const Settings& Config() const { return settings_; }

  // Checks the agent address; the client is usable afterwards.
  base::Error Connect();

  // Agent service registration with the one check, existing checks replaced.
  base::Error RegisterService(const ServiceSettings& settings);

  // One sync step now (its error is returned); then, when interval > 0, a sync
  // step after every interval until StopReRegistration.
  base::Error RegisterAndRemoveDuplicates(const ServiceSettings& settings, base::Duration interval);
  // Ends the periodic sync; waits for a step in progress so that nothing
  // registers after it returns. Safe to call more than once.
  void StopReRegistration();

  base::Result<bool> IsExists(std::string_view name, std::string_view id);
  base::Result<std::vector<CatalogService>> GetService(std::string_view name, std::string_view tag,
                                                       const QueryOptions* options);
  base::Error DeregisterService(std::string_view node, std::string_view id);
  base::Result<std::string> GetValidCheck(std::string_view name, std::string_view id);
  base::Result<std::vector<std::string>> AvailableDataCenters();
  // The agent's own description (/v1/agent/self); no error means it answers.
  base::Error AgentSelf();

  struct Response {
    long status = 0;
    std::string body;
  };

 private:
  base::Result<Response> Do(std::string_view method, const std::string& path,
                            const std::vector<std::pair<std::string, std::string>>& query,
                            const std::string* body);
  base::Result<std::string> Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query);
  base::Result<std::vector<CatalogService>> CatalogEntries(std::string_view name, std::string_view tag,
                                                           const QueryOptions& options);
  base::Error SyncStep(const ServiceSettings& settings);
  // Runs query once per datacenter, or once with the given options when not
  // scraping; used by the lookups that skip failing datacenters.
  template <typename T, typename Query>
  base::Result<std::vector<T>> PerDataCenter(const QueryOptions& first, Query query);

  Settings settings_;
  logger::Logger logger_;
  logger::plain::TextLogger plain_;
  const base::Clock* clock_;

  std::string baseURL_;
  std::string unixSocket_;
  bool connected_ = false;

  std::atomic<int64_t> dataCentersListLastUpdateAt_{0};
  std::shared_mutex availableDataCentersLock_;
  std::vector<std::string> availableDataCenters_;

  // Periodic re-registration.
  std::mutex reregMu_;
  std::condition_variable reregCv_;
  bool reregStop_ = false;
  std::thread rereg_;
};

// Creates the client and connects it.
// How this client reads the agent's answers (what arrives over the network):
// a member that is missing or of the wrong type reads as empty.
// The entries of /v1/catalog/service/<name>.
base::Result<std::vector<CatalogService>> ParseCatalogService(const std::string& body);
// The names of /v1/catalog/datacenters.
base::Result<std::vector<std::string>> ParseDatacenters(const std::string& body);
// The status of the check "service:<id>" in the first entry of
// /v1/health/service/<name>; empty when there is none.
base::Result<std::string> ParseHealthStatus(const std::string& body, std::string_view id);

base::Result<std::shared_ptr<Consul>> NewConsul(Settings settings, logger::Logger log,
                                                logger::plain::TextLogger plain = logger::plain::TextLogger(),
                                                const base::Clock* clock = nullptr);

}  // namespace consul
