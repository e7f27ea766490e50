// Received RTP from a participant through the dump interceptor's taps: the
// receive tap rewrites the packet in the reader's buffer, the send tap takes
// element 42 off again. Neither may read or write past the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "pkg/tdump/interceptor.h"

namespace {

// Stores nothing and hands out increasing IDs, so that every packet gets a
// reference.
class CountingDumper final : public tdump::Dumper {
 public:
  base::Error Close() override { return {}; }
  base::Error DumpForwardedPacket(tdump::ForwardedPacket) override { return {}; }
  base::Error DumpPaddingOnlyPacket(tdump::PaddingOnlyPacket) override { return {}; }
  base::Result<uint64_t> DumpPlainPacket(tdump::PlainPacket) override { return ++id_; }
  base::Error DumpRTCPPacket(dump::Direction, std::span<const uint8_t>) override { return {}; }
  bool IsSupportForwardedPackets() const override { return true; }

 private:
  uint64_t id_ = 1000;
};

class OnceReader final : public interceptor::RTPReader, public interceptor::RTCPReader {
 public:
  std::span<const uint8_t> data;
  base::Result<size_t> Read(std::span<uint8_t> buf, interceptor::Attributes&) override {
    size_t n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), n);
    return n;
  }
};

class NullWriter final : public interceptor::RTPWriter, public interceptor::RTCPWriter {
 public:
  base::Result<size_t> Write(rtp::Header&, std::span<const uint8_t> p, interceptor::Attributes&) override {
    return p.size();
  }
  base::Result<size_t> Write(interceptor::RTCPPackets p, interceptor::Attributes&) override { return p.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static base::ManualClock clock;
  static auto dumper = [] {
    auto d = std::make_shared<tdump::Interceptor>(logger::Logger(), std::make_unique<CountingDumper>(),
                                                  tdump::SessionUUID{1, 2, 3}, clock);
    return d;
  }();
  // The first byte picks the headroom of the reader's buffer and the kind.
  const size_t headroom = data[0] & 0x3f;
  const uint32_t ssrc = size >= 13 ? (uint32_t(data[9]) << 24 | uint32_t(data[10]) << 16 | uint32_t(data[11]) << 8 | data[12]) : 0;
  uint32_t ssrcs[] = {ssrc};
  if (data[0] & 0x40) {
    dumper->AddVideoSSRCs(ssrcs);
  } else if (data[0] & 0x80) {
    dumper->AddAudioSSRCs(ssrcs);
  }
  auto feed = std::make_shared<OnceReader>();
  feed->data = std::span(data + 1, size - 1);
  auto reader = dumper->BindRemoteStream({}, feed);
  std::vector<uint8_t> buf(size - 1 + headroom);
  interceptor::Attributes a;
  auto n = reader->Read(buf, a);
  if (n.ok()) {
    if (*n > buf.size()) __builtin_trap();
    rtp::Header h;
    auto hl = h.Unmarshal(std::span(buf).first(*n));
    if (hl.ok()) {
      auto writer = dumper->BindLocalStream({}, std::make_shared<NullWriter>());
      interceptor::Attributes wa;
      (void)writer->Write(h, std::span(buf).subspan(*hl, *n - *hl), wa);
    }
  }
  auto rtcp = dumper->BindRTCPReader(feed);
  interceptor::Attributes ra;
  (void)rtcp->Read(buf, ra);
  return 0;
}
