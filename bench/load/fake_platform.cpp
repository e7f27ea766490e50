/*
 * Plays the platform for the SFU: a generic gRPC service turns each incoming call into one
 * Answer(), and two threads handle the hub's media. Calls about events leave their mark in maps
 * under mu_, holding addresses, mix SSRCs and peer connections. SendMixes reads those maps every
 * 20 ms and sends the mixes by UDP or data channel, while Drain empties and counts what arrives on
 * the same UDP socket. gRPC threads, both workers and the tool's own queries meet at mu_; the
 * packet counters and the stop flag are atomics. Teardown therefore ends the calls first, then the
 * threads, then the links and the socket.
 */
#include "bench/load/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "audiohub/audiohub.pb.h"
#include "bench/load/participant.h"
#include "internal/pkg/tools/envelope.h"
#include "webrtc/pc/gathering.h"
#include "webrtc/pc/peer_connection.h"

namespace load {
namespace {

// One unary call of any method: read the request, answer, finish.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // The read completes after the constructor has returned, so the buffer it fills is a member and
  // not a local.
  UnaryReactor(FakePlatform& platform, std::string method) : platform_(platform), method_(std::move(method)) {
    StartRead(&request_);
  }
  // A failed read means that no message came; the call then ends with an error and never reaches
  // Answer(), so it is not counted in calls_ either.
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
      return;
    }
    // gRPC may hold the message in several slices, while the protobuf parsers in Learn and
    // AnswerPC take one contiguous string.
    std::vector<grpc::Slice> slices;
    std::string request;
    if (request_.Dump(&slices).ok()) {
      for (const auto& s : slices) request.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    std::string reply = platform_.Answer(method_, request);
    grpc::Slice slice(reply);
    // The write goes on after this method returns, so the reply must live in the reactor until
    // OnDone.
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }
  // gRPC calls this last, once no operation is pending, so the reactor made in CreateReactor can
  // free itself here.
  void OnDone() override { delete this; }

 private:
  FakePlatform& platform_;
  const std::string method_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(FakePlatform& platform) : platform_(platform) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new UnaryReactor(platform_, ctx->method());
  }

 private:
  FakePlatform& platform_;
};

// "/proto.AudioHub/AttachSpeaker" gives "AttachSpeaker"; a path without a slash comes back whole.
std::string LastPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The address is zeroed, so the port is 0 and the system picks a free one, which getsockname reads
// back. The socket comes first because both threads and the ConnectSFUDirect reply depend on it.
// On failure neither threads nor server start, and ok() is false.
FakePlatform::FakePlatform(std::string hub_id) : hub_id_(std::move(hub_id)) {
  udp_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (udp_fd_ < 0 || bind(udp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(udp_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (udp_fd_ >= 0) close(udp_fd_);
    udp_fd_ = -1;
    return;
  }
  udp_port_ = ntohs(addr.sin_port);
  drain_ = std::thread([this] { Drain(); });
  mixer_ = std::thread([this] { SendMixes(); });

  // The builder takes only a raw pointer, so the service must outlive the server; service_ is
  // declared before server_ in the class and is thus destroyed after it.
  service_ = std::make_unique<Service>(*this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port_);
  // The SFU keeps its links alive with pings; a fake must not turn them away.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.RegisterCallbackGenericService(service_.get());
  server_ = builder.BuildAndStart();
  // A port of 0 is how ok() learns that the server did not start.
  if (!server_) grpc_port_ = 0;
}

// Shutdown gives running calls one second before it cancels them. Both threads use the socket, so
// it is closed only after they are joined; Drain notices the flag within its 100 ms poll and
// SendMixes at its next 20 ms tick. ClosePC expects mu_ to be held.
FakePlatform::~FakePlatform() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  stopping_ = true;
  if (drain_.joinable()) drain_.join();
  if (mixer_.joinable()) mixer_.join();
  std::lock_guard lock(mu_);
  while (!pc_links_.empty()) ClosePC(pc_links_.begin()->first);
  if (udp_fd_ >= 0) close(udp_fd_);
}

uint64_t FakePlatform::Calls(const std::string& method) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

std::string FakePlatform::Answer(const std::string& method_path, const std::string& request) {
  const std::string method = LastPart(method_path);
  {
    std::lock_guard lock(mu_);
    ++calls_[method];
  }
  // Called outside the block above because Learn takes mu_ itself, and a std::mutex cannot be
  // locked twice by one thread.
  Learn(method_path, request);
  if (method_path == "/proto.AudioHub/ConnectSFUDirect") {
    proto::ConnectSFUDirectResp r;
    r.set_audiohubudpport(static_cast<uint32_t>(udp_port_));
    return r.SerializeAsString();
  }
  if (method_path == "/proto.AudioHub/ConnectSFUPC" && stack_ != nullptr) return AnswerPC(request);
  if (method_path == "/proto.AudioHub/SetEventLiveState") {
    proto::SetEventLiveStateResp r;
    r.set_audiohubid(hub_id_);
    return r.SerializeAsString();
  }
  // Every other reply is read as an empty message of its type, which is what
  // zero bytes are.
  return {};
}

// Keeps what SendMixes needs from the requests. A request that does not parse changes nothing, and
// a speaker with a mix SSRC of 0 is not entered and so gets no mix.
void FakePlatform::Learn(const std::string& method_path, const std::string& request) {
  std::lock_guard lock(mu_);
  if (method_path == "/proto.AudioHub/ConnectSFUDirect") {
    proto::ConnectSFUDirectReq r;
    if (r.ParseFromString(request)) sfu_address_[r.eventid()] = r.sfuudpaddress();
  } else if (method_path == "/proto.AudioHub/AttachSpeaker") {
    proto::AttachSpeakerReq r;
    if (r.ParseFromString(request) && r.mixedtrackssrc() != 0) speakers_[r.eventid()][r.speakerid()] = r.mixedtrackssrc();
  } else if (method_path == "/proto.AudioHub/DetachSpeaker") {
    proto::DetachSpeakerReq r;
    if (r.ParseFromString(request)) speakers_[r.eventid()].erase(r.speakerid());
  } else if (method_path == "/proto.AudioHub/TerminateEvent") {
    proto::TerminateEventReq r;
    if (r.ParseFromString(request)) {
      speakers_.erase(r.eventid());
      sfu_address_.erase(r.eventid());
      ClosePC(r.eventid());
    }
  }
}

void FakePlatform::AnswerPeerConnections(ClientStack& stack) {
  // The hub's own stack: data channels only, and every address of the host,
  // since the SFU offers its link to the hub on those, not on loopback.
  auto engine = std::make_shared<webrtc::MediaEngine>();
  (void)engine->RegisterDefaultCodecs();
  hub_api_ = std::make_unique<webrtc::API>(engine, std::make_shared<interceptor::Registry>(), webrtc::SettingEngine{});
  // A non-null stack_ is what switches Answer() to real ConnectSFUPC replies, so it is set after
  // the API those replies use.
  stack_ = &stack;
}

// Builds the answering connection without holding mu_, since gathering may take up to ten seconds
// and the mixer needs the lock every 20 ms. Failures give an empty reply.
std::string FakePlatform::AnswerPC(const std::string& request) {
  proto::ConnectSFUPCReq r;
  tools::SessionDescription offer;
  if (!r.ParseFromString(request) || tools::Decode(r.sdp(), true, &offer)) return {};
  // Each acquired loop is released once: just below if no connection could be made, otherwise in
  // ClosePC.
  loop::MediaLoop& loop = stack_->loops().Acquire();
  auto made = hub_api_->NewPeerConnection(loop, {});
  if (!made.ok()) {
    stack_->loops().Release(loop);
    return {};
  }
  std::shared_ptr<webrtc::PeerConnection> pc = *made;
  pc->OnDataChannel([this](std::shared_ptr<webrtc::DataChannel> channel) {
    if (channel->label() != "rtpdchFromOfferer") return;
    channel->OnMessage([this](const sctp::DataChannelMessage&) {
      audio_packets_.fetch_add(1, std::memory_order_relaxed);
    });
  });
  webrtc::DataChannelInit init;
  // Unordered and without retransmissions, the channel behaves like UDP: a late mix is useless, so
  // a lost one must not hold up the next.
  init.ordered = false;
  init.max_retransmits = 0;
  // Both stay empty unless every step below succeeds, so an empty envelope stands for any failure.
  std::shared_ptr<webrtc::DataChannel> mixes;
  std::string envelope;
  if (!pc->SetRemoteDescription({webrtc::SdpType::kOffer, offer.sdp})) {
    auto m = pc->CreateDataChannel("rtpdchFromAnswerer", init);
    auto v = pc->CreateDataChannel("vadDCH", init);
    auto answer = pc->CreateAnswer();
    if (m.ok() && v.ok() && answer.ok()) {
      auto local = webrtc::SetLocalDescriptionAndGather(*pc, *answer, std::chrono::seconds(10));
      if (local.ok()) {
        auto e = tools::Encode(tools::SessionDescription{tools::SDPType::Answer, local->sdp}, true);
        if (e.ok()) {
          mixes = *m;
          envelope = *e;
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  // A repeated ConnectSFUPC for an event replaces its link; the old one must be closed first or
  // its loop would never be released.
  ClosePC(r.eventid());
  // Stored even after a failure, so that ClosePC does the cleanup in both cases.
  pc_links_[r.eventid()] = PcLink{pc, mixes, &loop};
  if (envelope.empty()) {
    ClosePC(r.eventid());
    return {};
  }
  proto::ConnectSFUPCResp resp;
  resp.set_sdp(envelope);
  return resp.SerializeAsString();
}

// Does nothing for an event without a link. The name may be a reference to the map's own key, as
// in the destructor, so it must not be used after the erase.
void FakePlatform::ClosePC(const std::string& event) {
  auto it = pc_links_.find(event);
  if (it == pc_links_.end()) return;
  it->second.pc->Close();
  stack_->loops().Release(*it->second.loop);
  pc_links_.erase(it);
}

// Each tick builds the messages under mu_ and sends them after letting go of it, so that calls do
// not wait for system calls. The message slots are reused from tick to tick to save allocations.
void FakePlatform::SendMixes() {
  // A hub's mixed message: one byte N, N RTP headers, one payload that the N
  // listeners share (those who hear the same mix). One message per event and
  // 255 listeners every 20 ms.
  struct Message {
    sockaddr_in to{};
    std::shared_ptr<webrtc::DataChannel> channel;  // "pc" mode; else UDP to `to`
    std::vector<uint8_t> bytes;
  };
  constexpr size_t kMixPayload = 80;  // a 20 ms Opus frame at about 32 kbit/s
  constexpr size_t kPerMessage = 255;
  std::vector<Message> messages;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  uint16_t seq = 0;
  uint32_t ts = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stopping_.load()) {
    // The deadline moves by a fixed step from the last deadline, not from now, so delays do not
    // add up; after a late tick the following ones run at once until the schedule is met.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);  // the mix's own clock
    seq++;
    // 20 ms on Opus's 48 kHz RTP clock is 960 units.
    ts += 960;
    size_t used = 0;
    uint64_t listeners = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& [event, speakers] : speakers_) {
        if (speakers.empty()) continue;
        sockaddr_in to{};
        std::shared_ptr<webrtc::DataChannel> channel;
        // A peer connection takes precedence over a UDP address; while it has no mix channel the
        // event is skipped.
        if (auto link = pc_links_.find(event); link != pc_links_.end()) {
          channel = link->second.mixes;
          if (!channel) continue;
        } else {
          auto at = sfu_address_.find(event);
          if (at == sfu_address_.end()) continue;
          const std::string& address = at->second;
          const size_t colon = address.rfind(':');
          to.sin_family = AF_INET;
          if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
            continue;
          }
          to.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
        }
        auto it = speakers.begin();
        // Splits the event's speakers into messages: 600 of them give 255, 255 and 90.
        while (it != speakers.end()) {
          if (used == messages.size()) messages.emplace_back();
          Message& m = messages[used++];
          m.to = to;
          m.channel = channel;
          m.bytes.assign(1, 0);
          size_t n = 0;
          for (; it != speakers.end() && n < kPerMessage; ++it, ++n) {
            const uint32_t ssrc = it->second;
            // An RTP header in network byte order: version 2, payload type 111, then sequence
            // number, timestamp and SSRC. Only the SSRC differs between listeners of one tick.
            const uint8_t h[12] = {0x80, 111, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                                   static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                                   static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                                   static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                   static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
            m.bytes.insert(m.bytes.end(), h, h + sizeof(h));
          }
          // The count is known only now, so it overwrites the placeholder; kPerMessage keeps it
          // within one byte.
          m.bytes[0] = static_cast<uint8_t>(n);
          listeners += n;
          m.bytes.push_back(0x78);  // Opus TOC: a 20 ms CELT frame
          // With the TOC byte this makes 80 payload bytes, so a message for three listeners has 1
          // + 36 + 80 = 117 bytes.
          m.bytes.resize(m.bytes.size() + kMixPayload - 1, static_cast<uint8_t>(seq));
        }
      }
    }
    // Both arrays get their full size before pointers into them are taken, since growing them
    // later would leave those pointers dangling.
    msgs.assign(used, mmsghdr{});
    iovs.resize(used);
    size_t datagrams = 0;
    for (size_t i = 0; i < used; i++) {
      if (messages[i].channel) {
        (void)messages[i].channel->Send(messages[i].bytes);
        // Slots outlive the tick, and a reference left here would keep a closed link's channel
        // alive.
        messages[i].channel.reset();
        continue;
      }
      // Datagrams are packed without gaps: if slot 1 of three goes to a channel, slots 0 and 2
      // become datagrams 0 and 1.
      const size_t d = datagrams++;
      iovs[d] = {messages[i].bytes.data(), messages[i].bytes.size()};
      msgs[d].msg_hdr.msg_iov = &iovs[d];
      msgs[d].msg_hdr.msg_iovlen = 1;
      msgs[d].msg_hdr.msg_name = &messages[i].to;
      msgs[d].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // sendmmsg may take only part of the batch, so the loop resumes after the last one sent; an
    // error gives up the rest of this tick.
    for (size_t off = 0; off < datagrams;) {
      const int n = sendmmsg(udp_fd_, msgs.data() + off, static_cast<unsigned>(datagrams - off), 0);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    mix_sent_.fetch_add(listeners, std::memory_order_relaxed);
  }
}

// The poll timeout bounds how long a stop can go unnoticed when no audio arrives.
void FakePlatform::Drain() {
  std::vector<uint8_t> buf(2048);
  while (!stopping_.load()) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // One wakeup may stand for many datagrams, so it reads without blocking until the queue is
    // empty.
    while (recv(udp_fd_, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
      audio_packets_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace load
