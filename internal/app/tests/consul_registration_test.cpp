#include "internal/app/consul_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace app {
namespace {

configs::Config Cfg(const std::string& addr) {
  configs::Config c;
  c.serviceNodeID = "node-1";
  c.serviceVersion = "1.2.3";
  c.organization = "acme";
  c.grpc.port = 50051;
  c.http.port = 8080;
  c.consul.serviceGroup = "sfu";
  c.consul.serviceCheckProtocol = "http";
  c.consul.serviceCheckEndpoint = "/ping";
  c.consul.logicalDatacenter = "ldc";
  c.consul.addressFromServiceIface = addr;
  return c;
}

TEST(ConsulRegistrationTest, RecordAndCheck) {
  struct Case {
    const char* addr;
    const char* checkURL;
  };
  for (const Case& k : {Case{"10.0.0.5", "http://10.0.0.5:8080/ping?service_node_id=node-1"},
                        Case{"fe80::1", "http://[fe80::1]:8080/ping?service_node_id=node-1"},
                        Case{"::1", "http://[::1]:8080/ping?service_node_id=node-1"}}) {
    SCOPED_TRACE(k.addr);
    auto s = ConsulRegistration(Cfg(k.addr), base::WallTime(std::chrono::seconds(1700000000)));
    EXPECT_EQ(s.Service.ID, "node-1");
    EXPECT_EQ(s.Service.Name, "sfu");
    EXPECT_EQ(s.Service.Address, k.addr);  // the catalog keeps the bare address
    EXPECT_EQ(s.Service.Port, 50051);
    EXPECT_EQ(s.Service.Tags, std::vector<std::string>{"version-1.2.3"});
    EXPECT_EQ(s.Service.Meta.at("version"), "1.2.3");
    EXPECT_EQ(s.Service.Meta.at("organization"), "acme");
    EXPECT_EQ(s.Service.Meta.at("logical_datacenter"), "ldc");
    EXPECT_EQ(s.Service.Meta.size(), 4u);
    EXPECT_EQ(s.HealthCheck.Name, "sfu check");
    EXPECT_EQ(s.HealthCheck.HTTP, k.checkURL);
    EXPECT_EQ(s.HealthCheck.TCP, "");
    EXPECT_EQ(s.HealthCheck.Timeout, "1s");
    EXPECT_EQ(s.HealthCheck.Interval, "5s");
    EXPECT_EQ(s.HealthCheck.DeregisterAfter, "1m");
    EXPECT_TRUE(s.HealthCheck.SkipTLSVerify);
    EXPECT_EQ(s.HealthCheck.Status, "passing");
  }
}

TEST(ConsulRegistrationTest, DeployTimeIsRFC3339WithLocalOffset) {
  base::WallTime t(std::chrono::seconds(1700000000) + std::chrono::milliseconds(789));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-14T22:13:20Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-15T03:43:20+05:30");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-14T18:43:20-03:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace app
