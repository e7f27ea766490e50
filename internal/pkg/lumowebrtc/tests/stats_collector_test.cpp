/*
 * Drives the statistics collector on a manual clock and checks what each tick sends to the client,
 * keeps in the snapshot and writes to the gauges. A test puts running totals per SSRC in the fake
 * getter, lists the SSRCs in streams_ and sets the transport totals in report_. Tick advances the
 * clock by 4 s, and the collector then pulls all three through callbacks, so inputs must be
 * changed before the tick that should see them. Most expected numbers are differences between two
 * ticks, with a stream's first reading counted from zero. The last test swaps the fake gauges for
 * the Prometheus ones.
 */
#include "internal/pkg/lumowebrtc/stats_collector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pkg/metrics/metrics.h"
#include "pkg/dchmessages/dchmessages.h"

namespace lumowebrtc {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMic = 11, kCamL = 21, kCamM = 22, kCamH = 23, kScreen = 31, kMixToClient = 41,
                   kScreenToClient = 51;

// Serves statistics from a map that the tests fill. An SSRC that was never filled gives nullopt,
// which is how a stream without statistics is simulated.
class FakeGetter final : public ::stats::Getter {
 public:
  std::optional<::stats::Stats> Get(uint32_t ssrc) override {
    auto it = stats.find(ssrc);
    if (it == stats.end()) return std::nullopt;
    return it->second;
  }
  // A stream the client publishes: what the SFU received and what the
  // client's sender reports say it sent.
  void Published(uint32_t ssrc, uint64_t received, int64_t lost, uint64_t reportedSent, uint64_t reportedBytes,
                 double jitter = 0, base::Duration rtt = 0ms) {
    // Creates the entry or overwrites its totals. The arguments are running totals, not
    // increments.
    auto& s = stats[ssrc];
    s.InboundRTPStreamStats.PacketsReceived = received;
    s.InboundRTPStreamStats.PacketsLost = lost;
    // Jitter of a published stream is in RTP timestamp units: 900 at 90 kHz is 10 ms. Sent below
    // takes seconds instead.
    s.InboundRTPStreamStats.Jitter = jitter;
    s.RemoteOutboundRTPStreamStats.PacketsSent = reportedSent;
    s.RemoteOutboundRTPStreamStats.BytesSent = reportedBytes;
    s.RemoteOutboundRTPStreamStats.RoundTripTime = rtt;
  }
  // A stream the SFU sends: what it sent and what the client's receiver
  // reports say.
  void Sent(uint32_t ssrc, uint64_t sent, uint64_t bytes, int64_t reportedLost, double jitterSeconds,
            base::Duration rtt) {
    auto& s = stats[ssrc];
    s.OutboundRTPStreamStats.PacketsSent = sent;
    s.OutboundRTPStreamStats.BytesSent = bytes;
    s.RemoteInboundRTPStreamStats.PacketsLost = reportedLost;
    s.RemoteInboundRTPStreamStats.Jitter = jitterSeconds;
    s.RemoteInboundRTPStreamStats.RoundTripTime = rtt;
  }
  std::map<uint32_t, ::stats::Stats> stats;
};

// Keeps the live series; a removal of a series that is not there is fine.
class FakeGauges final : public SessionGauges {
 public:
  using Key = std::tuple<SessionGauge, std::string>;
  void Set(SessionGauge g, const SessionLabels& l, std::string_view ip, double v) override {
    // Each write is checked for the session's label, so a series set under another session fails
    // the test that caused it.
    EXPECT_EQ(l.sessionID, "sess-1");
    series[{g, std::string(ip)}] = v;
  }
  void Remove(SessionGauge g, const SessionLabels&, std::string_view ip) override {
    series.erase({g, std::string(ip)});
  }
  // nullopt means that the series does not exist, which the tests must tell apart from a series
  // set to 0.
  std::optional<double> Value(SessionGauge g, const std::string& ip) const {
    auto it = series.find({g, ip});
    if (it == series.end()) return std::nullopt;
    return it->second;
  }
  std::map<Key, double> series;
};

// Directions are the SFU's: bytesReceived is what the client sent and ends up in CurrentSpeedSend.
webrtc::StatsReport ReportWith(uint64_t bytesReceived, uint64_t bytesSent) {
  webrtc::StatsReport r;
  r.transport.BytesReceived = bytesReceived;
  r.transport.BytesSent = bytesSent;
  return r;
}

// The pair refers to its remote candidate by ID, so both lines must build the same "R-" string for
// the address to be found.
webrtc::StatsReport SucceededPair(const std::string& ip) {
  webrtc::StatsReport r;
  r.pairs.push_back({"succeeded", "L", "R-" + ip});
  r.remote_candidates.push_back({"R-" + ip, "host", ip, 5000});
  return r;
}

class StatsCollectorTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, so the collector is stopped while the members are still
  // there. The pointer is null in a test that never calls Make.
  void TearDown() override {
    if (collector_) collector_->Stop();
  }

  // Builds a collector without starting it and replaces the previous one. A test that calls this
  // in a loop stops the old collector first, as all of them share clock_.
  std::shared_ptr<StatsCollector> Make(base::Duration interval = 4s) {
    StatsCollectorParams p;
    p.scheduler = &clock_;
    p.interval = interval;
    p.labels = {"ev-1", "user-1", "sess-1", "203.0.113.9"};
    // The callbacks read the members at each tick, so assigning report_, getter_ or streams_ in
    // mid-test takes effect on the next one.
    p.statsReport = [this] { return report_; };
    p.statsGetter = [this]() -> std::shared_ptr<::stats::Getter> { return getter_; };
    p.streams = [this] { return streams_; };
    p.sendStats = [this](const ::stats::PCStats& s) {
      // Both vectors grow together: messages_[i] is the JSON form of sent_[i].
      messages_.push_back(dchmessages::NewStatMessage(s));
      sent_.push_back(s);
      return base::Error();
    };
    p.iceStats = ice_;
    p.gauges = gauges_;
    p.log = logger::Logger::ForTest(log_, logger::Level::Debug, "console");
    collector_ = NewStatsCollector(p);
    return collector_;
  }
  // One default interval. A collector made with another interval needs its own Advance.
  void Tick() { clock_.Advance(4s); }

  base::ManualClock clock_;
  std::optional<webrtc::StatsReport> report_ = ReportWith(0, 0);
  std::shared_ptr<FakeGetter> getter_ = std::make_shared<FakeGetter>();
  SessionStreams streams_;
  std::vector<std::string> messages_;
  std::vector<::stats::PCStats> sent_;
  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  std::shared_ptr<::stats::IceCandidatesStats> ice_ =
      std::make_shared<::stats::IceCandidatesStats>(logger::Logger::ForTest(log_));
  std::shared_ptr<FakeGauges> gauges_ = std::make_shared<FakeGauges>();
  std::shared_ptr<StatsCollector> collector_;
};

TEST_F(StatsCollectorTest, SendsThroughputLossAndQualityEveryTick) {
  streams_.camera = PublishedStreamInfo{{kCamL}, 90000, true, "video/VP8"};
  Make()->Start();
  // 1,000,000 bytes from the client and 2,000,000 to it over the first 4 s.
  report_ = ReportWith(1'000'000, 2'000'000);
  getter_->Published(kCamL, 1000, 0, 0, 0);
  Tick();
  report_ = ReportWith(1'500'000, 2'000'000);
  // 100 more packets received and 12 more lost. The percentage is 12 of the 100 received, 12.0,
  // not 12 of 112.
  getter_->Published(kCamL, 1100, 12, 0, 0);
  Tick();
  // A tick with 3 lost of 0 received.
  getter_->Published(kCamL, 1100, 15, 0, 0);
  Tick();
  ASSERT_EQ(messages_.size(), 3u);
  // The JSON speeds are in kbit/s and the struct's in bytes per second: 1,000,000 bytes in 4 s is
  // 250,000 bytes/s, or 2000 kbit/s.
  EXPECT_EQ(messages_[0], R"({"speed_recv":4000,"speed_send":2000,"packet_loss":"0.0","quality":"good"})");
  EXPECT_EQ(messages_[1], R"({"speed_recv":0,"speed_send":1000,"packet_loss":"12.0","quality":"bad"})");
  // With nothing received there is nothing to divide by, so the percentage is 0 and the quality
  // good, despite 3 lost packets.
  EXPECT_EQ(messages_[2], R"({"speed_recv":0,"speed_send":0,"packet_loss":"0.0","quality":"good"})");
  EXPECT_EQ(sent_[0].CurrentSpeedSend, 250'000);
  EXPECT_EQ(sent_[1].CurrentPacketsReceive, 100u);
  EXPECT_EQ(sent_[1].CurrentPacketLoss, 12u);
  // No candidate pair has been set, so the series is filed without a remote address.
  EXPECT_EQ(gauges_->Value(SessionGauge::PacketLossPercent, ""), 0);
}

TEST_F(StatsCollectorTest, LossPercentageAndQualityOfOneTick) {
  struct Case {
    uint64_t received;
    int64_t lost;
    double percent;
    const char* quality;
  };
  // Up to and including 5 percent is good, up to and including 10 is normal, and above that is
  // bad. 30 lost of 20 received would be 150 percent and is capped at 100; a negative loss counts
  // as 0.
  const Case cases[] = {
      {0, 3, 0, "good"},      {20, 30, 100, "bad"},      {1000, 50, 5.0, "good"}, {1000, 51, 5.1, "normal"},
      {1000, 100, 10, "normal"}, {1000, 101, 10.1, "bad"}, {1000, 0, 0, "good"},    {1000, -4, 0, "good"},
  };
  for (const Case& c : cases) {
    streams_.microphone = PublishedStreamInfo{{kMic}, 48000, true, "audio/opus"};
    getter_->Published(kMic, c.received, c.lost, 0, 0);
    sent_.clear();
    // A new collector per case starts its differences from zero, so the totals of the case are
    // also its counts for the tick.
    Make()->Start();
    Tick();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_DOUBLE_EQ(sent_[0].CurrentPacketLossPercent, c.percent) << c.received << "/" << c.lost;
    EXPECT_EQ(sent_[0].Quality, c.quality) << c.received << "/" << c.lost;
    // Left running, this collector would tick again on the shared clock in the next case and break
    // the check for one message.
    collector_->Stop();
  }
}

// The three encodings of a simulcast camera share one record. Each SSRC is
// differenced against its own last counters, and a counter that goes down
// (a restarted track, a new transport) counts 0 instead of wrapping.
TEST_F(StatsCollectorTest, CountersAreDifferencedPerSSRCAndNeverWrap) {
  streams_.camera = PublishedStreamInfo{{kCamL, kCamM, kCamH}, 90000, true, "video/VP8"};
  getter_->Published(kCamL, 100, 0, 100, 10'000);
  getter_->Published(kCamM, 200, 0, 200, 40'000);
  getter_->Published(kCamH, 300, 0, 300, 90'000);
  report_ = ReportWith(5'000'000, 7'000'000);
  Make()->Start();
  Tick();
  auto rec = collector_->Snapshot().VideoStreamOutgoing;
  // The sum over the three encodings as the client reports them: 100 + 200 + 300.
  EXPECT_EQ(rec.PacketSent, 600u);
  EXPECT_EQ(rec.BytesSent, 140'000u);
  EXPECT_EQ(rec.Speed, 280u);  // 140,000 bytes in 4 s
  EXPECT_EQ(sent_.back().CurrentPacketsReceive, 600u);

  // +10 packets and +1,000 bytes on each, 6 of them lost on the medium one.
  getter_->Published(kCamL, 110, 0, 110, 11'000);
  // The medium encoding reports 10 more packets sent, of which 4 arrived and 6 were lost.
  getter_->Published(kCamM, 204, 6, 210, 41'000);
  getter_->Published(kCamH, 310, 0, 310, 91'000);
  Tick();
  rec = collector_->Snapshot().VideoStreamOutgoing;
  // 3,000 bytes in 4 s is 750 bytes/s, or 6 kbit/s.
  EXPECT_EQ(rec.Speed, 6u);
  EXPECT_EQ(rec.PacketLossPercent, 20u);  // 6 of 30
  // The message keeps received and lost apart, 24 and 6, where the record above relates the loss
  // to all 30.
  EXPECT_EQ(sent_.back().CurrentPacketsReceive, 24u);
  EXPECT_EQ(sent_.back().CurrentPacketLoss, 6u);

  // The high encoding restarts with fresh counters, the low one is replaced
  // by a new SSRC, and the transport is new: no count goes negative.
  streams_.camera->ssrcs = {kCamM, kCamH, 24};
  getter_->Published(kCamM, 214, 6, 220, 42'000);
  getter_->Published(kCamH, 5, 0, 5, 500);
  getter_->Published(24, 50, 0, 50, 4'000);
  report_ = ReportWith(1'000, 2'000);
  Tick();
  rec = collector_->Snapshot().VideoStreamOutgoing;
  EXPECT_EQ(rec.Speed, 10u);  // 1,000 + 0 + 4,000 bytes in 4 s
  EXPECT_EQ(rec.PacketLossPercent, 0u);
  // 220 + 5 + 50: the present totals of the listed SSRCs, not a sum kept over the ticks. The
  // dropped low encoding no longer counts.
  EXPECT_EQ(rec.PacketSent, 275u);
  EXPECT_EQ(sent_.back().CurrentPacketsReceive, 60u);  // 10 + 0 + 50
  // The transport totals fell from 5,000,000 and 7,000,000 to 1,000 and 2,000, so both speeds are
  // 0 for this tick.
  EXPECT_EQ(sent_.back().CurrentSpeedSend, 0);
  EXPECT_EQ(sent_.back().CurrentSpeedReceive, 0);
  // An unsigned difference that wrapped would give a huge speed, which this bound would catch.
  EXPECT_LT(rec.Speed, 1'000'000u);

  // A lost counter that goes down keeps the percentage in range.
  getter_->Published(kCamM, 224, 2, 230, 43'000);
  // The medium encoding's loss goes from 6 back to 2. The difference of -4 counts as no loss.
  Tick();
  EXPECT_EQ(collector_->Snapshot().VideoStreamOutgoing.PacketLossPercent, 0u);
}

TEST_F(StatsCollectorTest, JitterInRangeUpdatesGaugeAndRecord) {
  struct Case {
    double jitterUnits;  // RTP timestamp units at 90 kHz
    std::optional<double> gauge;
  };
  // Milliseconds are units / 90,000 * 1000, and values strictly between 0 and 5000 are accepted.
  // 900 units give 10 ms and 449,991 give 4999.9; 450,000 give exactly 5000 and are dropped.
  const Case cases[] = {
      {900, 10.0}, {0, std::nullopt}, {-90, std::nullopt}, {450'000, std::nullopt}, {449'991, 4999.9},
  };
  for (const Case& c : cases) {
    gauges_->series.clear();
    streams_.camera = PublishedStreamInfo{{kCamL}, 90000, true, "video/VP8"};
    getter_->Published(kCamL, 10, 0, 10, 100, c.jitterUnits);
    Make()->Start();
    Tick();
    auto rec = collector_->Snapshot().VideoStreamOutgoing;
    auto g = gauges_->Value(SessionGauge::JitterCamera, "");
    ASSERT_EQ(g.has_value(), c.gauge.has_value()) << c.jitterUnits;
    if (c.gauge) {
      EXPECT_NEAR(*g, *c.gauge, 1e-9);
      EXPECT_NEAR(rec.Jitter, *c.gauge, 1e-9);
      EXPECT_EQ(rec.Codec, "VP8");
    } else {
      // An out-of-range jitter also holds back the codec, so a new record keeps both at their
      // initial values.
      EXPECT_EQ(rec.Jitter, 0);
      EXPECT_EQ(rec.Codec, "");
    }
    collector_->Stop();
  }
  // A clock rate of 0 leaves the record alone.
  streams_.camera = PublishedStreamInfo{{kCamL}, 0, true, "video/VP8"};
  // 900 units would be a valid 10 ms at 90 kHz, so the zero clock rate is what keeps the record
  // empty here.
  getter_->Published(kCamL, 10, 0, 10, 100, 900);
  Make()->Start();
  Tick();
  EXPECT_EQ(collector_->Snapshot().VideoStreamOutgoing.Codec, "");
}

TEST_F(StatsCollectorTest, SwitchedOffSourceLosesItsJitterSeriesAndCodec) {
  streams_.microphone = PublishedStreamInfo{{kMic}, 48000, true, "audio/opus"};
  streams_.camera = PublishedStreamInfo{{kCamL}, 90000, true, std::nullopt};
  streams_.screen = PublishedStreamInfo{{kScreen}, 90000, true, "video/VP9"};
  getter_->Published(kMic, 10, 0, 10, 100, 480);  // 10 ms
  // At 90 kHz, 1800 units are 20 ms and the screen's 2700 are 30 ms. Three different values show a
  // gauge that was fed from the wrong stream.
  getter_->Published(kCamL, 10, 0, 10, 100, 1800);
  getter_->Published(kScreen, 10, 0, 10, 100, 2700);
  Make()->Start();
  Tick();
  auto s = collector_->Snapshot();
  EXPECT_EQ(s.AudioStreamOutgoing.Codec, "opus");
  EXPECT_EQ(s.VideoStreamOutgoing.Codec, "");  // no codec known yet: left as it was
  EXPECT_EQ(s.ContentStreamOutgoing.Codec, "VP9");
  EXPECT_DOUBLE_EQ(*gauges_->Value(SessionGauge::JitterAudio, ""), 10);
  EXPECT_DOUBLE_EQ(*gauges_->Value(SessionGauge::JitterCamera, ""), 20);
  EXPECT_DOUBLE_EQ(*gauges_->Value(SessionGauge::JitterContent, ""), 30);

  // The screen stays on as the control: its series and codec must survive the tick that clears the
  // other two.
  streams_.camera->enabled = false;
  streams_.microphone->enabled = false;
  Tick();
  s = collector_->Snapshot();
  EXPECT_FALSE(gauges_->Value(SessionGauge::JitterCamera, ""));
  EXPECT_FALSE(gauges_->Value(SessionGauge::JitterAudio, ""));
  EXPECT_TRUE(gauges_->Value(SessionGauge::JitterContent, ""));
  EXPECT_EQ(s.AudioStreamOutgoing.Codec, "");
  EXPECT_EQ(s.AudioStreamOutgoing.Jitter, 0);
  EXPECT_EQ(s.ContentStreamOutgoing.Codec, "VP9");
}

TEST_F(StatsCollectorTest, StreamsTheClientReceives) {
  streams_.audioToClient = ReceivedStreamInfo{kMixToClient, "audio/opus", true};
  streams_.screenToClient = ReceivedStreamInfo{kScreenToClient, "video/VP8", true};
  // The round trip of 45.9 ms is cut to whole milliseconds, so 45 is expected below, not 46.
  getter_->Sent(kMixToClient, 1000, 80'000, 10, 0.004, 45'900'000ns);
  getter_->Sent(kScreenToClient, 500, 400'000, 0, 0.002, 20ms);
  Make()->Start();
  Tick();
  // Adds 200 packets, 20,000 bytes and 20 lost. The screen's totals stay the same, which gives it
  // a speed of 0.
  getter_->Sent(kMixToClient, 1200, 100'000, 30, 0.004, 45'900'000ns);
  Tick();
  auto s = collector_->Snapshot();
  EXPECT_EQ(*gauges_->Value(SessionGauge::RoundTripTimeAudio, ""), 45);
  EXPECT_EQ(s.AudioStreamIncoming.Codec, "opus");
  EXPECT_DOUBLE_EQ(s.AudioStreamIncoming.Jitter, 4);
  EXPECT_EQ(s.AudioStreamIncoming.RTT, 45);
  EXPECT_EQ(s.AudioStreamIncoming.Speed, 40u);  // 20,000 bytes in 4 s
  EXPECT_EQ(s.AudioStreamIncoming.PacketLossPercent, 10u);  // 20 of 200
  EXPECT_EQ(s.AudioStreamIncoming.PacketSent, 1200u);
  EXPECT_EQ(s.ContentStreamIncoming.Codec, "VP8");
  EXPECT_DOUBLE_EQ(s.ContentStreamIncoming.Jitter, 2);
  EXPECT_EQ(s.ContentStreamIncoming.RTT, 20);
  // Nothing sent since: the speed is 0, the percentage stays.
  EXPECT_EQ(s.ContentStreamIncoming.Speed, 0u);

  // A screen-share sender without a source, then one without a track.
  streams_.screenToClient->hasSource = false;
  Tick();
  // Losing the source clears the codec, though the sender itself is still listed.
  EXPECT_EQ(collector_->Snapshot().ContentStreamIncoming.Codec, "");
  streams_.screenToClient = ReceivedStreamInfo{kScreenToClient, std::nullopt, true};
  getter_->Sent(kScreenToClient, 600, 500'000, 0, 0.009, 20ms);
  Tick();
  // Without a codec the new jitter of 9 ms is not taken over and the old 2 stays. The speed does
  // not depend on the codec: 100,000 more bytes in 4 s are 200 kbit/s.
  EXPECT_DOUBLE_EQ(collector_->Snapshot().ContentStreamIncoming.Jitter, 2);
  EXPECT_EQ(collector_->Snapshot().ContentStreamIncoming.Speed, 200u);
}

TEST_F(StatsCollectorTest, GaugesFollowTheRemoteIPAndGoAtStop) {
  streams_.microphone = PublishedStreamInfo{{kMic}, 48000, true, "audio/opus"};
  streams_.audioToClient = ReceivedStreamInfo{kMixToClient, "audio/opus", true};
  getter_->Published(kMic, 10, 0, 10, 100, 480);
  getter_->Sent(kMixToClient, 10, 100, 0, 0.001, 30ms);
  Make()->Start();
  Tick();
  // Counts the series per remote address. Each expected map has a single entry, so a series left
  // under an old address would show up as a second one.
  auto ips = [&] {
    std::map<std::string, int> byIP;
    for (const auto& [key, v] : gauges_->series) ++byIP[std::get<1>(key)];
    return byIP;
  };
  // The three are the packet loss, the microphone's jitter and the round trip of the audio sent to
  // the client.
  EXPECT_EQ(ips(), (std::map<std::string, int>{{"", 3}}));
  ice_->SetStats(SucceededPair("192.0.2.10"));
  Tick();
  EXPECT_EQ(ips(), (std::map<std::string, int>{{"192.0.2.10", 3}}));
  ice_->SetStats(SucceededPair("198.51.100.20"));
  Tick();
  EXPECT_EQ(ips(), (std::map<std::string, int>{{"198.51.100.20", 3}}));
  collector_->Stop();
  EXPECT_TRUE(gauges_->series.empty());
  size_t sent = messages_.size();
  // Advancing the clock after Stop must neither send a message nor bring a series back.
  Tick();
  EXPECT_EQ(messages_.size(), sent);
  EXPECT_TRUE(gauges_->series.empty());
  // Stop may be called again on a stopped collector; TearDown does so once more.
  collector_->Stop();
}

TEST_F(StatsCollectorTest, MissingInputsSkipWhatTheyFeed) {
  streams_.camera = PublishedStreamInfo{{kCamL}, 90000, true, "video/VP8"};
  getter_->Published(kCamL, 100, 0, 100, 40'000, 900);
  Make()->Start();
  Tick();
  auto before = collector_->Snapshot().VideoStreamOutgoing;
  EXPECT_EQ(before.Speed, 80u);

  // No statistics getter: the message goes out with zero counts, the records stay.
  auto getter = getter_;
  // Only the fixture's pointer is dropped, so the callback returns null. The local copy keeps the
  // object, and the totals written next are seen once it is restored.
  getter_.reset();
  getter->Published(kCamL, 200, 50, 200, 80'000);
  Tick();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].CurrentPacketsReceive, 0u);
  // Compares the whole record: a tick without a getter must not change any field.
  EXPECT_EQ(collector_->Snapshot().VideoStreamOutgoing, before);

  // No transport report: no message, no loss gauge; the next tick measures
  // over both intervals.
  getter_ = getter;
  gauges_->series.clear();
  report_.reset();
  Tick();
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_FALSE(gauges_->Value(SessionGauge::PacketLossPercent, ""));
  report_ = ReportWith(800'000, 0);
  Tick();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].CurrentSpeedSend, 100'000);  // 800,000 bytes in 8 s
  // 40,000 more bytes over 8 s are 40 kbit/s. The time runs from the last tick that had a
  // transport report, not from the last reading of this stream.
  EXPECT_EQ(collector_->Snapshot().VideoStreamOutgoing.Speed, 40u);
  // 200 - 100: packets that arrived during the skipped ticks are counted now, not lost.
  EXPECT_EQ(sent_[2].CurrentPacketsReceive, 100u);

  // An SSRC without statistics contributes nothing.
  streams_.camera->ssrcs = {kCamM};
  Tick();
  EXPECT_EQ(sent_[3].CurrentPacketsReceive, 0u);
  // The record keeps its last speed; an SSRC without statistics does not reset it to 0.
  EXPECT_EQ(collector_->Snapshot().VideoStreamOutgoing.Speed, 40u);
}

TEST_F(StatsCollectorTest, NonPositiveIntervalTicksEveryFourSeconds) {
  for (base::Duration interval : {0s, -1s}) {
    sent_.clear();
    Make(interval)->Start();
    // One millisecond short of the 4 s default, so a zero or negative interval must not have
    // caused an early tick.
    clock_.Advance(3999ms);
    EXPECT_TRUE(sent_.empty());
    clock_.Advance(1ms);
    EXPECT_EQ(sent_.size(), 1u);
    collector_->Stop();
  }
}

// The process's gauges: a session's series appear under the remote IP and
// are gone once the remote IP changes and once the collector stops.
TEST_F(StatsCollectorTest, PrometheusSeriesRemovedOnIPChangeAndStop) {
  metrics::Registry registry;
  // The gauges belong to the process; registering them here lets the test read them as exposition
  // text.
  ASSERT_FALSE(metrics::RegisterMetrics(registry));
  StatsCollectorParams p;
  p.scheduler = &clock_;
  p.interval = 4s;
  p.labels = {"ev-prom", "user-prom", "sess-prom", "203.0.113.7"};
  p.statsReport = [this] { return report_; };
  p.statsGetter = [this]() -> std::shared_ptr<::stats::Getter> { return getter_; };
  streams_.camera = PublishedStreamInfo{{kCamL}, 90000, true, "video/VP8"};
  getter_->Published(kCamL, 100, 0, 100, 40'000, 900);
  p.streams = [this] { return streams_; };
  p.iceStats = ice_;
  p.gauges = PrometheusSessionGauges();
  // No sendStats or log is given, so the collector has to run without them. It is a local one that
  // TearDown does not know, and the test stops it itself.
  auto collector = NewStatsCollector(p);
  collector->Start();
  // Set before the first tick, so the series start out under this address.
  ice_->SetStats(SucceededPair("192.0.2.77"));
  Tick();
  std::string text = registry.Exposition();
  EXPECT_NE(text.find(R"(sfu_packet_loss_percent{event_id="ev-prom",remote_ip="192.0.2.77",session_id="sess-prom",user_id="user-prom",user_ip="203.0.113.7"} 0)"),
            std::string::npos)
      << text;
  // 900 units at 90 kHz give the 10 ms. Unlike the loss series above, this one has no user_ip
  // label.
  EXPECT_NE(text.find(R"(sfu_jitter_camera_ms{event_id="ev-prom",remote_ip="192.0.2.77",session_id="sess-prom",user_id="user-prom"} 10)"),
            std::string::npos)
      << text;
  ice_->SetStats(SucceededPair("192.0.2.78"));
  Tick();
  text = registry.Exposition();
  EXPECT_EQ(text.find("192.0.2.77"), std::string::npos) << text;
  EXPECT_NE(text.find("192.0.2.78"), std::string::npos) << text;
  collector->Stop();
  // Searching for the session ID finds a leftover series under whatever address it was filed.
  EXPECT_EQ(registry.Exposition().find("sess-prom"), std::string::npos);
}

}  // namespace
}  // namespace lumowebrtc
