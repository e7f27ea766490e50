/*
 * Builds the JSON texts a session sends over its data channels and decodes the one side-panel
 * message defined here. Outgoing data is put into a message struct, a ToJson overload turns it
 * into an object key by key, and tools::DumpJson produces the text. A transceiver state update
 * takes one more step: it becomes the params of a JSON-RPC request. Decoding runs through a table
 * of field readers given to tools::ReadJsonObject. The functions keep no state between calls.
 */
#include "pkg/dchmessages/dchmessages.h"

#include <array>
#include <cmath>

namespace dchmessages {

Json NumberJson(double value) {
  // Doubles hold every integer up to 2^53 exactly; beyond that (and for
  // fractions, infinities, NaN) the double form is the honest one.
  constexpr double kExactLimit = 9007199254740992.0;
  // The limit also keeps the cast defined, since converting a double outside the int64_t range is
  // undefined behaviour. 4.0 passes and becomes 4, while 1.5 fails the trunc test and stays 1.5.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kExactLimit) {
    return Json(static_cast<int64_t>(value));
  }
  return Json(value);
}

Json ToJson(const Encoding& e) {
  // Keys come out in the order they are inserted, so the place of a line here is part of the
  // format.
  Json j = Json::object();
  j["speed"] = e.Speed;
  j["scaling_factor"] = NumberJson(e.ScaleResolutionDownBy);
  j["priority"] = e.Priority;
  j["network_priority"] = e.NetworkPriority;
  j["scalability_mode"] = e.ScalabilityMode;
  j["rid"] = e.Rid;
  j["active"] = e.IsActive;
  return j;
}

Json ToJson(const SpeedMsg& m) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json encodings = Json::array();
  for (const auto& e : m.Encodings) encodings.push_back(ToJson(e));
  Json j = Json::object();
  j["transceiver_type"] = m.TransceiverType;
  j["encodings"] = std::move(encodings);
  j["degradation_preference"] = m.DegradationPreference;
  j["speed"] = m.Speed;
  j["scaling_factor"] = NumberJson(m.ScaleResolutionDownBy);
  j["priority"] = m.Priority;
  j["network_priority"] = m.NetworkPriority;
  j["scalability_mode"] = m.ScalabilityMode;
  return j;
}

namespace {

// One priority argument feeds both priority keys, so the two cannot differ in messages built here.
Encoding MakeEncoding(int64_t speed, double scale, std::string_view priority, std::string_view scalabilityMode,
                      std::string_view rid) {
  Encoding e;
  e.Speed = speed;
  e.ScaleResolutionDownBy = scale;
  e.Priority = std::string(priority);
  e.NetworkPriority = std::string(priority);
  e.ScalabilityMode = std::string(scalabilityMode);
  e.Rid = std::string(rid);
  // Activity is derived from the speed: 150000 gives true, 0 or less gives false. An inactive
  // encoding is still listed and keeps its rid.
  e.IsActive = speed > 0;
  return e;
}

}  // namespace

std::string NewSpeedMsg(std::string_view transceiverType, const configs::Qualities& speeds,
                        std::string_view priority, std::string_view scalabilityMode, bool simulcast,
                        std::string_view degradationPreference) {
  SpeedMsg m;
  m.TransceiverType = std::string(transceiverType);
  if (simulcast) {
    m.Encodings.push_back(MakeEncoding(speeds.low, 4, priority, scalabilityMode, "l"));
    m.Encodings.push_back(MakeEncoding(speeds.medium, 2, priority, scalabilityMode, "m"));
    m.Encodings.push_back(MakeEncoding(speeds.high, 1, priority, scalabilityMode, "h"));
  } else {
    // Only noSimulcast is read on this branch; the low, medium and high speeds have no effect.
    m.Encodings.push_back(MakeEncoding(speeds.noSimulcast, 1, priority, scalabilityMode, ""));
  }
  m.DegradationPreference = std::string(degradationPreference);
  // The top-level speed is the no-simulcast one in both modes. With simulcast on and noSimulcast
  // at 0, the message carries "speed":0 next to encodings that have their own speeds.
  m.Speed = speeds.noSimulcast;
  m.ScaleResolutionDownBy = 1;
  m.Priority = std::string(priority);
  m.NetworkPriority = std::string(priority);
  m.ScalabilityMode = std::string(scalabilityMode);
  return tools::DumpJson(ToJson(m));
}

// Audio uses the same struct with one encoding and no rid. The degradation preference and
// scalability mode stay empty but are still written as "" keys.
std::string NewSpeedMsgAudio(std::string_view transceiverType, int64_t bitrate, std::string_view priority) {
  SpeedMsg m;
  m.TransceiverType = std::string(transceiverType);
  m.Encodings.push_back(MakeEncoding(bitrate, 1, priority, "", ""));
  m.Speed = bitrate;
  m.ScaleResolutionDownBy = 1;
  m.Priority = std::string(priority);
  m.NetworkPriority = std::string(priority);
  return tools::DumpJson(ToJson(m));
}

Json ToJson(const StatMsg& m) {
  Json j = Json::object();
  j["speed_recv"] = m.CurrentSpeedReceive;
  j["speed_send"] = m.CurrentSpeedSend;
  // Goes out as a JSON string, not a number, because the field already holds formatted text such
  // as "2.2".
  j["packet_loss"] = m.CurrentPacketLossPercent;
  j["quality"] = m.Quality;
  return j;
}

std::string NewStatMessage(const StatMsg& m) { return tools::DumpJson(ToJson(m)); }

Json ToJson(const VADMsg& m) {
  Json j = Json::object();
  j["session_id"] = m.SessionID;
  return j;
}

std::string NewVADMsg(std::string_view sessionID) { return tools::DumpJson(ToJson(VADMsg{std::string(sessionID)})); }

Json ToJson(const TransceiverStateUpdateMsg& m) {
  // A list that was never filled goes out as null, as the clients have
  // always received it for a session without senders.
  if (m.Transceivers.empty()) {
    Json j = Json::object();
    j["transceivers"] = nullptr;
    return j;
  }
  Json list = Json::array();
  for (const auto& t : m.Transceivers) {
    Json e = Json::object();
    e["mid"] = t.Mid;
    e["is_suspended"] = t.IsSuspended;
    list.push_back(std::move(e));
  }
  Json j = Json::object();
  j["transceivers"] = std::move(list);
  return j;
}

std::string TransceiverStateUpdateMsg::ToJsonRPC(int64_t id) const {
  // The id is written even when it is 0, as NewJsonRPCRequest leaves out only an optional without
  // a value.
  return NewJsonRPCRequest(kMethodTransceiverStateUpdated, ToJson(*this), Json(id));
}

namespace {

// Null returns success and leaves *out as it was. Elements are collected in a local list that
// replaces *out only after the last one has proved to be a string, so a failure halfway, as in
// ["a",1], does not leave a partial result.
base::Error ReadStringList(const Json& value, std::string_view field, std::vector<std::string>* out) {
  if (value.is_null()) return {};
  if (!value.is_array()) return tools::JsonTypeError(value, field, "[]string");
  std::vector<std::string> list;
  list.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) return tools::JsonTypeError(v, field, "string");
    list.push_back(v.get<std::string>());
  }
  *out = std::move(list);
  return {};
}

// Each entry pairs a key with the function that decodes its value into the struct; a new field of
// the message needs its own entry and a larger array size.
const std::array<tools::JsonField<SidePanelBigVideosMsg>, 1> kSidePanelFields = {{
    {"from_session_ids",
     [](const Json& v, SidePanelBigVideosMsg* t) {
       return ReadStringList(v, "SidePanelBigVideosMsg.from_session_ids", &t->FromSessionIDs);
     }},
}};

}  // namespace

base::Error FromJson(const Json& j, SidePanelBigVideosMsg* out) {
  return tools::ReadJsonObject(j, kSidePanelFields, "dchmessages.SidePanelBigVideosMsg", out);
}

}  // namespace dchmessages
