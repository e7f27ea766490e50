/*
 * Turns recorded arrivals into feedback messages. Record unwraps each number and stores its time
 * in the map, while start_sequence_number_ marks where the next report begins. BuildFeedbackPacket
 * calls BuildOne until that mark reaches the window's end, and BuildOne moves the mark past what
 * it reported. Reported arrivals stay in the map for a while, so that a late packet can be
 * reported again with its neighbours.
 */
#include "interceptor/pkg/twcc/recorder.h"

#include <algorithm>

namespace twcc {
namespace {
// Arrivals older than this are dropped once everything before them was reported.
constexpr int64_t kBackWindowUs = 500'000;
}  // namespace

void Recorder::Record(uint32_t media_ssrc, uint16_t sequence_number, int64_t arrival_time) {
  media_ssrc_ = media_ssrc;
  int64_t u = sequence_unwrapper_.Unwrap(sequence_number);
  // Old arrivals are dropped only when nothing waits to be reported, and only once the limit
  // cannot go negative.
  if (start_sequence_number_.has_value() && *start_sequence_number_ >= arrival_time_map_.EndSequenceNumber() &&
      arrival_time >= kBackWindowUs) {
    arrival_time_map_.RemoveOldPackets(u, arrival_time - kBackWindowUs);
  }
  // A late number pulls the mark back. After 5 and 7 were reported the mark is 8; when 6 arrives
  // it becomes 6, and the next message covers 6 and 7.
  if (!start_sequence_number_.has_value() || *start_sequence_number_ > u) start_sequence_number_ = u;
  if (arrival_time_map_.HasReceived(u)) return;
  arrival_time_map_.AddPacket(u, arrival_time);
  ++packets_held_;
  // AddPacket may have raised the window's front or refused a number too far behind it, so the
  // mark is brought back into the window.
  if (*start_sequence_number_ < arrival_time_map_.BeginSequenceNumber()) {
    start_sequence_number_ = arrival_time_map_.BeginSequenceNumber();
  }
}

std::vector<rtp::rtcp::TransportLayerCC> Recorder::BuildFeedbackPacket() {
  std::vector<rtp::rtcp::TransportLayerCC> out;
  if (!start_sequence_number_.has_value()) return out;
  const int64_t end = arrival_time_map_.EndSequenceNumber();
  while (*start_sequence_number_ < end) {
    auto message = BuildOne(*start_sequence_number_, end);
    if (!message.has_value()) break;
    out.push_back(std::move(*message));
  }
  packets_held_ = 0;
  return out;
}

std::optional<rtp::rtcp::TransportLayerCC> Recorder::BuildOne(int64_t begin, int64_t end) {
  const int64_t e = arrival_time_map_.Clamp(end);
  int64_t next = begin;
  std::optional<rtp::rtcp::TwccFeedbackBuilder> builder;
  for (int64_t n = arrival_time_map_.Clamp(begin); n < e;) {
    auto found = arrival_time_map_.FindNextAtOrAfter(n);
    if (!found.found || found.sequence_number >= e) break;
    const int64_t q = found.sequence_number;
    const int64_t t = found.arrival_time;
    if (!builder.has_value()) {
      // Limits the lost numbers reported ahead of the first arrival to 32766; any earlier ones are
      // left out of the message.
      int64_t base = std::max(begin, q - 32766);
      int64_t reference = t / rtp::rtcp::kTwccReferenceUnitUs;
      builder.emplace(sender_ssrc_, media_ssrc_, static_cast<uint16_t>(base), static_cast<int32_t>(reference),
                      fb_pkt_count_++);
      // The first packet is within 64 ms of the reference time, so it always fits.
      (void)builder->AddReceived(static_cast<uint16_t>(q), t);
    } else if (!builder->AddReceived(static_cast<uint16_t>(q), t)) {
      // Its delta does not fit (or the message is full): it opens the next one.
      break;
    }
    // Advances only past packets the builder accepted, so one that did not fit is where the next
    // message starts.
    next = q + 1;
    n = q + 1;
  }
  start_sequence_number_ = next;
  if (!builder.has_value()) return std::nullopt;
  return builder->Finish();
}

}  // namespace twcc
