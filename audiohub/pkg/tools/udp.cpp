/*
 * Opens UDP sockets for sending to one peer and for receiving on a port. Each new descriptor goes
 * straight into a UDPSocket, so an early return or the next loop turn closes it. Success moves the
 * owner out to the caller; failure returns an error with the system's text.
 */
#include "audiohub/pkg/tools/udp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

UDPSocket& UDPSocket::operator=(UDPSocket&& o) noexcept {
  // Without this check a self-move would close the socket it is meant to keep.
  if (this != &o) {
    Close();
    fd_ = o.release();
  }
  return *this;
}

int UDPSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UDPSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

base::Error Errno(const char* op) { return base::Errorf("{}: {}", op, std::strerror(errno)); }

// "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon splits, as an IPv6 host has colons of its own: "[::1]:5000" gives "[::1]" and
  // "5000", and the brackets then go.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

}  // namespace

base::Result<UDPSocket> CreateDialUDPConnection(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return base::Errorf("address {}: missing port in address", address);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":5000", resolves to the loopback address, because the hints lack
  // AI_PASSIVE.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Errorf("lookup {}: {}", address, gai_strerror(rc));
  base::Error last = base::Errorf("dial udp {}: no address", address);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UDPSocket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s) {
      last = Errno("socket");
      continue;
    }
    // Connecting a UDP socket sends nothing; it fixes the peer, so success doesn't show that
    // anyone listens there.
    if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = base::Errorf("dial udp {}: {}", address, std::strerror(errno));
      continue;
    }
    ::freeaddrinfo(res);
    return s;
  }
  ::freeaddrinfo(res);
  return last;
}

base::Result<UDPSocket> ListenUDP(int port) {
  UDPSocket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s) {
    // Zero turns IPV6_V6ONLY off, so IPv4 senders arrive too, as ::ffff:a.b.c.d.
    int off = 0;
    ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
      return base::Errorf("listen udp :{}: {}", port, std::strerror(errno));
    return s;
  }
  // Reached only when no IPv6 socket could be created; a failed IPv6 bind has already returned its
  // error.
  s = UDPSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) return Errno("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    return base::Errorf("listen udp :{}: {}", port, std::strerror(errno));
  return s;
}

}  // namespace tools
