// The session's data channels against a client played by a second peer
// connection of our own, connected over 127.0.0.1 in this process.

#include "internal/pkg/lumowebrtc/datachannels/datachannels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "loop/media_loop.h"
#include "webrtc/pc/tests/pc_test_support.h"

namespace datachannels {
namespace {

using namespace std::chrono_literals;

// Gives the waits below one shared limit of ten seconds; what they wait for happens on the loops,
// so the tests poll instead of assuming it is done.
template <typename Pred>
bool PollUntil(Pred pred) {
  return webrtc::testing::PollUntil(pred, 10s);
}

// The order matters: the first value is the one a single-encoding screen share uses, the other
// three are the camera's l, m and h encodings.
configs::Qualities Q(int64_t no, int64_t low, int64_t medium, int64_t high) {
  return {utils::DataSize(no), utils::DataSize(low), utils::DataSize(medium), utils::DataSize(high)};
}

// The scalability modes and the 64000 audio share expected in the tests come from this table. The
// camera has two profiles, L3T3_KEY and the low-bitrate L1T3, so a test can tell which one was
// chosen.
std::shared_ptr<configs::LumoSpeedsFromClient> Speeds() {
  configs::SpeedsFromClient table;
  table.audio = utils::DataSize(64000);
  sfu::PrefferedCodecs codecs;
  codecs.mutable_video()->set_codec("VP9");
  codecs.mutable_video()->set_issimulcastenabled(true);
  codecs.mutable_video()->set_issvcenabled(true);
  codecs.mutable_video()->set_svcprofile("L3T3_KEY");
  codecs.mutable_video()->set_svclowbitrateprofile("L1T3");
  codecs.mutable_screensharing()->set_codec("VP9");
  codecs.mutable_screensharing()->set_issvcenabled(true);
  codecs.mutable_screensharing()->set_svcprofile("L1T3");
  codecs.mutable_screensharing()->set_svclowbitrateprofile("L1T1");
  return configs::NewLumoSpeedsFromClient(table, sfu::DEFAULT, sfu::DEFAULT, &codecs);
}

// What the client received, by label.
struct Inbox {
  // Guards by_label, which message handlers fill while the test reads it.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> by_label;
  void Watch(const std::shared_ptr<webrtc::DataChannel>& ch) {
    std::string label = ch->label();
    // The label is captured by value because the handler keeps running after this call has
    // returned.
    ch->OnMessage([this, label](const sctp::DataChannelMessage& m) {
      std::lock_guard lock(mu);
      by_label[label].emplace_back(m.text());
    });
  }
  // Returns a copy, so a caller can compare it without holding the lock. A label that has received
  // nothing yields an empty list, which lets the polls ask for a size before the first message
  // arrives.
  std::vector<std::string> Get(const std::string& label) {
    std::lock_guard lock(mu);
    return by_label[label];
  }
};

// Holds the object under test between two real connections. The callbacks in its Params record
// what it did on the SFU side, inbox_ records what reached the client, and a test compares the
// two. Nothing is connected until a test calls Connect, so sends without a channel can be tried
// first.
class DataChannelsWithClient : public ::testing::Test {
 protected:
  void SetUp() override {
    Params p;
    p.logger = logger::Logger::ForTest(log_, logger::Level::Debug, "console");
    p.config = std::make_shared<const configs::Config>();
    p.speeds = Speeds();
    p.evState = ev_;
    p.writeRTCP = [this](std::vector<rtp::rtcp::Packet> packets) -> base::Error {
      // Refuses before anything is recorded, so rembs_ holds just the packets that were let
      // through.
      if (fail_remb_) return base::Error::New("write refused");
      {
        // The inner scope releases mu_ before the packets go on to the connection, so the lock is
        // not held during that call.
        std::lock_guard lock(mu_);
        for (const auto& pkt : packets) {
          if (auto* r = std::get_if<rtp::rtcp::ReceiverEstimatedMaximumBitrate>(&pkt)) {
            rembs_.push_back(static_cast<int64_t>(r->bitrate));
            EXPECT_EQ(r->sender_ssrc, 0u);
            EXPECT_TRUE(r->ssrcs.empty());
          }
        }
      }
      // Before Connect there is no connection to write to, and the write counts as a success.
      return sfu_ ? sfu_->WriteRTCP(std::move(packets)) : base::Error();
    };
    p.isContentEnabled = [this] { return content_enabled_.load(); };
    p.onChannelOpened = [this](std::string_view label) {
      std::lock_guard lock(mu_);
      opened_.emplace_back(label);
    };
    // Time moves only when a test advances it, which makes the pacing of warnings exact however
    // slowly the test runs.
    p.clock = &clock_;
    dchs_ = NewDataChannels(std::move(p));
  }

  // Closes both connections while the fixture's members still exist, since their handlers write
  // into them. The checks cover a test that stopped before creating a connection.
  void TearDown() override {
    if (client_) webrtc::testing::CloseAndFlush(*client_, client_loop_);
    if (sfu_) webrtc::testing::CloseAndFlush(*sfu_, sfu_loop_);
  }

  std::shared_ptr<webrtc::PeerConnection> Make(loop::MediaLoop& loop) {
    auto engine = std::make_shared<webrtc::MediaEngine>();
    // An Error converts to true when it holds a failure, so EXPECT_FALSE here and below means the
    // call succeeded. EXPECT is used because ASSERT cannot appear in a function that returns a
    // value.
    EXPECT_FALSE(engine->RegisterDefaultCodecs());
    auto pc = webrtc::testing::NewLoopbackConnection(loop, engine, nullptr);
    EXPECT_TRUE(pc.ok()) << pc.error().message();
    return pc.ok() ? *pc : nullptr;
  }

  // The client pre-negotiates the five channels and lists them in its
  // request; the SFU creates them while answering.
  void Connect() {
    // Each side runs on its own loop, as two separate peers would.
    client_ = Make(client_loop_);
    sfu_ = Make(sfu_loop_);
    ASSERT_TRUE(client_ && sfu_);
    // Held weakly so that the connection's handler does not keep the object alive. This path
    // serves the channels the client opens in-band; the five negotiated ones are handed over by
    // CreateNegotiatedDataChannels.
    std::weak_ptr<DataChannels> weak = dchs_;
    sfu_->OnDataChannel([weak](std::shared_ptr<webrtc::DataChannel> ch) {
      if (auto d = weak.lock()) d->OnDataChannel(ch);
    });
    google::protobuf::RepeatedPtrField<sfu::Datachannel> request;
    // Ids follow the list order: speed 1, video_quality 2, vad 3, stats 4, media_messages 5. Both
    // sides must use the same id for a label, and a later test looks for vad's 3 in the log.
    uint16_t id = 1;
    for (const char* label : {"speed", "video_quality", "vad", "stats", "media_messages"}) {
      webrtc::DataChannelInit init;
      init.negotiated = true;
      init.id = id;
      auto ch = client_->CreateDataChannel(label, init);
      ASSERT_TRUE(ch.ok()) << ch.error().message();
      // Watched before the connection exists, because the SFU sends on "speed" as soon as it opens
      // and those messages must not be missed.
      inbox_.Watch(*ch);
      client_channels_[label] = *ch;
      sfu::Datachannel* entry = request.Add();
      entry->set_id(id++);
      entry->set_label(label);
    }
    // The offer goes without candidates: the SFU's answer carries its own, and
    // it learns the client's address from the client's checks.
    auto offer = client_->CreateOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().message();
    ASSERT_FALSE(client_->SetLocalDescription(*offer));
    // The callback creates the SFU's channels as part of answering. An ASSERT that fails inside it
    // leaves only the lambda, but still marks the test as failed.
    auto answer = webrtc::testing::AnswerWithCandidates(*sfu_, offer->sdp, [&] {
      ASSERT_FALSE(CreateNegotiatedDataChannels(*sfu_, request, *dchs_));
    });
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    ASSERT_FALSE(client_->SetRemoteDescription({webrtc::SdpType::kAnswer, *answer}));
    ASSERT_TRUE(PollUntil([&] {
      std::lock_guard lock(mu_);
      return opened_.size() == 5;
    })) << "channels opened on the SFU side";
    // The client's ends open independently of the SFU's, and the tests send from them straight
    // after Connect, so both sides are waited for.
    for (auto& [label, ch] : client_channels_) {
      ASSERT_TRUE(PollUntil([&] { return ch->ready_state() == sctp::DataChannelState::kOpen; })) << label;
    }
  }

  std::vector<int64_t> Rembs() {
    std::lock_guard lock(mu_);
    return rembs_;
  }

  std::string Log() const { return log_->Text(); }

  std::shared_ptr<logger::MemorySink> log_ = std::make_shared<logger::MemorySink>();
  base::ManualClock clock_;
  std::shared_ptr<tools::EventState> ev_ = tools::NewEventState();
  std::atomic<bool> fail_remb_{false};
  std::atomic<bool> content_enabled_{false};
  // Guards rembs_ and opened_, which the callbacks append to while the test reads them.
  std::mutex mu_;
  std::vector<int64_t> rembs_;
  std::vector<std::string> opened_;
  Inbox inbox_;
  std::map<std::string, std::shared_ptr<webrtc::DataChannel>> client_channels_;
  std::shared_ptr<DataChannels> dchs_;
  // Members are destroyed in reverse order: the connections go first, then the loops they run on,
  // and only then dchs_ and the records that the handlers write to.
  loop::MediaLoop client_loop_{"dch-client"};
  loop::MediaLoop sfu_loop_{"dch-sfu"};
  std::shared_ptr<webrtc::PeerConnection> client_;
  std::shared_ptr<webrtc::PeerConnection> sfu_;
};

// Text that does not parse gives "?", so a malformed message shows up as a failed comparison with
// the expected type.
std::string TypeOf(const std::string& speed_msg) {
  auto j = tools::ParseJson(speed_msg);
  return j.ok() ? (*j)["transceiver_type"].get<std::string>() : "?";
}

// One connection carries the whole sequence, and each step counts on the messages before it: four
// at opening, then a fifth, sixth and seventh on "speed".
TEST_F(DataChannelsWithClient, SpeedMessagesFollowTheirRembAndDeduplicateByTheSum) {
  // Known before the client connects; the sends fail but keep the speeds.
  EXPECT_TRUE(dchs_->SendLiveSpeedMsg(Q(0, 150000, 500000, 1500000), false).Is(ErrSpeedDCHNotExist));
  EXPECT_TRUE(dchs_->SendContentSpeedMsg(Q(1500000, 0, 0, 0), false).Is(ErrSpeedDCHNotExist));
  Connect();

  // The opening of "speed" sends screen share, camera, audio, screen-share audio.
  ASSERT_TRUE(PollUntil([&] { return inbox_.Get("speed").size() == 4; }));
  auto speed = inbox_.Get("speed");
  EXPECT_EQ(TypeOf(speed[0]), "ScreenSharing");
  EXPECT_EQ(TypeOf(speed[1]), "Video");
  EXPECT_EQ(TypeOf(speed[2]), "Audio");
  EXPECT_EQ(TypeOf(speed[3]), "AudioScreenSharing");
  // The speeds stored by the failed send are used here. Each of the low, medium and high values
  // becomes an encoding with scaling factor 4, 2 and 1, while the top-level speed is the first
  // value, 0.
  EXPECT_EQ(speed[1],
            R"({"transceiver_type":"Video","encodings":[)"
            R"({"speed":150000,"scaling_factor":4,"priority":"low","network_priority":"low","scalability_mode":"L3T3_KEY","rid":"l","active":true},)"
            R"({"speed":500000,"scaling_factor":2,"priority":"low","network_priority":"low","scalability_mode":"L3T3_KEY","rid":"m","active":true},)"
            R"({"speed":1500000,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":"L3T3_KEY","rid":"h","active":true}],)"
            R"("degradation_preference":"balanced","speed":0,"scaling_factor":1,"priority":"low","network_priority":"low","scalability_mode":"L3T3_KEY"})");
  // A single encoding has an empty rid and takes the first of the four values, 1500000, which is
  // repeated at the top level.
  EXPECT_EQ(speed[0],
            R"({"transceiver_type":"ScreenSharing","encodings":[)"
            R"({"speed":1500000,"scaling_factor":1,"priority":"medium","network_priority":"medium","scalability_mode":"L1T3","rid":"","active":true}],)"
            R"("degradation_preference":"maintain-resolution","speed":1500000,"scaling_factor":1,"priority":"medium","network_priority":"medium","scalability_mode":"L1T3"})");
  // Audio 64000 plus the three camera encodings; the screen share is disabled.
  EXPECT_EQ(Rembs(), std::vector<int64_t>(4, 2214000));
  {
    std::lock_guard lock(mu_);
    // Copied and sorted because the channels may open in any order.
    std::vector<std::string> opened = opened_;
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"media_messages", "speed", "stats", "vad", "video_quality"}));
  }

  // Same sum, other split: nothing goes out.
  EXPECT_FALSE(dchs_->SendLiveSpeedMsg(Q(0, 300000, 200000, 1650000), false));
  // While content is shown an SVC camera asks for the low-bitrate profile.
  ev_->UpdateState(3, true);
  // The sum is now 2000000 against 2150000 last sent, so this one goes out. The call before it had
  // 300000 + 200000 + 1650000 = 2150000, which equals 150000 + 500000 + 1500000, and returned no
  // error although nothing was sent.
  EXPECT_FALSE(dchs_->SendLiveSpeedMsg(Q(0, 0, 500000, 1500000), false));
  ASSERT_TRUE(PollUntil([&] { return inbox_.Get("speed").size() == 5; }));
  // Index 4 would hold the earlier call's message if that had been sent. A low speed of 0 keeps
  // its encoding in the list, marked inactive.
  const std::string fifth = inbox_.Get("speed")[4];
  EXPECT_NE(fifth.find(R"({"speed":0,"scaling_factor":4,"priority":"low","network_priority":"low","scalability_mode":"L1T3","rid":"l","active":false})"),
            std::string::npos)
      << fifth;

  // A refused REMB stops the speed message and forgets the last sum, so the
  // next attempt sends again.
  fail_remb_ = true;
  // The new speeds, with a sum of 600000, are stored before the REMB is refused, which is what
  // lets the resend below work without passing any.
  base::Error err = dchs_->SendLiveSpeedMsg(Q(0, 100000, 200000, 300000), false);
  EXPECT_EQ(err.message(), "write refused");
  EXPECT_NE(Log().find("err writeREMB err=write refused"), std::string::npos);
  fail_remb_ = false;
  content_enabled_ = true;
  // Without speeds the stored ones are used. The failure reset the last sum to 0, so 600000
  // differs from it and is sent; the same call afterwards finds 600000 already sent and succeeds
  // silently.
  EXPECT_FALSE(dchs_->SendLiveSpeedMsg(std::nullopt, true));
  ASSERT_TRUE(PollUntil([&] { return inbox_.Get("speed").size() == 6; }));
  EXPECT_FALSE(dchs_->SendLiveSpeedMsg(std::nullopt, true)) << "now deduplicated";
  EXPECT_FALSE(dchs_->SendSpeedMsgAudio(sfu::Audio, 64000));
  ASSERT_TRUE(PollUntil([&] { return inbox_.Get("speed").size() == 7; }));
  // Audio, the camera's 600000 and the enabled single-encoding screen share.
  EXPECT_EQ(Rembs().back(), 64000 + 600000 + 1500000);
  // Seven REMBs match seven speed messages: four at opening, the low-profile camera, the resend
  // and the audio. The two sends before Connect, the two deduplicated ones and the refused one
  // added none.
  EXPECT_EQ(Rembs().size(), 7u);
  EXPECT_TRUE(dchs_->SendSpeedMsgAudio(sfu::AudioScreenSharing, 0).message() == "0 speed");

  // The other messages, each on its channel.
  struct Stats {
    // SendStatMsg is a template that reads these fields by name, so a local struct will do. The
    // rates are bytes per second and go out as kilobits: 250000 * 8 / 1000 = 2000 and 12500 * 8 /
    // 1000 = 100. The loss is cut to one decimal in a string.
    int64_t CurrentSpeedReceive = 250000;
    int64_t CurrentSpeedSend = 12500;
    double CurrentPacketLossPercent = 12.34;
    std::string Quality = "bad";
  };
  EXPECT_FALSE(dchs_->SendStatMsg(Stats{}));
  EXPECT_FALSE(dchs_->SendVadMsg("speaker-1"));
  dchmessages::TransceiverStateUpdateMsg state;
  state.Transceivers = {{"3", true}, {"5", false}};
  EXPECT_FALSE(dchs_->SendMediaMsg(42, state));
  // A message with no transceivers must carry null rather than an empty array.
  EXPECT_FALSE(dchs_->SendMediaMsg(43, dchmessages::TransceiverStateUpdateMsg{}));
  // Separate channels give no order between them, so all of them are awaited before any content is
  // checked.
  ASSERT_TRUE(PollUntil([&] {
    return inbox_.Get("stats").size() == 1 && inbox_.Get("vad").size() == 1 && inbox_.Get("media_messages").size() == 2;
  }));
  EXPECT_EQ(inbox_.Get("stats")[0], R"({"speed_recv":2000,"speed_send":100,"packet_loss":"12.3","quality":"bad"})");
  EXPECT_EQ(inbox_.Get("vad")[0], R"({"session_id":"speaker-1"})");
  EXPECT_EQ(inbox_.Get("media_messages")[0],
            R"({"jsonrpc":"2.0","method":"server:notify:transceiver_state_updated","params":{"transceivers":)"
            R"([{"mid":"3","is_suspended":true},{"mid":"5","is_suspended":false}]},"id":42})");
  EXPECT_EQ(inbox_.Get("media_messages")[1],
            R"({"jsonrpc":"2.0","method":"server:notify:transceiver_state_updated","params":{"transceivers":null},"id":43})");
  EXPECT_TRUE(inbox_.Get("video_quality").empty()) << "nothing is sent on the request channel";
}

TEST_F(DataChannelsWithClient, SidePanelRequestsAndBadInput) {
  Connect();
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  auto ch = client_channels_.at("video_quality");
  // The extra "x" in params is there to show that unknown fields are ignored.
  const std::string good =
      R"({"jsonrpc":"2.0","method":"client:request:side_panel_center_users","params":{"from_session_ids":["a","b"],"x":1},"id":7})";

  // Before the tiles install their setter the request is dropped, not refused.
  ASSERT_FALSE(ch->SendText(good));
  // Waits for the request's log line before installing the setter; a request handled after that
  // would add a call to the two expected below.
  ASSERT_TRUE(PollUntil([&] { return Log().find("dchmessage from  dchmessages.VideoQuality") != std::string::npos; }));
  dchs_->OnSidePanelCenterUsers([&](const dchmessages::SidePanelBigVideosMsg& m) {
    std::lock_guard lock(mu);
    calls.push_back(m.FromSessionIDs);
  });
  auto count_calls = [&] {
    std::lock_guard lock(mu);
    return calls.size();
  };

  // Inputs that must each be counted once and leave the setter uncalled: a batch array, another
  // method, text that is not JSON, an empty message, params that are an array or absent, ids that
  // are not strings, and 100000 unclosed braces as extreme nesting.
  const std::string bad[] = {
      R"([{"jsonrpc":"2.0","method":"client:request:side_panel_center_users","params":{},"id":1}])",
      R"({"jsonrpc":"2.0","method":"client:request:other","params":{},"id":1})",
      "not json at all",
      "",
      R"({"jsonrpc":"2.0","method":"client:request:side_panel_center_users","params":["a"]})",
      R"({"jsonrpc":"2.0","method":"client:request:side_panel_center_users"})",
      R"({"method":"client:request:side_panel_center_users","params":{"from_session_ids":[1,2]}})",
      std::string(100000, '{'),
  };
  uint64_t sent = 0;
  for (const auto& text : bad) {
    // Each line gets its own second, so each warning is written.
    clock_.Advance(2s);
    // The empty input goes through Send with an empty span, so a message without any bytes is
    // covered as well.
    if (text.empty()) {
      ASSERT_FALSE(ch->Send({}));
    } else {
      ASSERT_FALSE(ch->SendText(text));
    }
    ++sent;
    // Waiting for each message before the next advance keeps one message per clock step; otherwise
    // several could be handled at the same instant and their warnings held back. The text is cut
    // because one input is 100000 characters long.
    ASSERT_TRUE(PollUntil([&] { return dchs_->BadMessages() == sent; })) << text.substr(0, 80);
  }
  // Version and id type are not looked at; a binary message counts alike.
  ASSERT_FALSE(ch->SendText(R"({"method":"client:request:side_panel_center_users","params":{"from_session_ids":["c"]},"id":[1]})"));
  const std::string as_binary = good;
  ASSERT_FALSE(ch->Send(std::span(reinterpret_cast<const uint8_t*>(as_binary.data()), as_binary.size())));
  ASSERT_TRUE(PollUntil([&] { return count_calls() == 2; }));
  {
    std::lock_guard lock(mu);
    // The first call is "c" and not the earlier request, which shows that a request dropped for
    // want of a setter is not kept and replayed later.
    EXPECT_EQ(calls[0], std::vector<std::string>{"c"});
    EXPECT_EQ(calls[1], (std::vector<std::string>{"a", "b"}));
  }
  std::string text = Log();
  // A message that is not a known request is logged as unknown, while one with the right method
  // but unusable params is logged as a decoding failure with its reason.
  EXPECT_NE(text.find("unknown dch message [{\"jsonrpc\""), std::string::npos) << text;
  EXPECT_NE(text.find("on dch video_quality"), std::string::npos);
  EXPECT_NE(text.find("failed decoded msg {\"jsonrpc\":\"2.0\",\"method\":\"client:request:side_panel_center_users\",\"params\":[\"a\"]} err: only map[string]interface{} is allowed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("dchmessage from  dchmessages.VideoQuality"), std::string::npos);

  // A burst within one second writes one line and counts every message.
  const size_t lines_before = std::count(text.begin(), text.end(), '\n');
  // Moves past the last warning, so the first message of the burst is written. The clock then
  // stands still while all thirty are handled.
  clock_.Advance(2s);
  for (int i = 0; i < 30; i++) ASSERT_FALSE(ch->SendText("garbage"));
  // The whole burst must be handled before the clock moves, or its late messages would fall into
  // the next interval and write a line of their own.
  ASSERT_TRUE(PollUntil([&] { return dchs_->BadMessages() == sent + 30; }));
  clock_.Advance(2s);
  ASSERT_FALSE(ch->SendText("garbage"));
  ASSERT_TRUE(PollUntil([&] { return dchs_->BadMessages() == sent + 31; }));
  text = Log();
  // Two new lines for 31 messages: the first of the burst, whose 29 followers are held back, and
  // the one after the advance, which reports them as suppressed.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines_before + 2) << text;
  EXPECT_NE(text.find("suppressed"), std::string::npos);
  EXPECT_EQ(count_calls(), 2u);
}

TEST_F(DataChannelsWithClient, ClosedChannelIsForgottenAndAnInBandOneTakesItsPlace) {
  Connect();
  ASSERT_FALSE(dchs_->SendVadMsg("one"));
  client_channels_.at("vad")->Close();
  // The close needs time to reach the SFU, and until then a send still succeeds, so "two" may be
  // sent several times before the label is gone.
  ASSERT_TRUE(PollUntil([&] { return dchs_->SendVadMsg("two").Is(ErrVADDCHNotExist); }));
  EXPECT_NE(Log().find("Data channel 'vad'-'3' close."), std::string::npos);

  // The client opens "vad" again, in-band this time.
  Inbox again;
  // Default options mean the channel is announced to the peer in-band, and it reaches the object
  // through the handler that Connect installed.
  auto ch = client_->CreateDataChannel("vad");
  ASSERT_TRUE(ch.ok());
  again.Watch(*ch);
  ASSERT_TRUE(PollUntil([&] { return (*ch)->ready_state() == sctp::DataChannelState::kOpen; }));
  // The client's end can be open before the SFU has stored the channel, so the send is retried
  // until it succeeds. Polling stops at that first success.
  ASSERT_TRUE(PollUntil([&] { return !dchs_->SendVadMsg("three"); }));
  ASSERT_TRUE(PollUntil([&] { return !again.Get("vad").empty(); }));
  EXPECT_EQ(again.Get("vad")[0], R"({"session_id":"three"})");
  // Sends may reach the old channel until the SFU sees it close; none after.
  auto old = inbox_.Get("vad");
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(old[0], R"({"session_id":"one"})");
  EXPECT_EQ(std::count(old.begin(), old.end(), R"({"session_id":"three"})"), 0);
}

// Closing must remove a channel only if it is still the one stored under its label.
TEST_F(DataChannelsWithClient, ClosingAReplacedChannelKeepsItsSuccessor) {
  Connect();
  // A second "stats" opens while the first is still open, and takes its place.
  Inbox second;
  auto ch = client_->CreateDataChannel("stats");
  ASSERT_TRUE(ch.ok());
  second.Watch(*ch);
  // The sixth opening on the SFU side has to come before the close, otherwise there would be no
  // successor in place to protect.
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu_);
    return opened_.size() == 6;
  }));
  const uint16_t first_id = client_channels_.at("stats")->id();
  client_channels_.at("stats")->Close();
  // Sending before the SFU has handled the close would prove nothing, so its log line is awaited.
  // It is matched by id because both channels share the label.
  ASSERT_TRUE(PollUntil([&] {
    return Log().find(fmt::format("Data channel 'stats'-'{}' close.", first_id)) != std::string::npos;
  }));
  struct Stats {
    int64_t CurrentSpeedReceive = 1000, CurrentSpeedSend = 1000;
    double CurrentPacketLossPercent = 0;
    std::string Quality = "good";
  };
  // Had the close removed the entry by label alone, this send would fail with ErrStatsDCHNotExist.
  EXPECT_FALSE(dchs_->SendStatMsg(Stats{}));
  ASSERT_TRUE(PollUntil([&] { return second.Get("stats").size() == 1; }));
  EXPECT_EQ(second.Get("stats")[0], R"({"speed_recv":8,"speed_send":8,"packet_loss":"0.0","quality":"good"})");
}

TEST(DataChannels, WithoutChannelsEverySendFails) {
  std::ostringstream log;
  Params p;
  p.logger = logger::Logger::ForTest(log, logger::Level::Debug, "console");
  p.config = std::make_shared<const configs::Config>();
  p.speeds = Speeds();
  p.evState = tools::NewEventState();
  // The callbacks are left unset, and calling an empty std::function throws, so the sends below
  // have to notice the missing channel before they reach writeRTCP.
  auto dchs = NewDataChannels(std::move(p));
  // With no speeds given and none stored, the error is about the speeds and comes before the
  // channel is looked up. Once speeds are given, the missing channel is reported instead.
  EXPECT_EQ(dchs->SendLiveSpeedMsg(std::nullopt, true).message(), "0 live speed");
  EXPECT_EQ(dchs->SendContentSpeedMsg(std::nullopt, false).message(), "nil contentSpeed");
  EXPECT_TRUE(dchs->SendLiveSpeedMsg(Q(0, 1, 2, 3), false).Is(ErrSpeedDCHNotExist));
  EXPECT_EQ(ErrSpeedDCHNotExist.message(), "Speed dch doesn't exist!");
  EXPECT_TRUE(dchs->SendContentSpeedMsg(Q(1, 0, 0, 0), false).Is(ErrSpeedDCHNotExist));
  EXPECT_TRUE(dchs->SendSpeedMsgAudio(sfu::Audio, 64000).Is(ErrSpeedDCHNotExist));
  struct Stats {
    int64_t CurrentSpeedReceive = 0, CurrentSpeedSend = 0;
    double CurrentPacketLossPercent = 0;
    std::string Quality;
  };
  EXPECT_EQ(dchs->SendStatMsg(Stats{}).message(), "Stats dch doesn't exist!");
  EXPECT_EQ(dchs->SendVadMsg("x").message(), "VAD dch doesn't exist!");
  EXPECT_EQ(dchs->SendMediaMsg(1, dchmessages::TransceiverStateUpdateMsg{}).message(),
            "data channel is not initialized: chan=media_messages");
}

TEST(CreateNegotiatedDataChannels, RefusesIdsOutsideTheStreamRange) {
  loop::MediaLoop loop("dch-ids");
  auto engine = std::make_shared<webrtc::MediaEngine>();
  // The connection is not negotiated, since the ids are refused when the channels are created.
  auto pc = webrtc::API(engine, nullptr, {}).NewPeerConnection(loop, {});
  ASSERT_TRUE(pc.ok());
  Params p;
  p.config = std::make_shared<const configs::Config>();
  auto dchs = NewDataChannels(std::move(p));
  // Stream ids have 16 bits and 65535 is reserved, so 65534 is the highest usable one. The value
  // must be checked before it is narrowed: -1 would become 65535, and 70000 would become 4464, a
  // valid but wrong stream.
  for (int32_t id : {-1, 65535, 70000}) {
    google::protobuf::RepeatedPtrField<sfu::Datachannel> list;
    list.Add()->set_id(id);
    list.Mutable(0)->set_label("speed");
    base::Error err = CreateNegotiatedDataChannels(**pc, list, *dchs);
    EXPECT_EQ(err.message(), fmt::format("invalid data channel id {} for label speed", id));
  }
  (*pc)->Close();
}

}  // namespace
}  // namespace datachannels
