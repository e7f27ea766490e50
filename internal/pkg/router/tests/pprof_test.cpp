/*
 * Runs the pprof routes on a real loopback server and checks them through an HTTP client, then
 * checks the host choice without a server.
 */
#include "internal/pkg/router/pprof.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

namespace router {
namespace {

TEST(PprofTest, Handlers) {
  auto srv = HttpServer::New(nullptr);
  InstallPprof((*srv)->server(), {"/usr/bin/sfu", "-config", "x.yaml"});
  // Port 0 takes a free port; binding before the thread starts gives the client its number.
  int port = *(*srv)->Bind("127.0.0.1", 0);
  // Serve blocks until Stop, so it needs its own thread.
  std::thread t([&] { (void)(*srv)->Serve(); });
  httplib::Client c("127.0.0.1", port);
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& k : {Case{"/debug/pprof/", 200}, Case{"/debug/pprof/symbol", 200},
                        Case{"/debug/pprof/profile", 501}, Case{"/debug/pprof/trace", 501},
                        Case{"/debug/requests", 501}, Case{"/debug/events", 501}, Case{"/debug/pprof/heap", 404}}) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << k.path;
  }
  auto res = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  // The length is explicit because a plain literal would end at the first NUL: 12 + 1 + 7 + 1 + 6
  // = 27.
  EXPECT_EQ(res->body, std::string("/usr/bin/sfu\0-config\0x.yaml", 27));
  (*srv)->Stop();
  t.join();
}

TEST(PprofTest, BindsLoopbackWhenNoHostIsConfigured) {
  configs::PprofConfig cfg;
  EXPECT_EQ(PprofHost(cfg), "127.0.0.1");
  cfg.host = "10.1.2.3";
  EXPECT_EQ(PprofHost(cfg), "10.1.2.3");
}

}  // namespace
}  // namespace router
