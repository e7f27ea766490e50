#include "loop/udp_send_batch.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace loop {

UdpSendBatch::UdpSendBatch(size_t slots) : slots_(slots == 0 ? 1 : slots) {}

UdpSendBatch::~UdpSendBatch() {
  // Channels outlive their batch only by mistake; what they queued is lost.
  for (Channel* c = pending_; c != nullptr; c = c->next_pending_) c->pending_ = false;
}

int32_t UdpSendBatch::TakeSlotSlow() {
  if (!storage_) {
    // Once, on the first datagram of the loop.
    storage_ = std::make_unique<uint8_t[]>(slots_ * kSlotSize);
    next_ = std::make_unique<int32_t[]>(slots_);
    size_ = std::make_unique<uint32_t[]>(slots_);
    msgs_ = std::make_unique<mmsghdr[]>(slots_);
    iovs_ = std::make_unique<iovec[]>(slots_);
    owner_ = std::make_unique<Channel*[]>(slots_);
    slot_of_ = std::make_unique<int32_t[]>(slots_);
    for (size_t i = 0; i < slots_; i++) next_[i] = i + 1 < slots_ ? static_cast<int32_t>(i + 1) : -1;
    free_ = 0;
  }
  // A full batch goes out early; each channel's datagrams keep their order.
  if (free_ < 0) Flush();
  if (free_ < 0) return -1;
  int32_t s = free_;
  free_ = next_[s];
  return s;
}

void UdpSendBatch::Unlink(Channel& c) {
  Channel* prev = nullptr;
  for (Channel* it = pending_; it != nullptr; prev = it, it = it->next_pending_) {
    if (it != &c) continue;
    (prev ? prev->next_pending_ : pending_) = it->next_pending_;
    if (pending_tail_ == it) pending_tail_ = prev;
    break;
  }
  c.next_pending_ = nullptr;
  c.pending_ = false;
}

size_t UdpSendBatch::AppendChannel(Channel& c, size_t n) {
  for (int32_t s = c.head_; s >= 0; s = next_[s]) {
    iovs_[n] = {slot(s), size_[s]};
    msghdr& h = msgs_[n].msg_hdr;
    h = {};
    h.msg_name = &c.to_;
    h.msg_namelen = c.to_len_;
    h.msg_iov = &iovs_[n];
    h.msg_iovlen = 1;
    msgs_[n].msg_len = 0;
    owner_[n] = &c;
    slot_of_[n] = s;
    n++;
  }
  c.head_ = c.tail_ = -1;
  c.queued_ = 0;
  return n;
}

void UdpSendBatch::SendRun(int fd, size_t n) {
  size_t off = 0;
  uint64_t sent = 0, calls = 0;
  while (off < n) {
    int r = sendmmsg(fd, &msgs_[off], static_cast<unsigned>(n - off), MSG_DONTWAIT);
    calls++;
    if (r > 0) {
      for (size_t i = off; i < off + static_cast<size_t>(r); i++) owner_[i]->sent_.fetch_add(1, std::memory_order_relaxed);
      off += static_cast<size_t>(r);
      sent += static_cast<uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      // The socket is full: what is left of this turn is dropped, as a
      // datagram socket would drop it.
      for (size_t i = off; i < n; i++) owner_[i]->errors_.fetch_add(1, std::memory_order_relaxed);
      off = n;
      break;
    }
    // This datagram is refused (too large, unreachable); the rest may pass.
    owner_[off]->errors_.fetch_add(1, std::memory_order_relaxed);
    off++;
  }
  // The slots go back to the free list.
  for (size_t i = 0; i < n; i++) {
    next_[slot_of_[i]] = free_;
    free_ = slot_of_[i];
  }
  send_calls_.fetch_add(calls, std::memory_order_relaxed);
  datagrams_.fetch_add(sent, std::memory_order_relaxed);
}

void UdpSendBatch::SendChannel(Channel& c) {
  if (c.head_ < 0) return;
  if (c.fd_ < 0) {
    // Detached meanwhile: what it queued cannot leave.
    size_t n = AppendChannel(c, 0);
    c.errors_.fetch_add(n, std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
      next_[slot_of_[i]] = free_;
      free_ = slot_of_[i];
    }
    return;
  }
  SendRun(c.fd_, AppendChannel(c, 0));
}

void UdpSendBatch::Flush() {
  // Channels that follow each other on one socket (all the connections of a
  // loop on a shared socket) leave in one sendmmsg, each message with its own
  // destination; every channel's datagrams keep their order.
  Channel* c = pending_;
  pending_ = pending_tail_ = nullptr;
  size_t n = 0;
  int fd = -1;
  while (c != nullptr) {
    Channel* next = c->next_pending_;
    c->next_pending_ = nullptr;
    c->pending_ = false;
    if (c->head_ >= 0 && c->fd_ < 0) {
      SendChannel(*c);
    } else if (c->head_ >= 0) {
      if (n > 0 && c->fd_ != fd) {
        SendRun(fd, n);
        n = 0;
      }
      fd = c->fd_;
      n = AppendChannel(*c, n);
    }
    c = next;
  }
  if (n > 0) SendRun(fd, n);
}

UdpSendBatch::Channel::Channel(UdpSendBatch& batch) : batch_(batch) {}

UdpSendBatch::Channel::~Channel() {
  // A detached, empty channel touches nothing of the batch, so that it may go
  // on another thread or after its loop.
  if (pending_ || head_ >= 0) Flush();
  DropReservation();
}

void UdpSendBatch::Channel::DropReservation() {
  if (reserved_ < 0) return;
  batch_.next_[reserved_] = batch_.free_;
  batch_.free_ = std::exchange(reserved_, -1);
}

void UdpSendBatch::Channel::SetDestination(int fd, const sockaddr* to, socklen_t to_len) {
  if (pending_ || head_ >= 0) Flush();
  DropReservation();
  if (fd < 0 || to == nullptr || to_len == 0 || to_len > sizeof(to_)) {
    fd_ = -1;
    to_len_ = 0;
    return;
  }
  fd_ = fd;
  std::memcpy(&to_, to, to_len);
  to_len_ = to_len;
}

void UdpSendBatch::Channel::Commit(size_t size) {
  if (reserved_ < 0) return;
  const int32_t s = std::exchange(reserved_, -1);
  if (size == 0 || size > kSlotSize || fd_ < 0) {
    batch_.next_[s] = batch_.free_;
    batch_.free_ = s;
    return;
  }
  batch_.size_[s] = static_cast<uint32_t>(size);
  batch_.next_[s] = -1;
  if (tail_ >= 0) {
    batch_.next_[tail_] = s;
  } else {
    head_ = s;
  }
  tail_ = s;
  queued_++;
  if (!pending_) {
    pending_ = true;
    next_pending_ = nullptr;
    if (batch_.pending_tail_ != nullptr) {
      batch_.pending_tail_->next_pending_ = this;
    } else {
      batch_.pending_ = this;
    }
    batch_.pending_tail_ = this;
  }
}

bool UdpSendBatch::Channel::Queue(const uint8_t* data, size_t size) {
  if (size == 0 || size > kSlotSize) return false;
  auto room = Reserve();
  if (room.empty()) return false;
  std::memcpy(room.data(), data, size);
  Commit(size);
  return true;
}

void UdpSendBatch::Channel::Flush() {
  if (pending_) batch_.Unlink(*this);
  batch_.SendChannel(*this);
}

}  // namespace loop
