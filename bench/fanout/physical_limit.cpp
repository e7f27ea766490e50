#include "bench/fanout/physical_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace fanout {
namespace {

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

double MeasurePhysicalLimit(srtp::Profile profile, size_t subscribers, size_t packets, size_t packet_size,
                            size_t batch) {
  if (subscribers == 0 || packet_size < 12 || batch == 0) return -1;
  std::mt19937 rng(std::random_device{}());
  std::vector<std::unique_ptr<srtp::SrtpSession>> sessions;
  for (size_t i = 0; i < subscribers; i++) {
    std::vector<uint8_t> key(srtp::MasterKeyLength(profile)), salt(srtp::MasterSaltLength(profile));
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : salt) b = static_cast<uint8_t>(rng());
    srtp::SessionConfig config;
    config.profile = profile;
    config.direction = srtp::Direction::kOutbound;
    config.master.Assign(key, salt);
    auto session = srtp::NewSrtpSession(config);
    if (!session.ok()) return -1;
    sessions.push_back(std::move(session).value());
  }

  // A sink that is never read: on loopback the kernel delivers (or drops, once
  // the sink's queue is full) inside the sender's system call, so the sender's
  // CPU time is the whole cost of the send.
  Socket sink, out;
  sink.fd = socket(AF_INET, SOCK_DGRAM, 0);
  out.fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(to);
  if (sink.fd < 0 || out.fd < 0 || bind(sink.fd, reinterpret_cast<sockaddr*>(&to), len) != 0 ||
      getsockname(sink.fd, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
      connect(out.fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    return -1;
  }

  std::vector<uint8_t> source(packet_size);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(source.data(), header, sizeof(header));
  for (size_t i = sizeof(header); i < packet_size; i++) source[i] = static_cast<uint8_t>(i);

  const size_t kBatch = batch;
  const size_t room = packet_size + srtp::kMaxTrailerLength;
  std::vector<uint8_t> buffers(subscribers * room);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  size_t queued = 0;
  bool failed = false;
  auto flush = [&] {
    size_t off = 0;
    while (off < queued) {
      int n = sendmmsg(out.fd, msgs.data() + off, static_cast<unsigned>(queued - off), 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    queued = 0;
  };

  const size_t rounds = packets / subscribers + 1;
  const double start = ThreadCpuSeconds();
  for (size_t r = 0; r < rounds && !failed; r++) {
    for (size_t i = 0; i < subscribers; i++) {
      uint8_t* buf = buffers.data() + i * room;
      std::memcpy(buf, source.data(), packet_size);
      buf[2] = static_cast<uint8_t>(r >> 8);
      buf[3] = static_cast<uint8_t>(r);
      buf[8] = static_cast<uint8_t>(i >> 8);
      buf[11] = static_cast<uint8_t>(i);
      size_t length = packet_size;
      if (sessions[i]->ProtectRtp({buf, room}, length) != srtp::Status::kOk) return -1;
      iovs[queued] = {buf, length};
      msgs[queued] = {};
      msgs[queued].msg_hdr.msg_iov = &iovs[queued];
      msgs[queued].msg_hdr.msg_iovlen = 1;
      if (++queued == kBatch) flush();
    }
  }
  flush();
  const double elapsed = ThreadCpuSeconds() - start;
  if (failed) return -1;
  return elapsed * 1e6 / static_cast<double>(rounds * subscribers);
}

}  // namespace fanout
