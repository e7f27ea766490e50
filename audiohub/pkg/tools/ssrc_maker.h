#pragma once

#include <atomic>
#include <cstdint>

namespace tools {

// SSRCMaker hands out the SSRCs an event uses towards its audio hub: every
// participant's mix SSRC and every audio track's SSRC. One per event, never
// reset, so an SSRC keeps its value when the hub is replaced. Safe from any
// thread.
class SSRCMaker {
 public:
  // 1 first, then 2, 3, ...; after 4294967295 comes 0.
  uint32_t GetSSRC() { return counter_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  friend class SSRCMakerTestPeer;
  std::atomic<uint32_t> counter_{0};
};

inline SSRCMaker NewSSRCMaker() { return {}; }

}  // namespace tools
