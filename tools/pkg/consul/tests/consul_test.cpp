/*
 * Runs the client against a fake agent in a child process and checks both sides: what the calls
 * return, and which requests and services the agent recorded. Most tests build a client through
 * the fixture, seed or switch the agent through its control calls, run one operation and then
 * inspect the agent. An error object converts to true, so ASSERT_FALSE on a call means it
 * succeeded. The periodic tests poll with a deadline instead of sleeping for a fixed time.
 */
#include "tools/pkg/consul/consul.h"

#include <gtest/gtest.h>

#include <thread>

#include "tools/pkg/consul/testing/fake_agent.h"

namespace consul {
namespace {

using nlohmann::json;
using testing::FakeAgent;

ServiceSettings Registration(const std::string& id, const std::string& addr, int64_t port) {
  ServiceSettings s;
  s.Service.ID = id;
  s.Service.Name = "sfu";
  s.Service.Address = addr;
  s.Service.Port = port;
  s.Service.Tags = {"version-1.2.3"};
  s.Service.Meta = {{"version", "1.2.3"}};
  // Filled by position in the field order of HKSettings: the empty third value is TCP, followed by
  // Timeout, Interval and DeregisterAfter. Reordering that struct would silently change what is
  // registered here.
  s.HealthCheck = {"sfu check", "http://" + addr + ":8080/ping?service_node_id=" + id, "", "1s", "5s", "1m", true,
                   "passing"};
  return s;
}

// Builds the JSON of an entry to seed into the agent, with a passing check. The address and port
// pair matters most, because sync decides by it which entries are duplicates.
json Entry(const std::string& id, const std::string& addr, int64_t port, const std::string& node) {
  return {{"ID", id}, {"Name", "sfu"}, {"Address", addr}, {"Port", port}, {"Node", node},
          {"Check", {{"Status", "passing"}}}};
}

// Each test gets its own agent process and its own log sinks. Clients are locals of the test body,
// so they are gone before the agent and the log stream they use are destroyed.
class ConsulTest : public ::testing::Test {
 protected:
  std::shared_ptr<Consul> Client(Settings s = {}) {
    // Only an empty address is replaced, so a test can still point the client at a dead port.
    if (s.Address.empty()) s.Address = agent.address();
    auto c = NewConsul(std::move(s), logger::Logger::ForTest(logs), logger::plain::TextLogger(plainSink));
    EXPECT_TRUE(c.ok());
    return *c;
  }

  FakeAgent agent;
  std::ostringstream logs;
  std::shared_ptr<logger::MemorySink> plainSink = std::make_shared<logger::MemorySink>();
};

TEST_F(ConsulTest, RegistersRecordWithCheckAndTokenHeaderOnly) {
  Settings s;
  s.Token = "s3cr3t-token";
  auto c = Client(s);
  // The interval of zero means a single sync step and no background thread.
  ASSERT_FALSE(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), {}));

  auto reqs = agent.Requests();
  ASSERT_GE(reqs.size(), 1u);
  json reg;
  for (const auto& r : reqs) {
    EXPECT_EQ(r["token"], "s3cr3t-token");
    // The token must not leak into a query value of any request, not only the registration.
    for (const auto& [k, v] : r["query"].items()) EXPECT_EQ(v.get<std::string>().find("s3cr3t"), std::string::npos);
    if (r["path"] == "/v1/agent/service/register") {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["query"]["replace-existing-checks"], "true");
      reg = json::parse(r["body"].get<std::string>());
    }
  }
  // Comparing whole JSON values ignores key order but catches extra members: the empty TCP field
  // must be left out, not sent as an empty string.
  EXPECT_EQ(reg, json::parse(R"({
    "ID": "node-1", "Name": "sfu", "Tags": ["version-1.2.3"], "Port": 50051, "Address": "10.0.0.5",
    "Meta": {"version": "1.2.3"},
    "Check": {"Name": "sfu check", "HTTP": "http://10.0.0.5:8080/ping?service_node_id=node-1", "Timeout": "1s",
              "Interval": "5s", "DeregisterCriticalServiceAfter": "1m", "TLSSkipVerify": true, "Status": "passing"}
  })"));

  auto listed = c->GetService("sfu", "", nullptr);
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, "node-1");
  // The registration names no node; the agent supplies this value and the listing has to carry it
  // over.
  EXPECT_EQ((*listed)[0].Node, "fake-node");
  EXPECT_EQ((*listed)[0].Port, 50051);
  EXPECT_EQ((*listed)[0].Tags, std::vector<std::string>{"version-1.2.3"});
  EXPECT_EQ((*listed)[0].Health, "passing");
  EXPECT_EQ((*listed)[0].DataCenter, "dc1");
  EXPECT_TRUE(*c->IsExists("sfu", "node-1"));
  EXPECT_FALSE(*c->IsExists("sfu", "node-2"));
}

TEST_F(ConsulTest, SyncRemovesStaleDuplicatesOnly) {
  agent.PutService(Entry("old-same-port", "10.0.0.5", 50051, "node-a"));
  agent.PutService(Entry("other-port", "10.0.0.5", 50052, "node-a"));
  agent.PutService(Entry("other-addr", "10.0.0.6", 50051, "node-b"));
  auto c = Client();
  ASSERT_FALSE(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), {}));

  std::set<std::string> ids;
  for (const auto& s : agent.Services()) ids.insert(s["ID"]);
  EXPECT_EQ(ids, (std::set<std::string>{"node-1", "other-port", "other-addr"}));
  auto lines = plainSink->Lines();
  // One removal gives exactly one plain log line, so the two entries that were kept are not
  // reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("consul-service-instance deregistered id=old-same-port ")) << lines[0];
}

// With its own ID already listed, a sync step sends no registration at all, so a steady periodic
// sync does not keep rewriting the service.
TEST_F(ConsulTest, OwnInstanceListedRegistersNothing) {
  agent.PutService(Entry("node-1", "10.0.0.5", 50051, "fake-node"));
  auto c = Client();
  ASSERT_FALSE(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), {}));
  EXPECT_EQ(agent.Count("PUT", "/v1/agent/service/register"), 0);
}

TEST_F(ConsulTest, ReRegistersAfterRemovalUntilStopped) {
  auto c = Client();
  ASSERT_FALSE(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), std::chrono::milliseconds(50)));
  // The first sync step ran inside the call above, so node-1 is already there to drop; only a
  // later periodic step can bring it back.
  agent.DropService("node-1");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (agent.Services().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(agent.Services().size(), 1u);

  c->StopReRegistration();
  agent.DropService("node-1");
  // Taken after the drop. The comparison below relies on the agent leaving its own control calls
  // out of the recorded requests, since Services and DropService would otherwise raise the count.
  int before = static_cast<int>(agent.Requests().size());
  // Nothing may reach the agent after Stop returned; give a late step every
  // chance to show up by waiting for many intervals' worth of other traffic.
  for (int i = 0; i < 20; ++i) agent.Services();
  EXPECT_EQ(static_cast<int>(agent.Requests().size()), before);
  EXPECT_TRUE(agent.Services().empty());
}

TEST_F(ConsulTest, PeriodicFailuresGoToThePlainLog) {
  auto c = Client();
  ASSERT_FALSE(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), std::chrono::milliseconds(20)));
  // Switched only after the first step has succeeded, because a failure there would be returned to
  // the caller; failures of later steps have no caller and show up in the plain log.
  agent.SetMode("fail");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (plainSink->Lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Stopping first ends the background thread, so the lines read below no longer change.
  c->StopReRegistration();
  ASSERT_FALSE(plainSink->Lines().empty());
  EXPECT_TRUE(plainSink->Lines()[0].ends_with(
      "error reregister service!! err=Unexpected response code: 500 (fake agent failure) "))
      << plainSink->Lines()[0];
}

TEST_F(ConsulTest, ErrorsOfTheAgent) {
  auto c = Client();
  agent.SetMode("fail");
  EXPECT_EQ(c->RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), {}).message(),
            "Unexpected response code: 500 (fake agent failure)");
  EXPECT_EQ(c->DeregisterService("n", "id").message(), "Unexpected response code: 500 (fake agent failure)");
  agent.SetMode("ok");

  // A health entry without the instance's own check reads as no status.
  json bare = Entry("bare", "10.0.0.9", 1, "node-c");
  // Has the agent list the instance without its service check, which must give success with an
  // empty status, unlike the unknown instance further down.
  bare["NoServiceCheck"] = true;
  agent.PutService(bare);
  auto noCheck = c->GetValidCheck("sfu", "bare");
  ASSERT_TRUE(noCheck.ok()) << noCheck.error().message();
  EXPECT_EQ(*noCheck, "");

  // An instance whose health entry is missing fails the listing.
  auto missing = c->GetValidCheck("sfu", "ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "health check not found for service sfu:ghost");

  Settings down;
  // Nothing is expected to listen on port 1. Creating the client still succeeds, because the
  // address is merely checked then; the failure appears on the first request.
  down.Address = "127.0.0.1:1";
  down.Token = "hidden-token";
  auto unreachable = Client(down)->GetService("sfu", "", nullptr);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().message().starts_with("Get \"http://127.0.0.1:1/v1/catalog/service/sfu\": "))
      << unreachable.error().message();
  EXPECT_EQ(unreachable.error().message().find("hidden-token"), std::string::npos);
}

TEST_F(ConsulTest, HungAgentTimesOut) {
  Settings s;
  // The 200 ms bound is far below the 5 s limit asserted later, which leaves room for a slow
  // machine while still proving that the call does not hang.
  s.RequestTimeout = std::chrono::milliseconds(200);
  auto c = Client(s);
  agent.SetMode("hang");
  auto start = std::chrono::steady_clock::now();
  auto err = c->AgentSelf();
  agent.SetMode("ok");
  ASSERT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(err.message().starts_with("Get \"http://" + agent.address() + "/v1/agent/self\": ")) << err.message();
}

TEST_F(ConsulTest, BadAddresses) {
  // In turn: an unsupported scheme, a unix address without a path, and a host followed by a path
  // and query. The client is built directly because the fixture's helper expects connecting to
  // succeed.
  for (const char* addr : {"ftp://x:1", "unix://", "host:1/x?y"}) {
    Settings s;
    s.Address = addr;
    Consul c(s, logger::Logger());
    EXPECT_TRUE(c.Connect()) << addr;
  }
}

TEST_F(ConsulTest, DatacenterListIsRefreshedOnlyAfterTheInterval) {
  base::ManualClock clock;
  Settings s;
  s.Address = agent.address();
  s.AllowScrapeAllDataCenters = true;
  s.DatacenterListUpdateInterval = std::chrono::seconds(30);
  Consul c(s, logger::Logger::ForTest(logs), logger::plain::TextLogger(plainSink), &clock);
  ASSERT_FALSE(c.Connect());
  EXPECT_EQ(*c.AvailableDataCenters(), std::vector<std::string>{"dc1"});
  // The list was fetched at 0 s and the interval is 30 s, so at 20 s it comes from memory; 11 s
  // later, at 31 s, it is stale and a second request goes out.
  clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(*c.AvailableDataCenters(), std::vector<std::string>{"dc1"});
  EXPECT_EQ(agent.Count("GET", "/v1/catalog/datacenters"), 1);
  clock.Advance(std::chrono::seconds(11));
  EXPECT_TRUE(c.AvailableDataCenters().ok());
  EXPECT_EQ(agent.Count("GET", "/v1/catalog/datacenters"), 2);

  // Scraping asks each datacenter by name.
  ASSERT_FALSE(c.RegisterAndRemoveDuplicates(Registration("node-1", "10.0.0.5", 50051), {}));
  // Each catalog request overwrites the flag, so the last one decides.
  bool askedDc = false;
  for (const auto& r : agent.Requests()) {
    if (r["path"] == "/v1/catalog/service/sfu") askedDc = r["query"].value("dc", "") == "dc1";
  }
  EXPECT_TRUE(askedDc);

  agent.SetMode("fail");
  // Another 31 s makes the list stale again. The failed refresh must then surface as an error; the
  // old list is not served in its place.
  clock.Advance(std::chrono::seconds(31));
  auto failed = c.AvailableDataCenters();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "consul catalog.Datacenters query err: Unexpected response code: 500 (fake agent failure)");
}

}  // namespace
}  // namespace consul
