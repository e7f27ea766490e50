/*
 * Builds the Consul record of this instance from the configuration and removes the instance again
 * at shutdown. The node ID links the two halves: it is registered as the service ID and later
 * picks this instance out of the group's list. The announced address must be in the configuration
 * before the record is built, since the service entry and the health check URL both use it.
 */
#include "internal/app/consul_registration.h"

#include <time.h>

#include <fmt/format.h>

namespace app {

std::string FormatDeployTime(base::WallTime t) {
  // Floor rounds towards the past even before the epoch: half a second before it becomes -1, where
  // a plain cast would give 0.
  time_t secs = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that division and remainder work on a positive number: -12600
  // becomes 12600, then 3 hours and 30 minutes, giving "-03:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string CheckURL(const std::string& protocol, const std::string& host, int64_t port, const std::string& endpoint,
                     const std::string& nodeID) {
  // A bare IPv6 address would run into the port's colon.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}://{}:{}{}?service_node_id={}", protocol, h, port, endpoint, nodeID);
}

consul::ServiceSettings ConsulRegistration(const configs::Config& cfg, base::WallTime deployAt) {
  consul::ServiceSettings s;
  s.Service.ID = cfg.serviceNodeID;
  s.Service.Name = cfg.consul.serviceGroup;
  s.Service.Address = cfg.consul.addressFromServiceIface;
  s.Service.Port = cfg.grpc.port;
  s.Service.Tags = {"version-" + cfg.serviceVersion};
  s.Service.Meta = {
      {"version", cfg.serviceVersion},
      {"organization", cfg.organization},
      {"deploy_at", FormatDeployTime(deployAt)},
      {"logical_datacenter", cfg.consul.logicalDatacenter},
  };
  s.HealthCheck.Name = cfg.consul.serviceGroup + " check";
  s.HealthCheck.HTTP = CheckURL(cfg.consul.serviceCheckProtocol, cfg.consul.addressFromServiceIface, cfg.http.port,
                                cfg.consul.serviceCheckEndpoint, cfg.serviceNodeID);
  s.HealthCheck.Timeout = "1s";
  s.HealthCheck.Interval = "5s";
  // With a probe every 5 seconds, an instance that dies without deregistering is dropped by Consul
  // after about a minute in the critical state.
  s.HealthCheck.DeregisterAfter = "1m";
  s.HealthCheck.SkipTLSVerify = true;
  // Consul starts a new check as critical by default; this lets the instance be found before its
  // first probe.
  s.HealthCheck.Status = "passing";
  return s;
}

void DeregisterInstance(consul::Consul& consul, const configs::Config& cfg, const logger::Logger& log) {
  // A re-registration after this point would bring the instance back.
  consul.StopReRegistration();
  auto listed = consul.GetService(cfg.consul.serviceGroup, "", nullptr);
  if (!listed.ok()) {
    log.Warnf("error get service {} instances, err={}", cfg.serviceNodeID, listed.error().message());
    return;
  }
  // The instance is gone once one entry of its ID is: later entries of the
  // same ID (left on other nodes) are tried only while none has gone yet.
  for (const auto& inst : *listed) {
    if (inst.ID != cfg.serviceNodeID) continue;
    // The entry's own node is passed because the list covers the whole group, whose entries may
    // sit on different nodes. If no entry matches, the loop ends without logging.
    if (auto err = consul.DeregisterService(inst.Node, cfg.serviceNodeID)) {
      log.Warnf("error deregister service {}, err={}", cfg.serviceNodeID, err.message());
      continue;
    }
    log.Infof("deregister service {} complete", cfg.serviceNodeID);
    return;
  }
}

}  // namespace app
