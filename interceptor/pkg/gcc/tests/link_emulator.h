#pragma once

// A deterministic bottleneck link for closed-loop tests of the estimator and
// of what follows it. The sender writes RTP through a real interceptor chain
// (at least the transport-wide stamper and the estimator stage); the link
// queues each packet behind the ones before it at its capacity, drops it when
// the queue would hold more than its limit or by a seeded random draw, and
// delays it by the propagation time. The receiver
// answers with transport-wide feedback every 50 ms for what arrived, and the
// feedback travels back through the chain's RTCP reader.

#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/pkg/cc/interceptor.h"
#include "interceptor/pkg/gcc/send_side_bwe.h"
#include "interceptor/pkg/twcc/header_extension_interceptor.h"
#include "pkg/base/clock.h"
#include "rtp/rtcp.h"

namespace gcc::test {

using namespace std::chrono_literals;

struct LinkConfig {
  int64_t capacity = 2500000;  // bit/s
  base::Duration propagation = 25ms;
  base::Duration maxQueueDelay = 300ms;
  double loss = 0;
  uint32_t seed = 1;
  int64_t initialBitrate = 1500000;
  // The receiver's clock, in µs, at the start: lets a test put the 24-bit
  // feedback reference time's wrap in the middle of a run.
  int64_t receiverClockStartUs = 5'000'000;
  // Packets lost on the link before any gets through (a path still opening).
  int dropFirst = 0;
};

// The bottleneck and the receiver behind it, without a sender: packets enter
// with their transport-wide number, and the receiver's feedback comes back
// after the propagation time. Tick it every millisecond.
class BottleneckLink {
 public:
  static constexpr base::Duration kFeedbackInterval = 50ms;

  // mediaSSRC is the one that the feedback names.
  BottleneckLink(const LinkConfig& cfg, base::TimePoint start, uint32_t mediaSSRC)
      : cfg_(cfg), rng_(cfg.seed), start_(start), nextFeedback_(start + kFeedbackInterval), mediaSSRC_(mediaSSRC) {}

  void SetCapacity(int64_t bps) { cfg_.capacity = bps; }
  int64_t Capacity() const { return cfg_.capacity; }

  // The transport-wide number of a packet stamped with extension ext.
  static std::optional<uint16_t> TransportSeq(const rtp::Header& h, uint8_t ext) {
    auto e = h.GetExtension(ext);
    if (!e || e->size() < 2) return std::nullopt;
    return static_cast<uint16_t>(((*e)[0] << 8) | (*e)[1]);
  }

  // A packet of `bytes` on the wire leaves the sender at now.
  void Send(uint16_t seq, size_t bytes, base::TimePoint now) {
    if (cfg_.dropFirst > 0) {
      --cfg_.dropFirst;
      return;
    }
    if (cfg_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < cfg_.loss) return;
    const base::TimePoint start = std::max(now, busyUntil_);
    if (start - now > cfg_.maxQueueDelay) return;  // tail drop
    busyUntil_ = start + base::Duration(static_cast<int64_t>(bytes) * 8 * 1'000'000'000 / cfg_.capacity);
    inFlight_.push_back({seq, busyUntil_ + cfg_.propagation});
  }

  // Hands each feedback compound that reaches the sender by now to
  // deliver(std::vector<uint8_t>&), then lets the receiver report what
  // arrived when its interval is up.
  template <typename F>
  void Tick(base::TimePoint now, F&& deliver) {
    while (!returning_.empty() && returning_.front().first <= now) {
      std::vector<uint8_t> compound = std::move(returning_.front().second);
      returning_.pop_front();
      deliver(compound);
    }
    if (now >= nextFeedback_) {
      SendFeedback(now);
      nextFeedback_ += kFeedbackInterval;
    }
  }

 private:
  struct Arrival {
    uint16_t seq;
    base::TimePoint at;
  };

  int64_t ReceiverUs(base::TimePoint t) const {
    return cfg_.receiverClockStartUs + std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count();
  }

  void SendFeedback(base::TimePoint now) {
    std::vector<Arrival> arrived;
    while (!inFlight_.empty() && inFlight_.front().at <= now) {
      arrived.push_back(inFlight_.front());
      inFlight_.pop_front();
    }
    if (arrived.empty()) return;
    std::vector<rtp::rtcp::Packet> packets;
    size_t i = 0;
    while (i < arrived.size()) {
      const int64_t t0 = ReceiverUs(arrived[i].at);
      // Report from the first number not yet reported (the stamper starts at
      // 0), so losses before an arrival are reported too.
      const uint16_t base = nextToReport_;
      rtp::rtcp::TwccFeedbackBuilder b(1, mediaSSRC_, base, static_cast<int32_t>(t0 / rtp::rtcp::kTwccReferenceUnitUs),
                                       fbCount_++);
      size_t added = 0;
      while (i < arrived.size() && b.AddReceived(arrived[i].seq, ReceiverUs(arrived[i].at))) {
        nextToReport_ = static_cast<uint16_t>(arrived[i].seq + 1);
        ++i;
        ++added;
      }
      if (added == 0) {  // cannot happen with these rates; never loop forever
        ++i;
        continue;
      }
      packets.push_back(b.Finish());
    }
    auto bytes = rtp::rtcp::Marshal(packets);
    returning_.push_back({now + cfg_.propagation, std::move(*bytes)});
  }

  LinkConfig cfg_;
  std::mt19937 rng_;
  base::TimePoint start_;
  base::TimePoint nextFeedback_;
  uint32_t mediaSSRC_;
  base::TimePoint busyUntil_{};
  std::deque<Arrival> inFlight_;
  uint16_t nextToReport_ = 0;
  uint8_t fbCount_ = 0;
  std::deque<std::pair<base::TimePoint, std::vector<uint8_t>>> returning_;
};

// The bottleneck behind the estimator's own chain, with a sender that follows
// the estimate.
class LinkEmulator {
 public:
  static constexpr uint8_t kExt = 3;
  static constexpr uint32_t kSSRC = 0x1234;
  static constexpr size_t kPacketSize = 1200;  // on the wire, header included
  static constexpr base::Duration kFrameInterval = base::Duration(1'000'000'000 / 30);

  explicit LinkEmulator(LinkConfig cfg) : cfg_(cfg), link_(cfg, clock_.Now(), kSSRC) {
    interceptor::Registry registry;
    auto ccFactory = cc::NewInterceptor([this](base::Scheduler& s) -> base::Result<std::shared_ptr<cc::BandwidthEstimator>> {
      auto e = NewSendSideBWE(s, {SendSideBWEInitialBitrate(cfg_.initialBitrate), SendSideBWEPacer(NewNoOpPacer())});
      if (!e.ok()) return e.error();
      return std::shared_ptr<cc::BandwidthEstimator>(*e);
    });
    ccFactory->OnNewPeerConnection([this](std::string_view, std::shared_ptr<cc::BandwidthEstimator> e) { bwe_ = e; });
    registry.Add(ccFactory);
    registry.Add(std::make_shared<twcc::HeaderExtensionInterceptorFactory>());
    auto chain = registry.Build("pc", clock_);
    chain_ = *chain;
    interceptor::StreamInfo info;
    info.SSRC = kSSRC;
    info.RTPHeaderExtensions = {{std::string(interceptor::kTransportCCURI), kExt}};
    writer_ = chain_->BindLocalStream(info, interceptor::MakeRTPWriter(
        [this](rtp::Header& h, std::span<const uint8_t> p, interceptor::Attributes&) -> base::Result<size_t> {
          link_.Send(*BottleneckLink::TransportSeq(h, kExt), h.MarshalSize() + p.size(), clock_.Now());
          return h.MarshalSize() + p.size();
        }));
    reader_ = chain_->BindRTCPReader(interceptor::MakeRTCPReader(
        [this](std::span<uint8_t> buf, interceptor::Attributes&) -> base::Result<size_t> {
          std::copy(pendingRead_.begin(), pendingRead_.end(), buf.begin());
          return pendingRead_.size();
        }));
    start_ = clock_.Now();
    nextFrame_ = start_;
  }
  ~LinkEmulator() { (void)chain_->Close(); }

  void SetCapacity(int64_t bps) { link_.SetCapacity(bps); }
  cc::BitrateUpdate Latest() const { return bwe_->GetLatestUpdate(); }
  base::Duration Elapsed() const { return clock_.Now() - start_; }
  size_t feedbackErrors() const { return feedbackErrors_; }

  // Runs for d in 1 ms steps; calls sample(elapsed) every sampleEvery.
  template <typename F>
  void Run(base::Duration d, base::Duration sampleEvery, F&& sample) {
    const base::TimePoint end = clock_.Now() + d;
    while (clock_.Now() < end) {
      clock_.Advance(1ms);
      const base::TimePoint now = clock_.Now();
      link_.Tick(now, [this](std::vector<uint8_t>& compound) {
        pendingRead_ = std::move(compound);
        std::vector<uint8_t> buf(1500);
        interceptor::Attributes a;
        if (!reader_->Read(buf, a).ok()) ++feedbackErrors_;
      });
      SendMedia();
      if ((now - start_) % sampleEvery == base::Duration::zero()) sample(now - start_);
    }
  }

 private:
  void SendMedia() {
    // Video: one frame every 1/30 s, its packets written back to back. The
    // sender follows the estimate, as an encoder given the target would.
    if (clock_.Now() < nextFrame_) return;
    nextFrame_ += kFrameInterval;
    const int64_t rate = bwe_->GetLatestUpdate().Estimate;
    credit_ += static_cast<double>(rate) / 8.0 / 30.0;
    while (credit_ >= kPacketSize) {
      credit_ -= kPacketSize;
      rtp::Header h;
      h.ssrc = kSSRC;
      h.payload_type = 96;
      h.sequence_number = rtpSeq_++;
      // The stamper adds a 4-byte extension block: keep 1200 bytes in all.
      static const std::vector<uint8_t> payload(kPacketSize - 12 - 8);
      interceptor::Attributes a;
      auto n = writer_->Write(h, payload, a);
      if (!n.ok()) ++feedbackErrors_;
    }
  }

  LinkConfig cfg_;
  base::ManualClock clock_;
  BottleneckLink link_;
  std::shared_ptr<interceptor::Interceptor> chain_;
  std::shared_ptr<cc::BandwidthEstimator> bwe_;
  std::shared_ptr<interceptor::RTPWriter> writer_;
  std::shared_ptr<interceptor::RTCPReader> reader_;
  base::TimePoint start_;
  base::TimePoint nextFrame_;
  double credit_ = 0;
  uint16_t rtpSeq_ = 0;
  std::vector<uint8_t> pendingRead_;
  size_t feedbackErrors_ = 0;
};

}  // namespace gcc::test
