/*
 * Keeps the process's metrics as prometheus-cpp families and turns them into scrape text on
 * request. The free functions at the end build a label set, fetch the shared families through F(),
 * and change or delete one series, mostly under the lock of a Guarded family. A scrape runs the
 * other way: Exposition asks the default registry, which calls its collectors and serialises what
 * they return. The default registry starts with the process, memory and loop-queue collectors; the
 * event, session and error families show up there once RegisterMetrics has been called on it.
 * Recording works before that call, since F() builds the families on first use.
 */
#include "internal/pkg/metrics/metrics.h"

#include <optional>

#include <prometheus/text_serializer.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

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
  // Plain ASCII, the empty string included, is copied as it is and skips the decoding below.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string out;
  // A lower bound: a replaced byte grows to three, so the string may still reallocate.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte, 0 when the byte cannot start one: a stray continuation
    // byte (0x80 to 0xBF), 0xC0 and 0xC1, which could start nothing but overlong forms, and 0xF5
    // upwards.
    size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    // A sequence cut off by the end of the text fails here, which also keeps the reads at i + k
    // and i + 1 inside the view.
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
      // One replacement per bad byte, then decoding resumes at the next one, so valid text after
      // the damage survives. The bytes E2 82 41 give two U+FFFD and then "A". Different broken
      // inputs can therefore end up as the same label value.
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

  // Runs the change with mu_ held, so it must not call back into the same Guarded: the mutex is
  // not recursive. The extra arguments go to the metric's constructor and have no effect on a
  // series that already exists.
  template <typename F, typename... Args>
  void With(const Labels& labels, F&& change, const Args&... args) {
    std::lock_guard<std::mutex> lock(mu_);
    change(family_.Add(labels, args...));
  }

  void Delete(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    // Has comes first because Add would create a missing series just to remove it; deleting an
    // unknown label set does nothing.
    if (family_.Has(labels)) family_.Remove(&family_.Add(labels));
  }

  // Decrements an existing series and removes it once it reaches zero.
  void Release(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    // A missing series is left alone, so an extra release neither creates one nor drives it below
    // zero.
    if (!family_.Has(labels)) return;
    auto& m = family_.Add(labels);
    m.Decrement();
    // With a value of 2 the first release leaves 1 and keeps the series, the second reaches 0 and
    // removes it. The reference m is dead after Remove.
    if (m.Value() <= 0) family_.Remove(&m);
  }

  // A read must not create a series, so absence is reported as nullopt, distinct from a stored 0.
  // Like Release, this compiles just for metric types with Value(); Guarded<Histogram> works
  // because neither is called on it.
  std::optional<double> Value(const Labels& labels) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!family_.Has(labels)) return std::nullopt;
    return family_.Add(labels).Value();
  }

  // Goes past mu_ and is meant for registration: scrapes then rely on the family's own internal
  // lock. Changing or removing series through it would lose the protection With and Delete give.
  Family<T>& family() { return family_; }

 private:
  std::mutex mu_;
  Family<T> family_;
};

// Upper bounds in milliseconds, which must stay in ascending order. An observation of 70 falls in
// the bucket bounded by 100; anything above 10000 is counted in the implicit +Inf bucket.
const Histogram::BucketBoundaries kRequestTimeBuckets = {1, 5, 10, 50, 100, 200, 500, 1000, 5000, 10000};

// Name, help text and type of each family.
struct FamilyInfo {
  const char* name;
  const char* help;
  // Describes the family while it has no series yet. It must match the metric type used in
  // Families, or the advertised type would change when the first series appears.
  prometheus::MetricType type;
};

using prometheus::MetricType;
constexpr FamilyInfo kPanicRecovery{"grpc_server_panic_recovery_count", "show grpc server panic recovery count",
                              MetricType::Counter};
constexpr FamilyInfo kEvents{"sfu_events_count", "show events info", MetricType::Gauge};
constexpr FamilyInfo kInterlinks{"sfu_interlinks_count", "show interlinks info", MetricType::Gauge};
constexpr FamilyInfo kErrors{"sfu_errors_count", "show errors count", MetricType::Gauge};
constexpr FamilyInfo kRequestTime{"sfu_request_processing_time_ms", "Histogram of response time for handler in mseconds",
                            MetricType::Histogram};
constexpr FamilyInfo kPacketLoss{"sfu_packet_loss_percent", "show events info", MetricType::Gauge};
constexpr FamilyInfo kRttAudio{"sfu_round_trip_time_audio_ms", "show events info", MetricType::Gauge};
constexpr FamilyInfo kJitterAudio{"sfu_jitter_audio_ms", "sfu_jitter_audio_ms", MetricType::Gauge};
constexpr FamilyInfo kJitterCamera{"sfu_jitter_camera_ms", "sfu_jitter_camera_ms", MetricType::Gauge};
constexpr FamilyInfo kJitterContent{"sfu_jitter_content_ms", "sfu_jitter_content_ms", MetricType::Gauge};
constexpr FamilyInfo kMicrophones{"active_microphones_count", "active_microphones_count", MetricType::Gauge};
constexpr FamilyInfo kCameras{"active_cameras_count", "active_cameras_count", MetricType::Gauge};
constexpr FamilyInfo kScreenSharing{"screen_sharing_status", "screen_sharing_status", MetricType::Gauge};
constexpr FamilyInfo kPliErrors{"pli_buffer_error_counts", "pli_buffer_error_counts", MetricType::Gauge};
constexpr FamilyInfo kPliSends{"pli_buffer_sends_counts", "pli_buffer_sends_counts", MetricType::Gauge};
constexpr FamilyInfo kMemoryTrims{"sfu_memory_trims_count", "allocator trims that gave free memory back to the system",
                                  MetricType::Counter};
constexpr FamilyInfo kMemoryTrimmed{"sfu_memory_trimmed_bytes", "resident bytes the allocator trims gave back",
                                    MetricType::Counter};

// All families, created together in this order on first use.
struct Families {
  // A plain Family, like the PLI and memory ones below: no code here removes their series, so
  // references returned by Add stay valid without the extra lock.
  Family<Counter> panic_recovery{kPanicRecovery.name, kPanicRecovery.help, {}};
  Guarded<Gauge> events{kEvents.name, kEvents.help};
  Guarded<Gauge> interlinks{kInterlinks.name, kInterlinks.help};
  Guarded<Gauge> errors{kErrors.name, kErrors.help};
  Guarded<Histogram> request_time{kRequestTime.name, kRequestTime.help};
  Guarded<Gauge> packet_loss{kPacketLoss.name, kPacketLoss.help};
  Guarded<Gauge> rtt_audio{kRttAudio.name, kRttAudio.help};
  Guarded<Gauge> jitter_audio{kJitterAudio.name, kJitterAudio.help};
  Guarded<Gauge> jitter_camera{kJitterCamera.name, kJitterCamera.help};
  Guarded<Gauge> jitter_content{kJitterContent.name, kJitterContent.help};
  Guarded<Gauge> microphones{kMicrophones.name, kMicrophones.help};
  Guarded<Gauge> cameras{kCameras.name, kCameras.help};
  Guarded<Gauge> screen_sharing{kScreenSharing.name, kScreenSharing.help};
  Family<Gauge> pli_errors{kPliErrors.name, kPliErrors.help, {}};
  Family<Gauge> pli_sends{kPliSends.name, kPliSends.help, {}};
  Family<Counter> memory_trims{kMemoryTrims.name, kMemoryTrims.help, {}};
  Family<Counter> memory_trimmed{kMemoryTrimmed.name, kMemoryTrimmed.help, {}};
  // One series each, without labels.
  Counter& trims = memory_trims.Add({});
  // Has to stay below memory_trimmed, since members are initialised in declaration order. Creating
  // the series up front also makes it show as 0 before the first trim.
  Counter& trimmed = memory_trimmed.Add({});
};

// Process metrics.

prometheus::MetricFamily OneValue(const char* name, const char* help, MetricType type, double value) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  prometheus::ClientMetric m;
  // The value has to go into the member that matches the type, because the serializer picks the
  // member by type. Whatever is not a Counter is stored as a gauge, so other types do not fit
  // here.
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

// Null until SetLoopChannelReader installs a reader; the collector then reports nothing.
std::atomic<LoopChannelReader> loop_channel_reader{nullptr};

class LoopChannelCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Loaded once, so the null check and the call see the same reader. The acquire pairs with the
    // release store in SetLoopChannelReader, making what was written before the store visible
    // here.
    const LoopChannelReader read = loop_channel_reader.load(std::memory_order_acquire);
    if (read == nullptr) return {};
    // A single call supplies both values, so the two families come from the same reading.
    const LoopChannelMemory m = read();
    return {OneValue("sfu_loop_channel_bytes", "Bytes held by the queues between media loops.", MetricType::Gauge,
                     m.bytes_held),
            OneValue("sfu_loop_channel_refused_total", "Entries refused by a full queue between media loops.",
                     MetricType::Counter, m.refused)};
  }
};

// A file that cannot be opened gives an empty string, which the callers treat as "no data".
// Reading to the end avoids asking for the size, which /proc files report as 0.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Boot time (seconds since the epoch) from /proc/stat.
std::optional<double> BootTime() {
  std::istringstream in(ReadSmallFile("/proc/stat"));
  std::string key;
  // Reads the first word of a line and skips the rest, so numbers on the cpu lines are never taken
  // for keys. Without a readable btime the result is nullopt.
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// The initialisation of a local static is thread-safe, so the first callers may race; later calls
// just return the same object.
Families& F() {
  static Families* families = new Families();  // never destroyed: used until the process ends
  return *families;
}

Labels EventLabels(std::string_view eventID) { return {{"event_id", LabelValue(eventID)}}; }

Labels UserEventLabels(std::string_view eventID, std::string_view organization) {
  return {{"event_id", LabelValue(eventID)}, {"organization", LabelValue(organization)}};
}

// The values together identify the series. A Remove call must pass exactly what the Set call
// passed, the remote IP included, or it finds nothing and the old series stays.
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

// The two activity flags are part of the identity: the same link with video on and with video off
// is two series. When a flag changes, the old series has to be released or deleted with the old
// flags.
Labels InterlinkLabels(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                       std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  return {{"event_id", LabelValue(eventID)},           {"user_session_id", LabelValue(userSessionID)},
          {"from_sfu", LabelValue(fromSFU)},           {"to_sfu", LabelValue(toSFU)},
          {"is_active_video", BoolText(isActiveVideo)}, {"is_active_content", BoolText(isActiveContent)}};
}

// A series that does not exist yet is created at 0 and then changed, so the first Inc gives 1.
void Inc(Guarded<Gauge>& g, const Labels& l) {
  g.With(l, [](Gauge& m) { m.Increment(); });
}
void Dec(Guarded<Gauge>& g, const Labels& l) {
  g.With(l, [](Gauge& m) { m.Decrement(); });
}
// Overwrites the value, so repeated calls do not add up.
void Set(Guarded<Gauge>& g, const Labels& l, double v) {
  g.With(l, [v](Gauge& m) { m.Set(v); });
}

}  // namespace

// Registry.

base::Error Registry::Register(const std::string& name, const prometheus::Collectable* collectable) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    if (e.name == name) return ErrAlreadyRegistered;
  }
  entries_.push_back(Entry{name, collectable, std::nullopt});
  return {};
}

base::Error Registry::Register(const std::string& name, const prometheus::Collectable* collectable, std::string help,
                               prometheus::MetricType type) {
  // Called before the lock below is taken, because it locks mu_ itself.
  if (auto err = Register(name, collectable)) return err;
  // A family without metrics, kept with the entry so that Collect can still show its help and type
  // while the collectable has no series.
  prometheus::MetricFamily empty;
  empty.name = name;
  empty.help = std::move(help);
  empty.type = type;
  std::lock_guard<std::mutex> lock(mu_);
  entries_.back().empty = std::move(empty);
  return {};
}

bool Registry::IsRegistered(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.name == name; });
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  // Works on a copy so that the collectors run without mu_: a slow one does not block
  // registration, and one that calls back into the registry does not deadlock.
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entries = entries_;
  }
  std::vector<prometheus::MetricFamily> out;
  for (const auto& e : entries) {
    auto families = e.collectable->Collect();
    // A prometheus-cpp family without series may return nothing at all; the placeholder then
    // stands in. Entries registered without help and type, such as "loop_channels", simply drop
    // out of the output.
    if (families.empty() && e.empty) families.push_back(*e.empty);
    std::move(families.begin(), families.end(), std::back_inserter(out));
  }
  return out;
}

std::string Registry::Exposition() const { return prometheus::TextSerializer().Serialize(Collect()); }

// Built once, on first use. Nothing called in the initialiser may call DefaultRegistry again, as
// that would re-enter the static's own initialisation. RegisterMetrics is not part of it and has
// to be called separately.
Registry& DefaultRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry();  // never destroyed, like the families
    (void)RegisterProcessMetrics(*r);
    (void)RegisterMemoryMetrics(*r);
    // Needs to live as long as the registry, which stores just the pointer.
    static const LoopChannelCollector* loop_channels = new LoopChannelCollector();
    (void)r->Register("loop_channels", loop_channels);
    return r;
  }();
  return *registry;
}

// Stops at the first name already taken and keeps what it registered before that, so a second call
// on the same registry fails on the first row. The memory families are left to
// RegisterMemoryMetrics; listing them here too would collide in the default registry. Several
// registries can share these families and then show the same values.
base::Error RegisterMetrics(Registry& registry) {
  Families& f = F();
  using prometheus::MetricType;
  const struct {
    const FamilyInfo& info;
    const prometheus::Collectable* collectable;
  } order[] = {
      {kEvents, &f.events.family()},
      {kInterlinks, &f.interlinks.family()},
      {kErrors, &f.errors.family()},
      {kRequestTime, &f.request_time.family()},
      {kPacketLoss, &f.packet_loss.family()},
      {kRttAudio, &f.rtt_audio.family()},
      {kJitterAudio, &f.jitter_audio.family()},
      {kJitterCamera, &f.jitter_camera.family()},
      {kJitterContent, &f.jitter_content.family()},
      {kMicrophones, &f.microphones.family()},
      {kCameras, &f.cameras.family()},
      {kScreenSharing, &f.screen_sharing.family()},
      {kPliErrors, &f.pli_errors},
      {kPliSends, &f.pli_sends},
      {kPanicRecovery, &f.panic_recovery},
  };
  for (const auto& [info, collectable] : order) {
    if (auto err = registry.Register(info.name, collectable, info.help, info.type)) return err;
  }
  return {};
}

std::string Exposition() { return DefaultRegistry().Exposition(); }

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // The fields after the command, whose name may hold blanks and brackets.
  const std::string stat = ReadSmallFile("/proc/self/stat");
  // The last bracket ends the command even if the name contains one: in "42 (a) b) S 1" the fields
  // start at S. If the file could not be read there is no bracket, and the collector returns
  // nothing.
  const size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    // fields[0] is the state (field 3 of the file): utime is field 14, stime 15,
    // starttime 22, vsize 23, rss 24.
    auto field = [&](size_t n) { return n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0.0; };
    // Fields 3 to 24 make 22 entries, so this guarantees that field(24), at index 21, exists.
    if (fields.size() >= 22) {
      // Both times are in clock ticks: with 100 ticks a second, 250 user and 50 system ticks give
      // 3 seconds.
      out.push_back(OneValue("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                             MetricType::Counter, (field(14) + field(15)) / ticks));
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir != nullptr) {
      double open = 0;
      while (const dirent* e = ::readdir(dir)) {
        // Leaves out "." and "..", which are not descriptors.
        if (e->d_name[0] != '.') ++open;
      }
      ::closedir(dir);
      // The listing includes the descriptor opendir itself holds, hence the minus one: with 0, 1
      // and 2 open it counts 4 and reports 3.
      out.push_back(OneValue("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, open - 1));
    }
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      // The soft limit, the one at which opening further descriptors fails.
      out.push_back(OneValue("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                             static_cast<double>(rl.rlim_cur)));
    }
    if (fields.size() >= 22) {
      out.push_back(OneValue("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
                             field(23)));
      // The kernel gives the resident size in pages, unlike the virtual size above, which is
      // already in bytes: 2560 pages of 4096 bytes are 10485760.
      out.push_back(OneValue("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                             field(24) * page));
      if (auto boot = BootTime()) {
        // The start time counts ticks since boot, so the boot time is added: booted at 1000000,
        // started after 500 ticks at 100 a second, gives 1000005. Without a boot time the metric
        // is omitted.
        out.push_back(OneValue("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                               MetricType::Gauge, *boot + field(22) / ticks));
      }
    }
  }
  return out;
}

// Replaces any earlier reader; null switches the loop-queue metrics off again. The reader is
// called during a scrape, on the scraping thread.
void SetLoopChannelReader(LoopChannelReader read) { loop_channel_reader.store(read, std::memory_order_release); }

base::Error RegisterProcessMetrics(Registry& registry) {
  // One collector serves all registries; it holds no values between calls and reads /proc afresh
  // on each scrape.
  static const ProcessCollector* collector = new ProcessCollector();  // lives as long as the registries
  return registry.Register("process", collector);
}

base::Error RegisterMemoryMetrics(Registry& registry) {
  Families& f = F();
  // If this name is taken, the second family is not registered either.
  if (auto err = registry.Register(kMemoryTrims.name, &f.memory_trims, kMemoryTrims.help, kMemoryTrims.type)) return err;
  return registry.Register(kMemoryTrimmed.name, &f.memory_trimmed, kMemoryTrimmed.help, kMemoryTrimmed.type);
}

// Uses the two ready-made series, so no labels are built or looked up. The increments are
// separate: a scrape between them can see the new trim count with the old byte total.
void AddMemoryTrim(uint64_t releasedBytes) {
  Families& f = F();
  f.trims.Increment();
  f.trimmed.Increment(static_cast<double>(releasedBytes));
}

// Families for direct use.

prometheus::Family<prometheus::Counter>& PanicRecoveryCounter() { return F().panic_recovery; }

void IncPanicRecoveryCount(std::string_view method, std::string_view panic) {
  F().panic_recovery.Add({{"method", LabelValue(method)}, {"panic", LabelValue(panic)}}).Increment();
}

// These references stay valid until the process ends. Callers add their own labels and bypass
// LabelValue, so they must supply valid UTF-8 themselves.
prometheus::Family<prometheus::Gauge>& PliBufferErrorCounts() { return F().pli_errors; }
prometheus::Family<prometheus::Gauge>& PliBufferSendsCounts() { return F().pli_sends; }

// Events.

void IncUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization) {
  // An inactive event is not counted. Inc and Dec for the same user need the same flag and
  // organization, otherwise the gauge drifts.
  if (isEventActive) Inc(F().events, UserEventLabels(eventID, organization));
}

void DecUserInEvent(bool isEventActive, std::string_view eventID, std::string_view organization) {
  if (isEventActive) Dec(F().events, UserEventLabels(eventID, organization));
}

// Takes no activity flag, so the series can be dropped after the event has become inactive. It
// covers one organization; an event with several needs a call for each.
void DeleteAllUsersInEvent(std::string_view eventID, std::string_view organization) {
  F().events.Delete(UserEventLabels(eventID, organization));
}

void AddInterlinkInEvent(std::string_view eventID, std::string_view userSessionID, std::string_view fromSFU,
                         std::string_view toSFU, bool isActiveVideo, bool isActiveContent) {
  Inc(F().interlinks, InterlinkLabels(eventID, userSessionID, fromSFU, toSFU, isActiveVideo, isActiveContent));
}

// Removes the series whatever its count, whereas ReleaseInterlinkInEvent takes back one
// AddInterlinkInEvent and removes it at zero.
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
  // An error's text may quote what a client sent (an SDP line, a channel
  // label), so a client could make a series per request: each method keeps
  // its first kMaxErrorTexts texts, cut to kMaxErrorTextBytes, and counts
  // the rest under kOtherErrors.
  std::string_view text = err.substr(0, kMaxErrorTextBytes);
  {
    // Guards the table of seen texts and is released before Inc takes the family's own lock, so
    // the two are never held together.
    static std::mutex mu;
    // The transparent comparator allows lookups by string_view without building a string. Entries
    // are never removed, and the number of methods is not limited here, so method names should
    // come from a fixed set.
    static std::map<std::string, std::set<std::string, std::less<>>, std::less<>> seen;
    std::lock_guard lock(mu);
    auto method = seen.find(methodName);
    if (method == seen.end()) method = seen.emplace(std::string(methodName), std::set<std::string, std::less<>>{}).first;
    auto& texts = method->second;
    // A text already seen keeps its own series even after the method has reached its limit.
    if (!texts.contains(text)) {
      if (texts.size() < kMaxErrorTexts) {
        texts.emplace(text);
      } else {
        // Not added to the set, so it uses up no slot. With kMaxErrorTexts distinct texts stored,
        // the next new one is counted here.
        text = kOtherErrors;
      }
    }
  }
  // The cut at kMaxErrorTextBytes may split a multi-byte character; LabelValue turns the leftover
  // bytes into U+FFFD.
  Inc(F().errors, {{"method_name", LabelValue(methodName)}, {"error", LabelValue(text)}});
}

void SetRequestTime(std::string_view request, double value) {
  // Adds an observation to the distribution rather than setting a value. The bucket bounds take
  // effect when the request's series is first created.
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
  // The user IP is part of this series' identity, unlike the other session gauges, so it must be
  // the one given to SetPacketLossPercent.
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
  // Stores an absolute count and, unlike Inc and Dec, does not check whether the event is active;
  // it can create the series for an inactive event.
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
  // Setting 0 keeps the series and shows 0; DeleteScreenSharingStatus is what makes it disappear,
  // and it works for inactive events too.
  if (isEventActive) Set(F().screen_sharing, EventLabels(eventID), value);
}

void DeleteScreenSharingStatus(std::string_view eventID) { F().screen_sharing.Delete(EventLabels(eventID)); }

}  // namespace metrics
