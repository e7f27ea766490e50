#include "pkg/svc/keyframe.h"

#include <atomic>
#include <cstdio>

#include "pkg/base/clock.h"
#include "pkg/utils/throttle.h"

namespace svc {
namespace {

constexpr uint8_t kH264Sps = 7;
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264Mtap16 = 26;
constexpr uint8_t kH264Mtap24 = 27;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH264FuB = 29;

constexpr uint8_t kH265Sps = 33;
constexpr uint8_t kH265Pps = 34;
constexpr uint8_t kH265Ap = 48;
constexpr uint8_t kH265Fu = 49;

constexpr uint8_t kAv1SequenceHeader = 1;
constexpr uint8_t kAv1FrameHeader = 3;
constexpr uint8_t kAv1Frame = 6;

// A publisher that nests aggregation packets sends them in every keyframe, so
// the line is written at most once per interval.
constexpr base::Duration kNestedStapLineInterval = std::chrono::seconds(10);
std::atomic<int64_t> last_nested_stap_line{0};

void NoteNestedStap() {
  (void)utils::RunWithTimeRegulate(base::SystemClock::Instance(), last_nested_stap_line, kNestedStapLineInterval,
                                   [] {
                                     std::fputs("Non-simple NALU within a STAP\n", stdout);
                                     std::fflush(stdout);
                                     return base::Error();
                                   });
}

uint16_t Load16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

bool IsH265ParameterSet(uint8_t type) { return type == kH265Sps || type == kH265Pps; }

// LEB128 at off: 7 bits per byte, least significant group first. Groups past
// 64 bits are read and ignored. False when the field runs past the end.
bool ReadLeb128(std::span<const uint8_t> b, size_t& off, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (off >= b.size()) return false;
    const uint8_t byte = b[off++];
    if (shift < 64) value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
}

// A frame or frame-header OBU: after the OBU header, its extension byte and
// its own size field when the header announces them, the first byte of the
// frame header says whether it shows an existing frame and the frame type.
bool IsAv1KeyFrameHeader(std::span<const uint8_t> obu) {
  size_t off = 1;
  if (obu[0] & 0x04) ++off;  // obu_extension_flag
  if (obu[0] & 0x02) {       // obu_has_size_field
    uint64_t ignored = 0;
    if (!ReadLeb128(obu, off, ignored)) return false;
  }
  if (off >= obu.size()) return false;
  const uint8_t fh = obu[off];
  if (fh & 0x80) return false;  // show_existing_frame
  return ((fh >> 5) & 0x03) == 0;
}

}  // namespace

bool IsH264KeyFrame(std::span<const uint8_t> b) {
  if (b.empty()) return false;
  const uint8_t type = b[0] & 0x1F;
  if (type == 0 || type >= 30) return false;
  if (type < kH264StapA) return type == kH264Sps;
  if (type == kH264FuA || type == kH264FuB) {
    return b.size() >= 2 && (b[1] & 0x80) != 0 && (b[1] & 0x1F) == kH264Sps;
  }
  // Aggregation packets: STAP-A has a one-byte header; STAP-B and the MTAPs add a
  // decoding order number; MTAPs put a DOND and a timestamp offset before
  // each unit's NAL header.
  size_t off = type == kH264StapA ? 1 : 3;
  const size_t extra = type == kH264Mtap16 ? 3 : type == kH264Mtap24 ? 4 : 0;
  while (off < b.size() && off + 2 <= b.size()) {
    const size_t size = Load16(b, off);
    const size_t next = off + 2 + size;
    if (next > b.size()) return false;
    if (extra >= size) return false;
    const uint8_t unit = b[off + 2 + extra] & 0x1F;
    if (unit == kH264Sps) return true;
    if (unit >= kH264StapA) NoteNestedStap();
    off = next;
  }
  return false;
}

bool IsH265KeyFrame(std::span<const uint8_t> b) {
  if (b.size() < 2) return false;
  const uint8_t type = (b[0] >> 1) & 0x3F;
  if (IsH265ParameterSet(type)) return true;
  if (type == kH265Ap) {
    for (size_t off = 2; off + 2 < b.size();) {
      const size_t size = Load16(b, off);
      if (IsH265ParameterSet((b[off + 2] >> 1) & 0x3F)) return true;
      off += 2 + size;
    }
    return false;
  }
  if (type == kH265Fu) return b.size() >= 3 && IsH265ParameterSet(b[2] & 0x3F);
  return false;
}

bool IsAV1KeyFrame(std::span<const uint8_t> b) {
  if (b.size() < 2) return false;
  const uint8_t agg = b[0];
  if ((agg & 0x80) != 0 || (agg & 0x08) == 0) return false;  // Z set or N clear
  // W counts the OBU elements, the last of which has no length field; 0 means
  // every element has one and they run to the end of the payload.
  const unsigned w = (agg >> 4) & 0x03;
  size_t off = 1;
  for (unsigned i = 0; off < b.size(); ++i) {
    uint64_t len = 0;
    if (w > 0 && i == w - 1) {
      len = b.size() - off;
    } else if (!ReadLeb128(b, off, len)) {
      return false;
    }
    bool truncated = false;
    if (len > b.size() - off) {
      len = b.size() - off;
      truncated = true;
    }
    if (len == 0) return false;
    const auto obu = b.subspan(off, static_cast<size_t>(len));
    const uint8_t type = (obu[0] >> 3) & 0x0F;
    if (i == 0 && type != kAv1SequenceHeader) return false;
    if (i > 0 && (type == kAv1FrameHeader || type == kAv1Frame)) return IsAv1KeyFrameHeader(obu);
    if (truncated) return false;
    off += obu.size();
    if (w > 0 && i + 1 >= w) return false;
  }
  return false;
}

}  // namespace svc
