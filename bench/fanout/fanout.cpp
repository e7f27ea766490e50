// Fan-out load tool: one source connection receives RTP at a steady rate and
// writes each packet to N subscriber connections spread over a pool of media
// loops, all on our WebRTC layer's public API. A receiver process (this binary
// again, started with --receiver) publishes the source stream and answers the
// N subscriber connections over 127.0.0.1, counts what arrives and checks a
// sample of every packet's payload. The sending side prints, per N, what its
// loop threads spend per forwarded packet next to the physical limit measured
// in the same run, heap allocations and lock acquisitions per packet, memory
// per subscriber stream, and loss.
//
// With --forwarder=video the packets go through the video forwarding core
// instead (a retranslator with one VP8 encoding and one video sender per
// subscriber: gates, renumbering, its own header); with --forwarder=both one
// run measures the core and then the bare path over the same connections and
// prints the ratio of their CPU per forwarded packet. Keep the default
// warm-up for figures: it fills every NACK history, whose growth the first
// phase would otherwise pay for.
//
//   bench_fanout [--subscribers=1,10,100] [--profiles=gcm,cm] [--loops=4]
//                [--receiver-loops=N] [--seconds=5] [--rate=PPS] [--warmup=PACKETS]
//                [--forwarder=bare|video|both] [--pin] [--sockbuf=BYTES] [--burst=PACKETS] [--trace]
//                [--ice=shared|nice] [--chain=bare|sfu] [--tracks=own|shared]
// --chain=sfu gives every subscriber connection the interceptor chain of a
// participant session of the SFU (statistics, congestion control with its
// pass-through pacer, transport-wide sequence numbers, NACK, reports), each
// with a media engine and registry of its own, as a session has; the default,
// bare, keeps only the NACK responder and the sender reports.
// --tracks=shared binds one local track to every subscriber's sender, so that
// the bare path's write reaches each media loop once and the loop walks its own
// senders; own (the default) gives each subscriber a track of its own, as the
// video core's senders have, and writes each in turn.
// --pin keeps each loop on a core of its own (the sending side's first),
// --sockbuf sets the media sockets' kernel buffers on both sides, --burst is
// how many packets the publisher sends at once at most (a video frame's).
// --trace records the call stack of every allocation and lock acquisition of
// the sending side's loops while packets are measured, and prints the most
// frequent ones under each row (the figures of a traced row are not comparable);
// --trace-setup does the same while the subscriber connections are made and
// connected, and ranks the allocations by bytes (where a subscriber's memory
// comes from).
// Exits non-zero when a run loses packets, corrupts one or does not finish.

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_util.h"
#include "bench/fanout/counting_hooks.h"
#include "bench/fanout/line_channel.h"
#include "bench/fanout/physical_limit.h"
#include "configs/config.h"
#include "configs/speeds.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "internal/pkg/lumowebrtc/interceptors.h"
#include "internal/pkg/lumowebrtc/videoService/sender_transport.h"
#include "internal/pkg/lumowebrtc/videoService/sender_video.h"
#include "internal/pkg/lumowebrtc/videoService/video_retranslator.h"
#include "pkg/base/repeating_task.h"
#include "pkg/base/testing/alloc_counter.h"
#include "loop/media_loop.h"
#include "webrtc/pc/peer_connection.h"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using webrtc::PeerConnection;
using benchutil::SplitComma;
using benchutil::UdpReceiveBufferErrors;

constexpr size_t kPacketSize = 1200;  // the whole RTP packet, 12-byte header included
constexpr size_t kPayloadSize = kPacketSize - 12;
// Each payload starts with a VP8 descriptor (start of partition 0, picture 0)
// and the VP8 frame's first byte, whose lowest bit is clear on a keyframe, so
// that the video core sees a stream it can gate.
constexpr size_t kVp8Prefix = 2;
// Every send starts with a keyframe and repeats one this often.
constexpr uint32_t kKeyframeInterval = 64;

// ---- options ----

struct Options {
  bool receiver = false;
  bool single = false;  // one run, its row only: what the table's driver starts per row
  std::vector<size_t> subscribers{1, 10, 100};
  std::vector<srtp::Profile> profiles{srtp::Profile::kAeadAes128Gcm, srtp::Profile::kAes128CmHmacSha1_80};
  int loops = 4;
  int receiver_loops = 0;  // 0: as many as the sending side
  double seconds = 5;
  double rate = 0;      // 0: chosen per N
  long warmup = -1;     // -1: enough to fill every NACK history
  std::string forwarder = "bare";  // bare, video or both
  bool sfu_chain = false;           // --chain=sfu: each subscriber with a session's chain
  bool shared_track = false;        // --tracks=shared: one track bound to every subscriber
  bool shared_socket = true;        // --ice=shared: the sending side's loops share a socket each; nice: one per connection
  int pin_from = -1;    // loops on cores pin_from..; -1: unpinned (--pin: sending side 0.., receiver after it)
  int sockbuf = 0;      // SO_RCVBUF/SO_SNDBUF of every media socket; 0: the system's
  int burst = 2;        // packets the publisher sends at once at most (a frame's packets)
  bool trace = false;
  bool trace_setup = false;
  std::string self;
};

std::optional<srtp::Profile> ParseProfile(std::string_view name) {
  if (name == "gcm") return srtp::Profile::kAeadAes128Gcm;
  if (name == "cm") return srtp::Profile::kAes128CmHmacSha1_80;
  return std::nullopt;
}

std::string_view ProfileFlag(srtp::Profile p) { return p == srtp::Profile::kAeadAes128Gcm ? "gcm" : "cm"; }

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  o.self = "/proc/self/exe";
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view flag) -> std::optional<std::string> {
      if (arg.substr(0, flag.size()) == flag && arg.size() > flag.size() && arg[flag.size()] == '=') {
        return std::string(arg.substr(flag.size() + 1));
      }
      return std::nullopt;
    };
    try {
      if (arg == "--receiver") {
        o.receiver = true;
      } else if (arg == "--single") {
        o.single = true;
      } else if (auto v = value("--receiver-loops")) {
        o.receiver_loops = std::stoi(*v);
      } else if (auto v = value("--subscribers")) {
        o.subscribers.clear();
        for (auto& n : SplitComma(*v)) o.subscribers.push_back(std::stoul(n));
      } else if (auto v = value("--profiles")) {
        o.profiles.clear();
        for (auto& n : SplitComma(*v)) {
          auto p = ParseProfile(n);
          if (!p) return std::nullopt;
          o.profiles.push_back(*p);
        }
      } else if (auto v = value("--loops")) {
        o.loops = std::stoi(*v);
      } else if (auto v = value("--seconds")) {
        o.seconds = std::stod(*v);
      } else if (auto v = value("--rate")) {
        o.rate = std::stod(*v);
      } else if (auto v = value("--warmup")) {
        o.warmup = std::stol(*v);
      } else if (auto v = value("--ice")) {
        if (*v != "shared" && *v != "nice") return std::nullopt;
        o.shared_socket = *v == "shared";
      } else if (auto v = value("--tracks")) {
        if (*v != "own" && *v != "shared") return std::nullopt;
        o.shared_track = *v == "shared";
      } else if (auto v = value("--chain")) {
        if (*v != "bare" && *v != "sfu") return std::nullopt;
        o.sfu_chain = *v == "sfu";
      } else if (auto v = value("--forwarder")) {
        if (*v != "bare" && *v != "video" && *v != "both") return std::nullopt;
        o.forwarder = *v;
      } else if (arg == "--trace") {
        o.trace = true;
      } else if (arg == "--trace-setup") {
        o.trace_setup = true;
      } else if (arg == "--pin") {
        o.pin_from = 0;
      } else if (auto v = value("--pin-from")) {
        o.pin_from = std::stoi(*v);
      } else if (auto v = value("--sockbuf")) {
        o.sockbuf = std::stoi(*v);
      } else if (auto v = value("--burst")) {
        o.burst = std::max(1, std::stoi(*v));
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (o.subscribers.empty() || o.profiles.empty() || o.loops < 1 || o.seconds <= 0) return std::nullopt;
  for (size_t n : o.subscribers) {
    if (n == 0) return std::nullopt;
  }
  return o;
}

// ---- what both processes share ----

// Payload byte at offset i of packet number n: the receiver can check any
// byte without having seen the others.
inline uint8_t PatternByte(uint32_t n, size_t i) { return static_cast<uint8_t>(n * 7u + i * 13u + (i >> 8)); }

void FillPayload(uint32_t n, bool keyframe, uint8_t* p) {
  p[0] = 0x10;
  p[1] = keyframe ? 0x00 : 0x01;
  p[2] = static_cast<uint8_t>(n >> 24);
  p[3] = static_cast<uint8_t>(n >> 16);
  p[4] = static_cast<uint8_t>(n >> 8);
  p[5] = static_cast<uint8_t>(n);
  for (size_t i = kVp8Prefix + 4; i < kPayloadSize; i++) p[i] = PatternByte(n, i);
}

// A sample of a payload: its length, and 16 bytes spread over it; every 64th
// packet is checked whole.
bool PayloadLooksRight(std::span<const uint8_t> p) {
  constexpr size_t kFirst = kVp8Prefix + 4;
  if (p.size() != kPayloadSize || p[0] != 0x10) return false;
  uint32_t n = static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 16 |
               static_cast<uint32_t>(p[4]) << 8 | p[5];
  if (n % 64 == 0) {
    for (size_t i = kFirst; i < kPayloadSize; i++) {
      if (p[i] != PatternByte(n, i)) return false;
    }
    return true;
  }
  for (size_t k = 0; k < 16; k++) {
    size_t i = kFirst + (k * 73 + n) % (kPayloadSize - kFirst);
    if (p[i] != PatternByte(n, i)) return false;
  }
  return true;
}

std::shared_ptr<webrtc::MediaEngine> VideoEngine() {
  auto engine = std::make_shared<webrtc::MediaEngine>();
  if (engine->RegisterDefaultCodecs()) return nullptr;
  return engine;
}

webrtc::SettingEngine LoopbackSettings(srtp::Profile profile, int sockbuf, bool shared_socket = false) {
  webrtc::SettingEngine s;
  s.SetSharedSocket(shared_socket);
  if (sockbuf > 0) s.SetSocketBufferSizes(sockbuf, sockbuf);
  s.AddLocalAddress("127.0.0.1");
  s.SetIPFilter([](std::string_view) { return false; });
  (void)s.SetSRTPProtectionProfiles({profile});
  return s;
}

// Subscriber connections as participant sessions make them: each with a media
// engine and an interceptor chain of its own, built by the session's
// ConfigureInterceptors from the configuration that scripts/run starts the SFU
// with, and the speed table of its first platform.
class SessionChains {
 public:
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(loop::MediaLoop& loop,
                                                                  webrtc::SettingEngine settings) {
    if (!config_) {
      auto config = configs::LoadFile(SFU_SOURCE_DIR "/configs/local.yaml",
                                      [](const std::string&) { return std::optional<std::string>(); });
      if (!config.ok()) return config.error();
      if (!config->platforms || config->platforms->empty()) return base::Error::New("no platform");
      speeds_ = configs::NewLumoSpeedsFromClient(*config->platforms->front()->speedsFromClientToServer, sfu::DEFAULT,
                                                 sfu::DEFAULT, nullptr);
      config_ = configs::Freeze(std::move(config).value());
    }
    auto engine = VideoEngine();
    if (!engine) return base::Error::New("media engine");
    auto registry = std::make_shared<interceptor::Registry>();
    lumowebrtc::InterceptorsParams params;
    params.config = config_;
    params.speeds = speeds_;
    params.bitrateChanged = std::make_shared<cc::BitrateUpdateQueue>(50);
    params.acksUpdates = std::make_shared<gcc::AcksQueue>(50);
    params.interceptors = lumowebrtc::NewInterceptors();
    if (auto err = lumowebrtc::ConfigureInterceptors(params, *engine, *registry, {})) return err;
    {
      std::lock_guard lock(mu_);
      queues_.push_back({params.bitrateChanged, params.acksUpdates});
    }
    if (!drainer_.joinable()) drainer_ = std::jthread([this](std::stop_token stop) { Drain(stop); });
    return webrtc::API(engine, registry, std::move(settings)).NewPeerConnection(loop, {});
  }

 private:
  // What a session's bitrate reaction does with the estimator's two queues,
  // short of reacting: empties them, off the media loops, so that the
  // estimator never finds them full.
  void Drain(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(mu_);
        for (auto& [bitrates, acks] : queues_) {
          while (bitrates->TryPop()) {
          }
          while (acks->TryPop()) {
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<const configs::Config> config_;
  std::shared_ptr<const configs::LumoSpeedsFromClient> speeds_;
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<cc::BitrateUpdateQueue>, std::shared_ptr<gcc::AcksQueue>>> queues_;
  std::jthread drainer_;  // last: stops before the queues go
};

// Sets a description and returns the local one with every candidate.
base::Result<std::string> SetLocalAndGather(PeerConnection& pc, const webrtc::SessionDescription& d) {
  auto gathered = std::make_shared<std::promise<void>>();
  pc.OnGatheringComplete([gathered] { gathered->set_value(); });
  if (auto err = pc.SetLocalDescription(d); err) return err;
  if (gathered->get_future().wait_for(10s) != std::future_status::ready) {
    return base::Error::New("gathering did not complete");
  }
  auto local = pc.LocalDescription();
  if (!local) return base::Error::New("no local description");
  return local->sdp;
}

base::Result<std::string> Answer(PeerConnection& pc, const std::string& offer,
                                 const std::function<base::Error()>& before_answer = {}) {
  if (auto err = pc.SetRemoteDescription({webrtc::SdpType::kOffer, offer}); err) return err;
  if (before_answer) {
    if (auto err = before_answer(); err) return err;
  }
  auto answer = pc.CreateAnswer();
  if (!answer.ok()) return answer.error();
  return SetLocalAndGather(pc, *answer);
}

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs what every loop has queued so far, and what that queued in turn.
void FlushLoops(loop::LoopPool& pool, int rounds = 3) {
  for (int r = 0; r < rounds; r++) {
    for (size_t i = 0; i < pool.size(); i++) {
      std::promise<void> done;
      pool.at(i).Post([&] { done.set_value(); });
      done.get_future().wait();
    }
  }
}

void CloseAll(std::vector<std::shared_ptr<PeerConnection>>& pcs, loop::LoopPool& pool) {
  for (auto& pc : pcs) pc->Close();
  FlushLoops(pool);
  pcs.clear();
  FlushLoops(pool);
}

// The connection's own drop counters, for the note under a lossy row.
std::string DescribeDrops(const webrtc::DropStats& d) {
  return "not_ready " + std::to_string(d.not_ready) + ", srtp_failed " + std::to_string(d.srtp_failed) +
         ", malformed " + std::to_string(d.malformed) + ", unroutable " + std::to_string(d.unroutable);
}

// ---- receiver process ----

// Counts of one subscriber connection; written on its loop, read by the
// command thread.
struct alignas(64) SubscriberCount {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> bad{0};
};

int RunReceiver(const Options& opts, srtp::Profile profile) {
  LineChannel channel(kChildChannelFd);
  loop::LoopPool pool(opts.loops);
  if (opts.pin_from >= 0) (void)pool.PinToCores(opts.pin_from);
  auto engine = VideoEngine();
  if (!engine) return 2;
  // Beside a session's chain the receiver answers as a browser does: it
  // numbers nothing itself, but reports what the transport-wide sequence
  // numbers say arrived, which the sending side's estimator reads.
  std::shared_ptr<interceptor::Registry> registry;
  if (opts.sfu_chain) {
    if (engine->RegisterHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo) ||
        engine->RegisterFeedback({"transport-cc", ""}, webrtc::MediaKind::kVideo)) {
      return 2;
    }
    registry = std::make_shared<interceptor::Registry>();
    registry->Add(twcc::NewSenderInterceptor());
  }
  webrtc::API api(engine, registry, LoopbackSettings(profile, opts.sockbuf));
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  std::deque<SubscriberCount> counts;  // stable addresses
  std::shared_ptr<webrtc::TrackLocalStaticRTP> publisher;
  loop::MediaLoop* publisher_loop = nullptr;
  int status = 0;

  while (auto msg = channel.Receive()) {
    const std::string op = msg->value("op", "");
    if (op == "source" || op == "subscriber") {
      loop::MediaLoop& loop = pool.Acquire();
      auto pc = api.NewPeerConnection(loop, {});
      if (!pc.ok()) {
        channel.Send({{"error", pc.error().message()}});
        continue;
      }
      pcs.push_back(*pc);
      std::function<base::Error()> attach;
      if (op == "source") {
        auto track = webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "source", "fanout");
        if (!track.ok()) return 2;
        publisher = *track;
        publisher_loop = &loop;
        attach = [&] { return (*pc)->AddTrack(publisher).ok() ? base::Error() : base::Error::New("AddTrack"); };
      } else {
        SubscriberCount* count = &counts.emplace_back();
        (*pc)->OnTrack([count](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
          track->OnPacket([count](rtp::Packet& p, interceptor::Attributes&) {
            count->received.store(count->received.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (!PayloadLooksRight(p.payload)) {
              count->bad.store(count->bad.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            }
          });
        });
      }
      auto answer = Answer(**pc, msg->value("sdp", ""), attach);
      if (!answer.ok()) {
        channel.Send({{"error", answer.error().message()}});
        continue;
      }
      channel.Send({{"sdp", *answer}});
    } else if (op == "send" && publisher) {
      // Paced on the publisher's loop by a timer; each run sends what is due
      // by the wall clock, so a late timer does not lower the rate.
      const uint64_t count = msg->value("count", uint64_t{0});
      const double rate = msg->value("rate", 1000.0);
      const uint32_t first = msg->value("first", uint32_t{0});
      std::promise<uint64_t> finished;
      auto sent = std::make_shared<uint64_t>(0);
      auto start = std::chrono::steady_clock::now();
      auto task = std::make_shared<base::RepeatingTask>();
      std::vector<uint8_t> payload(kPayloadSize);
      const auto tick = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(std::clamp(1.0 / rate, 0.0005, 0.02)));
      publisher_loop->Post([&, sent, task] {
        task->Start(*publisher_loop, base::Duration::zero(), [&, sent]() -> base::Duration {
          auto now = std::chrono::steady_clock::now();
          double elapsed = std::chrono::duration<double>(now - start).count();
          uint64_t due = std::min<uint64_t>(count, static_cast<uint64_t>(elapsed * rate) + 1);
          // A timer that ran late (a busy machine) lets the schedule slip
          // rather than send what is overdue in one burst, which would
          // overflow the source's socket while it fans out the first ones.
          const uint64_t burst = static_cast<uint64_t>(opts.burst);
          if (due > *sent + burst) {
            due = *sent + burst;
            start = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(static_cast<double>(due) / rate));
          }
          for (; *sent < due; ++*sent) {
            uint32_t n = first + static_cast<uint32_t>(*sent);
            rtp::Header h;
            h.sequence_number = static_cast<uint16_t>(n);
            h.timestamp = n * 3000u;
            h.marker = true;
            FillPayload(n, *sent % kKeyframeInterval == 0, payload.data());
            (void)publisher->WriteRTP(h, payload);
          }
          if (*sent == count) {
            finished.set_value(*sent);
            return base::Duration::zero();
          }
          return tick;
        });
      });
      uint64_t done = finished.get_future().get();
      task->Stop();
      FlushLoops(pool, 1);
      channel.Send({{"sent", done}});
    } else if (op == "stats") {
      // Waits (bounded) until what the sender says it forwarded has arrived.
      const uint64_t expect = msg->value("expect", uint64_t{0});
      auto total = [&] {
        uint64_t r = 0;
        for (auto& c : counts) r += c.received.load(std::memory_order_relaxed);
        return r;
      };
      PollUntil([&] { return total() >= expect; }, 5s);
      FlushLoops(pool, 1);
      uint64_t bad = 0, silent = 0;
      for (auto& c : counts) {
        bad += c.bad.load(std::memory_order_relaxed);
        if (c.received.load(std::memory_order_relaxed) == 0) silent++;
      }
      webrtc::DropStats drops;
      for (auto& pc : pcs) {
        auto d = pc->Drops();
        drops.not_ready += d.not_ready;
        drops.srtp_failed += d.srtp_failed;
        drops.malformed += d.malformed;
        drops.unroutable += d.unroutable;
      }
      channel.Send({{"received", total()},
                    {"bad", bad},
                    {"silent", silent},
                    {"drops", DescribeDrops(drops)}});
    } else if (op == "quit") {
      break;
    } else {
      channel.Send({{"error", "unknown op"}});
      status = 1;
    }
  }
  CloseAll(pcs, pool);
  publisher.reset();
  pool.Stop();
  return status;
}

// ---- sending side ----

uint64_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// Heap bytes in use (arenas and mapped chunks), for where a subscriber's
// memory goes.
uint64_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Snapshot {
  double cpu = 0;
  std::vector<double> loop_cpu;
  HookCounts hooks;
  uint64_t news = 0;
  uint64_t forwarded_sources = 0;
  uint64_t wakeups = 0;
};

struct RunResult {
  std::string forwarder = "bare";
  srtp::Profile profile{};
  size_t subscribers = 0;
  std::string negotiated;
  double rate = 0;
  uint64_t forwarded = 0;   // in the measured window
  double cpu_us = 0;        // per forwarded packet
  double limit_us = 0;      // per packet
  double limit1_us = 0;     // per packet, one datagram per system call
  double limit_live_us = 0;     // per packet, to a socket per subscriber that is read
  double limit_live_share = 0;  // of those datagrams, the share that the readers got
  std::vector<double> loop_cpu_us;  // per forwarded packet, each loop
  std::vector<int> loop_tids;
  double allocs = 0, news = 0, locks = 0, wakeups = 0;
  double rss_kib = 0;       // per subscriber stream
  // Heap in use per subscriber, by stage: made and negotiated, connected
  // (ICE, DTLS, SRTP), and grown by the first traffic (histories, queues).
  double heap_setup_kib = 0, heap_connect_kib = 0, heap_traffic_kib = 0;
  uint64_t per_stream = 0;  // packets each stream sent (its NACK history holds up to 1024)
  uint64_t expected = 0, received = 0, bad = 0, dropped = 0, silent = 0;
  uint64_t dropping_senders = 0, disconnected = 0;  // subscriber connections not connected at the end
  uint64_t queue_full = 0;  // of the dropped: the queue to the sender's loop was full
  std::string source_drops, receiver_drops;
  uint64_t rcvbuf_errors = 0;  // the kernel's, during the run
  std::string error;
};

// The video forwarding core over the subscriber connections: one retranslator
// with one VP8 encoding ("h") on the source's loop, and one video sender per
// subscriber writing to its connection's track.
class VideoCore {
 public:
  VideoCore(base::Scheduler& loop, const std::vector<std::shared_ptr<webrtc::Transceiver>>& transceivers) {
    auto config = std::make_shared<configs::Config>();
    config->lumo.receiveVideoBufferSize = 512;
    config->lumo.videoJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
    config->lumo.screensharingJitterBuffer = std::make_shared<configs::JitterBufferConfig>();
    videoService::VideoRetranslator::Params p;
    p.mainSessionID = "publisher";
    p.eventID = "bench";
    p.rtcpWriter = [this](std::vector<rtp::rtcp::Packet>) {
      plis_.fetch_add(1, std::memory_order_relaxed);
      return base::Error();
    };
    p.senderSSRC = 0xABCD;
    p.config = config;
    p.isEnabled = true;
    p.scheduler = &loop;
    source_ = videoService::NewVideoRetranslator(std::move(p));
    videoService::IncomingTrack t;
    t.rid = "h";
    t.ssrc = 0x1234;
    t.codec.Capability.MimeType = "video/VP8";
    t.codec.Capability.ClockRate = 90000;
    t.codec.PayloadType = 96;
    auto track = source_->StartIncomingTrack(false, t, videoService::RetranslateTransceiverType());
    if (!track.ok()) {
      error_ = track.error().message();
      return;
    }
    track_ = *track;
    for (const auto& tr : transceivers) {
      auto sender = videoService::NewSenderVideo("subscriber", videoService::NewTransceiverTransport(tr), nullptr,
                                                 logger::Logger(), videoService::TranscieverTypeVideo, config,
                                                 std::nullopt, nullptr);
      if (!sender.ok()) {
        error_ = sender.error().message();
        return;
      }
      if (auto err = source_->AddSender(*sender)) {
        error_ = err.message();
        return;
      }
      senders_.push_back(*sender);
    }
  }
  ~VideoCore() { Stop(); }
  // Before the connections close.
  void Stop() {
    for (auto& s : senders_) s->Stop();
    if (source_) source_->Stop();
  }
  const std::string& error() const { return error_; }
  // On the source's loop.
  void OnPacket(rtp::Packet& p) { track_->OnPacket(p, false); }
  uint64_t Written() const {
    uint64_t n = 0;
    for (const auto& s : senders_) n += s->PacketsWritten();
    return n;
  }

 private:
  std::shared_ptr<videoService::VideoRetranslator> source_;
  std::shared_ptr<videoService::VideoRetranslator::Track> track_;
  std::vector<std::shared_ptr<videoService::SenderVideo>> senders_;
  std::atomic<uint64_t> plis_{0};
  std::string error_;
};

// One source, N subscribers, one receiver process; one result per forwarder
// measured (the bare path first).
std::vector<RunResult> RunOnce(const Options& opts, srtp::Profile profile, size_t n) {
  std::vector<RunResult> results;
  RunResult res;
  res.profile = profile;
  res.subscribers = n;
  // Forwarded packets per second in all stays near 20k, unless told otherwise:
  // enough to dwarf the loops' idle work, and little enough that the receiver
  // process, on the same machine, keeps up.
  res.rate = opts.rate > 0 ? opts.rate : std::clamp(20000.0 / static_cast<double>(n), 20.0, 1000.0);
  const uint64_t warmup = opts.warmup >= 0 ? static_cast<uint64_t>(opts.warmup) : 1100;
  const uint64_t measured = std::max<uint64_t>(1, static_cast<uint64_t>(res.rate * opts.seconds));

  const int receiver_loops = opts.receiver_loops > 0 ? opts.receiver_loops : opts.loops;
  std::vector<std::string> child_args{"--receiver", "--profiles=" + std::string(ProfileFlag(profile)),
                                      "--loops=" + std::to_string(receiver_loops),
                                      "--sockbuf=" + std::to_string(opts.sockbuf),
                                      opts.sfu_chain ? "--chain=sfu" : "--chain=bare"};
  if (opts.pin_from >= 0) child_args.push_back("--pin-from=" + std::to_string(opts.pin_from + opts.loops));
  ChildProcess child(opts.self, child_args);
  if (!child.started()) {
    res.error = "receiver did not start";
    return {res};
  }
  auto& channel = child.channel();
  loop::LoopPool pool(opts.loops);
  if (opts.pin_from >= 0) {
    if (auto err = pool.PinToCores(opts.pin_from); err) {
      res.error = err.message();
      return {res};
    }
  }
  for (size_t i = 0; i < pool.size(); i++) res.loop_tids.push_back(pool.at(i).thread_id());
  if (opts.trace || opts.trace_setup) {
    PrepareTracing();
    for (size_t i = 0; i < pool.size(); i++) pool.at(i).Post([] { TraceThisThread(); });
    FlushLoops(pool, 1);
  }
  auto engine = VideoEngine();
  auto registry = std::make_shared<interceptor::Registry>();
  registry->Add(nack::NewResponderInterceptor());
  registry->Add(report::NewSenderInterceptor());
  SessionChains session_chains;
  // The receiver keeps a socket per connection: its connections all talk to
  // the same few shared sockets of ours, which only sockets of their own tell apart.
  webrtc::API source_api(engine, nullptr, LoopbackSettings(profile, opts.sockbuf, opts.shared_socket));
  const webrtc::SettingEngine subscriber_settings = LoopbackSettings(profile, opts.sockbuf, opts.shared_socket);
  webrtc::API subscriber_api(engine, registry, subscriber_settings);
  // The forwarder: on the source's loop, each packet to every subscriber's
  // own track, in order. Declared before the cleanup, which closes the
  // connections whose callbacks use it.
  std::atomic<const std::vector<std::shared_ptr<webrtc::TrackLocalStaticRTP>>*> targets{nullptr};
  std::vector<std::shared_ptr<webrtc::TrackLocalStaticRTP>> tracks;
  std::atomic<uint64_t> source_packets{0};
  std::atomic<uint64_t> source_bad{0};
  std::atomic<VideoCore*> video{nullptr};
  std::unique_ptr<VideoCore> core;
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  struct Cleanup {
    std::vector<std::shared_ptr<PeerConnection>>& pcs;
    loop::LoopPool& pool;
    std::unique_ptr<VideoCore>& core;
    ~Cleanup() {
      if (core) core->Stop();
      CloseAll(pcs, pool);
      pool.Stop();
    }
  } cleanup{pcs, pool, core};

  auto exchange = [&](const std::string& op, PeerConnection& pc) -> base::Error {
    auto offer = pc.CreateOffer();
    if (!offer.ok()) return offer.error();
    auto sdp = SetLocalAndGather(pc, *offer);
    if (!sdp.ok()) return sdp.error();
    if (!channel.Send({{"op", op}, {"sdp", *sdp}})) return base::Error::New("receiver gone");
    auto reply = channel.Receive();
    if (!reply || !reply->contains("sdp")) {
      return base::Error::New(reply ? reply->value("error", "no answer") : "receiver gone");
    }
    return pc.SetRemoteDescription({webrtc::SdpType::kAnswer, (*reply)["sdp"].get<std::string>()});
  };
  auto connected = [](const std::shared_ptr<PeerConnection>& pc) {
    return pc->ConnectionState() == webrtc::PeerConnectionState::kConnected;
  };


  loop::MediaLoop& source_loop = pool.Acquire();
  auto source = source_api.NewPeerConnection(source_loop, {});
  if (!source.ok()) {
    res.error = source.error().message();
    return {res};
  }
  pcs.push_back(*source);
  (*source)->OnTrack([&](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
    track->OnPacket([&](rtp::Packet& p, interceptor::Attributes&) {
      if (!PayloadLooksRight(p.payload)) source_bad.fetch_add(1, std::memory_order_relaxed);
      if (auto* c = video.load(std::memory_order_acquire)) {
        c->OnPacket(p);
      } else if (auto* list = targets.load(std::memory_order_acquire)) {
        for (const auto& t : *list) (void)t->WriteRTP(p);
      }
      source_packets.store(source_packets.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    });
  });
  webrtc::RTPTransceiverInit recvonly{webrtc::TransceiverDirection::kRecvOnly};
  if (auto t = (*source)->AddTransceiverFromKind(webrtc::MediaKind::kVideo, recvonly); !t.ok()) {
    res.error = t.error().message();
    return {res};
  }
  if (auto err = exchange("source", **source); err) {
    res.error = "source: " + err.message();
    return {res};
  }
  if (!PollUntil([&] { return connected(*source); }, 20s)) {
    res.error = "source did not connect";
    return {res};
  }
  res.negotiated = (*source)->GetStats().transport.SRTPCipher;
  const uint64_t rss_before = RssKiB();
  const uint64_t rcvbuf_before = UdpReceiveBufferErrors();

  std::vector<std::shared_ptr<webrtc::RtpSender>> senders;
  std::vector<std::shared_ptr<webrtc::Transceiver>> transceivers;
  webrtc::RTPTransceiverInit sendonly{webrtc::TransceiverDirection::kSendOnly};
  const uint64_t heap_before = HeapInUse();
  // The set-up runs on this thread and on the loops.
  if (opts.trace_setup) {
    TraceThisThread();
    SetTracing(true);
  }
  for (size_t i = 0; i < n; i++) {
    auto track = opts.shared_track && !tracks.empty()
                     ? base::Result<std::shared_ptr<webrtc::TrackLocalStaticRTP>>(tracks.front())
                     : webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "fwd-" + std::to_string(i),
                                                      "fanout");
    auto pc = opts.sfu_chain ? session_chains.NewPeerConnection(pool.Acquire(), subscriber_settings)
                             : subscriber_api.NewPeerConnection(pool.Acquire(), {});
    if (!track.ok() || !pc.ok()) {
      res.error = "subscriber connection " + std::to_string(i) + ": " +
                  (!pc.ok() ? pc.error().message() : track.error().message());
      return {res};
    }
    pcs.push_back(*pc);
    auto transceiver = (*pc)->AddTransceiverFromTrack(*track, sendonly);
    if (!transceiver.ok()) {
      res.error = transceiver.error().message();
      return {res};
    }
    senders.push_back((*transceiver)->Sender());
    transceivers.push_back(*transceiver);
    if (tracks.empty() || !opts.shared_track) tracks.push_back(*track);
    if (auto err = exchange("subscriber", **pc); err) {
      res.error = "subscriber " + std::to_string(i) + ": " + err.message();
      return {res};
    }
  }
  const uint64_t heap_made = HeapInUse();
  const auto connect_deadline = std::chrono::milliseconds(20000 + 50 * n);
  if (!PollUntil([&] { return std::all_of(pcs.begin(), pcs.end(), connected); }, connect_deadline)) {
    res.error = "not every subscriber connected";
    return {res};
  }
  FlushLoops(pool);
  const uint64_t heap_connected = HeapInUse();
  if (opts.trace_setup) {
    SetTracing(false);
    std::printf("  allocations while %zu subscribers were made and connected, most bytes first:\n", n);
    PrintTraces(25, static_cast<double>(n), true);
  }
  auto per_sub_kib = [&](uint64_t from, uint64_t to) {
    return static_cast<double>(to > from ? to - from : 0) / 1024.0 / static_cast<double>(n);
  };
  res.heap_setup_kib = per_sub_kib(heap_before, heap_made);
  res.heap_connect_kib = per_sub_kib(heap_made, heap_connected);

  uint32_t next_packet = 1;
  auto send = [&](uint64_t count) -> bool {
    uint64_t before = source_packets.load();
    if (!channel.Send({{"op", "send"}, {"count", count}, {"rate", res.rate}, {"first", next_packet}})) return false;
    auto reply = channel.Receive();
    next_packet += static_cast<uint32_t>(count);
    if (!reply || reply->value("sent", uint64_t{0}) != count) return false;
    // Bounded: a lost source packet must not hang the run.
    PollUntil([&] { return source_packets.load() >= before + count; }, 3s);
    FlushLoops(pool);
    return true;
  };
  auto snapshot = [&] {
    uint64_t wakeups = 0;
    for (size_t i = 0; i < pool.size(); i++) wakeups += pool.at(i).wakeups();
    std::vector<double> loop_cpu;
    for (size_t i = 0; i < pool.size(); i++) {
      loop_cpu.push_back(std::chrono::duration<double>(pool.at(i).CpuTime()).count());
    }
    return Snapshot{std::chrono::duration<double>(pool.CpuTime()).count(), std::move(loop_cpu), TotalHookCounts(),
                    base::testing::Allocations(), source_packets.load(), wakeups};
  };

  // The video core renumbers from 1, so it runs first: the bare path that
  // follows writes the source's numbers, which are ahead, and the receiver's
  // SRTP sees no step back.
  std::vector<std::string> phases;
  if (opts.forwarder == "both" || opts.forwarder == "video") phases.push_back("video");
  if (opts.forwarder == "both" || opts.forwarder == "bare") phases.push_back("bare");
  uint64_t expected = 0, received_before = 0;
  std::vector<uint64_t> dropped_before(senders.size(), 0);
  std::vector<uint64_t> queue_full_before(senders.size(), 0);
  for (const std::string& phase : phases) {
    RunResult r = res;
    r.forwarder = phase;
    if (phase == "video") {
      targets.store(nullptr, std::memory_order_release);
      FlushLoops(pool);
      core = std::make_unique<VideoCore>(source_loop, transceivers);
      if (!core->error().empty()) {
        r.error = "video core: " + core->error();
        results.push_back(r);
        return results;
      }
      video.store(core.get(), std::memory_order_release);
    } else {
      // The core stays attached until the end: stopping its senders would
      // stop their transceivers.
      video.store(nullptr, std::memory_order_release);
      FlushLoops(pool);
      targets.store(&tracks, std::memory_order_release);
    }
    auto written = [&] { return phase == "video" ? core->Written() : source_packets.load() * n; };
    const uint64_t phase_start = written();
    if (warmup > 0 && !send(warmup)) {
      r.error = "warm-up failed";
      results.push_back(r);
      return results;
    }
    Snapshot s0 = snapshot();
    const uint64_t w0 = written();
    if (results.empty()) r.heap_traffic_kib = per_sub_kib(heap_connected, HeapInUse());
    SetTracing(opts.trace);
    if (!send(measured)) {
      r.error = "send failed";
      results.push_back(r);
      return results;
    }
    SetTracing(false);
    Snapshot s1 = snapshot();
    const uint64_t w1 = written();
    r.forwarded = w1 - w0;
    if (r.forwarded == 0) {
      r.error = "nothing forwarded";
      results.push_back(r);
      return results;
    }
    const double fwd = static_cast<double>(r.forwarded);
    if (opts.trace) {
      std::printf("  stacks of the %s path, N=%zu, most frequent first:\n", phase.c_str(), n);
      PrintTraces(14, fwd);
    }
    r.cpu_us = (s1.cpu - s0.cpu) * 1e6 / fwd;
    for (size_t i = 0; i < s1.loop_cpu.size(); i++) r.loop_cpu_us.push_back((s1.loop_cpu[i] - s0.loop_cpu[i]) * 1e6 / fwd);
    r.allocs = static_cast<double>(s1.hooks.mallocs - s0.hooks.mallocs) / fwd;
    r.locks = static_cast<double>(s1.hooks.locks - s0.hooks.locks) / fwd;
    r.news = static_cast<double>(s1.news - s0.news) / fwd;
    r.wakeups = static_cast<double>(s1.wakeups - s0.wakeups) / fwd;
    r.per_stream = s1.forwarded_sources;
    r.rss_kib = static_cast<double>(RssKiB() - std::min(RssKiB(), rss_before)) / static_cast<double>(n);

    // What this phase wrote to the subscribers: every source packet to each
    // on the bare path; on the video path what the senders passed (those
    // waiting for their first keyframe pass nothing).
    expected += w1 - phase_start;
    r.expected = w1 - phase_start;
    // Drops of this phase only: the senders' counters run on over both.
    for (size_t i = 0; i < senders.size(); i++) {
      const uint64_t total = senders[i]->Stats().packets_dropped;
      const uint64_t d = total - std::min(total, dropped_before[i]);
      dropped_before[i] = total;
      r.dropped += d;
      if (d != 0) r.dropping_senders++;
      const uint64_t full = senders[i]->Stats().dropped_queue_full;
      r.queue_full += full - std::min(full, queue_full_before[i]);
      queue_full_before[i] = full;
    }
    for (size_t i = 1; i < pcs.size(); i++) {
      if (!connected(pcs[i])) r.disconnected++;
    }
    if (!channel.Send({{"op", "stats"}, {"expect", expected}})) {
      r.error = "receiver gone";
      results.push_back(r);
      return results;
    }
    auto stats = channel.Receive();
    if (!stats) {
      r.error = "no stats from the receiver";
      results.push_back(r);
      return results;
    }
    const uint64_t received = stats->value("received", uint64_t{0});
    r.received = received - std::min(received, received_before);
    received_before = received;
    r.bad = stats->value("bad", uint64_t{0}) + source_bad.load();
    r.silent = stats->value("silent", uint64_t{0});
    r.receiver_drops = stats->value("drops", "");
    r.source_drops = DescribeDrops((*source)->Drops());
    r.rcvbuf_errors = UdpReceiveBufferErrors() - rcvbuf_before;
    const uint64_t published = next_packet - 1;
    if (s1.forwarded_sources < published) {
      r.error = "source leg lost " + std::to_string(published - s1.forwarded_sources) + " packets";
    }
    results.push_back(r);
  }
  channel.Send({{"op", "quit"}});

  video.store(nullptr, std::memory_order_release);
  targets.store(nullptr, std::memory_order_release);
  FlushLoops(pool);
  const double limit = MeasurePhysicalLimit(profile, n, 200000, kPacketSize);
  const double limit1 = MeasurePhysicalLimit(profile, n, 100000, kPacketSize, 1);
  double live_share = 0;
  const double limit_live = MeasurePhysicalLimit(profile, n, 200000, kPacketSize, 64, true, &live_share);
  for (auto& r : results) {
    r.limit_us = limit;
    r.limit1_us = limit1;
    r.limit_live_us = limit_live;
    r.limit_live_share = live_share;
  }
  // The bare path first in the table.
  std::reverse(results.begin(), results.end());
  return results;
}

void PrintHeader(bool hooks, const Options& opts) {
  std::printf("fan-out of %zu-byte RTP packets; CPU of the sending side's loop threads per forwarded packet\n",
              kPacketSize);
  std::printf("subscriber chain: %s; bare path: %s\n",
              opts.sfu_chain ? "a participant session's (stats, cc, twcc, nack, reports)"
                             : "NACK responder and sender reports",
              opts.shared_track ? "one track bound to every subscriber" : "a track per subscriber");
  std::printf("limit: copy + SRTP protect + sendmmsg over loopback, one thread, same subscribers%s\n",
              hooks ? "" : "; allocs and locks not counted in this build (sanitizer)");
  std::printf("  lim1: one datagram per sendmsg; limlv: from one socket to a socket per subscriber that a thread"
              " reads, as the forwarder sends (the receivers' wake-ups are then in the sender's system calls)\n");
  std::printf("%-28s %-5s %6s %6s %9s %9s %8s %6s %8s %6s %8s %6s %8s %8s %8s %8s %9s %7s %9s %6s\n", "profile",
              "path", "N", "pps", "forwarded", "cpu_us", "limit_us", "ratio", "lim1_us", "ratio1", "limlv_us",
              "ratiolv", "allocs", "new", "locks", "wakes", "rss_KiB", "pkts", "loss", "bad");
}

void PrintRow(const RunResult& r) {
  if (!r.error.empty() && r.forwarded == 0) {
    std::printf("%-28s %-5s %6zu  failed: %s\n", std::string(srtp::ToString(r.profile)).c_str(), r.forwarder.c_str(),
                r.subscribers, r.error.c_str());
    return;
  }
  const uint64_t lost = r.expected > r.received ? r.expected - r.received : 0;
  std::printf(
      "%-28s %-5s %6zu %6.0f %9lu %9.2f %8.2f %6.1f %8.2f %6.1f %8.2f %6.1f %8.2f %8.2f %8.2f %8.3f %9.0f %7lu %9lu"
      " %6lu\n",
      r.negotiated.empty() ? std::string(srtp::ToString(r.profile)).c_str() : r.negotiated.c_str(),
      r.forwarder.c_str(), r.subscribers, r.rate, static_cast<unsigned long>(r.forwarded), r.cpu_us, r.limit_us,
      r.limit_us > 0 ? r.cpu_us / r.limit_us : 0.0, r.limit1_us, r.limit1_us > 0 ? r.cpu_us / r.limit1_us : 0.0,
      r.limit_live_us, r.limit_live_us > 0 ? r.cpu_us / r.limit_live_us : 0.0, r.allocs, r.news, r.locks, r.wakeups, r.rss_kib, static_cast<unsigned long>(r.per_stream),
              static_cast<unsigned long>(lost), static_cast<unsigned long>(r.bad));
  std::string loops;
  for (size_t i = 0; i < r.loop_cpu_us.size(); i++) {
    char one[64];
    std::snprintf(one, sizeof(one), "%s%.2f (tid %d)", i ? ", " : "", r.loop_cpu_us[i],
                  i < r.loop_tids.size() ? r.loop_tids[i] : 0);
    loops += one;
  }
  if (!loops.empty()) std::printf("  cpu_us per loop: %s\n", loops.c_str());
  if (r.limit_live_us > 0 && r.limit_live_share < 0.999) {
    std::printf("  limlv: the readers got %.1f%% of its datagrams (the rest were dropped by a full socket)\n",
                100.0 * r.limit_live_share);
  }
  if (r.heap_traffic_kib > 0) {
    std::printf("  heap in use per subscriber: %.0f KiB made and negotiated, %.0f KiB more once connected, %.0f KiB"
                " more after the warm-up\n",
                r.heap_setup_kib, r.heap_connect_kib, r.heap_traffic_kib);
  }
  if (r.dropped || r.silent || !r.error.empty() || lost) {
    std::printf("  note: %lu dropped (%lu of them by a full queue to the sender's loop) by %lu senders, %lu subscriber"
                " connections not connected at the end, %lu subscribers received nothing%s%s\n",
                static_cast<unsigned long>(r.dropped), static_cast<unsigned long>(r.queue_full),
                static_cast<unsigned long>(r.dropping_senders),
                static_cast<unsigned long>(r.disconnected), static_cast<unsigned long>(r.silent),
                r.error.empty() ? "" : "; ", r.error.c_str());
    std::printf("  drops at the source: %s; at the receiver: %s; UDP receive-buffer drops: %lu\n",
                r.source_drops.c_str(), r.receiver_drops.c_str(), static_cast<unsigned long>(r.rcvbuf_errors));
  }
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  auto opts = ParseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr,
                 "usage: %s [--subscribers=1,10,100] [--profiles=gcm,cm] [--loops=4] [--receiver-loops=N] [--seconds=5]"
                 " [--rate=PPS]"
                 " [--warmup=PACKETS] [--forwarder=bare|video|both] [--pin] [--sockbuf=BYTES] [--burst=PACKETS] [--trace]"
                 " [--ice=shared|nice] [--chain=bare|sfu] [--tracks=own|shared]"
                 " [--trace-setup]\n",
                 argv[0]);
    return 2;
  }
  if (opts->receiver) return RunReceiver(*opts, opts->profiles.front());
  if (opts->single) {
    std::vector<RunResult> rows = RunOnce(*opts, opts->profiles.front(), opts->subscribers.front());
    bool ok = !rows.empty();
    const RunResult* bare = nullptr;
    const RunResult* video = nullptr;
    for (const auto& r : rows) {
      PrintRow(r);
      ok = ok && r.error.empty() && r.received >= r.expected && r.bad == 0 && r.dropped == 0;
      // Shown even beside a row with a note: the note says what went wrong.
      if (r.forwarded > 0) (r.forwarder == "bare" ? bare : video) = &r;
    }
    if (bare && video) {
      std::printf("  video core over the bare path, N=%zu: %.2f us vs %.2f us per forwarded packet, ratio %.2f"
                  " (target <= 1.2); allocs %.2f vs %.2f, new %.3f vs %.3f, locks %.2f vs %.2f\n",
                  video->subscribers, video->cpu_us, bare->cpu_us, video->cpu_us / bare->cpu_us, video->allocs,
                  bare->allocs, video->news, bare->news, video->locks, bare->locks);
    }
    return ok ? 0 : 1;
  }
  // Each row in a process of its own: memory that one run gave back to the
  // allocator (or left in the packet pool) would hide another's growth.
  PrintHeader(HooksActive(), *opts);
  std::fflush(stdout);
  bool ok = true;
  for (srtp::Profile profile : opts->profiles) {
    for (size_t n : opts->subscribers) {
      std::vector<std::string> args{"--single", "--subscribers=" + std::to_string(n),
                                         "--profiles=" + std::string(ProfileFlag(profile)),
                                         "--loops=" + std::to_string(opts->loops),
                                         "--receiver-loops=" + std::to_string(opts->receiver_loops),
                                         "--seconds=" + std::to_string(opts->seconds),
                                         "--rate=" + std::to_string(opts->rate),
                                         "--warmup=" + std::to_string(opts->warmup),
                                         "--forwarder=" + opts->forwarder,
                                         std::string(opts->shared_socket ? "--ice=shared" : "--ice=nice"),
                                         std::string(opts->sfu_chain ? "--chain=sfu" : "--chain=bare"),
                                         std::string(opts->shared_track ? "--tracks=shared" : "--tracks=own"),
                                         "--sockbuf=" + std::to_string(opts->sockbuf),
                                         "--burst=" + std::to_string(opts->burst)};
      if (opts->trace) args.push_back("--trace");
      if (opts->trace_setup) args.push_back("--trace-setup");
      if (opts->pin_from >= 0) args.push_back("--pin-from=" + std::to_string(opts->pin_from));
      int status = RunToEnd(opts->self, args);
      if (status != 0) {
        std::printf("  (run exited with status %d)\n", status);
        ok = false;
      }
      std::fflush(stdout);
    }
  }
  std::printf(
      "columns: per forwarded packet (cpu_us, allocs = malloc calls of every library, new = operator new,"
      " locks = pthread and GLib mutex acquisitions, wakes = loop wake-ups, each a system call); rss_KiB per"
      " subscriber stream after pkts packets on each (its NACK history keeps up to 1024);"
      " loss = forwarded - received\n");
  std::printf("result: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace fanout

int main(int argc, char** argv) { return fanout::Main(argc, argv); }
