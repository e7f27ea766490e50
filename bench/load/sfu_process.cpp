/*
 * Runs the server as a child process and measures processes from outside. Start writes an adjusted
 * configuration, picks loopback ports, forks and executes the binary, then waits until a gRPC
 * channel connects. The child is reaped once, by Alive or by Stop, with the result kept in exited_
 * and status_; an object whose owned_ is false neither signals nor reaps. The child's stderr goes
 * to the log that FirstErrors and CallTimesMs parse, while SampleProc reads /proc and HttpGet
 * fetches a page from a loopback port.
 */
#include "bench/load/sfu_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace load {
namespace {

// Binds with port 0, so the kernel picks an unused loopback port, and reads the number back with
// getsockname. The socket is closed so that the server can bind the port itself; 0 means failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// The configuration with the one change the tool's hub needs (the mode it
// speaks); the rest is what the operator's file says.
base::Result<std::string> MakeConfig(const std::string& source, const std::string& dir, const std::string& hub_mode) {
  std::ifstream in(source);
  if (!in) return base::Error::New("cannot read " + source);
  std::stringstream text;
  text << in.rdbuf();
  std::string yaml = text.str();
  // Group 1 holds the line break, indent, key and blanks, and is all the replacement keeps: with
  // hub_mode direct, an indented connectMode: "pc" becomes connectMode: direct, without quotes.
  // The key must be indented and its value pc or direct.
  static const std::regex mode(R"((\n[ \t]+connectMode:[ \t]*)("?)(pc|direct)("?))");
  std::smatch m;
  if (!std::regex_search(yaml, m, mode)) return base::Error::New(source + ": no audiohub.connectMode to set");
  yaml = std::regex_replace(yaml, mode, "$1" + hub_mode, std::regex_constants::format_first_only);
  std::string path = dir + "/sfu.yaml";
  std::ofstream out(path);
  out << yaml;
  if (!out) return base::Error::New("cannot write " + path);
  return path;
}

// Matches a name only right after a line break, so callers put one before the text, and
// voluntary_ctxt_switches is not found inside nonvoluntary_ctxt_switches. The 2 covers the line
// break and the colon; strtoull skips blanks and stops at the unit, so "VmRSS: 2048 kB" gives
// 2048. It also reads plain counts such as Threads; a missing field gives 0.
uint64_t FieldKiB(const std::string& status, const std::string& name) {
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

// A file that cannot be opened reads as empty text, which is how SampleProc notices a process that
// is gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::optional<ProcSample> SampleProc(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(base + "/stat");
  // The process name may itself hold blanks and parentheses, so the fields are counted from the
  // last one.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string f;
  // v[0] is field 3, so field n sits at v[n - 3]: utime at v[11], stime at v[12], hence the
  // minimum of 13 entries.
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // After the name: state is field 3, utime 14 and stime 15 (1-based).
  if (v.size() < 13) return std::nullopt;
  ProcSample s;
  // The process's CPU clock counts nanoseconds; /proc's ticks are 10 ms.
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    s.cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  } else {
    // Ticks over ticks per second: 150 user and 50 system ticks at 100 a second make 2.0 s.
    s.cpu_seconds = (std::stod(v[11]) + std::stod(v[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  const std::string status = "\n" + ReadFile(base + "/status");
  s.rss_kib = FieldKiB(status, "VmRSS");
  s.threads = FieldKiB(status, "Threads");
  if (DIR* d = opendir((base + "/fd").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') s.fds++;
    }
    closedir(d);
  }
  if (DIR* d = opendir((base + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Read per thread, since the process's own status file counts only its main thread. A thread
      // that ended since readdir reads as empty and counts 0.
      const std::string status = "\n" + ReadFile(base + "/task/" + e->d_name + "/status");
      s.context_switches[static_cast<pid_t>(std::atoi(e->d_name))] =
          FieldKiB(status, "voluntary_ctxt_switches") + FieldKiB(status, "nonvoluntary_ctxt_switches");
    }
    closedir(d);
  }
  return s;
}

std::optional<std::string> HttpGet(int port, const std::string& path, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // 1500 ms become 1 s and 500000 µs. The limit holds for each socket call, not for the whole
  // exchange, and 0 means no limit.
  const timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[16384];
      // The request is HTTP/1.0 without keep-alive, so the end of the reply is the server closing
      // the connection.
      for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the status starts at index 9; the size test comes first because compare
  // throws when its start lies past the end.
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12 || reply.compare(9, 3, "200") != 0 || body == std::string::npos) {
    return std::nullopt;
  }
  return reply.substr(body + 4);
}

// Takes the earlier sample first. A thread new in b counts from 0, and one gone from b adds
// nothing: {10: 100, 11: 40} then {10: 130, 12: 5} gives 30 + 5 = 35.
uint64_t ContextSwitchesBetween(const ProcSample& a, const ProcSample& b) {
  uint64_t n = 0;
  for (const auto& [tid, count] : b.context_switches) {
    auto it = a.context_switches.find(tid);
    const uint64_t before = it == a.context_switches.end() ? 0 : it->second;
    if (count > before) n += count - before;
  }
  return n;
}

base::Result<SfuProcess> SfuProcess::Start(const SfuLaunch& launch) {
  auto config = MakeConfig(launch.config, launch.work_dir, launch.hub_mode);
  if (!config.ok()) return config.error();
  const int grpc_port = FreePort();
  const int http_port = FreePort();
  if (grpc_port == 0 || http_port == 0) return base::Error::New("no free port");
  SfuProcess p;
  p.grpc_address_ = "127.0.0.1:" + std::to_string(grpc_port);
  p.http_port_ = http_port;
  p.log_path_ = launch.work_dir + "/sfu.log";
  p.owned_ = true;

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    // The server takes these from the environment before the file's values.
    if (kv.starts_with("GRPC_") || kv.starts_with("HTTP_") || kv.starts_with("CONSUL_") ||
        kv.starts_with("MEDIACONTROLLER") || kv.starts_with("PPROF_")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("GRPC_HOST=127.0.0.1");
  env.push_back("GRPC_PORT=" + std::to_string(grpc_port));
  env.push_back("HTTP_HOST=127.0.0.1");
  env.push_back("HTTP_PORT=" + std::to_string(http_port));
  env.push_back("CONSUL_ENABLED=false");
  env.push_back("MEDIACONTROLLER_GATEWAY_ADDRESSES=[{\"host\":\"127.0.0.1\",\"port\":" +
                std::to_string(launch.mediacontroller_port) + "}]");
  std::vector<char*> envp;
  // These pointers refer into env's strings, so env must not change between here and execve. All
  // of it is built before the fork, as the child of a threaded process may make only
  // async-signal-safe calls.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = launch.binary, flag = "-config", path = *config;
  char* argv[] = {binary.data(), flag.data(), path.data(), nullptr};

  // Each start empties the log. The descriptor closes on exec, but its dup2 copy on stderr does
  // not inherit that flag and stays open in the server.
  int log_fd = open(p.log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return base::Error::New("cannot write " + p.log_path_);
  pid_t pid = fork();
  if (pid < 0) {
    close(log_fd);
    return base::Error::New("fork failed");
  }
  if (pid == 0) {
    if (!launch.cores.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c : launch.cores) CPU_SET(c, &set);
      // The mask survives execve and passes to the threads the server creates. Setup failures exit
      // with 126 and a failed execve with 127, through _exit so that the parent's exit handlers do
      // not run in the child.
      if (sched_setaffinity(0, sizeof(set), &set) != 0) _exit(126);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(log_fd, 2);
    // From here on, relative paths in argv resolve against work_dir, the binary's included.
    if (chdir(launch.work_dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(log_fd);
  // Once set, each way out of Start either hands the child on by a move or stops it.
  p.pid_ = pid;

  auto channel = grpc::CreateChannel(p.grpc_address_, grpc::InsecureChannelCredentials());
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
  // Waits in 200 ms slices so that a child that dies early is noticed long before the 60 s are up.
  while (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::milliseconds(200))) {
    if (!p.Alive() || std::chrono::system_clock::now() > deadline) {
      // Worded before Stop, which clears owned_ and would make Alive answer true.
      std::string why = p.Alive() ? "did not listen within 60 s" : "exited at start";
      p.Stop();
      return base::Error::New("sfu " + why + "; see " + p.log_path_);
    }
  }
  return p;
}

SfuProcess SfuProcess::Attach(std::string grpc_address, pid_t pid) {
  SfuProcess p;
  p.grpc_address_ = std::move(grpc_address);
  p.pid_ = pid;
  return p;
}

SfuProcess::SfuProcess(SfuProcess&& o) noexcept
    : grpc_address_(std::move(o.grpc_address_)),
      http_port_(o.http_port_),
      pid_(o.pid_),
      owned_(o.owned_),
      exited_(o.exited_),
      status_(o.status_),
      log_path_(std::move(o.log_path_)) {
  // Without this, destroying the moved-from object would stop the server the new one now holds.
  o.owned_ = false;
  o.pid_ = 0;
}

SfuProcess::~SfuProcess() { Stop(); }

// Reaps the child when it has ended, although const: waitpid reports an exit once, so the result
// is stored for later calls and for Stop. A process not owned counts as alive without a check.
bool SfuProcess::Alive() const {
  if (!owned_) return true;
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  exited_ = true;
  // A death by signal maps as in a shell: SIGKILL, 9, gives 137.
  if (r == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

uint64_t SfuProcess::ErrorLines() const { return FirstErrors(SIZE_MAX).size(); }

std::vector<std::string> SfuProcess::FirstErrors(size_t max) const {
  std::vector<std::string> out;
  if (log_path_.empty()) return out;
  std::ifstream in(log_path_);
  std::string line;
  while (out.size() < max && std::getline(in, line)) {
    // A plain text match, so it depends on the log's JSON having no blank after the colon.
    if (line.find("\"level\":\"error\"") != std::string::npos || line.find("\"level\":\"fatal\"") != std::string::npos ||
        line.find("\"level\":\"panic\"") != std::string::npos) {
      out.push_back(line.substr(0, 400));
    }
  }
  return out;
}

std::vector<double> SfuProcess::CallTimesMs(std::string_view method, std::string_view session_prefix) const {
  std::vector<double> out;
  if (log_path_.empty()) return out;
  std::string call = "Method '";
  call.append(method).append("' success");
  // The quote is left open so that a prefix matches: "viewer-" finds SessionID='viewer-12'.
  std::string session = "SessionID='";
  session.append(session_prefix);
  std::ifstream in(log_path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(call) == std::string::npos || line.find(session) == std::string::npos) continue;
    // "..., time='12' ms": the last field of the line.
    const size_t at = line.rfind("time='");
    if (at == std::string::npos) continue;
    char* end = nullptr;
    const double ms = std::strtod(line.c_str() + at + 6, &end);
    // Accepted only when the number runs up to the closing quote, which leaves out a line cut off
    // inside the number.
    if (end != nullptr && *end == '\'') out.push_back(ms);
  }
  return out;
}

// Returns the exit status, or -1 when there is nothing to stop, the wait fails or the child had to
// be killed. The fields are cleared first, so a second call, such as the destructor's, does
// nothing.
int SfuProcess::Stop() {
  if (!owned_ || pid_ <= 0) return -1;
  const pid_t pid = pid_;
  pid_ = 0;
  owned_ = false;
  // Reaped already: the pid may be another process's by now.
  if (exited_) return status_;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll step of the exit wait
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait blocks only until the kernel has ended the child, and
  // leaves no zombie.
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace load
