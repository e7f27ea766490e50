/*
 * Tests the metrics package through its public functions, mostly by reading back the collected
 * families or the exposition text. Registration and process metrics are checked on a local
 * Registry, so that names taken in one test do not disturb another. The families and the default
 * registry, however, are shared by the whole process. Tests that read values there therefore
 * compare against a starting value or use a label of their own.
 */
#include "internal/pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The order matters: it must be the one in which RegisterMetrics works, because
// StopsAtTheFirstFailure concludes from an index which names come after the refused one.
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

  // Listed with help and type before any of them has a series.
  const std::string text = registry.Exposition();
  // The space after the name makes the whole name match, not just the beginning of a longer one.
  for (const auto& name : kRegistrationOrder) EXPECT_NE(text.find("# TYPE " + name + " "), std::string::npos) << name;

  // Every name is taken by now, so this call already fails at its first family.
  auto err = metrics::RegisterMetrics(registry);
  EXPECT_TRUE(err.Is(metrics::ErrAlreadyRegistered));
  EXPECT_EQ(err.message(), "duplicate metrics collector registration attempted");
}

// Occupies the third name beforehand, so that RegisterMetrics gets two families in and then fails.
TEST(RegisterMetrics, StopsAtTheFirstFailure) {
  metrics::Registry registry;
  prometheus::Family<prometheus::Gauge> squatter("sfu_errors_count", "taken", {});
  ASSERT_FALSE(registry.Register("sfu_errors_count", &squatter));

  EXPECT_TRUE(metrics::RegisterMetrics(registry).Is(metrics::ErrAlreadyRegistered));
  EXPECT_TRUE(registry.IsRegistered("sfu_events_count"));
  EXPECT_TRUE(registry.IsRegistered("sfu_interlinks_count"));
  // Starts at 3 because index 2, sfu_errors_count, is registered too, though by the squatter.
  for (size_t i = 3; i < kRegistrationOrder.size(); ++i) {
    EXPECT_FALSE(registry.IsRegistered(kRegistrationOrder[i])) << kRegistrationOrder[i];
  }
}

TEST(ProcessMetrics, ReadFromProc) {
  metrics::Registry registry;
  ASSERT_FALSE(metrics::RegisterProcessMetrics(registry));
  std::map<std::string, double> got;
  for (const auto& f : registry.Collect()) {
    ASSERT_EQ(f.metric.size(), 1u) << f.name;
    // The value sits in a different member depending on the type, so reading the wrong one would
    // not give the metric's value.
    got[f.name] = f.type == prometheus::MetricType::Counter ? f.metric[0].counter.value : f.metric[0].gauge.value;
  }
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Opened after the first collection and closed after the second, so the second must count
  // exactly one descriptor more. This also shows that values are read anew at each collection.
  const int extra = ::dup(0);  // one more open descriptor must show
  const double fds_before = got["process_open_fds"];
  ASSERT_EQ(got.size(), 6u);
  EXPECT_GE(got["process_cpu_seconds_total"], 0);
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GE(fds_before, 3);
  EXPECT_EQ(got["process_max_fds"], static_cast<double>(rl.rlim_cur));
  // Allows a second of slack above the present and takes the test process to be less than an hour
  // old.
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);
  for (const auto& f : registry.Collect()) {
    if (f.name == "process_open_fds") {
      EXPECT_EQ(f.metric[0].gauge.value, fds_before + 1);
    }
  }
  ::close(extra);
}

TEST(ProcessMetrics, DefaultRegistryCarriesThemFromTheStart) {
  const std::string text = metrics::DefaultRegistry().Exposition();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    // A newline before the name and a space after it match only a sample line without labels; the
    // HELP and TYPE lines have the name in mid-line.
    EXPECT_NE(text.find(std::string("\n") + name + " "), std::string::npos) << name << "\n" << text;
  }
}

TEST(MemoryMetrics, TrimsAndTheirBytesAddUpInTheDefaultRegistry) {
  // Returns the number after the name on its sample line, or nothing when no line starts with the
  // name and a space.
  auto value = [](const std::string& name) -> std::optional<double> {
    std::istringstream in(metrics::DefaultRegistry().Exposition());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
    }
    return std::nullopt;
  };
  // Starting values are kept because the totals belong to the process and may not be zero here;
  // the checks below look at the growth, 2 trims and 4096 bytes.
  const auto trims = value("sfu_memory_trims_count");
  const auto bytes = value("sfu_memory_trimmed_bytes");
  ASSERT_TRUE(trims && bytes);
  metrics::AddMemoryTrim(4096);
  metrics::AddMemoryTrim(0);  // a trim that found nothing to give back still counts
  EXPECT_EQ(value("sfu_memory_trims_count"), *trims + 2);
  EXPECT_EQ(value("sfu_memory_trimmed_bytes"), *bytes + 4096);
}

// Error texts that quote client input make a bounded number of series.
TEST(ErrorsCount, AMethodsDistinctTextsAreBoundedAndCut) {
  // The result is dropped on purpose: an earlier registration in this process makes the call fail,
  // yet the families are then in the default registry all the same.
  metrics::RegisterMetrics();
  const std::string longText(10000, 'x');
  metrics::IncErrorsCount("BoundTest", longText);
  for (int i = 0; i < 200; ++i) metrics::IncErrorsCount("BoundTest", "bad line " + std::to_string(i));
  metrics::IncErrorsCount("BoundTest", "bad line 5");  // an early text keeps its own series
  size_t series = 0, longest = 0;
  double other = 0, five = 0;
  std::istringstream in(metrics::Exposition());
  for (std::string line; std::getline(in, line);) {
    // The method name keeps out series that other code in this process may have made.
    if (line.rfind("sfu_errors_count{", 0) != 0 || line.find("method_name=\"BoundTest\"") == std::string::npos) continue;
    ++series;
    longest = std::max(longest, line.size());
    // Searches for the last space, since the error text inside the labels contains spaces as well.
    const double v = std::stod(line.substr(line.rfind(' ') + 1));
    if (line.find("error=\"other errors\"") != std::string::npos) other = v;
    if (line.find("error=\"bad line 5\"") != std::string::npos) five = v;
  }
  // The one on top of the limit is the "other errors" series itself.
  EXPECT_EQ(series, metrics::kMaxErrorTexts + 1);
  // The 100 bytes leave room for the metric name, the label names, the method and the value around
  // the cut text.
  EXPECT_LT(longest, metrics::kMaxErrorTextBytes + 100);
  EXPECT_EQ(other, 201.0 - metrics::kMaxErrorTexts);  // the long text and 63 lines have their own
  EXPECT_EQ(five, 2.0);
}

}  // namespace
