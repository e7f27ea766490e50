/*
 * Turns the gap between a bitrate estimate and the current sending rate into layer changes,
 * suspensions and resumes on a list of senders. Allocate sorts the list, picks a direction and
 * hands it to reduceBitrate or increaseBitrate; both go through walk, which visits the senders in
 * turn and lets ApplyStep move one step at a time while it counts down what remains. This runs
 * under mu_, and a call that moved something starts the throttle interval. The two IncOrDec
 * functions at the end use the same step queries but keep no state and know no estimate.
 */
#include "internal/pkg/lumowebrtc/videoService/bitrate_allocator.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "pkg/utils/units.h"

namespace videoService {

const base::Error& ErrMaxIterationsReached() {
  static const base::Error err = base::Error::New("max iterations reached");
  return err;
}

namespace {

// Holds a plain reference and owns nothing, so an adapter may be used only while the shared_ptr
// list it was built from is alive. Both functions that build adapters use them within a single
// call.
class SenderVideoAdapter final : public AllocatedSender {
 public:
  explicit SenderVideoAdapter(SenderVideo& s) : s_(s) {}
  const std::string& ID() const override { return s_.GetID(); }
  TranscieverType TypeTr() const override { return s_.GetTypeTr(); }
  SenderPriority Priority() const override { return s_.Priority(); }
  int64_t CurrentBitrate() const override { return s_.CurrentBitrate(); }
  int64_t MinSVCSimulcastBitrate() const override { return s_.MinSVCSimulcastBitrate(); }
  bool IsSuspended() const override { return s_.IsSuspended(); }
  void Suspend() override { s_.Suspend(); }
  void Resume() override { s_.Resume(); }
  SenderVideo::Step IsSVCSimulcastDowngradePossible() const override { return s_.IsSVCSimulcastDowngradePossible(); }
  SenderVideo::Step IsSVCSimulcastUpgradePossible() const override { return s_.IsSVCSimulcastUpgradePossible(); }
  base::Result<bool> SetSVCLayer(svc::Layer layer) override { return s_.SetSVCLayer(layer); }
  bool SetTargetRid(RidIndex rid) override { return s_.SetRID(rid); }
  std::string RetranslatorSessionID() const override { return s_.GetRetranslatorSessionID(); }
  SenderVideo& sender() const { return s_; }

 private:
  SenderVideo& s_;
};

// The senders of one call that need no further look.
class DoneSet {
 public:
  explicit DoneSet(size_t total) : total_(total) {}
  void Add(const AllocatedSender& s) { ids_.insert(s.ID()); }
  bool Has(const AllocatedSender& s) const { return ids_.contains(s.ID()); }
  // Compares distinct IDs with the length of the list, so the senders of one call need unique IDs.
  // With a shared ID the count stays below total_, and the walk could end only by using up the
  // bitrate or by reaching its limit.
  bool All() const { return ids_.size() >= total_; }

 private:
  size_t total_;
  std::unordered_set<std::string> ids_;
};

// The round-robin walk shared by reduction and increase: visits the senders
// in turn, round after round, until `finished` holds or the round limit is
// hit. A walk that is finished at the limit is not an error.
base::Error CyclicWalk(std::span<AllocatedSender* const> senders, const std::function<bool()>& finished,
                       const std::function<void(AllocatedSender&)>& round) {
  // `i` counts single visits, not rounds: with 4 senders, the limit of 2000 gives each one 500
  // visits. The list must not be empty, since the index is taken modulo its size; Allocate returns
  // early for an empty one.
  for (int i = 0;; ++i) {
    if (finished()) return {};
    if (i >= BitrateAllocator::kMaxIterations) return ErrMaxIterationsReached();
    round(*senders[static_cast<size_t>(i) % senders.size()]);
  }
}

}  // namespace

void SortSendersByPriority(std::vector<AllocatedSender*>& senders) {
  struct Keyed {
    AllocationOrderKey key;
    AllocatedSender* sender;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(senders.size());
  for (AllocatedSender* s : senders) keyed.push_back({{s->Priority(), s->CurrentBitrate()}, s});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return ServedBefore(a.key, b.key); });
  for (size_t i = 0; i < keyed.size(); ++i) senders[i] = keyed[i].sender;
}

// A null recorder is replaced by a no-op one, so Allocate writes its statistic without a check.
// The clock is kept by reference and must outlive the allocator.
BitrateAllocator::BitrateAllocator(logger::Logger logger, std::shared_ptr<BweStatsRecorder> bweStatsRecorder,
                                   base::Duration reallocateInterval, bool allowSuspendSenders,
                                   const base::Clock& clock)
    : logger_(logger.Named("BitrateAllocator")),
      bweStatsRecorder_(bweStatsRecorder ? std::move(bweStatsRecorder) : NewNopBweStatsRecorder()),
      clock_(clock),
      reallocateInterval_(reallocateInterval),
      allowSuspendSenders_(allowSuspendSenders) {
  logger_.Debugf("initiated: reallocateInterval={}, allowSuspendSenders={}", utils::FormatDuration(reallocateInterval_),
                 allowSuspendSenders_);
}

std::unique_ptr<BitrateAllocator> NewBitrateAllocator(logger::Logger logger,
                                                      std::shared_ptr<BweStatsRecorder> bweStatsRecorder,
                                                      base::Duration reallocateInterval, bool allowSuspendSenders,
                                                      const base::Clock& clock) {
  return std::make_unique<BitrateAllocator>(std::move(logger), std::move(bweStatsRecorder), reallocateInterval,
                                            allowSuspendSenders, clock);
}

int64_t BitrateAllocator::AllocateBitrate(int64_t estimateBitrate, int64_t sendingBitrate,
                                          const std::vector<std::shared_ptr<SenderVideo>>& senders,
                                          bool suspendSendersOnReduce, bool force) {
  std::vector<SenderVideoAdapter> adapters;
  // The reserve is needed for correctness, not only for speed: `list` keeps pointers into
  // `adapters`, and a reallocation in the loop would leave them dangling. Null senders are left
  // out.
  adapters.reserve(senders.size());
  std::vector<AllocatedSender*> list;
  list.reserve(senders.size());
  for (const auto& s : senders) {
    if (!s) continue;
    adapters.emplace_back(*s);
    list.push_back(&adapters.back());
  }
  return Allocate(estimateBitrate, sendingBitrate, std::move(list), suspendSendersOnReduce, force);
}

int64_t BitrateAllocator::Allocate(int64_t estimateBitrate, int64_t sendingBitrate,
                                   std::vector<AllocatedSender*> senders, bool suspendSendersOnReduce, bool force) {
  std::lock_guard lock(mu_);
  if (senders.empty()) return 0;
  const base::TimePoint now = clock_.Now();
  // The comparison is inclusive, so a call exactly one interval after the last change is still
  // turned away. A call that moved nothing leaves lastAllocation_ as it was and does not delay the
  // next one.
  if (!force && lastAllocation_ && now - *lastAllocation_ <= reallocateInterval_) return 0;

  SortSendersByPriority(senders);
  logger_.Debugf("allocate bitrate: estimateBitrate={}, sendingBitrate={}, suspendSendersOnReduce={}, lenSenders={}",
                 estimateBitrate, sendingBitrate, suspendSendersOnReduce, senders.size());

  int64_t result = 0;
  // Truncated toward zero; saturated, since a double beyond int64 would not convert.
  const double scaled = static_cast<double>(estimateBitrate) * 1.1;
  const int64_t upper = scaled >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(scaled);
  // Rates from the estimate up to 1.1 times the estimate are left alone. With an estimate of
  // 1,000,000, sending 1,050,000 changes nothing; sending 1,200,000 asks for a reduction of
  // 200,000, down to the estimate itself and not to the 1.1 bound; sending 900,000 asks for an
  // increase of 100,000.
  if (upper < sendingBitrate) {
    // Reversed, the order starts with the lowest priority and, within it, the highest bitrate, so
    // those served last give up bitrate first.
    std::reverse(senders.begin(), senders.end());
    const int64_t reduced = reduceBitrate(sendingBitrate - estimateBitrate, senders,
                                          suspendSendersOnReduce && allowSuspendSenders_);
    if (reduced > 0) {
      logger_.Debugf("reduced total sending bitrate: reducedBy={}", reduced);
      result = -reduced;
    }
  } else if (sendingBitrate < estimateBitrate) {
    const int64_t increased = increaseBitrate(estimateBitrate - sendingBitrate, senders);
    if (increased > 0) {
      logger_.Debugf("increased total sending bitrate: increasedBy={}", increased);
      result = increased;
    }
  }

  if (result != 0) {
    // The time is read afresh, so the interval runs from the end of the walk and not from its
    // start.
    lastAllocation_ = clock_.Now();
    bweStatsRecorder_->WriteBitrateAllocatorStat(BweAllocatorStat(*lastAllocation_, estimateBitrate, result));
  }
  return result;
}

namespace {

// Applies the step a sender offers in one direction, counting what it moves
// off `remaining`. A step that moves the wrong way, or upwards more than is
// left, ends the sender's part in this call.
void ApplyStep(AllocatedSender& s, const SenderVideo::Step& step, bool up, int64_t& remaining, DoneSet& done,
               const logger::Logger& log) {
  if (!step.possible) {
    done.Add(s);
    return;
  }
  const std::string_view verb = up ? "upgrade" : "downgrade";
  // What a step gives: bitrate freed going down, bitrate taken going up.
  auto acceptable = [&](int64_t delta) {
    const int64_t gain = up ? delta : -delta;
    // Going up, a step must fit into what is left; going down it may overshoot, since a step
    // cannot be split. With 100,000 left, an upgrade of 300,000 is refused, while a downgrade of
    // -300,000 is taken and leaves -200,000, which ends the walk.
    return gain > 0 && (!up || delta <= remaining);
  };
  if (const auto& t = step.svcStep) {
    if (!acceptable(t->BitrateDelta)) {
      done.Add(s);
      return;
    }
    auto changed = s.SetSVCLayer(t->To);
    // A failed change, like one that reports false, takes nothing off `remaining` and does not
    // mark the sender done. It is tried again on the sender's next turn, and the visit limit
    // bounds the retries.
    if (!changed.ok()) {
      log.Warnf("failed to set {} layer: from={}, to={}, err={}", up ? "higher" : "lower", t->From, t->To,
                changed.error());
      return;
    }
    if (*changed) {
      log.Debugf("{} svc layer: from={}, to={}, bitrateDelta={}", verb, t->From, t->To, t->BitrateDelta);
      // Downgrade deltas are negative, hence the flipped sign: a step of -200,000 takes 200,000
      // off `remaining`.
      remaining -= up ? t->BitrateDelta : -t->BitrateDelta;
    }
  }
  if (const auto& t = step.simulcastStep) {
    if (!acceptable(t->BitrateDelta)) {
      done.Add(s);
      return;
    }
    if (!s.SetTargetRid(t->ToRid)) return;
    log.Debugf("{} simulcast rid: from={}, to={}, bitrateDelta={}", verb, t->FromRid, t->ToRid, t->BitrateDelta);
    remaining -= up ? t->BitrateDelta : -t->BitrateDelta;
  }
}

}  // namespace

int64_t BitrateAllocator::walk(int64_t need, std::span<AllocatedSender* const> senders, bool up) {
  int64_t remaining = need;
  DoneSet done(senders.size());
  auto err = CyclicWalk(
      senders, [&] { return remaining <= 0 || done.All(); },
      [&](AllocatedSender& s) {
        if (done.Has(s)) return;
        const logger::Logger log = logger_.With("retranslatorSessionID", s.RetranslatorSessionID());
        // The resume price is charged first, and the same visit then goes on to the upgrade step.
        // With 500,000 left and a price of 150,000, that upgrade may cost at most 350,000. A price
        // that does not fit ends the sender's part in this call, as the rest shrinks while others
        // take their share.
        if (up && s.IsSuspended()) {
          const int64_t price = s.MinSVCSimulcastBitrate();
          if (remaining < price) {
            done.Add(s);
            return;
          }
          s.Resume();
          remaining -= price;
          log.Debugf("sender resumed: senderBitrate={}", price);
        }
        ApplyStep(s, up ? s.IsSVCSimulcastUpgradePossible() : s.IsSVCSimulcastDowngradePossible(), up, remaining,
                  done, log);
      });
  // Reaching the limit is only logged; steps already taken stay in force and are reflected in the
  // returned rest.
  if (err) logger_.Errorf("failed to {} bitrate for senders: err={}", up ? "increase" : "reduce", err);
  return remaining;
}

int64_t BitrateAllocator::reduceBitrate(int64_t need, std::span<AllocatedSender* const> senders, bool suspend) {
  int64_t remaining = walk(need, senders, false);
  // Suspension comes after the walk, so it covers only what layer steps could not free. The list
  // is still in reduction order. Content senders are passed over, and so is a sender with no
  // current bitrate, whose suspension would free nothing.
  if (suspend) {
    for (AllocatedSender* s : senders) {
      if (remaining <= 0) break;
      if (s->TypeTr() == TranscieverTypeContent) continue;
      const int64_t bitrate = s->CurrentBitrate();
      if (bitrate <= 0) continue;
      s->Suspend();
      logger_.With("retranslatorSessionID", s->RetranslatorSessionID())
          .Debugf("sender suspended: senderBitrate={}", bitrate);
      remaining -= bitrate;
    }
  }
  // Can exceed `need`: if 100,000 was needed and 300,000 was freed, `remaining` is -200,000 and
  // 300,000 is reported.
  return need - remaining;
}

int64_t BitrateAllocator::increaseBitrate(int64_t need, std::span<AllocatedSender* const> senders) {
  // Unlike a reduction, this cannot exceed `need`, because each resume and each upgrade was
  // checked against the rest before it was charged.
  return need - walk(need, senders, true);
}

namespace {

// One step of `s` in the given direction; true when it moved.
bool StepSender(SenderVideo& s, bool up, const logger::Logger& logger, bool logOutcome) {
  // There is no budget here: the offered step is taken whatever its delta, where ApplyStep would
  // weigh it against the rest.
  const SenderVideo::Step step = up ? s.IsSVCSimulcastUpgradePossible() : s.IsSVCSimulcastDowngradePossible();
  if (!step.possible) return false;
  // An SVC step settles the result by itself. If it fails or changes nothing, a simulcast step in
  // the same offer is not tried.
  if (const auto& t = step.svcStep) {
    auto changed = s.SetSVCLayer(t->To);
    if (!logOutcome) return changed.ok() && *changed;
    const std::string id = s.GetRetranslatorSessionID();
    if (!changed.ok()) {
      logger.Warnf("failed to set svc layer: retranslatorSessionID={}, from={}, to={}, err={}", id, t->From, t->To,
                   changed.error());
      return false;
    }
    if (*changed) {
      logger.Debugf("changed sender svc layers: retranslatorSessionID={}, from={}, to={}, bitrateDelta={}", id,
                    t->From, t->To, t->BitrateDelta);
      return true;
    }
    return false;
  }
  if (const auto& t = step.simulcastStep) {
    if (!s.SetRID(t->ToRid)) return false;
    if (logOutcome) {
      logger.Debugf("changed sender simulcast layers: retranslatorSessionID={}, from={}, to={}, bitrateDelta={}",
                    s.GetRetranslatorSessionID(), t->FromRid, t->ToRid, t->BitrateDelta);
    }
    return true;
  }
  return false;
}

}  // namespace

void IncOrDecSVCOneVideoLayer(const SendersVideoMap& senders, bool up, const logger::Logger& logger) {
  // This copy holds the shared_ptrs until the function returns, which keeps the references inside
  // the adapters valid.
  const std::vector<std::shared_ptr<SenderVideo>> list = senders.ActiveSendersBitrate().second;
  std::vector<SenderVideoAdapter> adapters;
  adapters.reserve(list.size());
  std::vector<AllocatedSender*> order;
  order.reserve(list.size());
  for (const auto& s : list) {
    adapters.emplace_back(*s);
    order.push_back(&adapters.back());
  }
  SortSendersByPriority(order);
  if (!up) std::reverse(order.begin(), order.end());
  for (AllocatedSender* a : order) {
    // The downcast holds because `order` was filled from `adapters` alone.
    SenderVideo& s = static_cast<SenderVideoAdapter*>(a)->sender();
    // A sender that offers no step, or whose change fails, passes the turn to the next one; the
    // first that moves ends the call.
    if (StepSender(s, up, logger, true)) return;
  }
}

void IncOrDecSVCAllVideoLayer(const SendersVideoMap& senders, bool up, const logger::Logger& logger) {
  std::vector<std::shared_ptr<SenderVideo>> all;
  senders.Range([&](const std::string&, const std::shared_ptr<SenderVideo>& s) {
    all.push_back(s);
    return true;
  });
  // Stepped outside the map's lock: a step may take the sender's source lock.
  for (const auto& s : all) (void)StepSender(*s, up, logger, false);
  if (up) {
    logger.Debugf("IncSVCAllVideoLayer");
  } else {
    logger.Debugf("DecSVCAllVideoLayer");
  }
}

}  // namespace videoService
