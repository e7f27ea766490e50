#include "tools/pkg/portgetter/port_getter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "pkg/base/error.h"

namespace portgetter {

namespace {

constexpr int64_t kLastPort = 65535;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool BindV4(int type, int port) {
  Fd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int one = 1;
  // Like any listener, a TCP probe must not be fooled by connections of the
  // port that linger in TIME_WAIT.
  if (type == SOCK_STREAM) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  return type != SOCK_STREAM || listen(fd.get(), 1) == 0;
}

// Binds the wildcard address of both families at once (a dual-stack socket),
// which conflicts with any IPv4 or IPv6 user of the port; falls back to IPv4
// on hosts without IPv6.
bool CanBind(int type, int port) {
  Fd fd(socket(AF_INET6, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return errno == EAFNOSUPPORT && BindV4(type, port);
  int zero = 0, one = 1;
  setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (type == SOCK_STREAM) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_any;
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return errno == EADDRNOTAVAIL && BindV4(type, port);
  }
  return type != SOCK_STREAM || listen(fd.get(), 1) == 0;
}

}  // namespace

bool PortIsFree(int port) {
  // Port 0 would bind an ephemeral port and look free.
  if (port < 1 || port > kLastPort) return false;
  return CanBind(SOCK_STREAM, port) && CanBind(SOCK_DGRAM, port);
}

FreePortGetter::FreePortGetter(int minPort, int maxPort, int step)
    : minPort_(minPort), maxPort_(maxPort), stepToGetPort_(step < 1 ? 1 : step) {}

std::unique_ptr<FreePortGetter> New(int minPort, int maxPort, int step) {
  return std::make_unique<FreePortGetter>(minPort, maxPort, step);
}

base::Result<int> FreePortGetter::GetFreePort() {
  std::lock_guard lock(mutex_);
  const int64_t step = stepToGetPort_;
  // Past the last port number nothing can be bound, so the search ends there
  // even without an upper bound of its own.
  auto past_end = [&](int64_t p) { return (maxPort_ != 0 && p >= maxPort_) || p > kLastPort; };
  auto usable = [&](int64_t p) {
    if (p < 1 || p + step - 1 > kLastPort) return false;
    if (busyPorts_.contains(static_cast<int>(p))) return false;
    for (int64_t q = p; q < p + step; ++q) {
      if (!PortIsFree(static_cast<int>(q))) return false;
    }
    return true;
  };
  // The first candidate is tried even when it is not below the maximum.
  for (int64_t p = minPort_;;) {
    if (usable(p)) {
      busyPorts_.insert(static_cast<int>(p));
      return static_cast<int>(p);
    }
    p += step;
    if (past_end(p)) break;
    // Candidates below port 1 are all unusable: skip to the first that is not.
    if (p < 1) {
      p += (1 - p + step - 1) / step * step;
      if (past_end(p)) break;
    }
  }
  return base::Errorf("no free udp port in range {} to {}", minPort_, maxPort_);
}

void FreePortGetter::DeletePort(int port) {
  std::lock_guard lock(mutex_);
  busyPorts_.erase(port);
}

}  // namespace portgetter
