// The handlers called directly over the real registry and events, with
// stand-in sessions and hub links: their latency samples, the tile-mode
// requests and an offer that meets a stopping event.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/grpcServer/handlers.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/errors.h"
#include "internal/pkg/sfu/tests/fakes.h"

namespace grpcserver {
namespace {

using namespace std::chrono_literals;

// Every reading is 7 ms after the previous one, so a handler's sample (its
// start and its end) is exactly 7 ms.
class SteppingClock final : public base::Clock {
 public:
  // The first reading is 7 ms, the second 14 ms. Wall readings advance the same counter, so one
  // taken between a handler's start and end would make its sample 14 ms.
  base::TimePoint Now() const override { return base::TimePoint(7ms * ++readings_); }
  base::WallTime WallNow() const override { return base::WallTime(7ms * ++readings_); }

 private:
  // Mutable because reading the clock is const in the interface, and atomic so that readings from
  // several threads stay distinct.
  mutable std::atomic<int64_t> readings_{0};
};

// Count and sum of one method's latency series; 0 and 0 while it is absent.
std::pair<double, double> Samples(const std::string& method) {
  metrics::RegisterMetrics();  // once; later calls report the duplicates
  std::istringstream in(metrics::Exposition());
  // Has to match the label text of the exposition exactly. The blank added after it below ends the
  // name, and the rest of the line is the value.
  const std::string label = "{request=\"" + method + "\"}";
  double count = 0, sum = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Pairs each suffix with a pointer to its result, so one loop body fills both the count and
    // the sum.
    for (auto [suffix, out] : {std::pair{"_count", &count}, std::pair{"_sum", &sum}}) {
      const std::string head = std::string("sfu_request_processing_time_ms") + suffix + label + " ";
      if (line.rfind(head, 0) == 0) *out = std::stod(line.substr(head.size()));
    }
  }
  return {count, sum};
}

// Sets a text field by name when the message has it.
void SetText(google::protobuf::Message& m, const char* field, const std::string& value) {
  // A name that the message lacks is skipped, so one caller can try several spellings. The field
  // has to be a single string, as SetString does not accept other kinds.
  if (const auto* f = m.GetDescriptor()->FindFieldByName(field)) m.GetReflection()->SetString(&m, f, value);
}

// The order of the members matters: registry and h are built from f, and h also takes clock, so
// both have to exist before it.
struct HandlerCalls : ::testing::Test {
  sfu::testing::Fixture f;
  // Points at the fixture's registry without owning it; f is declared first and so is destroyed
  // last.
  std::shared_ptr<sfu::SFU> registry{std::shared_ptr<sfu::SFU>(), f.registry.get()};
  SteppingClock clock;
  Handlers h{f.log, f.config, registry, clock};

  static CallContext Ctx(const std::string& method) { return CallContext("/sfu.Sfu/" + method, base::TimePoint::max()); }
};

TEST_F(HandlerCalls, EveryHandlerButGetUserDetailInfoTakesOneLatencySampleUnderItsName) {
  f.MustCreate("lat");
  // Goes to the event directly, so that the session "s1" exists for the handlers without a
  // ReceiveOffer sample being taken.
  ASSERT_TRUE(f.registry->GetEvent("lat").value()->ReceiveOffer(sfu::testing::Offer("s1")).ok());
  struct Row {
    std::string method;
    std::function<void()> call;
  };
  std::vector<Row> rows;
// Makes one row per method: a request filled with whichever of the four names it has, and a call
// whose status is dropped, since the sample must be taken whether or not the call succeeds. Both
// EventID and EventId are tried because the messages differ in spelling.
#define SFU_LATENCY_ROW(method, Req, Resp)                      \
  rows.push_back({#method, [this] {                             \
                    Req req;                                    \
                    SetText(req, "EventID", "lat");             \
                    SetText(req, "EventId", "lat");             \
                    SetText(req, "SessionID", "s1");            \
                    SetText(req, "UserSession", "s1");          \
                    Resp resp;                                  \
                    (void)h.method(Ctx(#method), req, &resp);   \
                  }});
  SFU_RPC_LIST(SFU_LATENCY_ROW)
#undef SFU_LATENCY_ROW
  ASSERT_EQ(rows.size(), 24u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    // The series belong to the whole process and other tests add to them, so only the difference
    // across the call is checked.
    const auto before = Samples(row.method);
    row.call();
    const auto after = Samples(row.method);
    const double want = row.method == "GetUserDetailInfo" ? 0 : 1;
    EXPECT_EQ(after.first - before.first, want);
    // One sample covers exactly two clock readings, 7 ms apart. A further reading in between would
    // raise the sum while the count stayed right.
    EXPECT_EQ(after.second - before.second, 7 * want);
  }
}

TEST_F(HandlerCalls, TileModeRequestsWithoutParametersChangeNothing) {
  f.MustCreate("e1");
  sfu::ReceiveOfferResponse answer;
  ASSERT_TRUE(h.ReceiveOffer(Ctx("ReceiveOffer"), sfu::testing::Offer("s1"), &answer).ok());
  auto session = f.sessions.built.at(0);

  sfu::ChangeTileModeRequest bare;
  bare.set_eventid("e1");
  bare.set_sessionid("s1");
  sfu::ChangeTileModeResponse resp;
  ASSERT_TRUE(h.ChangeTileMode(Ctx("ChangeTileMode"), bare, &resp).ok());
  // Without parameters the call succeeds but has no side panel to answer with.
  EXPECT_FALSE(resp.has_sidepanelparams());

  sfu::ChangeTileModeForUsersRequest bareForUsers;
  bareForUsers.set_eventid("e1");
  bareForUsers.add_sessionids("s1");
  sfu::ChangeTileModeForUsersResponse forUsers;
  ASSERT_TRUE(h.ChangeTileModeForUsers(Ctx("ChangeTileModeForUsers"), bareForUsers, &forUsers).ok());
  // The session is listed as changed although no mode was applied to it, which the next line
  // confirms.
  EXPECT_EQ(forUsers.changedsessionids_size(), 1);
  EXPECT_TRUE(session->tileModes.empty());

  // With parameters the mode is applied and answered.
  sfu::ChangeTileModeRequest side = bare;
  // Naming a mode is what makes the request reach the session.
  side.mutable_tilesparams()->set_mode(sfu::SIDEPANEL);
  ASSERT_TRUE(h.ChangeTileMode(Ctx("ChangeTileMode"), side, &resp).ok());
  EXPECT_EQ(resp.sidepanelparams().lastvadsessionid(), "speaker");
  ASSERT_EQ(session->tileModes.size(), 1u);
  EXPECT_EQ(session->tileModes[0].mode(), sfu::SIDEPANEL);
}

// Records beyond the limits are refused before the event sees the offer;
// at the limits the session is built.
TEST_F(HandlerCalls, OffersWithTooManyRecordsOrNoSessionAreInvalid) {
  struct Case {
    const char* name;
    size_t transceivers, channels;
    const char* error;  // nullptr: answered
    bool noSession = false;
  };
  // Both limits are tried at their exact value and one above: 256 and 257 transceivers, 64 and 65
  // data channels.
  const Case cases[] = {
      {"at the limits", Handlers::kMaxTransceiverRecords, Handlers::kMaxDataChannelRecords, nullptr},
      {"a transceiver more", Handlers::kMaxTransceiverRecords + 1, 0, "257 transceivers: at most 256 are taken"},
      {"a data channel more", 1, Handlers::kMaxDataChannelRecords + 1, "65 data channels: at most 64 are taken"},
      {"no session ID", 1, 0, "empty SessionID", true},
  };
  auto ev = f.MustCreate("big");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each accepted or refused offer has its own session ID, so no case meets a session left by an
    // earlier one.
    auto offer = sfu::testing::Offer(c.noSession ? "" : "s" + std::to_string(n++));
    offer.set_eventid("big");
    for (size_t i = 0; i < c.transceivers; ++i) {
      sfu::Transceiver t;
      // The records are kept in a map by ID, so the IDs have to differ; repeated ones would
      // collapse and the count would stay below the limit.
      t.set_id(std::to_string(i));
      (*offer.mutable_transceivers())[t.id()] = t;
    }
    for (size_t i = 0; i < c.channels; ++i) offer.add_datachannels()->set_id(static_cast<int32_t>(i));
    // An unchanged number afterwards shows that the refusal came before any session was built.
    const size_t built = f.sessions.built.size();
    sfu::ReceiveOfferResponse resp;
    const grpc::Status st = h.ReceiveOffer(Ctx("ReceiveOffer"), offer, &resp);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(f.sessions.built.size(), built + 1);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), c.error);
      EXPECT_EQ(f.sessions.built.size(), built);
    }
  }
}

TEST_F(HandlerCalls, AnOfferThatMeetsTheEventsStopIsNotFound) {
  struct Case {
    const char* name;
    bool buildFails;  // the session cannot be built once the event is gone
  };
  for (const auto& c : {Case{"stopped while the session is built", false}, Case{"build fails after the stop", true}}) {
    SCOPED_TRACE(c.name);
    // The name can be used again in the second round because the first round stopped its event.
    auto ev = f.MustCreate("race");
    // Runs while the session is being built, so the event is already found when it stops. This
    // fixes an order that would otherwise be a race.
    f.sessions.during = [&](const sfu::ReceiveOfferRequest&) {
      ev->Stop();
      if (c.buildFails) f.sessions.failNext = base::Error::New("audio hub link stopped");
    };
    auto offer = sfu::testing::Offer("late");
    offer.set_eventid("race");
    sfu::ReceiveOfferResponse resp;
    const grpc::Status st = h.ReceiveOffer(Ctx("ReceiveOffer"), offer, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    // The client gets the same answer in both cases: the build's own "audio hub link stopped" is
    // replaced, since the stop is its cause.
    EXPECT_EQ(st.error_message(), "event not exist");
    // The hook holds references to ev and c, which end with this round, so it must not stay
    // behind.
    f.sessions.during = nullptr;
  }
}

TEST_F(HandlerCalls, ASubscriptionThatMeetsTheEventsStopIsNotFound) {
  struct Case {
    const char* name;
    base::Error fromSession;  // how the session reports the routing's failure
    bool stops;               // the event stops during the call
    grpc::StatusCode code;
    const char* message;
  };
  // The first two rows stop the event during the call and expect NotFound, whether the session
  // returns the wrapped event error or only words of its own. The third leaves the event running,
  // so the session's error has to come through as Internal.
  const std::vector<Case> cases = {
      {"the routing's own error", base::Error::Wrap("add sender video", sfu::ErrEventNotExist()), true,
       grpc::StatusCode::NOT_FOUND, "event not exist"},
      {"the session's words for it", base::Error::New("publisher link stopped"), true, grpc::StatusCode::NOT_FOUND,
       "event not exist"},
      {"a working event keeps the session's error", base::Error::New("no such transceiver"), false,
       grpc::StatusCode::INTERNAL, "no such transceiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = f.MustCreate("race");
    auto offer = sfu::testing::Offer("sub");
    offer.set_eventid("race");
    ASSERT_TRUE(ev->ReceiveOffer(offer).ok());
    // The fixture keeps the sessions of earlier rounds too, so the newest one is the last.
    auto session = f.sessions.built.back();
    // Set after the offer was accepted, so that the subscription is what fails.
    session->fail = c.fromSession;
    if (c.stops) session->duringSubscription = [&] { ev->Stop(); };
    sfu::GetVideoFromUserRequest req;
    req.set_eventid("race");
    req.set_sessionid("sub");
    req.set_transceiverid("1");
    req.set_fromsessionid("pub");
    sfu::GetVideoFromUserResponse resp;
    const grpc::Status st = h.GetVideoFromUser(Ctx("GetVideoFromUser"), req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // Needed for the row that leaves the event running; for the others it is a second stop of the
    // same event.
    ev->Stop();
  }
}

}  // namespace
}  // namespace grpcserver
