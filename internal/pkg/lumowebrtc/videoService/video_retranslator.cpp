/*
 * Receives the RTP packets of one video source, up to one live track per encoding, and copies them
 * out to the attached senders. A packet passes Track::OnPacket, which drops duplicates and late
 * repairs, then a jitter buffer whose sink is forward(); that writes to senders of the current
 * loop directly and queues one Crossing entry per group on other loops, where deliver() finishes
 * the work. Senders are held in immutable snapshots, replaced under sendersMutex_ and read by
 * forward() without it. Keyframe requests from new senders and the ticker share one throttle in
 * WriteOnePli. Once done_ is set, packets and requests are refused.
 */
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "internal/pkg/lumowebrtc/lumotools/rtp_tools.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/tools/event_state.h"
#include "loop/loop_channel.h"
#include "pkg/utils/throttle.h"
#include "webrtc/pc/peer_connection.h"

namespace videoService {

namespace {

constexpr base::Duration kTrackerInterval = std::chrono::milliseconds(500);
// Warnings that a peer can cause with every packet leave at most this often.
constexpr base::Duration kWarnInterval = std::chrono::seconds(5);
// RidNoSimulcast plays two parts: it is the highest valid index into tracks_, hence the extra slot
// here, and in WriteOnePli it also means "all tracks".
constexpr size_t kRids = RidNoSimulcast + 1;

int64_t UnixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}

int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The size check puts a space before each entry but the first: two requests give "[PLI{sender=1
// media=10} PLI{sender=1 media=20}]", and a list without any PLI gives "[]".
std::string PliText(const std::vector<rtp::rtcp::Packet>& packets) {
  std::string out = "[";
  for (const auto& p : packets) {
    if (const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&p)) {
      if (out.size() > 1) out += " ";
      out += fmt::format("PLI{{sender={} media={}}}", pli->sender_ssrc, pli->media_ssrc);
    }
  }
  return out + "]";
}

}  // namespace

// The static is built on the first call, so these errors can be used during start-up of other
// translation units without depending on initialisation order.
const base::Error& ErrRetranslatorClosed() {
  static const base::Error e = base::Error::New("VideoRetranslator closed");
  return e;
}
const base::Error& ErrVideoDisabled() {
  static const base::Error e = base::Error::New("video disabled");
  return e;
}
const base::Error& ErrUnknownRidOrEmpty() {
  static const base::Error e = base::Error::New("unknown rid or empty tracks");
  return e;
}
const base::Error& ErrUnknownRid() {
  static const base::Error e = base::Error::New("unknown rid");
  return e;
}

// ---------------------------------------------------------------------------
// Track

VideoRetranslator::Track::Track(std::weak_ptr<VideoRetranslator> owner, base::Scheduler& scheduler, RidIndex rid,
                                const IncomingTrack& info, uint16_t ringSize)
    : owner_(std::move(owner)),
      scheduler_(scheduler),
      rid_(rid),
      ssrc_(info.ssrc),
      codec_(info.codec),
      codecKind_(svc::CodecFromMimeType(info.codec.Capability.MimeType)),
      ring_(ringSize == 0 ? 1 : ringSize) {}

VideoRetranslator::Track::~Track() {
  Stop();
  // A bitrate window may be running on the loop right now; the tracker goes
  // there to be destroyed after it.
  if (tracker_ && !scheduler_.IsCurrent()) scheduler_.Post([tracker = std::move(tracker_)] {});
}

// Runs its body once, however many of StartTrack's replacement path, the source's Stop() and the
// destructor call it. The flag goes up before the members are closed, so packets and tracker
// callbacks arriving meanwhile turn back. Both members may still be null when StartIncomingTrack
// gave up on creating the jitter buffer.
void VideoRetranslator::Track::Stop() {
  if (stopped_.exchange(true)) return;
  if (tracker_) tracker_->Stop();
  if (jitterBuffer_) jitterBuffer_->Close();
}

void VideoRetranslator::Track::OnPacket(rtp::Packet& packet, bool repaired) {
  if (stopped_.load(std::memory_order_relaxed)) return;
  // The track holds its owner weakly: the remote track's packet callback keeps the Track alive,
  // and a strong pointer here would keep the whole source alive with it.
  auto owner = owner_.lock();
  if (!owner || owner->done_.load(std::memory_order_relaxed)) return;

  const uint16_t seq = packet.header.sequence_number;
  const size_t size = ring_.size();
  Slot& slot = ring_[seq % size];
  // The timestamp is compared too, because sequence numbers wrap at 65536: the same number with
  // another timestamp is a new packet from a later round, not a duplicate.
  if (slot.used && slot.seq == seq && slot.ts == packet.header.timestamp) {
    owner->duplicates_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (repaired) {
    // A repair far from what was received lately belongs to no loss the NACK
    // generator still tracks: at most `size` behind or `size` + 1 ahead. Nor
    // can the ring tell whether a repair whose slot already holds a newer
    // number was forwarded before: that number is a whole ring ahead of it
    // (exactly `size` behind the last, or further behind after a repair moved
    // the last back), and a duplicate let through here reaches every
    // subscriber as a replay.
    const uint16_t d = static_cast<uint16_t>(lastSeq_ - seq);
    // Same numbers, repair for 488: d = 512 passes the distance test, but 488 and 1000 share slot
    // 488. If the slot holds 1000, ahead is 512, which is below 0x8000 and so means newer, and the
    // repair is dropped.
    const auto ahead = static_cast<uint16_t>(slot.seq - seq);
    const bool overwritten = slot.used && ahead != 0 && ahead < 0x8000;
    if ((size < d && d < 65535 - size) || overwritten) {
      owner->rtxDropped_.fetch_add(1, std::memory_order_relaxed);
      if (owner->readLog_.Allow()) {
        owner->logger_.Debugf("rtx packet big seqnum diff! ignore packet. seqNum={}, lastReceivedPacketSeqNum={}", seq,
                              lastSeq_);
      }
      return;
    }
    // Reached only by repairs that passed the checks above, so the generator is not told about the
    // dropped ones.
    if (owner->nackGeneratorGetter_) {
      if (auto generator = owner->nackGeneratorGetter_()) (void)generator->AddRTXPacket(packet.header.ssrc, seq);
    }
  }
  // An accepted repair sets this as well, so it can step backwards; the distance test measures
  // from the packet accepted last, not from the highest number seen.
  lastSeq_ = seq;
  slot = Slot{seq, packet.header.timestamp, true};

  lumotools::EraseRTPExtension(packet.header);
  // The packet is moved away here, so the ring slot and lastSeq_ have to be filled from it
  // beforehand. Allow() is asked only after an error, which keeps successful packets from using up
  // the log allowance.
  if (auto err = jitterBuffer_->PutPacket(std::move(packet)); err && owner->readLog_.Allow()) {
    owner->logger_.Warnf("error jBuffer.PutPacket! err={}", err);
  }
}

// ---------------------------------------------------------------------------
// VideoRetranslator

std::shared_ptr<VideoRetranslator> NewVideoRetranslator(VideoRetranslator::Params params) {
  // The object must be owned by a shared_ptr from the start: StartTrack, forward and AddSender
  // call weak_from_this() or shared_from_this(), which do not work on a plain object.
  return std::shared_ptr<VideoRetranslator>(new VideoRetranslator(std::move(params)));
}

// The writer captures the connection weakly, so a source that stores it does not prolong the
// connection's life; after the connection is gone each write returns an error instead.
VideoRetranslator::RtcpWriter PeerConnectionRtcpWriter(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  std::weak_ptr<webrtc::PeerConnection> weak = pc;
  return [weak](std::vector<rtp::rtcp::Packet> packets) -> base::Error {
    auto conn = weak.lock();
    if (!conn) return base::Error::New("peer connection closed");
    return conn->WriteRTCP(std::move(packets));
  };
}

// params.scheduler and params.config must not be null, as both are dereferenced here. Some members
// are computed from config_ and scheduler_, so those two must stay declared before them. The
// last-PLI time starts 1,000,000 ms in the past, about 17 minutes, so that the ticker does not
// take a fresh source for one that has just asked. An empty snapshot is stored at once, so
// senders_.load() is never null.
VideoRetranslator::VideoRetranslator(Params params)
    : mainSessionID_(std::move(params.mainSessionID)),
      eventID_(std::move(params.eventID)),
      transcievers_(std::move(params.transcievers)),
      rtcpWriter_(std::move(params.rtcpWriter)),
      senderSSRC_(params.senderSSRC),
      config_(std::move(params.config)),
      logger_(std::move(params.logger)),
      isContent_(params.isContent),
      evState_(std::move(params.evState)),
      nackGeneratorGetter_(std::move(params.nackGeneratorGetter)),
      scheduler_(*params.scheduler),
      receivePacketsBufferSize_(config_->lumo.receiveVideoBufferSize),
      isEnabled_(params.isEnabled),
      regulativeRTCPtimePli_(UnixMillis(scheduler_.clock()) - 1'000'000),
      senders_(std::make_shared<const Senders>(SenderList{})),
      writeLog_(scheduler_.clock(), kWarnInterval),
      readLog_(scheduler_.clock(), kWarnInterval) {}

// No lock is needed: the last owner is gone, and callbacks that hold a weak pointer can no longer
// lock it. Senders and transceivers are left as they are; detaching and stopping those is the work
// of Stop().
VideoRetranslator::~VideoRetranslator() {
  pliTicker_.Stop();
  for (auto& t : tracks_) {
    if (t) t->Stop();
  }
}

base::Error VideoRetranslator::StartTrack(bool startPliTicker, std::shared_ptr<webrtc::TrackRemote> track,
                                          std::shared_ptr<webrtc::RtpReceiver> /*receiver*/,
                                          const RetranslateTransceiverType& kind) {
  // The receiver's RTCP needs no drain: the layer pushes it through the
  // interceptors whether anybody listens or not.
  IncomingTrack info{track->RID(), track->SSRC(), track->Codec()};
  auto started = StartIncomingTrack(startPliTicker, info, kind);
  if (!started.ok()) return started.error();
  std::shared_ptr<Track> input = *started;
  // This capture is strong on purpose of lifetime: forward() reaches the Track by raw pointer, so
  // the Track has to live while packets can still come in. The presence of an RTX SSRC marks a
  // packet as a repair.
  track->OnPacket([input](rtp::Packet& packet, interceptor::Attributes& attributes) {
    input->OnPacket(packet, attributes.rtx_ssrc.has_value());
  });
  // The end of a track's stream ends the source, unless a newer track has
  // taken this one's encoding meanwhile.
  std::weak_ptr<VideoRetranslator> weak = weak_from_this();
  std::weak_ptr<Track> weakInput = input;
  track->OnEnded([weak, weakInput] {
    auto self = weak.lock();
    auto in = weakInput.lock();
    // A replaced track has already been stopped, so its end is ignored here and the source carries
    // on with the newer track.
    if (self && in && !in->Stopped()) self->Stop();
  });
  return {};
}

// Builds the track completely, then publishes it, then stops the one it replaces, and starts the
// bitrate tracker last. An error return comes before publication, so a failed start leaves tracks_
// and the active encodings untouched. For the Default kind the encoding comes from the RID string;
// for other kinds the kind itself determines it.
base::Result<std::shared_ptr<VideoRetranslator::Track>> VideoRetranslator::StartIncomingTrack(
    bool startPliTicker, const IncomingTrack& info, const RetranslateTransceiverType& kind) {
  RidIndex rid = RidNoSimulcast;
  if (kind == RetranslateTransceiverType::Default) {
    auto r = simulcast::GetRidUint32(info.rid);
    if (!r.ok()) return r.error();
    rid = *r;
  } else {
    rid = kind.ToRidUint32();
  }

  auto track = std::make_shared<Track>(weak_from_this(), scheduler_, rid, info, receivePacketsBufferSize_);

  const auto& jbConfig = isContent_ ? config_->lumo.screensharingJitterBuffer : config_->lumo.videoJitterBuffer;
  Track* raw = track.get();
  std::weak_ptr<VideoRetranslator> weak = weak_from_this();
  // The sink sits inside a buffer that the Track owns, so a shared pointer to the Track would form
  // a cycle and never be freed. The raw pointer is valid for as long as the buffer is.
  jitterbuffer::PacketSink sink = [weak, raw](rtp::Packet& packet) {
    if (auto self = weak.lock()) self->forward(*raw, packet);
  };
  if (jbConfig && jbConfig->isEnabled) {
    jitterbuffer::BaseJitterBuffer::Options options;
    options.maxDelay = jbConfig->maxDelay;
    options.sizeInPackets = jbConfig->sizeInPackets;
    // Video over RTP uses a 90 kHz clock, so at 30 frames per second the timestamps of successive
    // frames lie 3000 ticks apart.
    options.clockRate = 90000;
    options.ignoreOldPackets = false;
    options.isEnabled = true;
    auto jb = jitterbuffer::NewBaseJitterBuffer(options, scheduler_, std::move(sink));
    if (!jb.ok()) return jb.error();
    track->jitterBuffer_ = std::move(*jb);
  } else {
    track->jitterBuffer_ = std::make_unique<jitterbuffer::NoopBuffer>(std::move(sink));
  }
  std::weak_ptr<Track> weakTrack = track;
  // A window without bitrate clears the encoding's active bit and a later one with bitrate sets it
  // again. The Stopped() test matters after a replacement: both tracks share one bit, and the old
  // tracker must not clear it for the new track.
  track->tracker_ = std::make_shared<svc::BitarteTracker>(
      logger_.Named("BitarteTracker"), kTrackerInterval, scheduler_, [weak, weakTrack, rid](int64_t base) {
        auto self = weak.lock();
        auto t = weakTrack.lock();
        if (self && t && !t->Stopped()) self->setActive(rid, base > 0);
      });

  std::shared_ptr<Track> replaced;
  {
    // The jitter buffer and tracker have to be in place before this: ChangeIsEnabled()
    // dereferences the buffer of any listed track without a null check.
    std::unique_lock lock(tracksMutex_);
    replaced = std::exchange(tracks_[rid], track);
  }
  // Marks the encoding active right away, so CheckRidPossible() can offer it before the first
  // bitrate window has ended.
  setActive(rid, true);
  // A second track for the same encoding takes the first one's place; the
  // first one's work ends here instead of running on beside it.
  if (replaced) replaced->Stop();

  // Only the first track that gets this far prepares the senders and the ticker; further encodings
  // skip it, so the senders are set up with the first track's codec. The shared lock allows no
  // change to the list: a sender that fails is reset here and leaves the list later, through
  // removeStaleSenders().
  std::call_once(firstInit_, [&] {
    std::shared_ptr<const SenderList> senders;
    {
      std::shared_lock lock(sendersMutex_);
      const auto current = senders_.load();
      for (const auto& s : current->list) {
        if (auto err = s->RecreateTrackIfNeed(mainSessionID_, info.codec.Capability)) {
          logger_.Warnf("error RecreateTrackIfNeed track! will remove sender {}, err={}", s->GetID(), err);
          (void)s->ResetRetranslatorIfEquals(mainSessionID_);
        }
      }
    }
    if (startPliTicker) this->startPliTicker();
  });

  track->tracker_->Start();
  return track;
}

void VideoRetranslator::setActive(RidIndex rid, bool active) {
  // One bit per encoding in a byte, so indices must stay below 8. Index 2 gives 4: clearing it in
  // binary 101 leaves 001. The atomic operations keep trackers of different encodings from
  // overwriting each other's bits.
  const uint8_t bit = static_cast<uint8_t>(1u << rid);
  if (active) {
    activeRids_.fetch_or(bit);
  } else {
    activeRids_.fetch_and(static_cast<uint8_t>(~bit));
  }
}

// Sorts the senders so that those of one loop lie next to each other, keeping their order within
// the loop, then cuts the list into groups. Senders on loops A, B, A give counts 2 and 1 and start
// positions 0 and 2, so the list becomes A, A, B.
VideoRetranslator::Senders::Senders(SenderList attached) {
  // A handful of loops at most: each sender looks its loop up among them.
  std::vector<loop::MediaLoop*> loops;
  std::vector<size_t> counts;
  std::vector<uint32_t> groupOf(attached.size());
  for (size_t i = 0; i < attached.size(); i++) {
    loop::MediaLoop* l = attached[i]->Loop();
    const size_t g = static_cast<size_t>(std::find(loops.begin(), loops.end(), l) - loops.begin());
    if (g == loops.size()) {
      loops.push_back(l);
      counts.push_back(0);
    }
    ++counts[g];
    groupOf[i] = static_cast<uint32_t>(g);
  }
  std::vector<size_t> next(loops.size());
  for (size_t g = 1; g < loops.size(); g++) next[g] = next[g - 1] + counts[g - 1];
  // The list gets its final size before the groups are made, since they are spans into its
  // storage. Resizing it later, or copying a Senders object, would leave spans that refer to the
  // wrong memory.
  list.resize(attached.size());
  for (size_t i = 0; i < attached.size(); i++) list[next[groupOf[i]]++] = std::move(attached[i]);
  // A loop's run goes as one entry up to kSendersPerCrossing senders, and in
  // runs of that many beyond: the loop delivers an entry whole, so a task
  // posted to it (a session's set-up) waits for one run of senders, not for
  // hundreds of them.
  const std::span<const std::shared_ptr<SenderVideo>> all(list);
  for (size_t g = 0, begin = 0; g < loops.size(); begin += counts[g], g++) {
    // Senders without a loop are written in place, so they stay in one group of any length. For a
    // real loop, a run length of 16 would split 40 senders into 16, 16 and 8.
    const size_t run = loops[g] == nullptr ? counts[g] : kSendersPerCrossing;
    for (size_t at = 0; at < counts[g]; at += run) {
      groups.push_back(SenderGroup{loops[g], all.subspan(begin + at, std::min(run, counts[g] - at))});
    }
  }
}

// The caller must hold sendersMutex_ exclusively from reading the old list until this store;
// otherwise two changes could start from the same list and one would be lost. Snapshots already
// loaded by forward() stay valid and unchanged.
void VideoRetranslator::publishSenders(SenderList senders) {
  senders_.store(std::make_shared<const Senders>(std::move(senders)));
}

// Does the work in two passes: local groups first, noting the last remote one, then the remote
// groups. The queue entry is prepared only if a remote group exists, so a source whose senders are
// all local pays nothing for it.
void VideoRetranslator::forward(Track& track, rtp::Packet& packet) {
  if (done_.load(std::memory_order_relaxed) || track.Stopped()) return;
  const svc::Inspection inspection = svc::Inspect(packet, track.codecKind_);
  track.tracker_->AddPacket(inspection.Layer, packet);
  const svc::UnmarshalledPacket* unmarshalled = inspection.Unmarshalled ? &*inspection.Unmarshalled : nullptr;
  const rtp::BufferRef* shared = packet.buffer ? &packet.buffer : nullptr;

  const std::shared_ptr<const Senders> snapshot = senders_.load(std::memory_order_acquire);
  // This loop's senders (and those of no loop) are written here and now.
  loop::MediaLoop* const here = loop::MediaLoop::Current();
  const auto local = [here](const SenderGroup& g) { return g.loop == nullptr || g.loop == here; };
  const size_t groups = snapshot->groups.size();
  size_t last = groups;  // the last group on another loop
  bool stale = false;
  for (size_t i = 0; i < groups; i++) {
    const SenderGroup& g = snapshot->groups[i];
    if (!local(g)) {
      last = i;
      continue;
    }
    // writeGroup() has to stand on the left of the ||. The other way round, one stale sender would
    // make the short circuit skip the writing of all later local groups.
    stale = writeGroup(g.senders, packet.header, packet.payload, shared, unmarshalled, track.rid_,
                       inspection.KeyFrame) ||
            stale;
  }
  if (stale) removeStaleSenders();
  if (last == groups) return;

  // Every other loop gets one entry: the header's bytes, the payload by
  // reference and the inspection, made once for all of them.
  Crossing queued;
  const bool assigned = queued.payload.Assign(packet.payload, shared);
  if (assigned) {
    queued.header.Store(packet.header);
    queued.inspection = inspection.Unmarshalled;
    // The codec travels with the entry because deliver() may have to parse the payload again.
    queued.codec = track.codecKind_;
    queued.rid = track.rid_;
    queued.keyframe = inspection.KeyFrame;
    queued.source = weak_from_this();
  }
  for (size_t i = 0; i <= last; i++) {
    const SenderGroup& g = snapshot->groups[i];
    if (local(g)) continue;
    loop::MediaLoop& target = *g.loop;
    const std::span<const std::shared_ptr<SenderVideo>> senders = g.senders;
    // With no payload to queue, the remote senders count the packet as dropped; the local ones
    // already have it.
    if (!assigned) {
      for (const auto& s : senders) s->Transport().CountDropped(false);
      continue;
    }
    Crossing c;
    if (i == last) {
      // Nothing of the snapshot is read after this: the entry may be
      // delivered, and the snapshot freed, before Push returns.
      c = std::move(queued);
      c.snapshot = std::move(snapshot);
    } else {
      c = queued;
      c.snapshot = snapshot;
    }
    c.senders = senders;
    if (!loop::LoopChannel<Crossing>::For(target, kLoopQueueCapacity, &deliver).Push(c)) {
      // A refused entry stays with us, and with it the senders.
      for (const auto& s : senders) s->Transport().CountDropped(true);
    }
  }
}

// Only reports that a stale sender was met and leaves the list alone, because the caller's span
// points into a snapshot; removal is left to forward() and deliver(). A failed write is counted
// and the remaining senders still get the packet.
bool VideoRetranslator::writeGroup(std::span<const std::shared_ptr<SenderVideo>> senders, const rtp::Header& header,
                                   std::span<const uint8_t> payload, const rtp::BufferRef* shared,
                                   const svc::UnmarshalledPacket* inspection, RidIndex rid, bool keyframe) {
  bool stale = false;
  for (const auto& sender : senders) {
    if (!sender->CheckRetranslatorFor(*this)) {
      stale = true;
      continue;
    }
    if (auto err = sender->WriteFrom(*this, header, payload, shared, inspection, rid, keyframe)) warnWrite(err);
  }
  return stale;
}

// The second half of forward() for senders on another loop. The source may have gone or stopped
// while the entry was queued, in which case the packet is discarded; otherwise the locked pointer
// keeps it alive until the writes are done.
void VideoRetranslator::deliver(Crossing& crossing) {
  const std::shared_ptr<VideoRetranslator> locked = crossing.source.lock();
  if (!locked || locked->done_.load(std::memory_order_relaxed)) return;
  VideoRetranslator& source = *locked;
  const rtp::Header header = crossing.header.Load();
  const svc::UnmarshalledPacket* inspection = crossing.inspection ? &*crossing.inspection : nullptr;
  if (inspection != nullptr && !crossing.payload.shared()) {
    // The payload came without a buffer and was copied for the queue: the
    // inspection must refer to the copy.
    auto reparsed = svc::NewUnmarshalledPacket(crossing.payload.span(), crossing.codec);
    // emplace() replaces the inspection stored in the entry, and the pointer is taken from the new
    // one. If parsing fails the pointer becomes null and the packet is still written, without an
    // inspection.
    inspection = reparsed.ok() ? &crossing.inspection.emplace(*reparsed) : nullptr;
  }
  if (source.writeGroup(crossing.senders, header, crossing.payload.span(), crossing.payload.buffer(), inspection,
                        crossing.rid, crossing.keyframe)) {
    source.removeStaleSenders();
  }
}

// Every failure is counted, while the log line is limited by writeLog_, so the counter and not the
// log shows how many writes failed.
void VideoRetranslator::warnWrite(const base::Error& err) {
  writeErrors_.fetch_add(1, std::memory_order_relaxed);
  if (writeLog_.Allow()) logger_.Warnf("{}", err.message());
}

void VideoRetranslator::removeStaleSenders() {
  std::unique_lock lock(sendersMutex_);
  const auto current = senders_.load();
  SenderList next;
  next.reserve(current->list.size());
  for (const auto& s : current->list) {
    // Checked again under the lock: a sender may have been attached here anew since the loop saw
    // it as stale, and then it stays.
    if (s->CheckRetranslatorFor(*this)) next.push_back(s);
  }
  // Several loops may have seen the same stale sender.
  if (next.size() != current->list.size()) publishSenders(std::move(next));
}

// Attaching the same sender twice is no error: its entry is refreshed, but it does not count as a
// newcomer and triggers no keyframe request. Any other error from SetRetranslator() returns before
// the list is touched. A different object with a known ID takes over the old entry, so IDs stay
// unique in the list.
base::Error VideoRetranslator::AddSender(const std::shared_ptr<SenderVideo>& sender) {
  bool newcomer = false;
  {
    std::unique_lock lock(sendersMutex_);
    auto err = sender->SetRetranslator(shared_from_this());
    if (err && !err.Is(ErrRetranslatorAreSame())) return err;
    newcomer = !err;
    SenderList next = senders_.load()->list;
    bool listed = false;
    for (auto& s : next) {
      if (s->GetID() == sender->GetID()) {
        s = sender;
        listed = true;
      }
    }
    if (!listed) next.push_back(sender);
    publishSenders(std::move(next));
  }
  // A keyframe for the newcomer; throttled with every other request.
  if (newcomer) (void)WriteOnePli(RidNoSimulcast);
  return {};
}

void VideoRetranslator::RemoveSender(const std::shared_ptr<SenderVideo>& sender) {
  std::unique_lock lock(sendersMutex_);
  const auto current = senders_.load();
  SenderList next;
  for (const auto& s : current->list) {
    if (s->GetID() != sender->GetID()) next.push_back(s);
  }
  publishSenders(std::move(next));
}

// Each sender is reset before the empty list is published. Entries still queued on other loops
// hold older snapshots, but writeGroup() asks each sender again whether it belongs to this source
// before writing.
void VideoRetranslator::RemoveAllSendersAndClearBuffer() {
  std::unique_lock lock(sendersMutex_);
  const auto current = senders_.load();
  for (const auto& s : current->list) (void)s->ResetRetranslatorIfEquals(mainSessionID_);
  publishSenders({});
}

std::map<std::string, std::shared_ptr<SenderVideo>> VideoRetranslator::GetAllSendersCopy() const {
  std::shared_lock lock(sendersMutex_);
  std::map<std::string, std::shared_ptr<SenderVideo>> out;
  const auto current = senders_.load();
  for (const auto& s : current->list) out.emplace(s->GetID(), s);
  return out;
}

int VideoRetranslator::GetSendersCount() const {
  std::shared_lock lock(sendersMutex_);
  return static_cast<int>(senders_.load()->list.size());
}

// Rejects a closed or disabled source and an encoding without a track before the throttle is
// entered, so a request that cannot be served does not get as far as the shared PLI time.
base::Error VideoRetranslator::WriteOnePli(RidIndex rid) {
  if (done_.load()) return ErrRetranslatorClosed();
  if (!isEnabled_.load()) return ErrVideoDisabled();
  {
    std::shared_lock lock(tracksMutex_);
    bool any = false;
    if (rid == RidNoSimulcast) {
      for (const auto& t : tracks_) any = any || t != nullptr;
    } else {
      any = rid < kRids && tracks_[rid] != nullptr;
    }
    if (!any) return ErrUnknownRidOrEmpty();
  }
  // A request for any track asks every encoding at once: one compound with a
  // PLI per track. Asking one of them only might hit an encoding the waiting
  // sender does not take, and the shared throttle would then hold back the
  // request it needs.
  std::vector<rtp::rtcp::Packet> packets;
  auto err = utils::RunWithTimeRegulate(
      scheduler_.clock(), regulativeRTCPtimePli_, config_->rtcp.regulativePliInterval, [&]() -> base::Error {
        {
          std::shared_lock lock(tracksMutex_);
          // The tracks are read anew, as the lock was released after the check above. With tracks
          // at 0 and 2, RidNoSimulcast yields two PLIs in one write, while index 2 yields one.
          for (RidIndex r = 0; r < kRids; ++r) {
            if (!tracks_[r] || (rid != RidNoSimulcast && r != rid)) continue;
            packets.emplace_back(rtp::rtcp::PictureLossIndication{senderSSRC_, tracks_[r]->SSRC()});
          }
        }
        if (packets.empty()) return ErrUnknownRidOrEmpty();
        // The writer gets a copy, since the list is still needed for the log line below. Without a
        // writer the request counts as successful.
        return rtcpWriter_ ? rtcpWriter_(packets) : base::Error();
      });
  if (!err) logger_.Infof("pli writed {} rid={}", PliText(packets), rid);
  return err;
}

void VideoRetranslator::startPliTicker() {
  const base::Duration period = isContent_ ? config_->rtcp.pliDefaultTimeContent : config_->rtcp.pliDefaultTimeVideo;
  if (period <= base::Duration::zero()) return;
  std::weak_ptr<VideoRetranslator> weak = weak_from_this();
  pliTicker_.Start(scheduler_, period, [weak, period]() -> base::Duration {
    auto self = weak.lock();
    if (!self || self->done_.load()) return base::Duration::zero();
    // Skips a tick if a PLI went out recently for another reason. With a period of 4000 ms, one
    // sent 1500 ms ago suppresses this tick and one sent 2500 ms ago does not.
    if (UnixMillis(self->scheduler_.clock()) - self->regulativeRTCPtimePli_.load() > Millis(period) / 2) {
      (void)self->WriteOnePli(RidNoSimulcast);
    }
    return period;
  });
}

base::Result<simulcast::PossibleRid> VideoRetranslator::CheckRidPossible(RidIndex rid) const {
  return simulcast::ResolvePossibleRid(rid, activeRids_.load());
}

base::Result<std::shared_ptr<svc::BitarteTracker>> VideoRetranslator::GetBitrateTracker(RidIndex rid) const {
  std::shared_lock lock(tracksMutex_);
  // The range test must come first, as it guards the array access. The returned tracker is shared,
  // so it remains usable after its track has been replaced.
  if (rid >= kRids || !tracks_[rid]) return ErrUnknownRid();
  return tracks_[rid]->tracker_;
}

// The first track in index order speaks for the whole source; if its codec is unresolved the
// answer is empty, and later tracks are not consulted.
std::optional<webrtc::RTPCodecParameters> VideoRetranslator::GetCodec() const {
  std::shared_lock lock(tracksMutex_);
  for (const auto& t : tracks_) {
    if (!t) continue;
    // Payload type 0 is a valid dynamic choice of a peer; only an unresolved
    // codec has no MIME type.
    if (t->Codec().Capability.MimeType.empty()) return std::nullopt;
    return t->Codec();
  }
  return std::nullopt;
}

base::Result<std::vector<uint32_t>> VideoRetranslator::SSRCInboundTracks() const {
  std::shared_lock lock(tracksMutex_);
  std::vector<uint32_t> out;
  for (const auto& t : tracks_) {
    if (t) out.push_back(t->SSRC());
  }
  if (out.empty()) return ErrNilTrack();
  return out;
}

std::map<std::string, RetranslateTransceiverType> VideoRetranslator::MidWithTypes() const {
  std::map<std::string, RetranslateTransceiverType> out;
  // A missing transceiver is listed under the empty mid. For equal mids the first entry wins,
  // which agrees with MidType() returning its first match.
  for (const auto& t : transcievers_) out.emplace(t.Transciever ? t.Transciever->Mid() : std::string(), t.Type);
  return out;
}

std::pair<RetranslateTransceiverType, bool> VideoRetranslator::MidType(const std::string& mid) const {
  for (const auto& t : transcievers_) {
    if ((t.Transciever ? t.Transciever->Mid() : std::string()) == mid) return {t.Type, true};
  }
  return {RetranslateTransceiverType(), false};
}

void VideoRetranslator::ChangeIsEnabled(bool enabled) {
  // Leaving early when nothing changes keeps the camera count right: it goes up or down by one per
  // real change, not per call. Disabling also detaches the senders, and enabling again does not
  // bring them back.
  if (isEnabled_.exchange(enabled) == enabled) return;
  {
    std::shared_lock lock(tracksMutex_);
    for (const auto& t : tracks_) {
      if (t) t->jitterBuffer_->ChangeIsEnabled(enabled);
    }
  }
  tools::IfEventActive(evState_, [&] {
    if (isContent_) {
      metrics::SetScreenSharingStatus(true, eventID_, enabled ? 1 : 0);
    } else if (enabled) {
      metrics::IncActiveCamerasCount(true, eventID_);
    } else {
      metrics::DecActiveCamerasCount(true, eventID_);
    }
  });
  if (!enabled) RemoveAllSendersAndClearBuffer();
}

// The order matters. done_ goes first, so packets, queued entries and PLI requests are refused
// from then on. Tracks stop before the transceivers, so an end-of-track callback fired meanwhile
// finds its track stopped and does not call Stop() again, which would deadlock inside call_once.
// Other threads calling Stop() wait until the first call has finished.
void VideoRetranslator::Stop() {
  std::call_once(stopOnce_, [this] {
    done_.store(true);
    pliTicker_.Stop();
    {
      std::shared_lock lock(tracksMutex_);
      for (const auto& t : tracks_) {
        if (t) t->Stop();
      }
    }
    for (const auto& t : transcievers_) {
      if (t.Transciever) t.Transciever->Stop();
    }
    RemoveAllSendersAndClearBuffer();
    logger_.Infof("retranslate transciever stopped");
  });
}

}  // namespace videoService
