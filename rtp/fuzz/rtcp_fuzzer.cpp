// Untrusted RTCP compounds: every packet type is parsed and written back, and
// what we write must parse again to the same bytes. Each input is also parsed
// into storage kept from the inputs before, as a connection's receive path
// does, and must give what the fresh parse gives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtp/rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto view = rtp::rtcp::CompoundView::Parse(in);
  if (view.ok()) {
    for (const auto& p : *view) (void)p.body.size();
  }
  static std::vector<rtp::rtcp::Packet> storage;
  auto kept = rtp::rtcp::UnmarshalInto(in, storage);
  auto pkts = rtp::rtcp::Unmarshal(in);
  if (kept.ok() != pkts.ok()) __builtin_trap();
  if (!pkts.ok()) return 0;
  {
    auto fresh = rtp::rtcp::Marshal(*pkts);
    auto reused = rtp::rtcp::Marshal(*kept);
    if (fresh.ok() != reused.ok() || (fresh.ok() && *fresh != *reused)) __builtin_trap();
  }
  for (const auto& p : *pkts) {
    (void)rtp::rtcp::DestinationSSRC(p);
    if (const auto* t = std::get_if<rtp::rtcp::TransportLayerCC>(&p)) {
      t->ForEachStatus([](uint16_t, bool, int64_t) {});
    }
  }
  auto out = rtp::rtcp::Marshal(*pkts);
  if (!out.ok()) return 0;  // e.g. a count the writer refuses
  auto again = rtp::rtcp::Unmarshal(*out);
  if (!again.ok()) __builtin_trap();
  auto out2 = rtp::rtcp::Marshal(*again);
  if (!out2.ok() || *out2 != *out) __builtin_trap();
  return 0;
}
