#pragma once

// Sets a local description and waits for ICE gathering, for connections that
// hand over a complete description (every candidate in it) instead of
// trickling candidates.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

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
// may end inside that call.
inline base::Result<SessionDescription> SetLocalDescriptionAndGather(PeerConnection& pc,
                                                                     const SessionDescription& description,
                                                                     base::Duration wait) {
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

}  // namespace webrtc
