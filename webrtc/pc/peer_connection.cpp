/*
 * Creates a peer connection, joins its transports to the interceptor chain, turns their states
 * into one connection state and takes everything down again. NewPeerConnection runs Init, which
 * makes the ICE transport and binds the RTCP paths; EnsureDtls and EnsureSctp add the other
 * transports later, and StartTransports needs a stored remote description. Outgoing SCTP packets
 * pass through DTLS to ICE, and incoming datagrams enter from ICE at OnDatagram. ICE and DTLS
 * events record their state and feed UpdateConnectionState. Close marks the connection closed,
 * stops ICE and SCTP, and posts TearDown to the loop.
 */
#include "webrtc/pc/peer_connection.h"

#include <algorithm>

#include "pkg/base/uuid.h"

#include "webrtc/pc/peer_connection_internal.h"

namespace webrtc {

using namespace internal;

const base::Error ErrConnectionClosed = base::Error::New("peer connection is closed");
const base::Error ErrBlockingCallOnLoop =
    base::Error::New("blocking peer connection call from another media loop: use the asynchronous form");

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

// SCTP's link to the connection's DTLS transport, which an offerer only makes
// once the answer names the roles (its channels exist before).
struct PeerConnection::SctpLink final : sctp::DtlsLink {
  explicit SctpLink(PeerConnection& pc) : pc(pc) {}
  base::Error Send(std::span<const uint8_t> packet) override {
    // dtls_ is looked up for each packet, so the link can be made in Init, before DTLS exists;
    // until EnsureDtls has run, a send is refused.
    return pc.dtls_ ? pc.dtls_->Send(packet) : dtls::ErrNotConnected();
  }
  PeerConnection& pc;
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
  // The shared_ptr has to own the object before Init runs, because Init takes weak_from_this for
  // the ICE callbacks; without an owner that pointer would be empty and the callbacks would do
  // nothing. A missing engine becomes an empty one, which matches no codec.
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
  s.shared_socket = settings_.shared_socket();
  s.socket_per_agent = settings_.socket_per_connection();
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
  // sctp_ is declared after this link, so reverse destruction order drops the connection's hold on
  // SCTP before the link it sends through.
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
      // mu_ covers just the read of local_ and is released before the handler runs, since a
      // handler that calls back into the connection could otherwise lock it twice.
      std::lock_guard lock(self->mu_);
      // Transports are bundled on the first m-line, so a candidate carries that line's mid and
      // index 0; before a local description is set, both stay unset.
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
  // Outgoing RTCP passes through the chain and ends in SendRtcp. The connection owns this writer,
  // so capturing a shared pointer here would make a cycle that keeps the connection alive.
  rtcp_writer_ = chain_->BindRTCPWriter(interceptor::MakeRTCPWriter(
      [raw](interceptor::RTCPPackets packets, interceptor::Attributes&) { return raw->SendRtcp(packets); }));
  // The datagram is already in the buffer when the chain reads, so the innermost reader just
  // reports its length.
  rtcp_reader_ = chain_->BindRTCPReader(interceptor::MakeRTCPReader(
      [](std::span<uint8_t> buf, interceptor::Attributes&) -> base::Result<size_t> { return buf.size(); }));
  return {};
}

base::Error PeerConnection::EnsureDtls(dtls::Role role, const dtls::Fingerprint& fingerprint) {
  // The first successful call settles the role and fingerprint; later ones change neither and
  // report success.
  if (dtls_) return {};
  dtls::DtlsTransport::Config dc;
  dc.role = role;
  dc.certificate = certificate_;
  dc.remote_fingerprint = fingerprint;
  dc.srtp_profiles = settings_.srtp_protection_profiles();
  PeerConnection* raw = this;
  dtls::DtlsTransport::Callbacks cbs;
  // A failed send is treated as a lost datagram, which DTLS handshakes and SCTP make up for by
  // sending again.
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
  // SCTP's state does not enter the connection state, which rests on ICE and DTLS.
  cbs.on_state = [](sctp::SctpState, const base::Error&) {};
  auto t = sctp::NewSctpTransport(loop_, *sctp_link_, sc, std::move(cbs));
  if (!t.ok()) return base::Error::Wrap("sctp transport", t.error());
  std::lock_guard lock(mu_);
  sctp_ = std::move(*t);
  return {};
}

// Needs a stored remote description with at least one m-line, and dtls_ already made when this
// side is the DTLS server.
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
    // What ICE needs is copied out under mu_ and handed over after its release, because the local
    // candidate callback set in Init takes mu_ too.
    std::lock_guard lock(mu_);
    // An answer may reject the first m-line; the transport is on the first it keeps.
    const sdp::MediaDescription* kept = &remote_->media.front();
    // With the first m-line rejected and the second kept, credentials and candidates come from the
    // second; if every one is rejected, the first stays chosen.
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
  // Credentials go in before candidates, since connectivity checks are built from the peer's ufrag
  // and password. The end mark goes last, as it says that no candidate follows. One refused
  // candidate does not stop the others.
  if (auto err = ice_->SetRemoteCredentials(ufrag, pwd); err) return err;
  for (const auto& c : candidates) (void)ice_->AddRemoteCandidate(c);
  if (end) ice_->SetRemoteEndOfCandidates();
  // The server waits for the client's hello; a client starts once ICE connects.
  if (dtls_role_ == dtls::Role::kServer) {
    if (auto err = dtls_->Start(); err) return err;
  }
  // Set directly, so a later UpdateConnectionState that also arrives at connecting finds no change
  // and does not call the handler again.
  pc_state_ = PeerConnectionState::kConnecting;
  if (on_state_) on_state_(PeerConnectionState::kConnecting);
  return {};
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
  // The kNew test keeps DTLS from being started twice, as ICE may report connected, then
  // completed, or connected again after a disconnection.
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
      // Both sessions are stored or neither; if one cannot be made, the connection counts as
      // failed although the handshake succeeded.
      if (in.ok() && out.ok()) {
        srtp_in_ = std::move(*in);
        srtp_out_ = std::move(*out);
        srtp_profile_ = static_cast<uint16_t>(keys->profile);
        // Raised after both sessions are in place, so a reader that sees it set also sees them.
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
  // One read serves every branch, so a change midway cannot mix two values. The branches go by
  // rank: closed, failed, disconnected, connected, connecting, new. ICE connected while DTLS is
  // still shaking hands gives connecting, and a disconnected ICE hides a connected DTLS until it
  // recovers.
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
  // Values are placed by position, so their order has to follow the fields of DropStats; they
  // share one type, and a swap would still compile. The last two are also part of srtp_failed, so
  // a sum of all eight counts them twice.
  return {drops_.not_ready.load(),  drops_.srtp_failed.load(),   drops_.malformed.load(),
          drops_.unroutable.load(), drops_.unknown_class.load(), drops_.chain_errors.load(),
          drops_.srtp_replayed.load(), drops_.srtcp_failed.load()};
}

void PeerConnection::Close() {
  if (closed_.exchange(true)) return;
  // The agent stops at once (any thread); the rest goes on the loop.
  ice_->Close();
  if (sctp_) sctp_->Close();
  // The task holds a shared pointer, so the connection survives the caller's last reference until
  // TearDown has run.
  loop_.Post([self = shared_from_this()] { self->TearDown(); });
}

void PeerConnection::TearDown() {
  if (dtls_) dtls_->Close();
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  {
    // The list is copied so that mu_ is not held while tracks end and senders unbind, which may
    // run application handlers or take other locks.
    std::lock_guard lock(mu_);
    transceivers = transceivers_;
  }
  // Every stream leaves the chain before it closes.
  for (auto& tr : transceivers) {
    for (auto& t : tr->receiver_->Tracks()) t->End();
    for (const auto& s : tr->Senders()) {
      // The sender leaves its track first, so new writes pass it by while its stream is taken out
      // of the chain.
      if (auto t = s->Track()) t->Unbind(s.get());
      SyncSender(*s);
    }
  }
  (void)chain_->Close();
  // OnIceState returns early once closed_ is set, so the final states are published here: ICE
  // closed first, then the connection.
  ice_state_ = IceConnectionState::kClosed;
  if (on_ice_state_) on_ice_state_(IceConnectionState::kClosed);
  UpdateConnectionState();
}

}  // namespace webrtc
