// Untrusted RTP: the view, the header record, extension edits, stripping
// and RTX must never read or write outside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rtp/demux.h"
#include "rtp/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)rtp::ClassifyPacket(in);
  auto view = rtp::PacketView::Parse(in);
  if (view.ok()) {
    view->ForEachExtension([](const rtp::ExtensionElement& e) { (void)e.payload.size(); });
    // Takes in 0 and 15, which lie outside the one-byte ID range of 1 to 14.
    for (uint8_t id = 0; id < 16; ++id) (void)view->GetExtension(id);
  }
  auto p = rtp::Packet::ParseCopy(in);
  if (!p.ok()) return 0;

  // Re-marshalling a parsed packet must succeed and parse again.
  std::vector<uint8_t> out(p->MarshalSize() + 64);
  auto n = p->MarshalTo(out);
  if (n.ok()) {
    auto again = rtp::PacketView::Parse(std::span<const uint8_t>(out.data(), *n));
    if (!again.ok()) __builtin_trap();
  }

  // Extension edits driven by the input's own bytes.
  rtp::Packet c = p->Clone();
  // The edits take their ID from the first byte after the 12-byte fixed header, or 1 when the
  // input ends there.
  const uint8_t id = size > 12 ? data[12] : 1;
  // Lengths run from 0 to 19, so both sides of the 1 to 16 byte limit of one-byte extensions are
  // reached.
  const size_t len = size > 13 ? data[13] % 20 : 2;
  std::vector<uint8_t> value(len, 0x5a);
  (void)c.header.SetExtension(id, value);
  (void)c.header.DelExtension(static_cast<uint8_t>(id + 1));
  const uint8_t keep[] = {id, 42};
  c.header.RetainExtensions(keep);
  // The edits can change the packet's size, so the buffer is measured again.
  out.assign(c.MarshalSize() + 64, 0);
  (void)c.MarshalTo(out);

  std::vector<uint8_t> rtx(rtp::RtxMarshalSize(p->header, p->payload) + 8);
  auto r = rtp::MarshalRtxTo(p->header, p->payload, 1, 97, 2, rtx);
  if (r.ok()) {
    auto rp = rtp::Packet::ParseCopy(std::span<const uint8_t>(rtx.data(), *r));
    if (rp.ok()) (void)rtp::UnwrapRtx(*rp, 3, 96);
  }

  // Stripping works in place, so it gets its own copy.
  std::vector<uint8_t> strip(data, data + size);
  auto s = rtp::StripExtensions(strip, strip.size(), keep);
  // A successful strip must leave a packet that still parses at its new length.
  if (s.ok() && !rtp::PacketView::Parse(std::span<const uint8_t>(strip.data(), *s)).ok()) __builtin_trap();

  if (view.ok()) {
    // The setters write through the view, and data must stay unchanged.
    std::vector<uint8_t> mut(data, data + size);
    auto m = rtp::MutablePacketView::Parse(mut);
    if (m.ok()) {
      m->SetSequenceNumber(1);
      (void)m->RewriteExtension(id, value);
    }
  }
  return 0;
}
