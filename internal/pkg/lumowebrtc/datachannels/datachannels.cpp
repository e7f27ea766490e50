/*
 * Keeps the session's open data channels by label and sends speed, voice-activity and media
 * messages over them. A channel enters the map when it opens and leaves when it closes; senders
 * look it up under a shared lock and send after releasing it. Video speeds are stored even while
 * the speed channel is missing, and its opening sends what is stored. With REMB enabled, each
 * speed message is preceded by an RTCP estimate of the total wanted bitrate. Incoming text is read
 * on the video quality channel only, where one method is accepted and passed to the side panel
 * setter.
 */
#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "proto/enum_name.h"

namespace datachannels {

const base::Error ErrSpeedDCHNotExist = base::Error::New("Speed dch doesn't exist!");
const base::Error ErrStatsDCHNotExist = base::Error::New("Stats dch doesn't exist!");
const base::Error ErrVADDCHNotExist = base::Error::New("VAD dch doesn't exist!");
const base::Error ErrMediaDCHNotExist =
    base::Error::New(fmt::format("data channel is not initialized: chan={}", dchmessages::MediaMessages));

namespace {

const base::Error ErrNoLiveSpeed = base::Error::New("0 live speed");
const base::Error ErrNoContentSpeed = base::Error::New("nil contentSpeed");
const base::Error ErrNilSpeed = base::Error::New("nil speed");
const base::Error ErrZeroSpeed = base::Error::New("0 speed");

// Client text quoted in a warning is cut here: the line is about the shape of
// the message, and a peer decides how long it is.
constexpr size_t kQuotedTextLimit = 512;

// Cuts by bytes without copying, so the result lives only as long as the text and may end inside a
// multi-byte character.
std::string_view Quote(std::string_view text) { return text.substr(0, kQuotedTextLimit); }

std::string Describe(const std::shared_ptr<const configs::Qualities>& q) {
  if (!q) return "<nil>";
  // Doubled braces print as one: 500, 100, 300 and 900 come out as &{500 100 300 900}.
  return fmt::format("&{{{} {} {} {}}}", q->noSimulcast.Value(), q->low.Value(), q->medium.Value(), q->high.Value());
}

// What a source asks for in total: the three encodings with simulcast, else
// the single one.
int64_t SourceTotal(const configs::Qualities& q, bool simulcast) {
  // With low 100,000, medium 300,000 and high 900,000, simulcast asks for 1,300,000; otherwise
  // noSimulcast alone counts.
  return simulcast ? q.low + q.medium + q.high : q.noSimulcast;
}

}  // namespace

// The returned function does not keep the connection alive. Once the connection is gone, each
// write reports it as closed.
RTCPWriteFunc WriteThrough(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  std::weak_ptr<webrtc::PeerConnection> weak = pc;
  return [weak](std::vector<rtp::rtcp::Packet> packets) -> base::Error {
    auto pc = weak.lock();
    if (!pc) return webrtc::ErrConnectionClosed;
    return pc->WriteRTCP(std::move(packets));
  };
}

// Most dependencies may be empty and are checked where they are used. The config is dereferenced
// unchecked by the speed senders, so it must be set. Without a clock, the limiter for bad-message
// warnings runs on the system clock.
DataChannels::DataChannels(Params params)
    : logger_(std::move(params.logger)),
      config_(std::move(params.config)),
      speeds_(std::move(params.speeds)),
      evState_(std::move(params.evState)),
      writeRTCP_(std::move(params.writeRTCP)),
      isContentEnabled_(std::move(params.isContentEnabled)),
      onChannelOpened_(std::move(params.onChannelOpened)),
      badMessageLog_(params.clock ? *params.clock : base::SystemClock::Instance(), std::chrono::seconds(1)) {}

std::shared_ptr<DataChannels> NewDataChannels(Params params) {
  return std::make_shared<DataChannels>(std::move(params));
}

void DataChannels::OnDataChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  if (!channel) return;
  const std::string label = channel->label();
  logger_.Infof("New DataChannel {} {}", label, channel->id());
  // Both captures are weak: the channel holds these callbacks, and a strong pointer to the channel
  // inside them would keep it alive through itself. The object must be owned by a shared_ptr, or
  // the weak pointer stays empty and the callbacks do nothing.
  std::weak_ptr<DataChannels> self = weak_from_this();
  std::weak_ptr<webrtc::DataChannel> weak = channel;
  channel->OnOpen([self, weak, label] {
    auto dchs = self.lock();
    auto ch = weak.lock();
    if (dchs && ch) dchs->onOpen(label, ch);
  });
  // Unlike the open callback, this one goes ahead when the channel is already gone.
  channel->OnClose([self, weak, label] {
    auto dchs = self.lock();
    auto ch = weak.lock();
    if (dchs) dchs->onClose(label, ch);
  });
}

void DataChannels::onOpen(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel) {
  logger_.Infof("Data channel '{}'-'{}' open.", label, channel->id());
  {
    // The lock must end with this block. The sends below reach find, which locks the same mutex,
    // and it is not recursive.
    std::unique_lock lock(mutex_);
    dchs_[label] = channel;
  }
  // Sends what was stored while there was no channel. A live speed that failed for that reason
  // left lastSendedliveSpeedAll_ at 0, so its sum does not pass for already sent.
  if (label == dchmessages::Speed) {
    // None of the sends waits, so they run here rather than on a task of
    // their own; each result is ignored.
    (void)SendContentSpeedMsg(std::nullopt, true);
    (void)SendLiveSpeedMsg(std::nullopt, true);
    // Without a speeds source the bitrate is 0, and both audio sends below return ErrZeroSpeed
    // without sending anything.
    const int64_t audio = speeds_ ? int64_t{speeds_->Audio()} : 0;
    (void)SendSpeedMsgAudio(sfu::Audio, audio);
    (void)SendSpeedMsgAudio(sfu::AudioScreenSharing, audio);
  }
  if (label == dchmessages::VideoQuality) {
    std::weak_ptr<DataChannels> self = weak_from_this();
    channel->OnMessage([self, label](const sctp::DataChannelMessage& message) {
      if (auto dchs = self.lock()) dchs->onMessage(label, message.text());
    });
  }
  // Runs after the channel is in the map and with the lock released, so the callback may send on
  // this label.
  if (onChannelOpened_) onChannelOpened_(label);
}

void DataChannels::onClose(const std::string& label, const std::shared_ptr<webrtc::DataChannel>& channel) {
  // An expired channel is logged with id 0 and, being null, matches no stored entry below.
  logger_.Infof("Data channel '{}'-'{}' close.", label, channel ? channel->id() : 0);
  std::unique_lock lock(mutex_);
  // A channel opened later under the same label has replaced this one and
  // stays; only the closing channel's own entry goes.
  auto it = dchs_.find(label);
  if (it != dchs_.end() && it->second == channel) dchs_.erase(it);
}

// The meaning of detail depends on what: the channel label for "unknown", otherwise the decoding
// error.
void DataChannels::warnBadMessage(std::string_view what, std::string_view text, std::string_view detail) {
  // Counted before the limiter is asked, so the total includes messages that are never logged.
  badMessages_.fetch_add(1, std::memory_order_relaxed);
  // Empty means this warning is held back. Otherwise the value is how many were held back before
  // it, and it is attached to the line only when it is not 0.
  std::optional<uint64_t> suppressed = badMessageLog_.Allow();
  if (!suppressed) return;
  logger::Logger log = *suppressed ? logger_.With("suppressed", *suppressed) : logger_;
  if (what == "unknown") {
    log.Warnf("unknown dch message {} on dch {}", Quote(text), detail);
  } else {
    log.Warnf("failed decoded msg {} err: {}", Quote(text), detail);
  }
}

void DataChannels::onMessage(const std::string& label, std::string_view text) {
  dchmessages::JsonRPCMessage m = dchmessages::ParseJsonRPC(text);
  // Only a lone request or notification is accepted; any other kind is reported as unknown, as is
  // a different method.
  const bool single = m.kind == dchmessages::JsonRPCKind::kRequest || m.kind == dchmessages::JsonRPCKind::kNotification;
  if (!single || m.method != dchmessages::kMethodSidePanelCenterUsers) {
    warnBadMessage("unknown", text, label);
    return;
  }
  logger_.Debugf("dchmessage from  dchmessages.VideoQuality {}", Quote(text));
  dchmessages::SidePanelBigVideosMsg msg;
  // Absent params take the error for a non-map value, so they end in the same warning as params
  // that fail to decode.
  base::Error err = m.params ? tools::MapToStruct(*m.params, &msg) : tools::ErrOnlyMapAllowed;
  if (err) {
    warnBadMessage("decode", text, err.message());
    return;
  }
  // The loaded shared pointer keeps this setter alive during the call, even if another thread
  // installs a new one meanwhile. With no setter, or an empty one, the message is dropped without
  // a warning.
  if (auto setter = sidePanelParamsSetter_.load(); setter && *setter) (*setter)(msg);
}

void DataChannels::OnSidePanelCenterUsers(SidePanelSetter setter) {
  sidePanelParamsSetter_.store(std::make_shared<const SidePanelSetter>(std::move(setter)));
}

// Returns a shared pointer of its own, so the channel stays valid for the caller even if onClose
// removes the entry right after the lock is released.
std::shared_ptr<webrtc::DataChannel> DataChannels::find(dchmessages::DCHName label) const {
  std::shared_lock lock(mutex_);
  auto it = dchs_.find(label);
  return it == dchs_.end() ? nullptr : it->second;
}

base::Error DataChannels::sendText(dchmessages::DCHName label, const base::Error& missing,
                                   const std::string& text) const {
  auto channel = find(label);
  if (!channel) return missing;
  return channel->SendText(text);
}

base::Error DataChannels::SendLiveSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) {
  // A resend ignores the speeds argument and uses the stored set. Otherwise the argument replaces
  // that set, and an empty one clears it, so the call ends with ErrNoLiveSpeed.
  if (!resend) {
    liveSpeed_.store(speeds ? std::make_shared<const configs::Qualities>(*speeds) : nullptr);
  }
  std::shared_ptr<const configs::Qualities> live = liveSpeed_.load();
  if (!live) return ErrNoLiveSpeed;
  // Only the sum is compared: two speed sets with the same sum count as one.
  const int64_t sum = live->SumAll();
  // An unchanged sum returns success without sending a message or a REMB.
  if (sum == lastSendedliveSpeedAll_.load()) return {};
  std::string scalabilityMode;
  if (speeds_) {
    const configs::PreferredCodec& codec = speeds_->VideoCodec();
    if (codec.SVC.IsEnabled) {
      const bool contentShown = evState_ && evState_->ContentState();
      // While content is shown, the camera is asked to use the low-bitrate profile.
      scalabilityMode = contentShown ? codec.SVC.LowBitrateProfile : codec.SVC.Profile;
    }
  }
  base::Error err = sendSpeedVideoMsg(sfu::Video, live, config_->lumo.senderPriorities.videoPriority, scalabilityMode);
  // A failure stores 0 instead of the sum, so a later call with the same non-zero speeds is not
  // skipped as a repeat.
  lastSendedliveSpeedAll_.store(err ? 0 : sum);
  return err;
}

// Stores or clears like the live variant, but does not compare with the last message: each call
// with stored speeds attempts a send.
base::Error DataChannels::SendContentSpeedMsg(std::optional<configs::Qualities> speeds, bool resend) {
  if (!resend) {
    contentSpeed_.store(speeds ? std::make_shared<const configs::Qualities>(*speeds) : nullptr);
  }
  std::shared_ptr<const configs::Qualities> content = contentSpeed_.load();
  if (!content) return ErrNoContentSpeed;
  std::string scalabilityMode;
  if (speeds_ && speeds_->ScreenSharingCodec().SVC.IsEnabled) scalabilityMode = speeds_->ScreenSharingCodec().SVC.Profile;
  return sendSpeedVideoMsg(sfu::ScreenSharing, content, config_->lumo.senderPriorities.contentPriority,
                           scalabilityMode);
}

base::Error DataChannels::sendSpeedVideoMsg(sfu::TransceiverType type,
                                            const std::shared_ptr<const configs::Qualities>& speeds,
                                            std::string_view priority, std::string_view scalabilityMode) {
  auto channel = find(dchmessages::Speed);
  if (!channel) return ErrSpeedDCHNotExist;
  if (!speeds) return ErrNilSpeed;
  // The REMB goes first, and if it fails the speed message is not sent at all.
  if (base::Error err = writeREMB(); err) {
    logger_.Limited().Warnf("err writeREMB err={}", err);
    return err;
  }
  const bool video = type == sfu::Video;
  bool simulcast = false;
  if (speeds_) simulcast = (video ? speeds_->VideoCodec() : speeds_->ScreenSharingCodec()).Simulcast.IsEnabled;
  const auto& preferences = config_->lumo.senderDegradationPreferences;
  const std::string typeName = protoutil::EnumName(type);
  std::string text = dchmessages::NewSpeedMsg(typeName, *speeds, priority, scalabilityMode, simulcast,
                                              video ? preferences.video : preferences.content);
  if (base::Error err = channel->SendText(text); err) {
    logger_.Limited().Warnf("err SendSpeedMsg {} {} {}, err={}", typeName, Describe(speeds), priority, err);
    return err;
  }
  return {};
}

base::Error DataChannels::SendSpeedMsgAudio(sfu::TransceiverType type, int64_t bitrate) {
  auto channel = find(dchmessages::Speed);
  if (!channel) return ErrSpeedDCHNotExist;
  // Rejected before writeREMB, so a zero bitrate sends neither packet nor message.
  if (bitrate == 0) return ErrZeroSpeed;
  if (base::Error err = writeREMB(); err) {
    logger_.Limited().Warnf("err writeREMB err={}", err);
    return err;
  }
  const std::string typeName = protoutil::EnumName(type);
  const std::string& priority = config_->lumo.senderPriorities.audioPriority;
  if (base::Error err = channel->SendText(dchmessages::NewSpeedMsgAudio(typeName, bitrate, priority)); err) {
    logger_.Limited().Warnf("err SendSpeedMsg {} {} {}, err={}", typeName, bitrate, priority, err);
    return err;
  }
  return {};
}

// Sums all sources, not just the one whose message is about to go out: 64,000 audio, 1,500,000
// live and 500,000 content give 2,064,000 bit/s. With REMB switched off it reports success, so the
// speed message still goes out.
base::Error DataChannels::writeREMB() const {
  if (!config_->svc.isUseRemb) return {};
  int64_t total = speeds_ ? int64_t{speeds_->Audio()} : 0;
  if (auto live = liveSpeed_.load()) {
    total += SourceTotal(*live, speeds_ && speeds_->VideoCodec().Simulcast.IsEnabled);
  }
  // Stored content speeds count only while content is enabled; without the callback they are left
  // out.
  if (isContentEnabled_ && isContentEnabled_()) {
    if (auto content = contentSpeed_.load()) {
      total += SourceTotal(*content, speeds_ && speeds_->ScreenSharingCodec().Simulcast.IsEnabled);
    }
  }
  logger_.Debugf("writed remb {} bit/sec", total);
  if (!writeRTCP_) return webrtc::ErrConnectionClosed;
  rtp::rtcp::ReceiverEstimatedMaximumBitrate remb;
  remb.sender_ssrc = 0;
  // The estimate travels as a 32-bit float.
  remb.bitrate = total > 0 ? static_cast<uint64_t>(static_cast<float>(total)) : 0;
  std::vector<rtp::rtcp::Packet> packets;
  packets.emplace_back(std::move(remb));
  return writeRTCP_(std::move(packets));
}

base::Error DataChannels::SendVadMsg(std::string_view sessionID) {
  return sendText(dchmessages::VAD, ErrVADDCHNotExist, dchmessages::NewVADMsg(sessionID));
}

base::Error DataChannels::SendMediaMsg(int64_t id, const dchmessages::JsonRPCMsg& message) {
  // Looked up before the message is serialised, so nothing is built or logged when the channel is
  // missing.
  auto channel = find(dchmessages::MediaMessages);
  if (!channel) return ErrMediaDCHNotExist;
  std::string text = message.ToJsonRPC(id);
  logger_.Debugf("sending media message: {}", text);
  return channel->SendText(text);
}

// Stops at the first bad entry or failed creation. Channels made from earlier entries stay in
// place, so an error does not mean that nothing was created.
base::Error CreateNegotiatedDataChannels(webrtc::PeerConnection& pc,
                                         const google::protobuf::RepeatedPtrField<sfu::Datachannel>& list,
                                         DataChannels& dchs) {
  for (const sfu::Datachannel& entry : list) {
    // Stream 65535 is reserved (RFC 8831); anything outside the 16-bit range
    // would silently land on another stream.
    if (entry.id() < 0 || entry.id() > 65534) {
      return base::Errorf("invalid data channel id {} for label {}", entry.id(), entry.label());
    }
    webrtc::DataChannelInit init;
    // Negotiated channels are not announced in-band: both peers must create them with the same id.
    init.negotiated = true;
    // The range check makes this cast lossless; without it, 65536 would become stream 0.
    init.id = static_cast<uint16_t>(entry.id());
    auto channel = pc.CreateDataChannel(entry.label(), init);
    if (!channel) return channel.error();
    dchs.OnDataChannel(*channel);
  }
  return {};
}

}  // namespace datachannels
