/*
 * Exercises how the process announces itself to Consul and withdraws again, with the settings from
 * Cfg as common input. The record and its health check are compared field by field for one IPv4
 * and two IPv6 addresses, and the deploy time is formatted under three time zones. The
 * deregistration tests run against a fake agent and judge the outcome by the requests counted and
 * the log text, and where entries were put in, by those left.
 */
#include "internal/app/consul_registration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "tools/pkg/consul/testing/fake_agent.h"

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
  // An IPv6 address needs brackets in the check URL, where its own colons would otherwise run into
  // the one before the port: ::1 becomes [::1]:8080.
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
    // Three keys are compared by value above; the size also catches an entry that is added or
    // lost.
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
  // The 789 ms must be cut off, not rounded: rounding up would end the first result in :21 instead
  // of :20.
  base::WallTime t(std::chrono::seconds(1700000000) + std::chrono::milliseconds(789));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-14T22:13:20Z");
  // Five and a half hours past 22:13:20 is 03:43:20, so the date has to roll over to the 15th as
  // well.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-15T03:43:20+05:30");
  // A negative offset with a half hour: 22:13:20 less 3:30 is 18:43:20, and the minus sign may
  // stand only once, before the hours.
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatDeployTime(t), "2023-11-14T18:43:20-03:30");
  // TZ belongs to the whole process, so it is removed and reread here to keep this zone out of
  // later tests.
  unsetenv("TZ");
  tzset();
}

// Throws because gtest's ASSERT macros work only in functions that return void; the exception
// fails the calling test.
std::shared_ptr<consul::Consul> ClientOf(const consul::testing::FakeAgent& agent, const logger::Logger& log) {
  consul::Settings settings;
  settings.Address = agent.address();
  auto client = consul::NewConsul(settings, log);
  if (!client.ok()) throw std::runtime_error(client.error().message());
  return *client;
}

// Shutdown deregistration over catalog entries of this node ID left on two
// nodes: the first that goes ends it; a failure moves on to the next.
TEST(DeregisterInstanceTest, StopsAtTheFirstSuccessfulDeregistration) {
  using nlohmann::json;
  struct Case {
    const char* name;
    bool firstFails;
    std::vector<std::string> left;  // nodes whose entry of node-1 stays
    int attempts;                   // catalog deregistrations asked for
    bool warned;
  };
  const std::vector<Case> cases = {
      {"first succeeds, second left alone", false, {"node-b"}, 1, false},
      {"first fails, second tried", true, {"node-a"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consul::testing::FakeAgent agent;
    auto entry = [](const char* id, const char* node) {
      return json{{"ID", id}, {"Name", "sfu"}, {"Address", "10.0.0.5"}, {"Port", 50051}, {"Node", node},
                  {"Check", {{"Status", "passing"}}}};
    };
    json first = entry("node-1", "node-a");
    if (c.firstFails) first["DeregisterFails"] = true;
    agent.PutService(first);
    agent.PutService(entry("node-1", "node-b"));
    // Shares node-a with the first entry but has another ID, so a deregistration that matched on
    // the node alone would be noticed.
    agent.PutService(entry("neighbour", "node-a"));
    std::ostringstream logs;
    auto log = logger::Logger::ForTest(logs);
    DeregisterInstance(*ClientOf(agent, log), Cfg("10.0.0.5"), log);

    std::vector<std::string> left;
    bool neighbour = false;
    for (const auto& s : agent.Services()) {
      if (s["ID"] == "node-1") left.push_back(s["Node"]);
      neighbour = neighbour || s["ID"] == "neighbour";
    }
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(neighbour);
    EXPECT_EQ(agent.Count("PUT", "/v1/catalog/deregister"), c.attempts);
    const std::string text = logs.str();
    EXPECT_NE(text.find("deregister service node-1 complete"), std::string::npos) << text;
    // Compares presence with the expectation, so a warning in the case without a failure fails the
    // test too.
    EXPECT_EQ(text.find("error deregister service node-1, err=") != std::string::npos, c.warned) << text;
  }
}

TEST(DeregisterInstanceTest, ListingErrorNamesTheNodeIDAndDeregistersNothing) {
  consul::testing::FakeAgent agent;
  std::ostringstream logs;
  auto log = logger::Logger::ForTest(logs);
  auto client = ClientOf(agent, log);
  // Switched only once the client exists, so the failing mode covers just the calls that
  // DeregisterInstance makes.
  agent.SetMode("fail");
  DeregisterInstance(*client, Cfg("10.0.0.5"), log);

  EXPECT_NE(logs.str().find("error get service node-1 instances, err="), std::string::npos) << logs.str();
  EXPECT_EQ(agent.Count("PUT", "/v1/catalog/deregister"), 0);
}

}  // namespace
}  // namespace app
