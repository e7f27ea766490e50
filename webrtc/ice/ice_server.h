#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace ice {

// One ICE server entry as peers hand them out: several URLs sharing one
// credential (the credential is used for TURN only).
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class ServerKind { kStun, kTurn };
enum class RelayTransport { kUdp, kTcp, kTls };

// One parsed "stun:", "turn:" or "turns:" URL (RFC 7064 / 7065).
struct ServerUrl {
  ServerKind kind = ServerKind::kStun;
  std::string host;  // IP literal or host name, IPv6 without brackets
  uint16_t port = 0;
  RelayTransport transport = RelayTransport::kUdp;  // TURN only
};

base::Result<ServerUrl> ParseServerUrl(std::string_view url);

}  // namespace ice
