/*
 * Answers the control RPCs of the SFU: a handler finds the event in the shared registry, and the
 * participant where it needs one, passes the request to the event, the user or its Lumo session,
 * and turns the outcome into a gRPC status. Most handlers open a Record first and return through
 * its Done, which takes the latency sample and writes the log line. The error helpers decide which
 * status code the caller sees, so swapping one for another changes the service's behaviour. Found
 * events and users are held by shared pointers, which keep them alive until the handler returns
 * even if they are stopped meanwhile.
 */
#include "internal/pkg/grpcServer/handlers.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/pkg/grpcServer/call_log.h"
#include "internal/pkg/lumowebrtc/lumotools/lumotools.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/errors.h"
#include "proto/grpc_status.h"

namespace grpcserver {
namespace {

// This helper and the ones below keep the error's message and differ in the code, so the choice of
// helper is what a caller can branch on.
grpc::Status NotFound(const base::Error& err) { return grpc::Status(grpc::StatusCode::NOT_FOUND, err.message()); }
grpc::Status Internal(const std::string& text) { return grpc::Status(grpc::StatusCode::INTERNAL, text); }
grpc::Status Internal(const base::Error& err) { return Internal(err.message()); }
// An error handed back as it is: the caller sees Unknown with its text.
grpc::Status Plain(const base::Error& err) { return grpc::Status(grpc::StatusCode::UNKNOWN, err.message()); }
// The error of a call into an event that was found at the start: Internal
// with its text, unless the event stopped before the call was through (a
// StopEvent or the watchdog in between), whose parts then fail as they stop,
// in whatever words. To the caller such an event is as gone as one that was
// never there.
grpc::Status InternalUnlessStopped(const base::Error& err, const sfu::Event& ev) {
  // Both tests are needed: the error may itself say that the event is gone, or it may be some
  // part's own failure while IsWork is already false. The text is replaced as well, so a session
  // error raised during a stop reaches the caller as the plain not-exist error. The event must be
  // the one the call ran on, not a fresh lookup.
  if (err.Is(sfu::ErrEventNotExist()) || !ev.IsWork()) return NotFound(sfu::ErrEventNotExist());
  return Internal(err);
}

// The per-call record: one latency sample, and the log line unless the
// method keeps none.
class Record {
 public:
  // The clock is read here, so a handler creates its Record before the lookups to have them
  // counted in the time. The logger, clock and method name are only referred to: the Record must
  // stay within the call, and the name should be a literal.
  Record(const logger::Logger& log, const base::Clock& clock, const char* method)
      : log_(log), clock_(clock), method_(method), start_(clock.Now()) {}

  // Done already calls this. A handler calls it directly only when it writes no log line; doing
  // both would sample one call twice. Fractions are cut off, so a call of 0.7 ms counts as 0.
  void Sample() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_).count();
    metrics::SetRequestTime(method_, static_cast<double>(ms));
  }
  // Sample and log the messages; a failed call has no response.
  grpc::Status Done(const grpc::Status& st, const google::protobuf::Message& req,
                    const google::protobuf::Message* resp) const {
    // A handler may have filled part of the response before it failed, so the log shows "<nil>"
    // instead of contents the caller is not meant to use.
    const google::protobuf::Message* shown = st.ok() ? resp : nullptr;
    // The lambdas refer to locals and are themselves only referred to by LazyText. That holds
    // because the line is written before this full expression ends; storing them for later would
    // leave dangling references.
    return Done(st, [&] { return LogText(&req); }, [&] { return LogText(shown); });
  }
  // Hands the status back unchanged, so that a handler can record and return in one expression.
  grpc::Status Done(const grpc::Status& st, const LazyText& req, const LazyText& resp) const {
    Sample();
    // The clock is read again in here, after the sample was taken, so the logged time can be
    // slightly longer than the sampled one.
    makeLoggerMsg(log_, clock_, start_, st, method_, req, resp);
    return st;
  }

 private:
  const logger::Logger& log_;
  const base::Clock& clock_;
  const char* method_;
  base::TimePoint start_;
};

// Rounds to the nearest whole number, halves away from zero: 2.4 gives "2" and 2.5 gives "3".
std::string Jitter(double j) { return fmt::format("{}", static_cast<int64_t>(std::llround(j))); }

}  // namespace

// The handlers' times come from the clock given here, so a clock moved by hand decides the
// milliseconds that are sampled and logged.
Handlers::Handlers(logger::Logger log, std::shared_ptr<const configs::Config> config,
                   std::shared_ptr<sfu::SFU> registry, const base::Clock& clock)
    : log_(std::move(log)), config_(std::move(config)), sfu_(std::move(registry)), clock_(clock) {}

// Both lookup errors are replaced by fixed ones, so callers see the same two texts whatever the
// registry or the event reported. The outputs are written only on success. The event pointer may
// be null when the caller needs just the participant; the user pointer may not.
grpc::Status Handlers::getUser(const std::string& eventID, const std::string& sessionID,
                               std::shared_ptr<sfu::User>* user, std::shared_ptr<sfu::Event>* event) const {
  auto ev = sfu_->GetEvent(eventID);
  if (!ev.ok()) return NotFound(sfu::ErrEventNotExist());
  auto u = (*ev)->GetUser(sessionID);
  if (!u.ok()) return NotFound(sfu::ErrUserNotFound());
  *user = *u;
  if (event) *event = *ev;
  return grpc::Status::OK;
}

grpc::Status Handlers::StartEvent(const CallContext&, const sfu::StartEventRequest& req, sfu::StartEventResponse* resp) {
  Record rec(log_, clock_, "StartEvent");
  // Checked before the registry is touched, so a refused request creates no event.
  if (!req.has_sfuselfaddress() || !req.has_audiomixeraddress() || req.sfuid().empty()) {
    return rec.Done(Internal("nil sfu or mixer or SfuID address"), req, resp);
  }
  auto ev = sfu_->CreateEvent(req);
  if (!ev.ok()) {
    // A duplicate event ID gets its own code, which lets a caller that repeats a start tell
    // "already running" from a start that failed, reported as Internal.
    if (ev.error().Is(sfu::ErrEventAlreadyExist())) {
      return rec.Done(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, ev.error().message()), req, resp);
    }
    return rec.Done(Internal(ev.error()), req, resp);
  }
  return rec.Done(grpc::Status::OK, req, resp);
}

grpc::Status Handlers::AudioHubRestarted(const CallContext&, const sfu::AudioHubRestartedRequest& req,
                                         sfu::AudioHubRestartedResponse* resp) {
  Record rec(log_, clock_, "AudioHubRestarted");
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  // The event is looked up first, so a request with both an unknown event and no address is
  // answered with NotFound.
  if (!req.has_audiomixeraddress()) return rec.Done(Internal("nil audio mixer address"), req, resp);
  const auto& addr = req.audiomixeraddress();
  // The address is checked before the event hears of it: a bad one is refused without the event's
  // AudioHubRestarted being called.
  if (auto err = sfu::ValidateHubAddress(addr.ip(), addr.port())) return rec.Done(Internal(err), req, resp);
  if (auto err = (*ev)->AudioHubRestarted(req.audiohubid(), addr.ip(), static_cast<int>(addr.port()))) {
    return rec.Done(Internal(err), req, resp);
  }
  return rec.Done(grpc::Status::OK, req, resp);
}

grpc::Status Handlers::ReceiveOffer(const CallContext&, const sfu::ReceiveOfferRequest& req,
                                    sfu::ReceiveOfferResponse* resp) {
  Record rec(log_, clock_, "ReceiveOffer");
  // Each return of this handler goes through here, so a failure also raises the error count next
  // to the usual sample and log line. A new early return must use it too, or that call would be
  // missing from all three.
  auto finish = [&](const grpc::Status& st) {
    if (!st.ok()) metrics::IncErrorsCount("ReceiveOffer", protoutil::StatusText(st));
    const sfu::ReceiveOfferResponse* shown = st.ok() ? resp : nullptr;
    return rec.Done(st, [&] { return printOfferRequest(req); }, [&] { return printOfferResponse(shown); });
  };
  // The checks run from cheap to costly: event, session ID and number of records are settled
  // before the event starts to build a session.
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return finish(NotFound(ev.error()));
  // The session ID keys the participant, its metrics and its hub speaker.
  if (req.sessionid().empty()) return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty SessionID"));
  // The session builds something for each record it is given.
  if (auto err = lumotools::CheckOfferRecords(req.transceivers_size(), req.datachannels_size())) {
    return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, err.message()));
  }
  auto answer = (*ev)->ReceiveOffer(req);
  // If StopEvent comes in while the offer is being handled, the session may fail with any text;
  // the caller then gets NotFound rather than Internal.
  if (!answer.ok()) return finish(InternalUnlessStopped(answer.error(), **ev));
  *resp = std::move(answer).value();
  // The IDs are set after the assignment above because that replaces the whole response; set
  // earlier, they would be lost.
  resp->set_sfuid((*ev)->GetSfuID());
  resp->set_audiohubid((*ev)->GetAudioHubID());
  return finish(grpc::Status::OK);
}

// The participant operations whose session error is handed back as it is.
#define SESSION_SWITCH(method, Req, Resp, call)                                         \
  grpc::Status Handlers::method(const CallContext&, const Req& req, Resp* resp) {      \
    Record rec(log_, clock_, #method);                                                 \
    std::shared_ptr<sfu::User> user;                                                   \
    if (auto st = getUser(req.eventid(), req.sessionid(), &user); !st.ok()) {          \
      return rec.Done(st, req, resp);                                                  \
    }                                                                                  \
    if (auto err = user->Lumo->call) return rec.Done(Plain(err), req, resp);           \
    return rec.Done(grpc::Status::OK, req, resp);                                      \
  }
// The last argument is pasted behind "user->Lumo->", so this one runs
// user->Lumo->ChangeMicState(req.isaudioenabled()), and only once the participant was found. The
// first argument is also turned into the name used for the metric and the log. A missing
// participant gives NotFound, while a refusal by the session gives Unknown.
SESSION_SWITCH(ChangeMicState, sfu::ChangeMicStateRequest, sfu::ChangeMicStateResponse,
               ChangeMicState(req.isaudioenabled()))
SESSION_SWITCH(ChangeNoiseSuppressionState, sfu::ChangeNoiseSuppressionStateRequest,
               sfu::ChangeNoiseSuppressionStateResponse,
               ChangeNoiseSuppressionState(req.isnoisesuppressionenabled()))
SESSION_SWITCH(ChangeVideoState, sfu::ChangeVideoStateRequest, sfu::ChangeVideoStateResponse,
               ChangeVideoState(req.isvideoenabled()))
SESSION_SWITCH(ChangeContentState, sfu::ChangeContentStateRequest, sfu::ChangeContentStateResponse,
               ChangeContentState(req.iscontentenabled()))
#undef SESSION_SWITCH

// Subscriptions: the session's error becomes Internal with its text. A
// subscription reaches the event again through the routing callback, so an
// event that stops meanwhile fails it as well.
#define SESSION_SUBSCRIPTION(method, Req, Resp, call)                                   \
  grpc::Status Handlers::method(const CallContext&, const Req& req, Resp* resp) {      \
    Record rec(log_, clock_, #method);                                                 \
    std::shared_ptr<sfu::User> user;                                                   \
    std::shared_ptr<sfu::Event> ev;                                                    \
    if (auto st = getUser(req.eventid(), req.sessionid(), &user, &ev); !st.ok()) {     \
      return rec.Done(st, req, resp);                                                  \
    }                                                                                  \
    if (auto err = user->Lumo->call(req.transceiverid(), req.fromsessionid())) {      \
      return rec.Done(InternalUnlessStopped(err, *ev), req, resp);                     \
    }                                                                                  \
    return rec.Done(grpc::Status::OK, req, resp);                                      \
  }
SESSION_SUBSCRIPTION(GetVideoFromUser, sfu::GetVideoFromUserRequest, sfu::GetVideoFromUserResponse, GetVideoFromUser)
// The transceiver ID selects the stream, so content takes the same call.
SESSION_SUBSCRIPTION(GetContentFromUser, sfu::GetContentFromUserRequest, sfu::GetContentFromUserResponse,
                     GetVideoFromUser)
SESSION_SUBSCRIPTION(StopVideoFromUser, sfu::StopVideoFromUserRequest, sfu::StopVideoFromUserResponse,
                     StopVideoFromUser)
#undef SESSION_SUBSCRIPTION

grpc::Status Handlers::StopEvent(const CallContext&, const sfu::StopEventRequest& req, sfu::StopEventResponse* resp) {
  Record rec(log_, clock_, "StopEvent");
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  (*ev)->Stop();
  // No result of Stop is looked at: once the event was found, the call succeeds.
  return rec.Done(grpc::Status::OK, req, resp);
}

grpc::Status Handlers::StopUser(const CallContext&, const sfu::StopUserRequest& req, sfu::StopUserResponse* resp) {
  Record rec(log_, clock_, "StopUser");
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  (*ev)->StopUser(req.sessionid());
  // The session ID is not looked up here, so an ID that the event does not know is still answered
  // with OK. Only a missing event fails the call.
  return rec.Done(grpc::Status::OK, req, resp);
}

grpc::Status Handlers::StopRemoteUser(const CallContext&, const sfu::StopRemoteUserRequest& req,
                                      sfu::StopRemoteUserResponse* resp) {
  Record rec(log_, clock_, "StopRemoteUser");
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  (*ev)->StopRemoteUser(req.sessionid());
  return rec.Done(grpc::Status::OK, req, resp);
}

grpc::Status Handlers::SetEventLive(const CallContext&, const sfu::SetEventLiveRequest& req,
                                    sfu::SetEventLiveResponse*) {
  Record rec(log_, clock_, "SetEventLive");
  auto ev = sfu_->GetEvent(req.eventid());
  // Sampled right after the lookup, so a missing event is counted as well, while the time
  // SetEventLive takes is not part of the sample. No log line is written for this method.
  rec.Sample();
  if (!ev.ok()) return NotFound(ev.error());
  (*ev)->SetEventLive();
  return grpc::Status::OK;
}

grpc::Status Handlers::HealthCheckSFU(const CallContext&, const sfu::HealthCheckRequest&, sfu::HealthCheckResponse*) {
  // Touches neither the registry nor an event: OK tells that the process answers calls, not that
  // events are running. The Record is sampled as soon as it is made, so the time is close to zero.
  Record(log_, clock_, "HealthCheckSFU").Sample();
  return grpc::Status::OK;
}

grpc::Status Handlers::AddIceCandidates(const CallContext&, const sfu::AddIceCandidatesRequest& req,
                                        sfu::AddIceCandidatesResponse* resp) {
  Record rec(log_, clock_, "AddIceCandidates");
  std::shared_ptr<sfu::User> user;
  if (auto st = getUser(req.eventid(), req.sessionid(), &user); !st.ok()) return rec.Done(st, req, resp);
  std::vector<std::string> candidates(req.candidates().begin(), req.candidates().end());
  if (auto err = user->Lumo->AddIceCandidates(candidates)) return rec.Done(Plain(err), req, resp);
  // A successful call logs the two IDs in place of the candidates; the failures above log the
  // request through the redacting printer. The formatted texts are temporaries that LazyText only
  // views, and they live until Done has returned.
  return rec.Done(grpc::Status::OK, fmt::format("rmFromLog, EventID='{}', SessionID='{}'", req.eventid(), req.sessionid()),
                  LogText(resp));
}

grpc::Status Handlers::ConnectToAnotherSFU(const CallContext&, const sfu::ConnectToAnotherSFURequest& req,
                                           sfu::ConnectToAnotherSFUResponse* resp) {
  Record rec(log_, clock_, "ConnectToAnotherSFU");
  auto ev = sfu_->GetEvent(req.eventid());
  // Looks the event up by itself and passes on the registry's own error text, where getUser would
  // put the fixed one.
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  auto user = (*ev)->GetUser(req.sessionid());
  if (!user.ok()) return rec.Done(NotFound(sfu::ErrUserNotFound()), req, resp);
  // The session does not get this SFU's ID from the request; it is taken from the event and handed
  // over.
  auto answer = (*user)->Lumo->ConnectToAnotherSFU(req, (*ev)->GetSfuID());
  if (!answer.ok()) return rec.Done(Plain(answer.error()), req, resp);
  resp->set_sdpanswer(*answer);
  // The SDP answer goes to the caller but stays out of the log line, as does the request apart
  // from its three IDs.
  return rec.Done(grpc::Status::OK,
                  fmt::format("rmFromLog, EventID='{}', SessionID='{}', OffererID='{}'", req.eventid(), req.sessionid(),
                              req.offererid()),
                  "rmFromLog");
}

grpc::Status Handlers::ChangeConferenceState(const CallContext&, const sfu::ChangeConferenceStateRequest& req,
                                             sfu::ChangeConferenceStateResponse* resp) {
  Record rec(log_, clock_, "ChangeConferenceState");
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return rec.Done(NotFound(ev.error()), req, resp);
  (*ev)->ChangeConferenceState(req);
  // As with the stop calls, nothing the event returns is looked at, so a found event means OK.
  return rec.Done(grpc::Status::OK, req, resp);
}

// The qualities that the client should send: one change of the
// participant's speeds, the response shown as nil.
template <typename Req>
grpc::Status Handlers::changeQuality(const char* method, const Req& req, void (sfu::User::*change)(sfu::VideoQuality)) {
  Record rec(log_, clock_, method);
  std::shared_ptr<sfu::User> user;
  // The response is an Empty message, so null is passed and the log shows "<nil>" for success and
  // failure alike.
  if (auto st = getUser(req.eventid(), req.sessionid(), &user); !st.ok()) return rec.Done(st, req, nullptr);
  ((*user).*change)(req.quality());
  return rec.Done(grpc::Status::OK, req, nullptr);
}

grpc::Status Handlers::ChangeVideoQuality(const CallContext&, const sfu::ChangeVideoQualityRequest& req,
                                          google::protobuf::Empty*) {
  // The setter passed here is the only real difference from the screen sharing call below. Another
  // quality method needs a request with eventid, sessionid and quality, and a matching setter on
  // User.
  return changeQuality("ChangeVideoQuality", req, &sfu::User::SetVideoQuality);
}

grpc::Status Handlers::ChangeScreenSharingQuality(const CallContext&, const sfu::ChangeScreenSharingQualityRequest& req,
                                                  google::protobuf::Empty*) {
  return changeQuality("ChangeScreenSharingQuality", req, &sfu::User::SetContentQuality);
}

grpc::Status Handlers::ChangeTileMode(const CallContext&, const sfu::ChangeTileModeRequest& req,
                                      sfu::ChangeTileModeResponse* resp) {
  Record rec(log_, clock_, "ChangeTileMode");
  std::shared_ptr<sfu::User> user;
  if (auto st = getUser(req.eventid(), req.sessionid(), &user); !st.ok()) return rec.Done(st, req, nullptr);
  // A request without parameters leaves the layout as it is.
  auto params = user->Lumo->SetTileMode(req.has_tilesparams() ? &req.tilesparams() : nullptr);
  if (!params.ok()) return rec.Done(Plain(params.error()), req, nullptr);
  // Two levels are unwrapped: the result has succeeded, but it may hold no side panel parameters.
  // The response field then stays unset, so the caller can tell "none" from parameters with
  // default values.
  if (*params) *resp->mutable_sidepanelparams() = **params;
  return rec.Done(grpc::Status::OK, req, nullptr);
}

grpc::Status Handlers::ChangeTileModeForUsers(const CallContext&, const sfu::ChangeTileModeForUsersRequest& req,
                                              sfu::ChangeTileModeForUsersResponse* resp) {
  // Works through the list as far as it can: one participant's failure neither stops the others
  // nor fails the call. With IDs a, b and c, where b is unknown, the answer is OK with a and c. If
  // the event itself is missing, each lookup fails and the answer is OK with an empty list, so
  // callers must read the list and not just the status.
  Record rec(log_, clock_, "ChangeTileModeForUsers");
  const logger::Logger log = log_.Named("ChangeTileModeForUsers");
  for (const auto& id : req.sessionids()) {
    std::shared_ptr<sfu::User> user;
    if (auto st = getUser(req.eventid(), id, &user); !st.ok()) {
      // The caller decides how long the list is, so one request could otherwise write a warning
      // for each of its IDs.
      log.Limited().Warnf("failed to get user: sessionID={}, err={}", id, protoutil::StatusText(st));
      continue;
    }
    if (auto params = user->Lumo->SetTileMode(req.has_tiles() ? &req.tiles() : nullptr); !params.ok()) {
      log.Limited().Warnf("failed to change user tiles: sessionID={}, err={}", id, params.error());
      continue;
    }
    // Reached only after the layout change succeeded. An ID listed twice is applied twice and also
    // returned twice.
    resp->add_changedsessionids(id);
  }
  return rec.Done(grpc::Status::OK, req, resp);
}

// Copies a session's statistics into the response, where numbers travel as text. Not each stream
// is reported in full: video has outgoing values only, and the round-trip time is taken from
// incoming audio, outgoing video and incoming content. Jitter is rounded to whole numbers, while
// the other figures keep the format fmt gives their type.
void FillUserDetailInfo(const sfu::SessionStats& s, sfu::GetUserDetailInfoResponse* r) {
  auto dec = [](auto v) { return fmt::format("{}", v); };
  r->set_audiocodecincoming(s.audioIncoming.codec);
  r->set_audiocodecoutgoing(s.audioOutgoing.codec);
  r->set_audiochannelspeedincoming(dec(s.audioIncoming.speed));
  r->set_audiochannelspeedoutgoing(dec(s.audioOutgoing.speed));
  r->set_audiopacketlossincoming(dec(s.audioIncoming.packetLossPercent));
  r->set_audiopacketlossoutgoing(dec(s.audioOutgoing.packetLossPercent));
  r->set_audiojitterincoming(Jitter(s.audioIncoming.jitter));
  r->set_audiojitteroutgoing(Jitter(s.audioOutgoing.jitter));
  r->set_audiorttincoming(dec(s.audioIncoming.rtt));
  r->set_videocodecoutgoing(s.videoOutgoing.codec);
  r->set_videochannelspeedoutgoing(dec(s.videoOutgoing.speed));
  r->set_videopacketlossoutgoing(dec(s.videoOutgoing.packetLossPercent));
  r->set_videojitteroutgoing(Jitter(s.videoOutgoing.jitter));
  r->set_videorttoutgoing(dec(s.videoOutgoing.rtt));
  r->set_screensharingcodecincoming(s.contentIncoming.codec);
  r->set_screensharingcodecoutgoing(s.contentOutgoing.codec);
  r->set_screensharingchannelspeedincoming(dec(s.contentIncoming.speed));
  r->set_screensharingchannelspeedoutgoing(dec(s.contentOutgoing.speed));
  r->set_screensharingpacketlossincoming(dec(s.contentIncoming.packetLossPercent));
  r->set_screensharingpacketlossoutgoing(dec(s.contentOutgoing.packetLossPercent));
  r->set_screensharingjitterincoming(Jitter(s.contentIncoming.jitter));
  r->set_screensharingjitteroutgoing(Jitter(s.contentOutgoing.jitter));
  r->set_screensharingrttincoming(dec(s.contentIncoming.rtt));
}

grpc::Status Handlers::GetUserDetailInfo(const CallContext&, const sfu::GetUserDetailInfoRequest& req,
                                         sfu::GetUserDetailInfoResponse* resp) {
  // This method keeps no Record, so its calls appear neither in the latency metric nor in the log.
  auto ev = sfu_->GetEvent(req.eventid());
  if (!ev.ok()) return NotFound(ev.error());
  auto user = (*ev)->GetUser(req.usersession());
  // A missing participant comes back as Unknown with the event's own text, not as the NotFound
  // that getUser gives; a missing event is still NotFound.
  if (!user.ok()) return Plain(user.error());
  FillUserDetailInfo((*user)->Lumo->Stats(), resp);
  return grpc::Status::OK;
}

grpc::Status Handlers::ChangeInputClientVideoQuality(const CallContext&,
                                                     const sfu::ChangeInputClientVideoQualityRequest& req,
                                                     google::protobuf::Empty*) {
  Record rec(log_, clock_, "ChangeInputClientVideoQuality");
  std::shared_ptr<sfu::User> user;
  if (auto st = getUser(req.eventid(), req.sessionid(), &user); !st.ok()) {
    // Here a missing event or participant is reported as Internal, with the lookup status kept
    // only as text. A caller cannot tell it by code from a refused quality.
    return rec.Done(Internal(protoutil::StatusText(st)), req, nullptr);
  }
  // Without a screen the size goes on as 0 by 0, so the user's method is called in either case.
  const uint32_t width = req.has_screen() ? req.screen().width() : 0;
  const uint32_t height = req.has_screen() ? req.screen().height() : 0;
  // Unlike the setters behind changeQuality, this one takes the screen size and can fail, which is
  // why the handler does not share that template.
  if (auto err = user->SetInputClientVideoQuality(req.quality(), width, height)) {
    return rec.Done(Internal(err), req, nullptr);
  }
  return rec.Done(grpc::Status::OK, req, nullptr);
}

}  // namespace grpcserver
