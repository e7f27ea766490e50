/*
 * Converts between the JSON object of a trickled candidate and CandidateInit. Parsing checks the
 * document first, then each member, and reports the first problem as an error; unknown members are
 * ignored. Writing emits the set members in a fixed order, so its output can be parsed again.
 */
#include "webrtc/ice/candidate_init.h"

#include <nlohmann/json.hpp>

namespace ice {

namespace {

// Reads an optional string member; null counts as absent.
base::Error OptionalString(const nlohmann::json& obj, const char* key, std::optional<std::string>& out) {
  // Leaves out untouched when the member is absent or null, so the optional stays unset.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Errorf("candidate init: \"{}\" is not a string", key);
  out = it->get<std::string>();
  return {};
}

}  // namespace

base::Result<CandidateInit> ParseCandidateInit(std::string_view json) {
  auto obj = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (obj.is_discarded()) return base::Error::New("candidate init: not valid JSON");
  if (!obj.is_object()) return base::Error::New("candidate init: not a JSON object");

  CandidateInit init;
  auto cand = obj.find("candidate");
  if (cand == obj.end()) return base::Error::New("candidate init: no \"candidate\"");
  if (!cand->is_string()) return base::Error::New("candidate init: \"candidate\" is not a string");
  init.candidate = cand->get<std::string>();

  if (auto err = OptionalString(obj, "sdpMid", init.sdp_mid)) return err;
  if (auto err = OptionalString(obj, "usernameFragment", init.username_fragment)) return err;

  auto index = obj.find("sdpMLineIndex");
  if (index != obj.end() && !index->is_null()) {
    // Negative numbers and fractions are not unsigned and fail here. The range is tested at 64
    // bits, before narrowing: 65535 passes, while 65536 would otherwise wrap to 0.
    if (!index->is_number_unsigned() || index->get<uint64_t>() > UINT16_MAX) {
      return base::Error::New("candidate init: \"sdpMLineIndex\" is not a 16-bit unsigned number");
    }
    init.sdp_mline_index = static_cast<uint16_t>(index->get<uint64_t>());
  }
  return init;
}

std::string ToJson(const CandidateInit& init) {
  nlohmann::ordered_json obj;
  obj["candidate"] = init.candidate;
  if (init.sdp_mid) obj["sdpMid"] = *init.sdp_mid;
  if (init.sdp_mline_index) obj["sdpMLineIndex"] = *init.sdp_mline_index;
  if (init.username_fragment) obj["usernameFragment"] = *init.username_fragment;
  // Invalid UTF-8 in a member is replaced; the default handler would throw.
  return obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ice
