#include <gtest/gtest.h>

#include "audiohub/pkg/udpconnectors/connector.h"
#include "audiohub/pkg/udpconnectors/tests/fakes.h"

namespace udpconnectors {
namespace {

using testing::MapOnlyConnector;
using testing::RecordingWriter;

TEST(WriterMap, LaterRegistrationReplacesAndSurvivesTheEarlierWritersStop) {
  MapOnlyConnector c;
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(c.AddRemoteWriter(7, a));
  ASSERT_FALSE(c.AddRemoteWriter(7, b));
  EXPECT_EQ(c.GetRemoteWriter(7).value(), b);
  // The replaced registration's watcher goes with it.
  EXPECT_EQ(a->Done()->PendingCallbacks(), 0u);
  EXPECT_EQ(b->Done()->PendingCallbacks(), 1u);
  a->Stop();
  EXPECT_EQ(c.GetRemoteWriter(7).value(), b);
  b->Stop();
  EXPECT_TRUE(c.GetRemoteWriter(7).error().Is(ErrWriterNotExist()));
  EXPECT_EQ(c.GetRemoteWriter(7).error().message(), "dosn't exist");
}

TEST(WriterMap, StoppedConnectorRefusesAndKeepsItsMap) {
  MapOnlyConnector c;
  auto a = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(c.AddRemoteWriter(1, a));
  c.Stop();
  c.Stop();
  EXPECT_TRUE(c.IsStopped());
  EXPECT_TRUE(c.Done()->IsClosed());
  auto err = c.AddRemoteWriter(2, std::make_shared<RecordingWriter>());
  EXPECT_EQ(err.message(), "already done");
  EXPECT_FALSE(c.GetRemoteWriter(2).ok());
  EXPECT_TRUE(c.GetRemoteWriter(1).ok());
}

TEST(WriterMap, OnlyLiveWritersAreListed) {
  MapOnlyConnector c;
  auto live = std::make_shared<RecordingWriter>();
  auto gone = std::make_shared<RecordingWriter>();
  ASSERT_FALSE(c.AddRemoteWriter(1, live));
  ASSERT_FALSE(c.AddRemoteWriter(2, gone));
  gone->Stop();
  auto list = c.LiveRemoteWriters();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, 1u);
  EXPECT_EQ(list[0].second, live);

  // A writer that stopped before it was registered leaves no entry.
  ASSERT_FALSE(c.AddRemoteWriter(3, gone));
  EXPECT_FALSE(c.GetRemoteWriter(3).ok());
}

TEST(WriterMap, InnerIDsAreFresh) {
  MapOnlyConnector a, b;
  EXPECT_NE(a.InnerID(), b.InnerID());
  EXPECT_EQ(a.InnerID().size(), 36u);
}

// A listener's writer lives across many re-links: a connector that goes
// keeps no reference to it and leaves no watcher on its done signal.
TEST(WriterMap, WritersOutliveTheConnectorWithoutWatchersLeft) {
  auto w = std::make_shared<RecordingWriter>();
  {
    MapOnlyConnector c;
    ASSERT_FALSE(c.AddRemoteWriter(1, w));
    ASSERT_FALSE(c.AddRemoteWriter(1, w));  // the same writer again keeps one watcher
    EXPECT_EQ(w->Done()->PendingCallbacks(), 1u);
    ASSERT_FALSE(c.AddRemoteWriter(2, w));
    EXPECT_EQ(w->Done()->PendingCallbacks(), 2u);
    EXPECT_GT(w.use_count(), 1);
  }
  EXPECT_EQ(w.use_count(), 1);
  EXPECT_EQ(w->Done()->PendingCallbacks(), 0u);
  w->Stop();
  EXPECT_TRUE(w->Done()->IsClosed());
}

}  // namespace
}  // namespace udpconnectors
