/*
 * Implements the channel's side of sending, state changes and callbacks, leaving the wire work to
 * the transport. Outgoing data passes from Send or SendText through SendMessage into the
 * transport's queue, and Sent later takes the bytes off the buffered count. State moves from
 * connecting through open and closing to closed, with steps skipped when a channel ends early but
 * never reversed. Event methods copy the handler pointer under mu_ and call it after unlocking, so
 * a handler may call back into the channel without deadlock.
 */
#include "webrtc/sctp/data_channel.h"

#include "webrtc/sctp/sctp_transport.h"

namespace sctp {

std::string_view ToString(DataChannelState state) {
  switch (state) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "unknown";
}

// A function-local static gives every caller the same error object, built on first use, so it can
// serve as a cause to compare against.
const base::Error& ErrChannelNotOpen() {
  static const base::Error err = base::Error::New("data channel is not open");
  return err;
}

const base::Error& ErrMessageTooLarge() {
  static const base::Error err = base::Error::New("message too large");
  return err;
}

// reliability_ is filled by position: max_retransmits comes before max_packet_life_time, the
// reverse of DataChannelInit. Both have the same type, so a swap would still compile.
DataChannel::DataChannel(std::weak_ptr<SctpTransport> transport, base::Scheduler& loop, uint16_t id,
                         std::string label, const DataChannelInit& init)
    : transport_(std::move(transport)),
      loop_(loop),
      id_(id),
      label_(std::move(label)),
      protocol_(init.protocol),
      reliability_{init.ordered, init.max_retransmits, init.max_packet_life_time},
      priority_(init.priority),
      negotiated_(init.negotiated) {}

DataChannel::~DataChannel() = default;

// SCTP has no empty message, so emptiness is signalled by the payload identifier instead of by the
// length.
base::Error DataChannel::Send(std::span<const uint8_t> data) {
  return SendMessage(data.empty() ? Ppid::kBinaryEmpty : Ppid::kBinary, data);
}

base::Error DataChannel::SendText(std::string_view text) {
  return SendMessage(text.empty() ? Ppid::kStringEmpty : Ppid::kString,
                     {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

base::Error DataChannel::SendMessage(Ppid ppid, std::span<const uint8_t> data) {
  // The locked pointer keeps the transport alive until Enqueue returns.
  auto transport = transport_.lock();
  if (!transport || ready_state() != DataChannelState::kOpen) {
    return base::Error::Wrap(fmt::format("data channel \"{}\" ({})", label_, ToString(ready_state())),
                             ErrChannelNotOpen());
  }
  // A message of exactly the limit passes.
  if (data.size() > transport->max_message_size()) {
    return base::Error::WithCause(fmt::format("data channel \"{}\": message of {} bytes, the limit is {}: {}", label_,
                                              data.size(), transport->max_message_size(),
                                              ErrMessageTooLarge().message()),
                                  ErrMessageTooLarge());
  }
  // Counted before Enqueue, since the loop could otherwise report the bytes as sent before they
  // were added and wrap the unsigned count.
  buffered_.fetch_add(data.size(), std::memory_order_acq_rel);
  transport->Enqueue(SctpTransport::Outgoing{shared_from_this(), ppid, false, {data.begin(), data.end()}});
  return {};
}

void DataChannel::Sent(size_t bytes) {
  const uint64_t before = buffered_.fetch_sub(bytes, std::memory_order_acq_rel);
  const uint64_t threshold = buffered_amount_low_threshold();
  // Only the call that crosses the threshold goes on. With a threshold of 100, going from 150 to
  // 90 runs the handler, while 90 to 40 or 150 to 120 does not.
  if (before <= threshold || before - bytes > threshold) return;
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_buffered_low_;
  }
  if (handler) (*handler)();
}

void DataChannel::SetOpen() {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    // A channel already closing or closed stays so, and its open handler is not run by a late
    // open.
    if (state_.load() != DataChannelState::kConnecting) return;
    state_.store(DataChannelState::kOpen, std::memory_order_release);
    handler = on_open_;
  }
  if (handler) (*handler)();
}

void DataChannel::SetClosing() {
  std::lock_guard lock(mu_);
  const auto state = state_.load();
  if (state == DataChannelState::kConnecting || state == DataChannelState::kOpen) {
    state_.store(DataChannelState::kClosing, std::memory_order_release);
  }
}

void DataChannel::SetClosed() {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    // A repeated call stops here, so the close handler is not run twice.
    if (state_.load() == DataChannelState::kClosed) return;
    state_.store(DataChannelState::kClosed, std::memory_order_release);
    handler = on_close_;
  }
  buffered_.store(0, std::memory_order_release);
  if (handler) (*handler)();
}

// A message that arrives while no handler is set is dropped, not kept for a later one.
void DataChannel::Deliver(const DataChannelMessage& message) {
  std::shared_ptr<const MessageHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = on_message_;
  }
  if (handler) (*handler)(message);
}

void DataChannel::OnOpen(Handler handler) {
  SetStateHandler(on_open_, DataChannelState::kOpen, std::move(handler));
}

void DataChannel::OnClose(Handler handler) {
  SetStateHandler(on_close_, DataChannelState::kClosed, std::move(handler));
}

void DataChannel::SetStateHandler(std::shared_ptr<const Handler>& slot, DataChannelState when, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  bool late = false;
  {
    // The state moves under the same lock, so a handler runs either from the
    // move or from here, never both.
    std::lock_guard lock(mu_);
    slot = shared;
    late = state_.load() == when;
  }
  // The loop lives as long as the transport, not necessarily as long as us.
  if (late && !transport_.expired()) loop_.Post([self = shared_from_this(), shared] { (*shared)(); });
}

void DataChannel::OnMessage(MessageHandler handler) {
  auto shared = std::make_shared<const MessageHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  on_message_ = std::move(shared);
}

void DataChannel::OnBufferedAmountLow(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mu_);
  on_buffered_low_ = std::move(shared);
}

void DataChannel::Close() {
  // The exchange lets one caller through even when several threads close at once.
  if (close_called_.exchange(true)) return;
  auto transport = transport_.lock();
  // Without a transport nobody is left to reset the streams, so the state goes straight to closed.
  if (!transport) {
    std::lock_guard lock(mu_);
    state_.store(DataChannelState::kClosed, std::memory_order_release);
    return;
  }
  SetClosing();
  transport->CloseChannel(shared_from_this());
}

}  // namespace sctp
