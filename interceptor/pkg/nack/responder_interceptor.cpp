/*
 * Keeps the packets sent on outgoing streams that negotiated NACK and resends those a peer reports
 * lost. BindLocalStream puts a StreamWriter in front of the writer below, and it stores each
 * packet before passing it down. On the RTCP side a wrapped reader picks the NACKs out of what was
 * read and posts each as a task, which looks the stream up by media SSRC and writes the stored
 * packets straight to the writer below. Size, delays, RTX switch and getter are copied into a
 * stream when it is bound, so the options must run before that.
 */
#include "interceptor/pkg/nack/responder_interceptor.h"


#include "interceptor/pkg/nack/generator_interceptor.h"
#include "pkg/base/random.h"

namespace nack {

using interceptor::Attributes;

ResponderOption ResponderSize(uint16_t size) {
  return [size](ResponderInterceptor& r) {
    r.size_ = size;
    return base::Error();
  };
}
ResponderOption ResponderDelayBetweenLastSend(base::Duration delay) {
  return [delay](ResponderInterceptor& r) {
    r.delay_between_last_send_ = delay;
    return base::Error();
  };
}
ResponderOption ResponderMaxDelayLastSend(base::Duration delay) {
  return [delay](ResponderInterceptor& r) {
    r.max_delay_last_send_ = delay;
    return base::Error();
  };
}
ResponderOption ResponderSetIsRTXEnabled(bool enabled) {
  return [enabled](ResponderInterceptor& r) {
    r.is_rtx_enabled_ = enabled;
    return base::Error();
  };
}
// Copies the getter instead of moving it out, so that the same option can run on more than one
// interceptor.
ResponderOption RtxPayloadTypeGetter(RTXPayloadTypeGetter getter) {
  return [getter = std::move(getter)](ResponderInterceptor& r) {
    r.get_rtx_payload_type_ = getter;
    return base::Error();
  };
}
// Needs an interceptor already owned by a shared_ptr when the options run, since shared_from_this
// throws otherwise.
ResponderOption SetResponderInterceptorCallback(std::function<void(std::shared_ptr<ResponderInterceptor>)> cb) {
  return [cb = std::move(cb)](ResponderInterceptor& r) {
    cb(r.shared_from_this());
    return base::Error();
  };
}

std::shared_ptr<ResponderInterceptorFactory> NewResponderInterceptor(std::vector<ResponderOption> opts) {
  return std::make_shared<ResponderInterceptorFactory>(std::move(opts));
}

base::Error ResponderInterceptor::Init() {
  return rtpbuffer::CheckSize(size_, 0);
}

ResponderInterceptor::ResponderInterceptor(base::Scheduler& scheduler) : scheduler_(scheduler) {}

// Stores each packet of the stream, then passes it on.
class ResponderInterceptor::StreamWriter final : public interceptor::RTPWriter {
 public:
  StreamWriter(const ResponderInterceptor& owner, std::shared_ptr<interceptor::RTPWriter> below, uint16_t first_rtx,
               uint32_t ssrc, bool rtx_enabled, uint32_t rtx_ssrc, RTXPayloadTypeGetter getter)
      : stream(owner, std::move(below), first_rtx),
        ssrc_(ssrc),
        rtx_ssrc_(rtx_enabled ? rtx_ssrc : 0),
        get_rtx_payload_type_(std::move(getter)) {}

  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload, Attributes& attributes) override {
    // Only the bound SSRC belongs in this history: a packet of another SSRC goes down unstored, or
    // its numbers would mix with this stream's.
    if (header.ssrc != ssrc_) return stream.writer->Write(header, payload, attributes);
    // Asked for every packet of a stream with RTX: a renegotiation may give
    // the same media payload type another RTX payload type, and the getter is
    // what knows.
    const uint8_t rtx_pt = rtx_ssrc_ != 0 ? get_rtx_payload_type_(header.payload_type) : 0;
    // Stored before the write, while the header is still as the stages below have not yet changed
    // it. If storing fails, the packet is not sent either.
    if (auto err = stream.buffer.Add(header, payload, rtx_ssrc_, rtx_pt, attributes.payload_buffer());
        err) {
      return err;
    }
    return stream.writer->Write(header, payload, attributes);
  }

  LocalStream stream;

 private:
  const uint32_t ssrc_;
  const uint32_t rtx_ssrc_;  // 0 when the stream has no RTX stream or RTX is off
  RTXPayloadTypeGetter get_rtx_payload_type_;
};

std::shared_ptr<interceptor::RTPWriter> ResponderInterceptor::BindLocalStream(
    const interceptor::StreamInfo& info, std::shared_ptr<interceptor::RTPWriter> writer) {
  // Without generic NACK the caller gets its own writer back, so such a stream has no extra step
  // per packet.
  if (!streamSupportNack(info)) return writer;
  {
    std::lock_guard lock(ignored_mu_);
    if (ignored_streams_.contains(info.SSRC)) {
      log_.Infof("ignored by filter, maybe padding,ssrc {}", info.SSRC);
      return writer;
    }
  }
  if (rtpbuffer::CheckSize(size_, 0)) return writer;  // checked by Init, unless it was skipped
  // The RTX numbering is seeded with a random value of at least 1 and below 0x8000, which leaves
  // half of the 16-bit range before it wraps.
  const auto r = static_cast<uint16_t>(base::RandomUint32In(0, 32766));
  auto stream_writer = std::make_shared<StreamWriter>(*this, std::move(writer), static_cast<uint16_t>(r + 1), info.SSRC,
                                                      is_rtx_enabled_, info.SSRCRetransmission, get_rtx_payload_type_);
  {
    std::lock_guard lock(streams_mu_);
    // The pointer aims at the stream inside the writer but shares ownership of the whole writer.
    // Binding the same SSRC again replaces the entry, and NACKs then reach the new history only.
    streams_[info.SSRC] = std::shared_ptr<LocalStream>(stream_writer, &stream_writer->stream);
  }
  return stream_writer;
}

// Drops just the table's reference. Whoever still holds the writer can go on sending through it,
// but NACKs no longer find the stream.
void ResponderInterceptor::UnbindLocalStream(const interceptor::StreamInfo& info) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(info.SSRC);
}

std::shared_ptr<interceptor::RTCPReader> ResponderInterceptor::BindRTCPReader(
    std::shared_ptr<interceptor::RTCPReader> reader) {
  class Reader final : public interceptor::RTCPReader {
   public:
    Reader(std::shared_ptr<interceptor::RTCPReader> below, std::weak_ptr<ResponderInterceptor> owner,
           base::Scheduler& scheduler)
        : below_(std::move(below)), owner_(std::move(owner)), scheduler_(scheduler) {}
    base::Result<size_t> Read(std::span<uint8_t> buf, Attributes& attributes) override {
      auto n = below_->Read(buf, attributes);
      if (!n.ok()) return n;
      auto packets = attributes.GetRTCPPackets(buf.first(*n));
      // RTCP that does not parse fails the whole read, even though the reader below succeeded.
      if (!packets.ok()) return packets.error();
      for (const auto& p : *packets) {
        const auto* nack = std::get_if<rtp::rtcp::TransportLayerNack>(&p);
        if (nack == nullptr) continue;
        // The task runs after this read has returned, so it takes its own copy of the NACK. The
        // weak pointer turns it into a no-op once the interceptor is gone.
        scheduler_.Post([owner = owner_, nack = *nack] {
          if (auto self = owner.lock()) self->HandleNack(nack);
        });
      }
      return n;
    }

   private:
    std::shared_ptr<interceptor::RTCPReader> below_;
    std::weak_ptr<ResponderInterceptor> owner_;
    base::Scheduler& scheduler_;
  };
  return std::make_shared<Reader>(std::move(reader), weak_from_this(), scheduler_);
}

std::shared_ptr<ResponderInterceptor::LocalStream> ResponderInterceptor::FindStream(uint32_t ssrc) {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(ssrc);
  return it == streams_.end() ? nullptr : it->second;
}

void ResponderInterceptor::HandleNack(const rtp::rtcp::TransportLayerNack& nack) {
  // Holding the stream keeps its buffer and writer alive even if it is unbound
  // while the resend runs.
  auto stream = FindStream(nack.media_ssrc);
  // Checked once per NACK: throttling set while one is being answered applies from the next.
  if (!stream || stream->throttled.load()) return;
  for (const auto& pair : nack.nacks) {
    // One pair can name up to 17 numbers, the packet id and the 16 after it: id 3 with mask 0x8001
    // asks for 3, 4 and 19.
    pair.ForEach([&](uint16_t seq) {
      rtpbuffer::StoredPacket* p = stream->buffer.Get(seq);
      // Leaves only the lambda, so the other numbers of the pair are still tried.
      if (p == nullptr) return;
      if (auto err = SendPacket(*stream, *p)) log_.Warnf("failed resending nacked packet: {}", err.message());
    });
  }
}

// Writes to the writer below the StreamWriter, so a resend is not stored a second time.
base::Error ResponderInterceptor::SendPacket(LocalStream& stream, rtpbuffer::StoredPacket& packet) {
  // Every resend of an RTX copy takes a new number of the RTX stream.
  packet.WriteRtxSeqNumIfNeed(stream.rtx_sequencer);
  // The stages below may rewrite the header (transport-wide numbers): they get
  // one rebuilt from the stored fields. Nothing below writes into this
  // history, so the stored packet stays put while it is sent.
  rtp::Header header = packet.Header();
  Attributes attributes;
  // All streams share rtx_scratch_, so one resend must finish before the next builds its payload.
  auto n = stream.writer->Write(header, packet.Payload(rtx_scratch_), attributes);
  return n.ok() ? base::Error() : n.error();
}

void ResponderInterceptor::ClearBuffer(uint32_t ssrc) {
  if (!scheduler_.IsCurrent()) {
    scheduler_.Post([weak = weak_from_this(), ssrc] {
      if (auto self = weak.lock()) self->ClearBuffer(ssrc);
    });
    return;
  }
  // The stream is looked up when the clear runs, so one unbound in the meantime is simply skipped.
  if (auto stream = FindStream(ssrc)) stream->buffer.Clear();
}

// The set only grows, and a stream that is already bound keeps its buffer.
void ResponderInterceptor::AddIgnoredSSRC(uint32_t ssrc) {
  std::lock_guard lock(ignored_mu_);
  ignored_streams_.insert(ssrc);
}

// The flag lives in the stream: setting it before the bind has no effect, and a new bind starts
// unthrottled.
void ResponderInterceptor::SetNackThrottled(uint32_t ssrc, bool throttled) {
  if (auto stream = FindStream(ssrc)) stream->throttled.store(throttled);
}

}  // namespace nack
