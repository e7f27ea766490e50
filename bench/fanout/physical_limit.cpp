/*
 * Measures the CPU time the calling thread spends to copy, SRTP-protect and send UDP packets over
 * loopback, as microseconds per packet. MeasurePhysicalLimit sets up one outbound session per
 * subscriber, then sends in rounds: each packet is built in its subscriber's buffer, queued, and
 * handed to sendmmsg once a batch is full. The datagrams go to one unread socket or, when live, to
 * the sockets of LiveSinks, whose thread drains them and counts arrivals in an atomic that the
 * measuring thread reads at the end.
 */
#include "bench/fanout/physical_limit.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace fanout {
namespace {

// Counts the calling thread alone, so neither the LiveSinks reader nor time spent sleeping enters
// the result.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Owns one descriptor. A copy would close it a second time, so sockets_ gets its full size at
// construction and is not resized.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// One socket per subscriber on 127.0.0.1, drained by a thread of its own
// until the object goes.
class LiveSinks {
 public:
  // A failure returns early, leaving addresses_ short or the reader unstarted; ok() detects both
  // and must be checked before address() is used.
  LiveSinks(size_t count, int core) : sockets_(count) {
    epoll_.fd = epoll_create1(0);
    if (epoll_.fd < 0) return;
    for (size_t i = 0; i < count; i++) {
      sockets_[i].fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      // The port stays zero, so bind picks a free one and getsockname writes it back into a for
      // the sender to use.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof(a);
      int size = 4 << 20;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = sockets_[i].fd;
      if (sockets_[i].fd < 0 || setsockopt(sockets_[i].fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
          bind(sockets_[i].fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          getsockname(sockets_[i].fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
          epoll_ctl(epoll_.fd, EPOLL_CTL_ADD, sockets_[i].fd, &ev) != 0) {
        return;
      }
      addresses_.push_back(a);
    }
    // Started last, once every socket is registered with epoll and addresses_ is complete.
    reader_ = std::thread([this] { Read(); });
    if (core >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(core, &set);
      pthread_setaffinity_np(reader_.native_handle(), sizeof(set), &set);
    }
  }
  ~LiveSinks() {
    stop_.store(true);
    // Read uses epoll_ and sockets_, so the thread has to end before the members are destroyed.
    if (reader_.joinable()) reader_.join();
  }
  bool ok() const { return addresses_.size() == sockets_.size() && reader_.joinable(); }
  const sockaddr_in& address(size_t i) const { return addresses_[i]; }
  uint64_t received() const { return received_.load(); }

 private:
  void Read() {
    constexpr int kBatch = 64;
    std::vector<uint8_t> room(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    epoll_event events[64];
    while (!stop_.load(std::memory_order_relaxed)) {
      // The 10 ms timeout lets the loop notice stop_ even when no datagrams arrive.
      int ready = epoll_wait(epoll_.fd, events, 64, 10);
      for (int e = 0; e < ready; e++) {
        for (;;) {
          for (int i = 0; i < kBatch; i++) {
            iovs[i] = {room.data() + i * 2048, 2048};
            // recvmmsg writes its results into these headers, so they are rebuilt before every
            // call.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int n = recvmmsg(events[e].data.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          // Zero or an error, which includes an empty queue, ends this socket's turn and moves on
          // to the next ready one.
          if (n <= 0) break;
          received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        }
      }
    }
  }

  Socket epoll_;
  std::vector<Socket> sockets_;
  std::vector<sockaddr_in> addresses_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread reader_;
};

}  // namespace

double MeasurePhysicalLimit(srtp::Profile profile, size_t subscribers, size_t packets, size_t packet_size, size_t batch,
                            bool live, double* received, const LimitOptions& options) {
  // The 12 bytes are the fixed RTP header that is copied to the front of every packet.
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
  // In live mode out stays unconnected, because each message then names its own destination.
  if (sink.fd < 0 || out.fd < 0 || bind(sink.fd, reinterpret_cast<sockaddr*>(&to), len) != 0 ||
      getsockname(sink.fd, reinterpret_cast<sockaddr*>(&to), &len) != 0 ||
      (!live && connect(out.fd, reinterpret_cast<sockaddr*>(&to), len) != 0)) {
    return -1;
  }
  std::unique_ptr<LiveSinks> sinks;
  if (live) {
    sinks = std::make_unique<LiveSinks>(subscribers, options.reader_core);
    if (!sinks->ok()) return -1;
  }

  std::vector<uint8_t> source(packet_size);
  const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(source.data(), header, sizeof(header));
  for (size_t i = sizeof(header); i < packet_size; i++) source[i] = static_cast<uint8_t>(i);

  const size_t kBatch = batch;
  // Protection happens in place and lengthens the packet, so each buffer keeps space for the
  // trailer.
  const size_t room = packet_size + srtp::kMaxTrailerLength;
  std::vector<uint8_t> buffers(subscribers * room);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iovs(kBatch);
  size_t queued = 0;
  bool failed = false;
  auto flush = [&] {
    size_t off = 0;
    while (off < queued) {
      // sendmmsg may accept fewer messages than offered; off resumes at the first one not yet
      // sent.
      int n = sendmmsg(out.fd, msgs.data() + off, static_cast<unsigned>(queued - off), 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    queued = 0;
  };

  // Rounds [from, to): one packet to every subscriber each. The sequence
  // numbers go on across the warm-up, as a live stream's do.
  auto send = [&](size_t from, size_t to) {
    for (size_t r = from; r < to && !failed; r++) {
      for (size_t i = 0; i < subscribers; i++) {
        uint8_t* buf = buffers.data() + i * room;
        std::memcpy(buf, source.data(), packet_size);
        // Bytes 2 and 3 hold the low 16 bits of the round as the sequence number: round 300 gives
        // 1 and 44, and 65536 wraps to 0. Bytes 8 and 11 set the SSRC from the subscriber index,
        // distinct for up to 65536 subscribers.
        buf[2] = static_cast<uint8_t>(r >> 8);
        buf[3] = static_cast<uint8_t>(r);
        buf[8] = static_cast<uint8_t>(i >> 8);
        buf[11] = static_cast<uint8_t>(i);
        size_t length = packet_size;
        // length goes in as the plain size and comes back as the protected size, which the iovec
        // below needs.
        if (sessions[i]->ProtectRtp({buf, room}, length) != srtp::Status::kOk) {
          failed = true;
          return;
        }
        iovs[queued] = {buf, length};
        msgs[queued] = {};
        msgs[queued].msg_hdr.msg_iov = &iovs[queued];
        msgs[queued].msg_hdr.msg_iovlen = 1;
        if (sinks) {
          msgs[queued].msg_hdr.msg_name = const_cast<sockaddr_in*>(&sinks->address(i));
          msgs[queued].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        }
        if (++queued == kBatch) flush();
      }
    }
    // Sends the last, partly filled batch. After the warm-up this also keeps its leftovers out of
    // the timed stretch.
    flush();
  };

  // Rounded to whole rounds with one added: 1000 packets for 300 subscribers make 4 rounds, or
  // 1200 packets. Zero skips the warm-up.
  const size_t warm = options.warmup_packets > 0 ? options.warmup_packets / subscribers + 1 : 0;
  send(0, warm);
  // The added round means at least one is timed even when packets is below subscribers, so the
  // final division never sees zero.
  const size_t rounds = packets / subscribers + 1;
  const double start = ThreadCpuSeconds();
  send(warm, warm + rounds);
  const double elapsed = ThreadCpuSeconds() - start;
  if (failed) return -1;
  if (sinks && received) {
    // What is still queued arrives within the readers' next turns.
    const uint64_t sent = (warm + rounds) * subscribers;
    // Dropped datagrams would keep the count below sent forever, so the wait ends after 100 sleeps
    // of 5 ms, about half a second.
    for (int i = 0; i < 100 && sinks->received() < sent; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *received = static_cast<double>(sinks->received()) / static_cast<double>(sent);
  }
  return elapsed * 1e6 / static_cast<double>(rounds * subscribers);
}

}  // namespace fanout
