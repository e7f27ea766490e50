#pragma once

// The 24 operations of sfu.Sfu over the event registry: each finds the event
// or the participant, calls one operation and maps the outcome to a status,
// then takes its latency sample and writes its log line.
//
//   auto handlers = std::make_shared<grpcserver::Handlers>(log, config, registry);
//   auto server = grpcserver::NewServer(log, config, handlers);

#include <memory>

#include "configs/config.h"
#include "internal/pkg/grpcServer/sfu_handlers.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/sfu/sfu.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"

namespace grpcserver {

class Handlers final : public SfuHandlers {
 public:
  // The most transceiver and data-channel records a ReceiveOffer may carry.
  static constexpr size_t kMaxTransceiverRecords = lumotools::kMaxOfferTransceivers;
  static constexpr size_t kMaxDataChannelRecords = lumotools::kMaxOfferDataChannels;

  Handlers(logger::Logger log, std::shared_ptr<const configs::Config> config, std::shared_ptr<sfu::SFU> registry,
           const base::Clock& clock = base::SystemClock::Instance());

#define SFU_HANDLER_OVERRIDE(method, Req, Resp) \
  grpc::Status method(const CallContext& ctx, const Req& req, Resp* resp) override;
  SFU_RPC_LIST(SFU_HANDLER_OVERRIDE)
#undef SFU_HANDLER_OVERRIDE

  // The registry lookup of a participant: NotFound "event not exist" or
  // NotFound "user not found". event, when given, receives its event.
  grpc::Status getUser(const std::string& eventID, const std::string& sessionID, std::shared_ptr<sfu::User>* user,
                       std::shared_ptr<sfu::Event>* event = nullptr) const;

 private:
  template <typename Req>
  grpc::Status changeQuality(const char* method, const Req& req, void (sfu::User::*change)(sfu::VideoQuality));

  logger::Logger log_;
  std::shared_ptr<const configs::Config> config_;
  std::shared_ptr<sfu::SFU> sfu_;
  const base::Clock& clock_;
};

// The response of GetUserDetailInfo from a session's statistics.
void FillUserDetailInfo(const sfu::SessionStats& stats, sfu::GetUserDetailInfoResponse* resp);

}  // namespace grpcserver
