#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interceptor/factory.h"
#include "interceptor/interceptor.h"
#include "interceptor/internal/rtpbuffer/rtp_buffer.h"
#include "interceptor/logging.h"

namespace nack {

class ResponderInterceptor;

using ResponderOption = std::function<base::Error(ResponderInterceptor&)>;
// Maps a media payload type to its RTX payload type; 0 means none.
using RTXPayloadTypeGetter = std::function<uint8_t(uint8_t)>;

ResponderOption ResponderSize(uint16_t size);
ResponderOption ResponderDelayBetweenLastSend(base::Duration delay);
ResponderOption ResponderMaxDelayLastSend(base::Duration delay);
ResponderOption ResponderSetIsRTXEnabled(bool enabled);
ResponderOption RtxPayloadTypeGetter(RTXPayloadTypeGetter getter);
ResponderOption SetResponderInterceptorCallback(std::function<void(std::shared_ptr<ResponderInterceptor>)> cb);

using ResponderInterceptorFactory = interceptor::OptionFactory<ResponderInterceptor>;

std::shared_ptr<ResponderInterceptorFactory> NewResponderInterceptor(std::vector<ResponderOption> opts = {});

// ResponderInterceptor answers generic NACKs: it keeps every packet sent on each
// outgoing stream that negotiated NACK (header fields and a reference to the
// payload) and resends what is asked for, in RTX form when the stream has an RTX
// SSRC and payload type. Resends run as tasks on the scheduler, never on the
// RTCP read path.
//
// The histories belong to the connection's loop: packets are stored by the
// stream writers and resent by the scheduler's tasks there, without a lock.
// The calls below may come from any thread; ClearBuffer posts to the loop.
class ResponderInterceptor final : public interceptor::NoOp,
                                   public std::enable_shared_from_this<ResponderInterceptor> {
 public:
  explicit ResponderInterceptor(base::Scheduler& scheduler);

  std::shared_ptr<interceptor::RTPWriter> BindLocalStream(const interceptor::StreamInfo& info,
                                                          std::shared_ptr<interceptor::RTPWriter> writer) override;
  void UnbindLocalStream(const interceptor::StreamInfo& info) override;
  std::shared_ptr<interceptor::RTCPReader> BindRTCPReader(std::shared_ptr<interceptor::RTCPReader> reader) override;

  // Empties a stream's buffer (its source changed: old packets must not go out).
  // Off the loop it is posted there, so it takes effect on the loop's next turn.
  void ClearBuffer(uint32_t ssrc);
  // A stream bound later with this SSRC gets no buffer (padding probes).
  void AddIgnoredSSRC(uint32_t ssrc);
  // While set, NACKs for the stream are ignored; its packets are still kept.
  void SetNackThrottled(uint32_t ssrc, bool throttled);
  // Whether a stream of this SSRC is bound, with its buffer.
  bool HasStream(uint32_t ssrc) { return FindStream(ssrc) != nullptr; }

  // A NACK handled off the read path; public for the reader object.
  void HandleNack(const rtp::rtcp::TransportLayerNack& nack);

  // Checks the ring size and delays once the options ran.
  base::Error Init();

 private:
  friend ResponderOption ResponderSize(uint16_t);
  friend ResponderOption ResponderDelayBetweenLastSend(base::Duration);
  friend ResponderOption ResponderMaxDelayLastSend(base::Duration);
  friend ResponderOption ResponderSetIsRTXEnabled(bool);
  friend ResponderOption RtxPayloadTypeGetter(RTXPayloadTypeGetter);

  // Kept inside its stream's writer (one object per stream, fewer pointers
  // to follow per packet); the table holds it through the writer.
  struct LocalStream {
    LocalStream(const ResponderInterceptor& r, std::shared_ptr<interceptor::RTPWriter> w, uint16_t first_rtx)
        : buffer(r.size_, r.delay_between_last_send_, r.max_delay_last_send_, r.scheduler_.clock()),
          writer(std::move(w)),
          rtx_sequencer(first_rtx) {}
    // Loop-confined, as are the sequencer and the writer's calls.
    rtpbuffer::RTPBuffer buffer;
    std::shared_ptr<interceptor::RTPWriter> writer;
    std::atomic<bool> throttled{false};
    rtp::SequenceGenerator rtx_sequencer;
  };
  class StreamWriter;
  std::shared_ptr<LocalStream> FindStream(uint32_t ssrc);
  base::Error SendPacket(LocalStream& stream, rtpbuffer::StoredPacket& packet);

  base::Scheduler& scheduler_;
  uint16_t size_ = 1024;
  base::Duration delay_between_last_send_ = std::chrono::milliseconds(50);
  base::Duration max_delay_last_send_ = std::chrono::seconds(6);
  bool is_rtx_enabled_ = true;
  RTXPayloadTypeGetter get_rtx_payload_type_ = [](uint8_t pt) { return static_cast<uint8_t>(pt + 1); };
  interceptor::LeveledLogger log_{"nack_responder"};
  // Where a resend builds its RTX payload; used on the loop only.
  std::array<uint8_t, rtpbuffer::kPacketStorageSize> rtx_scratch_{};

  std::mutex ignored_mu_;
  std::unordered_set<uint32_t> ignored_streams_;
  // Guards the map only (bind, unbind, each NACK and the calls above), never a
  // packet's path: the writers hold their stream.
  std::mutex streams_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<LocalStream>> streams_;
};

}  // namespace nack
