/*
 * Tests the choice of camera and screen-share bitrates at two levels. RecordingSpeeds takes the
 * place of the data channels to show exactly which records are sent, for both kinds of speed
 * table. ClientsSpeedsWithClient then connects two real peer connections and reads the JSON
 * messages that arrive, which also covers what the data channels hold back or send on opening.
 * Both levels take their rates from Table, so an expected number can be traced to its row.
 */
#include "internal/pkg/lumowebrtc/tiles/clients_speeds.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"
#include "internal/pkg/tools/envelope.h"
#include "loop/media_loop.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace tiles {
namespace {

using namespace std::chrono_literals;
using configs::Qualities;

// The arguments follow the order of the fields in Qualities: no simulcast, low, medium, high.
Qualities Q(int64_t no, int64_t low, int64_t medium, int64_t high) {
  return {utils::DataSize(no), utils::DataSize(low), utils::DataSize(medium), utils::DataSize(high)};
}
Qualities Single(int64_t rate) { return Q(rate, 0, 0, 0); }

// A record as its four rates, comparable and printable.
using Rates = std::array<int64_t, 4>;
// An absent record stays absent and does not become four zeros, so a re-send without rates can be
// told from a record of zero rates.
std::optional<Rates> R(const std::optional<Qualities>& q) {
  if (!q) return std::nullopt;
  return Rates{q->noSimulcast, q->low, q->medium, q->high};
}

configs::VideoQuality VQ(int64_t def, int64_t good) { return {utils::DataSize(def), utils::DataSize(good)}; }

// Every rate of the tables is distinct, so a record names the row it came from.
configs::SpeedsFromClient Table() {
  configs::SpeedsFromClient t;
  auto count = std::make_shared<configs::SpeedsFromClientDependUsersCount>();
  // No expected record uses the noListeners rows, here or in the constant table. A rate of 1 or 2
  // in a failure therefore means that the wrong row was read.
  count->noListeners = VQ(1, 2);
  count->content = VQ(1000000, 1500000);
  count->liveContent = VQ(300000, 400000);
  // The first number is the default rate and the second the good one, so one or two users get
  // 1100000 by default and 1200000 with GOOD.
  count->liveOneToTwoUsers = VQ(1100000, 1200000);
  count->liveThreeToFourUsers = VQ(900000, 950000);
  count->liveFiveToSixUsers = VQ(700000, 750000);
  count->liveSevenAndMoreUsers = VQ(500000, 550000);
  t.dependUsersCountSpeeds = count;
  auto constant = std::make_shared<configs::SpeedsFromClientConstant>();
  constant->noListeners = {Q(1, 1, 1, 1), Q(2, 2, 2, 2)};
  constant->content = {Q(800000, 0, 0, 0), Q(1600000, 0, 0, 0)};
  constant->liveContent = {Q(0, 100000, 200000, 0), Q(0, 110000, 220000, 0)};
  // Constant rows hold a whole record per quality, default first. The live row serves every
  // participant count while content is off.
  constant->live = {Q(0, 150000, 500000, 1500000), Q(0, 160000, 600000, 2000000)};
  t.constantSpeeds = constant;
  t.audio = utils::DataSize(64000);
  return t;
}

std::shared_ptr<configs::LumoSpeedsFromClient> Speeds(bool constant, sfu::VideoQuality video,
                                                      sfu::VideoQuality content, bool simulcast = false) {
  // Selects which of the two tables in Table() is used: by participant count or constant.
  sfu::PrefferedCodecs codecs;
  codecs.set_isuseconstantspeeds(constant);
  // A simulcast camera gets one encoding per rid in its speed messages.
  if (simulcast) codecs.mutable_video()->set_issimulcastenabled(true);
  return configs::NewLumoSpeedsFromClient(Table(), video, content, &codecs);
}

struct Sent {
  // Turns the record into plain rates on entry, so that the defaulted comparison and the printing
  // below work on simple values.
  Sent(bool live, std::optional<Qualities> speeds, bool resend) : live(live), speeds(R(speeds)), resend(resend) {}
  bool live;
  std::optional<Rates> speeds;
  bool resend;
  friend bool operator==(const Sent&, const Sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Sent& s) {
    os << (s.live ? "live" : "content") << (s.resend ? " resend " : " ");
    if (!s.speeds) return os << "none";
    return os << (*s.speeds)[0] << "/" << (*s.speeds)[1] << "/" << (*s.speeds)[2] << "/" << (*s.speeds)[3];
  }
};

// Every send is recorded and then reported as failed, as if the channel were not open. The tests
// thus also show that ClientsSpeeds carries on after a failed send.
class RecordingSpeeds final : public SpeedMessages {
 public:
  base::Error SendLiveSpeedMsg(std::optional<Qualities> speeds, bool resend) override {
    std::lock_guard lock(mu);
    sent.push_back({true, speeds, resend});
    return base::Error::New("Speed dch doesn't exist!");
  }
  base::Error SendContentSpeedMsg(std::optional<Qualities> speeds, bool resend) override {
    std::lock_guard lock(mu);
    sent.push_back({false, speeds, resend});
    return base::Error::New("Speed dch doesn't exist!");
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu);
    // Empties the log while returning it, so each check sees just the sends made since the
    // previous Take.
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

TEST(ClientsSpeedsTest, CameraSpeedsByModeQualityCountAndContent) {
  struct Case {
    bool constant;
    sfu::VideoQuality quality;
    int32_t users;
    bool content;
    Qualities want;
  };
  const auto good = sfu::GOOD, def = sfu::DEFAULT;
  // A quality that is neither DEFAULT nor GOOD must yield the default rates: with six users by
  // count that is 700000, not 750000.
  const auto odd = static_cast<sfu::VideoQuality>(7);
  const std::vector<Case> cases = {
      // By participant count: one rate, as no_simulcast.
      {false, def, -1, false, Single(1100000)},
      {false, def, 0, false, Single(1100000)},
      {false, def, 1, false, Single(1100000)},
      {false, good, 2, false, Single(1200000)},
      {false, def, 3, false, Single(900000)},
      {false, good, 4, false, Single(950000)},
      {false, def, 5, false, Single(700000)},
      {false, good, 6, false, Single(750000)},
      {false, def, 7, false, Single(500000)},
      {false, good, 100, false, Single(550000)},
      {false, odd, 6, false, Single(700000)},
      // Content on: the count does not matter.
      {false, def, 1, true, Single(300000)},
      {false, good, 9, true, Single(400000)},
      // Constant speeds: one live record for every count.
      {true, def, 1, false, Q(0, 150000, 500000, 1500000)},
      {true, def, 4, false, Q(0, 150000, 500000, 1500000)},
      {true, good, 6, false, Q(0, 160000, 600000, 2000000)},
      {true, good, 50, false, Q(0, 160000, 600000, 2000000)},
      {true, odd, 3, false, Q(0, 150000, 500000, 1500000)},
      {true, def, 2, true, Q(0, 100000, 200000, 0)},
      {true, good, 12, true, Q(0, 110000, 220000, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "constant=" << c.constant << " quality=" << c.quality
                                      << " users=" << c.users << " content=" << c.content);
    auto ev = tools::NewEventState();
    auto dchs = std::make_shared<RecordingSpeeds>();
    auto cs = NewClientsSpeeds(Speeds(c.constant, c.quality, def), dchs, ev);
    // Creation has already sent a camera and a screen-share record. They are dropped here so that
    // the check below sees the one send under test.
    dchs->Take();
    // Changing the event state sends nothing by itself. The new record goes out with the
    // SetLiveSpeedByCount call that follows.
    ev->UpdateState(c.users, c.content);
    cs->SetLiveSpeedByCount();
    // Comparing the whole list also proves that there was a single send and that the screen share
    // was left alone.
    EXPECT_EQ(dchs->Take(), (std::vector<Sent>{{true, c.want, false}}));
  }
}

TEST(ClientsSpeedsTest, StartQualityChangesAndResends) {
  auto ev = tools::NewEventState();
  // Six users are set before creation to show that the first send ignores them: 1100000 is
  // expected, not the 700000 of the 5-6 row.
  ev->UpdateState(6, false);
  auto dchs = std::make_shared<RecordingSpeeds>();
  auto speeds = Speeds(false, sfu::DEFAULT, sfu::DEFAULT);
  auto cs = NewClientsSpeeds(speeds, dchs, ev);
  // The first camera row whatever the count, then the screen share.
  EXPECT_EQ(dchs->Take(), (std::vector<Sent>{{true, Single(1100000), false}, {false, Single(1000000), false}}));

  // Now the count matters: six users with GOOD give 750000.
  cs->SetVideoQualityAndSpeed(sfu::GOOD);
  EXPECT_EQ(speeds->VideoQuality(), sfu::GOOD);
  EXPECT_EQ(dchs->Take(), (std::vector<Sent>{{true, Single(750000), false}}));

  // The screen share alone, sent even when unchanged.
  cs->SetContentQualityAndSpeed(sfu::GOOD);
  cs->SetContentQualityAndSpeed(sfu::GOOD);
  EXPECT_EQ(dchs->Take(), (std::vector<Sent>{{false, Single(1500000), false}, {false, Single(1500000), false}}));

  // A track event passes no rates and sets the resend flag, leaving it to the data channels to
  // find the stored record.
  cs->OnVideoTrack();
  cs->OnContentTrack();
  EXPECT_EQ(dchs->Take(), (std::vector<Sent>{{true, std::nullopt, true}, {false, std::nullopt, true}}));
}

// Against the session's real data channels, with a client played by a second
// peer connection of ours over 127.0.0.1.
class ClientsSpeedsWithClient : public ::testing::Test {
 protected:
  void TearDown() override {
    // A connection may be null when Make failed or Connect was not reached, hence the checks. Each
    // one is closed on the loop it was made with.
    if (client_) webrtc::testing::CloseAndFlush(*client_, client_loop_);
    if (sfu_) webrtc::testing::CloseAndFlush(*sfu_, sfu_loop_);
  }

  std::shared_ptr<webrtc::PeerConnection> Make(loop::MediaLoop& loop) {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    // EXPECT is used because a fatal gtest assertion needs a function returning void. A failure
    // comes back as null, which Connect then asserts on.
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto pc = webrtc::testing::NewLoopbackConnection(loop, engine, nullptr);
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    return pc.ok() ? *pc : nullptr;
  }

  void Connect(const std::shared_ptr<datachannels::DataChannels>& dchs) {
    client_ = Make(client_loop_);
    sfu_ = Make(sfu_loop_);
    ASSERT_TRUE(client_ && sfu_);
    webrtc::DataChannelInit init;
    // A negotiated channel is not announced to the peer, so both sides must create it with the
    // same id. Here that is 1, repeated in the request given to the SFU side.
    init.negotiated = true;
    init.id = 1;
    // The channel is created before the offer so that the offer describes a data section.
    auto ch = client_->CreateDataChannel("speed", init);
    ASSERT_TRUE(ch.ok()) << ch.error().message();
    (*ch)->OnMessage([this](const sctp::DataChannelMessage& m) {
      // Messages arrive while the test thread is polling Video(), so both sides take mu_ before
      // touching received_.
      std::lock_guard lock(mu_);
      received_.emplace_back(m.text());
    });
    google::protobuf::RepeatedPtrField<sfu::Datachannel> request;
    sfu::Datachannel* entry = request.Add();
    entry->set_id(1);
    entry->set_label("speed");
    auto offer = client_->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    ASSERT_FALSE(client_->SetLocalDescription(*offer));
    auto answer = webrtc::testing::AnswerWithCandidates(*sfu_, offer->sdp, [&] {
      // A failed assertion in this lambda leaves just the lambda. Connect continues and relies on
      // its own checks on the answer.
      ASSERT_FALSE(datachannels::CreateNegotiatedDataChannels(*sfu_, request, *dchs));
    });
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(client_->SetRemoteDescription({webrtc::SdpType::kAnswer, *answer}));
  }

  // The camera and screen-share messages received so far, as (type, rates).
  std::vector<std::pair<std::string, std::vector<int64_t>>> Video() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    for (const auto& text : received_) {
      auto j = tools::ParseJson(text);
      if (!j.ok()) continue;
      const std::string type = (*j)["transceiver_type"].get<std::string>();
      // Other speed messages may share the channel, so just the two video kinds are kept and the
      // counts in the test stay exact.
      if (type != "Video" && type != "ScreenSharing") continue;
      std::vector<int64_t> rates;
      for (const auto& e : (*j)["encodings"]) rates.push_back(e["speed"].get<int64_t>());
      out.emplace_back(type, rates);
    }
    return out;
  }
  template <typename Pred>
  bool PollUntil(Pred pred) {
    return webrtc::testing::PollUntil(pred, 10s);
  }

  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  base::ManualClock clock_;
  std::mutex mu_;
  std::vector<std::string> received_;
  loop::MediaLoop client_loop_{"speeds-client"};
  loop::MediaLoop sfu_loop_{"speeds-sfu"};
  // Declared after the loops, so both connections are destroyed before the loops they run on.
  std::shared_ptr<webrtc::PeerConnection> client_;
  std::shared_ptr<webrtc::PeerConnection> sfu_;
};

TEST_F(ClientsSpeedsWithClient, ChosenSpeedsReachTheClientOnceEach) {
  auto ev = tools::NewEventState();
  // Simulcast is switched on so that the camera message carries three encodings, one for each of
  // the low, medium and high rates.
  auto speeds = Speeds(true, sfu::DEFAULT, sfu::DEFAULT, true);
  datachannels::Params p;
  p.logger = logger::Logger::ForTest(log_, logger::Level::Debug, "console");
  p.config = std::make_shared<const configs::Config>();
  // The data channels and ClientsSpeeds must share the same tables and event state, or a quality
  // set through one would be unknown to the other.
  p.speeds = speeds;
  p.evState = ev;
  p.writeRTCP = [](std::vector<rtp::rtcp::Packet>) { return base::Error(); };
  p.isContentEnabled = [] { return false; };
  p.onChannelOpened = [](std::string_view) {};
  p.clock = &clock_;
  auto dchs = datachannels::NewDataChannels(std::move(p));

  // Chosen before the channel is open: stored, and sent when it opens.
  auto cs = NewClientsSpeeds(speeds, SpeedMessagesOf(dchs), ev);
  Connect(dchs);
  using V = std::vector<std::pair<std::string, std::vector<int64_t>>>;
  const std::pair<std::string, std::vector<int64_t>> live{"Video", {150000, 500000, 1500000}};
  const std::pair<std::string, std::vector<int64_t>> content{"ScreenSharing", {800000}};
  ASSERT_TRUE(PollUntil([&] { return Video().size() == 2; }));
  // The screen share arrives first although the camera record was stored first: the order on
  // opening is that of the data channels, not of the earlier calls.
  EXPECT_EQ(Video(), (V{content, live}));

  // Constant speeds: a new count re-chooses the same record, which is not sent again.
  ev->UpdateState(5, false);
  // The default rates sum to 150000 + 500000 + 1500000 = 2150000, equal to the last delivered sum,
  // so neither this call nor OnVideoTrack puts a message on the wire.
  cs->SetLiveSpeedByCount();
  cs->OnVideoTrack();
  // The screen share goes out even unchanged; a new camera quality does too.
  cs->SetContentQualityAndSpeed(sfu::DEFAULT);
  // GOOD sums to 2760000 and so passes the comparison. It is sent last on purpose of the check
  // below: a surplus camera message from the earlier calls would arrive before it and shift the
  // list.
  cs->SetVideoQualityAndSpeed(sfu::GOOD);
  const std::pair<std::string, std::vector<int64_t>> liveGood{"Video", {160000, 600000, 2000000}};
  ASSERT_TRUE(PollUntil([&] { return Video().size() == 4; }));
  EXPECT_EQ(Video(), (V{content, live, content, liveGood}));
}

}  // namespace
}  // namespace tiles
