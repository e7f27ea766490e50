#include "audiohub/pkg/udpconnectors/mixed.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "rtp/errors.h"

namespace udpconnectors {
namespace {

std::atomic<uint64_t> g_unknown_ssrc{0};

// The length of the RTP header at the start of `rest`: fixed part, CSRCs and
// extension block, each checked against the bytes there.
base::Result<size_t> HeaderSize(std::span<const uint8_t> rest) {
  if (rest.size() < rtp::kHeaderFixedSize) return rtp::ErrHeaderSizeInsufficient();
  if ((rest[0] >> 6) != 2) return rtp::ErrBadVersion();
  size_t off = rtp::kHeaderFixedSize + 4 * size_t{rest[0] & 0x0Fu};
  if (off > rest.size()) return rtp::ErrHeaderSizeInsufficient();
  if (rest[0] & 0x10) {
    if (off + 4 > rest.size()) return rtp::ErrHeaderSizeInsufficientForExtension();
    const size_t words = (size_t{rest[off + 2]} << 8) | rest[off + 3];
    off += 4 + 4 * words;
    if (off > rest.size()) return rtp::ErrHeaderSizeInsufficientForExtension();
  }
  return off;
}

// Headers whose extension block does not fit a header record are refused
// before they are copied.
constexpr size_t kMaxHeaderSize = rtp::kHeaderFixedSize + 4 * rtp::kMaxCSRCs + 4 + rtp::kMaxExtensionBytes;

}  // namespace

const base::Error& ErrNilMsg() {
  static const base::Error e = base::Error::New("nill msg");
  return e;
}

const base::Error& ErrInvalidMixedMsg() {
  static const base::Error e = base::Error::New("invalid msg from audiohub!");
  return e;
}

const base::Error& ErrMixedPayloadTooLarge() {
  static const base::Error e = base::Error::New("mixed message payload does not fit a packet buffer");
  return e;
}

uint64_t UnknownSSRCDrops() { return g_unknown_ssrc.load(std::memory_order_relaxed); }

base::Error ParseMixedMessage(std::span<const uint8_t> message, MixedMessageLayout& layout) {
  if (message.empty()) return ErrNilMsg();
  layout.count = message[0];
  size_t off = 1;
  for (size_t i = 0; i < layout.count; ++i) {
    if (off >= message.size()) return ErrInvalidMixedMsg();
    auto size = HeaderSize(message.subspan(off));
    if (!size.ok()) return size.error();
    if (*size > kMaxHeaderSize) return rtp::ErrExtensionsTooLarge();
    layout.header_offset[i] = static_cast<uint32_t>(off);
    layout.header_size[i] = static_cast<uint32_t>(*size);
    off += *size;
  }
  layout.payload_offset = off;
  return {};
}

base::Error ReadMixedHeader(std::span<const uint8_t> message, const MixedMessageLayout& layout, size_t i,
                            rtp::Header& out) {
  const size_t size = layout.header_size[i];
  // The packet library applies the padding bit to the end of what it parses;
  // here the padding belongs to the shared payload, so the header is parsed
  // from a copy without the bit, which is then put back.
  std::array<uint8_t, kMaxHeaderSize> scratch;
  std::memcpy(scratch.data(), message.data() + layout.header_offset[i], size);
  const bool padding = (scratch[0] & 0x20) != 0;
  scratch[0] &= static_cast<uint8_t>(~0x20);
  auto parsed = out.Unmarshal(std::span<const uint8_t>(scratch.data(), size));
  if (!parsed.ok()) return parsed.error();
  out.padding = padding;
  out.padding_size = 0;
  return {};
}

base::Error ProcessMsgFromAudiohub(UDPConnector& connector, const logger::Logger& logger,
                                   std::span<const uint8_t> message) {
  // The layout and the packet record are kept per thread: each receive
  // thread handles one message at a time, and neither is small.
  thread_local MixedMessageLayout layout;
  thread_local rtp::Packet packet;
  if (auto err = ParseMixedMessage(message, layout)) return err;
  if (layout.count == 0) return {};

  // Every header must parse into a record before any packet leaves.
  for (size_t i = 0; i < layout.count; ++i) {
    if (auto err = ReadMixedHeader(message, layout, i, packet.header)) return err;
  }

  const auto payload = message.subspan(layout.payload_offset);
  rtp::BufferRef buffer = rtp::BufferPool::Default().Acquire();
  if (payload.size() > buffer.capacity()) return ErrMixedPayloadTooLarge();
  if (!payload.empty()) std::memcpy(buffer.data(), payload.data(), payload.size());
  const std::span<const uint8_t> shared(buffer.data(), payload.size());

  for (size_t i = 0; i < layout.count; ++i) {
    (void)ReadMixedHeader(message, layout, i, packet.header);
    auto writer = connector.GetRemoteWriter(packet.header.ssrc);
    if (!writer.ok()) {
      const uint64_t n = g_unknown_ssrc.fetch_add(1, std::memory_order_relaxed) + 1;
      // Peer-driven: the first and then every power of two.
      if (std::has_single_bit(n)) logger.Warnw(fmt::format("get packet with unknown ssrc {}!", packet.header.ssrc),
                                               "dropped", n);
      continue;
    }
    packet.payload = shared;
    packet.buffer = buffer;
    (void)(*writer)->WriteRTP(packet);
  }
  packet.buffer.Reset();
  packet.payload = {};
  return {};
}

}  // namespace udpconnectors
