/*
 * Starts a program as a child process and trades one JSON document per line with it over a Unix
 * socket pair. ChildProcess gives one end to the child and keeps the other in a LineChannel, whose
 * destructor closes it. That close doubles as the stop signal: Wait drops the channel before it
 * polls for the exit, so a reference from channel() is dead afterwards.
 */
#include "bench/fanout/line_channel.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char** environ;

namespace fanout {

LineChannel::~LineChannel() {
  if (fd_ >= 0) close(fd_);
}

bool LineChannel::Send(const nlohmann::json& message) {
  std::string line = message.dump();
  line.push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(fd_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<nlohmann::json> LineChannel::Receive() {
  for (;;) {
    // One read can bring several lines; the remainder stays in buffer_ and the next call serves it
    // before reading again.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      // The bad line is already erased, so a further call goes on with the one after it.
      if (parsed.is_discarded()) return std::nullopt;
      return parsed;
    }
    char chunk[8192];
    ssize_t n = read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

namespace {

std::vector<std::string> Argv(const std::string& self, const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(self);
  storage.insert(storage.end(), args.begin(), args.end());
  return storage;
}

pid_t Spawn(const std::string& self, const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> storage = Argv(self, args);
  std::vector<char*> argv;
  // The pointers refer into storage, which must stay alive and unchanged until posix_spawn
  // returns.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, self.c_str(), actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

}  // namespace

int RunToEnd(const std::string& self, const std::vector<std::string>& args) {
  pid_t pid = Spawn(self, args, nullptr);
  if (pid <= 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::ChildProcess(const std::string& self, const std::vector<std::string>& args) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so only the child's end survives.
  posix_spawn_file_actions_adddup2(&actions, sv[1], kChildChannelFd);
  pid_t pid = Spawn(self, args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy gone, the child's exit shows up as end of file in Receive.
  close(sv[1]);
  if (pid <= 0) {
    close(sv[0]);
    return;
  }
  pid_ = pid;
  channel_.emplace(sv[0]);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Wait();  // the channel's EOF tells the receiver to end
    // pid_ decides here, not Wait's result: -1 also comes back for a child that a signal ended and
    // that is already reaped.
    if (pid_ > 0) {  // still running after the grace period
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  channel_.reset();  // EOF: the receiver's cue to end
  int status = 0;
  // 1000 polls 10 ms apart give the child about ten seconds; after that pid_ stays set.
  for (int i = 0; i < 1000; i++) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(10000);
  }
  return -1;
}

}  // namespace fanout
