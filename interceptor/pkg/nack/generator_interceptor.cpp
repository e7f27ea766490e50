/*
 * Watches received RTP streams for gaps and asks the sender to repeat the missing packets. Readers
 * wrapped around NACK-capable streams record sequence numbers in one log per SSRC; a timer pass
 * per bound RTCP writer then collects the gaps and writes the requests. Writers and streams may be
 * bound in either order, and the passes start once both exist. The logs are listed twice:
 * receive_logs_ is guarded by mu_, while loop_logs_ is touched only on the scheduler's thread and
 * needs no lock.
 */
#include "interceptor/pkg/nack/generator_interceptor.h"

#include <unordered_set>

#include "interceptor/internal/rtpbuffer/errors.h"
#include "pkg/base/random.h"

namespace nack {

using interceptor::Attributes;

// Stores the size unchecked; Init() validates it, so it must run after the options and before logs
// of that size are made.
GeneratorOption GeneratorSize(uint16_t size) {
  return [size](GeneratorInterceptor& g) {
    g.size_ = size;
    return base::Error();
  };
}
GeneratorOption GeneratorSkipLastN(uint16_t skip_last_n) {
  return [skip_last_n](GeneratorInterceptor& g) {
    g.skip_last_n_ = skip_last_n;
    return base::Error();
  };
}
// 0 means no limit. With 2, a sequence number is requested in the first two passes that find it
// missing and left out from the third on.
GeneratorOption GeneratorMaxNacksPerPacket(uint16_t max_nacks_per_packet) {
  return [max_nacks_per_packet](GeneratorInterceptor& g) {
    g.max_nacks_per_packet_ = max_nacks_per_packet;
    return base::Error();
  };
}
GeneratorOption GeneratorInterval(base::Duration interval) {
  return [interval](GeneratorInterceptor& g) {
    if (auto err = interceptor::CheckInterval(interval, "NACK"); err) return err;
    g.interval_ = interval;
    return base::Error();
  };
}
GeneratorOption SetGeneratorInterceptorCallback(std::function<void(std::shared_ptr<GeneratorInterceptor>)> cb) {
  return [cb = std::move(cb)](GeneratorInterceptor& g) {
    // shared_from_this() needs an owning shared_ptr, so options cannot be applied from the
    // constructor.
    cb(g.shared_from_this());
    return base::Error();
  };
}

bool streamSupportNack(const interceptor::StreamInfo& info) {
  for (const auto& fb : info.RTCPFeedback) {
    // The parameter must be empty: "nack" with "pli" asks for a picture refresh, not for lost
    // packets.
    if (fb.Type == "nack" && fb.Parameter.empty()) return true;
  }
  return false;
}

std::shared_ptr<GeneratorInterceptorFactory> NewGeneratorInterceptor(std::vector<GeneratorOption> opts) {
  return std::make_shared<GeneratorInterceptorFactory>(std::move(opts));
}

GeneratorInterceptor::GeneratorInterceptor(base::Scheduler& scheduler) : scheduler_(scheduler) {}

template <typename F>
void GeneratorInterceptor::OnLoop(F f) {
  // On the loop the call runs at once, so its effect is visible to the caller; elsewhere it is
  // posted and happens later. The weak pointer turns a task that outlives the object into a no-op.
  if (scheduler_.IsCurrent()) {
    f(*this);
    return;
  }
  scheduler_.Post([weak = weak_from_this(), f = std::move(f)] {
    if (auto self = weak.lock()) f(*self);
  });
}

base::Error GeneratorInterceptor::Init() { return rtpbuffer::CheckSize(size_, 6); }

std::shared_ptr<interceptor::RTCPWriter> GeneratorInterceptor::BindRTCPWriter(
    std::shared_ptr<interceptor::RTCPWriter> writer) {
  if (timers_.closed()) return writer;
  auto loop = std::make_unique<Loop>();
  loop->writer = writer;
  loop->sender_ssrc = base::RandomUint32();
  // The pointer survives growth of loops_, which moves the unique_ptrs but not the Loop.
  Loop* l = loop.get();
  bool ticking = false;
  {
    // Adding the loop and reading ticking_ under one lock means exactly one side starts its
    // passes: either this call sees the flag set, or the first stream's bind finds the loop in the
    // list.
    std::lock_guard lock(mu_);
    loops_.push_back(std::move(loop));
    ticking = ticking_;
  }
  if (ticking) StartPasses(*l);
  return writer;
}

void GeneratorInterceptor::StartPasses(Loop& loop) {
  // A connection that receives no stream with NACK (a viewer, a muted guest)
  // would wake ten times a second for an empty pass: the passes, and the
  // room they work in, wait for the first such stream.
  loop.missing.resize(size_);
  loop.filtered.resize(size_);
  std::weak_ptr<GeneratorInterceptor> weak = weak_from_this();
  // The raw loop pointer is used only while self is held, and self owns the loop.
  timers_.Start(interval_, [weak, l = &loop] {
    if (auto self = weak.lock()) self->Pass(*l);
  });
}

std::shared_ptr<interceptor::RTPReader> GeneratorInterceptor::BindRemoteStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPReader> reader) {
  if (!streamSupportNack(info)) return reader;
  auto log = std::make_shared<ReceiveLog>(size_);
  std::vector<Loop*> idle;
  {
    std::lock_guard lock(mu_);
    receive_logs_[info.SSRC] = log;
    if (!ticking_) {
      ticking_ = true;
      for (auto& l : loops_) idle.push_back(l.get());
    }
  }
  for (Loop* l : idle) StartPasses(*l);
  OnLoop([ssrc = info.SSRC, log](GeneratorInterceptor& self) { self.loop_logs_[ssrc] = log; });

  // Keeps its own reference to the log, so it goes on recording after unbind.
  class Reader final : public interceptor::RTPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTPReader> below, std::shared_ptr<ReceiveLog> log)
        : below_(std::move(below)), log_(std::move(log)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      // Only the bytes just read are parsed; a packet whose header does not parse becomes a read
      // error and is not recorded.
      auto header = attributes.GetRTPHeader(buf.first(*n));
      if (!header.ok()) return header.error();
      log_->Add((*header)->sequence_number);
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTPReader> below_;
    std::shared_ptr<ReceiveLog> log_;
  };
  return std::make_shared<Reader>(std::move(reader), std::move(log));
}

void GeneratorInterceptor::UnbindRemoteStream(const interceptor::StreamInfo& info) {
  std::shared_ptr<ReceiveLog> log;
  {
    std::lock_guard lock(mu_);
    auto it = receive_logs_.find(info.SSRC);
    if (it == receive_logs_.end()) return;
    log = std::move(it->second);
    receive_logs_.erase(it);
    // The counts go too; they would otherwise pile up over renegotiations.
    nack_count_logs_.erase(info.SSRC);
  }
  // A stream bound again under the same SSRC before the post ran keeps its
  // new log.
  OnLoop([ssrc = info.SSRC, log = std::move(log)](GeneratorInterceptor& self) {
    auto it = self.loop_logs_.find(ssrc);
    if (it != self.loop_logs_.end() && it->second == log) self.loop_logs_.erase(it);
  });
}

std::shared_ptr<ReceiveLog> GeneratorInterceptor::FindLog(uint32_t ssrc) {
  std::lock_guard lock(mu_);
  auto it = receive_logs_.find(ssrc);
  return it == receive_logs_.end() ? nullptr : it->second;
}

// Records a sequence number without going through a stream's Reader. An unknown SSRC is reported
// at once on both paths, but off the loop the log itself is updated later, by the posted task.
base::Error GeneratorInterceptor::AddRTXPacket(uint32_t ssrc, uint16_t seq) {
  if (scheduler_.IsCurrent()) {
    auto it = loop_logs_.find(ssrc);
    if (it == loop_logs_.end()) return base::Errorf("receiver not exist {}", ssrc);
    it->second->Add(seq);
    return {};
  }
  auto log = FindLog(ssrc);
  if (!log) return base::Errorf("receiver not exist {}", ssrc);
  scheduler_.Post([log = std::move(log), seq] { log->Add(seq); });
  return {};
}

base::Error GeneratorInterceptor::ChangeIsEnabled(uint32_t ssrc, bool enabled) {
  auto log = FindLog(ssrc);
  if (!log) return base::Error::New("ssrc not found");
  OnLoop([log = std::move(log), enabled](GeneratorInterceptor&) { log->ChangeIsEnabled(enabled); });
  return {};
}

base::Error GeneratorInterceptor::Close() {
  timers_.Close();
  return {};
}

void GeneratorInterceptor::Pass(Loop& loop) {
  // Written after mu_ is let go: the writer is the stack's, and a writer that
  // calls back into this stage (or waits for a thread that does) must not find
  // the lock taken.
  std::vector<rtp::rtcp::TransportLayerNack> out;
  {
    std::lock_guard lock(mu_);
    for (auto& [ssrc, log] : receive_logs_) {
      size_t n_missing = log->MissingSeqNumbers(skip_last_n_, loop.missing);
      auto counts_it = nack_count_logs_.find(ssrc);
      if (n_missing == 0 || counts_it == nack_count_logs_.end()) {
        // Without gaps the old counts are stale; clearing them lets a number that comes round
        // again after wrapping start from zero.
        counts_it = nack_count_logs_.insert_or_assign(ssrc, std::unordered_map<uint16_t, uint16_t>()).first;
      }
      if (n_missing == 0) continue;
      auto& counts = counts_it->second;
      std::span<const uint16_t> missing(loop.missing.data(), n_missing);
      std::span<const uint16_t> to_nack = missing;
      if (max_nacks_per_packet_ > 0) {
        size_t n_filtered = 0;
        for (uint16_t seq : missing) {
          uint16_t& count = counts[seq];
          if (count < max_nacks_per_packet_) loop.filtered[n_filtered++] = seq;
          ++count;
        }
        if (n_filtered == 0) continue;
        to_nack = std::span<const uint16_t>(loop.filtered.data(), n_filtered);
      }
      rtp::rtcp::TransportLayerNack nack;
      nack.sender_ssrc = loop.sender_ssrc;
      nack.media_ssrc = ssrc;
      // Each pair holds one number and a bitmask for the 16 after it: 10, 11 and 13 fit in a
      // single pair, 10 with mask 0x0005.
      nack.nacks = rtp::rtcp::NackPairsFromSequenceNumbers(to_nack);
      if (!counts.empty()) {
        std::unordered_set<uint16_t> still_missing(missing.begin(), missing.end());
        // Numbers no longer missing lose their count, which keeps the map no larger than the
        // current set of gaps.
        std::erase_if(counts, [&](const auto& kv) { return !still_missing.contains(kv.first); });
      }
      out.push_back(std::move(nack));
    }
  }
  for (auto& nack : out) {
    rtp::rtcp::Packet packets[] = {std::move(nack)};
    Attributes attributes;
    auto n = loop.writer->Write(packets, attributes);
    // A failed write is only logged. Its counts stay raised, so it uses up one of the allowed
    // requests.
    if (!n.ok()) log_.Warnf("failed sending nack: {}", n.error().message());
  }
}

}  // namespace nack
