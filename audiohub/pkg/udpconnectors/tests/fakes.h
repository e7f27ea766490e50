/*
 * Gives connector tests a sending side and a receiving side without a network. WireHeader lays out
 * RTP headers, Mixed joins them to one payload as a hub message, and the writers registered under
 * an SSRC take what the dispatch delivers. Tests then read the outcome back from the writers.
 */
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "audiohub/pkg/udpconnectors/connector.h"
#include "pkg/base/uuid.h"
#include "rtp/bytes.h"

namespace udpconnectors::testing {

// A listener's sink that records what it is given.
class RecordingWriter final : public Writer {
 public:
  struct Got {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    std::vector<uint8_t> payload;
    // Kept for comparing addresses, to show that packets share one buffer. Nothing here keeps that
    // buffer alive, so it must not be read through.
    const uint8_t* payload_data;
  };
  std::shared_ptr<tools::DoneSignal> Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  base::Error WriteRTP(rtp::Packet& p) override {
    std::lock_guard lock(mu_);
    got_.push_back({p.header.ssrc, p.header.sequence_number, p.header.timestamp,
                    std::vector<uint8_t>(p.payload.begin(), p.payload.end()), p.payload.data()});
    return {};
  }
  // Returns a copy made under the lock, so a test can poll while another thread delivers.
  std::vector<Got> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  void Stop() { done_->Close(); }

 private:
  mutable std::mutex mu_;
  std::vector<Got> got_;
  std::shared_ptr<tools::DoneSignal> done_ = std::make_shared<tools::DoneSignal>();
  std::string id_ = base::NewUUID();
};

// A writer that only counts, so that the dispatch itself is measured.
class CountingWriter final : public Writer {
 public:
  std::shared_ptr<tools::DoneSignal> Done() const override { return done_; }
  const std::string& InnerID() const override { return id_; }
  base::Error WriteRTP(rtp::Packet& p) override {
    bytes += p.payload.size();
    return {};
  }
  // Not guarded by a lock: deliver and read on one thread.
  size_t bytes = 0;

 private:
  std::shared_ptr<tools::DoneSignal> done_ = std::make_shared<tools::DoneSignal>();
  std::string id_ = "counting";
};

// A connector with the shared writer map and nothing to send on.
class MapOnlyConnector final : public ConnectorBase {
 public:
  void Stop() override { MarkStopped(); }
  base::Error WriteRTP(const rtp::Header&, std::span<const uint8_t>) override { return {}; }
};

// One RTP header in wire form.
inline std::vector<uint8_t> WireHeader(uint32_t ssrc, uint16_t seq = 1, uint32_t ts = 960, size_t csrcs = 0,
                                       std::vector<uint8_t> ext = {}, uint16_t profile = 0xBEDE, bool padding = false) {
  std::vector<uint8_t> h(12);
  // Version 2 sits in the top two bits and the CSRC count in the low four, so csrcs must not
  // exceed 15. Two CSRCs and an extension give 0x92.
  h[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (ext.empty() ? 0 : 0x10) | csrcs);
  h[1] = 111;
  rtp::bytes::Store16(&h[2], seq);
  rtp::bytes::Store32(&h[4], ts);
  rtp::bytes::Store32(&h[8], ssrc);
  for (size_t i = 0; i < csrcs; ++i) {
    uint8_t c[4];
    rtp::bytes::Store32(c, static_cast<uint32_t>(100 + i));
    h.insert(h.end(), c, c + 4);
  }
  if (!ext.empty()) {
    uint8_t w[4];
    rtp::bytes::Store16(w, profile);
    // The length counts 32-bit words after this one: 32 bytes give 8. A size that is no multiple
    // of 4 would be rounded down.
    rtp::bytes::Store16(w + 2, static_cast<uint16_t>(ext.size() / 4));
    h.insert(h.end(), w, w + 4);
    h.insert(h.end(), ext.begin(), ext.end());
  }
  return h;
}

// N, the headers, the payload.
inline std::vector<uint8_t> Mixed(size_t n, const std::vector<std::vector<uint8_t>>& headers,
                                  const std::vector<uint8_t>& payload) {
  // The count is one byte and is not checked against headers, so a test can build a message whose
  // count is wrong.
  std::vector<uint8_t> m{static_cast<uint8_t>(n)};
  for (const auto& h : headers) m.insert(m.end(), h.begin(), h.end());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

}  // namespace udpconnectors::testing
