/*
 * Serves a router over loopback HTTP and checks what a client gets back: statuses, bodies,
 * headers, readiness and metrics. RouterTest lays out a temporary working directory of resources,
 * Served then runs a router on that directory in a thread of its own, and each request goes
 * through an httplib client. Later tests use HttpServer without a router, for bind and certificate
 * errors and a TLS round trip, and a last table checks which path segments are accepted.
 */
#include "internal/pkg/router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/router/server.h"
#include "tools/pkg/consul/testing/fake_agent.h"

namespace router {
namespace {

namespace fs = std::filesystem;

// The identity put into the config. The ping cases expect 204 when the query repeats it exactly
// and 400 when it is absent or has one letter more.
const char* kNodeID = "3f0c2a9e-5b1d-4e55-9a51-0c1f7d2b8e01";

// An ofstream does not create directories, so the parents are made first. The stream is a
// temporary: the file is flushed and closed by the end of its statement, before a server can read
// it.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A router served on a free loopback port for the test's lifetime.
class Served {
 public:
  // Routes are installed and the port is stored before the thread starts, so the serving thread
  // never meets a half-filled route table.
  Served(std::shared_ptr<consul::Consul> consul, const base::Clock* clock, const std::string& workDir,
         std::function<void(Routes&)> extra = nullptr, HttpLimits limits = {}) {
    auto cfg = std::make_shared<configs::Config>();
    cfg->serviceNodeID = kNodeID;
    cfg->serviceVersion = "v1.2.3";
    RouterOptions opts;
    opts.registry = &registry_;
    opts.clock = clock;
    opts.workDir = workDir;
    auto r = NewRouter(logger::Logger::ForTest(logs), cfg, std::move(consul), opts);
    EXPECT_TRUE(r.ok());
    router_ = *r;
    auto srv = HttpServer::New(nullptr, limits);
    server_ = std::move(srv).value();
    router_->Install(server_->server());
    // Runs after the router's own routes are in and before serving begins, which lets a test add a
    // handler without racing with requests.
    if (extra) extra(server_->server());
    // Port 0 lets the system choose a free port, and Bind returns the one chosen.
    port_ = *server_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~Served() {
    // Stop has to come before join: the thread sits in Serve until the server is stopped.
    // Destroying a thread that was not joined would end the process.
    server_->Stop();
    thread_.join();
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", port_); }
  int port() const { return port_; }
  // Declared ahead of the router and the server, so it is destroyed after them and the logger
  // keeps a live target.
  std::ostringstream logs;

 private:
  // The router options carry a plain pointer to this registry, so it is declared before the router
  // and outlives it.
  metrics::Registry registry_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Builds a fresh directory for each test. A Served is local to the test body, so it has stopped
// before TearDown deletes the files under it.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/router_test_XXXXXX";
    dir = mkdtemp(tmpl);
    // Rows have three, four or seven fields. The download case expects these bytes back unchanged.
    csv = "1,0,300000,0.000\n2,5,280000\n3,10,270000\n4,15,350000,400000\n5,20,350000,400000,340000,330000,200\n"
          "6,25,300000,15000\n";
    // The name joins event id and session id with an underscore: ev-1 and sess.2 give
    // ev-1_sess.2.csv, which the bandwidth page cases rely on.
    WriteFile(dir / "resources/bwe/stats/ev-1_sess.2.csv", csv);
    WriteFile(dir / "resources/notes.txt", "hello");
    WriteFile(dir / "outside_S.csv", "secret");
    // Sits one level above resources, where /debug/resources/../secret.txt would lead if the dots
    // were followed.
    WriteFile(dir / "secret.txt", "secret");
    // The link's own path has no dots and lies inside resources, so a check of the path text alone
    // would let it through; its target is what lies outside.
    fs::create_symlink(dir / "secret.txt", dir / "resources/link-out.txt");
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::string csv;
};

// The macro must expand to a quoted string, since it is joined to the file name as adjacent
// literals. A file that cannot be opened yields an empty string.
std::string PageTemplate() {
  std::ifstream in(SFU_ROUTER_TEMPLATES "/bwe-stats.html", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RouterTest, Endpoints) {
  // With no Consul client the readiness answer has no Consul entry. The extra route throws, to
  // show how an exception in a handler is answered.
  Served s(nullptr, nullptr, dir.string(), [](Routes& srv) {
    srv.Get("/boom", [](const auto&, auto&) -> void { throw std::runtime_error("kaboom"); });
  });
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;  // empty: no body expected
    std::string body;
  };
  const std::string json = "application/json";
  const std::string plain = "text/plain; charset=UTF-8";
  const std::string notFound = "{\"message\":\"Not Found\"}\n";
  const std::string unknown = "unknown session";
  // Bodies are compared whole, including the newline that ends each JSON answer. On the bandwidth
  // page an empty id gets 400, while an unsafe id such as ".." gets the same 404 text as a
  // well-formed id without a file.
  const std::vector<Case> cases = {
      {"GET", "/service-info", 200, json,
       "{\"stand\":\"prod\",\"version\":{\"Major\":1,\"Minor\":2,\"Patch\":3},\"rawVersion\":\"v1.2.3\"}\n"},
      {"GET", "/service-info?pretty", 200, json,
       "{\n  \"stand\": \"prod\",\n  \"version\": {\n    \"Major\": 1,\n    \"Minor\": 2,\n    \"Patch\": 3\n  },\n"
       "  \"rawVersion\": \"v1.2.3\"\n}\n"},
      {"GET", "/check", 204, "", ""},
      {"GET", "/healthCheck", 204, "", ""},
      {"GET", "/ping", 400, json, "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"GET", std::string("/ping?service_node_id=") + kNodeID + "x", 400, json,
       "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"GET", std::string("/ping?service_node_id=") + kNodeID, 204, "", ""},
      {"GET", "/app-healthcheck", 200, json, "\"\"\n"},
      {"GET", "/api/v1/health", 200, json, "\"\"\n"},
      {"GET", "/api/v1/ready", 200, json, "{\"status\":\"OK\",\"health\":{\"errors\":[]}}\n"},
      {"GET", "/api/v1/ready?pretty=1", 200, json,
       "{\n  \"status\": \"OK\",\n  \"health\": {\n    \"errors\": []\n  }\n}\n"},
      {"GET", "/nothing-here", 404, json, notFound},
      {"POST", "/check", 405, json, "{\"message\":\"Method Not Allowed\"}\n"},
      {"DELETE", "/service-info", 405, json, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/boom", 500, json, "{\"message\":\"Internal Server Error\"}\n"},
      // Static resources.
      {"GET", "/debug/resources/notes.txt", 200, "text/plain; charset=utf-8", "hello"},
      {"GET", "/debug/resources/bwe/stats/ev-1_sess.2.csv", 200, "text/csv; charset=utf-8", csv},
      {"GET", "/debug/resources/missing.txt", 404, json, notFound},
      {"GET", "/debug/resources/bwe", 404, json, notFound},
      {"GET", "/debug/resources/../secret.txt", 404, json, notFound},
      {"GET", "/debug/resources/bwe/../../secret.txt", 404, json, notFound},
      {"GET", "/debug/resources/%2e%2e/secret.txt", 404, json, notFound},
      {"GET", "/debug/resources/bwe/%2E%2E/%2e./secret.txt", 404, json, notFound},
      {"GET", "/debug/resources/..%2fsecret.txt", 404, json, notFound},
      {"GET", "/debug/resources/notes.txt%00.csv", 404, json, notFound},
      {"GET", "/debug/resources/link-out.txt", 404, json, notFound},
      // The bandwidth page.
      {"GET", "/debug/bwe/stats/ev-1/sess.2", 200, "text/html; charset=UTF-8", PageTemplate()},
      {"GET", "/debug/bwe/stats/ev-1/other", 404, plain, unknown},
      {"GET", "/debug/bwe/stats//sess.2", 400, plain, "event id is empty"},
      {"GET", "/debug/bwe/stats/ev-1/", 400, plain, "session id is empty"},
      {"GET", "/debug/bwe/stats/ev-1", 404, json, notFound},
      {"GET", "/debug/bwe/stats/ev-1/sess.2/x", 404, json, notFound},
      {"GET", "/debug/bwe/stats/..%2F..%2Foutside/S", 404, plain, unknown},
      {"GET", "/debug/bwe/stats/%2e%2e/..", 404, plain, unknown},
      {"GET", "/debug/bwe/stats/../S", 404, plain, unknown},
      {"GET", "/debug/bwe/stats/ev-1%00/sess.2", 404, plain, unknown},
      {"GET", "/debug/bwe/stats/ev%201/sess.2", 404, plain, unknown},
      {"GET", "/debug/bwe/stats/ev-1/sess%zz", 404, plain, unknown},
  };
  auto client = s.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The request is filled in by hand because the method is data here, which a call such as Get
    // would fix.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = client.send(req);
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
    }
    // The 405 rows use paths that answer GET, so the same Allow value fits them all.
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "OPTIONS, GET");
    }
  }
  // The exception's text goes to the log, while the client saw just the generic 500 body.
  EXPECT_NE(s.logs.str().find("[PANIC RECOVER] kaboom"), std::string::npos);
}

// The test build's hook: what the allocator holds now, which a block kept
// alive in between must raise.
TEST_F(RouterTest, AllocatorHookReportsLiveBytes) {
  Served s(nullptr, nullptr, dir.string());
  auto client = s.Client();
  // Zero stands for a failed request, which the assertion on the first reading turns into the end
  // of the test.
  auto live = [&]() -> uint64_t {
    auto res = client.Get("/debug/allocator");
    if (!res || res->status != 200) return 0;
    auto body = nlohmann::json::parse(res->body);
    EXPECT_GT(body.at("residentBytes").get<uint64_t>(), 0u);
    return body.at("liveBytes").get<uint64_t>();
  };
  const uint64_t before = live();
  ASSERT_GT(before, 0u);
  auto block = std::make_unique<char[]>(32 << 20);
  std::fill_n(block.get(), 32 << 20, 'x');
  // The block is 32 MiB and 2 MiB are left as slack for memory freed elsewhere in between. After
  // the release the reading must be under 16 MiB above the start, which a block still counted
  // would exceed.
  EXPECT_GE(live(), before + (30 << 20));
  block.reset();
  EXPECT_LT(live(), before + (16 << 20));
}

TEST_F(RouterTest, PageIsTheChartDocument) {
  std::string page = PageTemplate();
  EXPECT_NE(page.find("<title>Bwe stats</title>"), std::string::npos);
  for (const char* lib : {"chart.js@4.4.5", "moment@2.30.1", "chartjs-adapter-moment@1.0.1", "hammerjs@2.0.8",
                          "chartjs-plugin-zoom@2.0.1"}) {
    EXPECT_NE(page.find(lib), std::string::npos) << lib;
  }
  // The script builds the same name as the file written in SetUp, so the naming has to change in
  // both places together.
  EXPECT_NE(page.find("\"/debug/resources/bwe/stats/\" + eventID + \"_\" + sessionID + \".csv\""), std::string::npos);
}

TEST_F(RouterTest, MetricsAndCors) {
  Served s(nullptr, nullptr, dir.string());
  // Counted through the free function, yet expected in what this router's /metrics route returns,
  // with the two arguments as the method_name and error labels.
  metrics::IncErrorsCount("RouterTest", "boom");
  auto client = s.Client();
  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res->body.find("sfu_errors_count{error=\"boom\",method_name=\"RouterTest\"} 1"), std::string::npos)
      << res->body;

  // A simple request from a browser.
  res = client.Get("/check", {{"Origin", "https://ops.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Vary"), "Origin");
  // Without an Origin header the request is not a cross-origin one, and the allow header stays
  // away.
  res = client.Get("/check");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));

  // A preflight.
  res = client.Options("/service-info",
                       {{"Origin", "https://ops.example"}, {"Access-Control-Request-Method", "GET"},
                        {"Access-Control-Request-Headers", "X-Custom"}});
  ASSERT_TRUE(res);
  // The preflight is answered with 204 and not with the route's own 200. The requested header name
  // comes back as it was sent: X-Custom in, X-Custom out.
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "X-Custom");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(res->has_header("Access-Control-Max-Age"));
}

TEST_F(RouterTest, ReadinessFollowsTheAgent) {
  consul::testing::FakeAgent agent;
  consul::Settings cs;
  cs.Address = agent.address();
  cs.RequestTimeout = std::chrono::milliseconds(300);
  // The cached health answer ages by this clock, so the test moves time with Advance and does not
  // sleep.
  base::ManualClock clock;
  Served s(*consul::NewConsul(cs, logger::Logger()), &clock, dir.string());
  auto client = s.Client();
  // The HTTP status is 200 even when Consul fails; the trouble shows in the body's status field.
  auto ready = [&] {
    auto res = client.Get("/api/v1/ready");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return nlohmann::json::parse(res->body);
  };
  const auto ok = nlohmann::json::parse(R"({"status":"OK","health":{"Consul":true,"errors":[]}})");
  EXPECT_EQ(ready(), ok);
  agent.SetMode("fail");
  EXPECT_EQ(ready(), ok);  // still cached
  // Two readiness calls led to one request to the agent, which proves that the second was answered
  // from the cache.
  EXPECT_EQ(agent.Count("GET", "/v1/agent/self"), 1);

  // Ten seconds are enough for the cached answer to lapse, so the next call reaches the failing
  // agent.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(ready(), nlohmann::json::parse(R"j({"status":"WARN","health":{"Consul":false,"errors":[
      "Consul: consul health check failed: Unexpected response code: 500 (fake agent failure)"]}})j"));

  agent.SetMode("hang");
  // Measured with the real clock, since the manual one stands still until it is advanced.
  auto start = std::chrono::steady_clock::now();
  auto hung = ready();
  agent.SetMode("ok");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(hung["status"], "WARN");
  EXPECT_EQ(hung["health"]["Consul"], false);
}

// The first server stays alive through the test and holds its port, so the second must fail to
// bind it and name address and port in the error.
TEST(HttpServerTest, BindAndCertificateErrors) {
  auto a = HttpServer::New(nullptr);
  int port = *(*a)->Bind("127.0.0.1", 0);
  auto b = HttpServer::New(nullptr);
  auto taken = (*b)->Bind("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), fmt::format("listen tcp 127.0.0.1:{}: Address already in use", port));

  TLSFiles missing{"/nonexistent/cert.pem", "/nonexistent/key.pem"};
  // Certificates are loaded in New, so a bad path shows before any Bind. Both files are missing
  // and the error names the certificate, not the key.
  auto tls = HttpServer::New(&missing);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().message(), "open /nonexistent/cert.pem: No such file or directory");
  // An IPv6 address needs brackets, or its colons would run into the one before the port.
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

TEST(HttpServerTest, ServesTLS) {
  char tmpl[] = "/tmp/router_tls_XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Needs the openssl tool on the path. The key is written without a passphrase, so loading it
  // asks for nothing.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
      dir.string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  TLSFiles files{(dir / "cert.pem").string(), (dir / "key.pem").string()};
  auto srv = HttpServer::New(&files);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  (*srv)->server().Get("/check", [](const auto&, auto& res) { res.status = 204; });
  int port = *(*srv)->Bind("127.0.0.1", 0);
  std::thread t([&] { (void)(*srv)->Serve(); });
  httplib::SSLClient client("127.0.0.1", port);
  // The certificate is self-signed, so verification against known authorities would fail.
  client.enable_server_certificate_verification(false);
  auto res = client.Get("/check");
  (*srv)->Stop();
  t.join();
  fs::remove_all(dir);
  // Checked after the join and the cleanup: a fatal failure returns at once, and leaving with the
  // thread unjoined would end the process.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 204);

  // A hostname file holds no PEM data, so New must fail even when the path can be opened.
  TLSFiles garbage{"/etc/hostname", "/etc/hostname"};
  EXPECT_FALSE(HttpServer::New(&garbage).ok());
}

TEST(IsSafeSegmentTest, Table) {
  // Three dots are an ordinary name; just "." and ".." have a special meaning in a path.
  for (const char* ok : {"a", "ev-1", "sess.2", "A_b-9.z", "..."}) EXPECT_TRUE(IsSafeSegment(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a b", "%2e", "ä"}) EXPECT_FALSE(IsSafeSegment(bad)) << bad;
  // The length is passed because a plain C string would end at the zero byte and leave "a", which
  // is accepted.
  EXPECT_FALSE(IsSafeSegment(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace router
