#pragma once

// The SFU's HTTP interface for operators and infrastructure: service
// information, metrics, liveness and readiness probes, Consul's /ping check,
// static debug resources and the bandwidth chart page of a session.


#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/router/server.h"
#include "internal/pkg/router/template.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"
#include "tools/pkg/consul/consul.h"

namespace healthCheck {
class ExtendedHealthCheckService;
}

namespace router {

struct RouterOptions {
  // Where /metrics reads from and where RegisterMetrics registers.
  metrics::Registry* registry = nullptr;  // the default registry
  // The readiness cache's clock; must outlive the router.
  const base::Clock* clock = nullptr;  // the system clock
  // The directory holding "resources"; empty is the working directory.
  std::string workDir;
};

// The routes, ready to be installed on a server (plain or TLS).
class Router {
 public:
  Router(logger::Logger log, std::shared_ptr<const configs::Config> cfg, std::shared_ptr<consul::Consul> consul,
         RouterOptions opts);
  ~Router();

  // Puts every route, the CORS answers, the error pages and the recovery of
  // handler exceptions on server.
  void Install(Routes& server) const;

  base::Error Init();

 private:
  void ServiceInfo(const Request& req, Response& res) const;
  void Ping(const Request& req, Response& res) const;
  void Ready(const Request& req, Response& res) const;
  void Static(const Request& req, Response& res) const;
  void BweStats(const Request& req, Response& res) const;
  HandlerResponse Cors(const Request& req, Response& res) const;
  HandlerResponse ErrorPage(const Request& req, Response& res) const;

  logger::Logger logger_;
  std::shared_ptr<const configs::Config> cfg_;
  std::shared_ptr<consul::Consul> consul_;
  RouterOptions opts_;
  metrics::Registry* registry_;
  std::shared_ptr<healthCheck::ExtendedHealthCheckService> ready_;
  Template templates_;
  std::string resourcesDir_;
};

// Builds the router. Fails when the metrics cannot be registered.
base::Result<std::shared_ptr<Router>> NewRouter(logger::Logger log, std::shared_ptr<const configs::Config> cfg,
                                                std::shared_ptr<consul::Consul> consul, RouterOptions opts = {});

// JSON as the answers carry it: compact, or indented by two spaces when the
// query has "pretty"; '<', '>', '&' escaped; a line feed at the end.
void WriteJSON(const Request& req, Response& res, int status, const nlohmann::ordered_json& body);

// An ID taken from a URL that may name a file: one path segment of
// [A-Za-z0-9._-], not "." or "..".
bool IsSafeSegment(std::string_view id);

}  // namespace router
