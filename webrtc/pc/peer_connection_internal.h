#pragma once

// Private to the peer connection's sources: the state and helpers that more
// than one of them needs.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webrtc/pc/peer_connection.h"

namespace webrtc {

namespace internal {

inline constexpr size_t kLocalMaxMessageSize = 262144;

inline sdp::Direction ToSdp(TransceiverDirection d) {
  switch (d) {
    case TransceiverDirection::kSendRecv:
      return sdp::Direction::kSendRecv;
    case TransceiverDirection::kSendOnly:
      return sdp::Direction::kSendOnly;
    case TransceiverDirection::kRecvOnly:
      return sdp::Direction::kRecvOnly;
    case TransceiverDirection::kInactive:
      break;
  }
  return sdp::Direction::kInactive;
}

// The stream and track IDs a remote m-line gives an SSRC: a=msid, else the
// SSRC's own msid attribute.
inline std::optional<std::pair<std::string, std::string>> RemoteMsid(const sdp::MediaDescription& m, uint32_t ssrc) {
  if (const sdp::Msid* msid = m.attributes().msid()) {
    return std::make_pair(std::string(msid->stream()), std::string(msid->track()));
  }
  if (auto v = m.attributes().SsrcAttribute(ssrc, "msid")) {
    size_t space = v->find(' ');
    if (space != std::string_view::npos) {
      return std::make_pair(std::string(v->substr(0, space)), std::string(v->substr(space + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace internal

struct PeerConnection::RemoteStream {
  std::shared_ptr<TrackRemote> track;
  std::shared_ptr<Transceiver> transceiver;
  // For an RTX stream: the media stream it repairs and that stream's SSRC.
  RemoteStream* media = nullptr;
};

// What the descriptions set, taken before one is applied: a description that
// fails, or a rollback, puts it back.
struct PeerConnection::Checkpoint {
  struct TransceiverState {
    std::shared_ptr<Transceiver> transceiver;
    sdp::Direction offered;
    std::vector<std::string> rids;
    std::shared_ptr<const sdp::CodecMap> codecs;
    std::vector<interceptor::RTPHeaderExtension> extensions;
    TransceiverDirection direction;
    std::vector<std::shared_ptr<TrackRemote>> tracks;
  };
  std::vector<TransceiverState> transceivers;
  // Shared with the connection: descriptions are replaced, never changed.
  std::shared_ptr<const sdp::SessionDescription> remote;
  std::shared_ptr<const std::string> remote_text;
  SdpType remote_type;
  std::shared_ptr<const sdp::SessionDescription> local;
  SdpType local_type;
  SignalingState signaling;
  std::vector<std::string> mids;
  std::optional<std::string> data_mid;
  uint16_t sctp_port;
  size_t max_message_size;
  dtls::Role dtls_role;
  std::optional<dtls::Fingerprint> fingerprint;
  bool end_of_candidates;
  uint8_t mid_ext, rid_ext, rrid_ext;
  bool had_dtls, had_sctp, sctp_local;
};

template <typename F>
auto PeerConnection::RunOnLoop(F&& f) -> decltype(f()) {
  using R = decltype(f());
  if (loop_.IsCurrent()) return f();
  // Another loop must not wait: its own connections would stall, and two loops
  // calling into each other's connections would wait for each other forever.
  if (loop::MediaLoop::Current() != nullptr) return ErrBlockingCallOnLoop;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<R> result;
  };
  auto state = std::make_shared<State>();
  loop_.Post([state, &f] {
    R r = f();
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(r));
    state->cv.notify_all();
  });
  // f refers to the caller's frame, so the wait has no deadline: the loop
  // outlives every connection it owns and always runs the task.
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->result.has_value(); });
  return std::move(*state->result);
}

template <typename R, typename F>
void PeerConnection::RunAsync(typename Completion<R>::Handler done, F f) {
  // Always posted, also from the owner loop: the handler never runs inside
  // the call, and calls keep their order. On the loop the blocking form runs
  // at once, so f may use it.
  auto completion = std::make_shared<Completion<R>>(std::move(done), ErrConnectionClosed);
  loop_.Post([weak = weak_from_this(), completion, f = std::move(f)]() mutable {
    auto self = weak.lock();
    if (!self || self->closed_) {
      completion->Complete(ErrConnectionClosed);
      return;
    }
    completion->Complete(f(*self));
  });
}

}  // namespace webrtc
