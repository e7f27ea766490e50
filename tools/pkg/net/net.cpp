/*
 * Walks the system's interface list, turns each IPv4 or IPv6 entry of the given name into text,
 * and picks one by index. The list is freed before the index is checked, so a position out of
 * range releases it too.
 */
#include "tools/pkg/net/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pkg/base/error.h"

namespace net {

base::Result<std::string> NetAddrOfInterface(std::string_view name, size_t position) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Errorf("route ip+net: netlinkrib: {}", std::strerror(errno));
  }
  std::vector<std::string> addrs;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    // An interface has one entry per address, so a match does not end the walk. An entry's
    // ifa_addr may be null and must be tested before its family is read.
    if (it->ifa_name == nullptr || name != it->ifa_name || it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;  // link-layer entries carry no IP address
    }
    addrs.emplace_back(text);
  }
  freeifaddrs(list);
  if (position >= addrs.size()) return base::Errorf("no ipv4 found on {} interface", name);
  return addrs[position];
}

}  // namespace net
