#include "webrtc/ice/ice_server.h"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace ice {

namespace {

constexpr uint16_t kDefaultPort = 3478;
constexpr uint16_t kDefaultTlsPort = 5349;

}  // namespace

base::Result<ServerUrl> ParseServerUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return base::Errorf("ice server url {:?}: no scheme", url);
  std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);

  ServerUrl out;
  bool secure = false;
  if (scheme == "stun") {
    out.kind = ServerKind::kStun;
  } else if (scheme == "turn") {
    out.kind = ServerKind::kTurn;
  } else if (scheme == "turns") {
    out.kind = ServerKind::kTurn;
    secure = true;
  } else {
    // "stuns" included: the agent cannot speak STUN over TLS.
    return base::Errorf("ice server url {:?}: unsupported scheme {:?}", url, scheme);
  }

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::string_view host = rest, port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return base::Errorf("ice server url {:?}: unclosed IPv6 address", url);
    host = rest.substr(1, close - 1);
    // Brackets hold an IPv6 literal and nothing else: a name in brackets would
    // reach the resolver as something no server is called.
    in6_addr addr;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1) {
      return base::Errorf("ice server url {:?}: invalid IPv6 address", url);
    }
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Errorf("ice server url {:?}: junk after address", url);
      port_text = after.substr(1);
      if (port_text.empty()) return base::Errorf("ice server url {:?}: empty port", url);
    }
  } else if (auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port_text = rest.substr(c + 1);
    if (port_text.empty()) return base::Errorf("ice server url {:?}: empty port", url);
  }
  // Outside brackets a colon always starts the port, so a host keeps none
  // ("stun:a:b:3478" or "turn:::1" name no server; IPv6 needs brackets).
  const bool bracketed = rest.starts_with('[');
  if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos ||
      (!bracketed && host.find_first_of(":[]") != std::string_view::npos)) {
    return base::Errorf("ice server url {:?}: invalid host", url);
  }
  out.host = std::string(host);

  out.port = secure ? kDefaultTlsPort : kDefaultPort;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return base::Errorf("ice server url {:?}: invalid port", url);
    }
    out.port = static_cast<uint16_t>(value);
  }

  out.transport = secure ? RelayTransport::kTls : RelayTransport::kUdp;
  if (!query.empty()) {
    if (out.kind == ServerKind::kStun) return base::Errorf("ice server url {:?}: stun takes no query", url);
    if (query == "transport=tcp") {
      out.transport = secure ? RelayTransport::kTls : RelayTransport::kTcp;
    } else if (query == "transport=udp" && !secure) {
      out.transport = RelayTransport::kUdp;
    } else {
      // turns over UDP would be DTLS, which the agent does not offer.
      return base::Errorf("ice server url {:?}: unsupported query {:?}", url, query);
    }
  }
  return out;
}

}  // namespace ice
