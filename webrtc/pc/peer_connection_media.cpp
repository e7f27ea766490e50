#include "webrtc/pc/peer_connection.h"

#include <algorithm>

#include <strings.h>

#include "pkg/base/uuid.h"
#include "loop/loop_channel.h"

#include "pkg/base/random.h"
#include "webrtc/sdp/text.h"
#include "webrtc/pc/peer_connection_internal.h"

namespace webrtc {

using namespace internal;

namespace {

uint32_t NewSsrc() {
  uint32_t v = 0;
  while (v == 0) v = base::RandomUint32();
  return v;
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

}  // namespace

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

TrackLocalStaticRTP::TrackLocalStaticRTP(MediaKind kind, RTPCodecCapability capability, std::string id,
                                         std::string stream_id)
    : kind_(kind),
      capability_(std::move(capability)),
      id_(std::move(id)),
      stream_id_(std::move(stream_id)),
      snapshot_(std::make_shared<const Snapshot>()) {}

void TrackLocalStaticRTP::Store(std::vector<std::pair<loop::MediaLoop*, SenderSlot>> slots) {
  auto next = std::make_shared<Snapshot>();
  next->slots.reserve(slots.size());
  // Loops in the order their first sender bound; senders of a loop in the
  // order they bound.
  std::vector<std::pair<loop::MediaLoop*, size_t>> runs;  // loop, its first slot
  for (size_t i = 0; i < slots.size(); i++) {
    loop::MediaLoop* loop = slots[i].first;
    if (loop == nullptr) continue;
    runs.emplace_back(loop, next->slots.size());
    for (size_t j = i; j < slots.size(); j++) {
      if (slots[j].first != loop) continue;
      next->slots.push_back(std::move(slots[j].second));
      slots[j].first = nullptr;
    }
  }
  if (!runs.empty()) next->more.reserve(runs.size() - 1);
  for (size_t r = 0; r < runs.size(); r++) {
    const size_t end = r + 1 < runs.size() ? runs[r + 1].second : next->slots.size();
    const SenderGroup g{runs[r].first,
                        std::span<const SenderSlot>(next->slots).subspan(runs[r].second, end - runs[r].second)};
    if (r == 0) {
      next->first = g;
    } else {
      next->more.push_back(g);
    }
  }
  snapshot_.store(std::move(next), std::memory_order_release);
}

std::vector<std::pair<loop::MediaLoop*, TrackLocalStaticRTP::SenderSlot>> TrackLocalStaticRTP::Slots() const {
  std::vector<std::pair<loop::MediaLoop*, SenderSlot>> slots;
  const auto current = snapshot_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < current->group_count(); i++) {
    const SenderGroup& g = current->group(i);
    for (const SenderSlot& slot : g.senders) slots.emplace_back(g.loop, slot);
  }
  return slots;
}

void TrackLocalStaticRTP::Publish(RtpSender& sender, uint8_t payload_type, bool has_codec) {
  std::lock_guard lock(mu_);
  auto slots = Slots();
  auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.second.sender == &sender; });
  if (it != slots.end()) {
    it->second.payload_type = payload_type;
    it->second.has_codec = has_codec;
  } else {
    slots.emplace_back(&sender.loop_, SenderSlot{sender.weak_from_this(), &sender, payload_type, has_codec});
  }
  Store(std::move(slots));
}

void TrackLocalStaticRTP::Unbind(const RtpSender* sender) {
  std::lock_guard lock(mu_);
  auto slots = Slots();
  std::erase_if(slots, [&](const auto& s) { return s.second.sender == sender; });
  Store(std::move(slots));
}

base::Error TrackLocalStaticRTP::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) {
  return WriteShared(header, payload, nullptr);
}

base::Error TrackLocalStaticRTP::WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload,
                                          const rtp::BufferRef& shared) {
  return WriteShared(header, payload, shared ? &shared : nullptr);
}

base::Error TrackLocalStaticRTP::WriteRTP(const rtp::Packet& packet) {
  return WriteShared(packet.header, packet.payload, packet.buffer ? &packet.buffer : nullptr);
}

base::Error TrackLocalStaticRTP::WriteShared(const rtp::Header& header, std::span<const uint8_t> payload,
                                             const rtp::BufferRef* shared) {
  std::shared_ptr<const Snapshot> snapshot = snapshot_.load(std::memory_order_acquire);
  const size_t groups = snapshot->group_count();
  // Senders on this loop are written directly, first: the last queued entry
  // then takes over the reference that this write holds.
  size_t here = groups;
  for (size_t i = 0; i < groups; i++) {
    const SenderGroup& g = snapshot->group(i);
    if (!g.loop->IsCurrent()) continue;
    here = i;
    WriteGroup(g.senders, header, payload, shared);
    break;
  }
  size_t last = groups;  // the last group on another loop
  for (size_t i = groups; i-- > 0;) {
    if (i != here) {
      last = i;
      break;
    }
  }
  if (last == groups) return {};
  // For the other loops: the header's bytes and the payload's reference, made
  // once for all of them; each loop's queue takes one entry per write, which
  // the turn's end wakes once.
  GroupPacket queued;
  if (!queued.payload.Assign(payload, shared)) {
    for (size_t i = 0; i <= last; i++) {
      if (i != here) CountGroupDrop(snapshot->group(i).senders, false);
    }
    return {};
  }
  queued.header.Store(header);
  for (size_t i = 0; i <= last; i++) {
    if (i == here) continue;
    const SenderGroup& g = snapshot->group(i);
    loop::MediaLoop& target = *g.loop;
    GroupPacket q;
    q.senders = g.senders;
    if (i == last) {
      // Nothing of the snapshot is read after this: the entry may be
      // delivered, and the snapshot freed, before Push returns.
      q.snapshot = std::move(snapshot);
      q.header = std::move(queued.header);
      q.payload = std::move(queued.payload);
    } else {
      q.snapshot = snapshot;
      q.header = queued.header;
      q.payload = queued.payload;
    }
    if (!loop::LoopChannel<GroupPacket>::For(target, RtpSender::kLoopQueueCapacity, &DeliverGroup).Push(q)) {
      // A refused entry stays with us, and with it the snapshot.
      CountGroupDrop(q.senders, true);
    }
  }
  return {};
}

void TrackLocalStaticRTP::WriteGroup(std::span<const SenderSlot> senders, const rtp::Header& header,
                                     std::span<const uint8_t> payload, const rtp::BufferRef* shared) {
  const SenderSlot* const end = senders.data() + senders.size();
  for (const SenderSlot* slot = senders.data(); slot != end; ++slot) {
    // The next sender's hot fields load while this one sends; a prefetch of
    // a sender that has gone is harmless, it is only read once locked.
    if (slot + 1 != end) __builtin_prefetch(slot[1].sender);
    const std::shared_ptr<RtpSender> sender = slot->weak.lock();
    if (!sender) continue;
    if (!slot->has_codec) {
      sender->packets_dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    rtp::Header copy(header);
    sender->WriteOnLoop(copy, payload, slot->payload_type, shared);
  }
}

void TrackLocalStaticRTP::DeliverGroup(GroupPacket& packet) {
  const rtp::Header header = packet.header.Load();
  // The queued payload is shared or the write's own pooled copy: either way
  // every history of the group may keep a reference to it.
  WriteGroup(packet.senders, header, packet.payload.span(), packet.payload.buffer());
}

void TrackLocalStaticRTP::CountGroupDrop(std::span<const SenderSlot> senders, bool queue_full) {
  for (const SenderSlot& slot : senders) {
    if (auto sender = slot.weak.lock()) sender->CountDropped(queue_full);
  }
}

void RtpSender::CountDropped(bool queue_full) {
  if (queue_full) dropped_queue_full_.fetch_add(1, std::memory_order_relaxed);
  packets_dropped_.fetch_add(1, std::memory_order_relaxed);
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
                     uint32_t rtx_ssrc, std::string rid)
    : loop_(loop), ssrc_(ssrc), pc_(std::move(pc)), kind_(kind), rtx_ssrc_(rtx_ssrc), rid_(std::move(rid)) {}

std::shared_ptr<RtpSender> RtpSender::Make(std::weak_ptr<PeerConnection> pc, loop::MediaLoop& loop, MediaKind kind,
                                           std::string rid) {
  struct Made final : RtpSender {
    Made(std::weak_ptr<PeerConnection> pc, loop::MediaLoop& loop, MediaKind kind, std::string rid)
        : RtpSender(std::move(pc), loop, kind, NewSsrc(), NewSsrc(), std::move(rid)) {}
  };
  return std::make_shared<Made>(std::move(pc), loop, kind, std::move(rid));
}

RtpSender::~RtpSender() {
  // Out of the track's snapshot, so that no write reaches for this sender's
  // loop once the sender has gone.
  if (track_) track_->Unbind(this);
}

RTPParameters RtpSender::GetParameters() const {
  std::lock_guard lock(mu_);
  RTPParameters p;
  RTPEncodingParameters enc;
  enc.RID = rid_;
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
    // The old track's snapshot loses this sender and the new one's gains it
    // while the swap holds mu_: a write that loaded the old snapshot was made
    // before the swap, any later one no longer finds this sender.
    std::lock_guard lock(mu_);
    old = std::exchange(track_, track);
    if (old && old != track_) old->Unbind(this);
    SelectCodec();
    track_version_.fetch_add(1, std::memory_order_acq_rel);
  }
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
  const sdp::Codec* media = CodecForTrack(*codecs_, track_.get());
  if (media != nullptr) {
    codec_ = FromSdpCodec(kind_, *media);
    if (const sdp::Codec* rtx = codecs_->RtxFor(media->payload_type)) rtx_payload_type_ = rtx->payload_type;
  }
  if (track_) track_->Publish(*this, codec_ ? codec_->PayloadType : 0, codec_.has_value());
}

void RtpSender::OnRTCP(RtcpHandler handler) {
  std::lock_guard lock(mu_);
  rtcp_handler_ = std::make_shared<RtcpHandler>(std::move(handler));
  rtcp_handler_version_.fetch_add(1, std::memory_order_release);
}

const RtpSender::RtcpHandler* RtpSender::LoopRtcpHandler() {
  const uint64_t version = rtcp_handler_version_.load(std::memory_order_acquire);
  if (version != loop_rtcp_handler_version_) {
    // A handler set after the load is taken too; the next compound then
    // takes it again, which is harmless.
    std::lock_guard lock(mu_);
    loop_rtcp_handler_ = rtcp_handler_;
    loop_rtcp_handler_version_ = version;
  }
  return loop_rtcp_handler_.get();
}

SenderStats RtpSender::Stats() const {
  return {packets_sent_.load(std::memory_order_relaxed), bytes_sent_.load(std::memory_order_relaxed),
          packets_dropped_.load(std::memory_order_relaxed), dropped_queue_full_.load(std::memory_order_relaxed)};
}

void RtpSender::WriteOnLoop(rtp::Header& header, std::span<const uint8_t> payload, uint8_t payload_type,
                            const rtp::BufferRef* shared) {
  // The first packet of another codec may come before the re-binding that
  // ReplaceTrack posted.
  if (!writer_ || writer_payload_type_ != payload_type) {
    if (auto pc = pc_.lock()) pc->SyncSender(*this);
  }
  if (!writer_ || writer_payload_type_ != payload_type) {
    packets_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  header.ssrc = ssrc_;
  header.payload_type = payload_type;
  if (mid_ext_id_ != 0 || rid_ext_id_ != 0) [[unlikely]] TagEncoding(header);
  interceptor::Attributes attrs;
  attrs.SetRTPHeader(&header);
  attrs.SetPayloadBuffer(shared);
  if (!writer_->Write(header, payload, attrs).ok()) packets_dropped_.fetch_add(1, std::memory_order_relaxed);
}

void RtpSender::TagEncoding(rtp::Header& header) const {
  // Set before the chain, so that the history of the NACK responder keeps
  // them for the repairs. A track's own element under the same ID gives way.
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  if (mid_ext_id_ != 0 && !tag_mid_.empty()) (void)header.SetExtension(mid_ext_id_, bytes(tag_mid_));
  if (rid_ext_id_ != 0) (void)header.SetExtension(rid_ext_id_, bytes(rid_));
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
  SetCodecs(std::make_shared<const sdp::CodecMap>(std::move(codecs)));
}

void Transceiver::SetCodecs(std::shared_ptr<const sdp::CodecMap> codecs) {
  codecs_ = codecs ? std::move(codecs) : std::make_shared<const sdp::CodecMap>();
  std::vector<RTPCodecParameters> list;
  list.reserve(codecs_->size());
  for (const auto& c : codecs_->codecs()) list.push_back(FromSdpCodec(kind_, c));
  std::lock_guard lock(receiver_->mu_);
  receiver_->codecs_ = std::move(list);
}

TransceiverDirection Transceiver::Direction() const {
  std::lock_guard lock(mu_);
  return direction_;
}

std::shared_ptr<RtpSender> Transceiver::Sender() const {
  std::lock_guard lock(mu_);
  return senders_.empty() ? nullptr : senders_.front();
}

std::vector<std::shared_ptr<RtpSender>> Transceiver::Senders() const {
  std::lock_guard lock(mu_);
  return senders_;
}

void Transceiver::Stop() {
  if (stopped_.exchange(true)) return;
  std::vector<std::shared_ptr<RtpSender>> senders;
  {
    std::lock_guard lock(mu_);
    direction_ = TransceiverDirection::kInactive;
    senders = senders_;
  }
  for (const auto& sender : senders) (void)sender->ReplaceTrack(nullptr);
  for (auto& t : receiver_->Tracks()) t->End();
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
  // A single encoding is a plain m-line: its RID would name nothing.
  std::vector<std::string> rids;
  if (init.SendEncodings.size() > 1) {
    for (const auto& e : init.SendEncodings) {
      if (!sdp::text::IsRidId(e.RID)) return base::Errorf("add transceiver: invalid rid {}", sdp::text::Quote(e.RID));
      if (std::find(rids.begin(), rids.end(), e.RID) != rids.end()) {
        return base::Errorf("add transceiver: rid {} given twice", e.RID);
      }
      rids.push_back(e.RID);
    }
    // Without these the peer could not tell the encodings apart: they have no
    // a=ssrc lines.
    if (!engine_->FindHeaderExtension(kMidURI, kind) || !engine_->FindHeaderExtension(kRtpStreamIdURI, kind)) {
      return base::Error::New(
          "add transceiver: simulcast needs the mid and rtp-stream-id header extensions in the media engine");
    }
  }
  return RunOnLoop([&]() -> base::Result<std::shared_ptr<Transceiver>> {
    if (closed_) return ErrConnectionClosed;
    std::shared_ptr<Transceiver> tr(new Transceiver(NextMid(), kind));
    tr->desired_ = init.Direction;
    tr->direction_ = init.Direction;
    if (track || sdp::Sends(ToSdp(init.Direction))) {
      if (rids.empty()) rids.emplace_back();
      for (auto& rid : rids) tr->senders_.push_back(RtpSender::Make(weak_from_this(), loop_, kind, std::move(rid)));
      MarkRtcpRoutesStale();
      if (track) (void)tr->senders_.front()->ReplaceTrack(std::move(track));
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
  for (const auto& sender : tr.Senders()) {
    {
      std::lock_guard lock(sender->mu_);
      sender->codecs_ = tr.codecs_;
      sender->extensions_ = tr.extensions_;
      sender->mid_ = tr.Mid();
      sender->SelectCodec();
    }
    if (!sender->rid_.empty()) {
      // The IDs the answer settled for this m-line; one the peer did not take
      // stays 0 and its element is left out.
      auto id_of = [&tr](std::string_view uri) -> uint8_t {
        for (const auto& e : tr.extensions_) {
          if (e.URI == uri) return static_cast<uint8_t>(e.ID);
        }
        return 0;
      };
      sender->mid_ext_id_ = id_of(kMidURI);
      sender->rid_ext_id_ = id_of(kRtpStreamIdURI);
      sender->rrid_ext_id_ = id_of(kRepairedRtpStreamIdURI);
      sender->tag_mid_ = tr.Mid();
    }
    SyncSender(*sender);
  }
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
  sender.writer_payload_type_ = info.PayloadType;
  sender.writer_ = chain_->BindLocalStream(
      info, interceptor::MakeRTPWriter([raw, s](rtp::Header& h, std::span<const uint8_t> payload,
                                                interceptor::Attributes&) -> base::Result<size_t> {
        raw->SendRtp(*s, h, payload);
        return rtp::MarshalSize(h, payload);
      }));
}

std::shared_ptr<Transceiver> PeerConnection::FindTransceiver(std::string_view mid) const {
  for (const auto& tr : transceivers_) {
    if (tr->Mid() == mid) return tr;
  }
  return nullptr;
}

base::Result<std::shared_ptr<RtpSender>> PeerConnection::AddTrack(std::shared_ptr<TrackLocalStaticRTP> track) {
  if (!track) return base::Error::New("add track: no track");
  if (closed_) return ErrConnectionClosed;
  // Only an m-line the peer can receive on takes the track: the peer's own
  // send-only lines (a simulcast camera, say) never carry ours. Choosing and
  // attaching are one step on the loop, so that two calls never take the
  // same transceiver.
  return RunOnLoop([&]() -> base::Result<std::shared_ptr<RtpSender>> {
    bool answering = false;
    std::shared_ptr<Transceiver> target;
    {
      std::lock_guard lock(mu_);
      answering = signaling_ == SignalingState::kHaveRemoteOffer;
      for (const auto& tr : transceivers_) {
        if (tr->Kind() != track->Kind() || tr->Sender() || tr->Stopped()) continue;
        const bool peer_receives = tr->desired_.has_value() || tr->offered_ == sdp::Direction::kRecvOnly ||
                                   tr->offered_ == sdp::Direction::kSendRecv;
        if (peer_receives) {
          target = tr;
          break;
        }
      }
    }
    if (target) return AddTrackToTransceiver(std::move(track), target);
    // The pending answer could not carry a new m-line.
    if (answering) return base::Errorf("add track: no free {} transceiver", ToString(track->Kind()));
    auto added = AddTransceiverFromTrack(std::move(track), {TransceiverDirection::kSendRecv});
    if (!added.ok()) return added.error();
    return (*added)->Sender();
  });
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
  std::shared_ptr<RtpSender> sender = RtpSender::Make(weak_from_this(), loop_, transceiver->Kind());
  {
    std::lock_guard lock(transceiver->mu_);
    transceiver->senders_.push_back(sender);
  }
  MarkRtcpRoutesStale();
  (void)sender->ReplaceTrack(std::move(track));
  needs_negotiation_ = true;
  // After an answer the stream is bound at once; the next negotiation announces it.
  bool negotiated;
  {
    std::lock_guard lock(mu_);
    negotiated = local_ != nullptr;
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

void PeerConnection::AddTransceiverFromKindAsync(MediaKind kind, RTPTransceiverInit init,
                                                 ResultHandler<std::shared_ptr<Transceiver>> done) {
  RunAsync<base::Result<std::shared_ptr<Transceiver>>>(
      std::move(done), [kind, init](PeerConnection& pc) { return pc.AddTransceiverFromKind(kind, init); });
}

void PeerConnection::AddTransceiverFromTrackAsync(std::shared_ptr<TrackLocalStaticRTP> track, RTPTransceiverInit init,
                                                  ResultHandler<std::shared_ptr<Transceiver>> done) {
  RunAsync<base::Result<std::shared_ptr<Transceiver>>>(
      std::move(done), [track = std::move(track), init](PeerConnection& pc) {
        return pc.AddTransceiverFromTrack(track, init);
      });
}

void PeerConnection::AddTrackAsync(std::shared_ptr<TrackLocalStaticRTP> track,
                                   ResultHandler<std::shared_ptr<RtpSender>> done) {
  RunAsync<base::Result<std::shared_ptr<RtpSender>>>(
      std::move(done), [track = std::move(track)](PeerConnection& pc) { return pc.AddTrack(track); });
}

void PeerConnection::CreateDataChannelAsync(std::string label, DataChannelInit init,
                                            ResultHandler<std::shared_ptr<DataChannel>> done) {
  RunAsync<base::Result<std::shared_ptr<DataChannel>>>(
      std::move(done), [label = std::move(label), init](PeerConnection& pc) {
        return pc.CreateDataChannel(label, init);
      });
}

}  // namespace webrtc
