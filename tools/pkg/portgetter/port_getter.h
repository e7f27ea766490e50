#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "pkg/base/result.h"

namespace portgetter {

// FreePortGetter hands out local ports from [minPort, maxPort) that are free
// for both TCP and UDP at the moment of the request and not already handed out
// by this process. Nothing is held open: another process may still take a
// port before the caller binds it. Safe from any thread.
class FreePortGetter {
 public:
  // maxPort 0 means no upper bound but the last port number. A step below 1
  // is taken as 1. Each candidate is minPort + k * step, and all ports of its
  // block (the candidate and the step - 1 after it) must be free.
  FreePortGetter(int minPort, int maxPort, int step);

  // Fails with "no free udp port in range %d to %d".
  base::Result<int> GetFreePort();
  // Gives a port back; unknown ports are ignored.
  void DeletePort(int port);

 private:
  // Lock order: leaf; the probes (plain socket calls) run under it so that two
  // callers never get the same port.
  std::mutex mutex_;
  std::unordered_set<int> busyPorts_;
  const int minPort_;
  const int maxPort_;
  const int stepToGetPort_;
};

std::unique_ptr<FreePortGetter> New(int minPort, int maxPort, int step);

// True when port q can be bound right now as a TCP listener and as a UDP
// socket on all local addresses (IPv6 and IPv4).
bool PortIsFree(int port);

}  // namespace portgetter
