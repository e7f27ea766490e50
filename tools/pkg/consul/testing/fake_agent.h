/*
 * Starts a scripted HTTP agent on construction and kills it on destruction, so the agent lives no
 * longer than the object. The constructor blocks until the child has printed its port, so the port
 * is known before a test sends its first request. The control methods then share one helper, which
 * opens a new HTTP client for each call and throws unless the answer is 200.
 */
#pragma once

// Runs the fake Consul agent (fake_agent.py) as a child process for the
// lifetime of the object, and drives its control endpoints.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

extern char** environ;

namespace consul::testing {

class FakeAgent {
 public:
  FakeAgent() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe; this is how the port gets
    // back to the parent.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {SFU_SYSTEM_PYTHON, SFU_FAKE_CONSUL_AGENT, nullptr};
    if (posix_spawn(&pid_, SFU_SYSTEM_PYTHON, &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
      throw std::runtime_error("spawn fake agent");
    }
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end left open, a child that exits before printing would
    // never give end of file, and the read below would wait forever.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    if (out == nullptr || std::fscanf(out, "PORT %d", &port_) != 1) throw std::runtime_error("fake agent port");
    // Closes fds[0] as well, since the stream owns that descriptor.
    std::fclose(out);
  }
  ~FakeAgent() {
    // SIGKILL ends the agent even while it is hanging a request; waitpid then reaps it so no
    // zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same pid a second time.
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // "ok", "fail" or "hang".
  void SetMode(const std::string& mode) { Control("POST", "/_test/mode", nlohmann::json{{"mode", mode}}.dump()); }
  nlohmann::json Requests() { return nlohmann::json::parse(Control("GET", "/_test/requests", "")); }
  void Reset() { Control("POST", "/_test/reset", ""); }
  nlohmann::json Services() { return nlohmann::json::parse(Control("GET", "/_test/services", "")); }
  // A catalog entry as another instance would have left it.
  void PutService(const nlohmann::json& reg) { Control("PUT", "/_test/service", reg.dump()); }
  void DropService(const std::string& id) { Control("DELETE", "/_test/service/" + id, ""); }

  // Requests whose path is path.
  int Count(const std::string& method, const std::string& path) {
    int n = 0;
    for (const auto& r : Requests()) n += r["method"] == method && r["path"] == path;
    return n;
  }

 private:
  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Result r = method == "GET"    ? c.Get(path)
                        : method == "PUT"  ? c.Put(path, body, "application/json")
                        : method == "POST" ? c.Post(path, body, "application/json")
                                           : c.Delete(path);
    if (!r || r->status != 200) throw std::runtime_error("fake agent control " + path);
    return r->body;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace consul::testing
