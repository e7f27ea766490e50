#include "internal/pkg/lumowebrtc/lumo.h"

#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/videoService/bwe_stats_recorder.h"

namespace lumowebrtc {

const base::Error ErrLumoStopped = base::Error::New("lumo stopped");
const base::Error ErrNilVideoService = base::Error::New("nil videoService");
const base::Error ErrUpdateOnStopped = base::Error::New("lumo dosn't work! ");
const base::Error ErrCandidatesOnStopped = base::Error::New("lumo doesn't work");
const base::Error ErrNilPC = base::Error::New("nil PC!");
const base::Error ErrNilPeerConnection = base::Error::New("nil peerConnection");
const base::Error ErrGathering = base::Error::New("error gathering! ");
const base::Error ErrInvalidPort = base::Error::New("invalid port");

namespace {
const base::Error kNotImplemented = base::Error::New("not implemented");
}

sfu::Transceiver CopyProtoTransceiver(const sfu::Transceiver& transceiver) {
  sfu::Transceiver copy;
  copy.set_id(transceiver.id());
  copy.set_sessionid(transceiver.sessionid());
  copy.set_direction(transceiver.direction());
  copy.set_type(transceiver.type());
  return copy;
}

base::Result<InitLumoResult> InitLumo(LumoParams) { return kNotImplemented; }

Lumo::Lumo(LumoParams& params)
    : Done(std::make_shared<tools::DoneSignal>()),
      id_(params.request.sessionid()),
      eventID_(params.request.eventid()),
      userID_(params.request.userid()),
      userIP_(params.request.userip()),
      dumpsPath_(params.dumpsPath),
      logger_(params.logger),
      mkClient_(params.mkClient),
      s3_(params.s3),
      config_(params.config),
      speeds_(params.speeds),
      evState_(params.evState),
      createAnswerer_(params.createAnswerer),
      loops_(params.loops),
      gatheringWait_(params.gatheringWait),
      strand_(std::make_shared<SessionStrand>()),
      interceptors_(NewInterceptors()),
      bitrateChanged_(std::make_shared<cc::BitrateUpdateQueue>(50)),
      acksUpdates_(std::make_shared<gcc::AcksQueue>(50)) {}

Lumo::~Lumo() = default;

base::Result<sfu::ReceiveOfferResponse> Lumo::UpdateSDP(const sfu::ReceiveOfferRequest&) { return kNotImplemented; }
base::Error Lumo::AddIceCandidates(const std::vector<std::string>&) { return kNotImplemented; }
void Lumo::Stop() {
  std::call_once(stopOnce_, [this] { Done->Close(); });
}
base::Error Lumo::ChangeMicState(bool) { return kNotImplemented; }
base::Error Lumo::ChangeNoiseSuppressionState(bool) { return kNotImplemented; }
base::Error Lumo::ChangeVideoState(bool) { return kNotImplemented; }
base::Error Lumo::ChangeContentState(bool) { return kNotImplemented; }
bool Lumo::GetContentState() const { return false; }
bool Lumo::GetVideoState() const { return false; }
base::Error Lumo::AddSenderVideo(const std::shared_ptr<videoService::SenderVideo>&) { return kNotImplemented; }
base::Error Lumo::GetVideoFromUser(const std::string&, const std::string&) { return kNotImplemented; }
base::Error Lumo::StopVideoFromUser(const std::string&, const std::string&) { return kNotImplemented; }
base::Error Lumo::UpdateVAD(std::string_view) { return kNotImplemented; }
base::Error Lumo::AudioHubRestarted() { return kNotImplemented; }
base::Result<std::string> Lumo::ConnectToAnotherSFU(const std::string&, const std::string&,
                                                    const google::protobuf::Map<std::string, sfu::Transceiver>&,
                                                    const google::protobuf::RepeatedPtrField<sfu::IceServers>&,
                                                    const std::string&, const std::string&) {
  return kNotImplemented;
}
std::shared_ptr<webrtc::PeerConnection> Lumo::PeerConnection() const {
  std::lock_guard lock(receiveOfferMutex_);
  return peerConnection_;
}
size_t Lumo::AnswerersCount() const {
  std::shared_lock lock(lumoToLumoAnswerersMutex_);
  return lumoToLumoAnswerers_.size();
}

}  // namespace lumowebrtc
