#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace sdp {

// One ICE candidate (RFC 8839 section 5.1). The same text travels in SDP
// ("a=candidate:...") and in trickled candidate-init records ("candidate:...").
struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport;  // as written ("udp", "UDP", "tcp"); compare without case
  uint32_t priority = 0;
  std::string address;  // IP address or FQDN
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay" or a future token
  std::optional<std::string> related_address;
  std::optional<uint16_t> related_port;
  // Every "name value" pair after the type and related address, in order:
  // tcptype, generation, ufrag, network-id, network-cost and unknown ones.
  std::vector<std::pair<std::string, std::string>> extensions;

  std::optional<std::string_view> Extension(std::string_view name) const;
  // Replaces the value of name, or appends the pair.
  void SetExtension(std::string_view name, std::string value);

  // RFC 6544 "active", "passive" or "so"; empty for UDP candidates.
  std::string_view tcptype() const;
  std::optional<uint32_t> generation() const;
  std::optional<std::string_view> ufrag() const;
  bool IsTcp() const;

  // "candidate:<foundation> <component> ..." without the "a=" prefix.
  std::string Marshal() const;

  bool operator==(const Candidate&) const = default;
};

// Parses the attribute value after "candidate:". ParseCandidateLine also takes a
// leading "a=" and "candidate:", as trickled candidates carry them.
base::Result<Candidate> ParseCandidate(std::string_view value);
base::Result<Candidate> ParseCandidateLine(std::string_view line);

}  // namespace sdp
