#pragma once

// Sets a local description and waits for ICE gathering, for connections that
// hand over a complete description (every candidate in it) instead of
// trickling candidates.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "webrtc/pc/peer_connection.h"

namespace webrtc {

inline const base::Error& ErrGatheringTimeout() {
  static const base::Error e = base::Error::New("ICE gathering did not complete in time");
  return e;
}

// Returns the local description once gathering has completed, at most `wait`
// after the description was set; ErrGatheringTimeout() after that. The
// completion handler is installed before the description is set: gathering
// may end inside that call. It waits, so on any media loop (whose turn the
// gathering may need) it returns ErrBlockingCallOnLoop at once.
inline base::Result<SessionDescription> SetLocalDescriptionAndGather(PeerConnection& pc,
                                                                     const SessionDescription& description,
                                                                     base::Duration wait) {
  if (loop::MediaLoop::Current() != nullptr) return ErrBlockingCallOnLoop;
  struct Gathered {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto gathered = std::make_shared<Gathered>();
  pc.OnGatheringComplete([gathered] {
    {
      std::lock_guard lock(gathered->mu);
      gathered->done = true;
    }
    gathered->cv.notify_all();
  });
  if (auto err = pc.SetLocalDescription(description)) return err;
  {
    std::unique_lock lock(gathered->mu);
    if (!gathered->cv.wait_for(lock, wait, [&] { return gathered->done; })) return ErrGatheringTimeout();
  }
  auto local = pc.LocalDescription();
  if (!local) return ErrGatheringTimeout();
  return *local;
}

// The asynchronous form: done gets what the blocking form returns, as the
// connection's asynchronous calls deliver it (on the calling loop, else on the
// connection's loop); nothing waits. The description is read once both the
// call and gathering are done: gathering that completed in an earlier round
// reports so before the new description is set.
inline void SetLocalDescriptionAndGatherAsync(const std::shared_ptr<PeerConnection>& pc, SessionDescription description,
                                              base::Duration wait,
                                              PeerConnection::ResultHandler<SessionDescription> done) {
  struct Pending {
    Pending(PeerConnection::ResultHandler<SessionDescription> done, std::weak_ptr<PeerConnection> pc)
        : completion(std::move(done), ErrConnectionClosed), pc(std::move(pc)) {}
    Completion<base::Result<SessionDescription>> completion;
    std::weak_ptr<PeerConnection> pc;
    std::atomic<int> left{2};  // the call and gathering
    void Step() {
      if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
      auto self = pc.lock();
      auto local = self ? self->LocalDescription() : std::nullopt;
      if (!local) {
        completion.Complete(self ? ErrGatheringTimeout() : ErrConnectionClosed);
        return;
      }
      completion.Complete(*local);
    }
  };
  auto pending = std::make_shared<Pending>(std::move(done), pc);
  pc->OnGatheringComplete([pending] { pending->Step(); });
  pc->Loop().PostDelayed(wait, [pending] { pending->completion.Complete(ErrGatheringTimeout()); });
  pc->SetLocalDescriptionAsync(std::move(description), [pending](base::Error err) {
    if (err) {
      pending->completion.Complete(std::move(err));
      return;
    }
    pending->Step();
  });
}

}  // namespace webrtc
