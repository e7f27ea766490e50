/*
 * Measures one participant session at each tick and publishes the result three ways: a message to
 * the client, gauges, and a snapshot for other threads. tick() takes connection throughput from
 * the peer connection report, then getStatFromInterseptor() walks the streams and updates the
 * stream records through updatePublished() and setIncomingStats(), which both end in
 * applyCounters(). Counters arrive cumulative, so each figure per interval is a difference against
 * a baseline kept from an earlier tick. Start() comes first and works once; after Stop() nothing
 * more is measured. tickMu_ guards the tick state, and snapshotMu_ only the published copy.
 */
#include "internal/pkg/lumowebrtc/stats_collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/videoService/video_service.h"
#include "internal/pkg/metrics/metrics.h"

namespace lumowebrtc {

const base::Error ErrNilStatsGetter = base::Error::New("nil statsGeter");

namespace {

constexpr base::Duration kDefaultInterval = std::chrono::seconds(4);
// RTP clock ticks per second for video; updatePublished() divides by it to turn jitter into
// milliseconds.
constexpr uint32_t kVideoClockRate = 90000;
// Jitter at or beyond this (ms) is taken for a bogus report.
constexpr double kMaxJitterMs = 5000;
// Baselines of SSRCs that stopped reporting are kept for a while, so that a
// stream which pauses and comes back is not counted from zero again; past
// this many the unseen ones go.
constexpr size_t kMaxBaselines = 64;

double toDouble(uint64_t v) { return static_cast<double>(v); }

// Converts a computed rate to an integer without an undefined cast. The negated test sends NaN to
// 0 along with zero and negative values. The maximum of a 64-bit type rounds up when converted to
// double, so a value equal to it no longer fits and has to be caught by >=.
template <typename T>
T saturate(double v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Growth of a cumulative counter, 0 if it stood still or fell. Signed counters work too: a loss
// count going from -2 to 3 gives 5.
template <typename T>
uint64_t increase(T now, T before) {
  return now > before ? static_cast<uint64_t>(now - before) : 0;
}

// Per second, from a count over elapsedNs.
double perSecond(uint64_t diff, int64_t elapsedNs) {
  return toDouble(diff) / static_cast<double>(elapsedNs) * 1'000'000'000.0;
}

// Takes bytes and gives kilobits per second, fraction dropped: 500000 bytes over 4 s is 125000
// bytes/s, so 1000 kbit/s. elapsedNs must not be zero; tick() returns before reaching here if it
// is.
uint64_t kbitPerSecond(uint64_t bytes, int64_t elapsedNs) {
  return saturate<uint64_t>(perSecond(bytes, elapsedNs) / 1000 * 8);
}

int64_t toMs(base::Duration d) { return d.count() / 1'000'000; }

// Merges this update's counters into the remembered ones.
template <typename Map>
void remember(Map& baselines, const Map& current) {
  // Overwriting entry by entry keeps the SSRCs missing from this update. Once the map outgrows the
  // limit it is replaced whole: with 60 remembered and 5 new ones, 65 entries shrink to just those
  // in current.
  for (const auto& [ssrc, c] : current) baselines[ssrc] = c;
  if (baselines.size() > kMaxBaselines) baselines = current;
}

// Maps each gauge to its metrics function. The remote IP is part of what identifies a series, so
// Remove needs the same IP that Set was given; the loss gauge takes the user IP as well.
class PrometheusGauges final : public SessionGauges {
 public:
  void Set(SessionGauge gauge, const SessionLabels& l, std::string_view ip, double v) override {
    switch (gauge) {
      case SessionGauge::PacketLossPercent:
        return metrics::SetPacketLossPercent(l.eventID, l.userID, l.sessionID, ip, v, l.userIP);
      case SessionGauge::RoundTripTimeAudio:
        return metrics::SetRoundTripTimeAudioMS(l.eventID, l.userID, l.sessionID, ip, v);
      case SessionGauge::JitterAudio:
        return metrics::SetJitterAudioMS(l.eventID, l.userID, l.sessionID, ip, v);
      case SessionGauge::JitterCamera:
        return metrics::SetJitterCameraMS(l.eventID, l.userID, l.sessionID, ip, v);
      case SessionGauge::JitterContent:
        return metrics::SetJitterContentMS(l.eventID, l.userID, l.sessionID, ip, v);
    }
  }
  void Remove(SessionGauge gauge, const SessionLabels& l, std::string_view ip) override {
    switch (gauge) {
      case SessionGauge::PacketLossPercent:
        return metrics::RemovePacketLossPercent(l.eventID, l.userID, l.sessionID, ip, l.userIP);
      case SessionGauge::RoundTripTimeAudio:
        return metrics::RemoveRoundTripTimeAudioMS(l.eventID, l.userID, l.sessionID, ip);
      case SessionGauge::JitterAudio:
        return metrics::RemoveJitterAudioMS(l.eventID, l.userID, l.sessionID, ip);
      case SessionGauge::JitterCamera:
        return metrics::RemoveJitterCameraMS(l.eventID, l.userID, l.sessionID, ip);
      case SessionGauge::JitterContent:
        return metrics::RemoveJitterContentMS(l.eventID, l.userID, l.sessionID, ip);
    }
  }
};

// Describes an audio stream from its inbound track, or gives none while there is no retranslator
// or track. The enabled flag is the microphone's, for screen audio as well; that has no effect
// there, since screen audio is measured without a record or jitter gauge.
std::optional<PublishedStreamInfo> audioStream(const audioService::AudioService& audio,
                                               const std::shared_ptr<audioService::AudioRetranslator>& r) {
  if (!r) return std::nullopt;
  auto track = r->InboundTrack();
  if (!track.ok() || !*track) return std::nullopt;
  webrtc::RTPCodecParameters codec = (*track)->Codec();
  return PublishedStreamInfo{{(*track)->SSRC()}, codec.Capability.ClockRate, audio.IsMicEnabled(),
                             codec.Capability.MimeType};
}

std::optional<PublishedStreamInfo> videoStream(const std::shared_ptr<videoService::VideoRetranslator>& tr) {
  if (!tr) return std::nullopt;
  auto ssrcs = tr->SSRCInboundTracks();
  if (!ssrcs.ok()) return std::nullopt;
  // A video stream without a known codec is still reported, so its packets count towards loss and
  // its record keeps the codec it had.
  PublishedStreamInfo s{*ssrcs, kVideoClockRate, tr->IsEnabled(), std::nullopt};
  if (auto codec = tr->GetCodec()) s.mimeType = codec->Capability.MimeType;
  return s;
}

}  // namespace

SessionStreams SessionStreamsOf(const audioService::AudioService* audio, const videoService::VideoService* video) {
  SessionStreams s;
  if (audio) {
    s.microphone = audioStream(*audio, audio->GetAudioRetranslator());
    s.screenAudio = audioStream(*audio, audio->GetAudioContentRetranslator());
    uint32_t ssrc = audio->GetSenderToClientSSRC();
    auto track = audio->GetSenderToClientTrack();
    // Either an SSRC or a track is enough to report the stream; with neither there is nothing to
    // look up and it stays absent.
    if (ssrc != 0 || track) {
      ReceivedStreamInfo r;
      r.ssrc = ssrc;
      if (track) r.mimeType = track->Codec().MimeType;
      s.audioToClient = r;
    }
  }
  if (video) {
    s.camera = videoStream(video->GetVideoTr());
    s.screen = videoStream(video->GetContentTr());
    if (auto sender = video->GetContentSender()) {
      ReceivedStreamInfo r;
      r.ssrc = sender->SSRC();
      r.mimeType = sender->Transport().TrackMimeType();
      r.hasSource = sender->IsSendVideo();
      s.screenToClient = r;
    }
  }
  return s;
}

std::shared_ptr<SessionGauges> PrometheusSessionGauges() { return std::make_shared<PrometheusGauges>(); }

StatsCollector::StatsCollector(StatsCollectorParams params)
    : p_(std::move(params)), interval_(p_.interval > base::Duration::zero() ? p_.interval : kDefaultInterval) {}

StatsCollector::~StatsCollector() { Stop(); }

std::shared_ptr<StatsCollector> NewStatsCollector(StatsCollectorParams params) {
  return std::shared_ptr<StatsCollector>(new StatsCollector(std::move(params)));
}

void StatsCollector::Start() {
  {
    std::lock_guard lock(tickMu_);
    // A second Start is ignored, and so is a Start after Stop, so a collector can't be restarted.
    if (started_ || stopped_) return;
    started_ = true;
    lastMeasure_ = p_.scheduler->clock().Now();
    if (p_.iceStats) remoteIP_ = p_.iceStats->GetRemoteStatsIP();
  }
  // The callback holds a weak reference, so the scheduled task doesn't keep the collector alive.
  // Inside a tick the locked pointer keeps it alive until the tick returns.
  std::weak_ptr<StatsCollector> weak = weak_from_this();
  ticker_.Start(*p_.scheduler, interval_, [weak]() -> base::Duration {
    auto self = weak.lock();
    if (!self) return base::Duration::zero();
    self->tick();
    return self->interval_;
  });
}

void StatsCollector::Stop() {
  // The ticker is stopped before tickMu_ is taken, because a running tick holds that mutex to its
  // end. A tick that gets the mutex after this sees stopped_ and returns without setting a gauge
  // again.
  ticker_.Stop();
  std::lock_guard lock(tickMu_);
  if (stopped_) return;
  stopped_ = true;
  // remoteIP_ is the address the last tick set its series under, so those are the ones to remove.
  // A collector that never started has set none.
  if (started_) removeGauges(remoteIP_);
}

::stats::PCStats StatsCollector::Snapshot() const {
  std::lock_guard lock(snapshotMu_);
  return snapshot_;
}

void StatsCollector::removeGauges(const std::string& remoteIP) {
  if (!p_.gauges) return;
  for (SessionGauge g : kSessionGauges) p_.gauges->Remove(g, p_.labels, remoteIP);
}

void StatsCollector::tick() {
  std::lock_guard lock(tickMu_);
  if (stopped_) return;
  std::string ip = p_.iceStats ? p_.iceStats->GetRemoteStatsIP() : std::string();
  // Series are labelled by remote IP, so when the client's path changes the old ones must go
  // first; otherwise they would stay at their last values beside the new ones.
  if (ip != remoteIP_) {
    removeGauges(remoteIP_);
    remoteIP_ = std::move(ip);
  }
  std::optional<webrtc::StatsReport> report = p_.statsReport ? p_.statsReport() : std::nullopt;
  base::TimePoint now = p_.scheduler->clock().Now();
  int64_t elapsedNs = (now - lastMeasure_).count();
  // The rates divide by this interval, so a tick at the same clock reading as the last measurement
  // is dropped.
  if (elapsedNs <= 0) return;
  // Without transport figures the tick is skipped whole; the next one
  // measures over both intervals, so its rates stay right.
  if (!report) return;
  // With no ICE transport entry in the report the byte baselines restart at zero, so the next
  // usable report is counted from zero. lastMeasure_ stays where it was, so that report is spread
  // over the whole time since the last measurement.
  if (report->transport.ID != "iceTransport") {
    prevBytesReceived_ = 0;
    prevBytesSent_ = 0;
    return;
  }
  lastMeasure_ = now;

  ::stats::PCStats st = ::stats::NewPCStats();
  // A new transport starts its counters from zero: a counter that went down
  // counts nothing rather than wrapping.
  st.CurrentSpeedSend =
      saturate<int64_t>(perSecond(increase(report->transport.BytesReceived, prevBytesReceived_), elapsedNs));
  // Directions are the client's: what this side sent is what the client receives. Both speeds are
  // bytes per second, unlike the kbit/s of the stream records: growth from 1000000 to 3000000
  // bytes over 4 s gives 500000.
  st.CurrentSpeedReceive = saturate<int64_t>(perSecond(increase(report->transport.BytesSent, prevBytesSent_), elapsedNs));
  // Stored even when the counter went down, so that the following tick measures from the new
  // transport's own count.
  prevBytesReceived_ = report->transport.BytesReceived;
  prevBytesSent_ = report->transport.BytesSent;

  uint64_t received = 0;
  uint64_t lost = 0;
  (void)getStatFromInterseptor(remoteIP_, elapsedNs, received, lost);
  st.CurrentPacketsReceive = received;
  st.CurrentPacketLoss = lost;
  // Loss is taken relative to packets received: 5 lost and 100 received is 5 %. The ratio can pass
  // 100, as with 30 lost and 20 received, hence the cap. If either count is zero the percentage
  // stays as NewPCStats() set it.
  if (lost != 0 && received != 0) {
    st.CurrentPacketLossPercent = std::min(100.0, std::abs(toDouble(lost) / toDouble(received)) * 100);
  }
  st.AnalyzeAndSetQuality(p_.percentNormalPacketLoss, p_.percentBadPacketLoss);
  // Sent before the stream records are copied into st, so the message carries the connection
  // figures of this tick but not the records; those go to the snapshot.
  if (p_.sendStats) (void)p_.sendStats(st);
  if (p_.gauges) p_.gauges->Set(SessionGauge::PacketLossPercent, p_.labels, remoteIP_, st.CurrentPacketLossPercent);

  st.AudioStreamIncoming = records_.AudioStreamIncoming;
  st.AudioStreamOutgoing = records_.AudioStreamOutgoing;
  st.VideoStreamOutgoing = records_.VideoStreamOutgoing;
  st.ContentStreamIncoming = records_.ContentStreamIncoming;
  st.ContentStreamOutgoing = records_.ContentStreamOutgoing;
  // Held just for the move. Snapshot() takes this mutex and not tickMu_, so a reader doesn't wait
  // for a whole tick.
  std::lock_guard snap(snapshotMu_);
  snapshot_ = std::move(st);
}

namespace {

// Moves a stream record on by the counters of its SSRCs: the differences
// against each SSRC's own last counters are summed, so that the SSRCs of one
// source never cancel out.
template <typename Counters>
void applyCounters(::stats::PCStreamStat& record, std::map<uint32_t, Counters>& baselines,
                   const std::map<uint32_t, Counters>& current, base::Duration lastRTT, int64_t elapsedNs) {
  // The first three sum the growth in this interval, for speed and loss percentage; the other
  // three sum the raw counters, for the record's totals. With one SSRC going from 1000 to 1500 and
  // another restarting from 800 to 100, the growth is 500 + 0, while comparing the sums 1800 and
  // 1600 would give none.
  uint64_t sent = 0, lost = 0, bytes = 0;
  uint64_t sumSent = 0, sumLost = 0, sumBytes = 0;
  for (const auto& [ssrc, c] : current) {
    auto it = baselines.find(ssrc);
    // An SSRC not seen before starts from zero, so its whole count falls into this interval.
    const Counters base = it == baselines.end() ? Counters{} : it->second;
    sent += increase(c.sent, base.sent);
    lost += increase(c.lost, base.lost);
    bytes += increase(c.bytes, base.bytes);
    sumSent += c.sent;
    // Cumulative loss is signed and goes below zero when duplicates arrive; such a value adds
    // nothing, rather than turning into a huge unsigned number.
    sumLost += c.lost > 0 ? static_cast<uint64_t>(c.lost) : 0;
    sumBytes += c.bytes;
  }
  record.Speed = kbitPerSecond(bytes, elapsedNs);
  record.RTT = toMs(lastRTT);
  // Without new packets the previous percentage stands. The result is truncated: 3 lost of 200
  // sent is 1.5 %, stored as 1.
  if (sent > 0) record.PacketLossPercent = std::min<uint64_t>(100, saturate<uint64_t>(100.0 * toDouble(lost) / toDouble(sent)));
  record.PacketSent = sumSent;
  record.PacketLoss = sumLost;
  record.BytesSent = sumBytes;
  remember(baselines, current);
}

}  // namespace

base::Error StatsCollector::getStatFromInterseptor(const std::string& remoteIP, int64_t elapsedNs,
                                                   uint64_t& received, uint64_t& lost) {
  // Cleared before the first return, so without a getter the caller sees zero counts, and the
  // records keep their earlier values.
  received = 0;
  lost = 0;
  std::shared_ptr<::stats::Getter> getter = p_.statsGetter ? p_.statsGetter() : nullptr;
  if (!getter) return ErrNilStatsGetter;
  SessionStreams streams = p_.streams ? p_.streams() : SessionStreams{};

  // Filled by all the published streams below and differenced once after them, so the connection's
  // loss covers what the client sends, not what it receives.
  std::map<uint32_t, Totals> totals;
  if (streams.microphone) {
    updatePublished(*getter, *streams.microphone, &records_.AudioStreamOutgoing, &audioOutgoing_,
                    SessionGauge::JitterAudio, remoteIP, elapsedNs, totals);
  }
  if (streams.screenAudio) {
    // Screen audio has no record or gauge of its own; it adds to the totals alone.
    updatePublished(*getter, *streams.screenAudio, nullptr, nullptr, std::nullopt, remoteIP, elapsedNs, totals);
  }
  if (streams.camera) {
    updatePublished(*getter, *streams.camera, &records_.VideoStreamOutgoing, &videoOutgoing_,
                    SessionGauge::JitterCamera, remoteIP, elapsedNs, totals);
  }
  if (streams.screen) {
    updatePublished(*getter, *streams.screen, &records_.ContentStreamOutgoing, &contentOutgoing_,
                    SessionGauge::JitterContent, remoteIP, elapsedNs, totals);
  }
  for (const auto& [ssrc, t] : totals) {
    auto it = prevTotals_.find(ssrc);
    const Totals before = it == prevTotals_.end() ? Totals{} : it->second;
    received += increase(t.received, before.received);
    lost += increase(t.lost, before.lost);
  }
  remember(prevTotals_, totals);

  if (const auto& a = streams.audioToClient) {
    if (auto s = getter->Get(a->ssrc)) {
      if (p_.gauges) {
        p_.gauges->Set(SessionGauge::RoundTripTimeAudio, p_.labels, remoteIP,
                       static_cast<double>(toMs(s->RemoteInboundRTPStreamStats.RoundTripTime)));
      }
      if (a->mimeType) records_.AudioStreamIncoming.Codec = ::stats::CodecName(*a->mimeType);
      // Multiplied by 1000 without a clock rate, unlike the inbound jitter in updatePublished(),
      // which is in clock ticks.
      records_.AudioStreamIncoming.Jitter = s->RemoteInboundRTPStreamStats.Jitter * 1000;
      setIncomingStats(records_.AudioStreamIncoming, audioIncoming_, a->ssrc, *s, elapsedNs);
    }
  }
  if (const auto& c = streams.screenToClient) {
    if (auto s = getter->Get(c->ssrc)) {
      if (c->mimeType) {
        records_.ContentStreamIncoming.Jitter = s->RemoteInboundRTPStreamStats.Jitter * 1000;
        records_.ContentStreamIncoming.Codec = ::stats::CodecName(*c->mimeType);
      }
      // Comes after the codec is set above, so a sender with nothing to forward shows no codec
      // even if its track has one. Its counters are still updated below.
      if (!c->hasSource) records_.ContentStreamIncoming.Codec.clear();
      setIncomingStats(records_.ContentStreamIncoming, contentIncoming_, c->ssrc, *s, elapsedNs);
    }
  }
  return {};
}

// Reads every SSRC of one published stream, adding its packet counts to totals and, if there is a
// record, collecting its counters for applyCounters(). Pass record and baselines together, or both
// null.
void StatsCollector::updatePublished(::stats::Getter& getter, const PublishedStreamInfo& stream,
                                     ::stats::PCStreamStat* record, Baselines* baselines,
                                     std::optional<SessionGauge> jitterGauge, const std::string& remoteIP,
                                     int64_t elapsedNs, std::map<uint32_t, Totals>& totals) {
  Baselines current;
  base::Duration lastRTT{0};
  for (uint32_t ssrc : stream.ssrcs) {
    std::optional<::stats::Stats> s = getter.Get(ssrc);
    if (!s) continue;
    const auto& in = s->InboundRTPStreamStats;
    const auto& remoteOut = s->RemoteOutboundRTPStreamStats;
    totals[ssrc] = Totals{in.PacketsReceived, std::max<int64_t>(0, in.PacketsLost)};
    if (record) {
      // Packets and bytes sent come from the client's own sender reports, while loss is what this
      // side observed. The round trip time is overwritten per SSRC, so the last one with
      // statistics provides the record's RTT.
      current[ssrc] = Counters{remoteOut.PacketsSent, in.PacketsLost, remoteOut.BytesSent, remoteOut.RoundTripTime};
      lastRTT = remoteOut.RoundTripTime;
    }
    if (!jitterGauge || !record || stream.clockRate == 0) continue;
    // Inbound jitter is in RTP clock ticks: 900 ticks at 90000 per second is 10 ms. A zero clock
    // rate was skipped above, which keeps this division valid.
    double jitterMs = 1000 * in.Jitter / stream.clockRate;
    // Written so that NaN is rejected too. A rejected value leaves the gauge, jitter and codec as
    // they were; the counters were already collected above.
    if (!(jitterMs > 0 && jitterMs < kMaxJitterMs)) continue;
    if (stream.enabled) {
      if (p_.gauges) p_.gauges->Set(*jitterGauge, p_.labels, remoteIP, jitterMs);
      record->Jitter = jitterMs;
      if (stream.mimeType) record->Codec = ::stats::CodecName(*stream.mimeType);
    } else {
      // A muted or disabled stream loses its series and shows no jitter or codec, rather than
      // holding the last measured ones.
      if (p_.gauges) p_.gauges->Remove(*jitterGauge, p_.labels, remoteIP);
      record->Jitter = 0;
      record->Codec.clear();
    }
  }
  // If no SSRC had statistics the record is left untouched, keeping its last speed and totals
  // instead of falling to zero.
  if (record && baselines && !current.empty()) applyCounters(*record, *baselines, current, lastRTT, elapsedNs);
}

// The mirror of updatePublished() for a stream sent to the client: packets and bytes are counted
// on this side, while loss and round trip time come from the client's receiver reports. One SSRC
// makes a map of one entry, so both directions share applyCounters().
void StatsCollector::setIncomingStats(::stats::PCStreamStat& record, Baselines& baselines, uint32_t ssrc,
                                      const ::stats::Stats& s, int64_t elapsedNs) {
  const auto& out = s.OutboundRTPStreamStats;
  const auto& remoteIn = s.RemoteInboundRTPStreamStats;
  Baselines current{{ssrc, Counters{out.PacketsSent, remoteIn.PacketsLost, out.BytesSent, remoteIn.RoundTripTime}}};
  applyCounters(record, baselines, current, remoteIn.RoundTripTime, elapsedNs);
}

}  // namespace lumowebrtc
