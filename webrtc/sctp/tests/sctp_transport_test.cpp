/*
 * Tests whole associations between two transports joined by SctpPair: opening channels, message
 * kinds and sizes, loss, closing, threads and bad input. A test usually installs link filters,
 * connects, creates channels, waits for them to open, and then sends and waits for what the
 * recorders or counters show. Link filters serve as the view of the wire and as the way to drop or
 * rewrite packets. Since the loops run on their own threads, results are polled for; only what an
 * earlier wait already guarantees is checked directly.
 */
#include "webrtc/sctp/sctp_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <atomic>
#include <cstring>
#include <random>

#include "webrtc/sctp/tests/sctp_pair.h"

namespace sctp {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Bytes;
using testing::Recorder;
using testing::RunOn;
using testing::SctpPair;
using testing::WaitUntil;

// A DATA chunk as it travels (RFC 4960 3.3.1).
struct DataChunk {
  uint16_t sid;
  uint32_t ppid;
  // The U flag of the chunk, 0x04.
  bool unordered;
  std::string payload;
  size_t ppid_offset;  // within the packet
};

// No bounds check here: the caller must know that the bytes exist. DataChunks makes sure of it
// before each call.
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint32_t>(Be16(b, at)) << 16 | Be16(b, at + 2); }

std::vector<DataChunk> DataChunks(const std::vector<uint8_t>& packet) {
  std::vector<DataChunk> out;
  // Chunks start after the 12-byte common header, and each begins with 4 bytes of type, flags and
  // length.
  for (size_t at = 12; at + 4 <= packet.size();) {
    const uint8_t type = packet[at];
    const size_t length = Be16(packet, at + 2);
    // A length under 4 is malformed, and 0 would keep the loop in place for ever. A length past
    // the end would make the reads below leave the packet.
    if (length < 4 || at + length > packet.size()) break;
    // A DATA chunk has 16 bytes of header: the stream id is at offset 8, the PPID at 12 and the
    // user data from 16. The length leaves out the padding, so the payload is exact. A fragmented
    // message gives one entry for each fragment.
    if (type == 0 && length >= 16) {
      out.push_back({Be16(packet, at + 8), Be32(packet, at + 12), (packet[at + 1] & 0x04) != 0,
                     std::string(packet.begin() + static_cast<long>(at) + 16, packet.begin() + static_cast<long>(at + length)),
                     at + 12});
    }
    // Chunks are padded to 4 bytes: one of length 21 takes up 24, and one of length 24 stays at
    // 24.
    at += (length + 3) & ~size_t{3};
  }
  return out;
}

// Rewrites the checksum after the test changed a packet.
void FixChecksum(std::vector<uint8_t>& packet) {
  // CRC32c is computed over the packet with its checksum field, bytes 8 to 11, set to zero.
  // Leaving the old value in would give a sum the receiver rejects.
  std::memset(packet.data() + 8, 0, 4);
  uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
  std::memcpy(packet.data() + 8, &crc, 4);
}

// Every DATA chunk either side sends, in order.
class Sniffer {
 public:
  void Watch(testing::MemoryLink& link) {
    // This takes the place of any filter set on the link before. It returns true for every packet,
    // so watching does not disturb the traffic. A retransmitted chunk is recorded again.
    link.SetFilter([this](std::vector<uint8_t>& packet) {
      std::lock_guard lock(mu_);
      for (auto& c : DataChunks(packet)) chunks_.push_back(std::move(c));
      return true;
    });
  }
  std::vector<DataChunk> chunks() const {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  // Matches a whole chunk payload, so a message split over several chunks is not found. The result
  // is a copy because the snapshot it comes from ends with this call.
  std::optional<DataChunk> Find(std::string_view payload) const {
    for (const auto& c : chunks()) {
      if (c.payload == payload) return c;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<DataChunk> chunks_;
};

// A failure is recorded but does not stop the test; the caller gets null and has to check before
// using the channel.
std::shared_ptr<DataChannel> Create(SctpPair::Side& side, const std::string& label, const DataChannelInit& init = {}) {
  auto channel = side.transport->CreateDataChannel(label, init);
  EXPECT_TRUE(channel.ok()) << channel.error().message();
  return channel.ok() ? *channel : nullptr;
}

DataChannelInit Negotiated(uint16_t id) {
  DataChannelInit init;
  init.negotiated = true;
  init.id = id;
  return init;
}

TEST(SctpTransport, InBandChannelsOpenWithDcepFromEitherSide) {
  // Declared before the pair, so it is destroyed after it: the pair's destructor closes channels
  // whose handlers still write here.
  Recorder opener;
  SctpPair pair;
  Sniffer client_wire, server_wire;
  client_wire.Watch(*pair.client.link);
  server_wire.Watch(*pair.server.link);
  ASSERT_TRUE(pair.Connect());

  // Client (DTLS client: even streams) opens one, the server (odd) another.
  DataChannelInit speed;
  speed.protocol = "json";
  speed.priority = 512;
  auto from_client = Create(pair.client, "speed", speed);
  DataChannelInit vad;
  // Unordered with no retransmission, so the test can see that the OPEN carries both settings to
  // the client's end.
  vad.ordered = false;
  vad.max_retransmits = 0;
  auto from_server = Create(pair.server, "vadDCH", vad);
  ASSERT_TRUE(from_client && from_server);
  EXPECT_EQ(from_client->id() % 2, 0);
  EXPECT_EQ(from_server->id() % 2, 1);
  opener.Attach(from_client, *pair.client.loop);
  opener.Attach(from_server, *pair.server.loop);

  ASSERT_TRUE(WaitUntil([&] { return pair.server.channels().size() == 1 && pair.client.channels().size() == 1; }));
  auto at_server = pair.server.channels()[0];
  auto at_client = pair.client.channels()[0];
  EXPECT_EQ(at_server->label(), "speed");
  EXPECT_EQ(at_server->protocol(), "json");
  EXPECT_EQ(at_server->priority(), 512);
  EXPECT_EQ(at_server->id(), from_client->id());
  EXPECT_TRUE(at_server->ordered());
  EXPECT_FALSE(at_server->negotiated());
  EXPECT_EQ(at_client->label(), "vadDCH");
  EXPECT_FALSE(at_client->ordered());
  EXPECT_EQ(at_client->max_retransmits(), 0);
  ASSERT_TRUE(WaitUntil([&] { return opener.opened().size() == 2 && pair.client.incoming.opened().size() == 1; }));
  EXPECT_EQ(at_server->ready_state(), DataChannelState::kOpen);

  ASSERT_FALSE(from_client->SendText("to server"));
  ASSERT_FALSE(at_client->SendText("to server, in band"));
  ASSERT_FALSE(at_server->SendText("to client"));
  // The opener recorder is attached to both locally created channels, one on each loop, so it gets
  // two messages in no fixed order. The server's incoming recorder gets only the one sent by
  // from_client.
  ASSERT_TRUE(WaitUntil([&] { return opener.message_count() == 2 && pair.server.incoming.message_count() == 1; }));
  EXPECT_THAT(pair.server.incoming.texts(), ElementsAre("to server"));
  EXPECT_THAT(opener.texts(), ::testing::UnorderedElementsAre("to server, in band", "to client"));
  EXPECT_FALSE(opener.ran_off_loop() || pair.server.incoming.ran_off_loop() || pair.client.incoming.ran_off_loop());

  // On the wire: OPEN and ACK as PPID 50, ordered; the opener's channel goes
  // unordered only once the ACK came.
  const auto open_bytes = EncodeDcepOpen({{}, 512, "speed", "json"});
  // The expected OPEN is encoded again and looked up by its complete bytes: 12 of header, 5 of
  // label and 4 of protocol, 21 in all, which fit one chunk.
  auto open = client_wire.Find(std::string(open_bytes.begin(), open_bytes.end()));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->ppid, 50u);
  EXPECT_FALSE(open->unordered);
  // An ACK is a single byte. The client sends it for the channel the server opened, hence the
  // server's stream id below.
  auto ack = client_wire.Find(std::string(1, static_cast<char>(kDcepMessageAck)));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->sid, from_server->id());
  EXPECT_EQ(ack->ppid, 50u);
  ASSERT_FALSE(from_server->SendText("unordered now"));
  ASSERT_TRUE(WaitUntil([&] { return server_wire.Find("unordered now").has_value(); }));
  EXPECT_TRUE(server_wire.Find("unordered now")->unordered);
  EXPECT_EQ(pair.client.transport->stats().dcep_refused + pair.server.transport->stats().dcep_refused, 0u);
}

TEST(SctpTransport, PreNegotiatedChannelsPairByStreamId) {
  Recorder client_side, server_side;
  SctpPair pair;
  // Created before the association is up on one side, after on the other.
  // A stream beyond the 64 asked for by default is made before on both, so
  // that both ask for enough streams.
  const std::vector<std::pair<uint16_t, std::string>> channels = {{3, "media_messages"}, {4, "video_quality"}, {1000, "stats"}};
  // at_server has its full size from the start, because it is filled in two passes and its indexes
  // must match those of the channel list.
  std::vector<std::shared_ptr<DataChannel>> at_client, at_server(channels.size());
  for (const auto& [id, label] : channels) {
    at_client.push_back(Create(pair.client, label, Negotiated(id)));
    client_side.Attach(at_client.back(), *pair.client.loop);
  }
  auto create_at_server = [&](bool high) {
    for (size_t i = 0; i < channels.size(); ++i) {
      // The first pass, with high true, makes only stream 1000; the second makes 3 and 4. After
      // the association is up, 1000 would be refused unless it had been asked for at Start.
      if ((channels[i].first >= 64) != high) continue;
      at_server[i] = Create(pair.server, channels[i].second, Negotiated(channels[i].first));
      server_side.Attach(at_server[i], *pair.server.loop);
    }
  };
  create_at_server(true);
  ASSERT_TRUE(pair.Connect());
  create_at_server(false);
  ASSERT_TRUE(WaitUntil([&] { return client_side.opened().size() == 3 && server_side.opened().size() == 3; }));
  // A handler installed after the channel opened still hears of it, once.
  std::atomic<int> late_opens{0};
  at_server[0]->OnOpen([&] { ++late_opens; });
  ASSERT_TRUE(WaitUntil([&] { return late_opens.load() == 1; }));

  for (size_t i = 0; i < channels.size(); ++i) {
    EXPECT_EQ(at_client[i]->id(), channels[i].first);
    ASSERT_FALSE(at_client[i]->SendText("from client on " + channels[i].second));
    ASSERT_FALSE(at_server[i]->SendText("from server on " + channels[i].second));
  }
  ASSERT_TRUE(WaitUntil([&] { return client_side.message_count() == 3 && server_side.message_count() == 3; }));
  for (const auto& m : server_side.messages()) EXPECT_EQ(m.data, "from client on " + m.label);
  for (const auto& m : client_side.messages()) EXPECT_EQ(m.data, "from server on " + m.label);
  // No DCEP took place.
  EXPECT_TRUE(pair.client.channels().empty());
  EXPECT_TRUE(pair.server.channels().empty());

  // Stream ids are checked where the channel is made.
  const struct {
    // Stream ids count from 0, so a highest id of 1000 takes 1001 streams, and 1001 is the first
    // id beyond them. Stream 3 is held by the client's own channel from above. The last two
    // entries contradict themselves whatever the association's state.
    DataChannelInit init;
    const char* error;
  } refused[] = {
      {Negotiated(3), "stream id 3 is in use"},
      {Negotiated(1001), "beyond the 1001 streams"},
      {[] { DataChannelInit i; i.negotiated = true; return i; }(), "negotiated without a stream id"},
      {[] { DataChannelInit i; i.max_retransmits = 0; i.max_packet_life_time = 10; return i; }(), "both"},
  };
  // The error comes straight from the call, so no waiting is needed here.
  for (const auto& c : refused) {
    auto r = pair.client.transport->CreateDataChannel("x", c.init);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
}

// With no channel made before the association, each side asks for the 64
// streams of its configuration, not for a thousand it would pay for.
TEST(SctpTransport, AssociationAsksForTheConfiguredStreamsWhenNoChannelNeedsMore) {
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  Recorder server_side;
  // With 64 streams the ids run from 0 to 63, so this is the last one usable and 64, tried below,
  // is the first refused.
  auto c = Create(pair.client, "last", Negotiated(63));
  auto s = Create(pair.server, "last", Negotiated(63));
  ASSERT_TRUE(c && s);
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));
  ASSERT_FALSE(c->SendText("on 63"));
  ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == 1; }));
  auto beyond = pair.client.transport->CreateDataChannel("x", Negotiated(64));
  ASSERT_FALSE(beyond.ok());
  EXPECT_THAT(beyond.error().message(), HasSubstr("beyond the 64 streams"));
}

TEST(SctpTransport, TextBinaryAndEmptyMessagesKeepTheirKindBothWays) {
  Recorder client_side, server_side;
  SctpPair pair;
  Sniffer wire;
  wire.Watch(*pair.client.link);
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "data_state_dch", Negotiated(7));
  auto s = Create(pair.server, "data_state_dch", Negotiated(7));
  client_side.Attach(c, *pair.client.loop);
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen && s->ready_state() == DataChannelState::kOpen; }));

  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end.
  const std::string binary("\x00\x01\xff", 3);
  const struct {
    bool is_string;
    std::string data;
    uint32_t ppid;
  } cases[] = {
      {true, "text", 51}, {false, binary, 53}, {true, "", 56}, {false, "", 57},
  };
  for (const auto& m : cases) {
    for (auto& ch : {c, s}) {
      auto err = m.is_string ? ch->SendText(m.data) : ch->Send(Bytes(m.data));
      ASSERT_FALSE(err) << err.message();
    }
  }
  // Both directions use the same stream id, yet they are independent: each side must receive the
  // four messages.
  ASSERT_TRUE(WaitUntil([&] { return client_side.message_count() == 4 && server_side.message_count() == 4; }));
  for (const Recorder* r : {&client_side, &server_side}) {
    auto got = r->messages();
    // The channel is ordered, so the position of a message tells which case it came from.
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].is_string, cases[i].is_string);
      EXPECT_EQ(got[i].data, cases[i].data);
    }
  }
  // The PPIDs on the wire, in send order; empty messages carry one byte.
  std::vector<uint32_t> ppids;
  for (const auto& chunk : wire.chunks()) {
    // Other streams are left out. Only the client's link is watched, so the list holds what the
    // client sent and not the server's copies.
    if (chunk.sid != 7) continue;
    ppids.push_back(chunk.ppid);
    // 56 and 57 mark an empty text and an empty binary message. Their one byte is a placeholder:
    // the receivers reported empty data above.
    if (chunk.ppid >= 56) {
      EXPECT_EQ(chunk.payload.size(), 1u);
    }
  }
  EXPECT_THAT(ppids, ElementsAre(51u, 53u, 56u, 57u));
}

TEST(SctpTransport, LargeMessagesUpToTheLimit) {
  Recorder server_side;
  constexpr size_t kLimit = 262144;
  SctpPair pair([](auto& client, auto& server) {
    // Both settings are needed: the first lets the client send this much, the second lets the
    // server keep it. With the default send limit of 65536 the message would be refused locally.
    client.max_message_size = kLimit;
    server.max_receive_message_size = kLimit;
  });
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "media_messages", Negotiated(1));
  auto s = Create(pair.server, "media_messages", Negotiated(1));
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));
  EXPECT_EQ(pair.client.transport->max_message_size(), kLimit);

  std::string big(kLimit, '\0');
  // A fixed seed gives the same bytes on every run, and their variety makes a lost or misplaced
  // piece visible, which a run of equal bytes would not.
  std::mt19937 random(7);
  for (auto& b : big) b = static_cast<char>(random());
  ASSERT_FALSE(c->Send(Bytes(big)));
  // One byte over the limit, 262145, is refused by the call itself, so the server still receives
  // exactly one message.
  auto too_big = c->Send(Bytes(big + "x"));
  EXPECT_TRUE(too_big.Is(ErrMessageTooLarge())) << too_big.message();
  ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == 1; }));
  // Compared outside EXPECT_EQ, which would print both 256 KiB strings on a failure.
  EXPECT_TRUE(server_side.messages()[0].data == big);
  // Every packet fits one DTLS record in one datagram.
  EXPECT_LE(pair.client.link->largest_packet(), pair.client.transport->config().mtu);
  // Back to zero once the large message has left; the refused one must not have been added.
  EXPECT_EQ(c->buffered_amount(), 0u);
}

TEST(SctpTransport, MessageLargerThanWeAcceptIsDroppedAndCounted) {
  Recorder server_side;
  SctpPair pair([](auto& client, auto& server) {
    client.max_message_size = 0;  // the client believes there is no limit
    server.max_receive_message_size = 4000;
  });
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "stats", Negotiated(2));
  auto s = Create(pair.server, "stats", Negotiated(2));
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));
  // 20000 bytes need at least 18 packets of 1150 bytes, so the server has to throw away a whole
  // series of pieces and still count one message.
  ASSERT_FALSE(c->Send(Bytes(std::string(20000, 'a'))));
  ASSERT_FALSE(c->SendText("small"));
  ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == 1; }));
  // The channel is ordered, so the arrival of "small" shows that the large message was dealt with
  // before it. The counter can therefore be read without a wait.
  EXPECT_THAT(server_side.texts(), ElementsAre("small"));
  EXPECT_EQ(pair.server.transport->stats().messages_too_large, 1u);
}

// The first packet carrying "lost" never arrives; what the receiver gets then
// depends on the channel's reliability.
TEST(SctpTransport, LostMessageIsRetransmittedOnlyOnReliableChannels) {
  const struct {
    const char* name;
    DataChannelInit init;
    std::vector<std::string> want;
  } cases[] = {
      {"ordered reliable", Negotiated(5), {"lost", "a", "b", "c", "end"}},
      {"unordered, 0 retransmissions",
       [] {
         auto i = Negotiated(5);
         i.ordered = false;
         i.max_retransmits = 0;
         return i;
       }(),
       {"a", "b", "c", "end"}},
  };
  for (const auto& test : cases) {
    // The channels are negotiated and no OPEN carries their options, so both sides are given the
    // same ones.
    SCOPED_TRACE(test.name);
    Recorder server_side;
    SctpPair pair;
    std::atomic<int> dropped{0};
    pair.client.link->SetFilter([&](std::vector<uint8_t>& packet) {
      for (const auto& chunk : DataChunks(packet)) {
        // The counter goes up whenever "lost" is seen on the wire, but only the first sighting is
        // dropped. It thus counts transmissions: a retransmission brings it to 2 and is let
        // through.
        if (chunk.payload == "lost" && dropped++ == 0) return false;
      }
      return true;
    });
    ASSERT_TRUE(pair.Connect());
    auto c = Create(pair.client, "rtpdchFromOfferer", test.init);
    auto s = Create(pair.server, "rtpdchFromOfferer", test.init);
    server_side.Attach(s, *pair.server.loop);
    ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));
    // "lost" goes alone, so that the dropped packet holds nothing else.
    ASSERT_FALSE(c->SendText("lost"));
    // The other messages wait for the drop, or they could share the packet that is thrown away.
    ASSERT_TRUE(WaitUntil([&] { return dropped.load() == 1; }));
    for (const char* m : {"a", "b", "c"}) ASSERT_FALSE(c->SendText(m));
    // On the ordered channel "a", "b" and "c" are held back until "lost" has been sent again; on
    // the unordered one they arrive without it.
    ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() >= 3; }));
    if (!test.init.ordered) {
      // The sender gives the message up instead of sending it again.
      ASSERT_TRUE(WaitUntil([&] { return pair.client.transport->stats().send_failures >= 1; }));
    }
    ASSERT_FALSE(c->SendText("end"));
    ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == test.want.size(); }));
    auto got = server_side.texts();
    if (test.init.ordered) {
      EXPECT_THAT(got, ElementsAreArray(test.want));
    } else {
      EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(test.want));
    }
    // At least two transmissions on the reliable channel. With 0 retransmissions there must be
    // exactly one, which shows that the message was given up and not merely late.
    if (test.init.ordered) {
      EXPECT_GE(dropped.load(), 2);
    } else {
      EXPECT_EQ(dropped.load(), 1);
    }
  }
}

TEST(SctpTransport, ClosingAChannelResetsItOnBothSides) {
  for (bool opener_closes : {true, false}) {
    SCOPED_TRACE(opener_closes ? "opener closes" : "acceptor closes");
    Recorder opener;
    SctpPair pair;
    ASSERT_TRUE(pair.Connect());
    auto c = Create(pair.client, "video_quality");
    // A second channel on the same association, to show that closing one stream leaves the others
    // alone.
    auto keep = Create(pair.client, "speed");
    opener.Attach(c, *pair.client.loop);
    ASSERT_TRUE(WaitUntil([&] { return pair.server.channels().size() == 2 && opener.opened().size() == 1; }));
    // Channels are listed in the order they were opened to the server; the label check guards the
    // assumption that the first is the one to close.
    auto s = pair.server.channels()[0];
    ASSERT_EQ(s->label(), "video_quality");

    auto& closer = opener_closes ? c : s;
    // Sent before the close, so it arrives before it.
    ASSERT_FALSE(closer->SendText("last"));
    closer->Close();
    // A second Close must do no harm: each recorder is expected to hold one close.
    closer->Close();
    // Sending is refused as soon as Close has returned, even though the reset has yet to reach the
    // peer.
    EXPECT_TRUE(closer->SendText("after").Is(ErrChannelNotOpen()));
    ASSERT_TRUE(WaitUntil([&] { return opener.closed().size() == 1 && pair.server.incoming.closed().size() == 1; }));
    EXPECT_EQ(c->ready_state(), DataChannelState::kClosed);
    EXPECT_EQ(s->ready_state(), DataChannelState::kClosed);
    const Recorder& receiver = opener_closes ? pair.server.incoming : opener;
    EXPECT_THAT(receiver.texts(), ElementsAre("last"));

    // The other channel works on, and the freed stream can carry a new channel.
    ASSERT_FALSE(keep->SendText("still here"));
    // This recorder covers both of the server's channels. If the opener closed, it already holds
    // "last", and this message makes 2; if the acceptor closed, "last" went to the client and this
    // is the first.
    ASSERT_TRUE(WaitUntil([&] { return pair.server.incoming.message_count() == (opener_closes ? 2u : 1u); }));
    DataChannelInit reuse;
    // An in-band channel may ask for a given stream. Creation succeeds only if the closed channel
    // has released its id.
    reuse.id = c->id();
    auto again = Create(pair.client, "video_quality", reuse);
    ASSERT_TRUE(again);
    // The list keeps closed channels, so the new one is the third.
    ASSERT_TRUE(WaitUntil([&] { return pair.server.channels().size() == 3; }));
  }
}

TEST(SctpTransport, ClosingTheTransportClosesEveryChannelWithoutWaiting) {
  Recorder client_side, server_side;
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  std::vector<SctpState> server_states;
  auto c = Create(pair.client, "media_messages", Negotiated(1));
  auto s = Create(pair.server, "media_messages", Negotiated(1));
  auto in_band = Create(pair.client, "speed");
  client_side.Attach(c, *pair.client.loop);
  client_side.Attach(in_band, *pair.client.loop);
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return client_side.opened().size() == 2 && server_side.opened().size() == 1 &&
                                     pair.server.channels().size() == 1; }));

  // From the test thread, twice; the loop is not waited for.
  pair.client.transport->Close();
  pair.client.transport->Close();
  // Two closes on the client: the negotiated channel and the one opened in band. Both handlers run
  // on the loop, though Close was called from the test thread.
  ASSERT_TRUE(WaitUntil([&] { return client_side.closed().size() == 2; }));
  EXPECT_THAT(client_side.closed(), ::testing::UnorderedElementsAre("media_messages", "speed"));
  EXPECT_EQ(pair.client.transport->state(), SctpState::kClosed);
  // The peer hears the ABORT.
  ASSERT_TRUE(WaitUntil([&] { return pair.server.transport->state() == SctpState::kClosed; }));
  ASSERT_TRUE(WaitUntil([&] { return server_side.closed().size() == 1 && pair.server.incoming.closed().size() == 1; }));
  EXPECT_TRUE(c->SendText("x").Is(ErrChannelNotOpen()));
  // A closed transport refuses new channels at once; it does not leave them waiting in
  // kConnecting.
  EXPECT_FALSE(pair.client.transport->CreateDataChannel("late").ok());
  EXPECT_FALSE(client_side.ran_off_loop() || server_side.ran_off_loop());
}

TEST(SctpTransport, CloseFromInsideACallbackDoesNotDeadlock) {
  SctpPair pair;
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "vad", Negotiated(9));
  auto s = Create(pair.server, "vad", Negotiated(9));
  std::atomic<bool> closed_inside{false};
  // The handler lives in a channel that the transport's map holds. A shared pointer here would
  // form a cycle and keep the transport alive for ever.
  std::weak_ptr<SctpTransport> server = pair.server.transport;
  s->OnMessage([&, server](const DataChannelMessage&) {
    auto t = server.lock();
    t->Close();
    // The state is read right after Close, inside the same callback, so Close must have changed it
    // before returning and cannot have left that to a later loop task.
    closed_inside = t->state() == SctpState::kClosed;
  });
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen && s->ready_state() == DataChannelState::kOpen; }));
  ASSERT_FALSE(c->SendText("close please"));
  ASSERT_TRUE(WaitUntil([&] { return closed_inside.load(); }));
  // The abort sent from inside the callback must still reach the client.
  ASSERT_TRUE(WaitUntil([&] { return pair.client.transport->state() == SctpState::kClosed; }));
}

TEST(SctpTransport, SendsFromManyThreadsKeepEachThreadsOrderThroughAFullBuffer) {
  Recorder server_side;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  constexpr size_t kSize = 16000;
  // 64 KiB hold four messages of 16000 bytes, while the threads send 600, about 9.6 MB. Sending is
  // therefore sure to run into a full buffer and has to resume from the writable callback.
  SctpPair pair([](auto& client, auto&) { client.buffer_size = 64 * 1024; });
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "rtpdchFromAnswerer", Negotiated(11));
  auto s = Create(pair.server, "rtpdchFromAnswerer", Negotiated(11));
  server_side.Attach(s, *pair.server.loop);
  std::atomic<int> low_calls{0};
  std::atomic<bool> low_off_loop{false};
  // The threshold is the size of one message, so the low callback is due when the backlog falls to
  // 16000 bytes or less.
  c->SetBufferedAmountLowThreshold(kSize);
  c->OnBufferedAmountLow([&] {
    ++low_calls;
    if (!pair.client.loop->IsCurrent()) low_off_loop = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string m = std::to_string(t) + ":" + std::to_string(i) + ":";
        // The prefix holds the thread and its message number, such as "2:17:", and the rest is
        // filled with x to a fixed size.
        m.resize(kSize, 'x');
        // The threads do not wait for room: a full buffer must make the transport queue the
        // message, not fail the call.
        EXPECT_FALSE(c->Send(Bytes(m)));
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == kThreads * kPerThread; }, 30s));
  // next[t] is the number expected next from thread t. Messages of different threads may mix
  // freely; only the order within one thread is checked.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : server_side.messages()) {
    ASSERT_EQ(m.data.size(), kSize);
    // stoi stops at the first character that is not a digit: "2:17:xxx" gives 2, and the part
    // after the first colon gives 17.
    int t = std::stoi(m.data);
    int i = std::stoi(m.data.substr(m.data.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << "thread " << t;
  }
  ASSERT_TRUE(WaitUntil([&] { return c->buffered_amount() == 0; }));
  EXPECT_GE(low_calls.load(), 1);
  EXPECT_FALSE(low_off_loop.load());
}

// A peer that sends DCEP we cannot accept: the link turns the client's binary
// messages on the given stream into PPID 50.
// Binary messages from the client go out as DCEP: a raw channel then writes
// whatever DCEP message a test wants.
void SendBinaryAsDcep(SctpPair& pair) {
  pair.client.link->SetFilter([](std::vector<uint8_t>& packet) {
    bool changed = false;
    for (const auto& chunk : DataChunks(packet)) {
      // Only non-empty binary messages are changed. Text keeps its PPID, and real DCEP messages
      // already carry the one written here.
      if (chunk.ppid != static_cast<uint32_t>(Ppid::kBinary)) continue;
      const uint32_t dcep = htonl(static_cast<uint32_t>(Ppid::kDcep));
      // The PPID is overwritten in place in network byte order, so the chunk keeps its length and
      // the offsets of later chunks stay valid.
      std::memcpy(packet.data() + chunk.ppid_offset, &dcep, 4);
      changed = true;
    }
    // Without a new checksum the receiver would drop the packet as damaged, and the DCEP code
    // would never see the message.
    if (changed) FixChecksum(packet);
    return true;
  });
}

TEST(SctpTransport, BadDcepIsRefusedAndTheAssociationWorksOn) {
  auto valid_open = EncodeDcepOpen({{}, 0, "speed", ""});
  auto bad_label = valid_open;
  // The message has 12 + 5 = 17 bytes, but a label of 60 would need 72.
  bad_label[9] = 60;  // label length past the end
  const struct {
    const char* name;
    uint16_t stream;
    std::vector<uint8_t> message;
  } cases[] = {
      {"truncated open", 2, std::vector<uint8_t>(valid_open.begin(), valid_open.begin() + 6)},
      {"bad label length", 2, bad_label},
      {"unknown message type", 2, {0x07, 0, 0}},
      {"ack without open", 2, {kDcepMessageAck}},
      {"open on a stream in use", 4, valid_open},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case, so that a refusal count of 1 belongs to this case alone.
    SctpPair pair;
    SendBinaryAsDcep(pair);
    Recorder server_side;
    ASSERT_TRUE(pair.Connect());
    // Stream 4 is taken at the server only for the last case. In the others it shows that a
    // refusal on stream 2 leaves an unrelated channel open.
    auto in_use_at_server = Create(pair.server, "in use", Negotiated(4));
    // Negotiated at the client alone: no OPEN goes out for it, so the first DCEP message the
    // server sees on the stream is the one under test.
    auto attacker = Create(pair.client, "raw", Negotiated(c.stream));
    ASSERT_TRUE(WaitUntil([&] { return attacker->ready_state() == DataChannelState::kOpen; }));
    ASSERT_FALSE(attacker->Send(c.message));
    ASSERT_TRUE(WaitUntil([&] { return pair.server.transport->stats().dcep_refused == 1; }));
    // A refused message must not reach on_data_channel.
    EXPECT_TRUE(pair.server.channels().empty());
    EXPECT_EQ(in_use_at_server->ready_state(), DataChannelState::kOpen);

    // Text is left alone by the link, so a fresh channel still works.
    auto good = Create(pair.client, "speed");
    ASSERT_TRUE(WaitUntil([&] { return pair.server.channels().size() == 1; }));
    ASSERT_FALSE(good->SendText("fine"));
    ASSERT_TRUE(WaitUntil([&] { return pair.server.incoming.message_count() == 1; }));
    EXPECT_EQ(pair.server.transport->state(), SctpState::kConnected);
  }
}

// Some peers (aiortc) pick in-band streams by ICE role, so an OPEN on our own
// parity is taken as long as the stream is free, and our next picks skip it.
TEST(SctpTransport, DcepOpenOnOurOwnParityIsAcceptedAndSkipped) {
  SctpPair pair;
  SendBinaryAsDcep(pair);
  ASSERT_TRUE(pair.Connect());
  // The server (odd streams) gets an OPEN on stream 3 from the client.
  auto raw = Create(pair.client, "raw", Negotiated(3));
  ASSERT_TRUE(WaitUntil([&] { return raw->ready_state() == DataChannelState::kOpen; }));
  // The OPEN is sent as a binary message on the raw channel and turned into DCEP on the link. To
  // the server it looks like a peer opening stream 3.
  ASSERT_FALSE(raw->Send(EncodeDcepOpen({{}, 0, "from-peer", ""})));
  ASSERT_TRUE(WaitUntil([&] { return pair.server.channels().size() == 1; }));
  auto taken = pair.server.channels().front();
  EXPECT_EQ(taken->id(), 3);
  EXPECT_EQ(taken->label(), "from-peer");
  EXPECT_EQ(pair.server.transport->stats().dcep_refused, 0u);
  ASSERT_TRUE(WaitUntil([&] { return taken->ready_state() == DataChannelState::kOpen; }));

  auto first = Create(pair.server, "ours-1");
  auto second = Create(pair.server, "ours-2");
  ASSERT_TRUE(first && second);
  // The server counts up through odd streams: 1 is free, 3 now belongs to the peer's channel, so
  // the second pick goes on to 5.
  EXPECT_EQ(first->id(), 1);
  EXPECT_EQ(second->id(), 5) << "stream 3 is the peer's";
  // A second OPEN on the taken stream is refused and leaves the channel open.
  ASSERT_FALSE(raw->Send(EncodeDcepOpen({{}, 0, "again", ""})));
  // The count was 0 before, so this refusal comes from the repeated OPEN.
  ASSERT_TRUE(WaitUntil([&] { return pair.server.transport->stats().dcep_refused == 1; }));
  EXPECT_EQ(taken->ready_state(), DataChannelState::kOpen);
}

TEST(SctpTransport, GarbagePacketsAreDroppedAndTheAssociationWorksOn) {
  Recorder server_side;
  SctpPair pair;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> seen;
  // Set before Connect, so the recorded packets include the client's part of the handshake as well
  // as its data.
  pair.client.link->SetFilter([&](std::vector<uint8_t>& packet) {
    std::lock_guard lock(mu);
    seen.push_back(packet);
    return true;
  });
  ASSERT_TRUE(pair.Connect());
  auto c = Create(pair.client, "stats", Negotiated(6));
  auto s = Create(pair.server, "stats", Negotiated(6));
  server_side.Attach(s, *pair.server.loop);
  ASSERT_TRUE(WaitUntil([&] { return c->ready_state() == DataChannelState::kOpen; }));

  // Random bytes, and real packets cut short or with a flipped bit.
  std::mt19937 random(11);
  // Three sizes below the 12-byte common header: nothing, one byte, and 11 bytes, one short of it.
  std::vector<std::vector<uint8_t>> garbage = {{}, {0}, std::vector<uint8_t>(11, 0xff)};
  for (int i = 0; i < 100; ++i) {
    std::vector<uint8_t> p(random() % 1500);
    for (auto& b : p) b = static_cast<uint8_t>(random());
    garbage.push_back(std::move(p));
  }
  {
    // The client may still be sending, and its link adds to this list, so the list is locked while
    // it is read.
    std::lock_guard lock(mu);
    for (const auto& real : seen) {
      // Each real packet is used twice: cut to its first half, and in full with one bit changed,
      // so that its checksum no longer matches.
      garbage.emplace_back(real.begin(), real.begin() + static_cast<long>(real.size() / 2));
      auto flipped = real;
      flipped[random() % flipped.size()] ^= 0x10;
      garbage.push_back(std::move(flipped));
    }
  }
  // HandleIncoming may run only on the server's loop. RunOn waits, so the garbage has gone in
  // before the next message is sent.
  RunOn(*pair.server.loop, [&] {
    for (const auto& p : garbage) pair.server.transport->HandleIncoming(p);
  });
  // A message that still arrives shows that the association survived; the state alone would not
  // prove that data flows.
  ASSERT_FALSE(c->SendText("still fine"));
  ASSERT_TRUE(WaitUntil([&] { return server_side.message_count() == 1; }));
  EXPECT_EQ(pair.server.transport->state(), SctpState::kConnected);
}

}  // namespace
}  // namespace sctp
