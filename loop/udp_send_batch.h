#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace loop {

// UdpSendBatch collects the datagrams that a media loop's connections write
// during one turn and sends them at the end of the turn, one sendmmsg per
// socket (channels that share a socket and follow each other in the turn go in
// one call, each datagram to its own destination), instead of one system call
// per datagram. The storage (a fixed set
// of datagram slots) is allocated once, on first use; a batch that runs out of
// slots is sent early. Datagrams of one channel leave in the order they were
// written. Loop thread only: nothing here is locked.
class UdpSendBatch {
 public:
  // Room per datagram: the largest datagram of the media path plus the SRTP
  // trailer, rounded up.
  static constexpr size_t kSlotSize = 1536;
  static constexpr size_t kDefaultSlots = 256;

  explicit UdpSendBatch(size_t slots = kDefaultSlots);
  ~UdpSendBatch();
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // One socket and destination (a transport's selected pair).
  class Channel {
   public:
    explicit Channel(UdpSendBatch& batch);
    // Sends what is still queued.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Where datagrams go; fd < 0 (or a null address) detaches the channel.
    // What was queued for the previous destination is sent first.
    void SetDestination(int fd, const sockaddr* to, socklen_t to_len);
    bool attached() const { return fd_ >= 0; }

    // Room for one datagram, written in place and queued by Commit. Asking
    // again before Commit gives the same room. Empty when detached. Inline:
    // it is asked once per packet and subscriber.
    std::span<uint8_t> Reserve() {
      if (fd_ < 0) return {};
      if (reserved_ < 0) reserved_ = batch_.TakeSlot();
      if (reserved_ < 0) return {};
      return {batch_.slot(reserved_), kSlotSize};
    }
    void Commit(size_t size);
    // Copies a datagram into the batch; false when detached or too large.
    bool Queue(const uint8_t* data, size_t size);
    // Sends this channel's queued datagrams now.
    void Flush();

    size_t queued() const { return queued_; }
    // Datagrams the socket refused when the batch was sent (full buffer,
    // unreachable), counted, never logged.
    uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
    uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

   private:
    friend class UdpSendBatch;
    void DropReservation();
    // What Reserve and Commit use per datagram comes first, together; the
    // destination is read only when the batch is sent.
    UdpSendBatch& batch_;
    int fd_ = -1;
    int32_t head_ = -1, tail_ = -1;  // slots queued, linked in order
    int32_t reserved_ = -1;
    size_t queued_ = 0;
    bool pending_ = false;  // in the batch's list of channels to send
    Channel* next_pending_ = nullptr;
    std::atomic<uint64_t> errors_{0};
    std::atomic<uint64_t> sent_{0};
    socklen_t to_len_ = 0;
    sockaddr_storage to_{};
  };

  // Sends every channel's queued datagrams: the end of a loop turn.
  void Flush();
  bool empty() const { return pending_ == nullptr; }

  // System calls made to send, and the datagrams they carried.
  uint64_t send_calls() const { return send_calls_.load(std::memory_order_relaxed); }
  uint64_t datagrams() const { return datagrams_.load(std::memory_order_relaxed); }
  size_t capacity() const { return slots_; }

 private:
  int32_t TakeSlot() {
    if (free_ < 0) return TakeSlotSlow();
    const int32_t s = free_;
    free_ = next_[s];
    return s;
  }
  // Makes the storage on first use and sends a full batch early.
  int32_t TakeSlotSlow();
  void SendChannel(Channel& c);
  // Adds c's queued datagrams to the messages from index n on; returns the new count.
  size_t AppendChannel(Channel& c, size_t n);
  // Sends messages [0, n) from fd and frees their slots.
  void SendRun(int fd, size_t n);
  void Unlink(Channel& c);
  uint8_t* slot(int32_t i) { return storage_.get() + static_cast<size_t>(i) * kSlotSize; }

  const size_t slots_;
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<int32_t[]> next_;   // per slot: the next slot of its channel, or the next free one
  std::unique_ptr<uint32_t[]> size_;  // per slot: the datagram's size
  std::unique_ptr<mmsghdr[]> msgs_;
  std::unique_ptr<iovec[]> iovs_;
  std::unique_ptr<Channel*[]> owner_;   // per message: its channel
  std::unique_ptr<int32_t[]> slot_of_;  // per message: its slot
  int32_t free_ = -1;
  Channel* pending_ = nullptr;
  Channel* pending_tail_ = nullptr;
  std::atomic<uint64_t> send_calls_{0};
  std::atomic<uint64_t> datagrams_{0};
};

}  // namespace loop
