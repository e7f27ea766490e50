// Load tool for the real server: starts an sfu process (or is pointed at
// one), plays the platform over gRPC (StartEvent, SetEventLive, ReceiveOffer,
// AddIceCandidates, GetVideoFromUser, StopUser, StopEvent) with the media
// controller and the audio hub served in-process, and brings in participants
// of our own WebRTC layer that publish and watch as browsers do. It prints
// one table per scenario with what the server spends per forwarded packet
// (its CPU from /proc over a measured window) beside the physical limit of
// this machine measured in the same run, memory and threads per subscriber,
// loss, join latency and time to the first frame.
//
//   bench_load [--scenario=fanout|conference|idle] [--subscribers=10,100,1000]
//              [--events=M --participants=K] [--seconds=10] [--warmup=2]
//              [--profiles=gcm,cm] [--simulcast=on|off] [--server-cores=0]
//              [--client-loops=4] [--client-cores=1] [--join-concurrency=8]
//              [--probes=10] [--churn=PER_SECOND] [--loss=PERCENT] [--max-loss=PERCENT]
//              [--sfu=PATH] [--config=FILE] [--server=HOST:PORT --server-pid=PID]
//              [--sockbuf=BYTES] [--hub=direct|pc] [--keep]
//
// fanout: one publisher, N subscribers watching its camera. conference: M
// events of K participants who all publish and watch everyone else. idle: N
// connected participants with a camera and a microphone that send nothing,
// for the fixed cost of a session (its share of a core).
// --churn makes extra subscribers join and leave at that rate while the
// window is measured; --loss drops that share of the video each subscriber
// receives, before its chain (NACK, feedback) sees it. --hub sets the audio
// hub's mode: "direct" (UDP, the default) or "pc" (a peer connection with
// data channels, the mode of the default configuration).
//
// Exits non-zero when a row loses more than --max-loss of its packets (none by
// default; with --loss, what NACK could not bring back in time counts, and
// 1 % is allowed unless --max-loss says otherwise), miscounts, a subscriber never sees a
// keyframe, the server dies or does not stop cleanly.

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "bench/fanout/physical_limit.h"
#include "bench/load/fake_platform.h"
#include "bench/load/participant.h"
#include "bench/load/platform_calls.h"
#include "bench/load/sfu_process.h"
#include "sfu/sfu.grpc.pb.h"

namespace load {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchutil::SplitComma;
using benchutil::UdpReceiveBufferErrors;

// ---- options ----

struct Options {
  std::string scenario = "fanout";
  std::vector<size_t> subscribers{10, 100};
  size_t events = 10, participants = 5;
  double seconds = 10, warmup = 2;
  std::vector<srtp::Profile> profiles{srtp::Profile::kAeadAes128Gcm};
  bool simulcast = true;
  std::vector<int> server_cores{0};
  int client_loops = 4;
  int client_cores = -1;  // first core of the client loops; -1: after the server's
  int join_concurrency = 8;
  size_t probes = 10;
  double churn = 0;
  double loss = 0;  // share, 0..1
  double max_loss = 0;  // share of the packets a row may lose and still pass
  int sockbuf = 4 << 20;
  std::string hub = "direct";
  std::string sfu = SFU_BINARY;
  std::string config = SFU_SOURCE_DIR "/configs/local.yaml";
  std::string server;  // an sfu that already runs
  pid_t server_pid = 0;
  bool keep = false;
};

// "0", "0,2", "0-3"
std::vector<int> ParseCores(const std::string& s) {
  std::vector<int> out;
  for (const auto& part : SplitComma(s)) {
    size_t dash = part.find('-');
    if (dash == std::string::npos) {
      out.push_back(std::stoi(part));
    } else {
      for (int c = std::stoi(part.substr(0, dash)); c <= std::stoi(part.substr(dash + 1)); ++c) out.push_back(c);
    }
  }
  return out;
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) { return benchutil::FlagValue(arg, flag); };
    try {
      if (auto v = value("--scenario")) {
        if (*v != "fanout" && *v != "conference" && *v != "idle") return std::nullopt;
        o.scenario = *v;
      } else if (auto v = value("--subscribers")) {
        o.subscribers.clear();
        for (auto& n : SplitComma(*v)) o.subscribers.push_back(std::stoul(n));
      } else if (auto v = value("--events")) {
        o.events = std::stoul(*v);
      } else if (auto v = value("--participants")) {
        o.participants = std::stoul(*v);
      } else if (auto v = value("--seconds")) {
        o.seconds = std::stod(*v);
      } else if (auto v = value("--warmup")) {
        o.warmup = std::stod(*v);
      } else if (auto v = value("--profiles")) {
        o.profiles.clear();
        for (auto& n : SplitComma(*v)) {
          if (n == "gcm") {
            o.profiles.push_back(srtp::Profile::kAeadAes128Gcm);
          } else if (n == "cm") {
            o.profiles.push_back(srtp::Profile::kAes128CmHmacSha1_80);
          } else {
            return std::nullopt;
          }
        }
      } else if (auto v = value("--simulcast")) {
        if (*v != "on" && *v != "off") return std::nullopt;
        o.simulcast = *v == "on";
      } else if (auto v = value("--server-cores")) {
        o.server_cores = ParseCores(*v);
      } else if (auto v = value("--client-loops")) {
        o.client_loops = std::stoi(*v);
      } else if (auto v = value("--client-cores")) {
        o.client_cores = std::stoi(*v);
      } else if (auto v = value("--join-concurrency")) {
        o.join_concurrency = std::max(1, std::stoi(*v));
      } else if (auto v = value("--probes")) {
        o.probes = std::stoul(*v);
      } else if (auto v = value("--churn")) {
        o.churn = std::stod(*v);
      } else if (auto v = value("--max-loss")) {
        o.max_loss = std::stod(*v) / 100.0;
      } else if (auto v = value("--loss")) {
        o.loss = std::stod(*v) / 100.0;
      } else if (auto v = value("--sockbuf")) {
        o.sockbuf = std::stoi(*v);
      } else if (auto v = value("--hub")) {
        if (*v != "direct" && *v != "pc") return std::nullopt;
        o.hub = *v;
      } else if (auto v = value("--sfu")) {
        o.sfu = *v;
      } else if (auto v = value("--config")) {
        o.config = *v;
      } else if (auto v = value("--server")) {
        o.server = *v;
      } else if (auto v = value("--server-pid")) {
        o.server_pid = std::stoi(*v);
      } else if (arg == "--keep") {
        o.keep = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.subscribers.empty() || o.profiles.empty() || o.seconds <= 0 || o.client_loops < 1) return std::nullopt;
  if (o.loss < 0 || o.loss >= 1 || o.participants < 2 || o.events < 1) return std::nullopt;
  return o;
}

// ---- figures ----

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// The least a forwarder can spend per packet here, on the server's first
// core: live (to sockets a reader drains, what loopback costs a sender) and
// to an unread sink (the sender's own half). Measured as one server core
// carries the run: with as many contexts as the row's streams per server
// core, at the mean size of the packets the subscribers received, after a
// warm-up, and with the live readers on a core of the tool's, as remote
// receivers would be, not on the sender's.
struct Limits {
  double live_us = 0, sink_us = 0;
  size_t contexts = 0, packet_size = 0;
};

Limits MeasureLimits(srtp::Profile profile, size_t contexts, size_t packet_size, int core, int reader_core) {
  cpu_set_t old;
  pthread_getaffinity_np(pthread_self(), sizeof(old), &old);
  if (core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  const size_t packets = std::max<size_t>(40000, contexts * 40);
  fanout::LimitOptions options;
  options.reader_core = reader_core;
  options.warmup_packets = std::max<size_t>(10000, contexts * 10);
  Limits l;
  l.contexts = contexts;
  l.packet_size = packet_size;
  l.live_us = fanout::MeasurePhysicalLimit(profile, contexts, packets, packet_size, 64, true, nullptr, options);
  l.sink_us = fanout::MeasurePhysicalLimit(profile, contexts, packets, packet_size, 64, false, nullptr, options);
  pthread_setaffinity_np(pthread_self(), sizeof(old), &old);
  return l;
}

struct Row {
  std::string label;
  bool idle = false;
  srtp::Profile profile{};
  size_t streams = 0;          // forwarded video streams (subscriber x publisher)
  size_t subscribers = 0;      // participant connections that watch
  double pps = 0;              // forwarded video packets a second, as received
  double core = 0;             // the server's CPU over the window, in cores
  double cpu_us = 0;           // server CPU per forwarded packet
  Limits limits;
  double rss_kib_per_stream = 0, threads_per_stream = 0;
  uint64_t threads = 0, rss_kib = 0;
  double wakeups = 0;          // server context switches per forwarded packet
  double oa_p50 = 0, oa_p99 = 0, ff_p50 = 0, ff_p99 = 0;  // ms
  size_t probes = 0;
  // The viewers' joins: all of them, and offer->answer meanwhile.
  double join_seconds = 0, join_oa_p50 = 0, join_oa_p99 = 0;
  // The probes' offer->answer by the server's own call log.
  size_t server_oa_count = 0;
  double server_oa_p50 = 0, server_oa_p99 = 0;
  uint64_t expected = 0, lost = 0, emulated = 0, bad = 0, srtp_failed = 0, silent = 0;
  uint64_t rcvbuf_errors = 0;  // the kernel's, while media flowed
  uint64_t mix_sent = 0, audio_received = 0;  // the hub's mixes over the window
  uint64_t stalled = 0;        // subscriber streams that fell behind their camera
  double client_core = 0;      // the tool's media loops over the window, in cores
  std::string drops;           // the subscribers' connections' own drop counters
  uint64_t churn_joins = 0, churn_failures = 0;
  uint64_t server_errors = 0;
  int exit_status = 0;
  std::vector<std::string> failures;
};

std::string_view ProfileName(srtp::Profile p) { return p == srtp::Profile::kAeadAes128Gcm ? "GCM" : "AES-CM-80"; }

void PrintHeader(const Options& o) {
  if (o.scenario == "idle") {
    std::printf("\n### connected participants without media\n\n");
    std::printf("| profile | participants | server cores busy | %% of a core per participant | RSS KiB/participant | "
                "threads |\n|---|---|---|---|---|---|\n");
    return;
  }
  std::printf("\n### %s\n\n", o.scenario == "fanout" ? "one publisher to N subscribers" : "conferences");
  std::printf(
      "| profile | run | streams | pps | cores busy | cpu µs | limit lv µs | ratio | net µs | streams/core @1M | wake/pkt | RSS "
      "KiB/stream | thr/stream | threads | o→a p50/p99 ms | first frame p50/p99 ms | loss | errors |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

void PrintRow(const Row& r) {
  if (r.idle) {
    std::printf("| %s | %zu | %.3f | %.4f | %.1f | %llu |\n", std::string(ProfileName(r.profile)).c_str(),
                r.subscribers, r.core, r.subscribers ? 100.0 * r.core / static_cast<double>(r.subscribers) : 0,
                r.rss_kib_per_stream, static_cast<unsigned long long>(r.threads));
    std::fflush(stdout);
    return;
  }
  // What loopback adds to the sender's system call for its reader: on a
  // network card that half runs on the receiving host.
  const double net = r.cpu_us - (r.limits.live_us - r.limits.sink_us);
  // A 1 Mbit/s stream of 1200-byte packets carries about 104 packets a second.
  const double per_core = net > 0 ? 1e6 / (net * (1e6 / 8 / 1200)) : 0;
  const double loss = r.expected ? 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.expected) : 0;
  std::printf(
      "| %s | %s | %zu | %.0f | %.2f | %.2f | %.2f | %.2f | %.2f | %.0f | %.2f | %.1f | %.4f | %llu | %.1f / %.1f | %.0f / "
      "%.0f | %.3f %% | %llu |\n",
      std::string(ProfileName(r.profile)).c_str(), r.label.c_str(), r.streams, r.pps, r.core, r.cpu_us, r.limits.live_us,
      r.limits.live_us > 0 ? r.cpu_us / r.limits.live_us : 0, net, per_core, r.wakeups, r.rss_kib_per_stream,
      r.threads_per_stream, static_cast<unsigned long long>(r.threads), r.oa_p50, r.oa_p99, r.ff_p50, r.ff_p99,
      loss, static_cast<unsigned long long>(r.server_errors));
  std::fflush(stdout);
}

// ---- one row ----

struct Session {
  std::unique_ptr<Participant> p;
  std::vector<std::string> watch;
};

class RowRun {
 public:
  RowRun(const Options& o, srtp::Profile profile) : o_(o), profile_(profile) {}

  // idle: the publishers join but send nothing, and nobody watches.
  Row Run(const std::string& label, size_t events, size_t publishers_per_event, size_t viewers_per_event,
          bool everyone_watches, bool idle = false) {
    Row row;
    row.label = label;
    row.idle = idle;
    row.profile = profile_;
    auto fail = [&](std::string why) {
      row.failures.push_back(std::move(why));
      return row;
    };

    const size_t streams = everyone_watches ? events * publishers_per_event * (publishers_per_event - 1)
                                            : events * viewers_per_event * publishers_per_event;
    row.streams = streams;

    ClientOptions co;
    co.profile = profile_;
    co.loops = o_.client_loops;
    co.pin_from = o_.client_cores >= 0 ? o_.client_cores
                                       : (o_.server_cores.empty() ? -1 : *std::max_element(o_.server_cores.begin(), o_.server_cores.end()) + 1);
    if (co.pin_from >= 0 && co.pin_from + co.loops > static_cast<int>(std::thread::hardware_concurrency())) co.pin_from = -1;
    co.sockbuf = o_.sockbuf;
    co.loss = o_.loss;
    co.simulcast = o_.simulcast;
    // Before the hub, which may hold peer connections on its loops.
    ClientStack stack(co);

    FakePlatform fake("hub-load");
    if (!fake.ok()) return fail("fake platform did not start");
    if (o_.hub == "pc") fake.AnswerPeerConnections(stack);
    std::optional<SfuProcess> server;
    const std::string dir = MakeWorkDir();
    if (o_.server.empty()) {
      SfuLaunch launch{o_.sfu, o_.config, o_.server_cores, fake.grpc_port(), dir, o_.hub};
      auto started = SfuProcess::Start(launch);
      if (!started.ok()) return fail(started.error().message());
      server.emplace(std::move(started).value());
    } else {
      server.emplace(SfuProcess::Attach(o_.server, o_.server_pid));
    }
    auto channel = grpc::CreateChannel(server->grpc_address(), grpc::InsecureChannelCredentials());
    Platform platform(channel, fake);

    std::vector<std::string> evs;
    for (size_t e = 0; e < events; ++e) {
      evs.push_back("load-" + std::to_string(e));
      if (auto err = platform.StartEvent(evs.back())) return fail(err.message());
    }
    const auto base = SampleProc(server->pid());
    const uint64_t rcvbuf_before = UdpReceiveBufferErrors();

    // Publishers first, with their media running, then the viewers.
    std::vector<Session> pubs, viewers;
    for (size_t e = 0; e < events; ++e) {
      for (size_t k = 0; k < publishers_per_event; ++k) {
        ParticipantSetup setup{evs[e], "p" + std::to_string(e) + "-" + std::to_string(k), true,
                             everyone_watches ? static_cast<int>(publishers_per_event - 1) : 0};
        pubs.push_back({std::make_unique<Participant>(stack, setup), {}});
      }
    }
    std::vector<std::string> errors;
    std::mutex errors_mu;
    auto note = [&](const base::Error& err) {
      std::lock_guard lock(errors_mu);
      if (errors.size() < 5) errors.push_back(err.message());
    };
    ParallelFor(pubs.size(), o_.join_concurrency, [&](size_t i) {
      if (auto err = Bring(*pubs[i].p, platform, {})) {
        note(err);
      } else if (!idle) {
        pubs[i].p->StartMedia();
      }
    });
    if (!errors.empty()) return fail("publisher: " + errors.front());
    if (everyone_watches) {
      for (size_t e = 0; e < events; ++e) {
        for (size_t k = 0; k < publishers_per_event; ++k) {
          auto& s = pubs[e * publishers_per_event + k];
          for (size_t j = 0; j < publishers_per_event; ++j) {
            if (j != k) s.watch.push_back(pubs[e * publishers_per_event + j].p->setup().session);
          }
        }
      }
      ParallelFor(pubs.size(), o_.join_concurrency, [&](size_t i) {
        if (auto err = WatchAll(*pubs[i].p, platform, pubs[i].watch)) note(err);
      });
    } else {
      for (size_t e = 0; e < events; ++e) {
        for (size_t n = 0; n < viewers_per_event; ++n) {
          ParticipantSetup setup{evs[e], "s" + std::to_string(e) + "-" + std::to_string(n), false,
                               static_cast<int>(publishers_per_event)};
          Session s{std::make_unique<Participant>(stack, setup), {}};
          for (size_t k = 0; k < publishers_per_event; ++k) s.watch.push_back(pubs[e * publishers_per_event + k].p->setup().session);
          viewers.push_back(std::move(s));
        }
      }
      const auto joins = Clock::now();
      std::vector<double> oa(viewers.size());
      ParallelFor(viewers.size(), o_.join_concurrency, [&](size_t i) {
        if (auto err = Bring(*viewers[i].p, platform, viewers[i].watch)) note(err);
        oa[i] = Ms(viewers[i].p->offer_to_answer());
      });
      // Idle rows join no viewers: they print no mass-join note.
      if (!viewers.empty()) {
        row.join_seconds = std::chrono::duration<double>(Clock::now() - joins).count();
        row.join_oa_p50 = Percentile(oa, 0.5);
        row.join_oa_p99 = Percentile(oa, 0.99);
      }
    }
    if (!errors.empty()) return fail("join: " + errors.front());
    std::vector<Participant*> watchers;
    for (auto& s : everyone_watches || idle ? pubs : viewers) watchers.push_back(s.p.get());
    row.subscribers = watchers.size();
    if (idle) return MeasureIdle(row, *server, pubs, evs, platform, base, dir);

    // Every stream shows a keyframe before anything is measured.
    auto silent = [&] {
      size_t n = 0;
      for (auto* w : watchers) {
        auto t = w->Received();
        if (t.streams_with_keyframe < static_cast<uint64_t>(w->setup().views)) n++;
      }
      return n;
    };
    if (!PollUntil([&] { return silent() == 0; }, 30s)) {
      row.silent = silent();
      return fail(std::to_string(row.silent) + " subscribers never saw a keyframe");
    }
    const auto joined = SampleProc(server->pid());
    if (base && joined && streams > 0) {
      row.rss_kib_per_stream = static_cast<double>(joined->rss_kib - std::min(joined->rss_kib, base->rss_kib)) /
                               static_cast<double>(streams);
      row.threads_per_stream =
          (static_cast<double>(joined->threads) - static_cast<double>(base->threads)) / static_cast<double>(streams);
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(o_.warmup));  // let the estimators settle
    auto totals = [&] {
      ReceiveTotals t;
      for (auto* w : watchers) t += w->Received();
      return t;
    };

    // Churn: extra subscribers of the first event join and leave while the
    // window runs, at the set rate.
    std::atomic<bool> churning{o_.churn > 0 && !pubs.empty()};
    std::atomic<uint64_t> churn_joins{0}, churn_failures{0};
    // What the churning subscribers received while the window ran: the
    // server forwarded it too. Each of them joins within the window; what
    // those still in received after its end is not counted.
    std::atomic<uint64_t> churn_packets{0};
    const auto window_end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    std::thread churner;
    if (churning) {
      churner = std::thread([&] {
        std::deque<std::unique_ptr<Participant>> in;
        uint64_t n = 0;
        const auto period = std::chrono::duration<double>(1.0 / o_.churn);
        auto next = Clock::now();
        bool counted = false;
        while (churning) {
          next += std::chrono::duration_cast<Clock::duration>(period);
          if (!counted && next >= window_end) {
            std::this_thread::sleep_until(window_end);
            for (auto& p : in) churn_packets += p->Received().media();
            counted = true;
          }
          std::this_thread::sleep_until(next);  // the churn rate's schedule
          if (counted) continue;
          if (in.size() >= 5) {
            churn_packets += in.front()->Received().media();
            (void)in.front()->Leave(platform.stub());
            in.pop_front();
          }
          ParticipantSetup setup{evs[0], std::string("c").append(std::to_string(n++)), false, 1};
          auto p = std::make_unique<Participant>(stack, setup);
          if (Bring(*p, platform, {pubs[0].p->setup().session})) {
            churn_failures++;
          } else {
            churn_joins++;
          }
          in.push_back(std::move(p));
        }
        if (!counted) {
          for (auto& p : in) churn_packets += p->Received().media();
        }
        for (auto& p : in) (void)p->Leave(platform.stub());
      });
    }

    // Each subscriber stream against the least that its camera sent: a
    // stream that stalls while the others flow is a failure, not a lower
    // average.
    auto streams_now = [&] {
      std::vector<std::vector<uint64_t>> v;
      for (auto* w : watchers) v.push_back(w->VideoStreamPackets());
      return v;
    };
    auto least_sent = [&] {
      uint64_t least = UINT64_MAX;
      for (auto& s : pubs) least = std::min(least, s.p->SentOnLeastEncoding());
      return least == UINT64_MAX ? 0 : least;
    };

    const auto t0 = totals();
    const auto v0 = streams_now();
    const uint64_t sent0 = least_sent();
    const uint64_t mix0 = fake.MixPacketsSent();
    const auto c0 = stack.loops().CpuTime();
    const auto s0 = SampleProc(server->pid());
    const auto w0 = Clock::now();
    std::this_thread::sleep_until(window_end);  // the measured window
    const auto t1 = totals();
    const auto s1 = SampleProc(server->pid());
    const auto c1 = stack.loops().CpuTime();
    const auto v1 = streams_now();
    const uint64_t sent1 = least_sent();
    row.mix_sent = fake.MixPacketsSent() - mix0;
    row.audio_received = t1.audio_packets - t0.audio_packets;
    const double window = std::chrono::duration<double>(Clock::now() - w0).count();
    churning = false;
    if (churner.joinable()) churner.join();
    row.churn_joins = churn_joins;
    row.churn_failures = churn_failures;

    // Distinct media packets: the estimator's padding probes and the
    // repeats of retransmission are work, but not forwarded media.
    const double forwarded = static_cast<double>(t1.media() - t0.media() + churn_packets.load());
    const uint64_t window_packets = t1.packets - t0.packets;
    const size_t mean_payload =
        window_packets > 0 ? static_cast<size_t>((t1.bytes - t0.bytes) / window_packets) : 1100;
    // A forwarded packet's header: 12 bytes and the extensions the server
    // writes (the transport-wide sequence number among them).
    const size_t forwarded_size = std::max<size_t>(mean_payload, 100) + 24;
    // A stream may wait for a keyframe after a step between encodings; half
    // of what the least encoding sent in the window is far more than that
    // costs.
    const uint64_t least = sent1 - std::min(sent1, sent0);
    for (size_t i = 0; i < watchers.size() && least > 0; i++) {
      for (size_t k = 0; k < v1[i].size(); k++) {
        const uint64_t got = v1[i][k] - (k < v0[i].size() ? std::min(v0[i][k], v1[i][k]) : 0);
        if (2 * got < least) row.stalled++;
      }
    }
    if (row.mix_sent > 0 && row.audio_received == 0) row.failures.push_back("no listener received its mix");
    if (row.stalled) {
      row.failures.push_back(std::to_string(row.stalled) + " subscriber streams stalled (under half of the " +
                             std::to_string(least) + " packets their camera's least encoding sent in the window)");
    }
    row.client_core = std::chrono::duration<double>(c1 - c0).count() / window;
    row.pps = forwarded / window;
    if (s0 && s1) row.core = (s1->cpu_seconds - s0->cpu_seconds) / window;
    if (s0 && s1 && forwarded > 0) {
      row.cpu_us = (s1->cpu_seconds - s0->cpu_seconds) * 1e6 / forwarded;
      row.wakeups = static_cast<double>(ContextSwitchesBetween(*s0, *s1)) / forwarded;
      row.threads = s1->threads;
      row.rss_kib = s1->rss_kib;
    }

    // Joins while the others are connected: offer->answer and the first
    // keyframe, one at a time, each leaving before the next.
    std::vector<double> oa, ff;
    for (size_t i = 0; i < o_.probes && !pubs.empty(); ++i) {
      ParticipantSetup setup{evs[0], "probe-" + std::to_string(i), false, 1};
      Participant p(stack, setup);
      if (auto err = Bring(p, platform, {pubs[0].p->setup().session})) {
        row.failures.push_back("probe: " + err.message());
        break;
      }
      if (!PollUntil([&] { return p.TimeToFirstFrame().has_value(); }, 10s)) {
        row.failures.push_back("probe " + std::to_string(i) + " saw no keyframe");
        break;
      }
      oa.push_back(Ms(p.offer_to_answer()));
      ff.push_back(Ms(*p.TimeToFirstFrame()));
      (void)p.Leave(platform.stub());
    }
    row.probes = oa.size();
    row.oa_p50 = Percentile(oa, 0.5);
    row.oa_p99 = Percentile(oa, 0.99);
    const std::vector<double> server_oa = server->CallTimesMs("ReceiveOffer", "probe-");
    row.server_oa_p50 = Percentile(server_oa, 0.5);
    row.server_oa_p99 = Percentile(server_oa, 0.99);
    row.server_oa_count = server_oa.size();
    row.ff_p50 = Percentile(ff, 0.5);
    row.ff_p99 = Percentile(ff, 0.99);

    // The publishers stop; what NACKs still bring back arrives, then every
    // stream's loss is read from its sequence numbers.
    for (auto& s : pubs) s.p->StopMedia();
    std::this_thread::sleep_for(1s);  // the retransmissions' round trip
    const auto end = totals();
    row.rcvbuf_errors = UdpReceiveBufferErrors() - rcvbuf_before;
    row.expected = end.expected;
    row.lost = end.expected - std::min(end.expected, end.unique);
    row.bad = end.bad;
    row.srtp_failed = end.srtp_failed;
    row.emulated = stack.EmulatedDrops();
    if (end.unique > end.expected) row.failures.push_back("more distinct packets than sequence numbers");
    for (auto* w : watchers) {
      uint64_t sent = 0;
      for (auto& s : pubs) sent += s.p->SentVideo();
      const auto r = w->Received();
      if (r.unique - std::min(r.unique, r.padding) > sent) {
        row.failures.push_back("a subscriber got more than was published");
      }
    }
    if (row.bad) row.failures.push_back(std::to_string(row.bad) + " malformed VP8 descriptors");
    if (row.srtp_failed) {
      char text[160];
      std::snprintf(text, sizeof(text), "%llu SRTP failures (%llu of them replays, %llu of them RTCP)",
                    static_cast<unsigned long long>(row.srtp_failed), static_cast<unsigned long long>(end.srtp_replayed),
                    static_cast<unsigned long long>(end.srtcp_failed));
      row.failures.push_back(text);
    }
    row.drops = "not ready " + std::to_string(end.not_ready) + ", unroutable " + std::to_string(end.unroutable) +
                ", malformed " + std::to_string(end.malformed) + "; padding received " + std::to_string(end.padding);
    // Without emulated loss nothing may go missing; with it, what NACK and
    // RTX could not bring back in time must stay small.
    const double allowed = o_.max_loss > 0 ? o_.max_loss : (o_.loss > 0 ? 0.01 : 0.0);
    if (static_cast<double>(row.lost) > allowed * static_cast<double>(row.expected)) {
      row.failures.push_back(std::to_string(row.lost) + " of " + std::to_string(row.expected) + " packets lost");
    }
    if (row.churn_failures) row.failures.push_back(std::to_string(row.churn_failures) + " churn joins failed");
    if (!server->Alive()) row.failures.push_back("the server died");

    Finish(row, *server, pubs, watchers, evs, platform, dir);
    // The limits of this machine with the server gone, so that they share
    // no core with it: as many contexts as one server core held.
    const size_t cores = std::max<size_t>(o_.server_cores.size(), 1);
    row.limits = MeasureLimits(profile_, std::max<size_t>(streams / cores, 1), forwarded_size,
                               o_.server_cores.empty() ? -1 : o_.server_cores[0], co.pin_from);
    return row;
  }

 private:
  // The server's CPU over the window with every participant connected and
  // silent, then the same ending as a row with media.
  Row MeasureIdle(Row& row, SfuProcess& server, std::vector<Session>& pubs, const std::vector<std::string>& evs,
                  Platform& platform, const std::optional<ProcSample>& base, const std::string& dir) {
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.warmup));  // the joins' own work settles
    const auto s0 = SampleProc(server.pid());
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.seconds));  // the measured window
    const auto s1 = SampleProc(server.pid());
    const double window = std::chrono::duration<double>(Clock::now() - w0).count();
    if (s0 && s1) {
      row.core = (s1->cpu_seconds - s0->cpu_seconds) / window;
      row.threads = s1->threads;
      if (base && !pubs.empty()) {
        row.rss_kib_per_stream =
            static_cast<double>(s1->rss_kib - std::min(s1->rss_kib, base->rss_kib)) / static_cast<double>(pubs.size());
      }
    }
    for (auto& s : pubs) {
      if (!s.p->Connected()) row.failures.push_back(s.p->setup().session + " lost its connection");
    }
    Finish(row, server, pubs, {}, evs, platform, dir);
    return row;
  }

  void Finish(Row& row, SfuProcess& server, std::vector<Session>& pubs, const std::vector<Participant*>& watchers,
              const std::vector<std::string>& evs, Platform& platform, const std::string& dir) {
    for (auto* w : watchers) w->Close();
    for (auto& s : pubs) s.p->Close();
    for (const auto& ev : evs) platform.StopEvent(ev);
    row.server_errors = server.ErrorLines();
    for (const auto& line : server.FirstErrors(3)) std::fprintf(stderr, "server error: %s\n", line.c_str());
    if (row.server_errors) row.failures.push_back(std::to_string(row.server_errors) + " error lines in the server's log");
    if (o_.server.empty()) {
      row.exit_status = server.Stop();
      if (row.exit_status != 0) row.failures.push_back("server exit status " + std::to_string(row.exit_status));
    }
    if (!o_.keep) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    } else {
      std::fprintf(stderr, "kept %s\n", dir.c_str());
    }
  }

  static std::string MakeWorkDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sfu-load-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::filesystem::temp_directory_path().string();
    return tmpl;
  }

  const Options& o_;
  const srtp::Profile profile_;
};

int Main(int argc, char** argv) {
  auto parsed = ParseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: see the head of bench/load/load.cpp\n");
    return 2;
  }
  const Options& o = *parsed;
  // The tool's own threads (gRPC, the driver, unpinned loops) keep off the
  // server's cores, which would disturb its figures, when others are left.
  if (!o.server_cores.empty() && o.server.empty()) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      for (int c : o.server_cores) CPU_CLR(c, &set);
      if (CPU_COUNT(&set) > 0) {
        sched_setaffinity(0, sizeof(set), &set);
      } else {
        std::fprintf(stderr, "bench_load: no core is left beside the server's; the tool shares them\n");
      }
    }
  }
  std::printf("# bench_load: %u cores, server on %s, %d client loops, simulcast %s, hub %s, load average %s\n",
              std::thread::hardware_concurrency(),
              o.server_cores.empty() ? "any core" : ("core " + std::to_string(o.server_cores[0]) + (o.server_cores.size() > 1 ? "…" : "")).c_str(),
              o.client_loops, o.simulcast ? "l/m/h" : "off", o.hub.c_str(), [] {
                double l[1] = {0};
                static char buf[32];
                std::snprintf(buf, sizeof(buf), "%.2f", getloadavg(l, 1) == 1 ? l[0] : 0.0);
                return buf;
              }());
  PrintHeader(o);
  bool ok = true;
  for (auto profile : o.profiles) {
    RowRun run(o, profile);
    std::vector<Row> rows;
    if (o.scenario == "fanout") {
      for (size_t n : o.subscribers) {
        rows.push_back(run.Run("1→" + std::to_string(n) + (o.churn > 0 ? " churn" : "") +
                                   (o.loss > 0 ? " loss " + std::to_string(static_cast<int>(o.loss * 100)) + "%" : ""),
                               1, 1, n, false));
        PrintRow(rows.back());
      }
    } else if (o.scenario == "idle") {
      for (size_t n : o.subscribers) {
        rows.push_back(run.Run(std::to_string(n) + " idle", 1, n, 0, false, true));
        PrintRow(rows.back());
      }
    } else {
      rows.push_back(run.Run(std::to_string(o.events) + "×" + std::to_string(o.participants), o.events,
                             o.participants, 0, true));
      PrintRow(rows.back());
    }
    for (const auto& r : rows) {
      for (const auto& f : r.failures) {
        std::printf("FAILED %s %s: %s\n", std::string(ProfileName(r.profile)).c_str(), r.label.c_str(), f.c_str());
        ok = false;
      }
      if (r.churn_joins) {
        std::printf("note %s: %llu churn joins during the window\n", r.label.c_str(),
                    static_cast<unsigned long long>(r.churn_joins));
      }
      if (r.server_oa_count > 0) {
        std::printf("note %s: the probes' offer→answer by the server's own call log (%zu calls): p50/p99 %.1f / %.1f ms\n",
                    r.label.c_str(), r.server_oa_count, r.server_oa_p50, r.server_oa_p99);
      }
      if (r.join_seconds > 0) {
        std::printf("note %s: %zu viewers joined in %.1f s (%d at a time), offer→answer p50/p99 %.1f / %.1f ms\n",
                    r.label.c_str(), r.subscribers, r.join_seconds, o.join_concurrency, r.join_oa_p50,
                    r.join_oa_p99);
      }
      if (r.client_core > 0) {
        std::printf("note %s: the tool's %d media loops were busy %.2f cores; subscriber drops: %s\n",
                    r.label.c_str(), o.client_loops, r.client_core, r.drops.c_str());
      }
      if (!r.idle && r.limits.contexts > 0) {
        std::printf("note %s: limits measured with %zu contexts per core at %zu bytes a packet; the hub sent %llu "
                    "mix packets in the window, listeners received %llu\n",
                    r.label.c_str(), r.limits.contexts, r.limits.packet_size,
                    static_cast<unsigned long long>(r.mix_sent), static_cast<unsigned long long>(r.audio_received));
      }
      if (r.rcvbuf_errors) {
        std::printf("note %s: the kernel dropped %llu datagrams for full receive buffers\n", r.label.c_str(),
                    static_cast<unsigned long long>(r.rcvbuf_errors));
      }
      if (r.emulated) {
        std::printf("note %s: %llu packets dropped by the emulated loss, %llu not brought back\n", r.label.c_str(),
                    static_cast<unsigned long long>(r.emulated), static_cast<unsigned long long>(r.lost));
      }
    }
  }
  std::printf("\nresult: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace load

int main(int argc, char** argv) { return load::Main(argc, argv); }
