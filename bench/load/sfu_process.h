#pragma once

// The sfu process under load: started by the tool on the cores it is given,
// or an address and pid of one that already runs, and what /proc says of it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace load {

// What /proc says of a process at one moment.
struct ProcSample {
  double cpu_seconds = 0;    // user + system, every thread
  uint64_t rss_kib = 0;
  uint64_t threads = 0;
  uint64_t fds = 0;          // open descriptors
  // Voluntary + involuntary context switches of each thread, by thread ID.
  std::map<pid_t, uint64_t> context_switches;
};
std::optional<ProcSample> SampleProc(pid_t pid);
// The body of an HTTP GET of `path` on 127.0.0.1:`port` (a plain HTTP/1.0
// exchange, enough for /metrics); nothing when the server does not answer
// 200 within `timeout`.
std::optional<std::string> HttpGet(int port, const std::string& path, std::chrono::milliseconds timeout);
// Context switches from `a` to `b`: each thread's own increase, so that a
// thread that ends in between takes nothing away from the others.
uint64_t ContextSwitchesBetween(const ProcSample& a, const ProcSample& b);

struct SfuLaunch {
  std::string binary;
  std::string config;        // the YAML file the server's file is made from
  std::vector<int> cores;    // empty: not pinned
  int mediacontroller_port = 0;
  std::string work_dir;      // the server's working directory and its log
  std::string hub_mode = "direct";  // audiohub.connectMode: "direct" or "pc"
};

class SfuProcess {
 public:
  // Starts the server with a copy of the configuration that reaches the hub
  // in "direct" mode, gRPC and HTTP on free loopback ports, the media
  // controller at the given port and Consul off, and waits until its gRPC
  // port answers.
  static base::Result<SfuProcess> Start(const SfuLaunch& launch);
  // One that already runs; pid 0 when /proc is out of reach (no CPU figures).
  static SfuProcess Attach(std::string grpc_address, pid_t pid);

  SfuProcess(SfuProcess&& o) noexcept;
  SfuProcess& operator=(SfuProcess&&) = delete;
  ~SfuProcess();

  const std::string& grpc_address() const { return grpc_address_; }
  int http_port() const { return http_port_; }
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_path_; }
  // The server still runs (always true for one attached to).
  bool Alive() const;
  // Log lines at error level or worse so far.
  uint64_t ErrorLines() const;
  // The first few of them, for the report.
  std::vector<std::string> FirstErrors(size_t max) const;
  // The server's own time, in ms as its call log writes it, of each call of
  // method that succeeded for a session whose ID starts with prefix: the
  // answer without the client's side of the call. Empty without a log.
  std::vector<double> CallTimesMs(std::string_view method, std::string_view session_prefix) const;
  // SIGTERM, then waits up to 15 s; the exit status, or -1.
  int Stop();

 private:
  SfuProcess() = default;
  std::string grpc_address_;
  int http_port_ = 0;
  pid_t pid_ = 0;
  bool owned_ = false;
  // Set once the process was reaped, by Alive or Stop.
  mutable bool exited_ = false;
  mutable int status_ = -1;
  std::string log_path_;
};

}  // namespace load
