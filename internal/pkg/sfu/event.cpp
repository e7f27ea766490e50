#include "internal/pkg/sfu/event.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <thread>

#include "internal/pkg/grpcclients/status_error.h"
#include "internal/pkg/lumowebrtc/session_dumps.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/errors.h"
#include "pkg/base/memory_trimmer.h"

namespace sfu {
namespace {

enum Loop : int { kPingLoop = 0, kWatchdog = 1, kSpeakerPoll = 2 };

int64_t Ns(base::TimePoint t) { return t.time_since_epoch().count(); }

}  // namespace

std::string DumpsPath(const std::string& eventID, base::WallTime created) {
  return lumowebrtc::DumpsPath(eventID, std::chrono::time_point_cast<std::chrono::system_clock::duration>(created));
}

base::Error ValidateHubAddress(const std::string& ip, int64_t port) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) != 1 && inet_pton(AF_INET6, ip.c_str(), &v6) != 1) {
    return base::Errorf("invalid audio hub address: {:?} is not an IP address", ip);
  }
  if (port < 1 || port > 65535) return base::Errorf("invalid audio hub address: port {} is out of 1-65535", port);
  return {};
}

Event::Event(const logger::Logger& log, const EventDeps& deps, const EventParams& params)
    : logger_(log),
      config_(deps.config),
      deps_(deps),
      evID_(params.eventID),
      sfuID_(params.sfuID),
      dumpsPath_(sfu::DumpsPath(params.eventID, deps.scheduler->clock().WallNow())),
      evState_(tools::NewEventState()),
      done_(std::make_shared<tools::DoneSignal>()),
      ssrcMaker_(std::make_shared<tools::SSRCMaker>()) {}

Event::~Event() {
  // The last reference may go on any thread; what Stop has not ended must
  // not outlive the event.
  if (audioHub_ && IsWork()) audioHub_->Stop();
}

base::Result<std::shared_ptr<Event>> Event::NewEvent(const logger::Logger& log, const EventDeps& deps,
                                                     const EventParams& params) {
  if (!deps.scheduler || !deps.blocking || !deps.config) return base::Error::New("event without scheduler or config");
  if (!deps.newHubLink) return base::Error::New("no audio hub client for the event");
  std::shared_ptr<Event> ev(new Event(log, deps, params));
  HubLinkParams hub{params.audioHubID, params.hubIP, params.hubPort, params.eventID, params.sfuID, params.sfuSelfIP};
  auto link = deps.newHubLink(hub, log);
  if (!link.ok()) return link.error();
  if (!*link) return base::Error::New("no audio hub client for the event");
  ev->audioHub_ = std::move(link).value();

  const auto& cfg = *deps.config;
  ev->lastLiveNs_.store(Ns(deps.scheduler->clock().Now()));
  ev->schedulePing(cfg.audiohub.pingTime);
  ev->armWatchdog(cfg.lumo.maxPingTime);
  ev->scheduleVAD(base::Duration(0));

  metrics::SetActiveMicrophonesCount(params.eventID, 0);
  metrics::SetActiveCamerasCount(params.eventID, 0);
  ev->evState_->IfActive([&] { metrics::SetScreenSharingStatus(true, params.eventID, 0); });
  return ev;
}

std::string Event::GetAudioHubID() const { return audioHub_ ? audioHub_->AudiohubID() : std::string(); }

base::TimerId Event::postTimer(base::Duration delay, std::function<void(Event&)> task) {
  std::weak_ptr<Event> weak = weak_from_this();
  return deps_.scheduler->PostDelayed(delay, [weak, task = std::move(task)] {
    auto ev = weak.lock();
    if (ev && ev->IsWork()) task(*ev);
  });
}

bool Event::blocking(std::function<void(Event&)> task) {
  return deps_.blocking([self = shared_from_this(), task = std::move(task)] { task(*self); });
}

void Event::blockingOrRetry(const std::string& key, std::function<void(Event&)> task) {
  if (blocking(task)) return;
  std::lock_guard lock(timersMu_);
  // Stop cancels the retries under this lock once the event is done: none
  // is added after that.
  if (!IsWork()) return;
  const uint64_t token = ++nextRetry_;
  const base::TimerId id = postTimer(kRefusedRetry, [token, task = std::move(task)](Event& ev) {
    std::string key;
    {
      std::lock_guard lock(ev.timersMu_);
      auto it = ev.retries_.find(token);
      if (it == ev.retries_.end()) return;  // given up on
      key = std::move(it->second.first);
      ev.retries_.erase(it);
    }
    ev.blockingOrRetry(key, task);
  });
  retries_[token] = {key, id};
}

void Event::dropRebuilds(const std::string& sessionID) {
  std::lock_guard lock(timersMu_);
  for (auto it = retries_.begin(); it != retries_.end();) {
    if (!it->second.first.empty() && it->second.first == sessionID) {
      deps_.scheduler->Cancel(it->second.second);
      it = retries_.erase(it);
    } else {
      ++it;
    }
  }
}

// --- audio-hub ping ---

void Event::schedulePing(base::Duration delay) {
  std::lock_guard lock(timersMu_);
  if (!IsWork()) return;
  timers_[kPingLoop] = postTimer(delay, [](Event& ev) {
    // A turn the runner refused is not a failed ping: the hub is asked again
    // an interval later.
    if (!ev.blocking([](Event& e) { e.pingHub(); })) ev.schedulePing(ev.config_->audiohub.pingTime);
  });
}

void Event::pingHub() {
  if (!IsWork()) return;
  const auto& cfg = *config_;
  base::Error err = audioHub_->SetEventLive();
  if (err) {
    logger_.Limited().Warnf("error ping audiohub {}", err);
    if (grpcclients::CodeOf(err) == grpc::StatusCode::NOT_FOUND) {
      pingFailures_ = 999;
    } else {
      ++pingFailures_;
    }
  } else {
    pingFailures_ = 0;
  }
  if (pingFailures_ < 3) return schedulePing(cfg.audiohub.pingTime);

  logger_.Warnf("Event was died on audiohub! will restart!");
  base::Error restart = deps_.mkClient ? deps_.mkClient->RestartDeadAudiohub(evID_, GetAudioHubID(), sfuID_)
                                       : base::Error::New("no media controller client");
  if (restart) {
    logger_.Warnf("error RestartDeadAudiohub!! will stop event");
    Stop();
    return;
  }
  logger_.Infof("Event restarted on audiohub succesful");
  schedulePing(cfg.audiohub.pingTime);
}

// --- liveness watchdog ---

void Event::SetEventLive() { lastLiveNs_.store(Ns(deps_.scheduler->clock().Now())); }

void Event::armWatchdog(base::Duration delay) {
  std::lock_guard lock(timersMu_);
  if (!IsWork()) return;
  timers_[kWatchdog] = postTimer(delay, [](Event& ev) { ev.checkWatchdog(); });
}

void Event::checkWatchdog() {
  const base::Duration maxPing = config_->lumo.maxPingTime;
  const base::Duration since(Ns(deps_.scheduler->clock().Now()) - lastLiveNs_.load());
  if (since < maxPing) return armWatchdog(maxPing - since);
  // The media controller stopped pinging: its doing, not a fault here.
  logger_.Limited().Errorf("Exit event by ping!");
  // Stop makes blocking calls (the hub link, every session): off the timers.
  if (blocking([](Event& e) { e.Stop(); })) return;
  // The runner is full, perhaps of calls stuck on this very event's peers;
  // an event that has given up must not wait for them, so its stop takes a
  // thread of its own, which ends with it.
  std::thread([self = shared_from_this()] { self->Stop(); }).detach();
}

// --- speaker poll ---

void Event::scheduleVAD(base::Duration delay) {
  std::lock_guard lock(timersMu_);
  if (!IsWork()) return;
  timers_[kSpeakerPoll] = postTimer(delay, [](Event& ev) {
    if (!ev.blocking([](Event& e) { e.analyzeVAD(); })) ev.scheduleVAD(ev.config_->vad.analyzeInterval);
  });
}

void Event::analyzeVAD() {
  if (!IsWork()) return;
  auto vad = audioHub_->GetVAD(evID_);
  if (!vad.ok()) {
    logger_.Limited().Warnf("error getVAD from audiohub {}", vad.error());
  } else {
    const std::string speaker = vad->isvoicepresented() ? vad->speakerid() : std::string();
    if (!speaker.empty()) {
      silenceCount_ = 0;
      broadcastVAD(speaker);
    } else if (++silenceCount_ >= config_->vad.silenceCount) {
      silenceCount_ = 0;
      broadcastVAD(std::string());
    }
  }
  scheduleVAD(config_->vad.analyzeInterval);
}

void Event::broadcastVAD(const std::string& speaker) {
  evState_->SetCurrentVAD(speaker);
  // A data-channel send posts to the session's loop, so the sends need no
  // task of their own; errors are the sessions' business.
  for (const auto& u : usersSnapshot()) (void)u->Lumo->UpdateVAD(speaker);
}

// --- stop ---

void Event::Stop() {
  bool ran = false;
  std::call_once(stopOnce_, [&] {
    ran = true;
    done_->Close();
    {
      std::lock_guard lock(timersMu_);
      for (const auto& [loop, id] : timers_) deps_.scheduler->Cancel(id);
      timers_.clear();
      for (const auto& [token, retry] : retries_) deps_.scheduler->Cancel(retry.second);
      retries_.clear();
    }
    evState_->StopEvent();
    // A session stopped a moment ago (StopUser just before StopEvent) may
    // still be detaching its speaker from the hub: the link stays up until
    // such teardowns are through, for at most one hub call's time.
    awaitEndingTeardowns(std::chrono::steady_clock::now() + config_->grpc.defaultClientTimeout);
    audioHub_->Stop();

    // Closed under the write locks that additions take, so nothing is added
    // after this point; the sessions are stopped outside the locks, so their
    // done callbacks (which take the locks) never run under them.
    std::vector<std::shared_ptr<User>> users;
    {
      std::unique_lock lock(mutex_);
      closed_ = true;
      for (const auto& [id, u] : users_) users.push_back(u);
    }
    for (const auto& u : users) u->Lumo->Stop();

    std::vector<std::shared_ptr<RemoteUser>> remotes;
    {
      std::unique_lock lock(remoteUsersMutex_);
      remoteClosed_ = true;
      for (const auto& [id, r] : remoteUsers_) remotes.push_back(r);
    }
    for (const auto& r : remotes) r->GetOfferer()->Stop();

    evState_->WithGate([&] {
      metrics::DeleteAllUsersInEvent(evID_, config_->organization);
      metrics::DeleteActiveMicrophonesCount(evID_);
      metrics::DeleteActiveCamerasCount(evID_);
      metrics::DeleteScreenSharingStatus(evID_);
    });
    logger_.Infof("event stopped");
  });
  // What the event's sessions held goes back to the system once their
  // teardowns are through; each of those asks again, and the trimmer joins
  // the requests.
  if (ran) base::RequestTrim();
  if (ran && onStopped_) onStopped_(shared_from_this());
}

// --- event-wide operations ---

void Event::ChangeConferenceState(const ChangeConferenceStateRequest& req) {
  evState_->UpdateState(req.userscount(), req.contentstate());
  for (const auto& u : usersSnapshot()) {
    u->SetLiveSpeed();
    u->UpdateTilesLayers();
  }
}

base::Error Event::AudioHubRestarted(const std::string& hubID, const std::string& ip, int port) {
  if (auto err = ValidateHubAddress(ip, port)) return err;
  if (auto err = audioHub_->ReInitConnection(hubID, ip, port)) return err;
  for (const auto& u : usersSnapshot()) {
    if (!u->Lumo->IsWork()) continue;
    if (auto err = u->Lumo->AudioHubRestarted()) {
      logger_.Limited().Warnf("error restart audiohub for lumo {}! err={}", u->Lumo->ID(), err);
    }
  }
  return {};
}

std::vector<std::shared_ptr<User>> Event::usersSnapshot() const {
  std::vector<std::shared_ptr<User>> out;
  std::shared_lock lock(mutex_);
  out.reserve(users_.size());
  for (const auto& [id, u] : users_) out.push_back(u);
  return out;
}

size_t Event::UsersCount() const {
  std::shared_lock lock(mutex_);
  return users_.size();
}

size_t Event::RemoteUsersCount() const {
  std::shared_lock lock(remoteUsersMutex_);
  return remoteUsers_.size();
}

}  // namespace sfu
