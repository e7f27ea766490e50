/*
 * Serves plain-text answers on the profiling paths from an HTTP server of its own. When profiling
 * is enabled, a detached thread creates that server, installs the routes, binds and serves. Routes
 * are tried in the order they were added, so the catch-all for unknown names has to come after the
 * named ones.
 */
#include "internal/pkg/router/pprof.h"

#include <unistd.h>

#include <thread>

#include "logger/plain.h"

namespace router {

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

}  // namespace

std::string PprofHost(const configs::PprofConfig& cfg) { return cfg.host.empty() ? "127.0.0.1" : cfg.host; }

void InstallPprof(Routes& s, std::vector<std::string> cmdline) {
  s.Get("/debug/pprof/", [](const auto&, auto& res) {
    res.set_content(
        "/debug/pprof/\n\n"
        "cmdline: the command line of this process, arguments separated by NUL bytes\n"
        "profile: not served; record CPU profiles with perf against pid " +
            std::to_string(getpid()) +
            "\n"
            "symbol: no symbol lookup\n"
            "trace: not served\n",
        kText);
  });
  // The handler owns its copy of the arguments. NUL goes between them and not after the last: "a"
  // and "b" give the three bytes a, NUL, b.
  s.Get("/debug/pprof/cmdline", [cmdline = std::move(cmdline)](const auto&, auto& res) {
    std::string out;
    for (size_t i = 0; i < cmdline.size(); ++i) {
      if (i > 0) out += '\0';
      out += cmdline[i];
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(out, kText);
  });
  s.Get("/debug/pprof/symbol", [](const auto&, auto& res) { res.set_content("num_symbols: 0\n", kText); });
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/trace"}) {
    s.Get(path, [](const auto&, auto& res) {
      res.status = 501;
      res.set_content("runtime profiles are not available in this process; use perf against pid " +
                          std::to_string(getpid()) + "\n",
                      kText);
    });
  }
  for (const char* path : {"/debug/requests", "/debug/events"}) {
    s.Get(path, [](const auto&, auto& res) {
      res.status = 501;
      res.set_content("request tracing is not available in this process\n", kText);
    });
  }
  s.Get("/debug/pprof/.+", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("Unknown profile\n", kText);
  });
}

void StartProfiling(const configs::PprofConfig& cfg, std::vector<std::string> cmdline, OnListening onListening) {
  if (!cfg.isEnabled) return;
  std::string host = PprofHost(cfg);
  int port = static_cast<int>(cfg.port);
  // All is captured by value, because the detached thread may outlive cfg. The lambda is mutable
  // so that cmdline can be moved out of it.
  std::thread([host, port, cmdline = std::move(cmdline), onListening = std::move(onListening)]() mutable {
    auto srv = HttpServer::New(nullptr);
    if (srv.ok()) {
      InstallPprof((*srv)->server(), std::move(cmdline));
      if (auto bound = (*srv)->Bind(host, port); bound.ok()) {
        if (onListening) onListening(host, *bound);
        (void)(*srv)->Serve();
      }
    }
    // Reached when creation or binding fails, and also whenever Serve returns.
    logger::plain::Fatal("error start pprof");
  }).detach();
}

}  // namespace router
