#pragma once

// The platform's side of the load tools: its calls that start and stop
// events, the liveness call it repeats for them, and the steps that bring a
// participant in (join, wait for the connection, watch).

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/fake_platform.h"
#include "bench/load/participant.h"
#include "pkg/base/result.h"
#include "sfu/sfu.grpc.pb.h"

namespace load {

class Platform {
 public:
  Platform(std::shared_ptr<grpc::Channel> channel, FakePlatform& fake);
  ~Platform();

  sfu::Sfu::Stub& stub() { return *stub_; }

  base::Error StartEvent(const std::string& ev);
  void StopEvent(const std::string& ev);

 private:
  // The platform's liveness call, about every second, for its events.
  void KeepAlive(const std::stop_token& st);

  std::unique_ptr<sfu::Sfu::Stub> stub_;
  FakePlatform& fake_;
  std::mutex mu_;
  std::vector<std::string> live_;
  std::jthread live_thread_;  // last: stops before the rest goes
};

// Polls `pred` every 10 ms until it holds or `timeout` passes; its last answer.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// Runs `job(i)` for i in [0, n) on `threads` threads.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& job);

// Asks for each publisher's camera (view i watches watch[i]), retrying for a
// while: a camera is there to watch once its first packets reached the server.
base::Error WatchAll(Participant& p, Platform& platform, const std::vector<std::string>& watch);

// Joins, waits for the connection, then watches.
base::Error Bring(Participant& p, Platform& platform, const std::vector<std::string>& watch);

}  // namespace load
