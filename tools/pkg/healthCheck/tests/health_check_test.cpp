/*
 * Checks how component results combine into a readiness answer, first with canned components and
 * then with the real Consul component against a fake agent. The canned cases compare the exact
 * JSON text, which also pins the key order. The Consul tests move a manual clock and switch the
 * agent's mode to tell a cached success from a fresh query.
 */
#include "tools/pkg/healthCheck/health_check.h"

#include <gtest/gtest.h>

#include "tools/pkg/consul/testing/fake_agent.h"

namespace healthCheck {
namespace {

using nlohmann::json;

class FakeComponent final : public MonitoredService {
 public:
  FakeComponent(std::string name, HCStatus status, base::Error err)
      : name_(std::move(name)), status_(std::move(status)), err_(std::move(err)) {}
  base::Error Check() override { return err_; }
  HCStatus ErrorStatus() const override { return status_; }
  ComponentName Name() const override { return name_; }

 private:
  std::string name_;
  HCStatus status_;
  base::Error err_;
};

// The default error is empty, so leaving it out gives a healthy component.
std::shared_ptr<MonitoredService> Comp(std::string name, HCStatus status, base::Error err = {}) {
  return std::make_shared<FakeComponent>(std::move(name), std::move(status), std::move(err));
}

TEST(CheckReadyTest, StatusFlagsAndErrors) {
  const base::Error down = base::Error::New("down");
  // A null body means the exact text is not compared, because it is not the same on every run.
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<MonitoredService>> comps;
    int http;
    const char* body;
  };
  // The expected texts rely on byte order of the keys: capital letters sort before lower case, so
  // "Consul" and "X" come ahead of "errors".
  const Case cases[] = {
      {"none", {}, 200, R"({"status":"OK","health":{"errors":[]}})"},
      {"healthy", {Comp("Consul", "WARN")}, 200, R"({"status":"OK","health":{"Consul":true,"errors":[]}})"},
      {"warn", {Comp("Consul", "WARN", down)}, 200,
       R"({"status":"WARN","health":{"Consul":false,"errors":["Consul: down"]}})"},
      {"fail wins over warn",
       {Comp("A", "WARN", down), Comp("B", "FAIL", down)},
       504,
       nullptr},
      {"unknown error status changes nothing", {Comp("X", "SOMETHING", down)}, 200,
       R"({"status":"OK","health":{"X":false,"errors":["X: down"]}})"},
      {"not initialized is left out",
       {Comp("Consul", "FAIL", base::Error::Wrap("ctx", ErrComponentNotInitialized)), Comp("B", "WARN")},
       200,
       R"({"status":"OK","health":{"B":true,"errors":[]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtendedHealthCheckService svc(logger::Logger(), c.comps);
    auto a = svc.CheckReady();
    EXPECT_EQ(a.httpStatus, c.http);
    if (c.body != nullptr) {
      EXPECT_EQ(a.body.ToJSON().dump(), c.body);
    } else {
      // Both components fail, and their error texts arrive in whichever order the threads finish,
      // so only the status and the number of errors are checked.
      EXPECT_EQ(a.body.Status, "FAIL");
      EXPECT_EQ(a.body.Health["errors"].size(), 2u);
    }
  }
}

TEST(CheckReadyTest, EmptyListIsWarnedAbout) {
  std::ostringstream out;
  ExtendedHealthCheckService svc(logger::Logger::ForTest(out), {});
  // The warning comes from the constructor; no probe has to run for it.
  EXPECT_NE(out.str().find("No components provided to ExtendedHealthCheckService"), std::string::npos);
}

class ConsulCheckTest : public ::testing::Test {
 protected:
  // Builds the component on the fixture's manual clock, which is held by pointer and must outlive
  // it. The 300 ms request bound keeps the hung agent test short.
  std::shared_ptr<ConsulHealthCheckService> Check() {
    consul::Settings s;
    s.Address = agent.address();
    s.RequestTimeout = std::chrono::milliseconds(300);
    auto c = consul::NewConsul(s, logger::Logger());
    return NewConsulHealthCheckService(*c, "WARN", logger::Logger::ForTest(logs), &clock);
  }

  consul::testing::FakeAgent agent;
  base::ManualClock clock;
  std::ostringstream logs;
};

// The first probe queries the agent. At 9 s the agent already fails, yet the probe succeeds from
// the cache and the count stays 1. At 10 s the entry has expired, so that probe and the one after
// it both query and fail, which makes 3.
TEST_F(ConsulCheckTest, SuccessIsCachedForTenSeconds) {
  auto check = Check();
  EXPECT_FALSE(check->Check());
  clock.Advance(std::chrono::seconds(9));
  agent.SetMode("fail");
  EXPECT_FALSE(check->Check());
  EXPECT_EQ(agent.Count("GET", "/v1/agent/self"), 1);
  clock.Advance(std::chrono::seconds(1));
  base::Error err = check->Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "consul health check failed: Unexpected response code: 500 (fake agent failure)");
  EXPECT_NE(logs.str().find("ConsulHealthCheck"), std::string::npos);
  // Failures are not cached: every probe asks again.
  EXPECT_TRUE(check->Check());
  EXPECT_EQ(agent.Count("GET", "/v1/agent/self"), 3);
}

// The request bound turns a hang into an ordinary error, and since this component is set to WARN
// the answer is still 200 with its flag false.
TEST_F(ConsulCheckTest, HungAgentCountsAsFailure) {
  auto check = Check();
  agent.SetMode("hang");
  ExtendedHealthCheckService svc(logger::Logger(), {check});
  auto a = svc.CheckReady();
  agent.SetMode("ok");
  EXPECT_EQ(a.httpStatus, 200);
  EXPECT_EQ(a.body.Status, "WARN");
  EXPECT_EQ(a.body.Health["Consul"], false);
  EXPECT_TRUE(a.body.Health["errors"][0].get<std::string>().starts_with(
      "Consul: consul health check failed: Get \"http://" + agent.address() + "/v1/agent/self\": "));
}

// A null client stands for Consul being disabled: the check gives the not initialized error, which
// readiness leaves out, while name and error status still work.
TEST(ConsulCheckNoClientTest, NotInitialized) {
  auto check = NewConsulHealthCheckService(nullptr, "WARN", logger::Logger());
  EXPECT_TRUE(check->Check().Is(ErrComponentNotInitialized));
  EXPECT_EQ(check->Name(), "Consul");
  EXPECT_EQ(check->ErrorStatus(), "WARN");
}

}  // namespace
}  // namespace healthCheck
