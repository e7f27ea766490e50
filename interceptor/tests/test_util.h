/*
 * Feeds prepared RTP and RTCP bytes into interceptor stages and captures in memory what they send.
 * Bytes from the marshalling helpers are queued in a reader, from which the stage under test pulls
 * one datagram per call, while the recording writers append to vectors that the test inspects
 * afterwards. The queue has no lock, so pushing and reading belong on one thread; the recorders
 * lock around each write.
 */
#pragma once

// Small fakes shared by the stages' tests: a reader that hands out prepared
// packets, writers that record what reaches the wire.

#include <deque>
#include <mutex>
#include <vector>

#include "interceptor/interceptor.h"

namespace interceptor::test {

inline StreamInfo NackStream(uint32_t ssrc, uint32_t rtx_ssrc = 0) {
  StreamInfo info;
  info.SSRC = ssrc;
  info.SSRCRetransmission = rtx_ssrc;
  info.ClockRate = 90000;
  info.MimeType = "video/VP8";
  info.RTCPFeedback = {{"nack", ""}, {"nack", "pli"}};
  return info;
}

inline rtp::Header MakeHeader(uint16_t seq, uint32_t ssrc, uint32_t ts = 0, uint8_t pt = 96) {
  rtp::Header h;
  h.sequence_number = seq;
  h.ssrc = ssrc;
  h.timestamp = ts;
  h.payload_type = pt;
  return h;
}

inline std::vector<uint8_t> Marshal(const rtp::Header& h, std::span<const uint8_t> payload = {}) {
  std::vector<uint8_t> out(h.MarshalSize() + payload.size());
  auto n = h.MarshalTo(out);
  // A header that can't be marshalled gives an empty vector rather than an error.
  if (!n.ok()) return {};
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(*n));
  out.resize(*n + payload.size());
  return out;
}

// Hands out queued datagrams, one per Read, like a socket.
class FeedReader final : public RTPReader, public RTCPReader {
 public:
  void Push(std::vector<uint8_t> d) { queue_.push_back(std::move(d)); }
  base::Result<size_t> Read(std::span<uint8_t> buf, Attributes&) override {
    // An empty queue fails at once instead of blocking, so a test that reads too often ends with
    // an error.
    if (queue_.empty()) return base::Error::New("no packet");
    auto d = std::move(queue_.front());
    queue_.pop_front();
    std::copy(d.begin(), d.end(), buf.begin());
    return d.size();
  }

 private:
  std::deque<std::vector<uint8_t>> queue_;
};

// Reads one datagram through a reader, as the stack's read loop does.
template <typename Reader>
base::Result<size_t> ReadOne(Reader& reader, FeedReader& feed, std::vector<uint8_t> datagram) {
  feed.Push(std::move(datagram));
  std::vector<uint8_t> buf(1500);
  Attributes attributes;
  return reader.Read(buf, attributes);
}

struct WrittenRTP {
  rtp::Header header;
  std::vector<uint8_t> payload;
};

class RecordingRTPWriter final : public RTPWriter {
 public:
  base::Result<size_t> Write(rtp::Header& header, std::span<const uint8_t> payload, Attributes&) override {
    std::lock_guard lock(mu);
    // The payload is copied because the span belongs to the caller, who may reuse its memory after
    // the call.
    written.push_back({header, {payload.begin(), payload.end()}});
    return header.MarshalSize() + payload.size();
  }
  std::mutex mu;
  std::vector<WrittenRTP> written;
};

class RecordingRTCPWriter final : public RTCPWriter {
 public:
  base::Result<size_t> Write(RTCPPackets packets, Attributes&) override {
    std::lock_guard lock(mu);
    // Checked before recording, so a refused write leaves nothing in the list.
    if (fail) return base::Error::New("write failed");
    written.emplace_back(packets.begin(), packets.end());
    // Counts packets, whereas the RTP recorder returns bytes.
    return packets.size();
  }
  template <typename T>
  std::vector<T> All() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& compound : written) {
      for (const auto& p : compound) {
        if (const auto* t = std::get_if<T>(&p)) out.push_back(*t);
      }
    }
    return out;
  }
  std::mutex mu;
  bool fail = false;
  // Holds one inner vector per Write call, so a test can tell which packets went out together.
  std::vector<std::vector<rtp::rtcp::Packet>> written;
};

inline std::vector<uint8_t> MarshalRTCP(std::vector<rtp::rtcp::Packet> packets) {
  auto bytes = rtp::rtcp::Marshal(packets);
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

}  // namespace interceptor::test
