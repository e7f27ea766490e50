/*
 * Runs the audio service, the microphone retranslator and the mix sender against an in-memory hub,
 * with no peer connection or network. Microphone packets go in through Forward and come out in the
 * connector that the fake link currently holds; mix packets are written to the writer found under
 * the service's mix SSRC and come out, renumbered, in a fake output. Control calls are recorded
 * beside them, so a test can compare what the hub was told with what the service reports. Rebind
 * replaces the calls and the connector together, so a pointer taken before it still shows the old
 * hub's records. The microphone gauge outlives a single test, which is why the tests that read it
 * use event IDs of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/lumowebrtc/audioService/audio_retranslator.h"
#include "internal/pkg/lumowebrtc/audioService/audio_service.h"
#include "internal/pkg/lumowebrtc/audioService/sender_client.h"
#include "internal/pkg/metrics/metrics.h"
#include "pkg/base/clock.h"
#include "pkg/base/testing/alloc_counter.h"

namespace audioService {
namespace {

using Bytes = std::vector<uint8_t>;

// The hub's side of the calls, recorded.
struct FakeCalls final : HubCalls {
  // Holds strings where the call receives views, so a record stays valid after the caller's
  // buffers are gone.
  struct AddUserCall {
    std::string speakerID, userID, eventID;
    bool mic = false, ns = false;
    proto::CodecsEnum codec = proto::OPUS;
    uint32_t mixSSRC = 0;
  };
  struct TrackCall {
    std::string speakerID;
    uint32_t ssrc = 0;
    bool isMain = false;
  };

  base::Error AddUser(std::string_view speakerID, std::string_view userID, std::string_view eventID,
                      signalling::ClientName, bool micState, bool noiseSuppressionState, proto::CodecsEnum audioCodec,
                      uint32_t mixedTrackSSRC) override {
    {
      // The lock covers the recording alone and is released before the hook runs. The mutex is not
      // recursive, so a hook that called back into this object would otherwise deadlock.
      std::lock_guard l(mu);
      addUser.push_back({std::string(speakerID), std::string(userID), std::string(eventID), micState,
                         noiseSuppressionState, audioCodec, mixedTrackSSRC});
    }
    // The hub mixing for the listener as soon as it knows it.
    if (onAddUser) onAddUser();
    return {};
  }
  base::Error DeleteUser(std::string_view speakerID, std::string_view) override {
    std::lock_guard l(mu);
    deleteUser.emplace_back(speakerID);
    return {};
  }
  base::Error ChangeMicState(std::string_view, std::string_view, bool state) override {
    std::lock_guard l(mu);
    // Fails before recording, so the list holds just the changes the hub accepted.
    if (failStates) return base::Error::New("hub unavailable");
    micStates.push_back(state);
    return {};
  }
  base::Error ChangeNoiseSuppressionState(std::string_view, std::string_view, bool state) override {
    std::lock_guard l(mu);
    if (failStates) return base::Error::New("hub unavailable");
    nsStates.push_back(state);
    return {};
  }
  base::Error AddTrack(std::string_view speakerID, std::string_view, uint32_t ssrc, bool isMainTrack) override {
    std::lock_guard l(mu);
    tracks.push_back({std::string(speakerID), ssrc, isMainTrack});
    return {};
  }

  // Guards the recorded lists against concurrent calls. The tests read the lists without it, after
  // the calls have returned or their threads have been joined.
  std::mutex mu;
  // Runs inside AddUser, before it returns, which lets a test act while a registration is still in
  // progress.
  std::function<void()> onAddUser;
  bool failStates = false;
  std::vector<AddUserCall> addUser;
  std::vector<std::string> deleteUser;
  std::vector<bool> micStates;
  std::vector<bool> nsStates;
  std::vector<TrackCall> tracks;
};

// A connector that keeps what is sent to the hub. With `record` off it only
// counts, so that the sending side's own allocations can be measured.
class FakeConnector final : public udpconnectors::ConnectorBase {
 public:
  // Extension IDs are kept in header order, without their contents; that is enough to tell which
  // ones were stripped.
  struct Sent {
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    std::vector<uint8_t> extIDs;
    Bytes payload;
  };
  void Stop() override { MarkStopped(); }
  base::Error WriteRTP(const rtp::Header& header, std::span<const uint8_t> payload) override {
    // A stopped connector refuses the packet before counting it, so the count covers accepted
    // packets.
    if (IsStopped()) return udpconnectors::ErrConnectorStopped();
    count.fetch_add(1);
    // Must come before the record is built: its vectors allocate, which would spoil an allocation
    // measurement.
    if (!record) return {};
    Sent s{header.ssrc, header.sequence_number, header.timestamp, {}, Bytes(payload.begin(), payload.end())};
    for (size_t i = 0; i < header.extension_count(); ++i) s.extIDs.push_back(header.extension_at(i).id);
    std::lock_guard l(mu);
    sent.push_back(std::move(s));
    return {};
  }

  // A plain flag read without the lock, so set it before packets start to flow.
  bool record = true;
  std::atomic<int> count{0};
  std::mutex mu;
  std::vector<Sent> sent;
};

// The event's link: one binding, replaced by Rebind as a hub restart does.
class FakeLink final : public HubLink {
 public:
  // Binds at once, so the getters have a hub to return from the start.
  FakeLink() { Rebind(); }
  // Both halves change under one lock. The new calls object starts with empty lists, no hook and
  // failures off, and the new connector has no remote writers: a test that needs a writer there
  // has to add it again. Holders of the old pair keep it alive through their shared pointers.
  void Rebind() {
    std::lock_guard l(mu_);
    calls_ = std::make_shared<FakeCalls>();
    connector_ = std::make_shared<FakeConnector>();
  }
  std::shared_ptr<FakeCalls> FakeCallsNow() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::shared_ptr<FakeConnector> FakeConnectorNow() const {
    std::lock_guard l(mu_);
    return connector_;
  }
  std::shared_ptr<HubCalls> Calls() const override { return FakeCallsNow(); }
  std::shared_ptr<udpconnectors::UDPConnector> Connector() const override { return FakeConnectorNow(); }
  base::Error RegisterOnCurrentHub(const std::function<base::Error(const Binding&)>& registration) override {
    ++registrations;
    // The registration runs without the link's mutex held. In the restart test it reaches a hook
    // that asks this same link for its connector, which would deadlock if the lock were still
    // taken.
    return registration(Binding{FakeCallsNow(), FakeConnectorNow()});
  }
  int registrations = 0;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FakeCalls> calls_;
  std::shared_ptr<FakeConnector> connector_;
};

// Sequence numbers and timestamps are appended under one lock, so the same index in both lists
// belongs to the same packet.
struct FakeOutput final : MixOutput {
  base::Error WriteRTP(const rtp::Packet& packet) override {
    std::lock_guard l(mu);
    seqs.push_back(packet.header.sequence_number);
    timestamps.push_back(packet.header.timestamp);
    return {};
  }
  std::mutex mu;
  std::vector<uint16_t> seqs;
  std::vector<uint32_t> timestamps;
};

// The marker follows the sequence number, set on even ones, so a run of packets contains both
// values.
rtp::Packet AudioPacket(uint32_t ssrc, uint16_t seq, uint32_t ts, const Bytes& payload) {
  rtp::Packet p;
  p.header.payload_type = 111;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = ts;
  p.header.marker = seq % 2 == 0;
  p.payload = payload;
  return p;
}

webrtc::RTPCodecParameters Codec(std::string mime, uint32_t clock = 48000) {
  webrtc::RTPCodecParameters c;
  c.Capability.MimeType = std::move(mime);
  c.Capability.ClockRate = clock;
  c.Capability.Channels = 2;
  c.PayloadType = 111;
  return c;
}

// The active-microphone gauge of one event, read through a registry of the
// test's own.
double MicGauge(const std::string& eventID) {
  // Built on the first call and kept for the life of the process, so the metrics are registered
  // with it once however often the gauge is read.
  static metrics::Registry* registry = [] {
    auto* r = new metrics::Registry;
    (void)metrics::RegisterMetrics(*r);
    return r;
  }();
  for (const auto& family : registry->Collect()) {
    if (family.name != "active_microphones_count") continue;
    for (const auto& m : family.metric) {
      for (const auto& label : m.label) {
        if (label.name == "event_id" && label.value == eventID) return m.gauge.value;
      }
    }
  }
  // An event without a series reads as 0, so an expected 0 does not prove that the series exists.
  return 0;
}

class AudioServiceTest : public ::testing::Test {
 protected:
  // The service gets a null peer connection, so these tests hand it a codec and a sender directly.
  // Without a state of its own it shares the fixture's event state.
  std::shared_ptr<AudioService> Service(const std::string& eventID, bool mic,
                                        std::shared_ptr<tools::EventState> state = nullptr) {
    auto svc = std::make_shared<AudioService>("session-1", "user-1", eventID, signalling::ClientName{}, nullptr,
                                              logger::Logger(), config_, ssrcMaker_, link_, mic, false,
                                              state ? state : evState_);
    return svc;
  }

  configs::Config config_;
  tools::SSRCMaker ssrcMaker_;
  std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
  std::shared_ptr<tools::EventState> evState_ = tools::NewEventState();
};

TEST_F(AudioServiceTest, RetranslatorGatesStripsAndReplacesSSRC) {
  const Bytes payload{0xfc, 1, 2, 3};
  // The microphone flag gates the main track alone: the last case has it off and still reaches the
  // hub, because isMain is false.
  struct Case {
    const char* name;
    bool isMain;
    bool mic;
    bool reachesHub;
  } cases[] = {
      {"microphone on", true, true, true},
      {"microphone off", true, false, false},
      {"screen-share audio with the microphone off", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connector for each case, so that the sizes checked below count this case's packet
    // and not earlier ones.
    link_->Rebind();
    auto mic = std::make_shared<std::atomic<bool>>(c.mic);
    auto r = std::make_shared<AudioRetranslator>("session-1", "ev", nullptr, logger::Logger(), link_, 77, c.isMain,
                                                 mic);
    auto p = AudioPacket(0xdeadbeef, 4000, 960000, payload);
    // 42 first: it needs the two-byte form, which then carries the rest.
    ASSERT_FALSE(p.header.SetExtension(42, Bytes(20, 4)));
    ASSERT_FALSE(p.header.SetExtension(1, Bytes{0x30}));
    ASSERT_FALSE(p.header.SetExtension(3, Bytes{1, 2, 3}));
    r->Forward(p);

    auto conn = link_->FakeConnectorNow();
    if (!c.reachesHub) {
      EXPECT_TRUE(conn->sent.empty());
      // A muted packet is counted, not just absent from the connector.
      EXPECT_EQ(r->PacketsMuted(), 1u);
      continue;
    }
    ASSERT_EQ(conn->sent.size(), 1u);
    const auto& s = conn->sent[0];
    EXPECT_EQ(s.ssrc, 77u);
    // Sequence number and timestamp pass through unchanged; of the header fields checked here, the
    // SSRC is the one replaced, 0xdeadbeef becoming 77.
    EXPECT_EQ(s.seq, 4000);
    EXPECT_EQ(s.ts, 960000u);
    // Extensions 1 and 3 are removed and 42 survives.
    EXPECT_EQ(s.extIDs, std::vector<uint8_t>{42});
    EXPECT_EQ(s.payload, payload);
  }
}

TEST_F(AudioServiceTest, MicrophoneFlagIsSharedAndSeenOnTheNextPacket) {
  link_->FakeCallsNow();
  auto svc = Service("ev-shared", true);
  ASSERT_FALSE(svc->InitSenderToAudiohub(Codec("audio/opus")));
  auto mic = std::make_shared<std::atomic<bool>>(true);
  // The service hands its own flag to the retranslators; emulate one here
  // through the same object the service changes.
  auto r = std::make_shared<AudioRetranslator>("session-1", "ev", nullptr, logger::Logger(), link_, 5, true, mic);
  const Bytes payload{1};
  // On, off, on: the first and third packets pass, which gives the two expected below. The
  // retranslator is not told of the change; it has to read the shared flag for each packet.
  for (bool on : {true, false, true}) {
    mic->store(on);
    auto p = AudioPacket(1, 1, 1, payload);
    r->Forward(p);
  }
  EXPECT_EQ(link_->FakeConnectorNow()->sent.size(), 2u);
  r->Stop();
  auto p = AudioPacket(1, 2, 2, payload);
  r->Forward(p);
  EXPECT_EQ(link_->FakeConnectorNow()->sent.size(), 2u) << "forwarded after Stop";
  svc->Stop();
}

TEST_F(AudioServiceTest, ForwardingAllocatesNothing) {
  auto conn = link_->FakeConnectorNow();
  conn->record = false;
  auto r = std::make_shared<AudioRetranslator>("session-1", "ev", nullptr, logger::Logger(), link_, 9, true,
                                               std::make_shared<std::atomic<bool>>(true));
  const Bytes payload(160, 7);
  auto p = AudioPacket(1, 1, 0, payload);
  ASSERT_FALSE(p.header.SetExtension(42, Bytes(8, 4)));
  ASSERT_FALSE(p.header.SetExtension(1, Bytes{0x30}));
  // Declared outside the loop and refilled in it, so each round starts from the full header again,
  // whatever Forward did to the previous one.
  rtp::Packet work;
  // Taken after all the setup. The difference covers the header and payload copies in the loop as
  // well as Forward, so those must not allocate either.
  const uint64_t before = base::testing::Allocations();
  for (int i = 0; i < 1000; ++i) {
    work.header = p.header;
    work.payload = p.payload;
    r->Forward(work);
  }
  EXPECT_EQ(base::testing::Allocations(), before);
  EXPECT_EQ(conn->count.load(), 1000);
}

TEST_F(AudioServiceTest, RegistrationCarriesStateAndCodecNumber) {
  // The mixed spellings, such as PCMA beside pcmu, check that the codec is matched without regard
  // to case.
  struct Case {
    const char* mime;
    bool ok;
    proto::CodecsEnum number;
  } cases[] = {
      {"audio/opus", true, proto::OPUS}, {"audio/PCMA", true, proto::G711_PCMA},
      {"audio/pcmu", true, proto::G711_PCMU}, {"audio/G722", true, proto::G722},
      {"audio/red", false, proto::OPUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    link_->Rebind();
    auto svc = Service("ev-codec", true);
    auto err = svc->InitSenderToAudiohub(Codec(c.mime));
    auto calls = link_->FakeCallsNow();
    if (!c.ok) {
      ASSERT_TRUE(err);
      // The message repeats the MIME type as it was given.
      EXPECT_EQ(err.message(), std::string("unsupported audiocodec ") + c.mime);
      // An unsupported codec is turned down before the hub hears of the user.
      EXPECT_TRUE(calls->addUser.empty());
      svc->Stop();
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(calls->addUser.size(), 1u);
    const auto& a = calls->addUser[0];
    EXPECT_EQ(a.speakerID, "session-1");
    EXPECT_EQ(a.userID, "user-1");
    EXPECT_EQ(a.eventID, "ev-codec");
    EXPECT_TRUE(a.mic);
    EXPECT_EQ(a.codec, c.number);
    EXPECT_EQ(a.mixSSRC, svc->MixSSRC());
    svc->Stop();
  }
}

TEST_F(AudioServiceTest, WithoutAudioTransceiversNoHubAndNoMixSender) {
  auto svc = NewAudioService("s", "u", "ev-noaudio", signalling::ClientName{}, nullptr, logger::Logger(), config_,
                             ssrcMaker_, link_, false, false, OfferTransceivers{}, evState_);
  ASSERT_TRUE(svc.ok());
  EXPECT_TRUE(link_->FakeCallsNow()->addUser.empty());
  // No codec was ever set for this service, so there is nothing to register again with.
  auto err = (*svc)->ReInitSenderToAudiohub();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nil codec");
  // The first service still exists here, so the shared maker has to give the second a different
  // SSRC.
  auto other = Service("ev-noaudio", false);
  EXPECT_NE(other->MixSSRC(), (*svc)->MixSSRC());
}

TEST_F(AudioServiceTest, MixIsRenumberedContinuouslyAcrossAHubRestart) {
  base::ManualClock clock;
  auto svc = Service("ev-mix", false);
  ASSERT_FALSE(svc->InitSenderToAudiohub(Codec("audio/opus")));
  auto out = std::make_shared<FakeOutput>();
  auto sender = std::make_shared<SenderClient>(logger::Logger(), clock, 48000, 1234, nullptr, out);
  ASSERT_FALSE(svc->InitSenderToClient(sender));
  // A second sender is refused quietly; the first stays registered.
  auto second = std::make_shared<SenderClient>(logger::Logger(), clock, 48000, 99, nullptr, out);
  // No error comes back for the refused sender; that it has been stopped is the sign that it was
  // not taken.
  EXPECT_FALSE(svc->InitSenderToClient(second));
  EXPECT_FALSE(second->IsWork());
  EXPECT_EQ(svc->GetSenderToClientSSRC(), 1234u);

  const Bytes payload{1, 2};
  auto feed = [&](uint16_t firstSeq, uint32_t firstTs, int n) {
    // Looked up anew for each batch, so after a rebind the packets enter through the new
    // connector.
    auto writer = link_->FakeConnectorNow()->GetRemoteWriter(svc->MixSSRC());
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < n; ++i) {
      // 960 samples at 48000 Hz are 20 ms, the step by which the clock advances below. Ten packets
      // from 65530 run to 65535 and then 0 to 3.
      auto p = AudioPacket(svc->MixSSRC(), static_cast<uint16_t>(firstSeq + i), firstTs + 960u * i, payload);
      ASSERT_FALSE((*writer)->WriteRTP(p));
      clock.Advance(std::chrono::milliseconds(20));
    }
  };
  feed(65530, 5000, 10);  // wraps on the hub's side

  // The hub restarts: a new binding, and the event registers everyone again.
  // The link has carried the live writer over to the new connector already,
  // so the new hub's first mix can come in while the registration runs.
  link_->Rebind();
  ASSERT_FALSE(link_->FakeConnectorNow()->AddRemoteWriter(svc->MixSSRC(), sender));
  // Packet 17 arrives inside AddUser, before the registration returns. It can continue the old
  // numbering only if the sender was told to recalculate before the hub was called.
  link_->FakeCallsNow()->onAddUser = [&] { feed(17, 123456789, 1); };
  ASSERT_FALSE(svc->ReInitSenderToAudiohub());
  EXPECT_EQ(link_->FakeCallsNow()->addUser.size(), 1u);
  feed(18, 123456789 + 960, 9);
  // The new hub's packet before its first, reordered behind it, would take a
  // number the old hub's mix already used: not sent.
  feed(16, 123456789 - 960, 1);
  // The late packet was dropped without an error, since the feed asserts that each write succeeds.
  EXPECT_EQ(sender->PacketsDropped(), 1u);

  // Ten packets from the old hub, one during the registration and nine after it; the late one is
  // missing.
  ASSERT_EQ(out->seqs.size(), 20u);
  for (size_t i = 1; i < out->seqs.size(); ++i) {
    // The cast makes the sum wrap as a sequence number does: 65535 + 1 is 65536 as an int but has
    // to match 0.
    EXPECT_EQ(static_cast<uint16_t>(out->seqs[i - 1] + 1), out->seqs[i]) << "at " << i;
    EXPECT_GT(out->timestamps[i] - out->timestamps[i - 1], 0u) << "at " << i;
    // The subtraction is unsigned, so a step backwards would show up as a huge value and fail
    // here. Together with the check above, time moves forward by less than one second at 48000 Hz.
    EXPECT_LT(out->timestamps[i] - out->timestamps[i - 1], 48000u) << "at " << i;
  }
  svc->Stop();
  EXPECT_FALSE(sender->IsWork());
  auto p = AudioPacket(1, 1, 1, payload);
  // After Stop a write returns an error, unlike the late packet above, and nothing reaches the
  // output.
  EXPECT_TRUE(sender->WriteRTP(p));
  EXPECT_EQ(out->seqs.size(), 20u);
}

TEST_F(AudioServiceTest, FailedHubCallLeavesStateAndGauge) {
  const std::string ev = "ev-fail";
  auto svc = Service(ev, true);
  ASSERT_FALSE(svc->InitSenderToAudiohub(Codec("audio/opus")));
  EXPECT_EQ(MicGauge(ev), 1);
  link_->FakeCallsNow()->failStates = true;
  // The hub is asked first: when it fails, the flag and the gauge stay as they were.
  EXPECT_TRUE(svc->ChangeMicState(false));
  EXPECT_TRUE(svc->IsMicEnabled());
  EXPECT_EQ(MicGauge(ev), 1);
  EXPECT_TRUE(svc->ChangeNoiseSuppressionState(true));
  EXPECT_FALSE(svc->IsNoiseSuppressionEnabled());

  link_->FakeCallsNow()->failStates = false;
  // Already on: the hub hears it, the gauge does not move.
  EXPECT_FALSE(svc->ChangeMicState(true));
  EXPECT_EQ(MicGauge(ev), 1);
  // One entry, from the call that succeeded; the failed attempt to switch off left none.
  EXPECT_EQ(link_->FakeCallsNow()->micStates, std::vector<bool>{true});
  svc->Stop();
  // Stopping takes back the microphone that was still counted as on.
  EXPECT_EQ(MicGauge(ev), 0);
}

TEST_F(AudioServiceTest, GaugeMovesOncePerRealChangeUnderConcurrentCalls) {
  const std::string ev = "ev-race";
  auto svc = Service(ev, false);
  ASSERT_FALSE(svc->InitSenderToAudiohub(Codec("audio/opus")));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Seeded by thread index: the choices repeat from run to run, while the interleaving may
      // differ.
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) (void)svc->ChangeMicState(rng() % 2 == 0);
    });
  }
  // A renegotiation re-registering meanwhile.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)svc->ReInitSenderToAudiohub();
  });
  for (auto& th : threads) th.join();

  // Random calls often repeat the current state. If such a repeat moved the gauge, it would drift
  // away from 0 or 1 over the 1800 calls.
  EXPECT_EQ(MicGauge(ev), svc->IsMicEnabled() ? 1 : 0);
  auto calls = link_->FakeCallsNow();
  // The hub heard the changes in the order the flag took them.
  ASSERT_FALSE(calls->micStates.empty());
  // Holds only if the hub call and the flag change happen as one step; otherwise two threads could
  // reach the hub in one order and set the flag in the other.
  EXPECT_EQ(calls->micStates.back(), svc->IsMicEnabled());
  svc->Stop();
  EXPECT_EQ(MicGauge(ev), 0);
}

TEST_F(AudioServiceTest, StoppedServiceRefusesChanges) {
  const std::string ev = "ev-stop";
  auto svc = Service(ev, true);
  ASSERT_FALSE(svc->InitSenderToAudiohub(Codec("audio/opus")));
  svc->Stop();
  // A second Stop does nothing more: the user is deleted once.
  svc->Stop();
  auto calls = link_->FakeCallsNow();
  EXPECT_EQ(calls->deleteUser, std::vector<std::string>{"session-1"});
  EXPECT_EQ(MicGauge(ev), 0);

  EXPECT_TRUE(svc->ChangeMicState(true).Is(ErrAudioServiceStopped()));
  EXPECT_TRUE(svc->ChangeMicState(false).Is(ErrAudioServiceStopped()));
  EXPECT_TRUE(svc->ChangeNoiseSuppressionState(true).Is(ErrAudioServiceStopped()));
  EXPECT_TRUE(svc->ReInitSenderToAudiohub().Is(ErrAudioServiceStopped()));
  auto sender = std::make_shared<SenderClient>(logger::Logger(), base::SystemClock::Instance(), 48000, 1, nullptr,
                                               std::make_shared<FakeOutput>());
  // Unlike a duplicate sender, one offered after Stop gets an error, but it is stopped in the same
  // way.
  EXPECT_TRUE(svc->InitSenderToClient(sender).Is(ErrAudioServiceStopped()));
  EXPECT_FALSE(sender->IsWork());
  EXPECT_TRUE(calls->micStates.empty());
  // The one registration dates from before the stop; the refused calls added none.
  EXPECT_EQ(calls->addUser.size(), 1u);
  EXPECT_EQ(MicGauge(ev), 0);
}

TEST_F(AudioServiceTest, GaugeUntouchedWhileTheEventIsNotActive) {
  const std::string ev = "ev-inactive";
  // Starting from 5 shows that the service adjusts the gauge instead of setting it: creating it
  // with the microphone on gives 6.
  metrics::SetActiveMicrophonesCount(ev, 5);
  auto state = tools::NewEventState();
  auto svc = Service(ev, true, state);
  EXPECT_EQ(MicGauge(ev), 6);
  state->StopEvent();
  svc->Stop();
  // With the event stopped first, the service's own Stop leaves its microphone in the count, so 6
  // stays and does not fall to 5.
  EXPECT_EQ(MicGauge(ev), 6);
}

}  // namespace
}  // namespace audioService
