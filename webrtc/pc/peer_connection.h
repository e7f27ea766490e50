#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "interceptor/interceptor.h"
#include "pkg/base/atomic_shared_ptr.h"
#include "pkg/base/result.h"
#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/ice/ice_transport.h"
#include "loop/media_loop.h"
#include "webrtc/pc/completion.h"
#include "webrtc/pc/media_engine.h"
#include "webrtc/pc/setting_engine.h"
#include "rtp/buffer.h"
#include "rtp/rtcp.h"
#include "rtp/rtp_packet.h"
#include "rtp/stored_packet.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sdp/session_description.h"
#include "webrtc/srtp/srtp_session.h"

namespace webrtc {

class PeerConnection;
class RtpSender;

// Returned by operations on a closed connection.
extern const base::Error ErrConnectionClosed;
// Returned by a blocking control call made on a media loop that does not own
// the connection: waiting there would stall that loop's connections, and two
// loops calling into each other would wait forever. Such callers use the
// asynchronous form.
extern const base::Error ErrBlockingCallOnLoop;

// A rollback (its sdp empty) undoes a local or remote offer not yet answered.
enum class SdpType { kOffer, kPranswer, kAnswer, kRollback };
std::string_view ToString(SdpType type);
struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
std::string_view ToString(PeerConnectionState state);

// Offer/answer progress: an offer set on one side waits in have-local-offer or
// have-remote-offer until its answer (or a rollback) returns to stable.
enum class SignalingState { kStable, kHaveLocalOffer, kHaveRemoteOffer, kClosed };
std::string_view ToString(SignalingState state);

using ice::IceConnectionState;
using ice::IceGatheringState;

// A track the peer sends us: one SSRC of one m-line (one RID of a simulcast
// m-line). Its packets are pushed to the handler on the connection's loop.
class TrackRemote {
 public:
  // The packet's header is parsed; its payload points into a pooled buffer
  // that the packet keeps alive, so a handler may keep the packet.
  using PacketHandler = std::function<void(rtp::Packet& packet, interceptor::Attributes& attributes)>;

  MediaKind Kind() const { return kind_; }
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  const std::string& RID() const { return rid_; }
  const std::string& Mid() const { return mid_; }
  uint32_t SSRC() const { return ssrc_; }
  // 0 without an RTX stream seen or announced.
  uint32_t RtxSSRC() const { return rtx_ssrc_.load(std::memory_order_relaxed); }
  // Unset until the first packet; 0 is a valid payload type.
  std::optional<uint8_t> PayloadType() const;
  // The negotiated codec of the last packet's payload type.
  RTPCodecParameters Codec() const;

  // Set on the loop (in OnTrack) or before packets flow.
  void OnPacket(PacketHandler handler) { handler_ = std::move(handler); }
  // Runs once when the track ends (its m-line stopped, or the connection closed).
  void OnEnded(std::function<void()> handler) { on_ended_ = std::move(handler); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Packets delivered to the handler.
  uint64_t packets_received() const { return packets_received_.load(std::memory_order_relaxed); }

 private:
  friend class PeerConnection;
  friend class Transceiver;
  TrackRemote(MediaKind kind, std::string mid, std::string rid, uint32_t ssrc)
      : kind_(kind), mid_(std::move(mid)), rid_(std::move(rid)), ssrc_(ssrc) {}
  void ResolveCodec(uint8_t payload_type, const sdp::CodecMap& codecs);
  void End();

  const MediaKind kind_;
  const std::string mid_;
  const std::string rid_;
  const uint32_t ssrc_;
  std::string id_;
  std::string stream_id_;
  std::atomic<uint32_t> rtx_ssrc_{0};
  // Loop-written, read by any thread under mu_.
  mutable std::mutex mu_;
  std::optional<uint8_t> payload_type_;
  RTPCodecParameters codec_;
  PacketHandler handler_;
  std::function<void()> on_ended_;
  std::shared_ptr<interceptor::RTPReader> reader_;
  interceptor::StreamInfo info_;
  // The chain that bound the reader: the stream is unbound from it when the
  // track ends.
  std::shared_ptr<interceptor::Interceptor> chain_;
  // Loop only: the size of the packet being read, for the stack's own reader
  // below the chain (the buffer it reads into is larger).
  size_t read_size_ = 0;
  std::atomic<bool> ended_{false};
  std::atomic<uint64_t> packets_received_{0};
};

// A local track fed with ready RTP packets. Write never blocks, locks or
// allocates: a write goes once to each loop that has senders of the track,
// through the one bounded queue from the writer's loop to that loop (see
// RtpSender), and that loop hands it to each of its senders in turn.
class TrackLocalStaticRTP : public std::enable_shared_from_this<TrackLocalStaticRTP> {
 public:
  MediaKind Kind() const { return kind_; }
  const std::string& ID() const { return id_; }
  const std::string& StreamID() const { return stream_id_; }
  const RTPCodecCapability& Codec() const { return capability_; }

  // Stamps each bound sender's SSRC and negotiated payload type on its own copy
  // of the header. Never fails: a track without senders drops the packet
  // silently, as a muted track does; each sender counts its own drops.
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload);
  // A forwarded packet: each sender keeps a reference to its pooled buffer
  // (retransmission history, the queue to another loop) instead of a copy of
  // the payload; the buffer must not change afterwards.
  base::Error WriteRTP(const rtp::Packet& packet);
  // The same with the packet's own header: the payload lies in `shared`.
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload, const rtp::BufferRef& shared);
  // Parses a marshalled packet first; fails only when it does not parse.
  base::Error Write(std::span<const uint8_t> datagram);

 private:
  friend base::Result<std::shared_ptr<TrackLocalStaticRTP>> NewTrackLocalStaticRTP(RTPCodecCapability, std::string,
                                                                                   std::string);
  friend class RtpSender;
  friend class PeerConnection;

  // A bound sender as writes see it: its codec for this track when the
  // snapshot was published, so that a packet written before a replacement
  // keeps that codec's payload type wherever it is queued.
  struct SenderSlot {
    std::weak_ptr<RtpSender> weak;  // locked only on the sender's loop
    RtpSender* sender = nullptr;    // identity for unbinding; never used unlocked
    uint8_t payload_type = 0;
    bool has_codec = false;  // without one the sender drops (not negotiated yet)
  };
  // The senders of one loop: a run of the snapshot's slots.
  struct SenderGroup {
    loop::MediaLoop* loop = nullptr;
    std::span<const SenderSlot> senders;
  };
  // Immutable once published: slots grouped by loop in one array. The first
  // group (most tracks have senders on one loop only) sits in the object
  // itself, beside the reference count that a write takes, so that a write
  // touches the track and this one line of the snapshot.
  struct Snapshot {
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;  // the groups point into slots
    Snapshot& operator=(const Snapshot&) = delete;
    size_t group_count() const { return first.loop == nullptr ? 0 : 1 + more.size(); }
    const SenderGroup& group(size_t i) const { return i == 0 ? first : more[i - 1]; }
    SenderGroup first;
    std::vector<SenderGroup> more;
    std::vector<SenderSlot> slots;
  };
  // One written packet on its way to every sender of one group on another
  // loop: the header's bytes, the payload by reference (a pooled copy only
  // when the writer gave no buffer), and the group's senders, whose snapshot
  // the entry keeps alive.
  struct GroupPacket {
    std::shared_ptr<const Snapshot> snapshot;
    std::span<const SenderSlot> senders;
    rtp::CompactHeader header;
    rtp::PayloadRef payload;
  };

  base::Error WriteShared(const rtp::Header& header, std::span<const uint8_t> payload, const rtp::BufferRef* shared);
  TrackLocalStaticRTP(MediaKind kind, RTPCodecCapability capability, std::string id, std::string stream_id);
  // Called under the sender's mu_ (the lock order is the sender's mu_, then
  // this track's): adds the sender or updates what it sends this track with.
  void Publish(RtpSender& sender, uint8_t payload_type, bool has_codec);
  void Unbind(const RtpSender* sender);
  // Under mu_: the current senders with their loops, for an edit before Store.
  std::vector<std::pair<loop::MediaLoop*, SenderSlot>> Slots() const;
  // Under mu_: replaces the snapshot by these slots, grouped by loop.
  void Store(std::vector<std::pair<loop::MediaLoop*, SenderSlot>> slots);
  // On the group's loop: each sender that still exists writes the packet.
  static void WriteGroup(std::span<const SenderSlot> senders, const rtp::Header& header,
                         std::span<const uint8_t> payload, const rtp::BufferRef* shared);
  static void DeliverGroup(GroupPacket& packet);
  // Off the group's loop, for a packet that never reaches it.
  static void CountGroupDrop(std::span<const SenderSlot> senders, bool queue_full);

  const MediaKind kind_;
  const RTPCodecCapability capability_;
  const std::string id_;
  const std::string stream_id_;
  // Copy-on-write snapshot of the senders: binds, unbinds and codec changes
  // (serialised by mu_) publish a new one; a write loads the current one
  // without a lock.
  std::mutex mu_;
  base::AtomicSharedPtr<const Snapshot> snapshot_;
};

base::Result<std::shared_ptr<TrackLocalStaticRTP>> NewTrackLocalStaticRTP(RTPCodecCapability capability,
                                                                          std::string track_id, std::string stream_id);

struct RTPEncodingParameters {
  std::string RID;
  uint32_t SSRC = 0;
  uint32_t RtxSSRC = 0;  // 0 without RTX
  uint8_t PayloadType = 0;
};

struct RTPParameters {
  std::vector<RTPEncodingParameters> Encodings;
  std::vector<RTPCodecParameters> Codecs;
};

struct SenderStats {
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;
  // Every packet not sent: the queue to the sender's loop full, not negotiated
  // yet, too large, or SRTP/ICE refused it.
  uint64_t packets_dropped = 0;
  // Of those, the packets written on another loop (or off any loop) that found
  // the queue from there to the sender's loop full: that loop was too busy to
  // drain what the writer's loop sent it in time. Shared by every sender of
  // the two loops, the queue holds RtpSender::kLoopQueueCapacity packets (for
  // forwarded video, the forwarder's own queue between the two loops).
  uint64_t dropped_queue_full = 0;
};

// RtpSender sends one local track on one m-line with its own SSRC (and RTX SSRC
// where RTX is negotiated). A simulcast m-line has one sender per encoding,
// each named by its RID.
class RtpSender : public std::enable_shared_from_this<RtpSender> {
 public:
  using RtcpHandler = std::function<void(std::span<const rtp::rtcp::Packet> packets)>;

  ~RtpSender();
  RTPParameters GetParameters() const;
  std::shared_ptr<TrackLocalStaticRTP> Track() const;
  // Changes with every ReplaceTrack (any thread, no lock): a writer that keeps
  // the track it got from Track() asks again only when this moved.
  uint64_t TrackVersion() const { return track_version_.load(std::memory_order_acquire); }
  // Swaps the track without renegotiation; an empty pointer stops sending.
  // Posts to the loop and returns; the kind must match. Packets the old track
  // wrote before the swap may still arrive, with its codec's payload type;
  // later ones never reach this sender.
  base::Error ReplaceTrack(std::shared_ptr<TrackLocalStaticRTP> track);
  // RTCP about this sender's SSRCs (PLI, NACK, receiver reports), on the loop.
  void OnRTCP(RtcpHandler handler);
  SenderStats Stats() const;
  MediaKind Kind() const { return kind_; }
  // The loop that owns the sender (its connection's).
  loop::MediaLoop& Loop() const { return loop_; }
  // Counts one packet meant for this sender that never reached its loop
  // (queue_full: the queue to that loop was full). Any thread.
  void CountDropped(bool queue_full);

 private:
  friend class PeerConnection;
  friend class TrackLocalStaticRTP;
  RtpSender(std::weak_ptr<PeerConnection> pc, loop::MediaLoop& loop, MediaKind kind, uint32_t ssrc,
            uint32_t rtx_ssrc, std::string rid);
  // The sender and its reference count in one block: a write locks the
  // sender's weak reference and then reads the sender, one miss after the
  // other otherwise. A RID makes it one encoding of a simulcast m-line.
  static std::shared_ptr<RtpSender> Make(std::weak_ptr<PeerConnection> pc, loop::MediaLoop& loop, MediaKind kind,
                                         std::string rid = {});
  // Loop only: the mid and RID elements of a simulcast encoding's packets,
  // by which the peer finds a stream that no a=ssrc line names.
  void TagEncoding(rtp::Header& header) const;
  // Loop only; payload_type is that of the track that wrote the packet, as
  // its snapshot had it. shared, when set, is the pooled buffer that holds
  // the payload.
  void WriteOnLoop(rtp::Header& header, std::span<const uint8_t> payload, uint8_t payload_type,
                   const rtp::BufferRef* shared = nullptr);
  // Under mu_: the negotiated codec that carries the current track, published
  // to that track's snapshot.
  void SelectCodec();
  // Loop only: the RTCP handler as the loop holds it, refreshed under mu_
  // only after OnRTCP changed it, so that a compound takes no lock. Null
  // while none is set.
  const RtcpHandler* LoopRtcpHandler();

 public:
  // Room of the queue from one loop to another, in written packets (each
  // carries one packet to every sender of its track on the target loop):
  // enough that a target loop kept off its core for a while (a loaded
  // machine) does not lose packets. Its memory is taken as traffic first
  // fills it.
  static constexpr size_t kLoopQueueCapacity = 8192;

 private:
  // What the loop's walk over a track's senders reads and writes per packet,
  // together at the front of the object, right after its reference count
  // (see Make).
  loop::MediaLoop& loop_;
  const uint32_t ssrc_;
  // Loop only: the payload type the chain's stream is bound for, valid while
  // writer_ is set (the same as info_.PayloadType).
  uint8_t writer_payload_type_ = 0;
  // Loop only, set by negotiation for a simulcast encoding (0 otherwise): the
  // header extension IDs its packets carry its mid and RID under, and the
  // one its repairs carry the RID under instead. They fill the padding
  // before writer_, so a plain sender pays one test of a byte it reads anyway.
  uint8_t mid_ext_id_ = 0;
  uint8_t rid_ext_id_ = 0;
  uint8_t rrid_ext_id_ = 0;
  // Loop only: the chain's writer for this stream, bound for the payload type
  // in info_ while there is a track to send.
  std::shared_ptr<interceptor::RTPWriter> writer_;
  std::atomic<uint64_t> packets_sent_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> packets_dropped_{0};
  std::atomic<uint64_t> dropped_queue_full_{0};  // rare: last of the hot ones

  std::weak_ptr<PeerConnection> pc_;
  const MediaKind kind_;
  const uint32_t rtx_ssrc_;
  // Empty for the sender of a plain m-line.
  const std::string rid_;
  // Loop only: the mid as the packets carry it (mid_ is read under mu_).
  std::string tag_mid_;
  // Guards track_, the negotiated state and the handler; taken before the
  // track's own lock.
  mutable std::mutex mu_;
  std::shared_ptr<TrackLocalStaticRTP> track_;
  // The m-line's negotiated codecs (the transceiver's, shared) and extensions,
  // and the codec of track_.
  std::shared_ptr<const sdp::CodecMap> codecs_ = std::make_shared<const sdp::CodecMap>();
  std::vector<interceptor::RTPHeaderExtension> extensions_;
  std::optional<RTPCodecParameters> codec_;
  std::optional<uint8_t> rtx_payload_type_;
  std::string mid_;
  std::shared_ptr<RtcpHandler> rtcp_handler_;
  std::atomic<uint64_t> rtcp_handler_version_{0};  // bumped under mu_ with rtcp_handler_
  // Loop only: LoopRtcpHandler's copy and the version it was taken at.
  std::shared_ptr<RtcpHandler> loop_rtcp_handler_;
  uint64_t loop_rtcp_handler_version_ = 0;
  std::atomic<uint64_t> track_version_{0};  // bumped under mu_ with track_
  interceptor::StreamInfo info_;  // loop only: the chain's stream while writer_ is set
};

// RtpReceiver receives the tracks of one m-line (several with simulcast).
class RtpReceiver {
 public:
  using RtcpHandler = std::function<void(std::span<const rtp::rtcp::Packet> packets)>;
  // Tracks known so far (any thread): those of the SSRCs the remote description
  // announces (a=ssrc, with the RTX SSRC of their FID group) from the moment it
  // is applied, the others from their first packet.
  std::vector<std::shared_ptr<TrackRemote>> Tracks() const;
  std::shared_ptr<TrackRemote> Track() const;
  // The negotiated codecs of the m-line (known from the remote offer on, or
  // from the answer to ours), in the offer's order with RTX after the codec it
  // repairs; one encoding per track.
  RTPParameters GetParameters() const;
  // RTCP from the peer about this receiver's SSRCs (sender reports), on the loop.
  void OnRTCP(RtcpHandler handler);
  // RTCP about the SSRCs of one simulcast RID only (its RTX stream included);
  // one handler per RID, a later one replaces it.
  void OnRTCPForRID(std::string rid, RtcpHandler handler);

 private:
  friend class PeerConnection;
  friend class Transceiver;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<TrackRemote>> tracks_;
  std::shared_ptr<RtcpHandler> rtcp_handler_;
  using RidHandlers = std::vector<std::pair<std::string, std::shared_ptr<RtcpHandler>>>;
  std::shared_ptr<const RidHandlers> rid_handlers_ = std::make_shared<const RidHandlers>();
  std::vector<RTPCodecParameters> codecs_;
};

enum class TransceiverDirection { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view ToString(TransceiverDirection direction);

struct RTPTransceiverInit {
  // Constructors rather than an aggregate, so that {direction} alone names
  // every field it means to.
  RTPTransceiverInit() = default;
  RTPTransceiverInit(TransceiverDirection direction, std::vector<RTPEncodingParameters> send_encodings = {})
      : Direction(direction), SendEncodings(std::move(send_encodings)) {}

  TransceiverDirection Direction = TransceiverDirection::kSendRecv;
  // More than one makes a simulcast m-line: one sender per encoding, each
  // with its own SSRC and its RID (the only field read; RIDs unique, of
  // letters, digits, '-' and '_'). The offer then names the encodings by RID
  // only (a=rid, a=simulcast, no a=ssrc), and every packet carries the mid
  // and RID header extensions, which the media engine must have
  // (RegisterSimulcastExtensions). None or one: a plain m-line.
  std::vector<RTPEncodingParameters> SendEncodings;
};

class Transceiver {
 public:
  const std::string& Mid() const { return mid_; }
  MediaKind Kind() const { return kind_; }
  TransceiverDirection Direction() const;
  // The first sender; of a simulcast m-line, that of the first encoding.
  std::shared_ptr<RtpSender> Sender() const;
  // Every sender, one per encoding in the order given; the first carries the
  // track the transceiver was made with, the others are given theirs by
  // ReplaceTrack. Empty while nothing sends.
  std::vector<std::shared_ptr<RtpSender>> Senders() const;
  std::shared_ptr<RtpReceiver> Receiver() const { return receiver_; }
  bool Stopped() const { return stopped_.load(); }
  // Stops sending and receiving on this m-line; the next answer rejects it.
  void Stop();

 private:
  friend class PeerConnection;
  Transceiver(std::string mid, MediaKind kind) : mid_(std::move(mid)), kind_(kind) {}
  // Loop only: the negotiated codecs, also published to the receiver.
  void SetCodecs(sdp::CodecMap codecs);
  void SetCodecs(std::shared_ptr<const sdp::CodecMap> codecs);
  const std::string mid_;
  const MediaKind kind_;
  mutable std::mutex mu_;
  TransceiverDirection direction_ = TransceiverDirection::kRecvOnly;
  // What our offers ask for; set for transceivers we add ourselves.
  std::optional<TransceiverDirection> desired_;
  // One per encoding; more than one only on a simulcast m-line.
  std::vector<std::shared_ptr<RtpSender>> senders_;
  std::shared_ptr<RtpReceiver> receiver_ = std::make_shared<RtpReceiver>();
  std::atomic<bool> stopped_{false};
  // Negotiated state, loop only. offered_ is the peer's direction (of its
  // offer or answer).
  sdp::Direction offered_ = sdp::Direction::kInactive;
  // Never null. Shared with the sender, the rollback checkpoint and, for a
  // local answer, the description it came from: it is replaced, never changed.
  std::shared_ptr<const sdp::CodecMap> codecs_ = std::make_shared<const sdp::CodecMap>();
  std::vector<interceptor::RTPHeaderExtension> extensions_;
  std::vector<std::string> rids_;
};

enum class ICETransportPolicy { kAll, kRelay };

struct Configuration {
  std::vector<ice::IceServer> ICEServers;
  // kRelay gathers and uses relayed candidates only.
  webrtc::ICETransportPolicy ICETransportPolicy = webrtc::ICETransportPolicy::kAll;
};

using DataChannelInit = sctp::DataChannelInit;
using DataChannel = sctp::DataChannel;

// The transport statistics of a connection.
struct StatsReport {
  struct Candidate {
    std::string ID;
    std::string Type;
    std::string IP;
    uint16_t Port = 0;
  };
  struct CandidatePair {
    std::string State;
    std::string LocalCandidateID;
    std::string RemoteCandidateID;
  };
  // Under the ID "iceTransport".
  struct Transport {
    std::string ID = "iceTransport";
    uint64_t BytesSent = 0;
    uint64_t BytesReceived = 0;
    uint64_t PacketsSent = 0;
    uint64_t PacketsReceived = 0;
    // Remote candidates with a multicast-DNS name, which are not resolved.
    uint64_t RemoteMdnsCandidatesIgnored = 0;
    // The negotiated SRTP profile by its registry name ("SRTP_AEAD_AES_128_GCM"),
    // empty before DTLS has connected.
    std::string SRTPCipher;
  };
  Transport transport;
  std::vector<CandidatePair> pairs;
  std::vector<Candidate> local_candidates;
  std::vector<Candidate> remote_candidates;
};

// Packets from the peer that were dropped, by cause.
struct DropStats {
  uint64_t not_ready = 0;      // media before SRTP keys
  uint64_t srtp_failed = 0;    // unprotect refused (replay, tag, malformed)
  uint64_t malformed = 0;      // RTP/RTCP that does not parse
  uint64_t unroutable = 0;     // no m-line takes the SSRC, mid or rid
  uint64_t unknown_class = 0;  // neither DTLS nor SRTP/SRTCP
  uint64_t chain_errors = 0;   // an interceptor refused the packet
  uint64_t srtp_replayed = 0;  // of srtp_failed: index seen already or older than the window
  uint64_t srtcp_failed = 0;   // of srtp_failed: RTCP
};

// API builds peer connections from one media engine, interceptor registry and
// settings, which it shares between them.
class API {
 public:
  API(std::shared_ptr<const MediaEngine> engine, std::shared_ptr<const interceptor::Registry> registry,
      SettingEngine settings)
      : engine_(std::move(engine)), registry_(std::move(registry)), settings_(std::move(settings)) {}
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(loop::MediaLoop& loop,
                                                                  const Configuration& config) const;

 private:
  std::shared_ptr<const MediaEngine> engine_;
  std::shared_ptr<const interceptor::Registry> registry_;
  SettingEngine settings_;
};

// PeerConnection is one WebRTC connection owned by one media loop: ICE, DTLS,
// SRTP, SCTP and the interceptor chain all run there.
//
// Control calls (descriptions, candidates, transceivers, tracks, data
// channels) come in two forms. The blocking form runs at once on the owner
// loop; from a thread that is no media loop (gRPC, session strands) it runs
// there and waits for it; from another media loop it does nothing and returns
// ErrBlockingCallOnLoop, since no loop may wait for another. The asynchronous
// form (...Async) posts the call to the owner loop and returns at once; its
// handler runs once, with the call's result, on the calling loop when the
// caller is a media loop (the owner included), else on the owner loop, and
// gets ErrConnectionClosed when the connection closed before the call ran.
// Asynchronous calls made from one thread run in the order they were made.
// Writes (RTP, RTCP, data-channel sends), ReplaceTrack, AddTrackToTransceiver,
// GetStats and Close never wait. Callbacks run on the owner loop; set them
// before the remote description.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // An offer or an answer to our offer; a rollback undoes an unanswered remote
  // offer. A description that cannot be applied changes nothing: the
  // connection stays as it was before the call.
  base::Error SetRemoteDescription(const SessionDescription& description);
  // Every transceiver and the data channels, with every codec and header
  // extension of the engine for each kind.
  base::Result<SessionDescription> CreateOffer();
  base::Result<SessionDescription> CreateAnswer();
  // Our offer (ICE then controls and gathers), our answer, or a rollback of an
  // unanswered local offer.
  base::Error SetLocalDescription(const SessionDescription& description);

  using ErrorHandler = Completion<base::Error>::Handler;
  template <typename T>
  using ResultHandler = typename Completion<base::Result<T>>::Handler;
  // The asynchronous forms of the calls above and below.
  void SetRemoteDescriptionAsync(SessionDescription description, ErrorHandler done);
  void SetLocalDescriptionAsync(SessionDescription description, ErrorHandler done);
  void CreateOfferAsync(ResultHandler<SessionDescription> done);
  void CreateAnswerAsync(ResultHandler<SessionDescription> done);
  void AddIceCandidateAsync(ice::CandidateInit init, ErrorHandler done);
  void AddTransceiverFromKindAsync(MediaKind kind, RTPTransceiverInit init,
                                   ResultHandler<std::shared_ptr<Transceiver>> done);
  void AddTransceiverFromTrackAsync(std::shared_ptr<TrackLocalStaticRTP> track, RTPTransceiverInit init,
                                    ResultHandler<std::shared_ptr<Transceiver>> done);
  void AddTrackAsync(std::shared_ptr<TrackLocalStaticRTP> track, ResultHandler<std::shared_ptr<RtpSender>> done);
  void CreateDataChannelAsync(std::string label, DataChannelInit init,
                              ResultHandler<std::shared_ptr<DataChannel>> done);

  SignalingState GetSignalingState() const;
  // The local description with every candidate gathered so far.
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // A trickled candidate as JSON ({"candidate","sdpMid",...}); an empty
  // candidate ends the peer's candidates.
  base::Error AddIceCandidate(std::string_view candidate_init_json);
  base::Error AddIceCandidate(const ice::CandidateInit& init);
  // Fires once when gathering ends; may be taken before SetLocalDescription.
  void OnGatheringComplete(std::function<void()> handler);

  void OnICEConnectionStateChange(std::function<void(IceConnectionState)> handler);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> handler);
  void OnICECandidate(std::function<void(const ice::CandidateInit&)> handler);
  // Once per track, with its first packet: its payload type and codec are
  // resolved by then.
  void OnTrack(std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> handler);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> handler);

  // New m-lines for the next offer, with mids "0", "1", ... in order of
  // creation. A sending direction makes the sender at once; from a track it
  // carries that track.
  base::Result<std::shared_ptr<Transceiver>> AddTransceiverFromKind(MediaKind kind,
                                                                    const RTPTransceiverInit& init = {});
  base::Result<std::shared_ptr<Transceiver>> AddTransceiverFromTrack(std::shared_ptr<TrackLocalStaticRTP> track,
                                                                     const RTPTransceiverInit& init = {});

  // Attaches a track to the first transceiver of its kind that has no sender
  // and whose peer may receive, else to a new send-receive transceiver for the
  // next offer; fails while a remote offer waits for our answer, which cannot
  // add m-lines.
  base::Result<std::shared_ptr<RtpSender>> AddTrack(std::shared_ptr<TrackLocalStaticRTP> track);
  // Attaches a track to the given transceiver: replaces its sender's track, or
  // creates a sender and marks the connection as needing negotiation.
  base::Result<std::shared_ptr<RtpSender>> AddTrackToTransceiver(std::shared_ptr<TrackLocalStaticRTP> track,
                                                                 const std::shared_ptr<Transceiver>& transceiver);
  std::vector<std::shared_ptr<Transceiver>> GetTransceivers() const;
  bool NeedsNegotiation() const { return needs_negotiation_.load(); }

  // Sends one RTCP compound through the interceptor chain and returns the
  // write's error. Off the loop it posts and never waits: it returns what is
  // known at once (closed, not connected, a compound that does not marshal or
  // fit), and a write that fails later is counted in RTCPWriteErrors.
  base::Error WriteRTCP(std::vector<rtp::rtcp::Packet> packets);
  uint64_t RTCPWriteErrors() const { return rtcp_write_errors_.load(std::memory_order_relaxed); }

  // Outside a pending remote offer, the first channel adds the data m-line to
  // our next offer; an in-band channel's stream follows the DTLS role that the
  // answer settles (even for the client, odd for the server).
  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, const DataChannelInit& init = {});

  StatsReport GetStats() const;
  DropStats Drops() const;
  // Tests and fuzzing only: one RTP or RTCP datagram as SRTP hands it on once
  // unprotected, through the demux, the routing and the chain to the tracks.
  // Waits for the loop; from another media loop it does nothing.
  void ReceiveUnprotectedForTesting(std::span<const uint8_t> datagram);
  IceConnectionState ICEConnectionState() const { return ice_state_.load(); }
  PeerConnectionState ConnectionState() const { return pc_state_.load(); }
  const std::string& ID() const { return id_; }
  // The loop that owns the connection.
  loop::MediaLoop& Loop() const { return loop_; }

  // Ends the connection once without a graceful close of the data channels.
  // Any thread; never blocks; the transports are torn down on the loop.
  void Close();
  bool closed() const { return closed_.load(); }

 private:
  // The members are defined by role: creation, transports, state and close in
  // peer_connection.cpp; descriptions and candidates in
  // peer_connection_negotiation.cpp; transceivers, senders, tracks and data
  // channels in peer_connection_media.cpp; receive demux, routing and the
  // RTP/RTCP writes in peer_connection_data_path.cpp.
  friend class API;
  friend class RtpSender;
  friend class TrackLocalStaticRTP;
  struct RemoteStream;

  PeerConnection(loop::MediaLoop& loop, std::shared_ptr<const MediaEngine> engine, SettingEngine settings,
                 std::shared_ptr<interceptor::Interceptor> chain, std::string id);
  base::Error Init(const Configuration& config);
  // Runs f on the owner loop and waits for it (the blocking form).
  template <typename F>
  auto RunOnLoop(F&& f) -> decltype(f());
  // Posts f(*this) to the owner loop and completes done with its result.
  template <typename R, typename F>
  void RunAsync(typename Completion<R>::Handler done, F f);

  struct Checkpoint;
  struct SctpLink;

  // Loop only.
  // A description, once applied, is shared (never changed) by the
  // connection and the checkpoint that may restore it.
  base::Error ApplyRemoteOffer(std::shared_ptr<const sdp::SessionDescription> offer, std::string text);
  base::Error ApplyRemoteAnswer(std::shared_ptr<const sdp::SessionDescription> answer, std::string text);
  base::Error ApplyLocalAnswer(std::shared_ptr<const sdp::SessionDescription> answer);
  base::Error ApplyLocalOffer(std::shared_ptr<const sdp::SessionDescription> offer);
  base::Error Rollback(bool local);
  base::Result<std::string> BuildAnswer();
  base::Result<std::string> BuildOffer();
  // Make the transport unless it exists.
  base::Error EnsureDtls(dtls::Role role, const dtls::Fingerprint& fingerprint);
  base::Error EnsureSctp(dtls::Role role, uint16_t remote_port, size_t max_message_size);
  std::string NextMid();
  std::unique_ptr<Checkpoint> Snapshot() const;
  void Restore(const Checkpoint& checkpoint);
  void TakeExtensionIds(const sdp::MediaDescription& m);
  // Tracks for the SSRCs a remote m-line announces, before their first packet.
  void AnnounceRemoteTracks(Transceiver& transceiver, const sdp::MediaDescription& m);
  uint8_t ExtensionIdFor(const std::string& uri);
  base::Result<std::shared_ptr<Transceiver>> AddTransceiver(MediaKind kind, std::shared_ptr<TrackLocalStaticRTP> track,
                                                            const RTPTransceiverInit& init);
  base::Error StartTransports();
  void OnIceState(IceConnectionState state);
  void OnDtlsState(dtls::DtlsState state, const base::Error& error);
  void OnDatagram(const uint8_t* data, size_t size);
  void ReceiveMedia(std::span<const uint8_t> datagram, bool unprotect);
  void HandleRtp(rtp::BufferRef buffer, size_t offset, size_t size);
  void HandleRtcp(rtp::BufferRef buffer, size_t offset, size_t size);
  RemoteStream* RouteUnknown(const rtp::PacketView& view);
  void Deliver(RemoteStream& stream, rtp::BufferRef buffer, size_t offset, size_t size, interceptor::Attributes& attrs);
  void BindSender(Transceiver& transceiver);
  // Binds, re-binds or unbinds the sender's stream in the chain so that it
  // follows the sender's track and codec.
  void SyncSender(RtpSender& sender);
  base::Error WriteRtcpOnLoop(std::vector<rtp::rtcp::Packet>& packets);
  void SendRtp(RtpSender& sender, const rtp::Header& header, std::span<const uint8_t> payload);
  base::Result<size_t> SendRtcp(interceptor::RTCPPackets packets);
  void UpdateConnectionState();
  void TearDown();
  std::shared_ptr<Transceiver> FindTransceiver(std::string_view mid) const;

  loop::MediaLoop& loop_;
  const std::shared_ptr<const MediaEngine> engine_;
  const SettingEngine settings_;
  const std::shared_ptr<interceptor::Interceptor> chain_;
  const std::string id_;
  std::shared_ptr<const dtls::Certificate> certificate_;

  std::unique_ptr<ice::IceTransport> ice_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::unique_ptr<sctp::DtlsLink> sctp_link_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  std::unique_ptr<srtp::SrtpSession> srtp_in_;
  std::unique_ptr<srtp::SrtpSession> srtp_out_;
  std::atomic<uint16_t> srtp_profile_{0};  // the sessions' profile, for GetStats on any thread
  std::shared_ptr<interceptor::RTCPWriter> rtcp_writer_;
  std::shared_ptr<interceptor::RTCPReader> rtcp_reader_;

  // Signalling state; guarded by mu_ for readers off the loop.
  mutable std::mutex mu_;
  std::shared_ptr<const sdp::SessionDescription> remote_;
  std::shared_ptr<const std::string> remote_text_;
  std::shared_ptr<const sdp::SessionDescription> local_;
  SdpType local_type_ = SdpType::kAnswer;
  SdpType remote_type_ = SdpType::kOffer;
  SignalingState signaling_ = SignalingState::kStable;
  // What stable looked like before the pending offer, for a rollback.
  std::unique_ptr<Checkpoint> checkpoint_;
  // Every m-line's mid in description order, data included.
  std::vector<std::string> mids_;
  uint64_t next_mid_ = 0;
  // Header extension IDs we offer, by URI, kept across offers.
  std::vector<std::pair<std::string, uint8_t>> extension_ids_;
  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  std::optional<std::string> data_mid_;
  bool sctp_local_ = false;  // the data m-line is ours: made for a channel before our offer
  uint16_t remote_sctp_port_ = sctp::kDefaultSctpPort;
  size_t remote_max_message_size_ = sctp::kDefaultMaxMessageSize;
  dtls::Role dtls_role_ = dtls::Role::kServer;
  std::optional<dtls::Fingerprint> remote_fingerprint_;
  bool remote_end_of_candidates_ = false;

  // Callbacks, set before traffic; read on the loop.
  std::function<void(IceConnectionState)> on_ice_state_;
  std::function<void(PeerConnectionState)> on_state_;
  std::function<void(const ice::CandidateInit&)> on_candidate_;
  std::function<void(std::shared_ptr<TrackRemote>, std::shared_ptr<RtpReceiver>)> on_track_;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel_;

  // Receive routing, loop only: SSRC → stream. Ints, not strings, on the path.
  std::unordered_map<uint32_t, std::unique_ptr<RemoteStream>> streams_;

  // RTCP routing, loop only: a flat table, sorted by SSRC, of our senders'
  // SSRCs and the remote streams' SSRCs, each with the transceiver that owns
  // it. Rebuilt on the next compound after a bind point marks it stale, so
  // the steady state neither copies the transceiver list nor allocates.
  struct RtcpRoute {
    uint32_t ssrc = 0;
    uint32_t order = 0;  // the transceiver's place in transceivers_
    Transceiver* transceiver = nullptr;
    RtpSender* sender = nullptr;           // set when ssrc is the sender's (or its RTX)
    const RemoteStream* stream = nullptr;  // set when ssrc is a remote stream's
  };
  struct RtcpTarget {
    uint32_t order;
    const RtcpRoute* route;
  };
  void MarkRtcpRoutesStale() { rtcp_routes_stale_.store(true, std::memory_order_release); }
  void RebuildRtcpRoutes();
  // The routes of one SSRC: more than one only when a peer reuses ours.
  std::pair<std::vector<RtcpRoute>::const_iterator, std::vector<RtcpRoute>::const_iterator> RtcpRoutesFor(
      uint32_t ssrc) const;
  std::atomic<bool> rtcp_routes_stale_{true};
  // What keeps the routes' raw pointers alive until the next rebuild.
  std::vector<std::shared_ptr<Transceiver>> rtcp_route_owners_;
  std::vector<RtcpRoute> rtcp_routes_;
  std::vector<RtcpTarget> rtcp_targets_;  // per-compound scratch
  // What each compound is parsed into, loop only: it keeps the lists of
  // earlier feedback, so parsing the steady flow of it allocates nothing.
  std::vector<rtp::rtcp::Packet> rtcp_packets_;
  uint8_t mid_ext_id_ = 0;
  uint8_t rid_ext_id_ = 0;
  uint8_t rrid_ext_id_ = 0;

  std::atomic<IceConnectionState> ice_state_{IceConnectionState::kNew};
  std::atomic<PeerConnectionState> pc_state_{PeerConnectionState::kNew};
  dtls::DtlsState dtls_state_ = dtls::DtlsState::kNew;
  std::atomic<bool> needs_negotiation_{false};
  std::atomic<bool> srtp_ready_{false};
  std::atomic<uint64_t> rtcp_write_errors_{0};
  std::atomic<bool> closed_{false};
  bool transports_started_ = false;

  struct DropCounters {
    std::atomic<uint64_t> not_ready{0}, srtp_failed{0}, malformed{0}, unroutable{0}, unknown_class{0}, chain_errors{0},
        srtp_replayed{0}, srtcp_failed{0};
  };
  mutable DropCounters drops_;
  rtp::BufferPool& pool_ = rtp::BufferPool::Default();
};

}  // namespace webrtc
