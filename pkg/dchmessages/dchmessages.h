#pragma once

// The JSON messages that a participant session exchanges with its client over
// data channels. Every message is compact JSON with every key present, in the
// order the client parses them; whole numbers are written without a fraction
// (a scaling factor of 4 is 4, not 4.0).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "pkg/base/error.h"
#include "pkg/dchmessages/jsonrpc.h"

namespace dchmessages {

// Channel labels.
using DCHName = std::string_view;
inline constexpr DCHName Speed = "speed";
inline constexpr DCHName VideoQuality = "video_quality";
inline constexpr DCHName VAD = "vad";
inline constexpr DCHName Stats = "stats";
inline constexpr DCHName MediaMessages = "media_messages";

// JSON-RPC methods.
inline constexpr std::string_view kMethodSidePanelCenterUsers = "client:request:side_panel_center_users";
inline constexpr std::string_view kMethodTransceiverStateUpdated = "server:notify:transceiver_state_updated";

// A floating-point value as JSON: whole values as integers, others in the
// shortest form that reads back the same.
Json NumberJson(double value);

struct Encoding {
  int64_t Speed = 0;
  double ScaleResolutionDownBy = 1;
  std::string Priority;
  std::string NetworkPriority;
  std::string ScalabilityMode;
  std::string Rid;
  bool IsActive = false;
};
Json ToJson(const Encoding& e);

// Target sending speeds of one media kind.
struct SpeedMsg {
  std::string TransceiverType;
  std::vector<Encoding> Encodings;
  std::string DegradationPreference;
  int64_t Speed = 0;
  double ScaleResolutionDownBy = 1;
  std::string Priority;
  std::string NetworkPriority;
  std::string ScalabilityMode;
};
Json ToJson(const SpeedMsg& m);

// Three encodings "l", "m", "h" (scaled down by 4, 2, 1) with the simulcast
// flag, else one without a rid carrying the no-simulcast speed.
std::string NewSpeedMsg(std::string_view transceiverType, const configs::Qualities& speeds,
                        std::string_view priority, std::string_view scalabilityMode, bool simulcast,
                        std::string_view degradationPreference);
std::string NewSpeedMsgAudio(std::string_view transceiverType, int64_t bitrate, std::string_view priority);

// Connection quality; speeds in kbit/s.
struct StatMsg {
  int64_t CurrentSpeedReceive = 0;
  int64_t CurrentSpeedSend = 0;
  std::string CurrentPacketLossPercent;  // "%.1f"
  std::string Quality;
};
Json ToJson(const StatMsg& m);
std::string NewStatMessage(const StatMsg& m);

// Builds the message from a session's statistics record (byte rates, a loss
// percentage and a quality word), which lives with the statistics code.
template <typename PCStats>
std::string NewStatMessage(const PCStats& stats) {
  StatMsg m;
  m.CurrentSpeedReceive = static_cast<int64_t>(stats.CurrentSpeedReceive) * 8 / 1000;
  m.CurrentSpeedSend = static_cast<int64_t>(stats.CurrentSpeedSend) * 8 / 1000;
  m.CurrentPacketLossPercent = fmt::format("{:.1f}", static_cast<double>(stats.CurrentPacketLossPercent));
  m.Quality = stats.Quality;
  return NewStatMessage(m);
}

// The current speaker; empty for silence.
struct VADMsg {
  std::string SessionID;
};
Json ToJson(const VADMsg& m);
std::string NewVADMsg(std::string_view sessionID);

// A message that travels as a JSON-RPC request.
class JsonRPCMsg {
 public:
  virtual ~JsonRPCMsg() = default;
  virtual std::string ToJsonRPC(int64_t id) const = 0;
};

struct TransceiverStateMsg {
  std::string Mid;
  bool IsSuspended = false;
};

struct TransceiverStateUpdateMsg final : JsonRPCMsg {
  // Empty is written as null.
  std::vector<TransceiverStateMsg> Transceivers;
  std::string ToJsonRPC(int64_t id) const override;
};
Json ToJson(const TransceiverStateUpdateMsg& m);

// The sessions whose videos the client shows large in its side panel.
struct SidePanelBigVideosMsg {
  std::vector<std::string> FromSessionIDs;
};
// Keys other than "from_session_ids" are ignored; a missing or null one gives
// an empty list; anything but a list of strings is an error.
base::Error FromJson(const Json& j, SidePanelBigVideosMsg* out);

}  // namespace dchmessages
