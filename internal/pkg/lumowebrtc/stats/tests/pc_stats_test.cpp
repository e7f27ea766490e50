#include "internal/pkg/lumowebrtc/stats/pc_stats.h"

#include <gtest/gtest.h>

namespace stats {
namespace {

TEST(PCStats, QualityByLossThresholds) {
  struct Case {
    double loss;
    const char* quality;
  };
  const Case cases[] = {
      {0, "good"}, {5.0, "good"}, {5.1, "normal"}, {10.0, "normal"}, {10.1, "bad"}, {100, "bad"},
  };
  for (const Case& c : cases) {
    PCStats s = NewPCStats();
    s.CurrentPacketLossPercent = c.loss;
    s.AnalyzeAndSetQuality(5, 10);
    EXPECT_EQ(s.Quality, c.quality) << c.loss;
  }
  // The later test wins even when the thresholds are the wrong way round.
  PCStats s;
  s.CurrentPacketLossPercent = 7;
  s.AnalyzeAndSetQuality(10, 5);
  EXPECT_EQ(s.Quality, "bad");
}

webrtc::StatsReport Report(std::string_view state, std::string_view remoteID, std::string_view ip) {
  webrtc::StatsReport r;
  r.pairs.push_back({std::string(state), "L1", std::string(remoteID)});
  r.local_candidates.push_back({"L1", "host", "10.0.0.1", 5000});
  r.remote_candidates.push_back({std::string(remoteID), "host", std::string(ip), 6000});
  return r;
}

TEST(IceCandidatesStats, KeepsTheRemoteOfTheSucceededPair) {
  IceCandidatesStats ice{logger::Logger()};
  EXPECT_EQ(ice.GetRemoteStatsIP(), "");
  ice.SetStats(Report("in-progress", "R1", "192.0.2.1"));
  EXPECT_EQ(ice.GetRemoteStatsIP(), "");
  ice.SetStats(Report("succeeded", "R1", "192.0.2.1"));
  EXPECT_EQ(ice.GetRemoteStatsIP(), "192.0.2.1");
  // Nothing is cleared by a report without a succeeded pair, or whose pair
  // names a candidate the report lacks.
  ice.SetStats(webrtc::StatsReport{});
  webrtc::StatsReport dangling = Report("succeeded", "R2", "192.0.2.2");
  dangling.pairs[0].RemoteCandidateID = "R9";
  ice.SetStats(dangling);
  EXPECT_EQ(ice.GetRemoteStatsIP(), "192.0.2.1");
  // Of several succeeded pairs the last one visited wins.
  webrtc::StatsReport two = Report("succeeded", "R2", "192.0.2.2");
  two.pairs.push_back({"succeeded", "L1", "R3"});
  two.remote_candidates.push_back({"R3", "srflx", "198.51.100.3", 7000});
  ice.SetStats(two);
  EXPECT_EQ(ice.GetRemoteStatsIP(), "198.51.100.3");
}

TEST(PCStats, CodecNameDropsTheMediaType) {
  EXPECT_EQ(CodecName("audio/opus"), "opus");
  EXPECT_EQ(CodecName("video/VP8"), "VP8");
  EXPECT_EQ(CodecName("Video/H264"), "H264");
  EXPECT_EQ(CodecName("VP9"), "VP9");
  EXPECT_EQ(CodecName("audio/"), "");
  EXPECT_EQ(CodecName(""), "");
  EXPECT_EQ(CodecName("application/x"), "application/x");
}

}  // namespace
}  // namespace stats
