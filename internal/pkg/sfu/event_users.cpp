// Participants and cascade links of an event.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/pkg/grpcclients/call.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/errors.h"
#include "internal/pkg/sfu/event.h"
#include "pkg/base/memory_trimmer.h"
#include "proto/enum_name.h"

namespace sfu {

#ifdef SFU_TEST_HOOKS
namespace {
// Test builds only: SFU_TEST_LEAK_PER_SESSION=BYTES keeps that many bytes for
// good at each session's end, a leak that the soak must notice. Kept
// reachable, so that the leak checker at exit does not end the run first.
void LeakForTest() {
  static const size_t bytes = [] {
    const char* v = std::getenv("SFU_TEST_LEAK_PER_SESSION");
    return v == nullptr ? size_t{0} : static_cast<size_t>(std::strtoull(v, nullptr, 10));
  }();
  if (bytes == 0) return;
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<char[]>>();
  auto block = std::make_unique<char[]>(bytes);
  std::fill_n(block.get(), bytes, '\x5a');
  std::lock_guard lock(mu);
  kept->push_back(std::move(block));
}
}  // namespace
#endif

std::shared_ptr<std::mutex> Event::offerLock(const std::string& sessionID) {
  std::lock_guard lock(offerLocksMu_);
  auto& entry = offerLocks_[sessionID];
  if (!entry.first) entry.first = std::make_shared<std::mutex>();
  ++entry.second;
  return entry.first;
}

void Event::releaseOfferLock(const std::string& sessionID) {
  std::lock_guard lock(offerLocksMu_);
  auto it = offerLocks_.find(sessionID);
  if (it != offerLocks_.end() && --it->second.second == 0) offerLocks_.erase(it);
}

base::Result<ReceiveOfferResponse> Event::ReceiveOffer(const ReceiveOfferRequest& req) {
  if (auto known = GetUser(req.sessionid()); known.ok()) return (*known)->Lumo->UpdateSDP(req);

  // Two first offers of one session would both build a media session and
  // both register its audio on the hub: the second waits for the first and
  // then renegotiates what the first built.
  auto gate = offerLock(req.sessionid());
  struct Release {
    Event* ev;
    const std::string& id;
    ~Release() { ev->releaseOfferLock(id); }
  } release{this, req.sessionid()};
  std::lock_guard serial(*gate);

  if (auto known = GetUser(req.sessionid()); known.ok()) return (*known)->Lumo->UpdateSDP(req);
  auto added = addUser(req);
  if (!added.ok()) {
    if (added.error().Is(ErrUserAlreadyExist())) {
      auto present = GetUser(req.sessionid());
      if (present.ok()) return (*present)->Lumo->UpdateSDP(req);
    }
    return added.error();
  }
  auto [user, answer] = std::move(added).value();
  // The first speeds the client should send depend on the participant
  // count; worked out off the answer's path, once the runner takes it, for
  // as long as the session works.
  blockingOrRetry({}, [user = user](Event&) {
    if (user->Lumo->IsWork()) user->SetLiveSpeed();
  });
  return answer;
}

base::Result<std::pair<std::shared_ptr<User>, ReceiveOfferResponse>> Event::addUser(const ReceiveOfferRequest& req) {
  if (!IsWork()) return ErrEventNotExist();
  if (!deps_.newSession) return base::Error::New("no media session factory");
  SessionDeps sd;
  sd.logger = logger_;
  sd.eventID = evID_;
  sd.dumpsPath = dumpsPath_;
  sd.evState = evState_;
  sd.audioHub = audioHub_->Link();
  sd.ssrcMaker = ssrcMaker_;
  std::weak_ptr<Event> weak = weak_from_this();
  sd.addTranscieverToUser = [weak](const SenderVideoPtr& sender, const std::string& sessionID) -> base::Error {
    auto ev = weak.lock();
    if (!ev) return ErrEventNotExist();
    return ev->addTranscieverToUser(sender, sessionID);
  };
  auto built = deps_.newSession(req, sd);
  if (!built.ok()) return built.error();
  auto session = built->session;
  auto user = std::make_shared<User>(req.userid(), req.sessionid(), session);

  std::shared_ptr<User> present;
  bool closed = false;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      closed = true;
    } else if (auto it = users_.find(req.sessionid()); it != users_.end()) {
      present = it->second;
    } else {
      users_[req.sessionid()] = user;
      evState_->IfActive([&] { metrics::IncUserInEvent(true, evID_, config_->organization); });
    }
  }
  if (closed || present) {
    session->Stop();
    if (closed) return ErrEventNotExist();
    return ErrUserAlreadyExist();
  }
  // Registered outside the lock: a session that has already ended runs the
  // callback at once.
  std::weak_ptr<User> weakUser = user;
  session->OnDone([weak, weakUser] {
    auto ev = weak.lock();
    auto u = weakUser.lock();
    if (ev && u) ev->userDone(u);
  });
  // After OnDone, which counts the teardown this one ends.
  session->OnTornDown([weak] {
    if (auto ev = weak.lock()) ev->userTornDown();
    // A session's buffers and histories are free now: give them back, also
    // when the event went before the teardown was through.
    base::RequestTrim();
#ifdef SFU_TEST_HOOKS
    LeakForTest();
#endif
  });
  return std::make_pair(user, std::move(built->answer));
}

void Event::userDone(const std::shared_ptr<User>& user) {
  {
    std::lock_guard lock(teardownsMu_);
    ++endingTeardowns_;
  }
  bool removed = false;
  {
    std::unique_lock lock(mutex_);
    auto it = users_.find(user->SessionID());
    // A later session of the same ID is not this one's to remove.
    if (it != users_.end() && it->second == user) {
      users_.erase(it);
      removed = true;
    }
  }
  if (!removed) return;
  evState_->IfActive([&] { metrics::DecUserInEvent(true, evID_, config_->organization); });
  logger_.Infof("lumo {} done", user->Lumo->ID());
}

void Event::userTornDown() {
  std::lock_guard lock(teardownsMu_);
  if (--endingTeardowns_ == 0) teardownsDone_.notify_all();
}

void Event::awaitEndingTeardowns(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(teardownsMu_);
  if (endingTeardowns_ <= 0) return;
  logger_.Infof("event stop waits for the teardown of {} ended sessions", endingTeardowns_);
  if (!teardownsDone_.wait_until(lock, deadline, [this] { return endingTeardowns_ <= 0; })) {
    logger_.Warnf("event stop goes on while {} ended sessions still tear down", endingTeardowns_);
  }
}

base::Result<std::shared_ptr<User>> Event::GetUser(const std::string& sessionID) const {
  std::shared_lock lock(mutex_);
  auto it = users_.find(sessionID);
  if (it == users_.end()) return ErrUserNotFound();
  return it->second;
}

base::Result<std::shared_ptr<RemoteUser>> Event::GetRemoteUser(const std::string& sessionID) const {
  std::shared_lock lock(remoteUsersMutex_);
  auto it = remoteUsers_.find(sessionID);
  if (it == remoteUsers_.end()) return base::Errorf("user with sessionID {} doesn't exist", sessionID);
  return it->second;
}

void Event::StopUser(const std::string& sessionID) {
  if (auto u = GetUser(sessionID); u.ok()) (*u)->Lumo->Stop();
}

void Event::StopRemoteUser(const std::string& sessionID) {
  // A link waiting for its rebuild is stopped too: it is not rebuilt.
  dropRebuilds(sessionID);
  if (auto r = GetRemoteUser(sessionID); r.ok()) (*r)->GetOfferer()->Stop();
}

base::Error Event::addTranscieverToUser(const SenderVideoPtr& sender, const std::string& publisherSessionID) {
  if (auto local = GetUser(publisherSessionID); local.ok()) return (*local)->Lumo->AddSenderVideo(sender);
  if (auto remote = GetRemoteUser(publisherSessionID); remote.ok()) {
    return (*remote)->GetOfferer()->AddSenderVideo(sender);
  }
  if (!deps_.newOfferer) return base::Errorf("publisher {} is not on this SFU and cascade links are off", publisherSessionID);
  if (!deps_.mkClient) return base::Error::New("no media controller client for a cascade link");

  const auto deadline = grpcclients::DeadlineAfter(config_->grpc.defaultClientTimeout);
  auto turns = deps_.mkClient->GetTechTurns(deadline, sfuID_, publisherSessionID, evID_);
  if (!turns.ok()) return turns.error();
  auto made = deps_.newOfferer(logger_, publisherSessionID, evID_, evState_, *turns, dumpsPath_);
  if (!made.ok()) return made.error();
  auto offerer = made->offerer;
  auto remote = std::make_shared<RemoteUser>(publisherSessionID, offerer);

  std::shared_ptr<RemoteUser> present;
  bool closed = false;
  {
    std::unique_lock lock(remoteUsersMutex_);
    if (remoteClosed_) {
      closed = true;
    } else if (auto it = remoteUsers_.find(publisherSessionID); it != remoteUsers_.end()) {
      present = it->second;
    } else {
      remoteUsers_[publisherSessionID] = remote;
    }
  }
  if (closed) {
    offerer->Stop();
    return ErrEventNotExist();
  }
  if (present) {
    offerer->Stop();
    return present->GetOfferer()->AddSenderVideo(sender);
  }
  std::weak_ptr<Event> weak = weak_from_this();
  std::weak_ptr<RemoteUser> weakRemote = remote;
  offerer->OnDone([weak, weakRemote] {
    auto ev = weak.lock();
    auto r = weakRemote.lock();
    if (ev && r) ev->remoteUserDone(r);
  });

  ConnectToAnotherSFURequest connect;
  connect.set_eventid(evID_);
  connect.set_sessionid(publisherSessionID);
  connect.set_offererid(sfuID_);
  connect.set_sdpoffer(made->offer);
  *connect.mutable_transceivers() = offerer->GetTranscievers();
  auto reply = deps_.mkClient->ConnectToAnotherSFU(deadline, connect);
  if (!reply.ok()) {
    offerer->Stop();
    return reply.error();
  }
  if (auto err = offerer->SetAnswer(deadline, reply->sdpanswer())) {
    offerer->Stop();
    return err;
  }
  return offerer->AddSenderVideo(sender);
}

void Event::remoteUserDone(const std::shared_ptr<RemoteUser>& remote) {
  {
    std::unique_lock lock(remoteUsersMutex_);
    auto it = remoteUsers_.find(remote->SessionID());
    if (it != remoteUsers_.end() && it->second == remote) remoteUsers_.erase(it);
  }
  // The done callback may run on the link's own thread: the rebuild, which
  // makes remote calls, goes elsewhere, and waits for room when the runner
  // is full rather than leave the subscribers without the link.
  if (remote->GetOfferer()->ConnectionFailed() && IsWork()) {
    blockingOrRetry(remote->SessionID(), [remote](Event& ev) { ev.reconnect(remote); });
  }
}

void Event::reconnect(const std::shared_ptr<RemoteUser>& failed) {
  logger_.Warnf("remote user was filed. Start reconnect, sessionID={}", failed->SessionID());
  for (const auto& sender : failed->GetOfferer()->GetSendersBeforeFail()) {
    if (!IsWork()) return;
    base::Error err = addTranscieverToUser(sender, failed->SessionID());
    if (!err) continue;
    logger_.Warnf("{}", err.message());
    std::shared_lock lock(remoteUsersMutex_);
    if (remoteUsers_.find(failed->SessionID()) == remoteUsers_.end()) return;
  }
}

}  // namespace sfu
