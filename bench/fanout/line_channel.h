#pragma once

// Newline-framed JSON messages over a stream socket: the signalling between the
// bench's sending side and its receiver process (SDP offers and answers,
// commands, counts).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fanout {

class LineChannel {
 public:
  explicit LineChannel(int fd) : fd_(fd) {}
  ~LineChannel();
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  bool Send(const nlohmann::json& message);
  // Blocks until a whole line came; nothing once the peer closed or sent a
  // line that is not JSON.
  std::optional<nlohmann::json> Receive();

 private:
  int fd_;
  std::string buffer_;
};

// The receiver: this same binary started again with `args`, its end of a
// socket pair as file descriptor 3.
class ChildProcess {
 public:
  ChildProcess(const std::string& self, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  LineChannel& channel() { return *channel_; }
  // Waits for the child to exit; its exit status, or -1.
  int Wait();

 private:
  int pid_ = -1;
  std::optional<LineChannel> channel_;
};

// Runs this binary again with `args` (sharing our stdout) and waits for it;
// its exit status, or -1 when it did not start or ended by a signal.
int RunToEnd(const std::string& self, const std::vector<std::string>& args);

// The file descriptor a receiver finds its end of the socket pair on.
inline constexpr int kChildChannelFd = 3;

}  // namespace fanout
