#pragma once

// A participant session's data channels with its client: the open channels by
// label, the requests the client sends on "video_quality", and one send
// operation per kind of message. Sends never wait: a channel queues the text
// for its connection's loop, and a message that cannot be sent is lost (the
// caller gets the error).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "configs/config.h"
#include "configs/speeds.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "internal/pkg/lumowebrtc/datachannels/log_limiter.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/atomic_shared_ptr.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/dchmessages/dchmessages.h"
#include "sfu/sfu.pb.h"
#include "webrtc/pc/peer_connection.h"
#include "rtp/rtcp.h"

namespace datachannels {

// Returned by the sends when their channel is not open.
extern const base::Error ErrSpeedDCHNotExist;  // "Speed dch doesn't exist!"
extern const base::Error ErrStatsDCHNotExist;  // "Stats dch doesn't exist!"
extern const base::Error ErrVADDCHNotExist;    // "VAD dch doesn't exist!"
extern const base::Error ErrMediaDCHNotExist;  // "data channel is not initialized: chan=media_messages"

// Sends one RTCP compound through the session connection's chain.
using RTCPWriteFunc = std::function<base::Error(std::vector<rtp::rtcp::Packet>)>;
// Writes through the connection while it exists.
RTCPWriteFunc WriteThrough(const std::shared_ptr<webrtc::PeerConnection>& pc);

struct Params {
  logger::Logger logger;
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<const configs::LumoSpeedsFromClient> speeds;
  std::shared_ptr<const tools::EventState> evState;
  // The path of the REMB packets that precede every speed message.
  RTCPWriteFunc writeRTCP;
  // Whether the session's screen-share source is enabled.
  std::function<bool()> isContentEnabled;
  // The session's reaction to an opened channel, by label.
  std::function<void(std::string_view label)> onChannelOpened;
  // Paces the warnings about bad client messages.
  const base::Clock* clock = &base::SystemClock::Instance();
};

class DataChannels : public std::enable_shared_from_this<DataChannels> {
 public:
  using SidePanelSetter = std::function<void(const dchmessages::SidePanelBigVideosMsg&)>;

  explicit DataChannels(Params params);
  DataChannels(const DataChannels&) = delete;
  DataChannels& operator=(const DataChannels&) = delete;

  // Takes a channel, negotiated or opened by the client: it is stored by its
  // label while open. Handlers hold the object weakly.
  void OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel);
  // The tiles' side-panel setter; until it is set, side-panel requests are dropped.
  void OnSidePanelCenterUsers(SidePanelSetter setter);

  // Camera speeds: stored unless resend, then sent unless their sum equals
  // the sum last sent.
  base::Error SendLiveSpeedMsg(std::optional<configs::Qualities> speeds, bool resend);
  base::Error SendContentSpeedMsg(std::optional<configs::Qualities> speeds, bool resend);
  // type is Audio or AudioScreenSharing.
  base::Error SendSpeedMsgAudio(sfu::TransceiverType type, int64_t bitrate);
  // stats is the statistics loop's record (byte rates, loss percentage, quality).
  template <typename PCStats>
  base::Error SendStatMsg(const PCStats& stats) {
    return sendText(dchmessages::Stats, ErrStatsDCHNotExist, dchmessages::NewStatMessage(stats));
  }
  base::Error SendVadMsg(std::string_view sessionID);
  base::Error SendMediaMsg(int64_t id, const dchmessages::JsonRPCMsg& message);

  // Client messages on "video_quality" that were not a side-panel request or
  // could not be decoded.
  uint64_t BadMessages() const { return badMessages_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<webrtc::DataChannel> find(dchmessages::DCHName label) const;
  base::Error sendText(dchmessages::DCHName label, const base::Error& missing, const std::string& text) const;
  void onOpen(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel);
  void onClose(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel);
  void onMessage(const std::string& label, std::string_view text);
  base::Error sendSpeedVideoMsg(sfu::TransceiverType type, const std::shared_ptr<const configs::Qualities>& speeds,
                                std::string_view priority, std::string_view scalabilityMode);
  base::Error writeREMB() const;
  void warnBadMessage(std::string_view what, std::string_view text, std::string_view detail);

  const logger::Logger logger_;
  const std::shared_ptr<const configs::Config> config_;
  const std::shared_ptr<const configs::LumoSpeedsFromClient> speeds_;
  const std::shared_ptr<const tools::EventState> evState_;
  const RTCPWriteFunc writeRTCP_;
  const std::function<bool()> isContentEnabled_;
  const std::function<void(std::string_view)> onChannelOpened_;

  // Guards dchs_; taken only to look a channel up or to change the map, never
  // while sending or calling out.
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>, std::less<>> dchs_;

  base::AtomicSharedPtr<const configs::Qualities> liveSpeed_;
  base::AtomicSharedPtr<const configs::Qualities> contentSpeed_;
  // Sum of the camera speeds last sent; 0 at start and after a failed attempt.
  std::atomic<int64_t> lastSendedliveSpeedAll_{0};

  base::AtomicSharedPtr<const SidePanelSetter> sidePanelParamsSetter_;
  std::atomic<uint64_t> badMessages_{0};
  LogLimiter badMessageLog_;
};

std::shared_ptr<DataChannels> NewDataChannels(Params params);

// Creates the channels the client pre-negotiated, in list order, each on the
// stream its id names, ordered and reliable, and hands each to
// dchs.OnDataChannel. An id outside the SCTP stream range fails, as does any
// creation error.
base::Error CreateNegotiatedDataChannels(webrtc::PeerConnection& pc,
                                         const google::protobuf::RepeatedPtrField<sfu::Datachannel>& list,
                                         DataChannels& dchs);

}  // namespace datachannels
