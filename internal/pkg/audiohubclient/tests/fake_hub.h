#pragma once

// Drives the fake audio hub of fake_hub.py (python3-grpcio, with aiortc for
// "pc" mode) from a test. The test target defines SFU_SYSTEM_PYTHON,
// FAKE_HUB_SCRIPT and PROTO_DIR.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace audiohubclient::testing {

using Json = nlohmann::json;

template <typename F>
bool Eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a poll step, not a wait for the result
  }
  return f();
}

// One fake hub process, driven over its stdin/stdout. With `pc` its
// ConnectSFUPC is answered by a real aiortc peer connection.
class FakeHub {
 public:
  explicit FakeHub(const std::string& id, bool pc = false) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (pc) {
        execl(SFU_SYSTEM_PYTHON, SFU_SYSTEM_PYTHON, FAKE_HUB_SCRIPT, "--proto-dir", PROTO_DIR, "--id", id.c_str(),
              "--pc", static_cast<char*>(nullptr));
      } else {
        execl(SFU_SYSTEM_PYTHON, SFU_SYSTEM_PYTHON, FAKE_HUB_SCRIPT, "--proto-dir", PROTO_DIR, "--id", id.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    Json ports = ReadLine();
    grpc_port = ports.value("grpc_port", 0);
    udp_port = ports.value("udp_port", 0);
  }
  ~FakeHub() { Kill(); }
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  bool ok() const { return grpc_port > 0; }
  Json Command(const std::string& cmd) {
    if (!to_) return Json::object();
    fprintf(to_, "%s\n", cmd.c_str());
    fflush(to_);
    return ReadLine();
  }
  // Every recorded call of one method.
  std::vector<Json> Calls(const std::string& method) {
    std::vector<Json> out;
    const Json all = Command("calls");
    if (!all.contains("calls")) return out;
    for (const auto& c : all["calls"])
      if (c["method"] == method) out.push_back(c["request"]);
    return out;
  }
  // Packets the hub received from the SFU under one SSRC.
  uint64_t RtpFrom(uint32_t ssrc) {
    const Json all = Command("calls");
    return all.contains("rtp") ? all["rtp"].value(std::to_string(ssrc), 0) : 0;
  }
  // The hub dies at once.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    to_ = from_ = nullptr;
  }

  int grpc_port = 0;
  int udp_port = 0;

 private:
  Json ReadLine() {
    char line[1 << 16];
    std::string all;
    while (from_ && fgets(line, sizeof(line), from_)) {
      all += line;
      if (!all.empty() && all.back() == '\n') break;
    }
    auto j = Json::parse(all, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace audiohubclient::testing
