#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace ice {

// A trickled candidate as browsers send it: the JSON object
// {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}. An empty
// candidate text marks the end of the peer's candidates.
struct CandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  bool end_of_candidates() const { return candidate.empty(); }
  bool operator==(const CandidateInit&) const = default;
};

// Parses the JSON form. Missing optional keys and JSON nulls are unset; a
// missing "candidate" or a value of the wrong type is an error.
base::Result<CandidateInit> ParseCandidateInit(std::string_view json);

// The JSON form, unset members left out.
std::string ToJson(const CandidateInit& init);

}  // namespace ice
