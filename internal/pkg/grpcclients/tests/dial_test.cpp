/*
 * Checks dialling, channel arguments, status errors and TLS file handling without a live peer. The
 * pure parts are compared with tables of cases, the TLS cases write small files to the test
 * directory, and the last test builds a whole client against a port that refuses connections.
 */
#include "internal/pkg/grpcclients/dial.h"

#include <grpc/grpc.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/pkg/grpcclients/audio_hub_client.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/grpcclients/status_error.h"

namespace grpcclients {
namespace {

using namespace std::chrono_literals;

// The cases cover each way PlanDial can decide: a single address, one family over plaintext, host
// names, mixed families and TLS. The last uses two IPv4 literals that would share a channel if the
// flag were false.
TEST(PlanDial, TargetsByAddressKindAndTransport) {
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    bool tls;
    std::vector<std::string> targets;
    bool round_robin;
  };
  const Case cases[] = {
      {"one address is a plain target", {{"10.0.0.1", 9000}}, false, {"10.0.0.1:9000"}, false},
      {"ipv4 literals share one balanced channel",
       {{"10.0.0.1", 9000}, {"10.0.0.2", 9001}, {"10.0.0.3", 9002}},
       false,
       {"ipv4:10.0.0.1:9000,10.0.0.2:9001,10.0.0.3:9002"},
       true},
      {"ipv6 literals are bracketed",
       {{"::1", 9000}, {"fe80::2", 9001}},
       false,
       {"ipv6:[::1]:9000,[fe80::2]:9001"},
       true},
      {"host names get a channel each", {{"mc-a", 1}, {"mc-b", 2}}, false, {"mc-a:1", "mc-b:2"}, false},
      {"mixed families get a channel each", {{"10.0.0.1", 1}, {"::1", 2}}, false, {"10.0.0.1:1", "[::1]:2"}, false},
      {"tls keeps each authority", {{"10.0.0.1", 1}, {"10.0.0.2", 2}}, true, {"10.0.0.1:1", "10.0.0.2:2"}, false},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, which would otherwise show only the loop's line.
    SCOPED_TRACE(c.name);
    DialPlan plan = PlanDial(c.endpoints, c.tls);
    EXPECT_EQ(plan.targets, c.targets);
    EXPECT_EQ(plan.round_robin, c.round_robin);
  }
}

TEST(ChannelSet, RefusesAddressesThatCannotBeDialled) {
  // In order: no address at all, an empty host, port 0, which is below the range, and port 70000,
  // which is above 65535.
  const std::vector<std::vector<Endpoint>> bad = {{}, {{"", 1}}, {{"10.0.0.1", 0}}, {{"10.0.0.1", 70000}}};
  for (const auto& endpoints : bad) {
    auto set = ChannelSet::Dial(endpoints, grpc::InsecureChannelCredentials(), false, grpc::ChannelArguments());
    EXPECT_FALSE(set.ok()) << endpoints.size();
  }
}

TEST(KeepaliveArguments, CarryTheConfiguredValues) {
  // -1: the argument is not set (gRPC's default then caps pings without data).
  const struct {
    bool permit;
    int permit_arg;
    int max_pings_without_data;
  } cases[] = {{false, 0, -1}, {true, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permit);
    configs::KeepAliveConfig ka;
    ka.time = 20s;
    ka.timeout = 1500ms;
    ka.permitWithoutStream = c.permit;
    grpc::ChannelArguments args = KeepaliveArguments(ka);
    // The returned struct points into args, so args has to stay alive while the loop reads it.
    grpc_channel_args a = args.c_channel_args();
    std::map<std::string, int> got;
    for (size_t i = 0; i < a.num_args; ++i) {
      // Only integer arguments are collected; others, such as strings, keep their value in a
      // different union member.
      if (a.args[i].type == GRPC_ARG_INTEGER) got[a.args[i].key] = a.args[i].value.integer;
    }
    // 20 s becomes 20000, and the 1500 ms timeout passes through unchanged.
    EXPECT_EQ(got[GRPC_ARG_KEEPALIVE_TIME_MS], 20000);
    EXPECT_EQ(got[GRPC_ARG_KEEPALIVE_TIMEOUT_MS], 1500);
    EXPECT_EQ(got[GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS], c.permit_arg);
    // Uses find because got[] would insert a 0 for a missing key, and 0 is exactly the value
    // expected when pings without calls are permitted.
    auto it = got.find(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA);
    EXPECT_EQ(it == got.end() ? -1 : it->second, c.max_pings_without_data);
  }
}

TEST(StatusError, KeepsTheCodeAndThePlatformsText) {
  EXPECT_FALSE(StatusError(grpc::Status::OK));
  EXPECT_EQ(CodeOf(base::Error()), grpc::StatusCode::OK);
  base::Error err = StatusError(grpc::Status(grpc::StatusCode::NOT_FOUND, "event not exist"));
  EXPECT_EQ(err.message(), "rpc error: code = NotFound desc = event not exist");
  EXPECT_EQ(CodeOf(err), grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(err.Is(CodeError(grpc::StatusCode::NOT_FOUND)));
  EXPECT_FALSE(err.Is(CodeError(grpc::StatusCode::INTERNAL)));
  // Adding context around a call error must not hide its code, while an error that never came from
  // a call reads as UNKNOWN.
  EXPECT_EQ(CodeOf(base::Error::Wrap("ping audiohub", err)), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(CodeOf(base::Error::New("plain")), grpc::StatusCode::UNKNOWN);
}

struct TlsFixture : ::testing::Test {
  std::string dir = ::testing::TempDir();
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(TlsFixture, BadFilesFailTheConstruction) {
  const std::string junk = Write("junk.pem", "not a pem\n");
  struct Case {
    const char* name;
    std::string ca, cert, key;
  };
  // ClientCredentials loads the key pair before the CA file, so both cases fail on the client
  // certificate even though the CA file is junk as well.
  const Case cases[] = {
      {"unreadable client certificate", junk, "/nonexistent/cert.pem", junk},
      {"client certificate without PEM", junk, junk, junk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configs::GatewayTLS tls;
    tls.isEnabled = true;
    tls.caCertFile = c.ca;
    tls.clientCertFile = c.cert;
    tls.clientKeyFile = c.key;
    auto creds = ClientCredentials(&tls, logger::Logger());
    EXPECT_FALSE(creds.ok());
  }
  configs::GatewayTLS off;
  EXPECT_TRUE(ClientCredentials(&off, logger::Logger()).ok());
  // A null configuration means plaintext, so no file is read.
  EXPECT_TRUE(ClientCredentials(nullptr, logger::Logger()).ok());
}

TEST(NewMediaControllerGrpcClient, DoesNotWaitForAnUnreachablePeer) {
  configs::Config cfg;
  cfg.grpc.defaultClientTimeout = 200ms;
  // Port 1 on loopback refuses at once.
  cfg.mediacontrollerGateway.addresses = std::vector<configs::GatewayAddress>{{"127.0.0.1", 1}};
  // Succeeds although nothing listens, because a gRPC channel connects only once it is used or
  // asked to.
  auto client = NewMediaControllerGrpcClient(cfg);
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->Targets(), std::vector<std::string>{"127.0.0.1:1"});
  base::Error err = (*client)->UserMediaConnected("e", "u", "s");
  ASSERT_TRUE(err);
  const auto code = CodeOf(err);
  // Either code is right: UNAVAILABLE if the refusal is seen first, DEADLINE_EXCEEDED if the 200
  // ms run out before that.
  EXPECT_TRUE(code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED) << err.message();
  (*client)->Close();
  // After Close the call has to return an error and not use a null stub.
  EXPECT_TRUE((*client)->UserMediaConnected("e", "u", "s"));
  EXPECT_EQ((*client)->Client(), nullptr);

  // An empty list differs from absent addresses, but both end in the same refusal by Dial.
  cfg.mediacontrollerGateway.addresses = std::vector<configs::GatewayAddress>{};
  EXPECT_FALSE(NewMediaControllerGrpcClient(cfg).ok());
}

}  // namespace
}  // namespace grpcclients
