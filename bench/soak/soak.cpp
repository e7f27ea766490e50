// Soak of the real server through its control plane: starts an sfu process,
// plays the platform over gRPC with the media controller and the audio hub
// served in-process, and runs event after event for a set time or number of
// cycles. In each cycle K participants of our own WebRTC layer join (ICE,
// DTLS, SRTP; each publishes a simulcast camera and a microphone and watches
// every other camera), switch quality and tiles with the calls the platform
// uses for that, swap the sources of their tiles, one renegotiates (a new
// offer on its live session that adds a tile), and they go: one with
// StopUser, the rest by StopEvent, or, every --vanish-every cycles, one
// vanishes (its socket goes silent, no StopUser) and the others leave with
// StopUser, and the event is stopped once the server ended the vanished
// session by itself (its ICE liveness timeout) or a deadline passed.
//
// Every --sample-every cycles it samples the server's RSS, threads and open
// descriptors (/proc), from /metrics the number of series and the sum of
// sfu_errors_count, and, from a server of a test build, the allocator's live
// bytes (/debug/allocator). After the warm-up cycles it fits a least-squares line to
// each of them against the participant cycles done and fails when a slope
// passes its threshold (printed beside it), when a participant that stays
// gets no media, when the server logs an error, dies, or does not stop with
// status 0. In a build with AddressSanitizer the RSS slope is printed but not
// judged: the sanitizer's quarantine of freed memory dominates it; the live
// bytes, which only what is still allocated makes, are judged instead (and
// in any server that reports them).
//
//   bench_soak [--cycles=N] [--minutes=M] [--participants=3] [--sample-every=5]
//              [--warmup=CYCLES] [--vanish-every=2] [--vanish-deadline=60]
//              [--max-rss-slope=KIB] [--max-live-slope=KIB] [--max-count-slope=N] [--judge-rss=on|off]
//              [--client-loops=2] [--server-cores=N]
//              [--sfu=PATH] [--config=FILE] [--hold=SECONDS] [--keep]
//
// --max-rss-slope and --max-live-slope are KiB per participant cycle, --max-count-slope threads,
// descriptors and series per participant cycle. The slopes are fitted over
// the second half of the run unless --warmup says otherwise: the server's
// malloc arenas (two per core) each take their pages as the threads that
// come and go first use them, which levels off after some 150 cycles of 3
// participants on 8 cores and which a shorter fit cannot tell from growth.
// A short run therefore judges no RSS (--judge-rss=off). The live bytes do
// not wait for the arenas, but they grow until every pair of the server's
// media loops has made its ring (some 900 KiB each, one per core squared):
// a short run pins the server to the first few cores this tool may use
// (--server-cores=2), which gives it that many loops, so that the rings are
// all made in the warm-up. --hold keeps the idle server
// up that long after the last cycle (its pid is printed) for a look from
// outside, and samples it once more at the end.

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/bench_util.h"
#include "bench/load/fake_platform.h"
#include "bench/load/participant.h"
#include "bench/load/platform_calls.h"
#include "bench/load/sfu_process.h"
#include "sfu/sfu.grpc.pb.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using load::Participant;
using load::ParticipantSetup;
using load::PollUntil;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif

struct Options {
  uint64_t cycles = 0;   // 0: until --minutes
  double minutes = 0;    // 0: until --cycles
  size_t participants = 3;
  uint64_t sample_every = 5;
  std::optional<uint64_t> warmup;  // cycles; default half of the run, at least 10
  uint64_t vanish_every = 2;       // 0: nobody vanishes
  double vanish_deadline = 60;     // seconds for the server to end a vanished session
  double max_rss_slope = 2.0;      // KiB per participant cycle
  double max_live_slope = 1.0;     // KiB per participant cycle
  double max_count_slope = 0.01;   // threads, descriptors, series per participant cycle
  bool judge_rss = true;
  int client_loops = 2;
  int server_cores = 0;  // 0: not pinned
  double hold = 0;
  std::string sfu = SFU_BINARY;
  std::string config = SFU_SOURCE_DIR "/configs/local.yaml";
  bool keep = false;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return benchutil::FlagValue(arg, flag); };
    try {
      if (auto v = value("--cycles")) {
        o.cycles = std::stoull(*v);
      } else if (auto v = value("--minutes")) {
        o.minutes = std::stod(*v);
      } else if (auto v = value("--participants")) {
        o.participants = std::stoul(*v);
      } else if (auto v = value("--sample-every")) {
        o.sample_every = std::max<uint64_t>(1, std::stoull(*v));
      } else if (auto v = value("--warmup")) {
        o.warmup = std::stoull(*v);
      } else if (auto v = value("--vanish-every")) {
        o.vanish_every = std::stoull(*v);
      } else if (auto v = value("--vanish-deadline")) {
        o.vanish_deadline = std::stod(*v);
      } else if (auto v = value("--max-rss-slope")) {
        o.max_rss_slope = std::stod(*v);
      } else if (auto v = value("--max-live-slope")) {
        o.max_live_slope = std::stod(*v);
      } else if (auto v = value("--max-count-slope")) {
        o.max_count_slope = std::stod(*v);
      } else if (auto v = value("--judge-rss")) {
        if (*v != "on" && *v != "off") return std::nullopt;
        o.judge_rss = *v == "on";
      } else if (auto v = value("--client-loops")) {
        o.client_loops = std::stoi(*v);
      } else if (auto v = value("--server-cores")) {
        o.server_cores = std::stoi(*v);
      } else if (auto v = value("--hold")) {
        o.hold = std::stod(*v);
      } else if (auto v = value("--sfu")) {
        o.sfu = *v;
      } else if (auto v = value("--config")) {
        o.config = *v;
      } else if (arg == "--keep") {
        o.keep = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.cycles == 0 && o.minutes <= 0) return std::nullopt;
  if (o.participants < 2 || o.client_loops < 1) return std::nullopt;
  return o;
}

// ---- what /metrics says ----

struct MetricsSample {
  uint64_t series = 0;  // sample lines
  double errors = 0;    // the sum of sfu_errors_count
  std::map<std::string, double> users;  // sfu_events_count by event_id
};

// The value of label `name` in a sample line's label set, or "".
std::string Label(const std::string& line, const std::string& name) {
  const std::string key = name + "=\"";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = line.find('"', at);
  return end == std::string::npos ? std::string() : line.substr(at, end - at);
}

std::optional<MetricsSample> ReadMetrics(int port) {
  auto text = load::HttpGet(port, "/metrics", 5s);
  if (!text) return std::nullopt;
  MetricsSample m;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    m.series++;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const double value = std::strtod(line.c_str() + space + 1, nullptr);
    if (line.rfind("sfu_errors_count", 0) == 0) m.errors += value;
    if (line.rfind("sfu_events_count{", 0) == 0) m.users[Label(line, "event_id")] += value;
  }
  return m;
}

// The allocator's live bytes that a server of a test build reports; nothing
// from a server without the hook.
std::optional<uint64_t> ReadLiveBytes(int port) {
  auto text = load::HttpGet(port, "/debug/allocator", 5s);
  if (!text) return std::nullopt;
  auto body = nlohmann::json::parse(*text, nullptr, false);
  if (!body.is_object() || !body.contains("liveBytes") || !body["liveBytes"].is_number_unsigned()) return std::nullopt;
  return body["liveBytes"].get<uint64_t>();
}

// The first n cores of those this process may run on (a CI runner's cpuset
// need not start at core 0); all of them when there are fewer.
std::vector<int> FirstCores(int n) {
  std::vector<int> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (n <= 0 || sched_getaffinity(0, sizeof(set), &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cores.size()) < n; ++c) {
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  }
  return cores;
}

// ---- samples and slopes ----

struct Sample {
  uint64_t cycle = 0;
  uint64_t participant_cycles = 0;
  double seconds = 0;
  uint64_t rss_kib = 0, threads = 0, fds = 0, series = 0;
  std::optional<uint64_t> live_kib;  // from a server with the debug hook
  double errors = 0;
  size_t lingering = 0;  // events waiting for a vanished session to end
};

// The least-squares slope of y over x, fitted together with a second
// variable z that also moves y (the events still waiting for a vanished
// session, each of which holds a few descriptors and series while it waits):
// y = a + b x + c z, b returned. With z constant (or moving with x) the plain
// slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& z, const std::vector<double>& y) {
  const size_t n = x.size();
  if (n < 2) return 0;
  auto mean = [n](const std::vector<double>& v) {
    double m = 0;
    for (double e : v) m += e;
    return m / static_cast<double>(n);
  };
  const double mx = mean(x), mz = mean(z), my = mean(y);
  double sxx = 0, szz = 0, sxz = 0, sxy = 0, szy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dz = z[i] - mz, dy = y[i] - my;
    sxx += dx * dx;
    szz += dz * dz;
    sxz += dx * dz;
    sxy += dx * dy;
    szy += dz * dy;
  }
  if (sxx <= 0) return 0;
  const double det = sxx * szz - sxz * sxz;
  if (szz <= 0 || det <= 1e-9 * sxx * szz) return sxy / sxx;
  return (sxy * szz - szy * sxz) / det;
}

// ---- the platform's other calls ----

std::unique_ptr<grpc::ClientContext> Context() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + 30s);
  return ctx;
}

template <typename Call>
base::Error Checked(const char* what, Call call) {
  grpc::Status s = call();
  if (s.ok()) return {};
  return base::Error::New(std::string(what) + ": " + std::to_string(static_cast<int>(s.error_code())) + " " +
                          s.error_message());
}

// What the platform sends when a participant's layout or quality changes:
// the quality it wants and its screen, the tile mode, the users count.
base::Error SwitchQualityAndTiles(sfu::Sfu::Stub& stub, const std::string& ev,
                                  const std::vector<std::unique_ptr<Participant>>& ps, uint64_t cycle) {
  static constexpr sfu::InputClientVideoQuality kInput[] = {sfu::High, sfu::Medium, sfu::Low, sfu::Auto};
  static constexpr sfu::TileMode kModes[] = {sfu::MOSAIC, sfu::SIDEPANEL, sfu::SPOTLIGHT};
  for (size_t i = 0; i < ps.size(); ++i) {
    const std::string& session = ps[i]->setup().session;
    sfu::ChangeVideoQualityRequest q;
    q.set_eventid(ev);
    q.set_sessionid(session);
    q.set_quality((cycle + i) % 2 ? sfu::GOOD : sfu::DEFAULT);
    google::protobuf::Empty empty;
    if (auto err = Checked("ChangeVideoQuality", [&] { return stub.ChangeVideoQuality(Context().get(), q, &empty); })) {
      return err;
    }
    sfu::ChangeInputClientVideoQualityRequest in;
    in.set_eventid(ev);
    in.set_sessionid(session);
    in.set_quality(kInput[(cycle + i) % 4]);
    in.mutable_screen()->set_width(1280);
    in.mutable_screen()->set_height(720);
    if (auto err = Checked("ChangeInputClientVideoQuality",
                           [&] { return stub.ChangeInputClientVideoQuality(Context().get(), in, &empty); })) {
      return err;
    }
    sfu::ChangeTileModeRequest t;
    t.set_eventid(ev);
    t.set_sessionid(session);
    t.mutable_tilesparams()->set_mode(kModes[(cycle + i) % 3]);
    t.mutable_tilesparams()->mutable_mosaicparams()->set_maxtilescount(static_cast<int32_t>(ps.size()));
    sfu::ChangeTileModeResponse tr;
    if (auto err = Checked("ChangeTileMode", [&] { return stub.ChangeTileMode(Context().get(), t, &tr); })) return err;
  }
  sfu::ChangeConferenceStateRequest c;
  c.set_eventid(ev);
  c.set_userscount(static_cast<int32_t>(ps.size()));
  sfu::ChangeConferenceStateResponse cr;
  if (auto err = Checked("ChangeConferenceState", [&] { return stub.ChangeConferenceState(Context().get(), c, &cr); })) {
    return err;
  }
  // Everyone back to a mosaic that shows every camera.
  sfu::ChangeTileModeForUsersRequest all;
  all.set_eventid(ev);
  all.mutable_tiles()->set_mode(sfu::MOSAIC);
  all.mutable_tiles()->mutable_mosaicparams()->set_maxtilescount(static_cast<int32_t>(ps.size()));
  for (const auto& p : ps) all.add_sessionids(p->setup().session);
  sfu::ChangeTileModeForUsersResponse ar;
  return Checked("ChangeTileModeForUsers", [&] { return stub.ChangeTileModeForUsers(Context().get(), all, &ar); });
}

// Polls until every participant's video streams show new packets: on as
// many streams as it has views with `every_view`, else on one (once a
// publisher went, the views that watched it stay dark). The names of those
// that do not.
std::vector<std::string> WithoutMedia(const std::vector<Participant*>& ps, bool every_view,
                                      std::chrono::milliseconds timeout) {
  std::vector<std::vector<uint64_t>> before;
  for (auto* p : ps) before.push_back(p->VideoStreamPackets());
  std::vector<bool> fed(ps.size(), false);
  auto check = [&] {
    bool all = true;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (fed[i]) continue;
      auto now = ps[i]->VideoStreamPackets();
      size_t grown = 0;
      for (size_t s = 0; s < now.size(); ++s) {
        if (now[s] > (s < before[i].size() ? before[i][s] : 0)) grown++;
      }
      fed[i] = grown >= (every_view ? ps[i]->Views() : 1);
      all = all && fed[i];
    }
    return all;
  };
  PollUntil(check, timeout);
  std::vector<std::string> out;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (!fed[i]) out.push_back(ps[i]->setup().session);
  }
  return out;
}

// An event kept open until the server ends its vanished session.
struct Lingering {
  std::string event;
  std::unique_ptr<Participant> vanished;
  Clock::time_point since;
  bool seen = false;  // its users gauge showed the vanished session
};

class Soak {
 public:
  explicit Soak(const Options& o) : o_(o) {}

  int Run() {
    load::FakePlatform fake("hub-soak");
    if (!fake.ok()) return Fail("fake platform did not start");
    dir_ = MakeWorkDir();
    auto started = load::SfuProcess::Start({o_.sfu, o_.config, FirstCores(o_.server_cores), fake.grpc_port(), dir_});
    if (!started.ok()) return Fail(started.error().message());
    server_.emplace(std::move(started).value());
    std::printf("# bench_soak: server pid %d, log %s, %zu participants a cycle, one vanishes every %llu cycles%s\n",
                server_->pid(), server_->log_path().c_str(), o_.participants,
                static_cast<unsigned long long>(o_.vanish_every), kAsan ? ", AddressSanitizer build" : "");
    std::fflush(stdout);
    auto channel = grpc::CreateChannel(server_->grpc_address(), grpc::InsecureChannelCredentials());
    load::Platform platform(channel, fake);
    load::ClientOptions co;
    co.loops = o_.client_loops;
    co.sockbuf = 1 << 20;
    load::ClientStack stack(co);

    const auto t0 = Clock::now();
    const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.minutes * 60));
    uint64_t cycle = 0;
    while ((o_.cycles == 0 || cycle < o_.cycles) && (o_.minutes <= 0 || Clock::now() < until) && failures_.empty()) {
      if (auto err = Cycle(platform, stack, cycle)) failures_.push_back("cycle " + std::to_string(cycle) + ": " + err.message());
      ++cycle;
      Settle(platform);
      if (cycle % o_.sample_every == 0) TakeSample(cycle, t0);
      if (!server_->Alive()) failures_.push_back("the server died");
    }
    // The vanished sessions still open end within the deadline, then a
    // sample of the idle server.
    while (!lingering_.empty() && server_->Alive()) {
      Settle(platform);
      std::this_thread::sleep_for(200ms);  // a poll step of the lingering events
    }
    lingering_.clear();  // before the client stack goes
    if (o_.hold > 0) {
      std::printf("# holding the idle server (pid %d) for %.0f s\n", server_->pid(), o_.hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::duration<double>(o_.hold));  // time for a look from outside
    }
    std::this_thread::sleep_for(2s);  // the last sessions' teardown off the call path
    const auto idle = SampleNow(cycle, t0);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Report(cycle, seconds, idle);

    for (const auto& line : server_->FirstErrors(5)) failures_.push_back("server error: " + line);
    const int status = server_->Stop();
    if (status != 0) failures_.push_back("server exit status " + std::to_string(status));
    if (!o_.keep) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      std::printf("kept %s\n", dir_.c_str());
    }
    for (const auto& f : failures_) std::printf("FAILED %s\n", f.c_str());
    std::printf("\nresult: %s\n", failures_.empty() ? "ok" : "FAILED");
    return failures_.empty() ? 0 : 1;
  }

 private:
  base::Error Cycle(load::Platform& platform, load::ClientStack& stack, uint64_t cycle) {
    auto& stub = platform.stub();
    const std::string ev = "soak-" + std::to_string(cycle);
    if (auto err = platform.StartEvent(ev)) return err;
    const size_t k = o_.participants;
    std::vector<std::unique_ptr<Participant>> ps;
    for (size_t i = 0; i < k; ++i) {
      ParticipantSetup setup{ev, "s" + std::to_string(cycle) + "-" + std::to_string(i), true, static_cast<int>(k - 1)};
      ps.push_back(std::make_unique<Participant>(stack, setup));
    }
    auto others = [&](size_t i) {
      std::vector<std::string> w;
      for (size_t j = 0; j < k; ++j) {
        if (j != i) w.push_back(ps[j]->setup().session);
      }
      return w;
    };
    auto stop_all = [&] {
      for (auto& p : ps) p->Close();
      platform.StopEvent(ev);
    };
    std::vector<std::string> errors(k);
    load::ParallelFor(k, static_cast<int>(k), [&](size_t i) {
      if (auto err = load::Bring(*ps[i], platform, {})) {
        errors[i] = err.message();
      } else {
        ps[i]->StartMedia();
      }
    });
    load::ParallelFor(k, static_cast<int>(k), [&](size_t i) {
      if (!errors[i].empty()) return;
      if (auto err = load::WatchAll(*ps[i], platform, others(i))) errors[i] = err.message();
    });
    for (const auto& e : errors) {
      if (!e.empty()) {
        stop_all();
        return base::Error::New("join: " + e);
      }
    }
    participant_cycles_ += k;
    std::vector<Participant*> everyone;
    for (auto& p : ps) everyone.push_back(p.get());
    if (auto silent = WithoutMedia(everyone, true, 20s); !silent.empty()) {
      stop_all();
      return base::Error::New(silent.front() + " got no media after joining");
    }

    if (auto err = SwitchQualityAndTiles(stub, ev, ps, cycle)) {
      stop_all();
      return err;
    }
    // The first participant's tiles swap their sources.
    {
      auto w = others(0);
      for (size_t v = 0; v < w.size(); ++v) {
        if (auto err = ps[0]->Unwatch(stub, static_cast<int>(v), w[v])) {
          stop_all();
          return err;
        }
      }
      for (size_t v = 0; v < w.size(); ++v) {
        if (auto err = ps[0]->Watch(stub, static_cast<int>(v), w[w.size() - 1 - v])) {
          stop_all();
          return err;
        }
      }
    }
    // One participant renegotiates: a new tile, which shows the first
    // camera it does not publish itself.
    {
      Participant& r = *ps[cycle % k];
      auto view = r.AddView(stub);
      if (!view.ok()) {
        stop_all();
        return base::Error::New("renegotiation: " + view.error().message());
      }
      const size_t source = cycle % k == 0 ? 1 : 0;
      if (auto err = r.Watch(stub, *view, ps[source]->setup().session)) {
        stop_all();
        return base::Error::New("renegotiation: " + err.message());
      }
    }
    if (auto silent = WithoutMedia(everyone, true, 20s); !silent.empty()) {
      stop_all();
      return base::Error::New(silent.front() + " got no media after the switches and the renegotiation");
    }

    const bool vanish = o_.vanish_every > 0 && cycle % o_.vanish_every == o_.vanish_every - 1;
    if (vanish) {
      // The last one vanishes; the others stay a moment with media, then
      // leave cleanly; the event waits for the server to end the vanished
      // session by itself.
      if (auto err = ps.back()->Vanish()) {
        stop_all();
        return base::Error::New("vanish: " + err.message());
      }
      std::vector<Participant*> stay(everyone.begin(), everyone.end() - 1);
      const auto silent = WithoutMedia(stay, false, 10s);
      for (auto* p : stay) {
        if (auto err = p->Leave(stub)) return base::Error::New("leave: " + err.message());
      }
      lingering_.push_back({ev, std::move(ps.back()), Clock::now(), false});
      if (!silent.empty()) return base::Error::New(silent.front() + " got no media once another vanished");
    } else {
      // One leaves with StopUser; the event stops with the others in it.
      if (auto err = ps.front()->Leave(stub)) {
        stop_all();
        return base::Error::New("leave: " + err.message());
      }
      std::vector<Participant*> stay(everyone.begin() + 1, everyone.end());
      auto silent = WithoutMedia(stay, false, 10s);
      platform.StopEvent(ev);
      for (auto& p : ps) p->Close();
      if (!silent.empty()) return base::Error::New(silent.front() + " got no media once another left");
    }
    return {};
  }

  // Stops the lingering events whose vanished session the server ended (its
  // users gauge, seen at one, is back at zero or gone) and those past the
  // deadline, which is a failure.
  void Settle(load::Platform& platform) {
    if (lingering_.empty()) return;
    auto m = ReadMetrics(server_->http_port());
    for (auto it = lingering_.begin(); it != lingering_.end();) {
      const double waited = std::chrono::duration<double>(Clock::now() - it->since).count();
      bool ended = false;
      if (m) {
        auto u = m->users.find(it->event);
        if (u != m->users.end() && u->second > 0) it->seen = true;
        ended = it->seen && (u == m->users.end() || u->second == 0);
      }
      if (!ended && waited <= o_.vanish_deadline) {
        ++it;
        continue;
      }
      if (ended) {
        vanish_seconds_.push_back(waited);
      } else {
        failures_.push_back(it->event + ": the vanished session was not ended within " +
                            std::to_string(static_cast<int>(o_.vanish_deadline)) + " s");
      }
      platform.StopEvent(it->event);
      it->vanished->Close();
      it = lingering_.erase(it);
    }
  }

  Sample SampleNow(uint64_t cycle, Clock::time_point t0) {
    Sample s;
    s.cycle = cycle;
    s.participant_cycles = participant_cycles_;
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.lingering = lingering_.size();
    if (auto p = load::SampleProc(server_->pid())) {
      s.rss_kib = p->rss_kib;
      s.threads = p->threads;
      s.fds = p->fds;
    }
    if (auto m = ReadMetrics(server_->http_port())) {
      s.series = m->series;
      s.errors = m->errors;
    }
    if (auto live = ReadLiveBytes(server_->http_port())) s.live_kib = *live / 1024;
    return s;
  }

  void TakeSample(uint64_t cycle, Clock::time_point t0) {
    samples_.push_back(SampleNow(cycle, t0));
    const Sample& s = samples_.back();
    if (samples_.size() == 1) {
      std::printf("\n| cycle | participant cycles | s | RSS KiB | live KiB | threads | fds | series | errors | lingering |\n");
      std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    }
    const std::string live = s.live_kib ? std::to_string(*s.live_kib) : "-";
    std::printf("| %llu | %llu | %.0f | %llu | %s | %llu | %llu | %llu | %.0f | %zu |\n",
                static_cast<unsigned long long>(s.cycle), static_cast<unsigned long long>(s.participant_cycles),
                s.seconds, static_cast<unsigned long long>(s.rss_kib), live.c_str(),
                static_cast<unsigned long long>(s.threads),
                static_cast<unsigned long long>(s.fds), static_cast<unsigned long long>(s.series), s.errors,
                s.lingering);
    std::fflush(stdout);
  }

  void Report(uint64_t cycles, double seconds, const Sample& idle) {
    const uint64_t warm = o_.warmup ? *o_.warmup : std::max<uint64_t>(10, cycles / 2);
    std::vector<double> x, z, rss, live, threads, fds, series;
    bool live_known = true;
    for (const auto& s : samples_) {
      if (s.cycle <= warm) continue;
      x.push_back(static_cast<double>(s.participant_cycles));
      z.push_back(static_cast<double>(s.lingering));
      rss.push_back(static_cast<double>(s.rss_kib));
      live_known = live_known && s.live_kib.has_value();
      live.push_back(static_cast<double>(s.live_kib.value_or(0)));
      threads.push_back(static_cast<double>(s.threads));
      fds.push_back(static_cast<double>(s.fds));
      series.push_back(static_cast<double>(s.series));
    }
    std::printf("\n# %llu cycles, %llu participant cycles in %.0f s; %zu samples after a warm-up of %llu cycles\n",
                static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(participant_cycles_), seconds,
                x.size(), static_cast<unsigned long long>(warm));
    auto first_warm = std::find_if(samples_.begin(), samples_.end(), [&](const Sample& s) { return s.cycle > warm; });
    if (first_warm != samples_.end()) {
      std::printf("# after warm-up: RSS %llu KiB, threads %llu, fds %llu, series %llu; idle at the end: RSS %llu KiB, "
                  "threads %llu, fds %llu, series %llu\n",
                  static_cast<unsigned long long>(first_warm->rss_kib),
                  static_cast<unsigned long long>(first_warm->threads),
                  static_cast<unsigned long long>(first_warm->fds),
                  static_cast<unsigned long long>(first_warm->series), static_cast<unsigned long long>(idle.rss_kib),
                  static_cast<unsigned long long>(idle.threads), static_cast<unsigned long long>(idle.fds),
                  static_cast<unsigned long long>(idle.series));
    }
    if (!vanish_seconds_.empty()) {
      std::printf("# %zu vanished sessions ended by the server after %.1f s to %.1f s\n", vanish_seconds_.size(),
                  *std::min_element(vanish_seconds_.begin(), vanish_seconds_.end()),
                  *std::max_element(vanish_seconds_.begin(), vanish_seconds_.end()));
    }
    if (x.size() < 3) {
      failures_.push_back("fewer than 3 samples after the warm-up: nothing to judge");
      return;
    }
    std::printf("\n# slopes: least squares over the samples after the warm-up against the participant cycles, fitted "
                "together with the number of events still waiting for a vanished session\n");
    std::printf("\n| series | slope per participant cycle | per 1000 | threshold | verdict |\n|---|---|---|---|---|\n");
    auto judge = [&](const char* name, const std::vector<double>& y, double max, bool judged, const char* why) {
      const double slope = Slope(x, z, y);
      const bool bad = judged && slope > max;
      std::printf("| %s | %.4f | %.1f | %s%.4f | %s |\n", name, slope, slope * 1000, judged ? "" : "(", max,
                  bad ? "FAILED" : (judged ? "ok" : why));
      if (bad) failures_.push_back(std::string(name) + " grows " + std::to_string(slope) + " per participant cycle");
    };
    judge("RSS KiB", rss, o_.max_rss_slope, !kAsan && o_.judge_rss,
          kAsan ? "not judged: AddressSanitizer's quarantine holds freed memory)"
                : "not judged (--judge-rss=off): too few cycles for the malloc arenas to level off)");
    judge("live KiB", live, o_.max_live_slope, live_known, "not judged: the server has no allocator hook)");
    judge("threads", threads, o_.max_count_slope, true, "");
    judge("descriptors", fds, o_.max_count_slope, true, "");
    judge("metric series", series, o_.max_count_slope, true, "");
    // A clean run makes no call fail.
    if (idle.errors > 0) {
      failures_.push_back("sfu_errors_count reached " + std::to_string(idle.errors));
    }
  }

  int Fail(const std::string& why) {
    std::printf("FAILED %s\n\nresult: FAILED\n", why.c_str());
    return 1;
  }

  static std::string MakeWorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sfu-soak-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::filesystem::temp_directory_path().string();
    return tmpl;
  }

  const Options& o_;
  std::string dir_;
  std::optional<load::SfuProcess> server_;
  std::deque<Lingering> lingering_;
  std::vector<Sample> samples_;
  std::vector<double> vanish_seconds_;
  std::vector<std::string> failures_;
  uint64_t participant_cycles_ = 0;
};

int Main(int argc, char** argv) {
  auto o = ParseOptions(argc, argv);
  if (!o) {
    std::fprintf(stderr, "usage: see the head of bench/soak/soak.cpp\n");
    return 2;
  }
  return Soak(*o).Run();
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) { return soak::Main(argc, argv); }
