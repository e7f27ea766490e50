#pragma once

// The SFU's Prometheus metrics. Every family exists from the first use of this
// package on and can be updated at any time; it becomes visible in Exposition()
// only once RegisterMetrics has put it into the default registry.
//
// Per-event operations with a leading `isEventActive` argument change nothing
// when it is false: an event clears its active flag before its participants end,
// so their late updates cannot bring the event's deleted series back.
//
// Every operation is safe from any thread.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace metrics {

// Registration of the same name twice.
extern const base::Error ErrAlreadyRegistered;

// A registry of collectables in registration order, each under a unique name.
class Registry {
 public:
  // Fails with ErrAlreadyRegistered when name is taken; the collectable must
  // outlive the registry (families of this package live for the process).
  base::Error Register(const std::string& name, const prometheus::Collectable* collectable);
  // The same, for one family whose help and type are shown (without series)
  // also before its first series exists, so that a scrape lists it.
  base::Error Register(const std::string& name, const prometheus::Collectable* collectable, std::string help,
                       prometheus::MetricType type);
  bool IsRegistered(std::string_view name) const;
  std::vector<prometheus::MetricFamily> Collect() const;
  // The text exposition format (version 0.0.4).
  std::string Exposition() const;

 private:
  struct Entry {
    std::string name;
    const prometheus::Collectable* collectable;
    std::optional<prometheus::MetricFamily> empty;  // what to show while it has no series
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process-wide registry served on /metrics. It holds the process metrics
// from the start (ProcessCollector); RegisterMetrics adds the SFU's families.
Registry& DefaultRegistry();

// The standard process metrics, read from /proc at each collection:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_resident_memory_bytes and
// process_start_time_seconds.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// Puts a ProcessCollector of the process's own into registry under "process".
base::Error RegisterProcessMetrics(Registry& registry);

// "sfu_memory_trims_count" and "sfu_memory_trimmed_bytes": the trims that gave
// the allocator's free memory back to the system, and the resident bytes they
// gave back. Process metrics: the default registry carries them from the start.
void AddMemoryTrim(uint64_t releasedBytes);
base::Error RegisterMemoryMetrics(Registry& registry);

// What the queues between media loops hold and have refused. The media loop
// sits above this package, so the process installs a reader of its totals;
// the default registry then shows, after the process metrics,
// "sfu_loop_channel_bytes" (a gauge: bytes held now) and
// "sfu_loop_channel_refused_total" (a counter: entries a full queue turned
// away), read at each collection. Nothing is shown while no reader is set.
struct LoopChannelMemory {
  double bytes_held = 0;
  double refused = 0;
};
using LoopChannelReader = LoopChannelMemory (*)();
void SetLoopChannelReader(LoopChannelReader read);

// Registers the fifteen families into registry, stopping at the first failure
// and returning its error; those registered before it stay registered.
base::Error RegisterMetrics(Registry& registry = DefaultRegistry());

// The default registry in the text exposition format.
std::string Exposition();

// "grpc_server_panic_recovery_count" (labels "method", "panic"), incremented by
// the gRPC panic guard: PanicRecoveryCounter().Add({{"method", m}, {"panic", p}}).Increment().
// Label values given here directly should be valid UTF-8; IncPanicRecoveryCount
// sees to that.
prometheus::Family<prometheus::Counter>& PanicRecoveryCounter();
void IncPanicRecoveryCount(std::string_view method, std::string_view panic);

// "pli_buffer_error_counts" and "pli_buffer_sends_counts" (label "event_id"):
// defined and registered, updated by nobody yet.
prometheus::Family<prometheus::Gauge>& PliBufferErrorCounts();
prometheus::Family<prometheus::Gauge>& PliBufferSendsCounts();

// "sfu_events_count" {event_id, organization}.
void IncUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization);
void DecUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization);
void DeleteAllUsersInEvent(std::string_view eventID, std::string_view organization);

// "sfu_interlinks_count" {event_id, user_session_id, from_sfu, to_sfu,
// is_active_video, is_active_content}; the flags are written "true"/"false".
void AddInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                         std::string_view toSFU, bool isActiveVideo, bool isActiveContent);
void DeleteInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                            std::string_view toSFU, bool isActiveVideo, bool isActiveContent);
// One user of a series ends: decrements it and deletes it at zero, so that a
// link replaced by its successor (whose series has the same labels) stays.
void ReleaseInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                             std::string_view toSFU, bool isActiveVideo, bool isActiveContent);
// The series' value; none while it does not exist.
std::optional<double> InterlinkInEventValue(std::string_view eventID, std::string_view userSessionID,
                                            std::string_view fromSFU, std::string_view toSFU, bool isActiveVideo,
                                            bool isActiveContent);

// "sfu_errors_count" {method_name, error}: a gauge that only grows. A
// method's error texts make at most kMaxErrorTexts series, each text cut to
// kMaxErrorTextBytes; later texts are counted under kOtherErrors.
inline constexpr size_t kMaxErrorTexts = 64;
inline constexpr size_t kMaxErrorTextBytes = 256;
inline constexpr std::string_view kOtherErrors = "other errors";
void IncErrorsCount(std::string_view methodName, std::string_view err);

// "sfu_request_processing_time_ms" {request}: one observation in milliseconds.
void SetRequestTime(std::string_view request, double value);

// "sfu_packet_loss_percent" {event_id, user_id, session_id, remote_ip, user_ip}.
void SetPacketLossPercent(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                          std::string_view remoteIP, double value, std::string_view userIP);
void RemovePacketLossPercent(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                             std::string_view remoteIP, std::string_view userIP);

// "sfu_round_trip_time_audio_ms", "sfu_jitter_audio_ms", "sfu_jitter_camera_ms",
// "sfu_jitter_content_ms" {event_id, user_id, session_id, remote_ip}.
void SetRoundTripTimeAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                             std::string_view remoteIP, double value);
void RemoveRoundTripTimeAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                                std::string_view remoteIP);
void SetJitterAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                      std::string_view remoteIP, double value);
void RemoveJitterAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                         std::string_view remoteIP);
void SetJitterCameraMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                       std::string_view remoteIP, double value);
void RemoveJitterCameraMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                          std::string_view remoteIP);
void SetJitterContentMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                        std::string_view remoteIP, double value);
void RemoveJitterContentMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                           std::string_view remoteIP);

// "active_microphones_count" {event_id}. The setter is not gated.
void IncActiveMicrophonesCount(bool isEventActive, std::string_view eventID);
void DecActiveMicrophonesCount(bool isEventActive, std::string_view eventID);
void SetActiveMicrophonesCount(std::string_view eventID, double value);
void DeleteActiveMicrophonesCount(std::string_view eventID);

// "active_cameras_count" {event_id}. The setter is not gated.
void IncActiveCamerasCount(bool isEventActive, std::string_view eventID);
void DecActiveCamerasCount(bool isEventActive, std::string_view eventID);
void SetActiveCamerasCount(std::string_view eventID, double value);
void DeleteActiveCamerasCount(std::string_view eventID);

// "screen_sharing_status" {event_id}: 1 while a screen share runs, else 0.
void SetScreenSharingStatus(bool isEventActive, std::string_view eventID, double value);
void DeleteScreenSharingStatus(std::string_view eventID);

}  // namespace metrics
