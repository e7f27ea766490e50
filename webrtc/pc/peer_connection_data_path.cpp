#include "webrtc/pc/peer_connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "pkg/base/single_writer.h"
#include "rtp/demux.h"

#include "webrtc/pc/peer_connection_internal.h"

namespace webrtc {

using namespace internal;

namespace {

constexpr uint8_t kDumpExtensionId = 42;

// Room kept behind every received packet, so that the first stage of the chain
// can grow it in place by a header extension element.
constexpr size_t kReadGrowthRoom = 64;
static_assert(rtp::kPacketBufferSize >= rtp::kMaxDatagramSize + kReadGrowthRoom);

}  // namespace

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
  // A simulcast encoding's repair names the stream it repairs: its history
  // kept the RID element of the original, which on the RTX SSRC becomes the
  // repaired-stream element (the peer knows that SSRC from nothing else).
  if (sender.rrid_ext_id_ != 0 && header.ssrc == sender.rtx_ssrc_) [[unlikely]] {
    if (!stripped) stripped.emplace(header);
    if (sender.rid_ext_id_ != 0) (void)stripped->DelExtension(sender.rid_ext_id_);
    const std::string& rid = sender.rid_;
    (void)stripped->SetExtension(sender.rrid_ext_id_,
                                 std::span(reinterpret_cast<const uint8_t*>(rid.data()), rid.size()));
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
    // The connection's loop is the only writer of a sender's sent counters.
    base::AddFromOneWriter(sender.packets_sent_, 1);
    base::AddFromOneWriter(sender.bytes_sent_, size);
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
  base::AddFromOneWriter(sender.packets_sent_, 1);
  base::AddFromOneWriter(sender.bytes_sent_, size);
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
      if (st == srtp::Status::kReplay) drops_.srtp_replayed.fetch_add(1, std::memory_order_relaxed);
      if (rtcp) drops_.srtcp_failed.fetch_add(1, std::memory_order_relaxed);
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
  (void)RunOnLoop([&]() -> base::Error {
    const rtp::PacketClass c = rtp::ClassifyPacket(datagram);
    if (closed_) return ErrConnectionClosed;
    if (c != rtp::PacketClass::kRtp && c != rtp::PacketClass::kRtcp) {
      drops_.unknown_class.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    ReceiveMedia(datagram, /*unprotect=*/false);
    return {};
  });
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
  const sdp::Codec* codec = tr->codecs_->Find(view.payload_type());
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
  if (const sdp::Codec* rtx = tr->codecs_->RtxFor(codec->payload_type))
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
  track->ResolveCodec(codec->payload_type, *tr->codecs_);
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
  const sdp::Codec* rc = stream->transceiver->codecs_->Find(rtx->header.payload_type);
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
  if (track.payload_type_ != pt) track.ResolveCodec(pt, *stream.transceiver->codecs_);
  track.packets_received_.fetch_add(1, std::memory_order_relaxed);
  if (track.handler_) track.handler_(*packet, attrs);
}

void PeerConnection::HandleRtcp(rtp::BufferRef buffer, size_t offset, size_t size) {
  interceptor::Attributes attrs;
  attrs.UseRTCPStorage(&rtcp_packets_);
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
  // Kept in transceiver order as they are found (after those of the same
  // order found before), which a sort would need a buffer for.
  for (const auto& p : *packets) {
    rtp::rtcp::ForEachDestinationSSRC(p, [this](uint32_t ssrc) {
      for (auto [route, end] = RtcpRoutesFor(ssrc); route != end; ++route) {
        const auto* here = &*route;  // clang 14 lambdas cannot capture structured bindings
        const bool seen = std::any_of(rtcp_targets_.begin(), rtcp_targets_.end(),
                                      [here](const RtcpTarget& t) { return t.route == here; });
        if (seen) continue;
        auto at = std::upper_bound(rtcp_targets_.begin(), rtcp_targets_.end(), here->order,
                                   [](uint32_t order, const RtcpTarget& t) { return order < t.order; });
        rtcp_targets_.insert(at, {here->order, here});
      }
    });
  }
  for (size_t first = 0; first < rtcp_targets_.size();) {
    size_t last = first;
    while (last < rtcp_targets_.size() && rtcp_targets_[last].order == rtcp_targets_[first].order) last++;
    Transceiver& tr = *rtcp_targets_[first].route->transceiver;
    bool for_receiver = false;
    for (size_t i = first; i < last; i++) {
      const RtcpRoute& r = *rtcp_targets_[i].route;
      if (r.stream) for_receiver = true;
      // Each sender the compound names once (a simulcast m-line has one per
      // encoding), the first time one of its SSRCs comes up.
      RtpSender* sender = r.sender;
      if (sender == nullptr || std::any_of(rtcp_targets_.begin() + first, rtcp_targets_.begin() + i,
                                           [sender](const RtcpTarget& t) { return t.route->sender == sender; })) {
        continue;
      }
      // The loop's own reference keeps the handler alive while it runs.
      if (const RtpSender::RtcpHandler* sh = sender->LoopRtcpHandler()) (*sh)(*packets);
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
    // The transceiver holds its senders for as long as the routes live.
    for (const auto& sender : tr->Senders()) {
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

}  // namespace webrtc
