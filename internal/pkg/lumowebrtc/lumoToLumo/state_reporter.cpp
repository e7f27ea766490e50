/*
 * Reports to the publisher's SFU, through the injected send hook, which of camera and screen share
 * has viewers. A repeating timer sends the full state, while a new viewer of a kind last reported
 * off is announced at once; both end up on the scheduler and re-arm the same timer. The two
 * enabled flags hold what was last delivered, so they change only after a successful send.
 */
#include "internal/pkg/lumowebrtc/lumoToLumo/state_reporter.h"

namespace lumoToLumo {

std::shared_ptr<StateReporter> StateReporter::New(base::Scheduler& scheduler, Inputs inputs,
                                                  base::Duration interval) {
  return std::shared_ptr<StateReporter>(new StateReporter(scheduler, std::move(inputs), interval));
}

void StateReporter::Start() {
  if (stopped_.load()) return;
  restartWait();
}

void StateReporter::restartWait() {
  // A weak pointer keeps the pending timer from prolonging the reporter's life.
  std::weak_ptr<StateReporter> weak = weak_from_this();
  ticker_.Start(scheduler_, interval_, [weak]() -> base::Duration {
    auto self = weak.lock();
    if (!self || self->stopped_.load()) return base::Duration::zero();
    self->tick();
    return self->interval_;
  });
}

void StateReporter::tick() {
  const StateMsg msg{inputs_.videoCount() > 0, inputs_.contentCount() > 0};
  if (inputs_.send(msg)) return;  // repeated at the next tick
  videoTrEnabled_.store(msg.VideoState);
  contentTrEnabled_.store(msg.ContentState);
}

void StateReporter::ViewerAdded(videoService::TranscieverType kind) {
  if (stopped_.load()) return;
  std::weak_ptr<StateReporter> weak = weak_from_this();
  scheduler_.Post([weak, kind] {
    auto self = weak.lock();
    if (self && !self->stopped_.load()) self->handOver(kind);
  });
}

void StateReporter::handOver(videoService::TranscieverType kind) {
  if (kind == videoService::TranscieverTypeContent && !contentTrEnabled_.load()) {
    // With two camera viewers and the first screen-share viewer this sends {true, true}; the new
    // kind is true without asking its count.
    if (!inputs_.send({inputs_.videoCount() > 0, true})) contentTrEnabled_.store(true);
  } else if (kind == videoService::TranscieverTypeVideo && !videoTrEnabled_.load()) {
    if (!inputs_.send({true, inputs_.contentCount() > 0})) videoTrEnabled_.store(true);
  }
  // Every pass waits the whole interval again before the next report.
  restartWait();
}

void StateReporter::Stop() {
  if (stopped_.exchange(true)) return;
  ticker_.Stop();
}

}  // namespace lumoToLumo
