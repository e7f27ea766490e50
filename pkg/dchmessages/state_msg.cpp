/*
 * Writes and reads the two-flag state message, reporting bad input through base::Result.
 */
#include "pkg/dchmessages/state_msg.h"

#include <nlohmann/json.hpp>

namespace dchmessages {

std::string MarshalStateMsg(const StateMsg& msg) {
  // ordered_json keeps insertion order; plain nlohmann::json sorts its keys and would put
  // content_state first.
  nlohmann::ordered_json j;
  j["video_state"] = msg.VideoState;
  j["content_state"] = msg.ContentState;
  return j.dump();
}

base::Result<StateMsg> UnmarshalStateMsg(std::span<const uint8_t> data) {
  // The final false turns exceptions off, so a syntax error yields a discarded value that the next
  // line tests.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return base::Error::New("state message is not JSON");
  if (!j.is_object()) return base::Error::New("state message is not a JSON object");
  StateMsg msg;
  auto read = [&j](const char* key, bool& out) -> base::Error {
    auto it = j.find(key);
    // Returns without touching out, which keeps the field's default of false.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return base::Errorf("state message key {} is not a bool", key);
    out = it->get<bool>();
    return {};
  };
  if (auto err = read("video_state", msg.VideoState)) return err;
  if (auto err = read("content_state", msg.ContentState)) return err;
  return msg;
}

}  // namespace dchmessages
