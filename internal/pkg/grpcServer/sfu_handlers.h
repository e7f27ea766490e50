#pragma once

// The 24 methods of sfu.Sfu as the frame hands them to conference control.
// A handler gets its own copy of the request and fills its own response; both
// outlive the RPC, because a handler that overruns the server deadline keeps
// running after the caller has been answered.

#include <google/protobuf/empty.pb.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <memory>
#include <string>

#include "pkg/base/clock.h"
#include "sfu/sfu.pb.h"

namespace grpcserver {

// X(method, request type, response type), in the order of the service.
#define SFU_RPC_LIST(X)                                                                                             \
  X(StartEvent, sfu::StartEventRequest, sfu::StartEventResponse)                                                    \
  X(AudioHubRestarted, sfu::AudioHubRestartedRequest, sfu::AudioHubRestartedResponse)                               \
  X(ReceiveOffer, sfu::ReceiveOfferRequest, sfu::ReceiveOfferResponse)                                              \
  X(ChangeMicState, sfu::ChangeMicStateRequest, sfu::ChangeMicStateResponse)                                        \
  X(ChangeNoiseSuppressionState, sfu::ChangeNoiseSuppressionStateRequest, sfu::ChangeNoiseSuppressionStateResponse) \
  X(ChangeVideoState, sfu::ChangeVideoStateRequest, sfu::ChangeVideoStateResponse)                                  \
  X(ChangeContentState, sfu::ChangeContentStateRequest, sfu::ChangeContentStateResponse)                            \
  X(GetVideoFromUser, sfu::GetVideoFromUserRequest, sfu::GetVideoFromUserResponse)                                  \
  X(GetContentFromUser, sfu::GetContentFromUserRequest, sfu::GetContentFromUserResponse)                            \
  X(StopVideoFromUser, sfu::StopVideoFromUserRequest, sfu::StopVideoFromUserResponse)                               \
  X(StopEvent, sfu::StopEventRequest, sfu::StopEventResponse)                                                       \
  X(StopUser, sfu::StopUserRequest, sfu::StopUserResponse)                                                          \
  X(StopRemoteUser, sfu::StopRemoteUserRequest, sfu::StopRemoteUserResponse)                                        \
  X(SetEventLive, sfu::SetEventLiveRequest, sfu::SetEventLiveResponse)                                              \
  X(HealthCheckSFU, sfu::HealthCheckRequest, sfu::HealthCheckResponse)                                              \
  X(AddIceCandidates, sfu::AddIceCandidatesRequest, sfu::AddIceCandidatesResponse)                                  \
  X(ConnectToAnotherSFU, sfu::ConnectToAnotherSFURequest, sfu::ConnectToAnotherSFUResponse)                         \
  X(ChangeConferenceState, sfu::ChangeConferenceStateRequest, sfu::ChangeConferenceStateResponse)                   \
  X(ChangeVideoQuality, sfu::ChangeVideoQualityRequest, google::protobuf::Empty)                                    \
  X(ChangeScreenSharingQuality, sfu::ChangeScreenSharingQualityRequest, google::protobuf::Empty)                    \
  X(ChangeTileMode, sfu::ChangeTileModeRequest, sfu::ChangeTileModeResponse)                                        \
  X(ChangeTileModeForUsers, sfu::ChangeTileModeForUsersRequest, sfu::ChangeTileModeForUsersResponse)                \
  X(GetUserDetailInfo, sfu::GetUserDetailInfoRequest, sfu::GetUserDetailInfoResponse)                               \
  X(ChangeInputClientVideoQuality, sfu::ChangeInputClientVideoQualityRequest, google::protobuf::Empty)

// What a handler knows of its call. It stays valid for as long as the handler
// runs, also after the caller has been answered.
class CallContext {
 public:
  CallContext(std::string full_method, base::TimePoint deadline)
      : full_method_(std::move(full_method)), deadline_(deadline), abandoned_(std::make_shared<std::atomic<bool>>()) {}

  // "/sfu.Sfu/StartEvent".
  const std::string& full_method() const { return full_method_; }
  // The server deadline of the call (steady clock).
  base::TimePoint deadline() const { return deadline_; }
  // True once the caller has been answered "timeout of request": whatever the
  // handler still produces is discarded, though its effects stay.
  bool Abandoned() const { return abandoned_->load(std::memory_order_acquire); }
  void Abandon() const { abandoned_->store(true, std::memory_order_release); }

 private:
  std::string full_method_;
  base::TimePoint deadline_;
  std::shared_ptr<std::atomic<bool>> abandoned_;
};

// One operation per RPC; conference control implements them. Errors are
// statuses: NotFound, AlreadyExists, Internal... as the handlers map them.
class SfuHandlers {
 public:
  virtual ~SfuHandlers() = default;
#define SFU_HANDLER_DECLARE(method, Req, Resp) \
  virtual grpc::Status method(const CallContext& ctx, const Req& req, Resp* resp) = 0;
  SFU_RPC_LIST(SFU_HANDLER_DECLARE)
#undef SFU_HANDLER_DECLARE
};

// Every method answers UNIMPLEMENTED. Until conference control provides the
// real operations the service is reachable, framed and honest about it.
class UnimplementedSfuHandlers : public SfuHandlers {
 public:
#define SFU_HANDLER_UNIMPLEMENTED(method, Req, Resp)                                            \
  grpc::Status method(const CallContext&, const Req&, Resp*) override {                         \
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " #method " not implemented"); \
  }
  SFU_RPC_LIST(SFU_HANDLER_UNIMPLEMENTED)
#undef SFU_HANDLER_UNIMPLEMENTED
};

}  // namespace grpcserver
