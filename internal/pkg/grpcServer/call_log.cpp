/*
 * Turns a finished control call into one log line and makes the request and response texts for it.
 * makeLoggerMsg chooses the line's level from the status and hands the LazyText arguments on to
 * the logger, whose formatting runs the functions behind them. The ReceiveOffer texts are put
 * together field by field, with data channels and TURN servers going through RedactedText.
 */
#include "internal/pkg/grpcServer/call_log.h"

#include <fmt/format.h>

#include <chrono>

#include "proto/enum_name.h"
#include "proto/grpc_status.h"
#include "proto/redact.h"

namespace grpcserver {

// Takes a pointer because the handlers pass null for a failed call or a response that has nothing
// to show.
std::string LogText(const google::protobuf::Message* message) {
  if (message == nullptr) return "<nil>";
  return protoutil::RedactedText(*message);
}

void makeLoggerMsg(const logger::Logger& log, const base::Clock& clock, base::TimePoint start,
                   const grpc::Status& status, std::string_view method, const LazyText& request,
                   const LazyText& response) {
  // The cast cuts off the fraction, so a call of 1.9 ms is logged as 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count();
  if (!status.ok()) {
    // A client decides how often a call fails: each method's error lines
    // are rate-limited.
    log.Limited(method).Warnf("Method '{}' error,err='{}', request='{}', response='{}', time='{}' ms", method,
                              protoutil::StatusText(status), request, response, ms);
    return;
  }
  log.Infof("Method '{}' success, request='{}', response='{}', time='{}' ms", method, request, response, ms);
}

std::string printTranscievers(const google::protobuf::Map<std::string, sfu::Transceiver>& transceivers) {
  std::string out;
  for (const auto& [mid, t] : transceivers) {
    // The map's iteration order is unspecified, so equal maps can print their entries in different
    // orders.
    out += fmt::format("[{}]{{transceiverID={}, sessionID={}, direction={}, type={}}} ", mid, t.id(), t.sessionid(),
                       protoutil::EnumName(t.direction()), protoutil::EnumName(t.type()));
  }
  return out;
}

std::string printOfferRequest(const sfu::ReceiveOfferRequest& req) {
  std::string channels = "[";
  for (int i = 0; i < req.datachannels_size(); ++i) {
    if (i > 0) channels += ' ';
    channels += protoutil::RedactedText(req.datachannels(i));
  }
  channels += ']';
  // Fields are picked by hand: one added to the message stays out of the log until it is named
  // here.
  return fmt::format(
      "EventID='{}', SessionID='{}', UserID='{}', IsVideoEnabled='{}', IsAudioEnabled='{}', Transceivers='{}', "
      "ClientName='{}', Datachannels='{}', turnServers='{}'",
      req.eventid(), req.sessionid(), req.userid(), req.isvideoenabled(), req.isaudioenabled(),
      printTranscievers(req.transceivers()), protoutil::EnumName(req.clientname()), channels,
      req.has_turn_servers() ? protoutil::RedactedText(req.turn_servers()) : "<nil>");
}

std::string printOfferResponse(const sfu::ReceiveOfferResponse* resp) {
  if (resp == nullptr) return "";
  return fmt::format("AddedTransceivers='{}' ", printTranscievers(resp->addedtransceivers()));
}

}  // namespace grpcserver
