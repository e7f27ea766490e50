#include "internal/pkg/grpcServer/call_log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

TEST(CallLog, SuccessAndErrorLines) {
  base::ManualClock clock;
  std::ostringstream out;
  auto log = logger::Logger::ForTest(out, logger::Level::Debug, "console");
  const auto start = clock.Now();
  clock.Advance(1999us);
  sfu::StopUserRequest req;
  req.set_eventid("ev");
  makeLoggerMsg(log, clock, start, grpc::Status::OK, "StopUser", LogText(&req), LogText(nullptr));
  makeLoggerMsg(log, clock, start, grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist"), "StopUser",
                LogText(&req), LogText(nullptr));
  const std::string text = out.str();
  EXPECT_NE(text.find("Method 'StopUser' success, request='EventID: \"ev\"', response='<nil>', time='1' ms"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Method 'StopUser' error,err='rpc error: code = NotFound desc = event not exist', "
                      "request='EventID: \"ev\"', response='<nil>', time='1' ms"),
            std::string::npos)
      << text;
}

TEST(CallLog, OfferTextsNameEnumsAndMaskTheTurnCredential) {
  sfu::ReceiveOfferRequest req;
  req.set_eventid("ev");
  req.set_sessionid("s1");
  req.set_userid("u1");
  req.set_isvideoenabled(true);
  req.set_clientname(signalling::WEB);
  sfu::Transceiver t;
  t.set_id("tid");
  t.set_sessionid("pub");
  t.set_direction(sfu::SendOnly);
  t.set_type(static_cast<sfu::TransceiverType>(12));
  (*req.mutable_transceivers())["3"] = t;
  auto* dc = req.add_datachannels();
  dc->set_id(5);
  dc->set_label("speed");
  req.mutable_turn_servers()->add_url("turn:x");
  req.mutable_turn_servers()->set_credential("hunter2");

  EXPECT_EQ(printOfferRequest(req),
            "EventID='ev', SessionID='s1', UserID='u1', IsVideoEnabled='true', IsAudioEnabled='false', "
            "Transceivers='[3]{transceiverID=tid, sessionID=pub, direction=SendOnly, type=12} ', ClientName='WEB', "
            "Datachannels='[id: 5 label: \"speed\"]', turnServers='url: \"turn:x\" credential: <redacted>'");
  sfu::ReceiveOfferRequest bare;
  EXPECT_NE(printOfferRequest(bare).find("turnServers='<nil>'"), std::string::npos);

  sfu::ReceiveOfferResponse resp;
  EXPECT_EQ(printOfferResponse(&resp), "AddedTransceivers='' ");
  EXPECT_EQ(printOfferResponse(nullptr), "");
}

}  // namespace
}  // namespace grpcserver
