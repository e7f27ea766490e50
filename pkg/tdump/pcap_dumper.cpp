/*
 * Writes packets as a pcap capture that ordinary network tools can open. Each RTP or RTCP packet
 * is wrapped in made-up Ethernet, IPv4 and UDP headers, whose fixed addresses show only the
 * direction, and appended with a timestamp. The frame is built without a lock; writing it, marking
 * the sink broken and closing it share one mutex. After the sink reports itself broken, further
 * packets are refused as if the dumper were closed.
 */
#include "pkg/tdump/pcap_dumper.h"

#include <chrono>

#include "proto/enum_name.h"

namespace tdump {

namespace {

struct Endpoint {
  std::array<uint8_t, 6> mac;
  std::array<uint8_t, 4> ip;
  uint16_t port;
};

// No real addresses are recorded. The two ends differ in MAC, IP and port, so a capture tool can
// filter by direction.
constexpr Endpoint kSFUSide{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {2, 2, 2, 2}, 22222};
constexpr Endpoint kParticipantSide{{0x00, 0x66, 0x77, 0x88, 0x99, 0xaa}, {1, 1, 1, 1}, 11111};

// Sizes without VLAN tag or IP options: the payload starts at offset 14 + 20 + 8 = 42 of each
// frame.
constexpr size_t kEthernetHeader = 14;
constexpr size_t kIPv4Header = 20;
constexpr size_t kUDPHeader = 8;

// The pcap file and record headers are written little-endian, the network headers big-endian.
// 0x01020304 becomes 04 03 02 01 here.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// One's-complement sum of 16-bit big-endian words; an odd last byte is padded.
uint32_t SumWords(std::span<const uint8_t> data, uint32_t sum = 0) {
  // A sum may be continued from an earlier one only if the earlier part had an even length,
  // because an odd last byte is padded at once. The carries fit in 32 bits, as an IPv4 packet has
  // at most 32768 words.
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  return sum;
}

// Adding the carry can produce another one, hence the loop: 0x1ffff becomes 0x10000, then 1, and
// the complement is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::array<uint8_t, kPcapFileHeaderSize> PcapFileHeader() {
  std::array<uint8_t, kPcapFileHeaderSize> h{};
  PutLE32(&h[0], kPcapMagic);
  // Format version 2.4. Bytes 8 to 15, the time zone and accuracy fields, stay zero; then come the
  // maximum capture length and link type 1, Ethernet.
  PutLE16(&h[4], 2);
  PutLE16(&h[6], 4);
  PutLE32(&h[16], 65535);
  PutLE32(&h[20], 1);
  return h;
}

// Both checks come before the frame is touched, so on error it keeps its old content. The payload
// must not point into the frame, which is overwritten before the payload is copied.
base::Error MakePcapFrame(dump::Direction direction, std::span<const uint8_t> udp_payload, Bytes& frame) {
  const Endpoint* src;
  const Endpoint* dst;
  if (direction == dump::DIRECTION_INBOUND) {
    src = &kSFUSide;
    dst = &kParticipantSide;
  } else if (direction == dump::DIRECTION_OUTBOUND) {
    src = &kParticipantSide;
    dst = &kSFUSide;
  } else {
    return base::Errorf("unkown direction: {}", protoutil::EnumName(dump::Direction_descriptor(), direction));
  }
  size_t udp_len = kUDPHeader + udp_payload.size();
  size_t ip_len = kIPv4Header + udp_len;
  // The IPv4 total length has 16 bits, so the largest payload is 65535 - 28 = 65507 bytes.
  if (ip_len > 0xffff) {
    return base::Error::Wrap("serialize pcap layers", base::Errorf("payload of {} bytes too long for IPv4", udp_payload.size()));
  }
  size_t len = kEthernetHeader + ip_len;
  // Zero filling pads short frames and also leaves both checksum fields at zero, as the sums below
  // require. The IP length excludes the padding, so readers can tell it from payload.
  frame.assign(std::max(len, kMinEthernetFrame), 0);
  uint8_t* eth = frame.data();
  std::copy(dst->mac.begin(), dst->mac.end(), eth);
  std::copy(src->mac.begin(), src->mac.end(), eth + 6);
  PutBE16(eth + 12, 0x0800);

  uint8_t* ip = eth + kEthernetHeader;
  // Version 4 and a header of 5 words, 20 bytes.
  ip[0] = 0x45;
  PutBE16(ip + 2, static_cast<uint16_t>(ip_len));
  ip[8] = 64;  // TTL
  ip[9] = 17;  // UDP
  std::copy(src->ip.begin(), src->ip.end(), ip + 12);
  std::copy(dst->ip.begin(), dst->ip.end(), ip + 16);
  // Must follow the last change to the IP header, since the sum covers all 20 bytes.
  PutBE16(ip + 10, Fold(SumWords({ip, kIPv4Header})));

  uint8_t* udp = ip + kIPv4Header;
  PutBE16(udp, src->port);
  PutBE16(udp + 2, dst->port);
  PutBE16(udp + 4, static_cast<uint16_t>(udp_len));
  std::copy(udp_payload.begin(), udp_payload.end(), udp + kUDPHeader);
  // Pseudo-header: addresses, protocol, UDP length.
  uint32_t sum = SumWords({ip + 12, 8});
  sum += 17 + static_cast<uint32_t>(udp_len);
  sum = SumWords({udp, udp_len}, sum);
  // Zero in the field means "no checksum"; a sum that folds to zero is sent
  // as its other one's-complement form, all ones.
  uint16_t check = Fold(sum);
  PutBE16(udp + 6, check == 0 ? 0xffff : check);
  return {};
}

// Takes over the writer and closes it itself when the file header cannot be written, so the caller
// has nothing to clean up.
base::Result<std::unique_ptr<PcapDumper>> PcapDumper::NewPcapDumper(std::unique_ptr<StreamWriter> writer,
                                                                     const base::Clock& clock) {
  // A file that is continued already starts with its header; a second one in
  // the middle would end every reader there.
  if (writer->initial_size() == 0) {
    auto header = PcapFileHeader();
    auto n = writer->Write(header);
    if (!n.ok()) {
      (void)writer->Close();
      return base::Error::Wrap("write pcap file header", n.error());
    }
  }
  return std::unique_ptr<PcapDumper>(new PcapDumper(std::move(writer), clock));
}

base::Error PcapDumper::Close() {
  // The sinks are not safe for concurrent use: a tap still writing must not
  // see its file closed under it.
  std::lock_guard lock(mu_);
  auto err = writer_->Close();
  activity_.Done();
  return err;
}

base::Error PcapDumper::writePcapPacket(const Bytes& frame) {
  std::lock_guard lock(mu_);
  if (broken_) return ErrDumperClosed();
  // Read under the lock, so the order of timestamps follows the order of records as long as the
  // wall clock does not step back. 1,700,000,000,250,000 µs is split into 1,700,000,000 s and
  // 250,000 µs.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_.WallNow().time_since_epoch()).count();
  std::array<uint8_t, kPcapRecordHeaderSize> rec{};
  PutLE32(&rec[0], static_cast<uint32_t>(us / 1'000'000));
  PutLE32(&rec[4], static_cast<uint32_t>(us % 1'000'000));
  // Captured and original length are equal because frames are not cut; both include the Ethernet
  // padding.
  PutLE32(&rec[8], static_cast<uint32_t>(frame.size()));
  PutLE32(&rec[12], static_cast<uint32_t>(frame.size()));
  auto n = writer_->Write(rec);
  if (!n.ok()) {
    return failedWrite(base::Error::WithCause(fmt::format("error writing packet header: {}", n.error().message()),
                                              n.error()));
  }
  // Record header and frame are two writes under one lock; another thread's record between them
  // would make the rest of the file unreadable.
  n = writer_->Write(frame);
  if (!n.ok()) return failedWrite(n.error());
  return {};
}

// Call with mu_ held, as it may set broken_. Other errors leave the dumper running, and the next
// packet is tried again.
base::Error PcapDumper::failedWrite(const base::Error& err) {
  auto wrapped = base::Error::Wrap("write packet", err);
  if (!err.Is(ErrSinkBroken())) return wrapped;
  // Reported once, by whoever dumped this packet; the packets after it are
  // refused as by a closed dumper, which nobody logs.
  broken_ = true;
  return base::Error::Wrap("dump stopped", wrapped);
}

base::Error PcapDumper::writeRTPPacket(const Bytes& header, std::span<const uint8_t> payload,
                                       dump::Direction direction) {
  if (header.empty()) return base::Error::Wrap("make pcap packet", base::Error::New("empty header bytes"));
  Bytes udp_payload;
  udp_payload.reserve(header.size() + payload.size());
  udp_payload.insert(udp_payload.end(), header.begin(), header.end());
  udp_payload.insert(udp_payload.end(), payload.begin(), payload.end());
  Bytes frame;
  if (auto err = MakePcapFrame(direction, udp_payload, frame)) return base::Error::Wrap("make pcap packet", err);
  return writePcapPacket(frame);
}

base::Result<uint64_t> PcapDumper::DumpPlainPacket(PlainPacket packet) {
  if (auto err = writeRTPPacket(packet.HeaderBytes, packet.Payload, packet.Direction)) return err;
  // Zero tells Interceptor::ReadRTP that there is no record to refer to.
  return uint64_t{0};
}

base::Error PcapDumper::DumpPaddingOnlyPacket(PaddingOnlyPacket packet) {
  // Rebuilds the payload from its size alone: 200 gives 199 zero bytes and a last byte of 200, the
  // padding count RTP expects.
  Bytes payload(packet.Size, 0);
  if (!payload.empty()) payload.back() = packet.Size;
  return writeRTPPacket(packet.HeaderBytes, payload, packet.Direction);
}

base::Error PcapDumper::DumpForwardedPacket(ForwardedPacket) {
  // A forwarded packet comes without its payload, which a capture needs. WriteRTP asks
  // IsSupportForwardedPackets first and stores the packet in full otherwise.
  return base::Error::New("forwarded packets not supported");
}

base::Error PcapDumper::DumpRTCPPacket(dump::Direction direction, std::span<const uint8_t> packet) {
  Bytes frame;
  if (auto err = MakePcapFrame(direction, packet, frame)) return base::Error::Wrap("make pcap packet", err);
  return writePcapPacket(frame);
}

}  // namespace tdump
