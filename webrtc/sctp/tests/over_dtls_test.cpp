/*
 * Runs two SCTP transports over a real DTLS handshake inside one process, each side on its own
 * loop thread. A datagram from one DTLS transport is posted to the other side's loop; decrypted
 * data goes up into SCTP, and SCTP packets go down through the link. Both sides must be built
 * before either DTLS transport starts, because the callbacks reach into the peer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "webrtc/dtls/dtls_transport.h"
#include "webrtc/sctp/sctp_transport.h"
#include "webrtc/sctp/tests/sctp_pair.h"

namespace sctp {
namespace {

using ::testing::ElementsAre;
using testing::Bytes;
using testing::Recorder;
using testing::RunOn;
using testing::WaitUntil;

// One end of a real DTLS 1.2 connection with SCTP on top, as a peer connection
// wires them: SCTP starts when DTLS connects and rides its application data.
struct DtlsSide {
  std::unique_ptr<loop::MediaLoop> loop;
  std::unique_ptr<dtls::DtlsTransport> dtls;
  std::unique_ptr<DtlsTransportLink> link;
  std::shared_ptr<SctpTransport> sctp;
  Recorder incoming;
  std::vector<std::shared_ptr<DataChannel>> channels;  // opened by the peer, loop only
};

void Build(DtlsSide& self, DtlsSide& peer, dtls::Role role, const std::shared_ptr<const dtls::Certificate>& own,
           const std::shared_ptr<const dtls::Certificate>& peers) {
  // Construction happens on the side's own loop, the thread on which its callbacks will run. RunOn
  // waits, so the side is complete when Build returns.
  RunOn(*self.loop, [&] {
    dtls::DtlsTransport::Config config;
    config.role = role;
    config.certificate = own;
    // Each side is told the fingerprint of the other's certificate, which is why the two calls to
    // Build pass the certificates in opposite order.
    config.remote_fingerprint = peers->fingerprint();
    config.srtp_profiles.clear();
    dtls::DtlsTransport::Callbacks callbacks;
    callbacks.send = [&peer](std::span<const uint8_t> datagram) {
      // The datagram is copied because the task runs after this callback has returned. The null
      // check covers datagrams that arrive once the peer has been torn down.
      peer.loop->Post([&peer, d = std::vector<uint8_t>(datagram.begin(), datagram.end())] {
        if (peer.dtls) peer.dtls->HandleDatagram(d);
      });
    };
    callbacks.on_state = [&self](dtls::DtlsState state, const base::Error&) {
      if (state == dtls::DtlsState::kConnected) {
        // Start returns an error object that tests true on failure, so EXPECT_FALSE means it
        // succeeded.
        EXPECT_FALSE(self.sctp->Start());
      }
    };
    callbacks.on_data = [&self](std::span<const uint8_t> data) { self.sctp->HandleIncoming(data); };
    auto transport = dtls::NewDtlsTransport(*self.loop, config, std::move(callbacks));
    ASSERT_TRUE(transport.ok()) << transport.error().message();
    self.dtls = std::move(transport).value();
    self.link = std::make_unique<DtlsTransportLink>(*self.dtls);

    SctpTransport::Config sctp_config;
    sctp_config.role = role;
    SctpTransport::Callbacks sctp_callbacks;
    sctp_callbacks.on_data_channel = [&self](std::shared_ptr<DataChannel> channel) {
      self.incoming.Attach(channel, *self.loop);
      self.channels.push_back(std::move(channel));
    };
    auto sctp = NewSctpTransport(*self.loop, *self.link, sctp_config, std::move(sctp_callbacks));
    ASSERT_TRUE(sctp.ok()) << sctp.error().message();
    self.sctp = std::move(sctp).value();
  });
}

TEST(SctpOverDtls, ChannelsCarryMessagesOverARealHandshake) {
  auto client_cert = dtls::Certificate::Generate();
  auto server_cert = dtls::Certificate::Generate();
  ASSERT_TRUE(client_cert.ok() && server_cert.ok());
  Recorder client_side, server_side;
  DtlsSide client, server;
  client.loop = std::make_unique<loop::MediaLoop>("dtls-client");
  server.loop = std::make_unique<loop::MediaLoop>("dtls-server");
  Build(client, server, dtls::Role::kClient, *client_cert, *server_cert);
  Build(server, client, dtls::Role::kServer, *server_cert, *client_cert);

  // The channels are made before any handshake, so they wait in kConnecting until DTLS and then
  // SCTP are up. The negotiated pair needs the same id on both sides; the in-band one exists only
  // at the client until its OPEN arrives.
  DataChannelInit negotiated;
  negotiated.negotiated = true;
  negotiated.id = 1;
  auto c = *client.sctp->CreateDataChannel("media_messages", negotiated);
  auto s = *server.sctp->CreateDataChannel("media_messages", negotiated);
  auto in_band = *client.sctp->CreateDataChannel("video_quality");
  client_side.Attach(c, *client.loop);
  server_side.Attach(s, *server.loop);

  RunOn(*server.loop, [&] { EXPECT_FALSE(server.dtls->Start()); });
  RunOn(*client.loop, [&] { EXPECT_FALSE(client.dtls->Start()); });
  ASSERT_TRUE(WaitUntil([&] {
    return c->ready_state() == DataChannelState::kOpen && s->ready_state() == DataChannelState::kOpen &&
           server.incoming.opened().size() == 1;
  }));

  ASSERT_FALSE(c->SendText("hello over dtls"));
  // 60000 bytes stay under the default limit of 65536 but need at least 53 packets of 1150 bytes,
  // so this message also tests splitting and joining over DTLS.
  ASSERT_FALSE(s->Send(Bytes(std::string(60000, 'b'))));
  ASSERT_FALSE(in_band->SendText("{\"quality\":\"hd\"}"));
  ASSERT_TRUE(WaitUntil([&] {
    return server_side.message_count() == 1 && client_side.message_count() == 1 &&
           server.incoming.message_count() == 1;
  }));
  EXPECT_THAT(server_side.texts(), ElementsAre("hello over dtls"));
  EXPECT_EQ(client_side.messages()[0].data, std::string(60000, 'b'));
  EXPECT_FALSE(client_side.messages()[0].is_string);
  EXPECT_THAT(server.incoming.texts(), ElementsAre("{\"quality\":\"hd\"}"));
  EXPECT_EQ(client.sctp->stats().link_errors + server.sctp->stats().link_errors, 0u);

  // Teardown runs against the order of construction: SCTP uses the link, and the link uses DTLS.
  // One task does all three on the side's loop, so no posted datagram runs in between. Both sides
  // finish before either loop stops, since a closing side may still post to the other.
  for (DtlsSide* side : {&client, &server}) {
    RunOn(*side->loop, [side] {
      side->sctp.reset();
      side->link.reset();
      side->dtls.reset();
    });
  }
  client.loop->Stop();
  server.loop->Stop();
}

}  // namespace
}  // namespace sctp
