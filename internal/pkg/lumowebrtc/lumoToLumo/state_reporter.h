#pragma once

// The viewer SFU's side of "data_state_dch": tells the publisher's SFU
// whether anybody here watches the publisher's camera and screen share, so
// that the publisher's SFU sends only what is watched.
//
// Every pass runs on one scheduler (the link's loop). A pass is either the
// periodic report or the hand-over of a new viewer's kind, and each pass
// starts a fresh wait for the next report. Both kinds start as reported "on":
// the first message goes out at the first tick, a failed send is repeated at
// the next one, and a kind that had no viewers is reported at once when it
// gets its first new viewer.
//
// The Offerer owns one per link and hands it every subscriber that the
// event's RemoteUser attaches; the publisher SFU's Answerer (built by Lumo's
// ConnectToAnotherSFU answer) reads the messages.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/pkg/lumowebrtc/lumoToLumo/link_common.h"
#include "internal/pkg/lumowebrtc/videoService/source_kinds.h"
#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/repeating_task.h"

namespace lumoToLumo {

inline constexpr base::Duration kStateReportInterval = std::chrono::seconds(5);

class StateReporter : public std::enable_shared_from_this<StateReporter> {
 public:
  struct Inputs {
    // Viewers attached to the camera and to the screen-share source.
    std::function<int()> videoCount;
    std::function<int()> contentCount;
    // Sends one message; an error keeps the reported state as it was.
    std::function<base::Error(const StateMsg&)> send;
  };

  static std::shared_ptr<StateReporter> New(base::Scheduler& scheduler, Inputs inputs,
                                            base::Duration interval = kStateReportInterval);
  ~StateReporter() { Stop(); }

  void Start();
  // A viewer of `kind` was attached; handled on the scheduler.
  void ViewerAdded(videoService::TranscieverType kind);
  // Once; no pass starts afterwards.
  void Stop();

  bool VideoEnabled() const { return videoTrEnabled_.load(); }
  bool ContentEnabled() const { return contentTrEnabled_.load(); }

 private:
  StateReporter(base::Scheduler& scheduler, Inputs inputs, base::Duration interval)
      : scheduler_(scheduler), inputs_(std::move(inputs)), interval_(interval) {}
  void tick();
  void handOver(videoService::TranscieverType kind);
  void restartWait();

  base::Scheduler& scheduler_;
  const Inputs inputs_;
  const base::Duration interval_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> videoTrEnabled_{true};
  std::atomic<bool> contentTrEnabled_{true};
  base::RepeatingTask ticker_;
};

}  // namespace lumoToLumo
