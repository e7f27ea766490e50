/*
 * Gives a test a real registry whose events get their surroundings from a Fixture, which scripts
 * the answers and counts the calls. The Fixture fills EventDeps with factories that keep a handle
 * on each object they hand out, so a test can reach the session, hub or offerer behind an event.
 * Sessions and offerers report their end by closing a DoneSignal, and the event's callbacks react
 * to that. The factories and the clock are used through the Fixture's address, so it must stay in
 * place and outlive its events.
 */
#pragma once

// Hand-driven stand-ins for what an event talks to: media sessions, the
// audio-hub link and the media controller. Time moves on a ManualClock and
// blocking work runs inline, so every loop turn happens inside Advance.

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "audiohub/pkg/tools/done_signal.h"
#include "internal/pkg/grpcclients/status_error.h"
#include "internal/pkg/sfu/media_session.h"
#include "internal/pkg/sfu/sfu.h"
#include "logger/logger.h"
#include "pkg/base/clock.h"

namespace sfu::testing {

// Keeps the end of a session apart from the end of its teardown, with one signal for each. Most
// calls answer with the shared field fail, whose empty value means success; a few, such as
// UpdateVAD and AddSenderVideo, succeed regardless.
class FakeSession final : public MediaSession {
 public:
  explicit FakeSession(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void OnDone(std::function<void()> cb) override { done_.OnClose(std::move(cb)); }
  void OnTornDown(std::function<void()> cb) override { tornDown_.OnClose(std::move(cb)); }
  bool IsWork() const override { return !done_.IsClosed(); }
  // The end is signalled before the teardown, in the order a real session has them. The counter
  // goes up at each call, even for a session that has already ended, so a test can prove that it
  // was stopped exactly once.
  void Stop() override {
    stops++;
    done_.Close();
    if (!holdTeardown) tornDown_.Close();
  }
  // Ends a teardown that holdTeardown kept running.
  void FinishTeardown() { tornDown_.Close(); }
  bool TornDown() const { return tornDown_.IsClosed(); }
  // The fixed text differs from the factory's "answer-" plus session ID, which is how a test tells
  // a renegotiation from a first offer.
  base::Result<ReceiveOfferResponse> UpdateSDP(const ReceiveOfferRequest&) override {
    updates++;
    ReceiveOfferResponse r;
    r.set_sdp("renegotiated");
    return r;
  }
  // The candidates are recorded even when fail is set, so a test can see what arrived as well as
  // the error.
  base::Error AddIceCandidates(const std::vector<std::string>& c) override {
    std::lock_guard l(mu);
    candidates.insert(candidates.end(), c.begin(), c.end());
    return fail;
  }
  base::Error ChangeMicState(bool) override { return fail; }
  base::Error ChangeNoiseSuppressionState(bool) override { return fail; }
  base::Error ChangeVideoState(bool) override { return fail; }
  base::Error ChangeContentState(bool) override { return fail; }
  base::Error GetVideoFromUser(const std::string& mid, const std::string& from) override {
    // Runs before the lock is taken, so the hook may itself call methods of this fake that lock
    // mu.
    if (duringSubscription) duringSubscription();
    std::lock_guard l(mu);
    subscriptions.push_back(mid + "<-" + from);
    return fail;
  }
  base::Error StopVideoFromUser(const std::string&, const std::string&) override { return fail; }
  base::Result<std::string> ConnectToAnotherSFU(const ConnectToAnotherSFURequest&, const std::string&) override {
    if (fail) return fail;
    return std::string("answer");
  }
  base::Error AddSenderVideo(const SenderVideoPtr&) override {
    senders++;
    return {};
  }
  base::Error UpdateVAD(const std::string& speaker) override {
    std::lock_guard l(mu);
    vads.push_back(speaker);
    return {};
  }
  base::Error AudioHubRestarted() override {
    // Counted before the answer, so a session that fails still shows that the restart reached it.
    hubRestarts++;
    return fail;
  }
  void SetVideoQuality(VideoQuality) override {}
  void SetContentQuality(VideoQuality) override {}
  void SetLiveSpeed() override { liveSpeeds++; }
  base::Error SetInputClientVideoQuality(InputClientVideoQuality, uint32_t, uint32_t) override { return fail; }
  void UpdateTilesLayers() override { tileUpdates++; }
  base::Result<std::optional<TileSidePanelResponseParams>> SetTileMode(const TilesParams* params) override {
    if (fail) return fail;
    // Null parameters succeed with an empty result and are not recorded; others are stored and
    // answered with a fixed speaker.
    if (!params) return std::optional<TileSidePanelResponseParams>();
    std::lock_guard l(mu);
    tileModes.push_back(*params);
    TileSidePanelResponseParams p;
    p.set_lastvadsessionid("speaker");
    return std::optional<TileSidePanelResponseParams>(p);
  }
  SessionStats Stats() const override { return stats; }

  // Returns a copy made under the lock, so the result stays steady while further polls add to the
  // list.
  std::vector<std::string> Vads() {
    std::lock_guard l(mu);
    return vads;
  }

  // Guards the vectors below. The fields fail and stats are not covered and have to be set before
  // another thread uses the session.
  std::mutex mu;
  std::vector<std::string> candidates, subscriptions, vads;
  std::vector<TilesParams> tileModes;  // every mode applied, in order
  std::atomic<int> stops{0}, updates{0}, senders{0}, hubRestarts{0}, liveSpeeds{0}, tileUpdates{0};
  base::Error fail;
  SessionStats stats;
  // Runs inside GetVideoFromUser before it answers (to line up races).
  std::function<void()> duringSubscription;
  // Stop ends the session but leaves its teardown running until
  // FinishTeardown, as a real session's teardown runs after its end.
  std::atomic<bool> holdTeardown{false};

 private:
  std::string id_;
  tools::DoneSignal done_;
  tools::DoneSignal tornDown_;
};

// Every session built, by session ID, in build order.
struct SessionLog {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> built;
  // Fails one build and then clears itself, so the build after that succeeds again.
  base::Error failNext;
  // Runs inside the factory before the session is returned (to line up races).
  std::function<void(const ReceiveOfferRequest&)> during;

  // The returned function holds this object's address, so the log must neither move nor go away
  // while an event can still build sessions.
  SessionFactory Factory() {
    return [this](const ReceiveOfferRequest& req, const SessionDeps&) -> base::Result<NewSession> {
      // Called outside the lock, so a hook that blocks or stops the event does not hold up other
      // builds or Count.
      if (during) during(req);
      std::lock_guard l(mu);
      if (failNext) {
        auto e = failNext;
        failNext = {};
        return e;
      }
      auto s = std::make_shared<FakeSession>(req.sessionid());
      built.push_back(s);
      NewSession n;
      n.session = s;
      n.answer.set_sdp("answer-" + req.sessionid());
      return n;
    };
  }
  size_t Count() {
    std::lock_guard l(mu);
    return built.size();
  }
};

class FakeHub final : public HubLink {
 public:
  // Takes one scripted result per ping; when the queue is empty, pings succeed.
  base::Error SetEventLive() override {
    std::lock_guard l(mu);
    pings++;
    if (pingResults.empty()) return {};
    auto e = pingResults.front();
    pingResults.pop_front();
    return e;
  }
  std::string AudiohubID() const override { return id; }
  base::Error ReInitConnection(const std::string& hubID, const std::string&, int) override {
    // A failed reconnect leaves the old hub ID in place.
    if (reinitFail) return reinitFail;
    id = hubID;
    return {};
  }
  base::Result<proto::GetActiveVoiceDetectResp> GetVAD(const std::string&) override {
    std::lock_guard l(mu);
    // Failed polls are counted as well. The entry is removed before it is looked at, so "!" makes
    // just one poll fail: with "s1", "!", "s1" the third poll reports the speaker again.
    vadPolls++;
    proto::GetActiveVoiceDetectResp r;
    if (speakers.empty()) return r;
    const std::string s = speakers.front();
    speakers.pop_front();
    if (s == "!") return base::Error::New("hub down");
    r.set_speakerid(s);
    r.set_isvoicepresented(!s.empty());
    return r;
  }
  void Stop() override {
    // The hook runs before the counter goes up, so whoever sees a non-zero count knows that the
    // hook has finished.
    if (duringStop) duringStop();
    stops++;
  }

  std::mutex mu;
  std::function<void()> duringStop;  // runs inside Stop (to see what it follows)
  std::deque<base::Error> pingResults;  // then success
  std::deque<std::string> speakers;     // "" silence, "!" an error; then silence
  std::string id = "hub-1";
  base::Error reinitFail;
  std::atomic<int> pings{0}, vadPolls{0}, stops{0};
};

class FakeMediaController final : public MediaController {
 public:
  base::Error RestartDeadAudiohub(const std::string& ev, const std::string& hub, const std::string& sfu) override {
    std::lock_guard l(mu);
    // Recorded before the answer is given, so a refused request is listed too.
    restarts.push_back(ev + "/" + hub + "/" + sfu);
    return restartFail;
  }
  base::Result<std::vector<grpcclients::IceServer>> GetTechTurns(grpcclients::Deadline, const std::string&,
                                                                 const std::string&, const std::string&) override {
    turns++;
    return std::vector<grpcclients::IceServer>{};
  }
  base::Result<ConnectToAnotherSFUResponse> ConnectToAnotherSFU(grpcclients::Deadline,
                                                                const ConnectToAnotherSFURequest&) override {
    connects++;
    ConnectToAnotherSFUResponse r;
    r.set_sdpanswer("remote-answer");
    return r;
  }
  std::vector<std::string> Restarts() {
    std::lock_guard l(mu);
    return restarts;
  }
  std::mutex mu;
  std::vector<std::string> restarts;
  base::Error restartFail;
  std::atomic<int> turns{0}, connects{0};
};

// Stop and Fail both end the link through the same signal; the flag failed is what tells the event
// whether to rebuild it or let it go.
class FakeOfferer final : public Offerer {
 public:
  void OnDone(std::function<void()> cb) override { done_.OnClose(std::move(cb)); }
  void Stop() override {
    stops++;
    done_.Close();
  }
  // The link fails after it had connected: the event rebuilds it.
  void Fail() {
    // Must be set before the signal is closed, because the callbacks run from there and ask
    // ConnectionFailed. The other way round, the failure would look like an ordinary stop.
    failed = true;
    done_.Close();
  }
  base::Error AddSenderVideo(const SenderVideoPtr& s) override {
    std::lock_guard l(mu);
    senders.push_back(s);
    return {};
  }
  google::protobuf::Map<std::string, Transceiver> GetTranscievers() const override {
    google::protobuf::Map<std::string, Transceiver> m;
    m["0"].set_id("0");
    return m;
  }
  base::Error SetAnswer(grpcclients::Deadline, const std::string& a) override {
    answer = a;
    return {};
  }
  bool ConnectionFailed() const override { return failed; }
  // Returns everything added so far, which is what the event puts into the link that replaces this
  // one.
  std::vector<SenderVideoPtr> GetSendersBeforeFail() const override {
    std::lock_guard l(mu);
    return senders;
  }

  mutable std::mutex mu;
  std::vector<SenderVideoPtr> senders;
  std::string answer;
  std::atomic<bool> failed{false};
  std::atomic<int> stops{0};

 private:
  tools::DoneSignal done_;
};

// A registry over the fakes, with its hubs by event ID.
struct Fixture {
  explicit Fixture(std::shared_ptr<configs::Config> cfg = DefaultConfig()) : config(cfg) {
    sink = std::make_shared<logger::MemorySink>();
    log = logger::Logger::ForTest(sink);
    mc = std::make_shared<FakeMediaController>();
    EventDeps d;
    d.config = config;
    d.mkClient = mc;
    d.scheduler = &clock;
    // Inline, unless the test makes it refuse as a full pool does.
    d.blocking = [this](std::function<void()> t) {
      // Refusing means returning false without running or keeping the task; trying again is up to
      // the caller.
      if (refuseBlocking.load()) return false;
      t();
      return true;
    };
    d.newHubLink = [this](const HubLinkParams& p, const logger::Logger&) -> base::Result<std::unique_ptr<HubLink>> {
      // Checked before the hub is entered in the map, so a failed creation leaves no entry for
      // that ID.
      if (hubFail) return hubFail;
      auto h = std::make_unique<FakeHub>();
      h->id = p.hubID;
      std::lock_guard l(mu);
      // Only a raw pointer is kept, since the event owns the link. It may be used as long as the
      // event is alive, and a new event with the same ID replaces it.
      hubs[p.eventID] = h.get();
      return std::unique_ptr<HubLink>(std::move(h));
    };
    d.newSession = sessions.Factory();
    d.newOfferer = [this](const logger::Logger&, const std::string& publisher, const std::string&,
                          const std::shared_ptr<tools::EventState>&, const std::vector<grpcclients::IceServer>&,
                          const std::string&) -> base::Result<NewOfferer> {
      auto o = std::make_shared<FakeOfferer>();
      std::lock_guard l(mu);
      // Every offerer built is kept, including those that have failed or were refused, so the
      // indices follow the build order.
      offerers.push_back(o);
      return NewOfferer{o, "offer-for-" + publisher};
    };
    // Comes last because the registry takes its own dependencies from d, which has to be complete
    // by now.
    registry = std::make_unique<SFU>(log, d);
  }

  // The times are chosen to be easy to count on the manual clock: two speaker polls per ping, ten
  // pings per watchdog limit, and 8 polls of 0.5 s, or 4 s of silence, per announcement.
  static std::shared_ptr<configs::Config> DefaultConfig() {
    auto c = std::make_shared<configs::Config>();
    c->organization = "org";
    c->audiohub.pingTime = std::chrono::seconds(1);
    c->lumo.maxPingTime = std::chrono::seconds(10);
    c->vad.analyzeInterval = std::chrono::milliseconds(500);
    c->vad.silenceCount = 8;
    c->grpc.defaultClientTimeout = std::chrono::seconds(2);
    return c;
  }

  // The hub gets a literal IP address and a valid port because CreateEvent checks both and would
  // refuse the request otherwise.
  static StartEventRequest Start(const std::string& id) {
    StartEventRequest r;
    r.set_eventid(id);
    r.set_sfuid("sfu-1");
    r.set_audiohubid("hub-1");
    r.mutable_sfuselfaddress()->set_ip("127.0.0.1");
    r.mutable_audiomixeraddress()->set_ip("127.0.0.1");
    r.mutable_audiomixeraddress()->set_port(7000);
    return r;
  }

  std::shared_ptr<Event> MustCreate(const std::string& id) {
    auto ev = registry->CreateEvent(Start(id));
    // Throws because the ASSERT macros cannot be used in a function that returns a value;
    // GoogleTest reports the exception as a failure of the test.
    if (!ev.ok()) throw std::runtime_error(ev.error().message());
    return *ev;
  }

  // Returns null for an ID that never got a hub link, which a test can use to show that none was
  // created.
  FakeHub* Hub(const std::string& id) {
    std::lock_guard l(mu);
    return hubs[id];
  }

  std::shared_ptr<configs::Config> config;
  base::ManualClock clock;
  std::shared_ptr<logger::MemorySink> sink;
  logger::Logger log;
  std::shared_ptr<FakeMediaController> mc;
  SessionLog sessions;
  base::Error hubFail;
  std::atomic<bool> refuseBlocking{false};
  std::mutex mu;
  std::map<std::string, FakeHub*> hubs;
  std::vector<std::shared_ptr<FakeOfferer>> offerers;
  // Declared last and therefore destroyed first, while the clock, the log and the fakes its events
  // use still exist.
  std::unique_ptr<SFU> registry;
};

// The event ID is always "e1", even when the offer goes to an event of another name: tests hand it
// directly to the event, not through a lookup.
inline ReceiveOfferRequest Offer(const std::string& session, signalling::ClientName client = signalling::ClientName()) {
  ReceiveOfferRequest r;
  r.set_eventid("e1");
  r.set_sessionid(session);
  r.set_userid("user-" + session);
  r.set_clientname(client);
  return r;
}

}  // namespace sfu::testing
