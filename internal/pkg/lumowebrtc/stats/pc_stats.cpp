/*
 * Grades a connection by packet loss, remembers the remote candidate of a succeeded ICE pair, and
 * shortens MIME types to codec names. SetStats writes the candidate under an exclusive lock and
 * GetRemoteStatsIP copies its IP under a shared one, so the two may run on different threads.
 */
#include "internal/pkg/lumowebrtc/stats/pc_stats.h"

#include <mutex>
#include <strings.h>

namespace stats {

// Both comparisons are strict and the bad one runs last, so it wins: with thresholds 2 and 5, a
// loss of 5 is normal and 5.1 is bad.
void PCStats::AnalyzeAndSetQuality(double normalThreshold, double badThreshold) {
  Quality = kQualityGood;
  if (CurrentPacketLossPercent > normalThreshold) Quality = kQualityNormal;
  if (CurrentPacketLossPercent > badThreshold) Quality = kQualityBad;
}

PCStats NewPCStats() { return PCStats{}; }

void IceCandidatesStats::SetStats(const webrtc::StatsReport& report) {
  // Filled under the lock but logged after its release, so logging does not hold up readers.
  std::string changedTo;
  {
    std::unique_lock lock(mutex_);
    std::string before = remoteCandidateStats_ ? remoteCandidateStats_->IP : std::string();
    for (const auto& pair : report.pairs) {
      if (pair.State != "succeeded") continue;
      for (const auto& c : report.remote_candidates) {
        if (c.ID == pair.RemoteCandidateID) remoteCandidateStats_ = c;
      }
    }
    if (remoteCandidateStats_ && remoteCandidateStats_->IP != before) changedTo = remoteCandidateStats_->IP;
  }
  // Only on a change of the selected pair, which ICE makes rarely.
  if (!changedTo.empty()) logger_.Debugf("remote candidate of the selected pair: ip={}", changedTo);
}

std::string IceCandidatesStats::GetRemoteStatsIP() const {
  std::shared_lock lock(mutex_);
  return remoteCandidateStats_ ? remoteCandidateStats_->IP : std::string();
}

std::string CodecName(std::string_view mimeType) {
  for (std::string_view prefix : {"audio/", "video/"}) {
    // The size check comes first because a string_view need not be null-terminated; "Audio/opus"
    // gives "opus".
    if (mimeType.size() >= prefix.size() && strncasecmp(mimeType.data(), prefix.data(), prefix.size()) == 0) {
      return std::string(mimeType.substr(prefix.size()));
    }
  }
  return std::string(mimeType);
}

}  // namespace stats
