#include "internal/pkg/metrics/metrics.h"

#include <optional>

#include <prometheus/text_serializer.h>

#include <algorithm>

namespace metrics {

const base::Error ErrAlreadyRegistered = base::Error::New("duplicate metrics collector registration attempted");

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Labels;

// Label values come from peers and error texts; the exposition must stay valid
// UTF-8 for scrapers, so invalid sequences become U+FFFD. Valid text is kept
// unchanged.
std::string LabelValue(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
      ok = !(b == 0xE0 && b1 < 0xA0) && !(b == 0xED && b1 >= 0xA0) && !(b == 0xF0 && b1 < 0x90) &&
           !(b == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

// A family with a lock of its own around "find or create, then change" and
// "delete": prometheus-cpp frees a removed series at once, so a change racing a
// delete would otherwise write through a dangling reference.
template <typename T>
class Guarded {
 public:
  Guarded(const std::string& name, const std::string& help) : family_(name, help, {}) {}

  template <typename F, typename... Args>
  void With(const Labels& labels, F&& change, const Args&... args) {
    std::lock_guard<std::mutex> lock(mu_);
    change(family_.Add(labels, args...));
  }

  void Delete(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    if (family_.Has(labels)) family_.Remove(&family_.Add(labels));
  }

  // Decrements an existing series and removes it once it reaches zero.
  void Release(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!family_.Has(labels)) return;
    auto& m = family_.Add(labels);
    m.Decrement();
    if (m.Value() <= 0) family_.Remove(&m);
  }

  std::optional<double> Value(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!family_.Has(labels)) return std::nullopt;
    return family_.Add(labels).Value();
  }

  Family<T>& family() { return family_; }

 private:
  std::mutex mu_;
  Family<T> family_;
};

const Histogram::BucketBoundaries kRequestTimeBuckets = {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000};

// All families, created together in this order on first use.
struct Families {
  Family<Counter> panic_recovery{"grpc_server_panic_recovery_count", "show grpc server panic recovery count", {}};
  Guarded<Gauge> events{"sfu_events_count", "show events info"};
  Guarded<Gauge> interlinks{"sfu_interlinks_count", "show interlinks info"};
  Guarded<Gauge> errors{"sfu_errors_count", "show errors count"};
  Guarded<Histogram> request_time{"sfu_request_processing_time_ms",
                                  "Histogram of response time for handler in mseconds"};
  Guarded<Gauge> packet_loss{"sfu_packet_loss_percent", "show events info"};
  Guarded<Gauge> rtt_audio{"sfu_round_trip_time_audio_ms", "show events info"};
  Guarded<Gauge> jitter_audio{"sfu_jitter_audio_ms", "sfu_jitter_audio_ms"};
  Guarded<Gauge> jitter_camera{"sfu_jitter_camera_ms", "sfu_jitter_camera_ms"};
  Guarded<Gauge> jitter_content{"sfu_jitter_content_ms", "sfu_jitter_content_ms"};
  Guarded<Gauge> microphones{"active_microphones_count", "active_microphones_count"};
  Guarded<Gauge> cameras{"active_cameras_count", "active_cameras_count"};
  Guarded<Gauge> screen_sharing{"screen_sharing_status", "screen_sharing_status"};
  Family<Gauge> pli_errors{"pli_buffer_error_counts", "pli_buffer_error_counts", {}};
  Family<Gauge> pli_sends{"pli_buffer_sends_counts", "pli_buffer_sends_counts", {}};
};

Families& F() {
  static Families* families = new Families();  // never destroyed: used until the process ends
  return *families;
}

Labels EventLabels(std::string_view eventID) { return {{"event_id", LabelValue(eventID)}}; }

Labels UserEventLabels(std::string_view eventID, std::string_view organization) {
  return {{"event_id", LabelValue(eventID)}, {"organization", LabelValue(organization)}};
}

Labels SessionLabels(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                     std::string_view remoteIP) {
  return {{"event_id", LabelValue(eventID)},
          {"user_id", LabelValue(userID)},
          {"session_id", LabelValue(sessionID)},
          {"remote_ip", LabelValue(remoteIP)}};
}

Labels PacketLossLabels(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                        std::string_view remoteIP, std::string_view userIP) {
  Labels l = SessionLabels(eventID, userID, sessionID, remoteIP);
  l.emplace("user_ip", LabelValue(userIP));
  return l;
}

Labels InterlinkLabels(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                       std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  return {{"event_id", LabelValue(eventID)},           {"user_session_id", LabelValue(userSessionID)},
          {"from_sfu", LabelValue(fromSFU)},           {"to_sfu", LabelValue(toSFU)},
          {"is_active_video", BoolText(isActiveVideo)}, {"is_active_content", BoolText(isActiveContent)}};
}

void Inc(Guarded<Gauge>& g, const Labels& l) {
  g.With(l, [](Gauge& m) { m.Increment(); });
}
void Dec(Guarded<Gauge>& g, const Labels& l) {
  g.With(l, [](Gauge& m) { m.Decrement(); });
}
void Set(Guarded<Gauge>& g, const Labels& l, double v) {
  g.With(l, [v](Gauge& m) { m.Set(v); });
}

}  // namespace

// Registry.

base::Error Registry::Register(const std::string& name, const prometheus::Collectable* collectable) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [n, c] : entries_) {
    if (n == name) return ErrAlreadyRegistered;
  }
  entries_.emplace_back(name, collectable);
  return {};
}

bool Registry::IsRegistered(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  std::vector<const prometheus::Collectable*> collectables;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) collectables.push_back(e.second);
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto* c : collectables) {
    auto families = c->Collect();
    std::move(families.begin(), families.end(), std::back_inserter(out));
  }
  return out;
}

std::string Registry::Exposition() const { return prometheus::TextSerializer().Serialize(Collect()); }

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();  // never destroyed, like the families
  return *registry;
}

base::Error RegisterMetrics(Registry& registry) {
  Families& f = F();
  const std::pair<const std::string&, const prometheus::Collectable*> order[] = {
      {f.events.family().GetName(), &f.events.family()},
      {f.interlinks.family().GetName(), &f.interlinks.family()},
      {f.errors.family().GetName(), &f.errors.family()},
      {f.request_time.family().GetName(), &f.request_time.family()},
      {f.packet_loss.family().GetName(), &f.packet_loss.family()},
      {f.rtt_audio.family().GetName(), &f.rtt_audio.family()},
      {f.jitter_audio.family().GetName(), &f.jitter_audio.family()},
      {f.jitter_camera.family().GetName(), &f.jitter_camera.family()},
      {f.jitter_content.family().GetName(), &f.jitter_content.family()},
      {f.microphones.family().GetName(), &f.microphones.family()},
      {f.cameras.family().GetName(), &f.cameras.family()},
      {f.screen_sharing.family().GetName(), &f.screen_sharing.family()},
      {f.pli_errors.GetName(), &f.pli_errors},
      {f.pli_sends.GetName(), &f.pli_sends},
      {f.panic_recovery.GetName(), &f.panic_recovery},
  };
  for (const auto& [name, collectable] : order) {
    if (auto err = registry.Register(name, collectable)) return err;
  }
  return {};
}

std::string Exposition() { return DefaultRegistry().Exposition(); }

// Families for direct use.

prometheus::Family<prometheus::Counter>& PanicRecoveryCounter() { return F().panic_recovery; }

void IncPanicRecoveryCount(std::string_view method, std::string_view panic) {
  F().panic_recovery.Add({{"method", LabelValue(method)}, {"panic", LabelValue(panic)}}).Increment();
}

prometheus::Family<prometheus::Gauge>& PliBufferErrorCounts() { return F().pli_errors; }
prometheus::Family<prometheus::Gauge>& PliBufferSendsCounts() { return F().pli_sends; }

// Events.

void IncUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization) {
  if (isEventActive) Inc(F().events, UserEventLabels(eventID, organization));
}

void DecUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization) {
  if (isEventActive) Dec(F().events, UserEventLabels(eventID, organization));
}

void DeleteAllUsersInEvent(std::string_view eventID, std::string_view organization) {
  F().events.Delete(UserEventLabels(eventID, organization));
}

void AddInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                         std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  Inc(F().interlinks, InterlinkLabels(eventID, userSessionID, fromSFU, toSFU, isActiveVideo, isActiveContent));
}

void DeleteInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                            std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  F().interlinks.Delete(InterlinkLabels(eventID, userSessionID, fromSFU, toSFU, isActiveVideo, isActiveContent));
}

void ReleaseInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                             std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  F().interlinks.Release(InterlinkLabels(eventID, userSessionID, fromSFU, toSFU, isActiveVideo, isActiveContent));
}

std::optional<double> InterlinkInEventValue(std::string_view eventID, std::string_view userSessionID,
                                            std::string_view fromSFU, std::string_view toSFU, bool isActiveVideo,
                                            bool isActiveContent) {
  return F().interlinks.Value(InterlinkLabels(eventID, userSessionID, fromSFU, toSFU, isActiveVideo, isActiveContent));
}

void IncErrorsCount(std::string_view methodName, std::string_view err) {
  Inc(F().errors, {{"method_name", LabelValue(methodName)}, {"error", LabelValue(err)}});
}

void SetRequestTime(std::string_view request, double value) {
  F().request_time.With(
      {{"request", LabelValue(request)}}, [value](Histogram& h) { h.Observe(value); }, kRequestTimeBuckets);
}

// Sessions.

void SetPacketLossPercent(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                          std::string_view remoteIP, double value, std::string_view userIP) {
  Set(F().packet_loss, PacketLossLabels(eventID, userID, sessionID, remoteIP, userIP), value);
}

void RemovePacketLossPercent(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                             std::string_view remoteIP, std::string_view userIP) {
  F().packet_loss.Delete(PacketLossLabels(eventID, userID, sessionID, remoteIP, userIP));
}

void SetRoundTripTimeAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                             std::string_view remoteIP, double value) {
  Set(F().rtt_audio, SessionLabels(eventID, userID, sessionID, remoteIP), value);
}

void RemoveRoundTripTimeAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                                std::string_view remoteIP) {
  F().rtt_audio.Delete(SessionLabels(eventID, userID, sessionID, remoteIP));
}

void SetJitterAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                      std::string_view remoteIP, double value) {
  Set(F().jitter_audio, SessionLabels(eventID, userID, sessionID, remoteIP), value);
}

void RemoveJitterAudioMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                         std::string_view remoteIP) {
  F().jitter_audio.Delete(SessionLabels(eventID, userID, sessionID, remoteIP));
}

void SetJitterCameraMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                       std::string_view remoteIP, double value) {
  Set(F().jitter_camera, SessionLabels(eventID, userID, sessionID, remoteIP), value);
}

void RemoveJitterCameraMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                          std::string_view remoteIP) {
  F().jitter_camera.Delete(SessionLabels(eventID, userID, sessionID, remoteIP));
}

void SetJitterContentMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                        std::string_view remoteIP, double value) {
  Set(F().jitter_content, SessionLabels(eventID, userID, sessionID, remoteIP), value);
}

void RemoveJitterContentMS(std::string_view eventID, std::string_view userID, std::string_view sessionID,
                           std::string_view remoteIP) {
  F().jitter_content.Delete(SessionLabels(eventID, userID, sessionID, remoteIP));
}

// Event media.

void IncActiveMicrophonesCount(bool isEventActive, std::string_view eventID) {
  if (isEventActive) Inc(F().microphones, EventLabels(eventID));
}

void DecActiveMicrophonesCount(bool isEventActive, std::string_view eventID) {
  if (isEventActive) Dec(F().microphones, EventLabels(eventID));
}

void SetActiveMicrophonesCount(std::string_view eventID, double value) {
  Set(F().microphones, EventLabels(eventID), value);
}

void DeleteActiveMicrophonesCount(std::string_view eventID) { F().microphones.Delete(EventLabels(eventID)); }

void IncActiveCamerasCount(bool isEventActive, std::string_view eventID) {
  if (isEventActive) Inc(F().cameras, EventLabels(eventID));
}

void DecActiveCamerasCount(bool isEventActive, std::string_view eventID) {
  if (isEventActive) Dec(F().cameras, EventLabels(eventID));
}

void SetActiveCamerasCount(std::string_view eventID, double value) { Set(F().cameras, EventLabels(eventID), value); }

void DeleteActiveCamerasCount(std::string_view eventID) { F().cameras.Delete(EventLabels(eventID)); }

void SetScreenSharingStatus(bool isEventActive, std::string_view eventID, double value) {
  if (isEventActive) Set(F().screen_sharing, EventLabels(eventID), value);
}

void DeleteScreenSharingStatus(std::string_view eventID) { F().screen_sharing.Delete(EventLabels(eventID)); }

}  // namespace metrics
