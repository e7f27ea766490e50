#include "bench/load/participant.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <future>
#include <random>

#include "interceptor/pkg/nack/generator_interceptor.h"
#include "interceptor/pkg/nack/responder_interceptor.h"
#include "interceptor/pkg/report/receiver_interceptor.h"
#include "interceptor/pkg/report/sender_interceptor.h"
#include "interceptor/pkg/twcc/sender_interceptor.h"
#include "internal/pkg/tools/envelope.h"
#include "rtp/rtcp.h"
#include "rtp/vp8.h"
#include "webrtc/pc/gathering.h"

namespace load {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallTimeout = 30s;
constexpr auto kFrameInterval = std::chrono::microseconds(33'333);  // 30 fps
constexpr auto kAudioInterval = 20ms;                               // 50 packets a second
constexpr size_t kMaxPayload = 1100;  // a browser's packets are about this size
constexpr size_t kVp8DescriptorSize = 6;
constexpr size_t kOpusFrameSize = 80;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Drops a share of the received video packets before any stage sees them,
// as a lossy last hop would: the NACK generator asks for them and the
// transport-wide feedback reports them lost.
class LossStage final : public interceptor::NoOp {
 public:
  LossStage(double share, std::shared_ptr<std::atomic<uint64_t>> drops)
      : share_(share), drops_(std::move(drops)), rng_(std::random_device{}()) {}
  std::shared_ptr<interceptor::RTPReader> BindRemoteStream(const interceptor::StreamInfo& info,
                                                           std::shared_ptr<interceptor::RTPReader> reader) override {
    if (info.MimeType.rfind("video/", 0) != 0) return reader;
    return interceptor::MakeRTPReader(
        [this, reader](std::span<uint8_t> buf, interceptor::Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(buf, a);
          if (!n.ok()) return n;
          if (std::uniform_real_distribution<double>(0, 1)(rng_) < share_) {
            drops_->fetch_add(1, std::memory_order_relaxed);
            static const base::Error lost = base::Error::New("emulated loss");
            return lost;
          }
          return n;
        });
  }

 private:
  const double share_;
  std::shared_ptr<std::atomic<uint64_t>> drops_;
  std::minstd_rand rng_;  // the connection's loop only
};

class LossFactory final : public interceptor::Factory {
 public:
  LossFactory(double share, std::shared_ptr<std::atomic<uint64_t>> drops) : share_(share), drops_(std::move(drops)) {}
  base::Result<std::shared_ptr<interceptor::Interceptor>> NewInterceptor(std::string_view, base::Scheduler&) override {
    return std::shared_ptr<interceptor::Interceptor>(std::make_shared<LossStage>(share_, drops_));
  }

 private:
  const double share_;
  std::shared_ptr<std::atomic<uint64_t>> drops_;
};

std::string CandidateEnvelope(const std::string& line, const std::string& mid) {
  tools::Json j;
  j["candidate"] = line;
  j["sdpMid"] = mid;
  j["sdpMLineIndex"] = 0;
  return tools::Base64Encode(tools::DumpJson(j));
}

base::Error StatusError(const std::string& what, const grpc::Status& s) {
  return base::Error::New(what + ": " + std::to_string(static_cast<int>(s.error_code())) + " " + s.error_message());
}

// The platform's record of one transceiver in ReceiveOffer.
void Record(sfu::ReceiveOfferRequest& req, const webrtc::Transceiver& t, sfu::TransceiverDirection dir,
            sfu::TransceiverType type, const std::string& session) {
  sfu::Transceiver r;
  r.set_id(t.Mid());
  r.set_direction(dir);
  r.set_type(type);
  r.set_sessionid(dir == sfu::SendOnly ? session : "");
  (*req.mutable_transceivers())[t.Mid()] = r;
}

// The port of the first host candidate in an SDP text; 0 when there is none.
int CandidatePort(const std::string& sdp) {
  size_t at = sdp.find("a=candidate:");
  if (at == std::string::npos) return 0;
  std::istringstream line(sdp.substr(at, sdp.find("\r\n", at) - at));
  std::string foundation, component, transport, priority, address;
  int port = 0;
  line >> foundation >> component >> transport >> priority >> address >> port;
  return port;
}

std::unique_ptr<grpc::ClientContext> CallContext() {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  return ctx;
}

}  // namespace

ClientStack::ClientStack(ClientOptions options) : options_(std::move(options)), loops_(options_.loops) {
  if (options_.pin_from >= 0) (void)loops_.PinToCores(options_.pin_from);
  auto engine = std::make_shared<webrtc::MediaEngine>();
  (void)engine->RegisterDefaultCodecs();
  // A simulcast camera names its encodings by mid and rid, as a browser's.
  (void)engine->RegisterSimulcastExtensions();
  // Browsers number every packet for the sender's estimator and report what
  // arrived; the SFU's estimator of each subscriber reads those reports.
  (void)engine->RegisterHeaderExtension(interceptor::kTransportCCURI, webrtc::MediaKind::kVideo);
  (void)engine->RegisterFeedback({"transport-cc", ""}, webrtc::MediaKind::kVideo);
  auto registry = std::make_shared<interceptor::Registry>();
  if (options_.loss > 0) registry->Add(std::make_shared<LossFactory>(options_.loss, emulated_drops_));
  registry->Add(nack::NewGeneratorInterceptor());
  registry->Add(nack::NewResponderInterceptor());
  registry->Add(report::NewReceiverInterceptor());
  registry->Add(report::NewSenderInterceptor());
  registry->Add(twcc::NewSenderInterceptor());
  webrtc::SettingEngine s;
  // Sockets of each connection's own: the server's connections of one loop
  // share its socket, and two of ours on one loop could not tell apart what
  // comes from that one address. Our agent reads them, and the loop watches
  // them all through one epoll set: with libnice's agent, GLib's poll over
  // every connection's socket and source each turn was a third of the
  // tool's CPU.
  s.SetSharedSocket(true);
  s.SetSocketPerConnection(true);
  if (options_.sockbuf > 0) s.SetSocketBufferSizes(options_.sockbuf, options_.sockbuf);
  s.AddLocalAddress("127.0.0.1");
  s.SetIPFilter([](std::string_view) { return false; });
  (void)s.SetSRTPProtectionProfiles({options_.profile});
  api_ = std::make_unique<webrtc::API>(engine, registry, std::move(s));
}

ClientStack::~ClientStack() { loops_.Stop(); }

void StreamCounts::Count(uint16_t seq, std::span<const uint8_t> payload) {
  packets.store(packets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  bytes.store(bytes.load(std::memory_order_relaxed) + payload.size(), std::memory_order_relaxed);
  uint64_t ext;
  if (!started) {
    started = true;
    ext = first_ext = highest_ext = (uint64_t{1} << 20) + seq;  // room below for late packets
  } else {
    // The extended number nearest to the highest one.
    const uint16_t high = static_cast<uint16_t>(highest_ext);
    const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - high));
    ext = highest_ext + delta;
  }
  if (ext + kWindow <= highest_ext) return;  // older than the window: late, not counted
  if (ext > highest_ext) {
    // The bounds are taken once: with std::min's reference to a temporary
    // in the loop's condition, GCC 12 at -O2 cleared bits of numbers below
    // the highest, and duplicates counted as new.
    const uint64_t from = highest_ext + 1;
    const uint64_t to = std::min<uint64_t>(ext, from + kWindow);
    for (uint64_t n = from; n < to; ++n) seen[(n % kWindow) / 64] &= ~(uint64_t{1} << (n % 64));
    if (ext - highest_ext >= kWindow) std::fill(seen.begin(), seen.end(), 0);
    highest_ext = ext;
    seen[(ext % kWindow) / 64] &= ~(uint64_t{1} << (ext % 64));
  }
  if (ext < first_ext) return;
  uint64_t& word = seen[(ext % kWindow) / 64];
  const uint64_t bit = uint64_t{1} << (ext % 64);
  const bool fresh = !(word & bit);
  // The range first, then the count in it: a reader that loads the count
  // first (with acquire) never sees more distinct numbers than the range holds.
  expected.store(highest_ext - first_ext + 1, std::memory_order_relaxed);
  if (fresh) {
    word |= bit;
    unique.store(unique.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  if (!video) return;
  // The estimator's probes: numbered like media, but nothing a publisher sent.
  if (payload.empty()) {
    if (fresh) padding.store(padding.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  auto d = rtp::Vp8Descriptor::Parse(payload);
  if (!d.ok()) {
    bad.store(bad.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return;
  }
  if (d->is_keyframe) {
    keyframes.store(keyframes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (first_keyframe_ns.load(std::memory_order_relaxed) == 0) {
      first_keyframe_ns.store(NowNs(), std::memory_order_relaxed);
    }
  }
}

Participant::Participant(ClientStack& stack, ParticipantSetup setup)
    : stack_(stack), setup_(std::move(setup)), loop_(stack.loops().Acquire()) {}

Participant::~Participant() {
  Close();
  stack_.loops().Release(loop_);
}

base::Error Participant::Join(sfu::Sfu::Stub& stub) {
  join_started_ = std::chrono::steady_clock::now();
  auto pc = stack_.api().NewPeerConnection(loop_, {});
  if (!pc.ok()) return pc.error();
  pc_ = *pc;
  pc_->OnTrack([this](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RtpReceiver>) {
    StreamCounts* counts;
    {
      std::lock_guard lock(mu_);
      counts = &streams_.emplace_back();
      counts->video = track->Kind() == webrtc::MediaKind::kVideo;
    }
    track->OnPacket(
        [counts](rtp::Packet& p, interceptor::Attributes&) { counts->Count(p.header.sequence_number, p.payload); });
  });

  sfu::ReceiveOfferRequest req;
  auto record = [&](const std::shared_ptr<webrtc::Transceiver>& t, sfu::TransceiverDirection dir,
                    sfu::TransceiverType type) { Record(req, *t, dir, type, setup_.session); };
  if (setup_.publish) {
    const auto& rates = stack_.options().bitrates;
    const size_t count = stack_.options().simulcast ? rates.size() : 1;
    static constexpr std::pair<uint16_t, uint16_t> kSizes[] = {{320, 180}, {640, 360}, {1280, 720}};
    for (size_t i = 0; i < count; ++i) {
      auto e = std::make_unique<Encoding>();
      const size_t layer = stack_.options().simulcast ? i : rates.size() - 1;
      e->bitrate = rates[layer];
      // The highest rate goes with the largest size, the others below it.
      const auto& size = kSizes[std::min<size_t>(layer + (3 - std::min<size_t>(rates.size(), 3)), 2)];
      e->width = size.first;
      e->height = size.second;
      e->seq = static_cast<uint16_t>(std::random_device{}());
      e->picture_id = static_cast<uint16_t>(std::random_device{}() & 0x7fff);
      auto track = webrtc::NewTrackLocalStaticRTP({"video/VP8", 90000, 0, "", {}}, "camera", setup_.session);
      if (!track.ok()) return track.error();
      e->track = *track;
      encodings_.push_back(std::move(e));
    }
    // The encodings in a browser's order, lowest first, each with a track
    // of its own as each comes from an encoder of its own.
    static constexpr const char* kRids[] = {"l", "m", "h"};
    webrtc::RTPTransceiverInit init{webrtc::TransceiverDirection::kSendOnly};
    if (encodings_.size() > 1) {
      for (size_t i = 0; i < encodings_.size(); ++i) init.SendEncodings.push_back({kRids[std::min<size_t>(i, 2)]});
    }
    auto camera = pc_->AddTransceiverFromTrack(encodings_.front()->track, init);
    if (!camera.ok()) return camera.error();
    camera_ = *camera;
    auto senders = camera_->Senders();
    if (senders.size() != encodings_.size()) return base::Error::New("the camera has no sender per encoding");
    for (size_t i = 0; i < senders.size(); ++i) {
      Encoding* e = encodings_[i].get();
      if (i > 0) {
        if (auto err = senders[i]->ReplaceTrack(e->track)) return err;
      }
      // A PLI or FIR names the encoding it wants a keyframe of.
      const uint32_t ssrc = senders[i]->GetParameters().Encodings.front().SSRC;
      senders[i]->OnRTCP([this, e, ssrc](std::span<const rtp::rtcp::Packet> packets) {
        for (const auto& p : packets) {
          bool wanted = false;
          if (const auto* pli = std::get_if<rtp::rtcp::PictureLossIndication>(&p)) {
            wanted = pli->media_ssrc == ssrc;
          } else if (const auto* fir = std::get_if<rtp::rtcp::FullIntraRequest>(&p)) {
            for (const auto& entry : fir->fir) wanted = wanted || entry.ssrc == ssrc;
          }
          if (wanted) {
            plis_.fetch_add(1, std::memory_order_relaxed);
            e->keyframe_wanted = true;
          }
        }
      });
    }
    auto mic = webrtc::NewTrackLocalStaticRTP({"audio/opus", 48000, 2, "", {}}, "mic", setup_.session);
    if (!mic.ok()) return mic.error();
    mic_track_ = *mic;
    auto mt = pc_->AddTransceiverFromTrack(mic_track_, {webrtc::TransceiverDirection::kSendOnly});
    if (!mt.ok()) return mt.error();
    mic_ = *mt;
    record(camera_, sfu::SendOnly, sfu::Video);
    record(mic_, sfu::SendOnly, sfu::Audio);
  }
  for (int i = 0; i < setup_.views; ++i) {
    auto v = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly});
    if (!v.ok()) return v.error();
    views_.push_back(*v);
    record(*v, sfu::RecvOnly, sfu::Video);
  }
  auto listen = pc_->AddTransceiverFromKind(webrtc::MediaKind::kAudio, {webrtc::TransceiverDirection::kRecvOnly});
  if (!listen.ok()) return listen.error();
  listen_ = *listen;
  record(listen_, sfu::RecvOnly, sfu::Audio);
  for (const auto& [label, id] : {std::pair<const char*, uint16_t>{"speed", 1}, {"stats", 2}, {"media_messages", 3},
                                  {"vad", 4}}) {
    webrtc::DataChannelInit init;
    init.negotiated = true;
    init.id = id;
    auto ch = pc_->CreateDataChannel(label, init);
    if (!ch.ok()) return ch.error();
    channels_.push_back(*ch);
    auto* d = req.add_datachannels();
    d->set_id(id);
    d->set_label(label);
  }

  if (auto err = Offer(stub, req)) return err;

  // The offer carries its candidates already; one is trickled as well, as
  // the platform passes on what a browser trickles.
  size_t at = offer_.find("a=candidate:");
  if (at != std::string::npos) {
    size_t end = offer_.find("\r\n", at);
    sfu::AddIceCandidatesRequest cand;
    cand.set_eventid(setup_.event);
    cand.set_sessionid(setup_.session);
    cand.set_userid("user-" + setup_.session);
    cand.add_candidates(CandidateEnvelope(offer_.substr(at + 2, end - at - 2), "0"));
    sfu::AddIceCandidatesResponse r;
    grpc::Status s = stub.AddIceCandidates(CallContext().get(), cand, &r);
    if (!s.ok()) return StatusError("AddIceCandidates", s);
  }
  return {};
}

base::Error Participant::Offer(sfu::Sfu::Stub& stub, sfu::ReceiveOfferRequest& req) {
  auto offer = pc_->CreateOffer();
  if (!offer.ok()) return offer.error();
  // A later offer finds gathering complete and goes at once.
  auto local = webrtc::SetLocalDescriptionAndGather(*pc_, *offer, 10s);
  if (!local.ok()) return local.error();
  offer_ = local->sdp;
  auto envelope = tools::Encode(tools::SessionDescription{tools::SDPType::Offer, offer_}, true);
  if (!envelope.ok()) return envelope.error();

  req.set_eventid(setup_.event);
  req.set_sessionid(setup_.session);
  req.set_userid("user-" + setup_.session);
  req.set_sdp(*envelope);
  req.set_isvideoenabled(true);
  req.set_isaudioenabled(true);
  req.set_clientname(signalling::WEB);
  req.set_userip("127.0.0.1");
  sfu::ReceiveOfferResponse resp;
  const auto asked = std::chrono::steady_clock::now();
  grpc::Status s = stub.ReceiveOffer(CallContext().get(), req, &resp);
  offer_to_answer_ = std::chrono::steady_clock::now() - asked;
  if (!s.ok()) return StatusError("ReceiveOffer", s);
  tools::SessionDescription answer;
  if (auto err = tools::Decode(resp.sdp(), true, &answer)) return err;
  if (answer.type != tools::SDPType::Answer) return base::Error::New("the reply is no answer");
  return pc_->SetRemoteDescription({webrtc::SdpType::kAnswer, answer.sdp});
}

base::Result<int> Participant::AddView(sfu::Sfu::Stub& stub) {
  if (!pc_) return base::Error::New("not joined");
  auto v = pc_->AddTransceiverFromKind(webrtc::MediaKind::kVideo, {webrtc::TransceiverDirection::kRecvOnly});
  if (!v.ok()) return v.error();
  views_.push_back(*v);
  // The record of what this offer adds; the others stand as they were.
  sfu::ReceiveOfferRequest req;
  Record(req, **v, sfu::RecvOnly, sfu::Video, setup_.session);
  if (auto err = Offer(stub, req)) return err;
  return static_cast<int>(views_.size() - 1);
}

base::Error Participant::Vanish() {
  StopMedia();
  const int port = CandidatePort(offer_);
  if (port == 0) return base::Error::New("no candidate in the offer");
  // Each connection of the tool has a socket of its own (no shared socket):
  // the one bound to the offered port is the connection's.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return base::Error::New("cannot read /proc/self/fd");
  int found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    int type = 0;
    socklen_t tlen = sizeof(type);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 &&
        type == SOCK_DGRAM) {
      found = fd;
      break;
    }
  }
  closedir(d);
  if (found < 0) return base::Error::New("no socket on port " + std::to_string(port));
  // A datagram socket of another family: sends to an IPv4 address fail and
  // nothing ever arrives. dup2 swaps it in under the same number at once.
  int mute = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (mute < 0) return base::Error::New("socket failed");
  const bool swapped = dup2(mute, found) == found;
  close(mute);
  if (!swapped) return base::Error::New("dup2 failed");
  return {};
}

base::Error Participant::Watch(sfu::Sfu::Stub& stub, int view, const std::string& publisher) {
  if (view < 0 || static_cast<size_t>(view) >= views_.size()) return base::Error::New("no such view");
  sfu::GetVideoFromUserRequest req;
  req.set_eventid(setup_.event);
  req.set_sessionid(setup_.session);
  req.set_userid("user-" + setup_.session);
  req.set_transceiverid(views_[view]->Mid());
  req.set_fromsessionid(publisher);
  sfu::GetVideoFromUserResponse resp;
  grpc::Status s = stub.GetVideoFromUser(CallContext().get(), req, &resp);
  if (!s.ok()) return StatusError("GetVideoFromUser", s);
  return {};
}

base::Error Participant::Unwatch(sfu::Sfu::Stub& stub, int view, const std::string& publisher) {
  if (view < 0 || static_cast<size_t>(view) >= views_.size()) return base::Error::New("no such view");
  sfu::StopVideoFromUserRequest req;
  req.set_eventid(setup_.event);
  req.set_sessionid(setup_.session);
  req.set_userid("user-" + setup_.session);
  req.set_transceiverid(views_[view]->Mid());
  req.set_fromsessionid(publisher);
  sfu::StopVideoFromUserResponse resp;
  grpc::Status s = stub.StopVideoFromUser(CallContext().get(), req, &resp);
  if (!s.ok()) return StatusError("StopVideoFromUser", s);
  return {};
}

base::Error Participant::Leave(sfu::Sfu::Stub& stub) {
  StopMedia();
  sfu::StopUserRequest req;
  req.set_eventid(setup_.event);
  req.set_sessionid(setup_.session);
  req.set_userid("user-" + setup_.session);
  sfu::StopUserResponse resp;
  grpc::Status s = stub.StopUser(CallContext().get(), req, &resp);
  Close();
  if (!s.ok()) return StatusError("StopUser", s);
  return {};
}

void Participant::Close() {
  StopMedia();
  if (pc_) {
    pc_->Close();
    // What the loop still runs for this connection reads the participant.
    FlushLoop();
  }
}

bool Participant::Connected() const {
  return pc_ && pc_->ConnectionState() == webrtc::PeerConnectionState::kConnected;
}

std::optional<std::chrono::nanoseconds> Participant::TimeToFirstFrame() const {
  std::lock_guard lock(mu_);
  int64_t first = 0;
  for (const auto& s : streams_) {
    int64_t t = s.first_keyframe_ns.load(std::memory_order_relaxed);
    if (t != 0 && (first == 0 || t < first)) first = t;
  }
  if (first == 0) return std::nullopt;
  return std::chrono::nanoseconds(first) - join_started_.time_since_epoch();
}

ReceiveTotals Participant::Received() const {
  ReceiveTotals t;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : streams_) {
      if (!s.video) {
        t.audio_packets += s.packets.load(std::memory_order_relaxed);
        continue;
      }
      t.streams++;
      t.bytes += s.bytes.load(std::memory_order_relaxed);
      if (s.keyframes.load(std::memory_order_relaxed) > 0) t.streams_with_keyframe++;
      t.packets += s.packets.load(std::memory_order_relaxed);
      t.unique += s.unique.load(std::memory_order_acquire);
      t.expected += s.expected.load(std::memory_order_relaxed);
      t.keyframes += s.keyframes.load(std::memory_order_relaxed);
      t.bad += s.bad.load(std::memory_order_relaxed);
      t.padding += s.padding.load(std::memory_order_relaxed);
    }
  }
  if (pc_) {
    auto d = pc_->Drops();
    t.srtp_failed = d.srtp_failed;
    t.srtp_replayed = d.srtp_replayed;
    t.srtcp_failed = d.srtcp_failed;
    t.malformed = d.malformed;
    t.not_ready = d.not_ready;
    t.unroutable = d.unroutable;
  }
  return t;
}

uint64_t Participant::SentOnLeastEncoding() const {
  // The encodings are made at the join, before media runs.
  uint64_t least = 0;
  bool first = true;
  for (const auto& e : encodings_) {
    const uint64_t n = e->sent.load(std::memory_order_relaxed);
    if (first || n < least) least = n;
    first = false;
  }
  return least;
}

std::vector<uint64_t> Participant::VideoStreamPackets() const {
  std::vector<uint64_t> out;
  std::lock_guard lock(mu_);
  for (const auto& s : streams_) {
    if (s.video) out.push_back(s.packets.load(std::memory_order_relaxed));
  }
  return out;
}

void Participant::StartMedia() {
  if (!setup_.publish || !pc_) return;
  loop_.Post([this] {
    media_start_ = std::chrono::steady_clock::now();
    frames_sent_ = audio_sent_ = 0;
    ticker_.Start(loop_, base::Duration::zero(), [this]() -> base::Duration {
      Tick();
      return std::chrono::milliseconds(5);
    });
  });
}

void Participant::StopMedia() {
  ticker_.Stop();
  // A tick already running finishes on the loop before this returns.
  if (pc_ && !loop_.IsCurrent()) FlushLoop();
}

void Participant::FlushLoop() {
  // Shared with the task: a loop too busy to run it within the wait may run
  // it later.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  loop_.Post([done] { done->set_value(); });
  ran.wait_for(10s);
}

void Participant::Tick() {
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = now - media_start_;
  // What the wall clock says is due; a late tick sends what it missed, up to
  // a few frames, and lets the schedule slip beyond that.
  const uint64_t frames_due = static_cast<uint64_t>(elapsed / kFrameInterval) + 1;
  if (frames_due > frames_sent_ + 3) frames_sent_ = frames_due - 3;
  for (; frames_sent_ < frames_due; ++frames_sent_) {
    const uint32_t ts = static_cast<uint32_t>(frames_sent_ * 3000);
    for (auto& e : encodings_) SendFrame(*e, ts);
  }
  const uint64_t audio_due = static_cast<uint64_t>(elapsed / kAudioInterval) + 1;
  if (audio_due > audio_sent_ + 5) audio_sent_ = audio_due - 5;
  for (; audio_sent_ < audio_due; ++audio_sent_) SendAudio();
}

void Participant::SendFrame(Encoding& e, uint32_t timestamp) {
  const auto now = std::chrono::steady_clock::now();
  bool key = e.keyframe_wanted.exchange(false, std::memory_order_relaxed);
  if (!key && now - e.last_keyframe >= std::chrono::duration<double>(stack_.options().keyframe_seconds)) key = true;
  if (key) {
    e.last_keyframe = now;
    keyframes_sent_.fetch_add(1, std::memory_order_relaxed);
  }
  // A keyframe costs about what four delta frames do.
  size_t frame = static_cast<size_t>(e.bitrate / 8 / 30);
  if (key) frame *= 4;
  frame = std::max<size_t>(frame, 20);
  const size_t packets = (frame + kMaxPayload - 1) / kMaxPayload;
  const size_t per_packet = (frame + packets - 1) / packets;
  e.picture_id = (e.picture_id + 1) & 0x7fff;
  e.tl0++;
  size_t left = frame;
  for (size_t i = 0; i < packets; ++i) {
    const size_t body = std::min(left, per_packet);
    left -= body;
    uint8_t* p = payload_.data();
    // Descriptor: X, S on the first packet of partition 0; I with a 15-bit
    // picture ID, L and T (one temporal layer, in sync).
    p[0] = 0x80 | (i == 0 ? 0x10 : 0x00);
    p[1] = 0xE0;
    p[2] = static_cast<uint8_t>(0x80 | (e.picture_id >> 8));
    p[3] = static_cast<uint8_t>(e.picture_id);
    p[4] = e.tl0;
    p[5] = 0x20;  // TID 0, Y
    uint8_t* v = p + kVp8DescriptorSize;
    std::fill(v, v + body, static_cast<uint8_t>(e.picture_id));
    if (i == 0) {
      // The VP8 frame header: P clear on a keyframe, shown, then for a
      // keyframe the start code and the size.
      v[0] = key ? 0x10 : 0x11;
      if (key && body >= 10) {
        v[3] = 0x9d;
        v[4] = 0x01;
        v[5] = 0x2a;
        v[6] = static_cast<uint8_t>(e.width);
        v[7] = static_cast<uint8_t>(e.width >> 8);
        v[8] = static_cast<uint8_t>(e.height);
        v[9] = static_cast<uint8_t>(e.height >> 8);
      }
    }
    rtp::Header h;
    h.sequence_number = e.seq++;
    h.timestamp = timestamp;
    h.marker = i + 1 == packets;
    (void)e.track->WriteRTP(h, std::span<const uint8_t>(p, kVp8DescriptorSize + body));
    sent_video_.fetch_add(1, std::memory_order_relaxed);
    e.sent.store(e.sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

void Participant::SendAudio() {
  rtp::Header h;
  h.sequence_number = audio_seq_++;
  h.timestamp = static_cast<uint32_t>(audio_sent_ * 960);
  h.marker = false;
  uint8_t* p = payload_.data();
  p[0] = 0x78;  // Opus, 20 ms CELT frame
  std::fill(p + 1, p + kOpusFrameSize, static_cast<uint8_t>(audio_sent_));
  (void)mic_track_->WriteRTP(h, std::span<const uint8_t>(p, kOpusFrameSize));
}

}  // namespace load
