/*
 * Checks the text and the volume of the log line written for each gRPC call. The tests call
 * makeLoggerMsg and the offer printers directly, or send offers through a real Handlers object,
 * and read the result back from a string stream or an in-memory sink. A clock moved by hand drives
 * both the elapsed time in a line and the intervals of the rate limit, so the expected counts are
 * exact.
 */
#include "internal/pkg/grpcServer/call_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/pkg/grpcServer/handlers.h"
#include "internal/pkg/sfu/tests/fakes.h"

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

TEST(CallLog, SuccessAndErrorLines) {
  base::ManualClock clock;
  std::ostringstream out;
  auto log = logger::Logger::ForTest(out, logger::Level::Debug, "console");
  const auto start = clock.Now();
  // 1999 us are logged as time='1' ms: the elapsed time is cut to whole milliseconds, where
  // rounding would give 2.
  clock.Advance(1999us);
  sfu::StopUserRequest req;
  req.set_eventid("ev");
  // A null message is logged as response='<nil>', so a call without a response still makes a
  // complete line.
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

// A client that sends one bad offer after another: the call log keeps its
// lines' text, writes a bounded number of them and counts the rest, and
// carries no stack unless debug lines are on. Development mode gives warn
// lines stacks, so the warn-level call log line would carry one.
TEST(CallLog, ABadOfferFloodWritesABoundedLogWithStacksOnlyAtDebug) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "info");
    sfu::testing::Fixture f;
    f.MustCreate("ev");
    base::ManualClock clock;
    auto sink = std::make_shared<logger::MemorySink>();
    logger::Config cfg;
    cfg.Level = debug ? "debug" : "info";
    cfg.Encoding = "json";
    cfg.Development = true;
    auto log = logger::NewLogger(cfg, sink, &clock);
    ASSERT_TRUE(log.ok());
    // The aliasing constructor with an empty owner gives a shared_ptr that points at the registry
    // but owns nothing. The fixture keeps ownership and has to outlive the handlers.
    Handlers h(*log, f.config, std::shared_ptr<sfu::SFU>(std::shared_ptr<sfu::SFU>(), f.registry.get()), clock);
    const logger::RateLimit limit = cfg.InputLimit;

    auto badOffer = [&](int i) {
      auto offer = sfu::testing::Offer("s" + std::to_string(i));
      offer.set_eventid("ev");
      // Set again on every call, so that all 1001 offers fail with the same error.
      f.sessions.failNext = base::Error::New("bad offer: no fingerprint");
      sfu::ReceiveOfferResponse resp;
      return h.ReceiveOffer(CallContext("/sfu.Sfu/ReceiveOffer", base::TimePoint::max()), offer, &resp);
    };
    constexpr int kCalls = 1000;
    const base::Duration step = 2 * limit.interval / kCalls;  // the calls span two intervals
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_FALSE(badOffer(i).ok());
      clock.Advance(step);
    }
    // One more in a third interval, which reports what the second held back.
    clock.Advance(limit.interval);
    ASSERT_FALSE(badOffer(kCalls).ok());

    const auto lines = sink->Lines();
    size_t errors = 0, summaries = 0, stacks = 0;
    uint64_t suppressed = 0;
    for (const auto& l : lines) {
      const auto j = nlohmann::json::parse(l);
      const std::string msg = j["msg"];
      // rfind with position 0 looks for the text at the start of the message only, so this is a
      // prefix test.
      if (msg.rfind("Method 'ReceiveOffer' error,err='rpc error: code = ", 0) == 0) ++errors;
      if (j.contains("suppressed")) {
        ++summaries;
        suppressed += j["suppressed"].get<uint64_t>();
        EXPECT_EQ(j["key"], "ReceiveOffer");
      }
      if (j.contains("stacktrace")) ++stacks;
    }
    // Each interval: its budget of lines, and the next one's count line.
    EXPECT_EQ(errors, 2 * limit.lines + 1) << sink->Text();
    // The first interval's held-back lines are reported in the second, the second's in the third.
    // Without the extra call after the loop there would be one summary.
    EXPECT_EQ(summaries, 2u);
    // No call may vanish: with a budget of L lines, 2L + 1 errors are written and 1000 - 2L are
    // counted, which makes 1001.
    EXPECT_EQ(errors + suppressed, static_cast<size_t>(kCalls + 1));
    EXPECT_EQ(lines.size(), errors + summaries);
    if (debug) {
      // At least, not exactly: the summary lines may carry stacks as well.
      EXPECT_GE(stacks, errors);
    } else {
      EXPECT_EQ(stacks, 0u);
      // Without stacks each line is a short one.
      EXPECT_LE(sink->Text().size(), lines.size() * 1024) << sink->Text();
    }
  }
}

// A refused call's request is formatted only for a line that the rate limit
// lets out; a success line's always is.
TEST(CallLog, TextsAreMadeOnlyForLinesWritten) {
  base::ManualClock clock;
  auto sink = std::make_shared<logger::MemorySink>();
  logger::Config cfg;
  cfg.Level = "info";
  cfg.Encoding = "json";
  auto log = logger::NewLogger(cfg, sink, &clock);
  ASSERT_TRUE(log.ok());
  int made = 0;
  // Passed as a callable instead of a string, so the counter shows how often the text was really
  // made.
  auto request = [&] {
    ++made;
    return std::string("EventID='ev'");
  };
  const grpc::Status refused(grpc::StatusCode::INTERNAL, "gzip: decompressed data exceeds 1048640 bytes");
  // The clock stands still, so all 100 calls share one interval. Exactly the budget is written,
  // and no summary line joins them because no later interval begins.
  for (int i = 0; i < 100; ++i) makeLoggerMsg(*log, clock, clock.Now(), refused, "ReceiveOffer", request, "");
  EXPECT_EQ(made, static_cast<int>(cfg.InputLimit.lines));
  EXPECT_EQ(sink->Lines().size(), cfg.InputLimit.lines);
  EXPECT_NE(sink->Text().find("request='EventID='ev''"), std::string::npos) << sink->Text();

  // The error budget is used up by now, yet this success still has its text made, which adds one
  // to the count.
  makeLoggerMsg(*log, clock, clock.Now(), grpc::Status::OK, "ReceiveOffer", request, "");
  EXPECT_EQ(made, static_cast<int>(cfg.InputLimit.lines) + 1);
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
  // The expected text shows this value as the number 12, while the direction is shown by its name.
  t.set_type(static_cast<sfu::TransceiverType>(12));
  (*req.mutable_transceivers())["3"] = t;
  auto* dc = req.add_datachannels();
  dc->set_id(5);
  dc->set_label("speed");
  req.mutable_turn_servers()->add_url("turn:x");
  // The credential's value must not reach the log: the expected text has <redacted> in its place
  // and keeps the URL.
  req.mutable_turn_servers()->set_credential("hunter2");

  EXPECT_EQ(printOfferRequest(req),
            "EventID='ev', SessionID='s1', UserID='u1', IsVideoEnabled='true', IsAudioEnabled='false', "
            "Transceivers='[3]{transceiverID=tid, sessionID=pub, direction=SendOnly, type=12} ', ClientName='WEB', "
            "Datachannels='[id: 5 label: \"speed\"]', turnServers='url: \"turn:x\" credential: <redacted>'");
  sfu::ReceiveOfferRequest bare;
  EXPECT_NE(printOfferRequest(bare).find("turnServers='<nil>'"), std::string::npos);

  sfu::ReceiveOfferResponse resp;
  // An empty response still prints its label and a trailing space; a null one prints nothing at
  // all.
  EXPECT_EQ(printOfferResponse(&resp), "AddedTransceivers='' ");
  EXPECT_EQ(printOfferResponse(nullptr), "");
}

}  // namespace
}  // namespace grpcserver
