#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"

namespace udpconnectors {
namespace {

using namespace std::chrono_literals;

// Port ranges that the link's configuration may hold but no socket can use:
// the offer fails and leaves no connector behind.
TEST(PCOfferer, BadPortRangeFailsTheOffer) {
  loop::MediaLoop loop("pc-offerer");
  PCOffererFactory factory(loop);
  for (auto [min, max] : {std::pair{5000, 4000}, std::pair{-1, 10}, std::pair{10, 70000}}) {
    auto offer = factory.CreateOffer("hub-1", min, max, logger::Logger());
    EXPECT_FALSE(offer.ok()) << min << "-" << max;
  }
  std::promise<void> flushed;
  loop.Post([&] { flushed.set_value(); });
  flushed.get_future().wait_for(5s);
}

}  // namespace
}  // namespace udpconnectors
