#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "interceptor/interceptor.h"
#include "interceptor/logging.h"

namespace report {

// StreamMap holds a report stage's streams by SSRC. Packet paths hold their
// stream directly; the map is touched only on bind, unbind (which may come
// from another thread), report rounds and received sender reports. Its lock
// is a leaf, and no packet takes it.
template <typename Stream>
class StreamMap {
 public:
  void Put(uint32_t ssrc, std::shared_ptr<Stream> s) {
    std::lock_guard lock(mu_);
    streams_[ssrc] = std::move(s);
  }
  void Erase(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    streams_.erase(ssrc);
  }
  std::shared_ptr<Stream> Find(uint32_t ssrc) const {
    std::lock_guard lock(mu_);
    auto it = streams_.find(ssrc);
    return it == streams_.end() ? nullptr : it->second;
  }
  // A copy into out (emptied first), so that a round writes its reports
  // without holding the lock; a round that keeps out allocates nothing once
  // it has room for every stream.
  void Snapshot(std::vector<std::shared_ptr<Stream>>& out) const {
    out.clear();
    std::lock_guard lock(mu_);
    for (const auto& [ssrc, s] : streams_) out.push_back(s);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_;
};

// Writes one report alone in its compound; a failure loses that report only.
inline void WriteReport(interceptor::RTCPWriter& writer, rtp::rtcp::Packet report,
                        const interceptor::LeveledLogger& log) {
  rtp::rtcp::Packet packets[] = {std::move(report)};
  interceptor::Attributes attributes;
  auto n = writer.Write(packets, attributes);
  if (!n.ok()) log.Warnf("failed sending: {}", n.error().message());
}

}  // namespace report
