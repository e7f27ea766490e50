#include "internal/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kRegistrationOrder = {
    "sfu_events_count",         "sfu_interlinks_count",     "sfu_errors_count",
    "sfu_request_processing_time_ms", "sfu_packet_loss_percent", "sfu_round_trip_time_audio_ms",
    "sfu_jitter_audio_ms",      "sfu_jitter_camera_ms",     "sfu_jitter_content_ms",
    "active_microphones_count", "active_cameras_count",     "screen_sharing_status",
    "pli_buffer_error_counts",  "pli_buffer_sends_counts",  "grpc_server_panic_recovery_count",
};

TEST(RegisterMetrics, RegistersAllOnceAndRefusesASecondTime) {
  metrics::Registry registry;
  ASSERT_FALSE(metrics::RegisterMetrics(registry));
  for (const auto& name : kRegistrationOrder) EXPECT_TRUE(registry.IsRegistered(name)) << name;

  auto err = metrics::RegisterMetrics(registry);
  EXPECT_TRUE(err.Is(metrics::ErrAlreadyRegistered));
  EXPECT_EQ(err.message(), "duplicate metrics collector registration attempted");
}

TEST(RegisterMetrics, StopsAtTheFirstFailure) {
  metrics::Registry registry;
  prometheus::Family<prometheus::Gauge> squatter("sfu_errors_count", "taken", {});
  ASSERT_FALSE(registry.Register("sfu_errors_count", &squatter));

  EXPECT_TRUE(metrics::RegisterMetrics(registry).Is(metrics::ErrAlreadyRegistered));
  EXPECT_TRUE(registry.IsRegistered("sfu_events_count"));
  EXPECT_TRUE(registry.IsRegistered("sfu_interlinks_count"));
  for (size_t i = 3; i < kRegistrationOrder.size(); ++i) {
    EXPECT_FALSE(registry.IsRegistered(kRegistrationOrder[i])) << kRegistrationOrder[i];
  }
}

}  // namespace
