#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "webrtc/sctp/dcep.h"

namespace sctp {

class SctpTransport;

// Options of a new channel. A negotiated channel is agreed out of band: both
// sides create it with the same id and no DCEP handshake takes place.
struct DataChannelInit {
  bool ordered = true;
  // Milliseconds; at most one of the two limits.
  std::optional<uint16_t> max_packet_life_time;
  std::optional<uint16_t> max_retransmits;
  std::string protocol;
  bool negotiated = false;
  // Required when negotiated; an in-band channel without one takes the next free
  // stream of our DTLS role's parity.
  std::optional<uint16_t> id;
  // The DCEP priority field (256 is the W3C "low", the default).
  uint16_t priority = 256;
};

enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };
std::string_view ToString(DataChannelState state);

// One received message; data is valid only during the callback.
struct DataChannelMessage {
  bool is_string = false;
  std::span<const uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Sentinel causes, for Is().
const base::Error& ErrChannelNotOpen();
const base::Error& ErrMessageTooLarge();

// DataChannel is one SCTP stream pair with a label. Its getters, sends, Close
// and callback setters may be used from any thread; the callbacks run on the
// transport's loop, never under a lock of ours. An open or close handler set
// after its event (OnOpen on an open channel) runs once, soon, on the loop.
class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(const DataChannelMessage&)>;
  using Handler = std::function<void()>;

  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return protocol_; }
  uint16_t id() const { return id_.load(std::memory_order_acquire); }
  bool negotiated() const { return negotiated_; }
  const Reliability& reliability() const { return reliability_; }
  bool ordered() const { return reliability_.ordered; }
  std::optional<uint16_t> max_retransmits() const { return reliability_.max_retransmits; }
  std::optional<uint16_t> max_packet_life_time() const { return reliability_.max_packet_life_time; }
  uint16_t priority() const { return priority_; }
  DataChannelState ready_state() const { return state_.load(std::memory_order_acquire); }

  // Queue one message for the loop and return; only while open.
  base::Error Send(std::span<const uint8_t> data);
  base::Error SendText(std::string_view text);

  // Bytes accepted by Send and not yet handed to SCTP.
  uint64_t buffered_amount() const { return buffered_.load(std::memory_order_acquire); }
  uint64_t buffered_amount_low_threshold() const { return low_threshold_.load(std::memory_order_acquire); }
  void SetBufferedAmountLowThreshold(uint64_t threshold) { low_threshold_.store(threshold, std::memory_order_release); }

  void OnOpen(Handler handler);
  void OnClose(Handler handler);
  void OnMessage(MessageHandler handler);
  // Runs when the buffered amount falls from above the threshold to at or below it.
  void OnBufferedAmountLow(Handler handler);

  // Resets both streams (RFC 8831 6.7); messages sent before still go out
  // first. Runs once; on_close follows when the peer has reset its side too.
  void Close();

 private:
  friend class SctpTransport;

  DataChannel(std::weak_ptr<SctpTransport> transport, base::Scheduler& loop, uint16_t id, std::string label,
              const DataChannelInit& init);

  base::Error SendMessage(Ppid ppid, std::span<const uint8_t> data);
  // Loop side, called by the transport.
  void SetOpen();
  void SetClosing();
  void SetClosed();
  void Deliver(const DataChannelMessage& message);
  void Sent(size_t bytes);

  // Installs an open or close handler; one set after its event runs once, posted.
  void SetStateHandler(std::shared_ptr<const Handler>& slot, DataChannelState when, Handler handler);

  const std::weak_ptr<SctpTransport> transport_;
  base::Scheduler& loop_;
  std::atomic<uint16_t> id_;  // moves only before the association starts (SctpTransport::Configure)
  const std::string label_;
  const std::string protocol_;
  const Reliability reliability_;
  const uint16_t priority_;
  const bool negotiated_;

  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> low_threshold_{0};
  std::atomic<bool> close_called_{false};

  // Guards the handlers and the moves of state_; never held while a handler runs.
  std::mutex mu_;
  std::shared_ptr<const Handler> on_open_;
  std::shared_ptr<const Handler> on_close_;
  std::shared_ptr<const Handler> on_buffered_low_;
  std::shared_ptr<const MessageHandler> on_message_;

  // Loop only.
  bool open_started_ = false;  // DCEP open sent or negotiated channel announced
  bool waiting_ack_ = false;   // until the ACK, messages go ordered (RFC 8832 6)
  bool reset_queued_ = false;
  bool outgoing_reset_ = false;
  bool incoming_reset_ = false;
};

}  // namespace sctp
