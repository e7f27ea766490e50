#include "webrtc/pc/peer_connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <tuple>

#include <strings.h>

#include "pkg/base/uuid.h"
#include "rtp/demux.h"

namespace webrtc {

const base::Error ErrConnectionClosed = base::Error::New("peer connection is closed");

namespace {

constexpr uint8_t kDumpExtensionId = 42;
constexpr size_t kLocalMaxMessageSize = 262144;
// Tracks an m-line's a=ssrc lines may make before media: more than any sender
// has (three simulcast layers without RIDs), far fewer than a peer could list.
constexpr size_t kMaxAnnouncedTracks = 16;
// Room kept behind every received packet, so that the first stage of the chain
// can grow it in place by a header extension element.
constexpr size_t kReadGrowthRoom = 64;
static_assert(rtp::kPacketBufferSize >= rtp::kMaxDatagramSize + kReadGrowthRoom);

uint32_t NewSsrc() {
  uint32_t v = 0;
  while (v == 0) v = interceptor::RandomUint32();
  return v;
}

sdp::Direction ToSdp(TransceiverDirection d) {
  switch (d) {
    case TransceiverDirection::kSendRecv:
      return sdp::Direction::kSendRecv;
    case TransceiverDirection::kSendOnly:
      return sdp::Direction::kSendOnly;
    case TransceiverDirection::kRecvOnly:
      return sdp::Direction::kRecvOnly;
    case TransceiverDirection::kInactive:
      break;
  }
  return sdp::Direction::kInactive;
}

TransceiverDirection FromFlags(bool send, bool recv) {
  if (send && recv) return TransceiverDirection::kSendRecv;
  if (send) return TransceiverDirection::kSendOnly;
  if (recv) return TransceiverDirection::kRecvOnly;
  return TransceiverDirection::kInactive;
}

std::vector<interceptor::RTCPFeedback> ToFeedback(const std::vector<sdp::RtcpFeedback>& fb) {
  std::vector<interceptor::RTCPFeedback> out;
  for (const auto& f : fb) out.push_back({f.type, f.parameter});
  return out;
}

// A registered codec as an offer writes it.
sdp::Codec ToSdpCodec(const RTPCodecParameters& p) {
  sdp::Codec c;
  c.payload_type = p.PayloadType;
  c.name = std::string(CodecName(p.Capability.MimeType));
  c.clock_rate = p.Capability.ClockRate;
  if (p.Capability.Channels != 0) c.encoding_parameters = std::to_string(p.Capability.Channels);
  c.fmtp = p.Capability.SDPFmtpLine;
  for (const auto& fb : p.Capability.RTCPFeedback) c.feedback.push_back({fb.Type, fb.Parameter});
  return c;
}

dtls::Setup ToDtls(sdp::Setup setup) {
  return setup == sdp::Setup::kActive    ? dtls::Setup::kActive
         : setup == sdp::Setup::kPassive ? dtls::Setup::kPassive
                                         : dtls::Setup::kActpass;
}

// Any non-RTX codec of the m-line that the engine can take.
bool HasCommonCodec(const MediaEngine& engine, MediaKind kind, const sdp::MediaDescription& m) {
  for (const auto& c : m.codecs().codecs()) {
    if (!c.IsRtx() && engine.MatchCodec(kind, c, m.codecs()) != nullptr) return true;
  }
  return false;
}

// What an answer takes of an offered m-line: the offer's codecs that the engine
// has, in the offer's order and under its payload types, with the feedback both
// name; each RTX right after the codec it repairs. Empty without a common codec.
std::vector<sdp::Codec> NegotiatedCodecs(const MediaEngine& engine, MediaKind kind, const sdp::MediaDescription& om) {
  std::vector<sdp::Codec> out;
  for (const auto& fmt : om.formats()) {
    int pt = std::atoi(fmt.c_str());
    const sdp::Codec* oc = (pt >= 0 && pt < 128) ? om.codecs().Find(static_cast<uint8_t>(pt)) : nullptr;
    if (oc == nullptr || oc->IsRtx()) continue;
    const RTPCodecParameters* reg = engine.MatchCodec(kind, *oc, om.codecs());
    if (reg == nullptr) continue;
    sdp::Codec c = *oc;
    c.feedback.clear();
    for (const auto& f : oc->feedback) {
      for (const auto& rf : reg->Capability.RTCPFeedback) {
        if (strcasecmp(rf.Type.c_str(), f.type.c_str()) == 0 &&
            strcasecmp(rf.Parameter.c_str(), f.parameter.c_str()) == 0) {
          c.feedback.push_back(f);
          break;
        }
      }
    }
    out.push_back(std::move(c));
    if (const sdp::Codec* rtx = om.codecs().RtxFor(oc->payload_type)) {
      if (engine.MatchCodec(kind, *rtx, om.codecs()) != nullptr) {
        sdp::Codec r = *rtx;
        r.feedback.clear();
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

// The stream and track IDs a remote m-line gives an SSRC: a=msid, else the
// SSRC's own msid attribute.
std::optional<std::pair<std::string, std::string>> RemoteMsid(const sdp::MediaDescription& m, uint32_t ssrc) {
  if (const sdp::Msid* msid = m.attributes().msid()) return std::make_pair(msid->stream, msid->track);
  if (auto v = m.attributes().SsrcAttribute(ssrc, "msid")) {
    size_t space = v->find(' ');
    if (space != std::string_view::npos) {
      return std::make_pair(std::string(v->substr(0, space)), std::string(v->substr(space + 1)));
    }
  }
  return std::nullopt;
}

// The negotiated codec that carries a track: the first of its name and clock
// rate, one with the same fmtp line first. Without a track, or when its codec
// was not negotiated, the m-line's first media codec.
const sdp::Codec* CodecForTrack(const sdp::CodecMap& codecs, const TrackLocalStaticRTP* track) {
  const sdp::Codec* first = nullptr;
  const sdp::Codec* same_name = nullptr;
  const std::string name = track ? std::string(CodecName(track->Codec().MimeType)) : std::string();
  for (const auto& c : codecs.codecs()) {
    if (c.IsRtx()) continue;
    if (first == nullptr) first = &c;
    if (!track || strcasecmp(c.name.c_str(), name.c_str()) != 0) continue;
    if (track->Codec().ClockRate != 0 && c.clock_rate != track->Codec().ClockRate) continue;
    if (c.fmtp == track->Codec().SDPFmtpLine) return &c;
    if (same_name == nullptr) same_name = &c;
  }
  return same_name ? same_name : first;
}

// The bundle transport of one m-line: mid, ICE credentials, fingerprint, setup.
void AddTransportAttributes(sdp::MediaDescription& m, const std::string& mid, const std::string& ufrag,
                            const std::string& pwd, const dtls::Fingerprint& fp, std::string_view setup) {
  m.connections.push_back(sdp::Connection{});
  m.AddAttribute(sdp::Attribute{"mid", mid});
  m.AddAttribute(sdp::Attribute{"ice-ufrag", ufrag});
  m.AddAttribute(sdp::Attribute{"ice-pwd", pwd});
  m.AddAttribute(sdp::Attribute{"ice-options", "trickle"});
  m.AddAttribute(sdp::Fingerprint{fp.algorithm, fp.value});
  m.AddAttribute(sdp::Attribute{"setup", std::string(setup)});
}

// What we send on an m-line: msid, and the SSRCs (with the FID group where the
// m-line carries RTX).
void AnnounceSender(sdp::MediaDescription& m, uint32_t ssrc, uint32_t rtx_ssrc, const std::string& stream,
                    const std::string& track_id, const std::string& cname) {
  m.AddAttribute(sdp::Msid{stream, track_id});
  bool rtx = false;
  for (const auto& c : m.codecs().codecs()) rtx |= c.IsRtx();
  if (rtx) m.AddAttribute(sdp::SsrcGroup{"FID", {ssrc, rtx_ssrc}});
  for (uint32_t s : rtx ? std::vector<uint32_t>{ssrc, rtx_ssrc} : std::vector<uint32_t>{ssrc}) {
    m.AddAttribute(sdp::Ssrc{s, "cname", cname});
    m.AddAttribute(sdp::Ssrc{s, "msid", stream + " " + track_id});
  }
}

}  // namespace

std::string_view ToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPranswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    case SdpType::kRollback:
      return "rollback";
  }
  return "unknown";
}

std::string_view ToString(SignalingState state) {
  switch (state) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(TransceiverDirection direction) { return sdp::ToString(ToSdp(direction)); }

// ---- TrackRemote ----

std::optional<uint8_t> TrackRemote::PayloadType() const {
  std::lock_guard lock(mu_);
  return payload_type_;
}

RTPCodecParameters TrackRemote::Codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}

void TrackRemote::ResolveCodec(uint8_t payload_type, const sdp::CodecMap& codecs) {
  const sdp::Codec* c = codecs.Find(payload_type);
  std::lock_guard lock(mu_);
  payload_type_ = payload_type;
  codec_ = c ? FromSdpCodec(kind_, *c) : RTPCodecParameters{};
}

void TrackRemote::End() {
  if (ended_.exchange(true)) return;
  // Per-stream state in the chain (reports, NACK logs) ends with the track.
  if (chain_) chain_->UnbindRemoteStream(info_);
  if (on_ended_) on_ended_();
}

// ---- TrackLocalStaticRTP ----

base::Result<std::shared_ptr<TrackLocalStaticRTP>> NewTrackLocalStaticRTP(RTPCodecCapability capability,
                                                                          std::string track_id, std::string stream_id) {
  std::string_view mime = capability.MimeType;
  std::optional<MediaKind> kind = MediaKindFromSdp(mime.substr(0, mime.find('/')));
  if (!kind) return base::Errorf("track codec {} is neither audio nor video", mime);
  if (track_id.empty()) track_id = base::NewUUID();
  return std::shared_ptr<TrackLocalStaticRTP>(
      new TrackLocalStaticRTP(*kind, std::move(capability), std::move(track_id), std::move(stream_id)));
}

void TrackLocalStaticRTP::Bind(const std::shared_ptr<RtpSender>& sender) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::weak_ptr<RtpSender>>>(*senders_);
  next->push_back(sender);
  senders_ = std::move(next);
}

void TrackLocalStaticRTP::Unbind(const RtpSender* sender) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::weak_ptr<RtpSender>>>();
  for (const auto& w : *senders_) {
    auto s = w.lock();
    if (s && s.get() != sender) next->push_back(w);
  }
  senders_ = std::move(next);
}

base::Error TrackLocalStaticRTP::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) {
  return WriteShared(header, payload, nullptr);
}

base::Error TrackLocalStaticRTP::WriteRTP(const rtp::Packet& packet) {
  return WriteShared(packet.header, packet.payload, packet.buffer ? &packet.buffer : nullptr);
}

base::Error TrackLocalStaticRTP::WriteShared(const rtp::Header& header, std::span<const uint8_t> payload,
                                             const rtp::BufferRef* shared) {
  std::shared_ptr<const std::vector<std::weak_ptr<RtpSender>>> senders;
  {
    std::lock_guard lock(mu_);
    senders = senders_;
  }
  for (const auto& w : *senders) {
    if (auto s = w.lock()) s->Write(*this, header, payload, shared);
  }
  return {};
}

base::Error TrackLocalStaticRTP::Write(std::span<const uint8_t> datagram) {
  auto view = rtp::PacketView::Parse(datagram);
  if (!view.ok()) return view.error();
  rtp::Header header;
  if (auto err = header.FromView(*view); err) return err;
  return WriteRTP(header, view->payload());
}

// ---- RtpSender ----

RtpSender::RtpSender(std::weak_ptr<PeerConnection> pc, loop::MediaLoop& loop, MediaKind kind, uint32_t ssrc,
                     uint32_t rtx_ssrc)
    : pc_(std::move(pc)), loop_(loop), kind_(kind), ssrc_(ssrc), rtx_ssrc_(rtx_ssrc) {
  inbox_.reserve(kInboxCapacity);
  draining_.reserve(kInboxCapacity);
}

RTPParameters RtpSender::GetParameters() const {
  std::lock_guard lock(mu_);
  RTPParameters p;
  RTPEncodingParameters enc;
  enc.SSRC = ssrc_;
  enc.RtxSSRC = rtx_payload_type_ ? rtx_ssrc_ : 0;
  if (codec_) {
    enc.PayloadType = codec_->PayloadType;
    p.Codecs.push_back(*codec_);
  }
  p.Encodings.push_back(enc);
  return p;
}

std::shared_ptr<TrackLocalStaticRTP> RtpSender::Track() const {
  std::lock_guard lock(mu_);
  return track_;
}

base::Error RtpSender::ReplaceTrack(std::shared_ptr<TrackLocalStaticRTP> track) {
  if (track && track->Kind() != kind_) return base::Error::New("replace track: kind differs from the sender's");
  std::shared_ptr<TrackLocalStaticRTP> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(track_, track);
    SelectCodec();
  }
  if (old) old->Unbind(this);
  if (track) track->Bind(shared_from_this());
  // The chain's stream follows on the loop: it ends with the last track and is
  // bound again when the new track's codec has another payload type.
  auto sync = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto pc = self->pc_.lock()) pc->SyncSender(*self);
  };
  if (loop_.IsCurrent()) {
    sync();
  } else {
    loop_.Post(std::move(sync));
  }
  return {};
}

void RtpSender::SelectCodec() {
  codec_.reset();
  rtx_payload_type_.reset();
  const sdp::Codec* media = CodecForTrack(codecs_, track_.get());
  if (media == nullptr) return;
  codec_ = FromSdpCodec(kind_, *media);
  if (const sdp::Codec* rtx = codecs_.RtxFor(media->payload_type)) rtx_payload_type_ = rtx->payload_type;
}

void RtpSender::OnRTCP(RtcpHandler handler) {
  std::lock_guard lock(mu_);
  rtcp_handler_ = std::make_shared<RtcpHandler>(std::move(handler));
}

SenderStats RtpSender::Stats() const {
  return {packets_sent_.load(std::memory_order_relaxed), bytes_sent_.load(std::memory_order_relaxed),
          packets_dropped_.load(std::memory_order_relaxed)};
}

void RtpSender::Write(const TrackLocalStaticRTP& from, const rtp::Header& header, std::span<const uint8_t> payload,
                      const rtp::BufferRef* shared) {
  // The payload type is the one of the track that wrote the packet, taken now:
  // a packet queued before a replacement keeps its codec's.
  std::optional<uint8_t> pt;
  {
    std::lock_guard lock(mu_);
    if (track_.get() == &from && codec_) pt = codec_->PayloadType;
  }
  if (!pt) {
    packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (loop_.IsCurrent()) {
    rtp::Header copy(header);
    WriteOnLoop(copy, payload, *pt, shared);
    return;
  }
  // Off the loop: header fields and a reference to the payload's buffer are
  // queued (the payload is copied only when it has no pooled buffer); the
  // first packet of a batch wakes the loop once.
  bool post = false;
  {
    std::lock_guard lock(inbox_mu_);
    if (inbox_.size() >= kInboxCapacity) {
      packets_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Pending& p = inbox_.emplace_back();
    if (!p.payload.Assign(payload, shared)) {
      inbox_.pop_back();
      packets_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    p.header.Store(header);
    p.payload_type = *pt;
    post = !std::exchange(drain_posted_, true);
  }
  if (post) {
    loop_.Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->DrainInbox();
    });
  }
}

void RtpSender::DrainInbox() {
  {
    std::lock_guard lock(inbox_mu_);
    draining_.swap(inbox_);
    drain_posted_ = false;
  }
  for (auto& p : draining_) {
    rtp::Header header = p.header.Load();
    // The queued payload is shared or this sender's own copy: either way the
    // history may keep a reference to it.
    WriteOnLoop(header, p.payload.span(), p.payload_type, p.payload.buffer());
  }
  draining_.clear();
}

void RtpSender::WriteOnLoop(rtp::Header& header, std::span<const uint8_t> payload, uint8_t payload_type,
                            const rtp::BufferRef* shared) {
  // The first packet of another codec may come before the re-binding that
  // ReplaceTrack posted.
  if (!writer_ || info_.PayloadType != payload_type) {
    if (auto pc = pc_.lock()) pc->SyncSender(*this);
  }
  if (!writer_ || info_.PayloadType != payload_type) {
    packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  header.ssrc = ssrc_;
  header.payload_type = payload_type;
  interceptor::Attributes attrs;
  attrs.SetRTPHeader(&header);
  attrs.SetPayloadBuffer(shared);
  if (!writer_->Write(header, payload, attrs).ok()) packets_dropped_.fetch_add(1, std::memory_order_relaxed);
}

// ---- RtpReceiver / Transceiver ----

std::vector<std::shared_ptr<TrackRemote>> RtpReceiver::Tracks() const {
  std::lock_guard lock(mu_);
  return tracks_;
}

std::shared_ptr<TrackRemote> RtpReceiver::Track() const {
  std::lock_guard lock(mu_);
  return tracks_.empty() ? nullptr : tracks_.front();
}

RTPParameters RtpReceiver::GetParameters() const {
  RTPParameters p;
  std::lock_guard lock(mu_);
  p.Codecs = codecs_;
  for (const auto& t : tracks_) {
    RTPEncodingParameters enc;
    enc.RID = t->RID();
    enc.SSRC = t->SSRC();
    enc.RtxSSRC = t->RtxSSRC();
    if (auto pt = t->PayloadType()) enc.PayloadType = *pt;
    p.Encodings.push_back(std::move(enc));
  }
  return p;
}

void RtpReceiver::OnRTCP(RtcpHandler handler) {
  std::lock_guard lock(mu_);
  rtcp_handler_ = std::make_shared<RtcpHandler>(std::move(handler));
}

void RtpReceiver::OnRTCPForRID(std::string rid, RtcpHandler handler) {
  auto h = std::make_shared<RtcpHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  // Copy on write: the RTCP path takes the list by its pointer.
  auto next = std::make_shared<RidHandlers>(*rid_handlers_);
  auto slot = std::find_if(next->begin(), next->end(), [&](const auto& e) { return e.first == rid; });
  if (slot != next->end()) {
    slot->second = std::move(h);
  } else {
    next->emplace_back(std::move(rid), std::move(h));
  }
  rid_handlers_ = std::move(next);
}

void Transceiver::SetCodecs(sdp::CodecMap codecs) {
  codecs_ = std::move(codecs);
  std::vector<RTPCodecParameters> list;
  for (const auto& c : codecs_.codecs()) list.push_back(FromSdpCodec(kind_, c));
  std::lock_guard lock(receiver_->mu_);
  receiver_->codecs_ = std::move(list);
}

TransceiverDirection Transceiver::Direction() const {
  std::lock_guard lock(mu_);
  return direction_;
}

std::shared_ptr<RtpSender> Transceiver::Sender() const {
  std::lock_guard lock(mu_);
  return sender_;
}

void Transceiver::Stop() {
  if (stopped_.exchange(true)) return;
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard lock(mu_);
    direction_ = TransceiverDirection::kInactive;
    sender = sender_;
  }
  if (sender) (void)sender->ReplaceTrack(nullptr);
  for (auto& t : receiver_->Tracks()) t->End();
}

// ---- PeerConnection ----

struct PeerConnection::RemoteStream {
  std::shared_ptr<TrackRemote> track;
  std::shared_ptr<Transceiver> transceiver;
  // For an RTX stream: the media stream it repairs and that stream's SSRC.
  RemoteStream* media = nullptr;
};

// SCTP's link to the connection's DTLS transport, which an offerer only makes
// once the answer names the roles (its channels exist before).
struct PeerConnection::SctpLink final : sctp::DtlsLink {
  explicit SctpLink(PeerConnection& pc) : pc(pc) {}
  base::Error Send(std::span<const uint8_t> packet) override {
    return pc.dtls_ ? pc.dtls_->Send(packet) : dtls::ErrNotConnected();
  }
  PeerConnection& pc;
};

// What the descriptions set, taken before one is applied: a description that
// fails, or a rollback, puts it back.
struct PeerConnection::Checkpoint {
  struct TransceiverState {
    std::shared_ptr<Transceiver> transceiver;
    sdp::Direction offered;
    std::vector<std::string> rids;
    sdp::CodecMap codecs;
    std::vector<interceptor::RTPHeaderExtension> extensions;
    TransceiverDirection direction;
    std::vector<std::shared_ptr<TrackRemote>> tracks;
  };
  std::vector<TransceiverState> transceivers;
  std::optional<sdp::SessionDescription> remote;
  std::string remote_text;
  SdpType remote_type;
  std::optional<std::string> pending_answer;
  std::optional<sdp::SessionDescription> local;
  SdpType local_type;
  SignalingState signaling;
  std::vector<std::string> mids;
  std::optional<std::string> data_mid;
  uint16_t sctp_port;
  size_t max_message_size;
  dtls::Role dtls_role;
  std::optional<dtls::Fingerprint> fingerprint;
  bool end_of_candidates;
  uint8_t mid_ext, rid_ext, rrid_ext;
  bool had_dtls, had_sctp, sctp_local;
};

base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(loop::MediaLoop& loop,
                                                                     const Configuration& config) const {
  // The chain's stages key their logs, statistics and dumps by the ID of the
  // connection they serve.
  std::string id = base::NewUUID();
  std::shared_ptr<interceptor::Interceptor> chain;
  if (registry_) {
    auto built = registry_->Build(id, loop);
    if (!built.ok()) return base::Error::Wrap("build interceptor chain", built.error());
    chain = std::move(*built);
  } else {
    chain = std::make_shared<interceptor::NoOp>();
  }
  std::shared_ptr<PeerConnection> pc(new PeerConnection(loop, engine_ ? engine_ : std::make_shared<MediaEngine>(),
                                                       settings_, std::move(chain), std::move(id)));
  if (auto err = pc->Init(config); err) return err;
  return pc;
}

PeerConnection::PeerConnection(loop::MediaLoop& loop, std::shared_ptr<const MediaEngine> engine,
                               SettingEngine settings, std::shared_ptr<interceptor::Interceptor> chain,
                               std::string id)
    : loop_(loop),
      engine_(std::move(engine)),
      settings_(std::move(settings)),
      chain_(std::move(chain)),
      id_(std::move(id)) {}

PeerConnection::~PeerConnection() {
  // Close() tears down on the loop; a connection dropped without it still
  // must not leave the agent running.
  closed_.store(true);
  if (ice_) ice_->Close();
  if (sctp_) sctp_->Close();
}

base::Error PeerConnection::Init(const Configuration& config) {
  auto cert = dtls::Certificate::ProcessWide();
  if (!cert.ok()) return base::Error::Wrap("certificate", cert.error());
  certificate_ = *cert;

  ice::IceSettings s;
  s.role = ice::IceRole::kControlled;
  s.ip_filter = settings_.ip_filter();
  s.local_addresses = settings_.local_addresses();
  s.port_min = settings_.port_min();
  s.port_max = settings_.port_max();
  s.nat_1to1_ips = settings_.nat_1to1_ips();
  s.ice_servers = config.ICEServers;
  s.relay_only = config.ICETransportPolicy == ICETransportPolicy::kRelay;
  s.gathering_timeout = settings_.gathering_timeout();
  s.disconnected_timeout = settings_.disconnected_timeout();
  s.failed_timeout = settings_.failed_timeout();
  s.keepalive_interval = settings_.keepalive_interval();
  s.log = settings_.logger();
  s.socket_receive_buffer = settings_.socket_receive_buffer();
  s.socket_send_buffer = settings_.socket_send_buffer();
  auto agent = ice::NewIceTransport(loop_, std::move(s));
  if (!agent.ok()) return agent.error();
  ice_ = std::move(*agent);
  sctp_link_ = std::make_unique<SctpLink>(*this);

  // Callbacks hold the connection weakly: the agent may outlive it by a task.
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  ice_->OnStateChange([weak](IceConnectionState st) {
    if (auto self = weak.lock()) self->OnIceState(st);
  });
  ice_->OnLocalCandidate([weak](const sdp::Candidate& c) {
    auto self = weak.lock();
    if (!self || !self->on_candidate_) return;
    ice::CandidateInit init;
    init.candidate = c.Marshal();
    init.username_fragment = self->ice_->local_ufrag();
    {
      std::lock_guard lock(self->mu_);
      if (self->local_ && !self->local_->media.empty()) {
        if (auto mid = self->local_->media.front().attributes().mid()) init.sdp_mid = std::string(*mid);
        init.sdp_mline_index = 0;
      }
    }
    self->on_candidate_(init);
  });
  ice_->OnReceive([weak](const uint8_t* data, size_t size) {
    if (auto self = weak.lock()) self->OnDatagram(data, size);
  });

  // The RTCP paths through the chain are bound once for the connection.
  PeerConnection* raw = this;
  rtcp_writer_ = chain_->BindRTCPWriter(interceptor::MakeRTCPWriter(
      [raw](interceptor::RTCPPackets packets, interceptor::Attributes&) { return raw->SendRtcp(packets); }));
  rtcp_reader_ = chain_->BindRTCPReader(interceptor::MakeRTCPReader(
      [](std::span<uint8_t> buf, interceptor::Attributes&) -> base::Result<size_t> { return buf.size(); }));
  return {};
}

template <typename F>
auto PeerConnection::RunOnLoop(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (loop_.IsCurrent()) return f();
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto state = std::make_shared<State>();
  loop_.Post([state, &f] {
    R r = f();
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(r));
    state->cv.notify_all();
  });
  // f refers to the caller's frame, so the wait has no deadline: the loop
  // outlives every connection it owns and always runs the task.
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->result.has_value(); });
  return std::move(*state->result);
}

base::Error PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  if (closed_) return ErrConnectionClosed;
  if (description.type == SdpType::kRollback) {
    return RunOnLoop([&]() -> base::Error { return Rollback(/*local=*/false); });
  }
  if (description.type == SdpType::kPranswer) return base::Error::New("provisional answers are not supported");
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed.ok()) return base::Error::Wrap("parse remote description", parsed.error());
  return RunOnLoop([&]() -> base::Error {
    if (closed_) return ErrConnectionClosed;
    std::unique_ptr<Checkpoint> before = Snapshot();
    const bool offer = description.type == SdpType::kOffer;
    base::Error err = offer ? ApplyRemoteOffer(*parsed, description.sdp) : ApplyRemoteAnswer(*parsed, description.sdp);
    if (err) {
      Restore(*before);
      return err;
    }
    if (!offer) {
      checkpoint_.reset();
      return StartTransports();
    }
    // A second offer before the answer replaces the first; a rollback goes
    // back to what was there before either.
    if (before->signaling == SignalingState::kStable) checkpoint_ = std::move(before);
    return {};
  });
}

base::Error PeerConnection::ApplyRemoteOffer(const sdp::SessionDescription& offer, std::string text) {
  if (closed_) return ErrConnectionClosed;
  if (signaling_ == SignalingState::kHaveLocalOffer) {
    return base::Errorf("set remote offer in state {}", ToString(signaling_));
  }
  if (offer.media.empty()) return base::Error::New("remote description has no media");
  const sdp::MediaDescription& first = offer.media.front();
  auto ufrag = offer.IceUfragOf(first);
  auto pwd = offer.IcePwdOf(first);
  if (!ufrag || !pwd) return base::Error::New("remote description has no ICE credentials");
  auto fps = offer.FingerprintsOf(first);
  if (fps.empty()) return base::Error::New("remote description has no DTLS fingerprint");
  auto fp = dtls::Fingerprint::Parse(fps.front()->algorithm, fps.front()->value);
  if (!fp.ok()) return base::Error::Wrap("remote fingerprint", fp.error());
  auto setup = offer.SetupOf(first).value_or(sdp::Setup::kActpass);
  // Once DTLS runs, an offer that leaves the choice keeps our role.
  auto role = dtls::RoleFromRemoteSetup(ToDtls(setup), true, dtls_ ? dtls_role_ : settings_.answering_dtls_role());
  if (!role.ok()) return role.error();
  if (dtls_ && *role != dtls_role_) return base::Error::New("the remote offer changes the DTLS role");
  if (remote_fingerprint_ && !(*remote_fingerprint_ == *fp)) {
    return base::Error::New("the remote fingerprint changed during renegotiation");
  }
  // Every m-line negotiated before must come again.
  if (remote_) {
    for (const auto& m : remote_->media) {
      auto mid = m.attributes().mid();
      if (mid && offer.FindMediaByMid(*mid) == nullptr) {
        return base::Errorf("m-line {} is missing from the offer", *mid);
      }
    }
  }

  std::vector<std::shared_ptr<Transceiver>> transceivers;
  std::vector<std::string> mids;
  std::optional<std::string> data_mid;
  uint16_t sctp_port = sctp::kDefaultSctpPort;
  size_t max_message = sctp::kDefaultMaxMessageSize;
  for (const auto& m : offer.media) {
    auto mid = m.attributes().mid();
    if (!mid) return base::Error::New("remote m-line without a=mid");
    if (std::find(mids.begin(), mids.end(), *mid) != mids.end()) return base::Errorf("mid {} appears twice", *mid);
    mids.emplace_back(*mid);
    if (m.media == "application") {
      if (data_mid_ && *data_mid_ != *mid && !sctp_local_) {
        return base::Errorf("m-line {} changed its kind", *data_mid_);
      }
      data_mid = std::string(*mid);
      // Older peers (aiortc) announce the port in a=sctpmap instead of a=sctp-port.
      if (auto port = m.attributes().sctp_port()) {
        sctp_port = *port;
      } else if (const sdp::Sctpmap* map = m.attributes().sctpmap()) {
        sctp_port = map->port;
      }
      max_message = m.attributes().max_message_size().value_or(sctp::kDefaultMaxMessageSize);
      continue;
    }
    if (data_mid_ && *data_mid_ == *mid && !sctp_local_) return base::Errorf("m-line {} changed its kind", *mid);
    auto kind = MediaKindFromSdp(m.media);
    if (!kind) continue;
    auto tr = FindTransceiver(*mid);
    if (!tr) tr = std::shared_ptr<Transceiver>(new Transceiver(std::string(*mid), *kind));
    if (tr->Kind() != *kind) return base::Errorf("m-line {} changed its kind", *mid);
    // A working m-line is not given up for an offer without a codec of ours.
    if (!tr->codecs_.empty() && !tr->Stopped() && !m.IsRejected() && !HasCommonCodec(*engine_, *kind, m)) {
      return base::Errorf("m-line {}: no codec in common", *mid);
    }
    transceivers.push_back(tr);
  }
  // Our own transceivers and data m-line not offered yet wait for our next offer.
  for (const auto& tr : transceivers_) {
    if (std::find(mids.begin(), mids.end(), tr->Mid()) == mids.end()) {
      transceivers.push_back(tr);
      mids.push_back(tr->Mid());
    }
  }
  // Our data m-line not offered yet moves on when the offer took its mid.
  std::optional<std::string> local_data_mid;
  if (!data_mid && data_mid_ && sctp_local_) {
    local_data_mid = *data_mid_;
    for (uint64_t n = next_mid_; std::find(mids.begin(), mids.end(), *local_data_mid) != mids.end(); n++) {
      local_data_mid = std::to_string(n);
    }
    mids.push_back(*local_data_mid);
  }

  // Checked; from here on the offer is taken.
  for (const auto& m : offer.media) {
    std::shared_ptr<Transceiver> tr;
    for (const auto& t : transceivers) {
      if (m.media != "application" && t->Mid() == m.attributes().mid()) tr = t;
    }
    if (!tr) continue;
    tr->offered_ = m.IsRejected() ? sdp::Direction::kInactive : offer.DirectionOf(m);
    tr->rids_.clear();
    for (const sdp::Rid* rid : m.attributes().rids()) {
      if (rid->direction == sdp::RidDirection::kSend) tr->rids_.push_back(rid->id);
    }
    // Known before the answer, so that a session can pick its codecs and set up
    // its senders in between; the answer says the same.
    if (m.IsRejected() || tr->Stopped()) continue;
    std::vector<sdp::Codec> negotiated = NegotiatedCodecs(*engine_, tr->Kind(), m);
    if (negotiated.empty()) continue;
    sdp::CodecMap codecs;
    for (auto& c : negotiated) codecs.Put(std::move(c));
    tr->SetCodecs(std::move(codecs));
    AnnounceRemoteTracks(*tr, m);
  }
  {
    std::lock_guard lock(mu_);
    remote_ = offer;
    remote_text_ = std::move(text);
    remote_type_ = SdpType::kOffer;
    transceivers_ = std::move(transceivers);
    MarkRtcpRoutesStale();
    mids_ = std::move(mids);
    if (data_mid) {
      data_mid_ = data_mid;
      sctp_local_ = false;
    } else if (local_data_mid) {
      data_mid_ = local_data_mid;
    }
    remote_sctp_port_ = sctp_port;
    remote_max_message_size_ = max_message;
    dtls_role_ = *role;
    remote_fingerprint_ = *fp;
    remote_end_of_candidates_ = first.attributes().end_of_candidates();
    pending_answer_.reset();
    signaling_ = SignalingState::kHaveRemoteOffer;
  }

  // DTLS and SCTP exist from the offer on, so that pre-negotiated channels can
  // be made before the transport connects.
  if (auto err = EnsureDtls(*role, *fp); err) return err;
  if (data_mid) {
    if (sctp_ && sctp_->state() == sctp::SctpState::kNew) {
      if (auto err = sctp_->Configure(*role, sctp_port, max_message); err) return err;
    }
    if (auto err = EnsureSctp(*role, sctp_port, max_message); err) return err;
    // A data m-line added by a renegotiation starts on the running transport.
    if (dtls_state_ == dtls::DtlsState::kConnected && sctp_->state() == sctp::SctpState::kNew) (void)sctp_->Start();
  }
  return {};
}

base::Error PeerConnection::ApplyRemoteAnswer(const sdp::SessionDescription& answer, std::string text) {
  if (signaling_ != SignalingState::kHaveLocalOffer || !local_) {
    return base::Errorf("set remote answer in state {}", ToString(signaling_));
  }
  const sdp::SessionDescription& offer = *local_;
  if (answer.media.size() != offer.media.size()) {
    return base::Errorf("the answer has {} m-lines, the offer {}", answer.media.size(), offer.media.size());
  }
  const sdp::MediaDescription* transport = nullptr;
  for (const auto& m : answer.media) {
    if (!m.IsRejected()) {
      transport = &m;
      break;
    }
  }
  if (transport == nullptr) return base::Error::New("the answer rejects every m-line");
  auto ufrag = answer.IceUfragOf(*transport);
  auto pwd = answer.IcePwdOf(*transport);
  if (!ufrag || !pwd) return base::Error::New("remote description has no ICE credentials");
  auto fps = answer.FingerprintsOf(*transport);
  if (fps.empty()) return base::Error::New("remote description has no DTLS fingerprint");
  auto fp = dtls::Fingerprint::Parse(fps.front()->algorithm, fps.front()->value);
  if (!fp.ok()) return base::Error::Wrap("remote fingerprint", fp.error());
  if (remote_fingerprint_ && !(*remote_fingerprint_ == *fp)) {
    return base::Error::New("the remote fingerprint changed during renegotiation");
  }
  // An answer must choose: active makes us the DTLS server, passive the client.
  auto setup = answer.SetupOf(*transport);
  if (!setup) return base::Error::New("the answer has no a=setup");
  auto role = dtls::RoleFromRemoteSetup(ToDtls(*setup), false, dtls::Role::kServer);
  if (!role.ok()) return role.error();
  if (dtls_ && *role != dtls_role_) return base::Error::New("the answer changes the DTLS role");

  struct Negotiated {
    std::shared_ptr<Transceiver> transceiver;
    sdp::CodecMap codecs;
    std::vector<interceptor::RTPHeaderExtension> extensions;
    sdp::Direction remote;
    TransceiverDirection direction;
    bool rejected;
  };
  std::vector<Negotiated> negotiated;
  std::optional<std::string> data_mid;
  uint16_t sctp_port = sctp::kDefaultSctpPort;
  size_t max_message = sctp::kDefaultMaxMessageSize;
  for (size_t i = 0; i < offer.media.size(); i++) {
    const sdp::MediaDescription& om = offer.media[i];
    const sdp::MediaDescription& am = answer.media[i];
    const std::string mid(om.attributes().mid().value_or(""));
    if (am.attributes().mid().value_or("") != mid || am.media != om.media) {
      return base::Errorf("answer m-line {} does not match the offer's {} {}", i, om.media, mid);
    }
    if (om.media == "application") {
      if (am.IsRejected()) continue;
      data_mid = mid;
      if (auto port = am.attributes().sctp_port()) {
        sctp_port = *port;
      } else if (const sdp::Sctpmap* map = am.attributes().sctpmap()) {
        sctp_port = map->port;
      }
      max_message = am.attributes().max_message_size().value_or(sctp::kDefaultMaxMessageSize);
      continue;
    }
    auto tr = FindTransceiver(mid);
    if (!tr) continue;  // an m-line we reject ourselves
    Negotiated n{tr, {}, {}, sdp::Direction::kInactive, TransceiverDirection::kInactive,
                 am.IsRejected() || om.port == 0};
    if (!n.rejected) {
      // Only what we offered, under the answer's payload types.
      for (const auto& c : am.codecs().codecs()) {
        if (c.IsRtx()) continue;
        const sdp::Codec* ours = om.codecs().Find(c.payload_type);
        if (ours == nullptr || ours->IsRtx() || strcasecmp(ours->name.c_str(), c.name.c_str()) != 0) continue;
        n.codecs.Put(c);
      }
      if (n.codecs.empty()) return base::Errorf("m-line {}: the answer has no codec of the offer", mid);
      for (const auto& c : am.codecs().codecs()) {
        if (c.IsRtx() && c.apt && n.codecs.Find(*c.apt) != nullptr && om.codecs().Find(c.payload_type) != nullptr) {
          n.codecs.Put(c);
        }
      }
      for (const sdp::Extmap* e : am.attributes().extmaps()) {
        if (om.attributes().ExtmapId(e->uri)) n.extensions.push_back({e->uri, e->id});
      }
      n.remote = answer.DirectionOf(am);
      const sdp::Direction wanted = offer.DirectionOf(om);
      n.direction =
          FromFlags(sdp::Sends(wanted) && sdp::Receives(n.remote), sdp::Receives(wanted) && sdp::Sends(n.remote));
    }
    negotiated.push_back(std::move(n));
  }

  // Checked; from here on the answer is taken.
  std::vector<std::shared_ptr<Transceiver>> rejected;
  {
    std::lock_guard lock(mu_);
    remote_ = answer;
    remote_text_ = std::move(text);
    remote_type_ = SdpType::kAnswer;
    remote_sctp_port_ = sctp_port;
    remote_max_message_size_ = max_message;
    dtls_role_ = *role;
    remote_fingerprint_ = *fp;
    remote_end_of_candidates_ = transport->attributes().end_of_candidates();
    signaling_ = SignalingState::kStable;
    if (data_mid) sctp_local_ = false;
    for (auto& n : negotiated) {
      Transceiver& tr = *n.transceiver;
      if (n.rejected) {
        rejected.push_back(n.transceiver);
        continue;
      }
      tr.SetCodecs(std::move(n.codecs));
      tr.extensions_ = std::move(n.extensions);
      tr.offered_ = n.remote;
      tr.rids_.clear();
      {
        std::lock_guard tlock(tr.mu_);
        tr.direction_ = n.direction;
      }
      if (const sdp::MediaDescription* am = answer.FindMediaByMid(tr.Mid())) AnnounceRemoteTracks(tr, *am);
    }
    for (const auto& m : answer.media) {
      if (!m.IsRejected()) TakeExtensionIds(m);
    }
  }
  if (auto err = EnsureDtls(*role, *fp); err) return err;
  if (data_mid) {
    if (sctp_ && sctp_->state() == sctp::SctpState::kNew) {
      if (auto err = sctp_->Configure(*role, sctp_port, max_message); err) return err;
    }
    if (auto err = EnsureSctp(*role, sctp_port, max_message); err) return err;
    // A data m-line added by a renegotiation starts on the running transport.
    if (dtls_state_ == dtls::DtlsState::kConnected && sctp_->state() == sctp::SctpState::kNew) (void)sctp_->Start();
  }
  // Nothing fails past here: stopping cannot be undone.
  for (auto& tr : rejected) tr->Stop();
  for (auto& n : negotiated) BindSender(*n.transceiver);
  needs_negotiation_ = false;
  return {};
}

base::Error PeerConnection::EnsureDtls(dtls::Role role, const dtls::Fingerprint& fingerprint) {
  if (dtls_) return {};
  dtls::DtlsTransport::Config dc;
  dc.role = role;
  dc.certificate = certificate_;
  dc.remote_fingerprint = fingerprint;
  dc.srtp_profiles = settings_.srtp_protection_profiles();
  PeerConnection* raw = this;
  dtls::DtlsTransport::Callbacks cbs;
  cbs.send = [raw](std::span<const uint8_t> d) { (void)raw->ice_->Send(d.data(), d.size()); };
  cbs.on_state = [raw](dtls::DtlsState st, const base::Error& err) { raw->OnDtlsState(st, err); };
  cbs.on_data = [raw](std::span<const uint8_t> d) {
    if (raw->sctp_) raw->sctp_->HandleIncoming(d);
  };
  auto t = dtls::NewDtlsTransport(loop_, std::move(dc), std::move(cbs));
  if (!t.ok()) return base::Error::Wrap("dtls transport", t.error());
  dtls_ = std::move(*t);
  return {};
}

base::Error PeerConnection::EnsureSctp(dtls::Role role, uint16_t remote_port, size_t max_message_size) {
  if (sctp_) return {};
  sctp::SctpTransport::Config sc;
  sc.role = role;
  sc.remote_port = remote_port;
  sc.max_message_size = max_message_size;
  sc.max_receive_message_size = kLocalMaxMessageSize;
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  sctp::SctpTransport::Callbacks cbs;
  cbs.on_data_channel = [weak](std::shared_ptr<sctp::DataChannel> ch) {
    auto self = weak.lock();
    if (self && self->on_data_channel_) self->on_data_channel_(std::move(ch));
  };
  cbs.on_state = [](sctp::SctpState, const base::Error&) {};
  auto t = sctp::NewSctpTransport(loop_, *sctp_link_, sc, std::move(cbs));
  if (!t.ok()) return base::Error::Wrap("sctp transport", t.error());
  std::lock_guard lock(mu_);
  sctp_ = std::move(*t);
  return {};
}

std::unique_ptr<PeerConnection::Checkpoint> PeerConnection::Snapshot() const {
  std::lock_guard lock(mu_);
  auto c = std::make_unique<Checkpoint>();
  for (const auto& tr : transceivers_) {
    c->transceivers.push_back(
        {tr, tr->offered_, tr->rids_, tr->codecs_, tr->extensions_, tr->Direction(), tr->receiver_->Tracks()});
  }
  c->remote = remote_;
  c->remote_text = remote_text_;
  c->remote_type = remote_type_;
  c->pending_answer = pending_answer_;
  c->local = local_;
  c->local_type = local_type_;
  c->signaling = signaling_;
  c->mids = mids_;
  c->data_mid = data_mid_;
  c->sctp_port = remote_sctp_port_;
  c->max_message_size = remote_max_message_size_;
  c->dtls_role = dtls_role_;
  c->fingerprint = remote_fingerprint_;
  c->end_of_candidates = remote_end_of_candidates_;
  c->mid_ext = mid_ext_id_;
  c->rid_ext = rid_ext_id_;
  c->rrid_ext = rrid_ext_id_;
  c->had_dtls = dtls_ != nullptr;
  c->had_sctp = sctp_ != nullptr;
  c->sctp_local = sctp_local_;
  return c;
}

void PeerConnection::Restore(const Checkpoint& c) {
  std::shared_ptr<sctp::SctpTransport> dropped;
  {
    std::lock_guard lock(mu_);
    // Transceivers we added since stay; those of the undone offer go.
    std::vector<std::shared_ptr<Transceiver>> transceivers;
    std::vector<std::string> mids = c.mids;
    for (const auto& s : c.transceivers) {
      Transceiver& tr = *s.transceiver;
      tr.offered_ = s.offered;
      tr.rids_ = s.rids;
      tr.SetCodecs(s.codecs);
      tr.extensions_ = s.extensions;
      {
        std::lock_guard tlock(tr.mu_);
        tr.direction_ = s.direction;
      }
      {
        // Tracks the undone description announced go; those with packets stay.
        std::lock_guard rlock(tr.receiver_->mu_);
        std::erase_if(tr.receiver_->tracks_, [&](const std::shared_ptr<TrackRemote>& t) {
          return !t->reader_ && std::find(s.tracks.begin(), s.tracks.end(), t) == s.tracks.end();
        });
      }
      transceivers.push_back(s.transceiver);
    }
    for (const auto& tr : transceivers_) {
      bool known = std::any_of(c.transceivers.begin(), c.transceivers.end(),
                               [&](const Checkpoint::TransceiverState& s) { return s.transceiver == tr; });
      if (known || !tr->desired_) continue;
      transceivers.push_back(tr);
      if (std::find(mids.begin(), mids.end(), tr->Mid()) == mids.end()) mids.push_back(tr->Mid());
    }
    transceivers_ = std::move(transceivers);
    MarkRtcpRoutesStale();
    remote_ = c.remote;
    remote_text_ = c.remote_text;
    remote_type_ = c.remote_type;
    pending_answer_ = c.pending_answer;
    local_ = c.local;
    local_type_ = c.local_type;
    signaling_ = c.signaling;
    if (sctp_local_ && data_mid_ && !c.data_mid) {
      if (std::find(mids.begin(), mids.end(), *data_mid_) == mids.end()) mids.push_back(*data_mid_);
    } else {
      data_mid_ = c.data_mid;
      sctp_local_ = c.sctp_local;
    }
    mids_ = std::move(mids);
    remote_sctp_port_ = c.sctp_port;
    remote_max_message_size_ = c.max_message_size;
    dtls_role_ = c.dtls_role;
    remote_fingerprint_ = c.fingerprint;
    remote_end_of_candidates_ = c.end_of_candidates;
    mid_ext_id_ = c.mid_ext;
    rid_ext_id_ = c.rid_ext;
    rrid_ext_id_ = c.rrid_ext;
    // Transports the undone offer made have not started: they go with it.
    if (!c.had_sctp && sctp_ && !sctp_local_) dropped = std::move(sctp_);
  }
  if (dropped) dropped->Close();
  if (!c.had_dtls && dtls_ && !transports_started_) dtls_.reset();
  if (!transports_started_ && !local_) ice_->SetRole(ice::IceRole::kControlled);
}

base::Error PeerConnection::Rollback(bool local) {
  if (closed_) return ErrConnectionClosed;
  const SignalingState want = local ? SignalingState::kHaveLocalOffer : SignalingState::kHaveRemoteOffer;
  if (signaling_ != want || !checkpoint_) {
    return base::Errorf("rollback of a {} offer in state {}", local ? "local" : "remote", ToString(signaling_));
  }
  std::unique_ptr<Checkpoint> c = std::move(checkpoint_);
  Restore(*c);
  return {};
}

base::Result<SessionDescription> PeerConnection::CreateAnswer() {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Result<SessionDescription> {
    if (signaling_ != SignalingState::kHaveRemoteOffer) {
      return base::Errorf("create answer in state {}", ToString(signaling_));
    }
    auto text = BuildAnswer();
    if (!text.ok()) return text.error();
    std::lock_guard lock(mu_);
    pending_answer_ = *text;
    return SessionDescription{SdpType::kAnswer, *text};
  });
}

base::Result<std::string> PeerConnection::BuildAnswer() {
  std::lock_guard lock(mu_);
  if (!remote_) return base::Error::New("create answer: no remote offer");
  const sdp::SessionDescription& offer = *remote_;
  sdp::SessionDescription answer;
  answer.origin.session_id = (static_cast<uint64_t>(interceptor::RandomUint32()) << 31) | interceptor::RandomUint32();
  answer.origin.session_version = local_ ? local_->origin.session_version + 1 : 2;
  if (local_) answer.origin.session_id = local_->origin.session_id;
  answer.origin.address = "127.0.0.1";
  const std::string ufrag = ice_->local_ufrag();
  const std::string pwd = ice_->local_pwd();
  const dtls::Fingerprint& fp = certificate_->fingerprint();
  const dtls::Setup setup = dtls::AnswerSetup(dtls_role_);

  std::vector<std::string> bundle;
  for (const auto& om : offer.media) {
    const std::string mid(om.attributes().mid().value_or(""));
    auto kind = MediaKindFromSdp(om.media);
    bool is_data = om.media == "application" && om.proto.find("SCTP") != std::string::npos;
    sdp::MediaDescription m(om.media, 9, om.proto, {});
    std::shared_ptr<Transceiver> tr;
    if (kind) tr = FindTransceiver(mid);

    bool accepted = !om.IsRejected() && (is_data || (tr && !tr->Stopped()));
    if (accepted && tr) {
      std::vector<sdp::Codec> codecs = NegotiatedCodecs(*engine_, *kind, om);
      if (codecs.empty()) accepted = false;
      for (auto& c : codecs) m.AddCodec(std::move(c));
    }
    if (!accepted) {
      m.port = 0;
      m.SetFormats(om.formats().empty() ? std::vector<std::string>{"0"} : om.formats());
      m.AddAttribute(sdp::Attribute{"mid", mid});
      if (kind) m.AddAttribute(sdp::Direction::kInactive);
      answer.media.push_back(std::move(m));
      continue;
    }
    bundle.push_back(mid);
    if (is_data) m.SetFormats(om.formats());
    AddTransportAttributes(m, mid, ufrag, pwd, fp, dtls::ToString(setup));
    if (is_data && om.attributes().sctpmap() != nullptr) {
      m.AddAttribute(sdp::Sctpmap{sctp::kDefaultSctpPort, "webrtc-datachannel", 65535});
      m.SetFormats({std::to_string(sctp::kDefaultSctpPort)});
      m.AddAttribute(sdp::Attribute{"max-message-size", std::to_string(kLocalMaxMessageSize)});
      answer.media.push_back(std::move(m));
      continue;
    }
    if (is_data) {
      m.AddAttribute(sdp::Attribute{"sctp-port", std::to_string(sctp::kDefaultSctpPort)});
      m.AddAttribute(sdp::Attribute{"max-message-size", std::to_string(kLocalMaxMessageSize)});
      answer.media.push_back(std::move(m));
      continue;
    }
    auto sender = tr->Sender();
    bool has_track = sender && sender->Track();
    sdp::Direction offered = tr->offered_;
    TransceiverDirection dir = FromFlags(has_track && sdp::Receives(offered), sdp::Sends(offered));
    {
      std::lock_guard tlock(tr->mu_);
      tr->direction_ = dir;
    }
    m.AddAttribute(ToSdp(dir));
    m.AddAttribute(sdp::Attribute{"rtcp-mux", std::nullopt});
    m.AddAttribute(sdp::Attribute{"rtcp-rsize", std::nullopt});
    for (const sdp::Extmap* e : om.attributes().extmaps()) {
      const HeaderExtension* reg = engine_->FindHeaderExtension(e->uri, *kind);
      if (reg == nullptr || !reg->Allows(ToSdp(dir))) continue;
      m.AddAttribute(sdp::Extmap{e->id, std::nullopt, e->uri, ""});
    }
    if (!tr->rids_.empty() && sdp::Sends(offered)) {
      sdp::Simulcast sim;
      for (const sdp::Rid* rid : om.attributes().rids()) {
        if (rid->direction != sdp::RidDirection::kSend) continue;
        sdp::Rid r = *rid;
        r.direction = sdp::RidDirection::kRecv;
        m.AddAttribute(r);
      }
      if (const sdp::Simulcast* os = om.attributes().simulcast()) {
        sim.recv = os->send;
      } else {
        for (const auto& r : tr->rids_) sim.recv.push_back({sdp::SimulcastId{r, false}});
      }
      m.AddAttribute(sim);
    }
    if (has_track && sdp::Sends(ToSdp(dir))) {
      auto track = sender->Track();
      AnnounceSender(m, sender->ssrc_, sender->rtx_ssrc_, track->StreamID().empty() ? "-" : track->StreamID(),
                     track->ID(), id_);
    }
    answer.media.push_back(std::move(m));
  }
  if (!bundle.empty()) answer.attributes.Add(sdp::Group{"BUNDLE", bundle});
  if (offer.attributes.Has("extmap-allow-mixed"))
    answer.attributes.Add(sdp::Attribute{"extmap-allow-mixed", std::nullopt});
  answer.attributes.Add(sdp::MsidSemantic{"WMS", {"*"}});
  return answer.Marshal();
}

base::Error PeerConnection::SetLocalDescription(const SessionDescription& description) {
  if (closed_) return ErrConnectionClosed;
  if (description.type == SdpType::kRollback) {
    return RunOnLoop([&]() -> base::Error { return Rollback(/*local=*/true); });
  }
  if (description.type == SdpType::kPranswer) return base::Error::New("provisional answers are not supported");
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed.ok()) return base::Error::Wrap("parse local description", parsed.error());
  return RunOnLoop([&]() -> base::Error {
    if (closed_) return ErrConnectionClosed;
    if (description.type == SdpType::kOffer) return ApplyLocalOffer(*parsed);
    return ApplyLocalAnswer(*parsed);
  });
}

base::Error PeerConnection::ApplyLocalOffer(const sdp::SessionDescription& offer) {
  if (signaling_ != SignalingState::kStable && signaling_ != SignalingState::kHaveLocalOffer) {
    return base::Errorf("set local offer in state {}", ToString(signaling_));
  }
  if (offer.media.empty()) return base::Error::New("set local offer: no m-line");
  for (const auto& m : offer.media) {
    auto mid = m.attributes().mid();
    if (!mid) return base::Error::New("set local offer: m-line without a=mid");
    if (m.media != "application" && !FindTransceiver(*mid)) {
      return base::Errorf("set local offer: unknown mid {}", *mid);
    }
  }
  std::unique_ptr<Checkpoint> before = signaling_ == SignalingState::kStable ? Snapshot() : nullptr;
  {
    std::lock_guard lock(mu_);
    local_ = offer;
    local_type_ = SdpType::kOffer;
    signaling_ = SignalingState::kHaveLocalOffer;
  }
  if (before) checkpoint_ = std::move(before);
  // The first offerer controls ICE; candidates are gathered from now on so
  // that the offer can carry them.
  if (!transports_started_) ice_->SetRole(ice::IceRole::kControlling);
  if (ice_->gathering_state() == IceGatheringState::kNew) {
    if (auto err = ice_->Gather(); err) return base::Error::Wrap("gather candidates", err);
  }
  return {};
}

base::Error PeerConnection::ApplyLocalAnswer(const sdp::SessionDescription& answer) {
  if (signaling_ != SignalingState::kHaveRemoteOffer || !remote_) {
    return base::Errorf("set local answer in state {}", ToString(signaling_));
  }
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  std::vector<std::shared_ptr<Transceiver>> rejected;
  {
    std::lock_guard lock(mu_);
    local_ = answer;
    local_type_ = SdpType::kAnswer;
    signaling_ = SignalingState::kStable;
    transceivers = transceivers_;
    for (const auto& m : local_->media) {
      auto mid = m.attributes().mid();
      if (!mid) continue;
      for (auto& tr : transceivers) {
        if (tr->Mid() != *mid) continue;
        if (m.port == 0) {
          rejected.push_back(tr);
          continue;
        }
        tr->SetCodecs(m.codecs());
        tr->extensions_.clear();
        for (const sdp::Extmap* e : m.attributes().extmaps()) tr->extensions_.push_back({e->uri, e->id});
      }
      if (m.port == 0) continue;
      TakeExtensionIds(m);
    }
  }
  checkpoint_.reset();
  // A rejected m-line ends its remote tracks; the others keep what they have.
  for (auto& tr : rejected) tr->Stop();
  for (auto& tr : transceivers) BindSender(*tr);
  // m-lines made while the offer was pending (a data channel, say) wait for our
  // next offer.
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& mid : mids_) pending |= remote_->FindMediaByMid(mid) == nullptr;
  }
  needs_negotiation_ = pending;
  return StartTransports();
}

void PeerConnection::TakeExtensionIds(const sdp::MediaDescription& m) {
  if (auto id = m.attributes().ExtmapId(kMidURI); id && !mid_ext_id_) mid_ext_id_ = static_cast<uint8_t>(*id);
  if (auto id = m.attributes().ExtmapId(kRtpStreamIdURI); id && !rid_ext_id_) rid_ext_id_ = static_cast<uint8_t>(*id);
  if (auto id = m.attributes().ExtmapId(kRepairedRtpStreamIdURI); id && !rrid_ext_id_) {
    rrid_ext_id_ = static_cast<uint8_t>(*id);
  }
}

void PeerConnection::AnnounceRemoteTracks(Transceiver& tr, const sdp::MediaDescription& m) {
  // Simulcast layers are told apart by RID, which only their packets carry.
  if (!sdp::Sends(tr.offered_) || !tr.rids_.empty()) return;
  const auto& attrs = m.attributes();
  std::vector<uint32_t> repairs;
  for (const sdp::SsrcGroup* g : attrs.ssrc_groups()) {
    if (g->semantics == "FID" && g->ssrcs.size() == 2) repairs.push_back(g->ssrcs[1]);
  }
  std::lock_guard lock(tr.receiver_->mu_);
  auto& tracks = tr.receiver_->tracks_;
  for (uint32_t ssrc : attrs.Ssrcs()) {
    // A description listing SSRCs by the thousand gets no more state than this.
    if (tracks.size() >= kMaxAnnouncedTracks) break;
    if (std::find(repairs.begin(), repairs.end(), ssrc) != repairs.end()) continue;
    if (std::any_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t->SSRC() == ssrc; })) continue;
    auto track = std::shared_ptr<TrackRemote>(new TrackRemote(tr.Kind(), tr.Mid(), "", ssrc));
    if (auto msid = RemoteMsid(m, ssrc)) std::tie(track->stream_id_, track->id_) = *msid;
    if (track->id_.empty()) track->id_ = tr.Mid();
    if (auto rtx = attrs.RtxSsrc(ssrc)) track->rtx_ssrc_.store(*rtx, std::memory_order_relaxed);
    tracks.push_back(std::move(track));
  }
}

SignalingState PeerConnection::GetSignalingState() const {
  if (closed_) return SignalingState::kClosed;
  std::lock_guard lock(mu_);
  return signaling_;
}

std::string PeerConnection::NextMid() {
  for (;; next_mid_++) {
    std::string mid = std::to_string(next_mid_);
    if (FindTransceiver(mid) || (data_mid_ && *data_mid_ == mid) ||
        std::find(mids_.begin(), mids_.end(), mid) != mids_.end()) {
      continue;
    }
    next_mid_++;
    return mid;
  }
}

uint8_t PeerConnection::ExtensionIdFor(const std::string& uri) {
  // One ID per URI over the whole bundle: the peer's where it chose one.
  std::vector<int> used;
  for (const auto& tr : transceivers_) {
    for (const auto& e : tr->extensions_) {
      if (e.URI == uri) return static_cast<uint8_t>(e.ID);
      used.push_back(e.ID);
    }
  }
  for (const auto& [u, id] : extension_ids_) {
    if (u == uri) return id;
    used.push_back(id);
  }
  uint8_t id = 1;
  while (id < 14 && std::find(used.begin(), used.end(), id) != used.end()) id++;
  extension_ids_.emplace_back(uri, id);
  return id;
}

base::Result<SessionDescription> PeerConnection::CreateOffer() {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Result<SessionDescription> {
    if (closed_) return ErrConnectionClosed;
    if (signaling_ == SignalingState::kHaveRemoteOffer) {
      return base::Errorf("create offer in state {}", ToString(signaling_));
    }
    auto text = BuildOffer();
    if (!text.ok()) return text.error();
    return SessionDescription{SdpType::kOffer, *text};
  });
}

base::Result<std::string> PeerConnection::BuildOffer() {
  sdp::SessionDescription offer;
  offer.origin.session_id = (static_cast<uint64_t>(interceptor::RandomUint32()) << 31) | interceptor::RandomUint32();
  offer.origin.session_version = 2;
  {
    std::lock_guard lock(mu_);
    if (local_) {
      offer.origin.session_id = local_->origin.session_id;
      offer.origin.session_version = local_->origin.session_version + 1;
    }
  }
  offer.origin.address = "127.0.0.1";
  const std::string ufrag = ice_->local_ufrag();
  const std::string pwd = ice_->local_pwd();
  const dtls::Fingerprint& fp = certificate_->fingerprint();
  // Every offer leaves the choice to the answerer (RFC 8842); an answer to a
  // later offer that would swap the roles of a running DTLS is refused.
  const std::string setup = "actpass";
  auto add_transport = [&](sdp::MediaDescription& m, const std::string& mid) {
    AddTransportAttributes(m, mid, ufrag, pwd, fp, setup);
  };
  auto negotiated_before = [&](const std::string& mid) {
    std::lock_guard lock(mu_);
    return (remote_ && remote_->FindMediaByMid(mid)) || (local_ && local_->FindMediaByMid(mid));
  };

  std::vector<std::string> bundle;
  std::vector<std::string> mids;
  {
    std::lock_guard lock(mu_);
    mids = mids_;
  }
  for (const std::string& mid : mids) {
    if (data_mid_ && *data_mid_ == mid) {
      sdp::MediaDescription m("application", 9, "UDP/DTLS/SCTP", {"webrtc-datachannel"});
      add_transport(m, mid);
      m.AddAttribute(sdp::Attribute{"sctp-port", std::to_string(sctp::kDefaultSctpPort)});
      m.AddAttribute(sdp::Attribute{"max-message-size", std::to_string(kLocalMaxMessageSize)});
      bundle.push_back(mid);
      offer.media.push_back(std::move(m));
      continue;
    }
    auto tr = FindTransceiver(mid);
    if (!tr) continue;
    const MediaKind kind = tr->Kind();
    sdp::MediaDescription m(std::string(ToString(kind)), 9, "UDP/TLS/RTP/SAVPF", {});
    // Negotiated payload types stay as they are; new m-lines get the engine's.
    std::vector<sdp::Codec> codecs;
    if (!tr->codecs_.empty()) {
      codecs = tr->codecs_.codecs();
    } else {
      for (const auto& c : engine_->Codecs(kind)) codecs.push_back(ToSdpCodec(c));
    }
    if (tr->Stopped()) {
      if (!negotiated_before(mid)) continue;  // never offered: it just goes away
      m.port = 0;
      std::vector<std::string> formats;
      for (const auto& c : codecs) formats.push_back(std::to_string(c.payload_type));
      m.SetFormats(formats.empty() ? std::vector<std::string>{"0"} : formats);
      m.AddAttribute(sdp::Attribute{"mid", mid});
      m.AddAttribute(sdp::Direction::kInactive);
      offer.media.push_back(std::move(m));
      continue;
    }
    if (codecs.empty()) return base::Errorf("create offer: the media engine has no {} codec", ToString(kind));
    auto sender = tr->Sender();
    auto track = sender ? sender->Track() : nullptr;
    const TransceiverDirection dir = tr->desired_ ? *tr->desired_ : FromFlags(track != nullptr, true);
    add_transport(m, mid);
    m.AddAttribute(ToSdp(dir));
    m.AddAttribute(sdp::Attribute{"rtcp-mux", std::nullopt});
    m.AddAttribute(sdp::Attribute{"rtcp-rsize", std::nullopt});
    for (const auto& c : codecs) m.AddCodec(c);
    for (const auto& e : engine_->HeaderExtensions()) {
      if (e.Kind != kind || !e.Allows(ToSdp(dir))) continue;
      m.AddAttribute(sdp::Extmap{ExtensionIdFor(e.URI), std::nullopt, e.URI, ""});
    }
    if (sender && sdp::Sends(ToSdp(dir))) {
      const std::string stream = track && !track->StreamID().empty() ? track->StreamID() : "-";
      const std::string id = track ? track->ID() : id_ + "-" + mid;
      AnnounceSender(m, sender->ssrc_, sender->rtx_ssrc_, stream, id, id_);
    }
    bundle.push_back(mid);
    offer.media.push_back(std::move(m));
  }
  if (offer.media.empty()) return base::Error::New("create offer: no transceiver and no data channel");
  // Candidates gathered so far on the first bundled m-line.
  for (auto& m : offer.media) {
    if (m.port == 0) continue;
    for (const auto& c : ice_->LocalCandidates()) m.AddAttribute(c);
    if (ice_->gathering_state() == IceGatheringState::kComplete) {
      m.AddAttribute(sdp::Attribute{"end-of-candidates", std::nullopt});
    }
    break;
  }
  if (!bundle.empty()) offer.attributes.Add(sdp::Group{"BUNDLE", bundle});
  offer.attributes.Add(sdp::MsidSemantic{"WMS", {"*"}});
  return offer.Marshal();
}

base::Result<std::shared_ptr<Transceiver>> PeerConnection::AddTransceiverFromKind(MediaKind kind,
                                                                                  const RTPTransceiverInit& init) {
  return AddTransceiver(kind, nullptr, init);
}

base::Result<std::shared_ptr<Transceiver>> PeerConnection::AddTransceiverFromTrack(
    std::shared_ptr<TrackLocalStaticRTP> track, const RTPTransceiverInit& init) {
  if (!track) return base::Error::New("add transceiver: no track");
  const MediaKind kind = track->Kind();
  return AddTransceiver(kind, std::move(track), init);
}

base::Result<std::shared_ptr<Transceiver>> PeerConnection::AddTransceiver(MediaKind kind,
                                                                          std::shared_ptr<TrackLocalStaticRTP> track,
                                                                          const RTPTransceiverInit& init) {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Result<std::shared_ptr<Transceiver>> {
    if (closed_) return ErrConnectionClosed;
    std::shared_ptr<Transceiver> tr(new Transceiver(NextMid(), kind));
    tr->desired_ = init.Direction;
    tr->direction_ = init.Direction;
    if (track || sdp::Sends(ToSdp(init.Direction))) {
      std::shared_ptr<RtpSender> sender(new RtpSender(weak_from_this(), loop_, kind, NewSsrc(), NewSsrc()));
      tr->sender_ = sender;
      MarkRtcpRoutesStale();
      if (track) (void)sender->ReplaceTrack(std::move(track));
    }
    {
      std::lock_guard lock(mu_);
      transceivers_.push_back(tr);
      MarkRtcpRoutesStale();
      mids_.push_back(tr->Mid());
    }
    needs_negotiation_ = true;
    return tr;
  });
}

void PeerConnection::BindSender(Transceiver& tr) {
  auto sender = tr.Sender();
  if (!sender) return;
  {
    std::lock_guard lock(sender->mu_);
    sender->codecs_ = tr.codecs_;
    sender->extensions_ = tr.extensions_;
    sender->mid_ = tr.Mid();
    sender->SelectCodec();
  }
  SyncSender(*sender);
}

void PeerConnection::SyncSender(RtpSender& sender) {
  std::optional<RTPCodecParameters> codec;
  std::optional<uint8_t> rtx;
  std::vector<interceptor::RTPHeaderExtension> extensions;
  std::string mid;
  {
    std::lock_guard lock(sender.mu_);
    if (sender.track_) codec = sender.codec_;
    rtx = sender.rtx_payload_type_;
    if (codec && !sender.writer_) {
      extensions = sender.extensions_;
      mid = sender.mid_;
    }
  }
  if (closed_) codec.reset();
  interceptor::StreamInfo& info = sender.info_;
  if (sender.writer_ && (!codec || codec->PayloadType != info.PayloadType)) {
    sender.writer_.reset();
    chain_->UnbindLocalStream(info);
  }
  if (!codec || sender.writer_) return;
  info = {};
  info.ID = mid;
  info.SSRC = sender.ssrc_;
  info.SSRCRetransmission = rtx ? sender.rtx_ssrc_ : 0;
  info.PayloadType = codec->PayloadType;
  info.PayloadTypeRetransmission = rtx.value_or(0);
  info.RTPHeaderExtensions = std::move(extensions);
  info.MimeType = codec->Capability.MimeType;
  info.ClockRate = codec->Capability.ClockRate;
  info.Channels = codec->Capability.Channels;
  info.SDPFmtpLine = codec->Capability.SDPFmtpLine;
  info.RTCPFeedback = codec->Capability.RTCPFeedback;
  PeerConnection* raw = this;
  RtpSender* s = &sender;
  sender.writer_ = chain_->BindLocalStream(
      info, interceptor::MakeRTPWriter([raw, s](rtp::Header& h, std::span<const uint8_t> payload,
                                                interceptor::Attributes&) -> base::Result<size_t> {
        raw->SendRtp(*s, h, payload);
        return rtp::MarshalSize(h, payload);
      }));
}

void PeerConnection::SendRtp(RtpSender& sender, const rtp::Header& header, std::span<const uint8_t> payload) {
  if (!srtp_out_ || closed_) {
    sender.packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // What the chain wrote goes out as it is, padding included (a prober's
  // padding-only packets are nothing else), but for the dump's packet
  // reference, which never leaves this host.
  const rtp::Header* h = &header;
  std::optional<rtp::Header> stripped;
  if (header.extension && header.GetExtension(kDumpExtensionId)) {
    stripped.emplace(header);
    (void)stripped->DelExtension(kDumpExtensionId);
    h = &*stripped;
  }
  // The one copy of the packet for this connection is written straight into
  // the loop's send batch and protected there, when the pair allows it.
  if (std::span<uint8_t> room = ice_->ReserveDatagram(); room.size() > srtp::kMaxTrailerLength) {
    auto marshalled = rtp::MarshalTo(*h, payload, room.first(room.size() - srtp::kMaxTrailerLength));
    size_t size = marshalled.ok() ? *marshalled : 0;
    if (size == 0 || srtp_out_->ProtectRtp(room, size) != srtp::Status::kOk) {
      sender.packets_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ice_->CommitDatagram(size);
    sender.packets_sent_.fetch_add(1, std::memory_order_relaxed);
    sender.bytes_sent_.fetch_add(size, std::memory_order_relaxed);
    return;
  }
  rtp::BufferRef buf = pool_.Acquire();
  auto marshalled = rtp::MarshalTo(*h, payload, buf.span().first(buf.capacity() - srtp::kMaxTrailerLength));
  if (!marshalled.ok()) {
    sender.packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  size_t size = *marshalled;
  if (srtp_out_->ProtectRtp(buf.span(), size) != srtp::Status::kOk || ice_->Send(buf.data(), size)) {
    sender.packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  sender.packets_sent_.fetch_add(1, std::memory_order_relaxed);
  sender.bytes_sent_.fetch_add(size, std::memory_order_relaxed);
}

base::Result<size_t> PeerConnection::SendRtcp(interceptor::RTCPPackets packets) {
  if (!srtp_out_ || closed_) return dtls::ErrNotConnected();
  rtp::BufferRef buf = pool_.Acquire();
  auto n = rtp::rtcp::MarshalCompound(packets, buf.span().first(buf.capacity() - srtp::kMaxTrailerLength));
  if (!n.ok()) return n.error();
  size_t size = *n;
  if (auto st = srtp_out_->ProtectRtcp(buf.span(), size); st != srtp::Status::kOk) {
    return base::Errorf("protect rtcp: {}", srtp::ToString(st));
  }
  if (auto err = ice_->Send(buf.data(), size); err) return err;
  return size;
}

base::Error PeerConnection::WriteRTCP(std::vector<rtp::rtcp::Packet> packets) {
  if (closed_) return ErrConnectionClosed;
  if (loop_.IsCurrent()) return WriteRtcpOnLoop(packets);
  if (!srtp_ready_.load()) return dtls::ErrNotConnected();
  // A caller off the loop may hold a lock, so the write itself is posted; what
  // would refuse the compound there is checked here.
  {
    rtp::BufferRef scratch = pool_.Acquire();
    auto n = rtp::rtcp::MarshalCompound(packets, scratch.span().first(scratch.capacity() - srtp::kMaxTrailerLength));
    if (!n.ok()) return base::Error::Wrap("write rtcp", n.error());
  }
  loop_.Post([weak = weak_from_this(), packets = std::move(packets)]() mutable {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->WriteRtcpOnLoop(packets)) self->rtcp_write_errors_.fetch_add(1, std::memory_order_relaxed);
  });
  return {};
}

base::Error PeerConnection::WriteRtcpOnLoop(std::vector<rtp::rtcp::Packet>& packets) {
  if (closed_) return ErrConnectionClosed;
  interceptor::Attributes attrs;
  attrs.SetRTCPPackets(packets);
  auto n = rtcp_writer_->Write(packets, attrs);
  return n.ok() ? base::Error() : n.error();
}

base::Error PeerConnection::StartTransports() {
  if (transports_started_) return {};
  transports_started_ = true;
  if (ice_->gathering_state() == IceGatheringState::kNew) {
    if (auto err = ice_->Gather(); err) return base::Error::Wrap("gather candidates", err);
  }
  std::vector<sdp::Candidate> candidates;
  bool end = false;
  std::string ufrag, pwd;
  {
    std::lock_guard lock(mu_);
    // An answer may reject the first m-line; the transport is on the first it keeps.
    const sdp::MediaDescription* kept = &remote_->media.front();
    for (const auto& m : remote_->media) {
      if (!m.IsRejected()) {
        kept = &m;
        break;
      }
    }
    const auto& first = *kept;
    ufrag = std::string(remote_->IceUfragOf(first).value_or(""));
    pwd = std::string(remote_->IcePwdOf(first).value_or(""));
    // Bundled on the first m-line: the others' candidates belong to transports
    // the peer drops once it reads our BUNDLE answer.
    for (const sdp::Candidate* c : first.attributes().candidates()) candidates.push_back(*c);
    end = remote_end_of_candidates_;
  }
  if (auto err = ice_->SetRemoteCredentials(ufrag, pwd); err) return err;
  for (const auto& c : candidates) (void)ice_->AddRemoteCandidate(c);
  if (end) ice_->SetRemoteEndOfCandidates();
  // The server waits for the client's hello; a client starts once ICE connects.
  if (dtls_role_ == dtls::Role::kServer) {
    if (auto err = dtls_->Start(); err) return err;
  }
  pc_state_ = PeerConnectionState::kConnecting;
  if (on_state_) on_state_(PeerConnectionState::kConnecting);
  return {};
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!local_) return std::nullopt;
  sdp::SessionDescription d = *local_;
  auto candidates = ice_->LocalCandidates();
  bool complete = ice_->gathering_state() == IceGatheringState::kComplete;
  for (auto& m : d.media) {
    if (m.port == 0) continue;
    // An offer may carry the candidates of its time already.
    m.EditAttributes([](sdp::AttributeList& a) {
      a.Remove("candidate");
      a.Remove("end-of-candidates");
    });
    for (const auto& c : candidates) m.AddAttribute(c);
    if (complete) m.AddAttribute(sdp::Attribute{"end-of-candidates", std::nullopt});
    break;  // bundled: the first m-line carries the transport
  }
  return SessionDescription{local_type_, d.Marshal()};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard lock(mu_);
  if (!remote_) return std::nullopt;
  return SessionDescription{remote_type_, remote_text_};
}

base::Error PeerConnection::AddIceCandidate(std::string_view json) {
  auto init = ice::ParseCandidateInit(json);
  if (!init.ok()) return init.error();
  return AddIceCandidate(*init);
}

base::Error PeerConnection::AddIceCandidate(const ice::CandidateInit& init) {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Error {
    {
      std::lock_guard lock(mu_);
      if (!remote_) return base::Error::New("add ice candidate: no remote description");
    }
    return ice_->AddRemoteCandidate(init);
  });
}

void PeerConnection::OnGatheringComplete(std::function<void()> handler) {
  ice_->OnGatheringComplete(std::move(handler));
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(IceConnectionState)> h) {
  on_ice_state_ = std::move(h);
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> h) { on_state_ = std::move(h); }
void PeerConnection::OnICECandidate(std::function<void(const ice::CandidateInit&)> h) { on_candidate_ = std::move(h); }
void PeerConnection::OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> h) {
  on_track_ = std::move(h);
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  on_data_channel_ = std::move(h);
}

void PeerConnection::OnIceState(IceConnectionState state) {
  ice_state_ = state;
  if (on_ice_state_) on_ice_state_(state);
  if (closed_) return;
  if ((state == IceConnectionState::kConnected || state == IceConnectionState::kCompleted) && dtls_ &&
      dtls_->state() == dtls::DtlsState::kNew && dtls_role_ == dtls::Role::kClient) {
    (void)dtls_->Start();
  }
  UpdateConnectionState();
}

void PeerConnection::OnDtlsState(dtls::DtlsState state, const base::Error&) {
  dtls_state_ = state;
  if (state == dtls::DtlsState::kConnected) {
    auto keys = dtls_->ExportSrtpKeys();
    if (keys.ok()) {
      auto in = srtp::NewSrtpSession({keys->profile, srtp::Direction::kInbound, keys->remote});
      auto out = srtp::NewSrtpSession({keys->profile, srtp::Direction::kOutbound, keys->local});
      if (in.ok() && out.ok()) {
        srtp_in_ = std::move(*in);
        srtp_out_ = std::move(*out);
        srtp_profile_ = static_cast<uint16_t>(keys->profile);
        srtp_ready_ = true;
      } else {
        dtls_state_ = dtls::DtlsState::kFailed;
      }
    }
    // Only once a data m-line was negotiated: a peer without one has no
    // association to answer.
    if (sctp_ && data_mid_ && !sctp_local_) (void)sctp_->Start();
  }
  UpdateConnectionState();
}

void PeerConnection::UpdateConnectionState() {
  PeerConnectionState next;
  IceConnectionState ice = ice_state_.load();
  if (closed_) {
    next = PeerConnectionState::kClosed;
  } else if (ice == IceConnectionState::kFailed || dtls_state_ == dtls::DtlsState::kFailed) {
    next = PeerConnectionState::kFailed;
  } else if (ice == IceConnectionState::kDisconnected) {
    next = PeerConnectionState::kDisconnected;
  } else if ((ice == IceConnectionState::kConnected || ice == IceConnectionState::kCompleted) &&
             dtls_state_ == dtls::DtlsState::kConnected) {
    next = PeerConnectionState::kConnected;
  } else if (transports_started_) {
    next = PeerConnectionState::kConnecting;
  } else {
    next = PeerConnectionState::kNew;
  }
  if (pc_state_.exchange(next) != next && on_state_) on_state_(next);
}

void PeerConnection::OnDatagram(const uint8_t* data, size_t size) {
  if (closed_) return;
  std::span<const uint8_t> d(data, size);
  switch (rtp::ClassifyPacket(d)) {
    case rtp::PacketClass::kDtls:
      if (dtls_) dtls_->HandleDatagram(d);
      return;
    case rtp::PacketClass::kRtp:
    case rtp::PacketClass::kRtcp:
      if (!srtp_in_) {
        drops_.not_ready.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      ReceiveMedia(d, /*unprotect=*/true);
      return;
    default:
      drops_.unknown_class.fetch_add(1, std::memory_order_relaxed);
      return;
  }
}

void PeerConnection::ReceiveMedia(std::span<const uint8_t> d, bool unprotect) {
  if (d.size() > rtp::kMaxDatagramSize) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Unprotected in place in a pooled buffer, behind the headroom, so that an
  // RTX unwrap can rewrite the header without moving the payload; the largest
  // datagrams give up some headroom for the room behind them.
  rtp::BufferRef buf = pool_.Acquire();
  const size_t offset = std::min(rtp::kPacketHeadroom, buf.capacity() - kReadGrowthRoom - d.size());
  std::memcpy(buf.data() + offset, d.data(), d.size());
  std::span<uint8_t> area(buf.data() + offset, rtp::kMaxDatagramSize);
  size_t len = d.size();
  const bool rtcp = rtp::IsRtcp(d);
  if (unprotect) {
    srtp::Status st = rtcp ? srtp_in_->UnprotectRtcp(area, len) : srtp_in_->UnprotectRtp(area, len);
    if (st != srtp::Status::kOk) {
      drops_.srtp_failed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (rtcp) {
    HandleRtcp(std::move(buf), offset, len);
  } else {
    HandleRtp(std::move(buf), offset, len);
  }
}

void PeerConnection::ReceiveUnprotectedForTesting(std::span<const uint8_t> datagram) {
  RunOnLoop([&] {
    const rtp::PacketClass c = rtp::ClassifyPacket(datagram);
    if (closed_) return false;
    if (c != rtp::PacketClass::kRtp && c != rtp::PacketClass::kRtcp) {
      drops_.unknown_class.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ReceiveMedia(datagram, /*unprotect=*/false);
    return true;
  });
}

std::shared_ptr<Transceiver> PeerConnection::FindTransceiver(std::string_view mid) const {
  for (const auto& tr : transceivers_) {
    if (tr->Mid() == mid) return tr;
  }
  return nullptr;
}

PeerConnection::RemoteStream* PeerConnection::RouteUnknown(const rtp::PacketView& view) {
  const uint32_t ssrc = view.ssrc();
  std::shared_ptr<Transceiver> tr;
  std::string rid;
  bool is_rtx = false;
  RemoteStream* media = nullptr;
  {
    std::lock_guard lock(mu_);
    // The mid extension first, then the SSRCs the offer announced.
    if (mid_ext_id_) {
      if (auto mid = view.GetExtension(mid_ext_id_)) {
        tr = FindTransceiver(std::string_view(reinterpret_cast<const char*>(mid->data()), mid->size()));
      }
    }
    if (remote_) {
      for (const auto& m : remote_->media) {
        auto ssrcs = m.attributes().Ssrcs();
        if (std::find(ssrcs.begin(), ssrcs.end(), ssrc) == ssrcs.end()) continue;
        if (auto mid = m.attributes().mid(); mid && !tr) tr = FindTransceiver(*mid);
        // An RTX SSRC of an FID group repairs the group's first SSRC.
        for (const sdp::SsrcGroup* g : m.attributes().ssrc_groups()) {
          if (g->semantics == "FID" && g->ssrcs.size() == 2 && g->ssrcs[1] == ssrc) {
            auto it = streams_.find(g->ssrcs[0]);
            is_rtx = true;
            if (it != streams_.end()) media = it->second.get();
          }
        }
        break;
      }
    }
  }
  if (!tr || tr->Stopped()) return nullptr;
  const sdp::Codec* codec = tr->codecs_.Find(view.payload_type());
  if (codec == nullptr) return nullptr;
  is_rtx = is_rtx || codec->IsRtx();
  if (is_rtx && media == nullptr) {
    // Repairs name their stream by repaired-rtp-stream-id.
    if (!rrid_ext_id_) return nullptr;
    auto r = view.GetExtension(rrid_ext_id_);
    if (!r) return nullptr;
    std::string_view want(reinterpret_cast<const char*>(r->data()), r->size());
    for (auto& [s, st] : streams_) {
      if (!st->media && st->transceiver == tr && st->track->RID() == want) media = st.get();
    }
    if (media == nullptr) return nullptr;
  }
  if (!is_rtx && rid_ext_id_) {
    if (auto r = view.GetExtension(rid_ext_id_)) rid.assign(reinterpret_cast<const char*>(r->data()), r->size());
  }
  if (!is_rtx && !tr->rids_.empty() && std::find(tr->rids_.begin(), tr->rids_.end(), rid) == tr->rids_.end()) {
    return nullptr;
  }
  if (streams_.size() >= 64) return nullptr;  // a peer inventing SSRCs gets no more state

  auto stream = std::make_unique<RemoteStream>();
  stream->transceiver = tr;
  if (is_rtx) {
    stream->media = media;
    stream->track = media->track;
    media->track->rtx_ssrc_.store(ssrc, std::memory_order_relaxed);
    MarkRtcpRoutesStale();
    return streams_.emplace(ssrc, std::move(stream)).first->second.get();
  }
  // A track the remote description announced takes its first packet now.
  std::shared_ptr<TrackRemote> track;
  if (rid.empty()) {
    std::lock_guard lock(tr->receiver_->mu_);
    for (const auto& t : tr->receiver_->tracks_) {
      if (t->SSRC() == ssrc && !t->reader_) track = t;
    }
  }
  const bool announced = track != nullptr;
  if (!announced) {
    track = std::shared_ptr<TrackRemote>(new TrackRemote(tr->Kind(), tr->Mid(), rid, ssrc));
    std::lock_guard lock(mu_);
    if (remote_) {
      if (const sdp::MediaDescription* m = remote_->FindMediaByMid(tr->Mid())) {
        if (auto msid = RemoteMsid(*m, ssrc)) std::tie(track->stream_id_, track->id_) = *msid;
      }
    }
  }
  if (track->id_.empty()) track->id_ = tr->Mid() + (rid.empty() ? "" : "-" + rid);
  interceptor::StreamInfo& info = track->info_;
  info.ID = track->id_;
  info.SSRC = ssrc;
  info.SSRCRetransmission = track->RtxSSRC();  // known when announced
  info.PayloadType = codec->payload_type;
  if (const sdp::Codec* rtx = tr->codecs_.RtxFor(codec->payload_type))
    info.PayloadTypeRetransmission = rtx->payload_type;
  info.RTPHeaderExtensions = tr->extensions_;
  info.MimeType = std::string(ToString(tr->Kind())) + "/" + codec->name;
  info.ClockRate = codec->clock_rate;
  info.Channels = codec->channels();
  info.SDPFmtpLine = codec->fmtp;
  info.RTCPFeedback = ToFeedback(codec->feedback);
  // The packet is in the buffer already; the buffer reaches further, for a
  // stage that grows it.
  track->reader_ = chain_->BindRemoteStream(
      info, interceptor::MakeRTPReader([t = track.get()](std::span<uint8_t>, interceptor::Attributes&)
                                           -> base::Result<size_t> { return t->read_size_; }));
  track->chain_ = chain_;
  stream->track = track;
  RemoteStream* out = streams_.emplace(ssrc, std::move(stream)).first->second.get();
  MarkRtcpRoutesStale();
  if (!announced) {
    std::lock_guard lock(tr->receiver_->mu_);
    tr->receiver_->tracks_.push_back(track);
  }
  // The handler reads the codec: it is this packet's.
  track->ResolveCodec(codec->payload_type, tr->codecs_);
  if (on_track_) on_track_(track, tr->receiver_);
  return out;
}

void PeerConnection::HandleRtp(rtp::BufferRef buffer, size_t offset, size_t size) {
  auto view = rtp::PacketView::Parse({buffer.data() + offset, size});
  if (!view.ok()) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A client may not inject the dump's packet reference; it goes before the
  // chain, whose dump stage adds its own.
  if (view->has_extension() && view->GetExtension(kDumpExtensionId)) {
    std::array<uint8_t, rtp::kMaxExtensions> keep{};
    size_t kept = 0;
    view->ForEachExtension([&](const rtp::ExtensionElement& e) {
      if (e.id != kDumpExtensionId && kept < keep.size()) keep[kept++] = e.id;
    });
    auto stripped = rtp::StripExtensions({buffer.data() + offset, size}, size, std::span(keep.data(), kept));
    if (stripped.ok()) size = *stripped;
    view = rtp::PacketView::Parse({buffer.data() + offset, size});
    if (!stripped.ok() || !view.ok()) {
      drops_.malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  RemoteStream* stream = nullptr;
  if (auto it = streams_.find(view->ssrc()); it != streams_.end()) {
    stream = it->second.get();
  } else {
    stream = RouteUnknown(*view);
  }
  if (stream == nullptr) {
    drops_.unroutable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  interceptor::Attributes attrs;
  if (stream->media == nullptr) {
    Deliver(*stream, std::move(buffer), offset, size, attrs);
    return;
  }
  // A repair: rebuilt as the media packet it carries and marked as such. The
  // rebuilt header overwrites the bytes the view reads, so read them first.
  const uint32_t rtx_ssrc = view->ssrc();
  auto rtx = rtp::Packet::Parse(std::move(buffer), offset, size);
  if (!rtx.ok() || rtx->payload.size() < 2) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const sdp::Codec* rc = stream->transceiver->codecs_.Find(rtx->header.payload_type);
  if (rc == nullptr || !rc->apt) {
    drops_.unroutable.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto media = rtp::UnwrapRtx(*rtx, stream->media->track->SSRC(), *rc->apt);
  if (!media.ok()) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  rtx = base::Error();  // the buffer must not be shared while rewritten
  auto bytes = media->MarshalInPlace();
  if (!bytes.ok()) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  attrs.rtx_ssrc = rtx_ssrc;
  size_t at = static_cast<size_t>(bytes->data() - media->buffer.data());
  size_t len = bytes->size();
  rtp::BufferRef buf = media->buffer;
  media = base::Error();
  Deliver(*stream->media, std::move(buf), at, len, attrs);
}

void PeerConnection::Deliver(RemoteStream& stream, rtp::BufferRef buffer, size_t offset, size_t size,
                             interceptor::Attributes& attrs) {
  TrackRemote& track = *stream.track;
  if (track.ended()) return;
  // The chain reads into the whole rest of the buffer: its first stage may grow
  // the packet there, and what it returns is what the track gets.
  const size_t room = buffer.capacity() - offset;
  track.read_size_ = size;
  auto n = track.reader_->Read({buffer.data() + offset, room}, attrs);
  if (!n.ok() || *n > room) {
    drops_.chain_errors.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto packet = rtp::Packet::Parse(std::move(buffer), offset, *n);
  if (!packet.ok()) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint8_t pt = packet->header.payload_type;
  if (track.payload_type_ != pt) track.ResolveCodec(pt, stream.transceiver->codecs_);
  track.packets_received_.fetch_add(1, std::memory_order_relaxed);
  if (track.handler_) track.handler_(*packet, attrs);
}

void PeerConnection::HandleRtcp(rtp::BufferRef buffer, size_t offset, size_t size) {
  interceptor::Attributes attrs;
  auto n = rtcp_reader_->Read({buffer.data() + offset, size}, attrs);
  if (!n.ok()) {
    drops_.chain_errors.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto packets = attrs.GetRTCPPackets({buffer.data() + offset, *n});
  if (!packets.ok()) {
    drops_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // One handler call per interested sender, receiver and RID handler with the
  // whole compound, in the order of the transceivers.
  if (rtcp_routes_stale_.exchange(false, std::memory_order_acq_rel)) RebuildRtcpRoutes();
  rtcp_targets_.clear();
  for (const auto& p : *packets) {
    for (uint32_t ssrc : rtp::rtcp::DestinationSSRC(p)) {
      for (auto [route, end] = RtcpRoutesFor(ssrc); route != end; ++route) {
        const auto* here = &*route;  // clang 14 lambdas cannot capture structured bindings
        const bool seen = std::any_of(rtcp_targets_.begin(), rtcp_targets_.end(),
                                      [here](const RtcpTarget& t) { return t.route == here; });
        if (!seen) rtcp_targets_.push_back({route->order, &*route});
      }
    }
  }
  std::stable_sort(rtcp_targets_.begin(), rtcp_targets_.end(),
                   [](const RtcpTarget& a, const RtcpTarget& b) { return a.order < b.order; });
  for (size_t first = 0; first < rtcp_targets_.size();) {
    size_t last = first;
    while (last < rtcp_targets_.size() && rtcp_targets_[last].order == rtcp_targets_[first].order) last++;
    Transceiver& tr = *rtcp_targets_[first].route->transceiver;
    RtpSender* sender = nullptr;
    bool for_receiver = false;
    for (size_t i = first; i < last; i++) {
      const RtcpRoute& r = *rtcp_targets_[i].route;
      if (r.sender) sender = r.sender;
      if (r.stream) for_receiver = true;
    }
    if (sender) {
      std::shared_ptr<RtpSender::RtcpHandler> sh;
      {
        std::lock_guard lock(sender->mu_);
        sh = sender->rtcp_handler_;
      }
      if (sh) (*sh)(*packets);
    }
    if (for_receiver) {
      std::shared_ptr<RtpReceiver::RtcpHandler> rh;
      std::shared_ptr<const RtpReceiver::RidHandlers> rid_handlers;
      {
        std::lock_guard lock(tr.receiver_->mu_);
        rh = tr.receiver_->rtcp_handler_;
        rid_handlers = tr.receiver_->rid_handlers_;
      }
      if (rh) (*rh)(*packets);
      for (const auto& [rid, handler] : *rid_handlers) {
        const std::string& want = rid;
        const bool wanted = std::any_of(rtcp_targets_.begin() + first, rtcp_targets_.begin() + last,
                                        [&want](const RtcpTarget& t) {
                                          return t.route->stream && t.route->stream->track->RID() == want;
                                        });
        if (wanted) (*handler)(*packets);
      }
    }
    first = last;
  }
}

void PeerConnection::RebuildRtcpRoutes() {
  {
    std::lock_guard lock(mu_);
    rtcp_route_owners_ = transceivers_;
  }
  rtcp_routes_.clear();
  for (size_t i = 0; i < rtcp_route_owners_.size(); i++) {
    Transceiver* tr = rtcp_route_owners_[i].get();
    const auto order = static_cast<uint32_t>(i);
    if (auto sender = tr->Sender()) {
      // The transceiver holds its sender for as long as the route lives.
      rtcp_routes_.push_back({sender->ssrc_, order, tr, sender.get(), nullptr});
      rtcp_routes_.push_back({sender->rtx_ssrc_, order, tr, sender.get(), nullptr});
    }
  }
  for (const auto& [ssrc, stream] : streams_) {
    const auto& transceiver = stream->transceiver;
    auto owner = std::find_if(rtcp_route_owners_.begin(), rtcp_route_owners_.end(),
                              [&transceiver](const auto& tr) { return tr == transceiver; });
    if (owner == rtcp_route_owners_.end()) continue;
    const auto order = static_cast<uint32_t>(owner - rtcp_route_owners_.begin());
    rtcp_routes_.push_back({ssrc, order, owner->get(), nullptr, stream.get()});
  }
  // A peer may reuse one of our SSRCs: such an SSRC keeps one route per role.
  std::sort(rtcp_routes_.begin(), rtcp_routes_.end(),
            [](const RtcpRoute& a, const RtcpRoute& b) { return a.ssrc < b.ssrc; });
  rtcp_targets_.reserve(rtcp_routes_.size());
}

std::pair<std::vector<PeerConnection::RtcpRoute>::const_iterator, std::vector<PeerConnection::RtcpRoute>::const_iterator>
PeerConnection::RtcpRoutesFor(uint32_t ssrc) const {
  struct BySsrc {
    bool operator()(const RtcpRoute& r, uint32_t s) const { return r.ssrc < s; }
    bool operator()(uint32_t s, const RtcpRoute& r) const { return s < r.ssrc; }
  };
  return std::equal_range(rtcp_routes_.begin(), rtcp_routes_.end(), ssrc, BySsrc{});
}

base::Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocalStaticRTP> track) {
  if (!track) return base::Error::New("add track: no track");
  if (closed_) return ErrConnectionClosed;
  // Only an m-line the peer can receive on takes the track: the peer's own
  // send-only lines (a simulcast camera, say) never carry ours.
  bool answering = false;
  std::shared_ptr<Transceiver> target = RunOnLoop([&]() -> std::shared_ptr<Transceiver> {
    std::lock_guard lock(mu_);
    answering = signaling_ == SignalingState::kHaveRemoteOffer;
    for (const auto& tr : transceivers_) {
      if (tr->Kind() != track->Kind() || tr->Sender() || tr->Stopped()) continue;
      const bool peer_receives = tr->desired_.has_value() || tr->offered_ == sdp::Direction::kRecvOnly ||
                                 tr->offered_ == sdp::Direction::kSendRecv;
      if (peer_receives) return tr;
    }
    return nullptr;
  });
  if (target) return AddTrackToTransceiver(std::move(track), target);
  // The pending answer could not carry a new m-line.
  if (answering) return base::Errorf("add track: no free {} transceiver", ToString(track->Kind()));
  auto added = AddTransceiverFromTrack(std::move(track), {TransceiverDirection::kSendRecv});
  if (!added.ok()) return added.error();
  return (*added)->Sender();
}

base::Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrackToTransceiver(
    std::shared_ptr<TrackLocalStaticRTP> track, const std::shared_ptr<Transceiver>& transceiver) {
  if (closed_) return ErrConnectionClosed;
  if (!track || !transceiver || track->Kind() != transceiver->Kind()) {
    return base::Error::New("error add track to trancivier");
  }
  if (auto sender = transceiver->Sender()) {
    if (auto err = sender->ReplaceTrack(std::move(track)); err) return err;
    return sender;
  }
  std::shared_ptr<RtpSender> sender(new RtpSender(weak_from_this(), loop_, transceiver->Kind(), NewSsrc(), NewSsrc()));
  {
    std::lock_guard lock(transceiver->mu_);
    transceiver->sender_ = sender;
  }
  MarkRtcpRoutesStale();
  (void)sender->ReplaceTrack(std::move(track));
  needs_negotiation_ = true;
  // After an answer the stream is bound at once; the next negotiation announces it.
  bool negotiated;
  {
    std::lock_guard lock(mu_);
    negotiated = local_.has_value();
  }
  if (negotiated) {
    loop_.Post([weak = weak_from_this(), transceiver] {
      if (auto self = weak.lock()) self->BindSender(*transceiver);
    });
  }
  return sender;
}

std::vector<std::shared_ptr<Transceiver>> PeerConnection::GetTransceivers() const {
  std::lock_guard lock(mu_);
  return transceivers_;
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label,
                                                                             const DataChannelInit& init) {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Result<std::shared_ptr<DataChannel>> {
    if (closed_) return ErrConnectionClosed;
    if (!sctp_) {
      // The data m-line of our next offer; its answer settles the roles, unless
      // a remote offer did already. The channel stays connecting until an
      // association starts: after our next offer, or a remote one with a data
      // m-line.
      const std::string mid = NextMid();
      const dtls::Role role = dtls_ ? dtls_role_ : dtls::Role::kServer;
      if (auto err = EnsureSctp(role, sctp::kDefaultSctpPort, sctp::kDefaultMaxMessageSize); err) return err;
      std::lock_guard lock(mu_);
      data_mid_ = mid;
      mids_.push_back(mid);
      sctp_local_ = true;
      needs_negotiation_ = true;
    }
    return sctp_->CreateDataChannel(std::move(label), init);
  });
}

StatsReport PeerConnection::GetStats() const {
  StatsReport r;
  ice::IceStats s = ice_->Stats();
  r.transport.BytesSent = s.bytes_sent;
  r.transport.BytesReceived = s.bytes_received;
  r.transport.PacketsSent = s.packets_sent;
  r.transport.PacketsReceived = s.packets_received;
  r.transport.RemoteMdnsCandidatesIgnored = s.remote_mdns_candidates_ignored;
  if (uint16_t p = srtp_profile_.load()) r.transport.SRTPCipher = srtp::ToString(static_cast<srtp::Profile>(p));
  if (s.selected_pair) {
    const auto& p = *s.selected_pair;
    r.pairs.push_back({p.state, p.local.id, p.remote.id});
    r.local_candidates.push_back({p.local.id, p.local.type, p.local.ip, p.local.port});
    r.remote_candidates.push_back({p.remote.id, p.remote.type, p.remote.ip, p.remote.port});
  }
  return r;
}

DropStats PeerConnection::Drops() const {
  return {drops_.not_ready.load(),  drops_.srtp_failed.load(),   drops_.malformed.load(),
          drops_.unroutable.load(), drops_.unknown_class.load(), drops_.chain_errors.load()};
}

void PeerConnection::Close() {
  if (closed_.exchange(true)) return;
  // The agent stops at once (any thread); the rest goes on the loop.
  ice_->Close();
  if (sctp_) sctp_->Close();
  loop_.Post([self = shared_from_this()] { self->TearDown(); });
}

void PeerConnection::TearDown() {
  if (dtls_) dtls_->Close();
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    std::lock_guard lock(mu_);
    transceivers = transceivers_;
  }
  // Every stream leaves the chain before it closes.
  for (auto& tr : transceivers) {
    for (auto& t : tr->receiver_->Tracks()) t->End();
    if (auto s = tr->Sender()) {
      if (auto t = s->Track()) t->Unbind(s.get());
      SyncSender(*s);
    }
  }
  (void)chain_->Close();
  ice_state_ = IceConnectionState::kClosed;
  if (on_ice_state_) on_ice_state_(IceConnectionState::kClosed);
  UpdateConnectionState();
}

}  // namespace webrtc
