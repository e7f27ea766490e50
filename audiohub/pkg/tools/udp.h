#pragma once

#include <string>

#include "pkg/base/result.h"

namespace tools {

// An owned socket descriptor, closed on destruction.
class UDPSocket {
 public:
  UDPSocket() = default;
  explicit UDPSocket(int fd) : fd_(fd) {}
  UDPSocket(UDPSocket&& o) noexcept : fd_(o.release()) {}
  UDPSocket& operator=(UDPSocket&& o) noexcept;
  UDPSocket(const UDPSocket&) = delete;
  UDPSocket& operator=(const UDPSocket&) = delete;
  ~UDPSocket() { Close(); }

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void Close();

 private:
  int fd_ = -1;
};

// Resolves host:port as a UDP address and opens a socket connected to it,
// with no fixed local address. The host may be an IP literal or a name; an
// IPv6 literal comes in brackets.
base::Result<UDPSocket> CreateDialUDPConnection(const std::string& address);

// A UDP socket bound to the port on all local addresses (IPv6 with IPv4
// mapped when the host has IPv6, else IPv4).
base::Result<UDPSocket> ListenUDP(int port);

}  // namespace tools
