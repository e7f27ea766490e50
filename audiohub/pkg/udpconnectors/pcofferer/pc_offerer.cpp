/*
 * Runs the offering side of a peer connection to the audio hub and carries media over its data
 * channels. CreatePCOfferer builds the connection and its offer, then SetAnswer applies the hub's
 * reply and blocks until ICE connects, the connector stops, the link is cancelled or time runs
 * out. After that WriteRTP sends packets out, while callbacks on the connection pass the hub's
 * mixes to the registered writers. A failed or closed ICE state, or the close of a hub channel
 * read here, leads to Stop. The callbacks hold the connector weakly, so a late event finds nothing
 * to act on.
 */
#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"

#include <array>
#include <bit>
#include <utility>

#include "audiohub/pkg/udpconnectors/mixed.h"
#include "internal/pkg/tools/envelope.h"
#include "pkg/base/uuid.h"
#include "webrtc/pc/gathering.h"

namespace udpconnectors {

namespace {

constexpr const char* kRTPFromOfferer = "rtpdchFromOfferer";
constexpr const char* kRTPFromAnswerer = "rtpdchFromAnswerer";
// Both sides open a channel with this label: requests arrive on the hub's and replies leave on
// ours.
constexpr const char* kVADChannel = "vadDCH";

// Media on the data channels is never repaired: a late packet is worse than
// a lost one for a live mix.
webrtc::DataChannelInit UnreliableChannel() {
  webrtc::DataChannelInit init;
  // Packet 7 is handed over at once even if packet 6 is still on its way.
  init.ordered = false;
  init.max_retransmits = 0;
  return init;
}

// The voice-activity exchange's view of one of the layer's channels.
class DataChannelMessages final : public MessageChannel {
 public:
  explicit DataChannelMessages(std::shared_ptr<webrtc::DataChannel> channel) : channel_(std::move(channel)) {}
  base::Error Send(std::span<const uint8_t> data) override { return channel_->Send(data); }
  void OnMessage(MessageHandler handler) override {
    // Captures the handler and not the adapter, so the adapter may be destroyed while the channel
    // goes on delivering messages.
    channel_->OnMessage([handler = std::move(handler)](const sctp::DataChannelMessage& m) {
      handler(m.data, m.is_string);
    });
  }

 private:
  const std::shared_ptr<webrtc::DataChannel> channel_;
};

// Warns on the 1st, 2nd, 4th, ... occurrence: the hub drives these.
void WarnRateLimited(const logger::Logger& logger, std::atomic<uint64_t>& count, std::string_view what,
                     const base::Error& err) {
  // fetch_add returns the old value, hence the + 1. Each caller gets its own n, so no power of two
  // is logged twice; 100 errors give seven warnings, at 1, 2, 4, 8, 16, 32 and 64.
  const uint64_t n = count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (std::has_single_bit(n)) logger.Warnw(what, "error", err.message(), "count", n);
}

// Carries the time left over to the steady clock, so a later change of the wall clock does not
// stretch or cut the wait. A deadline 15 s ahead becomes steady now + 15 s, and one already past
// stays in the past.
std::chrono::steady_clock::time_point SteadyDeadline(grpcclients::Deadline deadline) {
  const auto left = deadline - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace

const base::Error& ErrGathering() {
  static const base::Error e = base::Error::New("error gathering! ");
  return e;
}
const base::Error& ErrContextTimeoutConnected() {
  static const base::Error e = base::Error::New("context timeout connected!");
  return e;
}
const base::Error& ErrNilDCH() {
  static const base::Error e = base::Error::New("nil dch");
  return e;
}

PCOfferer::PCOfferer(const logger::Logger& logger, std::string hubID, WriteMode mode, int minPort, int maxPort)
    : logger_(logger.Named("pcOfferer")),
      remoteServerID_(std::move(hubID)),
      writeMode_(std::move(mode)),
      minUDPPort_(minPort),
      maxUdpPort_(maxPort) {}

PCOfferer::~PCOfferer() {
  if (peerConnection_) peerConnection_->Close();
}

// Must run once the object is owned by a shared_ptr, and before SetAnswer. An error return can
// leave the connection half built; CreatePCOfferer then stops it.
base::Result<std::string> PCOfferer::Offer(loop::MediaLoop& loop, const std::vector<ice::IceServer>& iceServers,
                                           const PCOffererOptions& options) {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  if (auto err = engine->RegisterDefaultCodecs()) return err;
  webrtc::SettingEngine settings;
  settings.DisableMulticastDNS();
  // Of the states these lead to, OnICEState only logs a disconnect, but stops the connector on
  // failure.
  settings.SetICETimeouts(kHubDisconnectedTimeout, kHubFailedTimeout, kHubKeepAliveInterval);
  settings.SetGatheringTimeout(options.gatheringWait);
  settings.SetLogger(logger_);
  // Checked before the casts to uint16_t, where 65536 would wrap to 0.
  if (minUDPPort_ < 0 || maxUdpPort_ > 65535 || minUDPPort_ > 65535) {
    return base::Error::New(fmt::format("invalid UDP port range {}-{}", minUDPPort_, maxUdpPort_));
  }
  if (auto err = settings.SetEphemeralUDPPortRange(static_cast<uint16_t>(minUDPPort_),
                                                   static_cast<uint16_t>(maxUdpPort_))) {
    return err;
  }
  // Has to come before the settings are moved into the API below.
  if (options.configure) options.configure(settings);

  webrtc::Configuration config;
  config.ICEServers = iceServers;
  // No interceptors: the channels carry the media, and nothing is to be
  // buffered or reported for the offer's audio section.
  auto pc = webrtc::API(engine, std::make_shared<interceptor::Registry>(), std::move(settings))
                .NewPeerConnection(loop, config);
  if (!pc.ok()) return pc.error();
  peerConnection_ = *pc;

  // The connection stores these callbacks and this object owns the connection, so a shared_ptr
  // captured here would form a cycle and neither would be freed.
  std::weak_ptr<PCOfferer> weak = weak_from_this();
  peerConnection_->OnICEConnectionStateChange([weak](webrtc::IceConnectionState state) {
    if (auto self = weak.lock()) self->OnICEState(state);
  });
  peerConnection_->OnTrack([weak](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
    if (auto self = weak.lock()) self->OnHubTrack(track);
  });
  peerConnection_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> channel) {
    if (auto self = weak.lock()) self->OnHubChannel(channel);
  });

  // Both channels are created before CreateOffer so that the offer carries a data section.
  auto rtp = peerConnection_->CreateDataChannel(kRTPFromOfferer, UnreliableChannel());
  if (!rtp.ok()) return rtp.error();
  rtpDCH_ = *rtp;
  auto vad = peerConnection_->CreateDataChannel(kVADChannel, UnreliableChannel());
  if (!vad.ok()) return vad.error();
  vadDCH_ = *vad;

  auto track = webrtc::NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, base::NewUUID(),
                                              "audiohubOffererAudio" + base::NewUUID());
  if (!track.ok()) return track.error();
  // The track gives the offer its audio section; publishers' packets go out on rtpDCH_ instead.
  localTrack_ = *track;
  auto transceiver = peerConnection_->AddTransceiverFromTrack(localTrack_);
  if (!transceiver.ok()) return transceiver.error();

  auto offer = peerConnection_->CreateOffer();
  if (!offer.ok()) return offer.error();
  auto local = webrtc::SetLocalDescriptionAndGather(*peerConnection_, *offer, options.gatheringWait);
  // Only the gathering timeout is replaced by this package's own error; other failures pass
  // through unchanged.
  if (!local.ok()) return local.error().Is(webrtc::ErrGatheringTimeout()) ? ErrGathering() : local.error();
  auto encoded = tools::Encode(tools::SessionDescription{tools::SDPType::Offer, local->sdp}, true);
  if (!encoded.ok()) {
    logger_.Warnf("err Encode! err={}", encoded.error().message());
    return encoded.error();
  }
  return *encoded;
}

// Needs a successful Offer first, since peerConnection_ is used without a null check. It blocks
// the calling thread, so the ICE callbacks must be free to run on another one.
base::Error PCOfferer::SetAnswer(grpcclients::Deadline deadline, tools::DoneSignal& cancel, const std::string& answer) {
  tools::SessionDescription desc;
  if (auto err = tools::Decode(answer, true, &desc)) return err;
  // An envelope can decode cleanly and still hold an offer, so the type is checked before the
  // connection is touched.
  if (desc.type != tools::SDPType::Answer) {
    return base::Error::New(fmt::format("audiohub answered with a description of type {}", tools::String(desc.type)));
  }
  if (auto err = peerConnection_->SetRemoteDescription({webrtc::SdpType::kAnswer, desc.sdp})) return err;
  // ICE failing or the link stopping ends the wait at once rather than at
  // the deadline, which the link sits out under its write lock.
  tools::WaitAny({connected_.get(), Done().get(), &cancel}, SteadyDeadline(deadline));
  // The order decides the result when several signals are closed: connected wins, then a stopped
  // connector, then a cancelled link. If none is closed, the deadline ended the wait.
  if (connected_->IsClosed()) return {};
  if (IsStopped()) return base::Error::New("audiohub peer connection stopped before connected");
  if (cancel.IsClosed()) return base::Error::New("audiohub link stopped before connected");
  return ErrContextTimeoutConnected();
}

base::Error PCOfferer::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) {
  if (IsStopped()) return ErrConnectorStopped();
  // Null until Offer has created the channel.
  if (!rtpDCH_) return ErrNilDCH();
  // One message per packet; the channel copies it, so one buffer per thread
  // serves every write.
  thread_local std::array<uint8_t, 1500> buffer;
  // Header and payload share the 1500 bytes: a bare 12-byte RTP header leaves 1488 for the
  // payload.
  auto n = rtp::MarshalTo(header, payload, buffer);
  if (!n.ok()) return n.error();
  return rtpDCH_->Send(std::span<const uint8_t>(buffer.data(), *n));
}

void PCOfferer::Stop() {
  // Lets only the first call through. Stop is reached from the owner, from ICE states and from
  // channel closes, and the kClosed state that a close brings about calls it again.
  if (!MarkStopped()) return;
  // Close posts the teardown to the loop and returns.
  if (peerConnection_) peerConnection_->Close();
  logger_.Infow("pcOfferer stopped", "innerID", InnerID(), "audiohubID", remoteServerID_);
}

void PCOfferer::OnICEState(webrtc::IceConnectionState state) {
  logger_.Infof("Connection State has changed {}", ice::ToString(state));
  switch (state) {
    case webrtc::IceConnectionState::kFailed:
    case webrtc::IceConnectionState::kClosed:
      Stop();
      break;
    case webrtc::IceConnectionState::kConnected:
      // Wakes SetAnswer. Nothing here reopens the signal, so it means that ICE has connected once,
      // not that it is connected now.
      connected_->Close();
      break;
    default:
      break;
  }
}

void PCOfferer::OnHubChannel(const std::shared_ptr<webrtc::DataChannel>& channel) {
  const std::string& label = channel->label();
  const bool mixes = label == kRTPFromAnswerer;
  if (!mixes && label != kVADChannel) return;  // not ours to read
  std::weak_ptr<PCOfferer> weak = weak_from_this();
  // The channel stores its own callbacks, so they refer to it weakly to avoid keeping it alive.
  std::weak_ptr<webrtc::DataChannel> weak_channel = channel;
  channel->OnOpen([this, weak, weak_channel] {
    auto self = weak.lock();
    auto ch = weak_channel.lock();
    if (self && ch) logger_.Infof("Data channel '{}'-'{}' open.", ch->label(), ch->id());
  });
  channel->OnClose([this, weak, weak_channel] {
    // Holding self for the whole callback keeps the captured this valid, including through Stop.
    auto self = weak.lock();
    if (!self) return;
    if (auto ch = weak_channel.lock()) {
      logger_.Infof("Data channel '{}'-'{}' close, will stopOnce", ch->label(), ch->id());
    }
    Stop();
  });
  if (mixes) {
    // Dispatched inline: every listener keeps the hub's order of its packets.
    channel->OnMessage([this, weak](const sctp::DataChannelMessage& m) {
      auto self = weak.lock();
      if (!self) return;
      // Counted before parsing, so the total includes messages that then fail and are also counted
      // in mixed_errors_.
      mixed_messages_.fetch_add(1, std::memory_order_relaxed);
      if (auto err = ProcessMsgFromAudiohub(*this, logger_, m.data)) {
        WarnRateLimited(logger_, mixed_errors_, "error ProcessMsgFromAudiohub", err);
      }
    });
    return;
  }
  // This adapter may live on the stack because its callback does not refer to it; the reply side
  // is shared because it must outlast this call.
  DataChannelMessages fromHub(channel);
  if (vadDCH_) ServeVADChannel(fromHub, std::make_shared<DataChannelMessages>(vadDCH_), logger_);
}

void PCOfferer::OnHubTrack(const std::shared_ptr<webrtc::TrackRemote>& track) {
  logger_.Infof("onTrack {} {}", track->Codec().Capability.MimeType, track->SSRC());
  std::weak_ptr<PCOfferer> weak = weak_from_this();
  // The hub mixes on the channels; a track it sends anyway goes to every
  // listener, each with its own copy of the header to rewrite.
  track->OnPacket([this, weak](rtp::Packet& packet, interceptor::Attributes&) {
    auto self = weak.lock();
    if (!self) return;
    for (auto& [ssrc, writer] : LiveRemoteWriters()) {
      rtp::Packet copy = packet;
      // One writer's failure does not keep the packet from the rest. The counter is shared by all
      // writers: three failing listeners add 3 per packet, so four packets make 12 errors and
      // warnings at 1, 2, 4 and 8.
      if (auto err = writer->WriteRTP(copy)) WarnRateLimited(logger_, write_errors_, "error write hub track", err);
    }
  });
}

base::Result<std::shared_ptr<PCOfferer>> CreatePCOfferer(loop::MediaLoop& loop, const std::string& hubID,
                                                         int minPort, int maxPort, const logger::Logger& logger,
                                                         const WriteMode& writeMode,
                                                         const std::vector<ice::IceServer>& iceServers,
                                                         const PCOffererOptions& options, std::string* offer) {
  // Plain new because the constructor is private and make_shared cannot reach it. The shared_ptr
  // must exist before Offer, which calls weak_from_this.
  std::shared_ptr<PCOfferer> connector(new PCOfferer(logger, hubID, writeMode, minPort, maxPort));
  auto encoded = connector->Offer(loop, iceServers, options);
  if (!encoded.ok()) {
    connector->logger_.Errorf("error CreateOffer, will stopOnce. Err={}", encoded.error().message());
    // Closes whatever connection Offer had made before failing; the caller gets only the error,
    // and *offer is left untouched.
    connector->Stop();
    return encoded.error();
  }
  *offer = std::move(*encoded);
  return connector;
}

base::Result<audiohubclient::PCOffer> PCOffererFactory::CreateOffer(const std::string& hubID, int minPort,
                                                                    int maxPort, const logger::Logger& logger) {
  audiohubclient::PCOffer out;
  // The empty list means no STUN or TURN servers, so the hub must be reachable from this host's
  // own addresses.
  auto connector = CreatePCOfferer(loop_, hubID, minPort, maxPort, logger, kWriteModeDCH, {}, options_, &out.offer);
  if (!connector.ok()) return connector.error();
  out.connector = *connector;
  return out;
}

}  // namespace udpconnectors
