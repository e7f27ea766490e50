#pragma once

#include "configs/config.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "tools/pkg/consul/consul.h"

namespace app {

// The record under which this instance is registered: its node ID, the
// announced address (consul.addressFromServiceIface) with the gRPC port, and
// an HTTP check of its /ping endpoint. deployAt becomes meta "deploy_at".
consul::ServiceSettings ConsulRegistration(const configs::Config& cfg, base::WallTime deployAt);

// "http://" + host + ":" + port, IPv6 hosts bracketed as URLs need them.
std::string CheckURL(const std::string& protocol, const std::string& host, int64_t port, const std::string& endpoint,
                     const std::string& nodeID);

// RFC 3339 with whole seconds and the local offset ("Z" for UTC).
std::string FormatDeployTime(base::WallTime t);

// Finds this instance among the registered ones of consul.serviceGroup and
// deregisters it. Failures are logged, never fatal: the process is going down.
void DeregisterInstance(consul::Consul& consul, const configs::Config& cfg, const logger::Logger& log);

}  // namespace app
