/*
 * Carries out the offer/answer exchange of a PeerConnection: it builds and parses SDP, checks
 * descriptions against what was negotiated before, and turns them into codecs, directions,
 * extension IDs and transports. The description setters parse on the caller's thread, then change
 * state through RunOnLoop. The apply methods check first and commit afterwards, under mu_ for
 * state that other threads read. Setting an offer moves the signaling state away from stable; an
 * answer from either side brings it back and leads to StartTransports. Snapshot and Restore undo a
 * pending offer, or a remote description that fails partway.
 */
#include "webrtc/pc/peer_connection.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <tuple>

#include <strings.h>

#include "pkg/base/random.h"
#include "webrtc/ice/ice_transport.h"
#include "webrtc/pc/peer_connection_internal.h"
#include "webrtc/sdp/text.h"

namespace webrtc {

using namespace internal;

namespace {

// Once an answer is taken, the codec lines of the peer's description have been
// read into each transceiver's codecs and are read again only for the next
// description, which brings its own; the rest (mids, SSRCs and their groups,
// msids, ICE and DTLS lines) is what routing and the next offer read. Every
// participant's connection keeps its description for its whole life, and a
// browser's offer lists every codec it has. Only on the loop, the one writer.
void DropRemoteCodecs(std::mutex& mu, std::shared_ptr<const sdp::SessionDescription>& remote) {
  // Nothing to do before the first remote description. The trimmed copy is built before the lock
  // is taken, so readers waiting on the mutex are held up only by the pointer swap. A reader that
  // took the old pointer keeps a complete description, because the object itself is const and is
  // replaced, not edited.
  if (!remote) return;
  auto kept = std::make_shared<const sdp::SessionDescription>(remote->WithoutCodecs());
  std::lock_guard lock(mu);
  remote = std::move(kept);
}

// Tracks an m-line's a=ssrc lines may make before media: more than any sender
// has (three simulcast layers without RIDs), far fewer than a peer could list.
constexpr size_t kMaxAnnouncedTracks = 16;

// The flags are seen from our side. Callers that start from the peer's direction swap them first:
// what the peer receives decides send, what it sends decides recv.
TransceiverDirection FromFlags(bool send, bool recv) {
  if (send && recv) return TransceiverDirection::kSendRecv;
  if (send) return TransceiverDirection::kSendOnly;
  if (recv) return TransceiverDirection::kRecvOnly;
  return TransceiverDirection::kInactive;
}

// A registered codec as an offer writes it.
sdp::Codec ToSdpCodec(const RTPCodecParameters& p) {
  sdp::Codec c;
  c.payload_type = p.PayloadType;
  c.name = std::string(CodecName(p.Capability.MimeType));
  c.clock_rate = p.Capability.ClockRate;
  // Zero channels means that the rtpmap line gets no third part. With Channels 2 an audio codec is
  // written in the form name/48000/2, while a video codec with 0 stays name/90000.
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
  // RTX is left out because it only repairs another codec: an m-line with nothing but RTX in
  // common could carry no media.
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
    // The range check comes before the cast to uint8_t, which would wrap: a format of "300" would
    // become payload type 44 and find an unrelated codec. RTX entries are skipped here because
    // each is added below, together with the codec it repairs.
    int pt = std::atoi(fmt.c_str());
    const sdp::Codec* oc = (pt >= 0 && pt < 128) ? om.codecs().Find(static_cast<uint8_t>(pt)) : nullptr;
    if (oc == nullptr || oc->IsRtx()) continue;
    const RTPCodecParameters* reg = engine.MatchCodec(kind, *oc, om.codecs());
    if (reg == nullptr) continue;
    sdp::Codec c = *oc;
    // The feedback list is rebuilt as an intersection in the offer's order. If the offer has nack,
    // nack pli and transport-cc and the registered codec has nack and nack pli, the first two
    // stay. The break keeps an entry from being added twice when the registered list repeats it.
    c.feedback.clear();
    for (const auto& f : oc->feedback) {
      for (const auto& rf : reg->Capability.RTCPFeedback) {
        if (sdp::text::EqualsIgnoreCase(rf.Type, f.type()) && sdp::text::EqualsIgnoreCase(rf.Parameter, f.parameter())) {
          c.feedback.push_back(f);
          break;
        }
      }
    }
    out.push_back(std::move(c));
    // RTX is taken only when its primary codec was taken and the engine matches the RTX entry too.
    // Its feedback is cleared, since feedback is negotiated on the primary codec.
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

// The bundle transport of one m-line: mid, ICE credentials, fingerprint, setup.
void AddTransportAttributes(sdp::MediaDescription& m, const std::string& mid, const std::string& ufrag,
                            const std::string& pwd, const dtls::Fingerprint& fp, std::string_view setup) {
  // With BUNDLE all accepted m-lines share one transport, so each call passes the same credentials
  // and fingerprint and only the mid differs. The trickle option tells the peer that candidates
  // may follow after the description.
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
  // RTX is detected from the codecs already on the m-line, so these have to be added before this
  // call. With SSRCs 1000 and 2000 and an RTX codec the result is one FID group "1000 2000" and
  // four a=ssrc lines, a cname and an msid for each; without RTX only the two lines for 1000 are
  // written.
  bool rtx = false;
  for (const auto& c : m.codecs().codecs()) rtx |= c.IsRtx();
  if (rtx) m.AddAttribute(sdp::SsrcGroup{"FID", {ssrc, rtx_ssrc}});
  for (uint32_t s : rtx ? std::vector<uint32_t>{ssrc, rtx_ssrc} : std::vector<uint32_t>{ssrc}) {
    m.AddAttribute(sdp::Ssrc{s, "cname", cname});
    m.AddAttribute(sdp::Ssrc{s, "msid", stream + " " + track_id});
  }
}

// What a simulcast m-line sends: msid, and each encoding by its RID alone.
// Like a browser it lists no SSRCs: the peer finds each encoding by the mid
// and RID its packets carry, and its repairs by the repaired RID.
void AnnounceEncodings(sdp::MediaDescription& m, const std::vector<std::shared_ptr<RtpSender>>& senders,
                       const std::string& stream, const std::string& track_id) {
  m.AddAttribute(sdp::Msid{stream, track_id});
  sdp::Simulcast sim;
  for (const auto& sender : senders) {
    // GetParameters puts exactly one encoding in its result, so front() exists. The RIDs are
    // listed in the order of the senders, which is the order of SendEncodings given to
    // AddTransceiver.
    const RTPParameters p = sender->GetParameters();
    const std::string& rid = p.Encodings.front().RID;
    m.AddAttribute(sdp::Rid{rid, sdp::RidDirection::kSend, {}, {}});
    sim.send.push_back({sdp::SimulcastId{rid, false}});
  }
  m.AddAttribute(sim);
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

base::Error PeerConnection::SetRemoteDescription(const SessionDescription& description) {
  // This first check only saves the parsing. The connection may close before the loop runs the
  // lambda, which is why closed_ is tested again there.
  if (closed_) return ErrConnectionClosed;
  if (description.type == SdpType::kRollback) {
    return RunOnLoop([&]() -> base::Error { return Rollback(/*local=*/false); });
  }
  if (description.type == SdpType::kPranswer) return base::Error::New("provisional answers are not supported");
  auto parsed = sdp::Parse(description.sdp);
  if (!parsed.ok()) return base::Error::Wrap("parse remote description", parsed.error());
  auto remote = std::make_shared<const sdp::SessionDescription>(std::move(parsed).value());
  return RunOnLoop([&]() -> base::Error {
    if (closed_) return ErrConnectionClosed;
    // Taken before anything is applied, because the apply methods can still fail after their
    // commit, when DTLS or SCTP is set up. Restore then puts the earlier state back, and the
    // caller sees either the whole description applied or, on an error from the apply step, the
    // previous one.
    std::unique_ptr<Checkpoint> before = Snapshot();
    const bool offer = description.type == SdpType::kOffer;
    base::Error err = offer ? ApplyRemoteOffer(remote, description.sdp) : ApplyRemoteAnswer(remote, description.sdp);
    if (err) {
      Restore(*before);
      return err;
    }
    if (!offer) {
      // An answer completes the exchange, so there is no offer left to roll back. The codecs are
      // dropped only after ApplyRemoteAnswer has read them. An error from StartTransports is
      // returned without a Restore: the answer stays applied.
      checkpoint_.reset();
      DropRemoteCodecs(mu_, remote_);
      return StartTransports();
    }
    // A second offer before the answer replaces the first; a rollback goes
    // back to what was there before either.
    if (before->signaling == SignalingState::kStable) checkpoint_ = std::move(before);
    return {};
  });
}

// Works in two phases. Up to the commit it only reads members and fills local lists, so an early
// return leaves the connection as it was. After that the new lists replace the old ones, and
// errors from the DTLS and SCTP setup rely on the caller to call Restore.
base::Error PeerConnection::ApplyRemoteOffer(std::shared_ptr<const sdp::SessionDescription> description,
                                             std::string text) {
  // The references offer and first stay valid after description is moved into remote_ below, since
  // the object keeps its address and remote_ then owns it.
  const sdp::SessionDescription& offer = *description;
  if (closed_) return ErrConnectionClosed;
  // Only a pending local offer refuses a remote one; it has to be rolled back first. In the
  // have-remote-offer state the new offer replaces the pending one.
  if (signaling_ == SignalingState::kHaveLocalOffer) {
    return base::Errorf("set remote offer in state {}", ToString(signaling_));
  }
  if (offer.media.empty()) return base::Error::New("remote description has no media");
  // The m-lines are bundled, so the first one supplies the ICE and DTLS parameters for the whole
  // connection.
  const sdp::MediaDescription& first = offer.media.front();
  auto ufrag = offer.IceUfragOf(first);
  auto pwd = offer.IcePwdOf(first);
  if (!ufrag || !pwd) return base::Error::New("remote description has no ICE credentials");
  // Refused here, not first when our answer starts ICE with them: an offer
  // we accept must be one we can answer.
  if (auto err = ice::IceTransport::CheckRemoteCredentials(*ufrag, *pwd)) return err;
  auto fps = offer.FingerprintsOf(first);
  if (fps.empty()) return base::Error::New("remote description has no DTLS fingerprint");
  auto fp = dtls::Fingerprint::Parse(fps.front()->algorithm(), fps.front()->value());
  if (!fp.ok()) return base::Error::Wrap("remote fingerprint", fp.error());
  // An offer without a=setup is treated as actpass, which leaves the choice of DTLS role to us.
  auto setup = offer.SetupOf(first).value_or(sdp::Setup::kActpass);
  // Once DTLS runs, an offer that leaves the choice keeps our role.
  auto role = dtls::RoleFromRemoteSetup(ToDtls(setup), true, dtls_ ? dtls_role_ : settings_.answering_dtls_role());
  if (!role.ok()) return role.error();
  // dtls_ exists from the first applied offer on, not only once it is connected. A second offer
  // that arrives before our answer is therefore held to the role settled by the first, unless a
  // rollback has dropped dtls_.
  if (dtls_ && *role != dtls_role_) return base::Error::New("the remote offer changes the DTLS role");
  // The first accepted fingerprint is kept for the connection's life, apart from a rollback. It
  // identifies the certificate the peer must present, so another one would mean another peer on a
  // running transport.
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

  // These lists become transceivers_ and mids_ at the commit, with the offer's m-lines first and
  // in their order. A transceiver created in the loop is owned by the local list alone until then,
  // so a failed check simply frees it.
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
      // sctp_local_ is true while our data m-line has not been taken up by the peer. In that state
      // its mid is still ours to give up, so an offer may bring its data m-line under another mid;
      // once negotiated, the mid is fixed.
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
    // The mid of a negotiated data m-line cannot turn into audio or video. If the data m-line is
    // still only ours, the clash is accepted here and our line gets a new mid further down.
    if (data_mid_ && *data_mid_ == *mid && !sctp_local_) return base::Errorf("m-line {} changed its kind", *mid);
    auto kind = MediaKindFromSdp(m.media);
    // An m-line of an unknown kind keeps its entry in mids, so that NextMid does not hand out its
    // mid, but gets no transceiver. BuildAnswer then rejects it with port 0.
    if (!kind) continue;
    // An m-line is matched to a transceiver by mid. A transceiver of ours that is not offered yet
    // is taken over when the offer uses the same mid for the same kind.
    auto tr = FindTransceiver(*mid);
    if (!tr) tr = std::shared_ptr<Transceiver>(new Transceiver(std::string(*mid), *kind));
    if (tr->Kind() != *kind) return base::Errorf("m-line {} changed its kind", *mid);
    // A working m-line is not given up for an offer without a codec of ours.
    if (!tr->codecs_->empty() && !tr->Stopped() && !m.IsRejected() && !HasCommonCodec(*engine_, *kind, m)) {
      return base::Errorf("m-line {}: no codec in common", *mid);
    }
    transceivers.push_back(tr);
  }
  // Our own transceivers and data m-line not offered yet wait for our next offer.
  for (const auto& tr : transceivers_) {
    // These go after the offer's m-lines, because the offer fixes the positions of its own lines
    // and ours can only be appended in a later offer.
    if (std::find(mids.begin(), mids.end(), tr->Mid()) == mids.end()) {
      transceivers.push_back(tr);
      mids.push_back(tr->Mid());
    }
  }
  // Our data m-line not offered yet moves on when the offer took its mid.
  std::optional<std::string> local_data_mid;
  if (!data_mid && data_mid_ && sctp_local_) {
    local_data_mid = *data_mid_;
    // Searches for a free mid from next_mid_ on. With our data m-line at "0", an offer using "0"
    // and "1" and next_mid_ at 1, the loop tries "1", finds it taken, and stops at "2". next_mid_
    // itself does not move; NextMid checks data_mid_ and mids_ and so passes over "2" later.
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
    // offered_ holds the direction from the peer's point of view, so sendonly means that we may
    // receive. A rejected m-line counts as inactive whatever its attributes say.
    tr->offered_ = m.IsRejected() ? sdp::Direction::kInactive : offer.DirectionOf(m);
    tr->rids_.clear();
    for (const sdp::Rid* rid : m.attributes().rids()) {
      if (rid->direction == sdp::RidDirection::kSend) tr->rids_.push_back(rid->id);
    }
    // Known before the answer, so that a session can pick its codecs and set up
    // its senders in between; the answer says the same.
    if (m.IsRejected() || tr->Stopped()) continue;
    std::vector<sdp::Codec> negotiated = NegotiatedCodecs(*engine_, tr->Kind(), m);
    // A new m-line without a common codec is no error for the offer as a whole. Its transceiver
    // stays without codecs and BuildAnswer rejects just that line.
    if (negotiated.empty()) continue;
    sdp::CodecMap codecs;
    for (auto& c : negotiated) codecs.Put(std::move(c));
    tr->SetCodecs(std::move(codecs));
    // Has to follow the assignments of offered_ and rids_ above, which AnnounceRemoteTracks reads
    // to decide whether the m-line gets tracks at all.
    AnnounceRemoteTracks(*tr, m);
  }
  {
    // Everything that describes the offer changes in one locked block, so that a reader on another
    // thread does not see the new description with the old transceivers. The text is kept apart
    // from the parsed form, which later loses its codecs, so that RemoteDescription can return it
    // unchanged.
    std::lock_guard lock(mu_);
    remote_ = std::move(description);
    remote_text_ = std::make_shared<const std::string>(std::move(text));
    remote_type_ = SdpType::kOffer;
    transceivers_ = std::move(transceivers);
    MarkRtcpRoutesStale();
    mids_ = std::move(mids);
    // A data m-line in the offer takes the place of one we had waiting: its mid becomes ours, and
    // channels created before now use it. Otherwise our waiting line keeps its mid or the free one
    // found above.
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
    signaling_ = SignalingState::kHaveRemoteOffer;
  }

  // DTLS and SCTP exist from the offer on, so that pre-negotiated channels can
  // be made before the transport connects.
  if (auto err = EnsureDtls(*role, *fp); err) return err;
  if (data_mid) {
    // CreateDataChannel may have made the SCTP transport before the peer was known, with a
    // provisional role and the default port. While it is still new, Configure gives it the settled
    // values. EnsureSctp then covers the case where there is no transport yet.
    if (sctp_ && sctp_->state() == sctp::SctpState::kNew) {
      if (auto err = sctp_->Configure(*role, sctp_port, max_message); err) return err;
    }
    if (auto err = EnsureSctp(*role, sctp_port, max_message); err) return err;
    // A data m-line added by a renegotiation starts on the running transport.
    if (dtls_state_ == dtls::DtlsState::kConnected && sctp_->state() == sctp::SctpState::kNew) (void)sctp_->Start();
  }
  return {};
}

base::Error PeerConnection::ApplyRemoteAnswer(std::shared_ptr<const sdp::SessionDescription> description,
                                              std::string text) {
  const sdp::SessionDescription& answer = *description;
  if (signaling_ != SignalingState::kHaveLocalOffer || !local_) {
    return base::Errorf("set remote answer in state {}", ToString(signaling_));
  }
  const sdp::SessionDescription& offer = *local_;
  // SDP matches an answer to its offer by position, so the counts must agree before the loop below
  // indexes both lists with i.
  if (answer.media.size() != offer.media.size()) {
    return base::Errorf("the answer has {} m-lines, the offer {}", answer.media.size(), offer.media.size());
  }
  // A rejected m-line need not carry transport attributes, so the first accepted one is used for
  // the bundle. With every line rejected there is no transport to start.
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
  if (auto err = ice::IceTransport::CheckRemoteCredentials(*ufrag, *pwd)) return err;
  auto fps = answer.FingerprintsOf(*transport);
  if (fps.empty()) return base::Error::New("remote description has no DTLS fingerprint");
  auto fp = dtls::Fingerprint::Parse(fps.front()->algorithm(), fps.front()->value());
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

  // The result of checking one m-line. It is collected for all lines before any transceiver
  // changes, so a bad third line cannot leave the first two already altered. remote is the peer's
  // direction as it wrote it; direction is what results for our side.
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
      // With the data m-line rejected data_mid stays unset: SCTP is not set up from this answer
      // and sctp_local_ keeps its value.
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
    // Starts as inactive with no codecs, which is what stays for a rejected line. A line counts as
    // rejected when either side gave it port 0; ours has port 0 when its transceiver was stopped.
    Negotiated n{tr, {}, {}, sdp::Direction::kInactive, TransceiverDirection::kInactive,
                 am.IsRejected() || om.port == 0};
    if (!n.rejected) {
      // Only what we offered, under the answer's payload types.
      for (const auto& c : am.codecs().codecs()) {
        if (c.IsRtx()) continue;
        // The payload type must be one of our offer and stand for the same codec name, compared
        // without case. A codec the peer lists under a number we did not offer, or under another
        // codec's number, is skipped rather than treated as an error.
        const sdp::Codec* ours = om.codecs().Find(c.payload_type);
        if (ours == nullptr || ours->IsRtx() || strcasecmp(ours->name.c_str(), c.name.c_str()) != 0) continue;
        n.codecs.Put(c);
      }
      if (n.codecs.empty()) return base::Errorf("m-line {}: the answer has no codec of the offer", mid);
      // A second pass, because RTX counts only if the codec named by its apt was kept, and the
      // answer may list the RTX entry before that codec.
      for (const auto& c : am.codecs().codecs()) {
        if (c.IsRtx() && c.apt && n.codecs.Find(*c.apt) != nullptr && om.codecs().Find(c.payload_type) != nullptr) {
          n.codecs.Put(c);
        }
      }
      // Extensions are kept under the answer's ID, and only if our offer named the same URI.
      for (const sdp::Extmap* e : am.attributes().extmaps()) {
        if (om.attributes().ExtmapId(e->uri())) n.extensions.push_back({std::string(e->uri()), e->id});
      }
      n.remote = answer.DirectionOf(am);
      // Each way needs both sides to agree. If we offered sendrecv and the answer is recvonly, we
      // send (we wanted to, the peer receives) but do not receive (the peer does not send), which
      // gives sendonly.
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
    remote_ = std::move(description);
    remote_text_ = std::make_shared<const std::string>(std::move(text));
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
        // Only collected here. Stop ends the remote tracks and runs their on_ended_ callbacks;
        // with mu_ held, a callback that calls GetTransceivers, for example, would block on the
        // same mutex.
        rejected.push_back(n.transceiver);
        continue;
      }
      tr.SetCodecs(std::move(n.codecs));
      tr.extensions_ = std::move(n.extensions);
      // AnnounceRemoteTracks below reads offered_ and rids_, so both are set first. The RIDs are
      // cleared because an answer is not read for encodings that the peer sends.
      tr.offered_ = n.remote;
      tr.rids_.clear();
      {
        // The lock order is mu_ first, then a transceiver's or receiver's own mutex, as in
        // Snapshot, Restore and BuildAnswer. Taking them the other way round elsewhere could
        // deadlock.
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
    // A channel created before our offer made this transport with a provisional role. The answer's
    // a=setup has now settled the role, and its port and message size replace the defaults.
    if (sctp_ && sctp_->state() == sctp::SctpState::kNew) {
      if (auto err = sctp_->Configure(*role, sctp_port, max_message); err) return err;
    }
    if (auto err = EnsureSctp(*role, sctp_port, max_message); err) return err;
    // A data m-line added by a renegotiation starts on the running transport.
    if (dtls_state_ == dtls::DtlsState::kConnected && sctp_->state() == sctp::SctpState::kNew) (void)sctp_->Start();
  }
  // Nothing fails past here: stopping cannot be undone.
  for (auto& tr : rejected) tr->Stop();
  // Needs the codecs and extensions stored above, which it copies into each sender before binding.
  // Rejected transceivers pass through as well, but Stop has taken their tracks, so nothing is
  // bound for them.
  for (auto& n : negotiated) BindSender(*n.transceiver);
  needs_negotiation_ = false;
  return {};
}

std::unique_ptr<PeerConnection::Checkpoint> PeerConnection::Snapshot() const {
  // Descriptions and codec maps are saved as shared pointers to const objects, which costs no copy
  // and is enough because they are replaced and not edited. Of the transports only their existence
  // is noted: Restore can drop one that was made since, but it cannot rewind one.
  std::lock_guard lock(mu_);
  auto c = std::make_unique<Checkpoint>();
  for (const auto& tr : transceivers_) {
    c->transceivers.push_back(
        {tr, tr->offered_, tr->rids_, tr->codecs_, tr->extensions_, tr->Direction(), tr->receiver_->Tracks()});
  }
  c->remote = remote_;
  c->remote_text = remote_text_;
  c->remote_type = remote_type_;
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
  // Moved out of sctp_ under the lock and closed after the lock is released, so that Close does
  // not run with mu_ held.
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
      // AddTransceiver sets desired_, while transceivers made by ApplyRemoteOffer have none. An
      // unknown transceiver without it therefore belongs to the offer being undone and is left
      // out; one the application added in the meantime stays, with its mid.
      if (known || !tr->desired_) continue;
      transceivers.push_back(tr);
      if (std::find(mids.begin(), mids.end(), tr->Mid()) == mids.end()) mids.push_back(tr->Mid());
    }
    transceivers_ = std::move(transceivers);
    MarkRtcpRoutesStale();
    remote_ = c.remote;
    remote_text_ = c.remote_text;
    remote_type_ = c.remote_type;
    local_ = c.local;
    local_type_ = c.local_type;
    signaling_ = c.signaling;
    // A data channel created after the checkpoint, and still only ours, survives the rollback with
    // its mid. In the other cases the saved values return: a data mid that the offer pushed from
    // "0" to "2" becomes "0" again.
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
  // A DTLS transport made for the undone offer would otherwise hold the next offer to its role.
  // Once the transports have started it stays.
  if (!c.had_dtls && dtls_ && !transports_started_) dtls_.reset();
  // Takes back the controlling role set by ApplyLocalOffer. local_ is already the restored one
  // here, so this applies when no local description remains and ICE has not started.
  if (!transports_started_ && !local_) ice_->SetRole(ice::IceRole::kControlled);
}

base::Error PeerConnection::Rollback(bool local) {
  if (closed_) return ErrConnectionClosed;
  const SignalingState want = local ? SignalingState::kHaveLocalOffer : SignalingState::kHaveRemoteOffer;
  // The state must match the side that rolls back: a local rollback undoes only a local offer, a
  // remote one only a remote offer. The checkpoint is moved out, so it can be used once.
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
    return SessionDescription{SdpType::kAnswer, std::move(text).value()};
  });
}

base::Result<std::string> PeerConnection::BuildAnswer() {
  // The mutex is held for the whole build and is not recursive, so nothing called from here may
  // lock it again. FindTransceiver reads transceivers_ without locking and fits that rule.
  std::lock_guard lock(mu_);
  if (!remote_) return base::Error::New("create answer: no remote offer");
  const sdp::SessionDescription& offer = *remote_;
  sdp::SessionDescription answer;
  // The shift by 31 leaves the top bit of the 64-bit value clear, so the ID also fits a signed
  // 64-bit number. After the first local description the ID stays the same and the version rises
  // by one, for example from 2 to 3, which is how SDP marks an update of the same session.
  answer.origin.session_id = (static_cast<uint64_t>(base::RandomUint32()) << 31) | base::RandomUint32();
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
    // Port 9 is the usual SDP placeholder when ICE supplies the real address. What matters is that
    // it is not 0, since port 0 means a rejected m-line.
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
      // A rejected m-line is still written, because the answer needs as many lines as the offer
      // and in the same order. It repeats the offered formats, or "0" if there are none, since an
      // m-line must list at least one, and it stays out of the BUNDLE group.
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
    // A peer that offers a=sctpmap gets the same older form back: the format is the port number
    // instead of a name, and the port stands in the sctpmap line rather than in a=sctp-port.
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
    // Mirrors the offered direction and sends only if there is a track. An offered sendrecv
    // becomes sendrecv with a track and recvonly without one; an offered sendonly becomes recvonly
    // in both cases.
    TransceiverDirection dir = FromFlags(has_track && sdp::Receives(offered), sdp::Sends(offered));
    {
      // Direction() reports the new value from here on, before the answer is set as the local
      // description. Rolling the offer back restores the direction saved in the checkpoint.
      std::lock_guard tlock(tr->mu_);
      tr->direction_ = dir;
    }
    m.AddAttribute(ToSdp(dir));
    m.AddAttribute(sdp::Attribute{"rtcp-mux", std::nullopt});
    m.AddAttribute(sdp::Attribute{"rtcp-rsize", std::nullopt});
    // The extension IDs are the offer's. An extension is confirmed only if the engine has it
    // registered for this kind and allows it in the direction just chosen.
    for (const sdp::Extmap* e : om.attributes().extmaps()) {
      const HeaderExtension* reg = engine_->FindHeaderExtension(e->uri(), *kind);
      if (reg == nullptr || !reg->Allows(ToSdp(dir))) continue;
      m.AddAttribute(sdp::Extmap{e->id, std::nullopt, e->uri(), ""});
    }
    if (!tr->rids_.empty() && sdp::Sends(offered)) {
      // What the peer sends we list as received. Its own a=simulcast line is copied when present,
      // which keeps its grouping of alternatives; without one, each RID becomes a separate
      // encoding, so h, m and l give three entries.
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
      const std::string stream = track->StreamID().empty() ? "-" : track->StreamID();
      // Encodings keep the identity our offer gave them.
      if (auto senders = tr->Senders(); senders.size() > 1) {
        AnnounceEncodings(m, senders, stream, track->ID());
      } else {
        AnnounceSender(m, sender->ssrc_, sender->rtx_ssrc_, stream, track->ID(), id_);
      }
    }
    answer.media.push_back(std::move(m));
  }
  if (!bundle.empty()) answer.attributes.Add(sdp::Group{"BUNDLE", bundle});
  // Confirmed only when the peer offered it.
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
  auto local = std::make_shared<const sdp::SessionDescription>(std::move(parsed).value());
  return RunOnLoop([&]() -> base::Error {
    if (closed_) return ErrConnectionClosed;
    if (description.type == SdpType::kOffer) return ApplyLocalOffer(local);
    base::Error err = ApplyLocalAnswer(local);
    // The state tells whether the answer was taken. If ApplyLocalAnswer refused it while the
    // remote offer is pending, the offer's codecs stay, because another CreateAnswer still needs
    // them.
    if (signaling_ == SignalingState::kStable) DropRemoteCodecs(mu_, remote_);
    return err;
  });
}

base::Error PeerConnection::ApplyLocalOffer(std::shared_ptr<const sdp::SessionDescription> description) {
  const sdp::SessionDescription& offer = *description;
  // Setting another offer while one is pending replaces it. That is allowed because nothing of a
  // local offer is applied to the transceivers before the answer arrives.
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
  // Only the step away from stable makes a checkpoint, so after a second offer a rollback still
  // returns to the state before the first. Snapshot locks mu_ itself and must therefore run before
  // the block below.
  std::unique_ptr<Checkpoint> before = signaling_ == SignalingState::kStable ? Snapshot() : nullptr;
  {
    std::lock_guard lock(mu_);
    local_ = std::move(description);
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

base::Error PeerConnection::ApplyLocalAnswer(std::shared_ptr<const sdp::SessionDescription> description) {
  if (signaling_ != SignalingState::kHaveRemoteOffer || !remote_) {
    return base::Errorf("set local answer in state {}", ToString(signaling_));
  }
  std::vector<std::shared_ptr<Transceiver>> transceivers;
  std::vector<std::shared_ptr<Transceiver>> rejected;
  {
    std::lock_guard lock(mu_);
    local_ = std::move(description);
    local_type_ = SdpType::kAnswer;
    signaling_ = SignalingState::kStable;
    // A copy, so that stopping and binding can run after mu_ is released, without reading
    // transceivers_ unlocked. Both reach into senders, and Stop may also run application
    // callbacks.
    transceivers = transceivers_;
    for (const auto& m : local_->media) {
      auto mid = m.attributes().mid();
      if (!mid) continue;
      for (auto& tr : transceivers) {
        if (tr->Mid() != *mid) continue;
        // A port of 0 marks an m-line our answer rejects. Its transceiver is stopped after the
        // lock is released and keeps its codecs and extensions until then.
        if (m.port == 0) {
          rejected.push_back(tr);
          continue;
        }
        // The answer stays as long as the transceiver uses its codecs.
        tr->SetCodecs(std::shared_ptr<const sdp::CodecMap>(local_, &m.codecs()));
        tr->extensions_.clear();
        for (const sdp::Extmap* e : m.attributes().extmaps()) {
          tr->extensions_.push_back({std::string(e->uri()), e->id});
        }
      }
      if (m.port == 0) continue;
      TakeExtensionIds(m);
    }
  }
  checkpoint_.reset();
  // A rejected m-line ends its remote tracks; the others keep what they have.
  for (auto& tr : rejected) tr->Stop();
  // Copies the codecs and extensions stored above into the senders and binds their streams, so it
  // has to come after the loop over the answer's m-lines.
  for (auto& tr : transceivers) BindSender(*tr);
  // m-lines made while the offer was pending (a data channel, say) wait for our
  // next offer.
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    // An m-line the remote offer did not contain could not be answered. With mids_ holding "0",
    // "1" and "2" and the offer only "0" and "1", pending becomes true and needs_negotiation_
    // stays set.
    for (const auto& mid : mids_) pending |= remote_->FindMediaByMid(mid) == nullptr;
  }
  needs_negotiation_ = pending;
  return StartTransports();
}

void PeerConnection::TakeExtensionIds(const sdp::MediaDescription& m) {
  // Zero means not known yet, and the first ID seen for a URI is kept: later m-lines or
  // descriptions do not change it. Within one BUNDLE group a URI has the same ID on all m-lines,
  // so one value for the connection is enough. Restore puts back the earlier values.
  if (auto id = m.attributes().ExtmapId(kMidURI); id && !mid_ext_id_) mid_ext_id_ = static_cast<uint8_t>(*id);
  if (auto id = m.attributes().ExtmapId(kRtpStreamIdURI); id && !rid_ext_id_) rid_ext_id_ = static_cast<uint8_t>(*id);
  if (auto id = m.attributes().ExtmapId(kRepairedRtpStreamIdURI); id && !rrid_ext_id_) {
    rrid_ext_id_ = static_cast<uint8_t>(*id);
  }
}

// Creates the tracks named by the peer's a=ssrc lines before a packet arrives. It adds to the
// receiver's list and skips SSRCs that are already there, so a renegotiation keeps the existing
// track objects.
void PeerConnection::AnnounceRemoteTracks(Transceiver& tr, const sdp::MediaDescription& m) {
  // Simulcast layers are told apart by RID, which only their packets carry.
  if (!sdp::Sends(tr.offered_) || !tr.rids_.empty()) return;
  const auto& attrs = m.attributes();
  std::vector<uint32_t> repairs;
  // In an FID group the second SSRC carries repairs for the first. With the group "1000 2000" only
  // 1000 gets a track, and 2000 is stored as its rtx_ssrc_.
  for (const sdp::SsrcGroup* g : attrs.ssrc_groups()) {
    if (g->semantics == "FID" && g->ssrcs.size() == 2) repairs.push_back(g->ssrcs[1]);
  }
  std::lock_guard lock(tr.receiver_->mu_);
  auto& tracks = tr.receiver_->tracks_;
  for (uint32_t ssrc : attrs.Ssrcs()) {
    // A description listing SSRCs by the thousand gets no more state than this.
    if (tracks.size() >= kMaxAnnouncedTracks) break;
    // The limit above counts tracks from earlier descriptions too, while repair and known SSRCs
    // passed over here use up none of it.
    if (std::find(repairs.begin(), repairs.end(), ssrc) != repairs.end()) continue;
    if (std::any_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t->SSRC() == ssrc; })) continue;
    auto track = std::shared_ptr<TrackRemote>(new TrackRemote(tr.Kind(), tr.Mid(), "", ssrc));
    if (auto msid = RemoteMsid(m, ssrc)) std::tie(track->stream_id_, track->id_) = *msid;
    // Without an msid the mid serves as the track ID, so that the track can still be named; the
    // stream ID then stays empty.
    if (track->id_.empty()) track->id_ = tr.Mid();
    if (auto rtx = attrs.RtxSsrc(ssrc)) track->rtx_ssrc_.store(*rtx, std::memory_order_relaxed);
    tracks.push_back(std::move(track));
  }
}

SignalingState PeerConnection::GetSignalingState() const {
  // closed_ takes precedence, so a closed connection reports this whatever state the last exchange
  // left in signaling_.
  if (closed_) return SignalingState::kClosed;
  std::lock_guard lock(mu_);
  return signaling_;
}

std::string PeerConnection::NextMid() {
  // The counter only rises, so a mid it has handed out does not come again. mids_ is searched as
  // well because it also holds m-lines without a transceiver. If the peer used "0" and "1" and the
  // counter is 0, the result is "2" and the counter ends at 3.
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
  // An ID already negotiated on an m-line wins, then one we gave the URI in an earlier offer. Both
  // loops gather the IDs in use as they go, for the search that follows.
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
  // Takes the lowest free ID; the one-byte header extension form has IDs 1 to 14. With 1, 2 and 4
  // in use the URI gets 3. The choice is remembered, so the next m-line and later offers use the
  // same ID.
  uint8_t id = 1;
  while (id < 14 && std::find(used.begin(), used.end(), id) != used.end()) id++;
  extension_ids_.emplace_back(uri, id);
  return id;
}

base::Result<SessionDescription> PeerConnection::CreateOffer() {
  if (closed_) return ErrConnectionClosed;
  return RunOnLoop([&]() -> base::Result<SessionDescription> {
    if (closed_) return ErrConnectionClosed;
    // Allowed in stable and have-local-offer. Creating an offer leaves the signaling state alone;
    // only SetLocalDescription changes it.
    if (signaling_ == SignalingState::kHaveRemoteOffer) {
      return base::Errorf("create offer in state {}", ToString(signaling_));
    }
    auto text = BuildOffer();
    if (!text.ok()) return text.error();
    return SessionDescription{SdpType::kOffer, *text};
  });
}

// Unlike BuildAnswer this locks mu_ only for short reads, because negotiated_before takes the
// mutex itself for each stopped transceiver.
base::Result<std::string> PeerConnection::BuildOffer() {
  sdp::SessionDescription offer;
  offer.origin.session_id = (static_cast<uint64_t>(base::RandomUint32()) << 31) | base::RandomUint32();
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
    // mids_ decides the order of the m-lines. Lines from the peer's offer come first and later
    // ones are appended, so a line keeps its place from one negotiation to the next.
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
    if (!tr->codecs_->empty()) {
      codecs = tr->codecs_->codecs();
    } else {
      for (const auto& c : engine_->Codecs(kind)) codecs.push_back(ToSdpCodec(c));
    }
    if (tr->Stopped()) {
      // SDP does not let an m-line disappear once it was negotiated, since lines are matched by
      // position. A stopped transceiver known to either side is therefore offered with port 0.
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
    const auto senders = tr->Senders();
    auto sender = senders.empty() ? nullptr : senders.front();
    auto track = sender ? sender->Track() : nullptr;
    // A transceiver added by the application offers the direction it was created with. One that
    // came from the peer's offer has no desired_ and offers sendrecv with a track, recvonly
    // without.
    const TransceiverDirection dir = tr->desired_ ? *tr->desired_ : FromFlags(track != nullptr, true);
    add_transport(m, mid);
    m.AddAttribute(ToSdp(dir));
    m.AddAttribute(sdp::Attribute{"rtcp-mux", std::nullopt});
    m.AddAttribute(sdp::Attribute{"rtcp-rsize", std::nullopt});
    // Must come before AnnounceSender, which looks at the codecs on the m-line to decide whether
    // to announce the RTX SSRC.
    for (const auto& c : codecs) m.AddCodec(c);
    for (const auto& e : engine_->HeaderExtensions()) {
      if (e.Kind != kind || !e.Allows(ToSdp(dir))) continue;
      m.AddAttribute(sdp::Extmap{ExtensionIdFor(e.URI), std::nullopt, e.URI, ""});
    }
    if (sender && sdp::Sends(ToSdp(dir))) {
      // An m-line that sends is announced even without a track, with "-" for no stream and an ID
      // made from id_ and the mid. The SSRCs belong to the sender, so a track set later by
      // ReplaceTrack is sent under those already announced.
      const std::string stream = track && !track->StreamID().empty() ? track->StreamID() : "-";
      const std::string id = track ? track->ID() : id_ + "-" + mid;
      if (senders.size() > 1) {
        AnnounceEncodings(m, senders, stream, id);
      } else {
        AnnounceSender(m, sender->ssrc_, sender->rtx_ssrc_, stream, id, id_);
      }
    }
    bundle.push_back(mid);
    offer.media.push_back(std::move(m));
  }
  if (offer.media.empty()) return base::Error::New("create offer: no transceiver and no data channel");
  // Candidates gathered so far on the first bundled m-line.
  for (auto& m : offer.media) {
    // Rejected m-lines have no transport, so the candidates go on the first line with a port. The
    // end marker is written only when gathering is complete; before that the peer must expect more
    // candidates.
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

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lock(mu_);
  if (!local_) return std::nullopt;
  // Works on a copy, so local_ keeps the description as it was set. Each call writes the
  // candidates known at that moment, and a later call can therefore return more of them than an
  // earlier one.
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
  // Returns the text as the peer sent it, with all its codecs, although remote_ has lost them once
  // the exchange is complete.
  return SessionDescription{remote_type_, *remote_text_};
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
      // A candidate belongs to the credentials of a remote description, so one that arrives
      // earlier is refused and not stored; the caller has to hold it back. The lock is released
      // before the ICE transport is called.
      if (!remote_) return base::Error::New("add ice candidate: no remote description");
    }
    return ice_->AddRemoteCandidate(init);
  });
}

// The asynchronous forms run the blocking ones on the owner loop, where they
// do not wait.

void PeerConnection::SetRemoteDescriptionAsync(SessionDescription description, ErrorHandler done) {
  // The description is moved into the closure, because the caller's object may be gone by the time
  // the loop runs it. Once on the loop, the blocking form makes the same checks as a direct call,
  // and its result goes to done.
  RunAsync<base::Error>(std::move(done), [description = std::move(description)](PeerConnection& pc) {
    return pc.SetRemoteDescription(description);
  });
}

void PeerConnection::SetLocalDescriptionAsync(SessionDescription description, ErrorHandler done) {
  RunAsync<base::Error>(std::move(done), [description = std::move(description)](PeerConnection& pc) {
    return pc.SetLocalDescription(description);
  });
}

void PeerConnection::CreateOfferAsync(ResultHandler<SessionDescription> done) {
  RunAsync<base::Result<SessionDescription>>(std::move(done), [](PeerConnection& pc) { return pc.CreateOffer(); });
}

void PeerConnection::CreateAnswerAsync(ResultHandler<SessionDescription> done) {
  RunAsync<base::Result<SessionDescription>>(std::move(done), [](PeerConnection& pc) { return pc.CreateAnswer(); });
}

void PeerConnection::AddIceCandidateAsync(ice::CandidateInit init, ErrorHandler done) {
  RunAsync<base::Error>(std::move(done),
                        [init = std::move(init)](PeerConnection& pc) { return pc.AddIceCandidate(init); });
}

}  // namespace webrtc
