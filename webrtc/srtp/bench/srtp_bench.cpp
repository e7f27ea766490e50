#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "webrtc/srtp/srtp_session.h"
#include "webrtc/srtp/tests/libsrtp_session.h"

namespace {

constexpr size_t kPacket = 1200;

// Our transform, or libsrtp2 (the reference) for comparison.
enum class Impl { kOpenSsl, kLibSrtp };

std::unique_ptr<srtp::SrtpSession> Session(srtp::Profile profile, srtp::Direction direction,
                                           Impl impl = Impl::kOpenSsl) {
  std::vector<uint8_t> key(srtp::MasterKeyLength(profile), 0x11), salt(srtp::MasterSaltLength(profile), 0x22);
  srtp::SessionConfig config;
  config.profile = profile;
  config.direction = direction;
  config.master.Assign(key, salt);
  auto session = impl == Impl::kOpenSsl ? srtp::NewSrtpSession(config) : srtp::NewLibSrtpSession(config);
  return std::move(session).value();
}

std::vector<uint8_t> RtpPacket() {
  std::vector<uint8_t> p(kPacket, 0xab);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(p.data(), header, sizeof(header));
  return p;
}

// What a sender does per packet: copy the shared packet into its own buffer,
// stamp the sequence number, protect in place.
class Protector {
 public:
  explicit Protector(srtp::Profile profile, Impl impl = Impl::kOpenSsl)
      : session_(Session(profile, srtp::Direction::kOutbound, impl)),
        packet_(RtpPacket()),
        buffer_(kPacket + srtp::kMaxTrailerLength) {}

  // The protected packet, empty when protecting failed.
  std::span<const uint8_t> Next() {
    std::memcpy(buffer_.data(), packet_.data(), kPacket);
    ++seq_;
    buffer_[2] = static_cast<uint8_t>(seq_ >> 8);
    buffer_[3] = static_cast<uint8_t>(seq_);
    size_t length = kPacket;
    if (session_->ProtectRtp(buffer_, length) != srtp::Status::kOk) return {};
    return {buffer_.data(), length};
  }

 private:
  std::unique_ptr<srtp::SrtpSession> session_;
  const std::vector<uint8_t> packet_;
  std::vector<uint8_t> buffer_;
  uint16_t seq_ = 0;
};

void CountPackets(benchmark::State& state) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["packets/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
  state.counters["per_packet"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_ProtectRtp(benchmark::State& state, srtp::Profile profile, Impl impl) {
  Protector protector(profile, impl);
  for (auto _ : state) {
    auto p = protector.Next();
    if (p.empty()) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(p.data());
  }
  CountPackets(state);
}

// `count` packets protected ahead by `out`, sequence numbers 0, 1, ...
std::vector<std::vector<uint8_t>> ProtectedRun(srtp::SrtpSession& out, size_t count) {
  std::vector<std::vector<uint8_t>> ring(count);
  const auto packet = RtpPacket();
  for (size_t i = 0; i < ring.size(); ++i) {
    ring[i] = packet;
    ring[i].resize(kPacket + srtp::kMaxTrailerLength);
    ring[i][2] = static_cast<uint8_t>(i >> 8);
    ring[i][3] = static_cast<uint8_t>(i);
    size_t length = kPacket;
    (void)out.ProtectRtp(ring[i], length);
    ring[i].resize(length);
  }
  return ring;
}

void BM_UnprotectRtp(benchmark::State& state, srtp::Profile profile, Impl impl) {
  auto out = Session(profile, srtp::Direction::kOutbound, impl);
  auto in = Session(profile, srtp::Direction::kInbound, impl);
  // Protected packets made ahead, so that only unprotect is timed; the replay
  // window needs fresh sequence numbers, hence the ring of 60000.
  const auto ring = ProtectedRun(*out, 60000);
  std::vector<uint8_t> buffer(kPacket + srtp::kMaxTrailerLength);
  size_t i = 0;
  for (auto _ : state) {
    if (i == ring.size()) {
      state.PauseTiming();
      in = Session(profile, srtp::Direction::kInbound, impl);
      i = 0;
      state.ResumeTiming();
    }
    std::memcpy(buffer.data(), ring[i].data(), ring[i].size());
    size_t length = ring[i].size();
    if (in->UnprotectRtp(buffer, length) != srtp::Status::kOk) state.SkipWithError("unprotect failed");
    ++i;
  }
  CountPackets(state);
}

// Many sessions taken in turn, one packet each, as a fan-out sender walks its
// subscribers: each session's state is cold again by its next turn, so this
// shows what a packet costs beyond the cipher when the caches do not help.
// All sessions share one source packet and one output buffer, as the fan-out
// path does with its per-loop scratch; only the session state differs.
void BM_ProtectRtpMany(benchmark::State& state, srtp::Profile profile) {
  const auto contexts = static_cast<size_t>(state.range(0));
  std::vector<std::unique_ptr<srtp::SrtpSession>> sessions;
  for (size_t i = 0; i < contexts; ++i) sessions.push_back(Session(profile, srtp::Direction::kOutbound));
  const auto packet = RtpPacket();
  std::vector<uint8_t> buffer(kPacket + srtp::kMaxTrailerLength);
  size_t next = 0;
  uint16_t seq = 0;
  for (auto _ : state) {
    if (next == contexts) {
      next = 0;
      ++seq;
    }
    std::memcpy(buffer.data(), packet.data(), kPacket);
    buffer[2] = static_cast<uint8_t>(seq >> 8);
    buffer[3] = static_cast<uint8_t>(seq);
    size_t length = kPacket;
    if (sessions[next++]->ProtectRtp(buffer, length) != srtp::Status::kOk) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  CountPackets(state);
}

// The receiving side of the same: every session unprotects the same run of
// packets (all share one key), taking turns per packet.
void BM_UnprotectRtpMany(benchmark::State& state, srtp::Profile profile) {
  const auto contexts = static_cast<size_t>(state.range(0));
  auto out = Session(profile, srtp::Direction::kOutbound);
  const auto ring = ProtectedRun(*out, 4096);
  auto fresh = [&] {
    std::vector<std::unique_ptr<srtp::SrtpSession>> sessions;
    for (size_t i = 0; i < contexts; ++i) sessions.push_back(Session(profile, srtp::Direction::kInbound));
    return sessions;
  };
  auto sessions = fresh();
  std::vector<uint8_t> buffer(kPacket + srtp::kMaxTrailerLength);
  size_t next = 0, at = 0;
  for (auto _ : state) {
    if (next == contexts) {
      next = 0;
      if (++at == ring.size()) {
        state.PauseTiming();
        sessions = fresh();
        at = 0;
        state.ResumeTiming();
      }
    }
    std::memcpy(buffer.data(), ring[at].data(), ring[at].size());
    size_t length = ring[at].size();
    if (sessions[next++]->UnprotectRtp(buffer, length) != srtp::Status::kOk) {
      state.SkipWithError("unprotect failed");
    }
  }
  CountPackets(state);
}

// A UDP sender and a receiver bound on 127.0.0.1. The receiver is not read
// while timing: on loopback the kernel carries a datagram all the way to the
// receiving socket inside the sender's sendto, and with the queue full it
// drops it there, so the figure is the sender's whole cost per packet. A
// draining thread would add its wake-ups and cache traffic to that cost and
// compete for the same cores, and its pace would cap the sender's.
class LoopbackPair {
 public:
  LoopbackPair() {
    receiver_ = socket(AF_INET, SOCK_DGRAM, 0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(to_);
    ok_ = receiver_ >= 0 && sender_ >= 0 && bind(receiver_, reinterpret_cast<sockaddr*>(&to_), len) == 0 &&
          getsockname(receiver_, reinterpret_cast<sockaddr*>(&to_), &len) == 0;
  }
  ~LoopbackPair() {
    if (receiver_ >= 0) close(receiver_);
    if (sender_ >= 0) close(sender_);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  bool Send(std::span<const uint8_t> packet) {
    return sendto(sender_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)) ==
           static_cast<ssize_t>(packet.size());
  }

  // Proves the path before timing: one datagram sent must arrive whole.
  bool Check(std::span<const uint8_t> packet) {
    if (!ok_ || !Send(packet)) return false;
    pollfd p{receiver_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    std::vector<uint8_t> got(packet.size() + 1);
    return recv(receiver_, got.data(), got.size(), 0) == static_cast<ssize_t>(packet.size());
  }

 private:
  int receiver_ = -1;
  int sender_ = -1;
  sockaddr_in to_{};
  bool ok_ = false;
};

// The floor: sendto alone of an already protected packet.
void BM_SendTo(benchmark::State& state) {
  LoopbackPair pair;
  Protector protector(srtp::Profile::kAeadAes128Gcm);
  const auto packet = protector.Next();
  if (!pair.Check(packet)) {
    state.SkipWithError("loopback UDP path does not work");
    return;
  }
  for (auto _ : state) {
    if (!pair.Send(packet)) state.SkipWithError("sendto failed");
  }
  CountPackets(state);
}

void BM_ProtectAndSendTo(benchmark::State& state, srtp::Profile profile) {
  LoopbackPair pair;
  Protector protector(profile);
  if (!pair.Check(protector.Next())) {
    state.SkipWithError("loopback UDP path does not work");
    return;
  }
  for (auto _ : state) {
    auto p = protector.Next();
    if (p.empty() || !pair.Send(p)) state.SkipWithError("protect or sendto failed");
  }
  CountPackets(state);
}

constexpr auto kGcm = srtp::Profile::kAeadAes128Gcm;
constexpr auto kGcm256 = srtp::Profile::kAeadAes256Gcm;
constexpr auto kCm80 = srtp::Profile::kAes128CmHmacSha1_80;
constexpr auto kCm32 = srtp::Profile::kAes128CmHmacSha1_32;

// Ours (OpenSSL) next to libsrtp2 for each profile.
BENCHMARK_CAPTURE(BM_ProtectRtp, AeadAes128Gcm_OpenSsl, kGcm, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, AeadAes128Gcm_LibSrtp, kGcm, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, AeadAes256Gcm_OpenSsl, kGcm256, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, AeadAes256Gcm_LibSrtp, kGcm256, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, Aes128CmHmacSha1_80_OpenSsl, kCm80, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, Aes128CmHmacSha1_80_LibSrtp, kCm80, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, Aes128CmHmacSha1_32_OpenSsl, kCm32, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtp, Aes128CmHmacSha1_32_LibSrtp, kCm32, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, AeadAes128Gcm_OpenSsl, kGcm, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, AeadAes128Gcm_LibSrtp, kGcm, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, Aes128CmHmacSha1_80_OpenSsl, kCm80, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, Aes128CmHmacSha1_80_LibSrtp, kCm80, Impl::kLibSrtp)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, AeadAes256Gcm_OpenSsl, kGcm256, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtp, Aes128CmHmacSha1_32_OpenSsl, kCm32, Impl::kOpenSsl)->Unit(benchmark::kMicrosecond);
// Ours over many sessions in turn (the argument is the number of sessions).
BENCHMARK_CAPTURE(BM_ProtectRtpMany, AeadAes128Gcm, kGcm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtpMany, AeadAes256Gcm, kGcm256)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtpMany, Aes128CmHmacSha1_80, kCm80)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ProtectRtpMany, Aes128CmHmacSha1_32, kCm32)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtpMany, AeadAes128Gcm, kGcm)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtpMany, AeadAes256Gcm, kGcm256)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtpMany, Aes128CmHmacSha1_80, kCm80)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UnprotectRtpMany, Aes128CmHmacSha1_32, kCm32)->Arg(1000)->Unit(benchmark::kMicrosecond);
// Kernel time dominates these, so they are timed on the wall clock.
BENCHMARK(BM_SendTo)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProtectAndSendTo, AeadAes128Gcm, kGcm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProtectAndSendTo, Aes128CmHmacSha1_80, kCm80)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
