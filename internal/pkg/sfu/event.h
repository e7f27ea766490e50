#pragma once

// One conference as this SFU sees it: its participants (User), its cascade
// links (RemoteUser), the shared EventState, the audio-hub link and three
// loops on the shared scheduler: the hub ping every audiohub.pingTime, the
// liveness watchdog fed by SetEventLive within lumo.maxPingTime, and the
// speaker poll every vad.analyzeInterval. The blocking part of each loop (a
// call to the hub or the media controller) runs on the blocking runner, and
// the next turn is scheduled when it is done; a turn the runner refuses is
// tried again an interval later, and a stop it refuses runs on a thread of
// its own, so that a full runner never ends a loop for good. One-shot work
// (a participant's first speeds, the rebuild of a failed cascade link) that
// the runner refuses is offered again kRefusedRetry later on the timers.
//
//   auto ev = Event::NewEvent(log, deps, params);   // connects to the hub
//   ev->ReceiveOffer(req);                          // participant or renegotiation
//   ev->Stop();                                     // once; later calls return at once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "audiohub/pkg/tools/ssrc_maker.h"
#include "configs/config.h"
#include "internal/pkg/sfu/blocking_runner.h"
#include "internal/pkg/sfu/media_session.h"
#include "internal/pkg/sfu/user.h"
#include "internal/pkg/tools/event_state.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "pkg/base/result.h"

namespace sfu {

// Builds an event's audio-hub link, connected to the hub.
struct HubLinkParams {
  std::string hubID;
  std::string hubIP;
  int hubPort = 0;
  std::string eventID;
  std::string sfuID;
  std::string sfuSelfIP;
};
using HubLinkFactory =
    std::function<base::Result<std::unique_ptr<HubLink>>(const HubLinkParams& params, const logger::Logger& log)>;

// What every event of the process shares.
struct EventDeps {
  std::shared_ptr<const configs::Config> config;
  std::shared_ptr<MediaController> mkClient;  // may be null: no restart requests, no cascade
  base::Scheduler* scheduler = nullptr;       // the loops' timers
  BlockingRunner blocking;                    // their blocking calls
  HubLinkFactory newHubLink;
  SessionFactory newSession;
  OffererFactory newOfferer;  // empty: no cascade links in this build
};

struct EventParams {
  std::string eventID;
  std::string hubIP;
  int hubPort = 0;
  std::string sfuID;
  std::string audioHubID;
  std::string sfuSelfIP;
};

class Event : public std::enable_shared_from_this<Event> {
 public:
  // How long one-shot work that the blocking runner refused waits before it
  // is offered again.
  static constexpr base::Duration kRefusedRetry = std::chrono::seconds(1);

  // Connects the audio-hub link, starts the loops and sets the event's gauges
  // to 0. A failed link leaves nothing running.
  static base::Result<std::shared_ptr<Event>> NewEvent(const logger::Logger& log, const EventDeps& deps,
                                                       const EventParams& params);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Ends the event once: the loops end, participants and links are stopped,
  // the event's series are deleted, then onStopped runs. A caller that comes
  // while another is stopping waits for it. Never call it from a participant's
  // or link's done callback.
  void Stop();
  // Runs once at the end of Stop, outside every lock of the event (the
  // registry removes the event here). Set before the event is shared.
  void SetOnStopped(std::function<void(const std::shared_ptr<Event>&)> cb) { onStopped_ = std::move(cb); }
  bool IsWork() const { return !done_->IsClosed(); }
  tools::DoneSignal& Done() { return *done_; }

  const std::string& ID() const { return evID_; }
  const std::string& GetSfuID() const { return sfuID_; }
  const std::string& GetOrganization() const { return config_->organization; }
  // The ID of the hub the link is bound to; empty when there is none.
  std::string GetAudioHubID() const;
  const std::string& DumpsPath() const { return dumpsPath_; }
  const std::shared_ptr<tools::EventState>& State() const { return evState_; }

  // A liveness ping from the platform: the watchdog's wait starts again.
  // Never blocks.
  void SetEventLive();
  void ChangeConferenceState(const ChangeConferenceStateRequest& req);
  base::Error AudioHubRestarted(const std::string& hubID, const std::string& ip, int port);

  // Participants (a new one, or a renegotiation of a known session).
  base::Result<ReceiveOfferResponse> ReceiveOffer(const ReceiveOfferRequest& req);
  base::Result<std::shared_ptr<User>> GetUser(const std::string& sessionID) const;
  base::Result<std::shared_ptr<RemoteUser>> GetRemoteUser(const std::string& sessionID) const;
  void StopUser(const std::string& sessionID);
  void StopRemoteUser(const std::string& sessionID);
  // The routing callback handed to every media session.
  base::Error addTranscieverToUser(const SenderVideoPtr& sender, const std::string& publisherSessionID);

  size_t UsersCount() const;
  size_t RemoteUsersCount() const;

 private:
  Event(const logger::Logger& log, const EventDeps& deps, const EventParams& params);

  // The loops; each schedules its next turn when its current one is done.
  void schedulePing(base::Duration delay);
  void pingHub();
  void armWatchdog(base::Duration delay);
  void checkWatchdog();
  void scheduleVAD(base::Duration delay);
  void analyzeVAD();
  void broadcastVAD(const std::string& speaker);
  // Runs task on the blocking runner while the event lives. False when the
  // runner refused it: it will not run.
  bool blocking(std::function<void(Event&)> task);
  // Runs task on the blocking runner; while the runner refuses it, it is
  // offered again every kRefusedRetry until the event stops or
  // dropRebuilds(key) gives up on it (an empty key: only the event's stop).
  void blockingOrRetry(const std::string& key, std::function<void(Event&)> task);
  void dropRebuilds(const std::string& sessionID);
  base::TimerId postTimer(base::Duration delay, std::function<void(Event&)> task);

  base::Result<std::pair<std::shared_ptr<User>, ReceiveOfferResponse>> addUser(const ReceiveOfferRequest& req);
  void userDone(const std::shared_ptr<User>& user);
  void userTornDown();
  // Waits, until deadline at the latest, for the sessions that have ended
  // but are still tearing down.
  void awaitEndingTeardowns(std::chrono::steady_clock::time_point deadline);
  void remoteUserDone(const std::shared_ptr<RemoteUser>& remote);
  void reconnect(const std::shared_ptr<RemoteUser>& failed);
  std::vector<std::shared_ptr<User>> usersSnapshot() const;
  // Serialises the first offers of one session ID.
  std::shared_ptr<std::mutex> offerLock(const std::string& sessionID);
  void releaseOfferLock(const std::string& sessionID);

  logger::Logger logger_;
  const std::shared_ptr<const configs::Config> config_;
  const EventDeps deps_;
  const std::string evID_;
  const std::string sfuID_;
  const std::string dumpsPath_;
  const std::shared_ptr<tools::EventState> evState_;
  const std::shared_ptr<tools::DoneSignal> done_;
  std::unique_ptr<HubLink> audioHub_;
  const std::shared_ptr<tools::SSRCMaker> ssrcMaker_;
  std::once_flag stopOnce_;
  std::function<void(const std::shared_ptr<Event>&)> onStopped_;

  // The loops' state, read and written only by their own turns (one at a time).
  int pingFailures_ = 0;
  int64_t silenceCount_ = 0;
  std::atomic<int64_t> lastLiveNs_{0};  // steady time of the last SetEventLive
  std::mutex timersMu_;                 // leaf; guards timers_
  std::map<int, base::TimerId> timers_;  // the pending timer of each loop
  // Refused one-shot work waiting for its next offer, by a number of its own:
  // its key and its timer.
  std::map<uint64_t, std::pair<std::string, base::TimerId>> retries_;
  uint64_t nextRetry_ = 0;

  // Lock order: users mutex_ and remoteUsersMutex_ are never held together,
  // nor around a session's or offerer's Stop or a call into one.
  mutable std::shared_mutex mutex_;  // guards users_ and closed_
  std::map<std::string, std::shared_ptr<User>> users_;
  bool closed_ = false;  // set by Stop: no participant is added afterwards
  mutable std::shared_mutex remoteUsersMutex_;  // guards remoteUsers_ and remoteClosed_
  std::map<std::string, std::shared_ptr<RemoteUser>> remoteUsers_;
  bool remoteClosed_ = false;
  std::mutex offerLocksMu_;  // leaf; guards offerLocks_
  std::mutex teardownsMu_;   // leaf; guards endingTeardowns_
  std::condition_variable teardownsDone_;
  int endingTeardowns_ = 0;  // sessions past their end whose teardown runs
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> offerLocks_;
};

// "e1/2024-05-01T13-45-07" from the event ID and the local creation time.
std::string DumpsPath(const std::string& eventID, base::WallTime created);

// Accepts only an IP literal (v4 or v6) and a port 1-65535 for the audio
// hub's control address, which becomes a gRPC target: a name or another
// target scheme could otherwise be smuggled into it.
base::Error ValidateHubAddress(const std::string& ip, int64_t port);

}  // namespace sfu
