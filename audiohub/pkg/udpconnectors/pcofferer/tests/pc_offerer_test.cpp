#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <string>

#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"
#include "internal/pkg/tools/envelope.h"
#include "webrtc/ice/tests/ice_test_support.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace udpconnectors {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // a loaded machine

void Loopback(webrtc::SettingEngine& s) {
  s.AddLocalAddress("127.0.0.1");
  s.SetIPFilter([](std::string_view) { return false; });
}

// Lets the loop run what the closes posted before the test's locals go.
void Flush(loop::MediaLoop& loop) {
  for (int i = 0; i < 3; i++) {
    std::promise<void> flushed;
    loop.Post([&] { flushed.set_value(); });
    ASSERT_EQ(flushed.get_future().wait_for(kWait), std::future_status::ready);
  }
}

size_t LogLines(const logger::MemorySink& sink, std::string_view text) {
  size_t n = 0;
  for (const auto& l : sink.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Port ranges that the link's configuration may hold but no socket can use:
// the offer fails and leaves no connector behind.
TEST(PCOfferer, BadPortRangeFailsTheOffer) {
  loop::MediaLoop loop("pc-offerer");
  PCOffererFactory factory(loop);
  const struct {
    int min, max;
    std::string err;
  } cases[] = {
      {5000, 4000, "invalid port"},
      {-1, 10, "invalid UDP port range -1-10"},
      {10, 70000, "invalid UDP port range 10-70000"},
  };
  for (const auto& c : cases) {
    auto offer = factory.CreateOffer("hub-1", c.min, c.max, logger::Logger());
    ASSERT_FALSE(offer.ok()) << c.min << "-" << c.max;
    EXPECT_EQ(offer.error().message(), c.err);
  }
  Flush(loop);
}

// A STUN server that takes requests and never answers, so that gathering
// waits for it; true once a request came.
bool GotRequest(const ice::testing::UdpSocket& server) {
  pollfd p{server.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Gathering that does not complete in time fails the offer with "error
// gathering! "; the connector stops itself and nothing is handed out.
TEST(PCOfferer, GatheringThatDoesNotCompleteFailsTheOffer) {
  loop::MediaLoop loop("pc-offerer");
  auto sink = std::make_shared<logger::MemorySink>();
  ice::testing::UdpSocket stun;
  ASSERT_TRUE(stun.bound());
  PCOffererOptions options;
  options.gatheringWait = 300ms;
  options.configure = [](webrtc::SettingEngine& s) {
    Loopback(s);
    // Left to itself the agent would end gathering at the offer's wait; here
    // only the STUN server's answer could end it.
    s.SetGatheringTimeout(60s);
  };
  std::string offer;
  auto c = CreatePCOfferer(loop, "hub-1", 0, 0, logger::Logger::ForTest(sink), kWriteModeDCH,
                           {ice::IceServer{{"stun:127.0.0.1:" + std::to_string(stun.port())}, "", ""}}, options, &offer);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrGathering()));
  EXPECT_EQ(c.error().message(), "error gathering! ");
  EXPECT_TRUE(offer.empty());
  EXPECT_TRUE(GotRequest(stun));
  EXPECT_EQ(LogLines(*sink, "error CreateOffer, will stopOnce. Err=error gathering! "), 1u);
  EXPECT_EQ(LogLines(*sink, "pcOfferer stopped"), 1u);
  Flush(loop);
}

// The hub's answer arrives but ICE never connects: SetAnswer gives up at the
// deadline with "context timeout connected!", and not before it.
TEST(PCOfferer, AnswerThatNeverConnectsTimesOutAtTheDeadline) {
  loop::MediaLoop loop("pc-offerer");
  loop::MediaLoop hubLoop("hub");
  PCOffererOptions options;
  options.configure = Loopback;
  PCOffererFactory factory(loop, options);
  auto offer = factory.CreateOffer("hub-1", 0, 0, logger::Logger());
  ASSERT_TRUE(offer.ok()) << offer.error().message();
  auto connector = std::static_pointer_cast<PCOfferer>(offer->connector);

  // A real answer from a peer that is gone before any check reaches it, and
  // that tells neither where it was nor its credentials.
  tools::SessionDescription desc;
  ASSERT_FALSE(tools::Decode(offer->offer, true, &desc));
  auto engine = std::make_shared<webrtc::MediaEngine>();
  ASSERT_FALSE(engine->RegisterDefaultCodecs());
  auto hub = webrtc::testing::NewLoopbackConnection(hubLoop, engine, std::make_shared<interceptor::Registry>());
  ASSERT_TRUE(hub.ok()) << hub.error().message();
  auto answerSDP = webrtc::testing::AnswerWithCandidates(**hub, desc.sdp);
  webrtc::testing::CloseAndFlush(**hub, hubLoop);
  ASSERT_TRUE(answerSDP.ok()) << answerSDP.error().message();
  auto answer =
      tools::Encode(tools::SessionDescription{tools::SDPType::Answer, webrtc::testing::Unreachable(*answerSDP)}, true);
  ASSERT_TRUE(answer.ok());

  tools::DoneSignal cancel;
  const auto deadline = grpcclients::DeadlineAfter(300ms);
  base::Error err = connector->SetAnswer(deadline, cancel, *answer);
  EXPECT_TRUE(err.Is(ErrContextTimeoutConnected()));
  EXPECT_EQ(err.message(), "context timeout connected!");
  // Not before the deadline (give or take the clocks' conversion).
  EXPECT_GE(std::chrono::system_clock::now(), deadline - 10ms);
  EXPECT_FALSE(connector->Connected().IsClosed());
  connector->Stop();
  Flush(loop);
}

}  // namespace
}  // namespace udpconnectors
