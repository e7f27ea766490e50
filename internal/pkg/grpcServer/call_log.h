#pragma once

// The per-call log line of the control handlers and the texts of the
// ReceiveOffer line. Messages are printed with the redacting printer, so no
// line carries a TURN or ICE-server credential or a whole SDP.

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "logger/logger.h"
#include "pkg/base/clock.h"
#include "sfu/sfu.pb.h"

namespace grpcserver {

// One-line text of a message for a log line; "<nil>" for none.
std::string LogText(const google::protobuf::Message* message);

// After a call: at info level "Method '%v' success, request='%v',
// response='%v', time='%v' ms", or at warn level "Method '%v' error,err='%v',
// request='%v', response='%v', time='%v' ms", with the elapsed whole
// milliseconds since start. Error lines are Limited, keyed by method.
void makeLoggerMsg(const logger::Logger& log, const base::Clock& clock, base::TimePoint start,
                   const grpc::Status& status, std::string_view method, std::string_view request,
                   std::string_view response);

// "[%s]{transceiverID=%s, sessionID=%s, direction=%s, type=%s} " per entry.
std::string printTranscievers(const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers);

// The request of the ReceiveOffer line; the TURN credential is masked.
std::string printOfferRequest(const sfu::ReceiveOfferRequest& req);

// "AddedTransceivers='%v' "; the empty text for no response.
std::string printOfferResponse(const sfu::ReceiveOfferResponse* resp);

}  // namespace grpcserver
