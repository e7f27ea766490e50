// What the statistics loop and the bitrate reaction read of a real video
// service.

#include <gtest/gtest.h>

#include "internal/pkg/lumowebrtc/bitrate_reaction.h"
#include "internal/pkg/lumowebrtc/stats_collector.h"
#include "internal/pkg/lumowebrtc/videoService/tests/forwarding_fixtures.h"
#include "internal/pkg/lumowebrtc/videoService/video_service.h"
#include "internal/pkg/tools/event_state.h"

namespace lumowebrtc {
namespace {

using videoService::testing::SourceFixture;
using videoService::testing::SubscriberFixture;

// A video service on the camera fixture's manual clock. The service is declared last, so it is
// destroyed before the clock, config and log it was given.
struct ServiceWithSources {
  ServiceWithSources() {
    videoService::VideoService::Params p;
    p.mainSessionID = "publisher";
    p.eventID = "event";
    p.logger = logger::Logger::ForTest(log);
    p.config = camera.config;
    p.evState = tools::NewEventState();
    p.scheduler = camera.clock.get();
    p.isVideoEnabled = true;
    auto s = videoService::NewVideoService(std::move(p));
    EXPECT_TRUE(s.ok());
    service = std::move(*s);
  }
  ~ServiceWithSources() { service->Stop(); }

  std::shared_ptr<logger::MemorySink> log = std::make_shared<logger::MemorySink>();
  SourceFixture camera{"publisher"};
  // Shares the camera's clock, so advancing one clock moves both sources and the service together.
  SourceFixture screen{"publisher", false, camera.clock};
  std::unique_ptr<videoService::VideoService> service;
};

TEST(SessionStreams, ReadFromTheVideoService) {
  ServiceWithSources f;
  // A service with no sources and a null service both give an empty result, so callers need no
  // null check of their own.
  EXPECT_FALSE(SessionStreamsOf(nullptr, f.service.get()).camera);
  EXPECT_FALSE(SessionStreamsOf(nullptr, nullptr).camera);

  f.camera.Start("l", 0x100);
  f.camera.Start("m", 0x101);
  f.camera.Start("h", 0x102);
  f.screen.Start("", 0x200, "video/VP9");
  f.service->SetVideoTr(f.camera.source);
  f.service->SetContentTr(f.screen.source);
  // Switching the content off clears only the enabled flag: the screen is still reported below
  // with its SSRC and codec.
  f.service->ChangeContentState(false);
  SessionStreams s = SessionStreamsOf(nullptr, f.service.get());
  ASSERT_TRUE(s.camera);
  EXPECT_EQ(s.camera->ssrcs, (std::vector<uint32_t>{0x100, 0x101, 0x102}));
  EXPECT_EQ(s.camera->clockRate, 90000u);
  EXPECT_TRUE(s.camera->enabled);
  EXPECT_EQ(s.camera->mimeType, "video/VP8");
  ASSERT_TRUE(s.screen);
  EXPECT_EQ(s.screen->ssrcs, (std::vector<uint32_t>{0x200}));
  EXPECT_FALSE(s.screen->enabled);
  EXPECT_EQ(s.screen->mimeType, "video/VP9");
  // The first argument is null and no sender has been set, so neither the microphone nor the
  // received share is filled.
  EXPECT_FALSE(s.microphone);
  EXPECT_FALSE(s.screenToClient);

  // The screen share this participant watches, before and after it has a source.
  SubscriberFixture watched(*f.camera.clock, f.camera.config, 0x6000, std::nullopt,
                            videoService::TranscieverTypeContent);
  f.service->SetSender("3", watched.sender);
  // The result is a copy taken at the time of the call, so it has to be read again after each
  // change to the service.
  s = SessionStreamsOf(nullptr, f.service.get());
  ASSERT_TRUE(s.screenToClient);
  EXPECT_EQ(s.screenToClient->ssrc, 0x6000u);
  EXPECT_EQ(s.screenToClient->mimeType, "video/VP8");
  EXPECT_FALSE(s.screenToClient->hasSource);
  // The returned error tests true on failure, so ASSERT_FALSE demands success. Attaching the
  // source is what turns hasSource on in the next read.
  ASSERT_FALSE(watched.sender->SetRetranslator(f.screen.source));
  EXPECT_TRUE(SessionStreamsOf(nullptr, f.service.get()).screenToClient->hasSource);
  watched.sender->Stop();
}

// Without an allocator or a prober the bandwidth adapter still answers each call: the bitrate is 0
// and an allocation reports false. The updates at the end pass empty values and need only return.
TEST(SessionStreams, BandwidthEntriesOfAServiceWithoutAllocatorOrProber) {
  ServiceWithSources f;
  auto bw = NewVideoServiceBandwidth(f.service.get(), logger::Logger::ForTest(f.log));
  EXPECT_FALSE(bw->HasBitrateProber());
  EXPECT_EQ(bw->GetSendingBitrate(), 0);
  EXPECT_FALSE(bw->AllocateBitrate(1'000'000, true, true));
  // Stepping with no sender changes nothing and does not fail.
  bw->IncSVCOneVideoLayer();
  bw->DecSVCAllVideoLayer();
  bw->OnAcksUpdate({});
  bw->OnBitrateUpdate({});
}

}  // namespace
}  // namespace lumowebrtc
