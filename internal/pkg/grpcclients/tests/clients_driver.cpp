// Makes the clients' calls against fake peers for clients_test.py and prints
// one JSON object per call: {"call": name, "ok": bool, ...result or error}.
//
//   clients_driver [--mc HOST:PORT]... [--hub IP:PORT] [--tls CA CERT KEY]
//                  [--skip-verify] [--timeout-ms N] SCENARIO [COUNT]
//
// Scenarios: mc (the four media-controller calls), hub (the audio-hub calls),
// mc-repeat COUNT (UserMediaConnected COUNT times), hub-live, hub-adduser,
// new (construction only).

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/pkg/grpcclients/audio_hub_client.h"
#include "internal/pkg/grpcclients/media_controller_client.h"
#include "internal/pkg/grpcclients/status_error.h"
#include "proto/grpc_status.h"

namespace {

using nlohmann::ordered_json;

// dump() without an indent keeps the object on one line, and std::endl flushes it, so a reader of
// the pipe gets each result as soon as its call ends.
void Print(ordered_json line) { std::cout << line.dump() << std::endl; }

// A default result is JSON null and is left out of the line, so calls that return nothing print
// only call and ok. On an error the result is ignored and the code and text are printed instead.
void Report(const std::string& call, const base::Error& err, ordered_json result = {}) {
  ordered_json line = {{"call", call}, {"ok", !err}};
  if (err) {
    line["code"] = protoutil::StatusCodeName(grpcclients::CodeOf(err));
    line["error"] = err.message();
  } else if (!result.is_null()) {
    line["result"] = std::move(result);
  }
  Print(std::move(line));
}

// render runs only on success, since a failed result has no value to dereference.
template <typename T, typename F>
void ReportResult(const std::string& call, const base::Result<T>& r, F render) {
  if (!r.ok()) return Report(call, r.error());
  Report(call, {}, render(*r));
}

// Splits at the last colon, so an unbracketed IPv6 address works too: ::1:9000 gives host ::1 and
// port 9000. The part after the colon has to be a number, or std::stoll throws.
std::pair<std::string, int64_t> SplitHostPort(const std::string& s) {
  const size_t colon = s.rfind(':');
  return {s.substr(0, colon), std::stoll(s.substr(colon + 1))};
}

// A failed call is reported and the next one still runs, so this scenario prints four lines
// whatever the peer answers.
void MediaController(const grpcclients::MediaControllerGrpcClient& mc) {
  Report("UserMediaConnected", mc.UserMediaConnected("ev1", "user1", "sess1"));
  Report("RestartDeadAudiohub", mc.RestartDeadAudiohub("ev1", "hub1", "sfu1"));
  // The two calls of a cascade set-up share one deadline.
  const auto deadline = grpcclients::DeadlineAfter(mc.grpcTimeout());
  ReportResult("GetTechTurns", mc.GetTechTurns(deadline, "sfu1", "pub1", "ev1"), [](const auto& servers) {
    ordered_json list = ordered_json::array();
    for (const auto& s : servers)
      list.push_back({{"urls", s.urls}, {"username", s.username}, {"credential", s.credential}});
    return list;
  });
  sfu::ConnectToAnotherSFURequest req;
  req.set_eventid("ev1");
  req.set_sessionid("pub1");
  req.set_offererid("sfu1");
  req.set_sdpoffer("OFFER");
  sfu::Transceiver t;
  t.set_id("0");
  t.set_type(sfu::VideoHigh);
  (*req.mutable_transceivers())["0"] = t;
  // This call has only what GetTechTurns left of the deadline: with the default 5 seconds, a first
  // call of 2 seconds leaves 3.
  ReportResult("ConnectToAnotherSFU", mc.ConnectToAnotherSFU(deadline, req),
               [](const sfu::ConnectToAnotherSFUResponse& r) { return ordered_json(r.sdpanswer()); });
}

// Makes the calls in a fixed order with fixed arguments, so the fake hub can compare what it
// receives with known values.
void AudioHub(const grpcclients::AudioHubClient& hub) {
  ReportResult("SetEventLive", hub.SetEventLive("ev1"),
               [](const proto::SetEventLiveStateResp& r) { return ordered_json(r.audiohubid()); });
  Report("AddUser", hub.AddUser("spk1", "user1", "ev1", signalling::WEB, true, false, proto::G722, 1234));
  Report("DeleteUser", hub.DeleteUser("spk1", "ev1"));
  Report("ChangeMicState", hub.ChangeMicState("spk1", "ev1", true));
  Report("ChangeNoiseSuppressionState", hub.ChangeNoiseSuppressionState("spk1", "ev1", true));
  Report("AddTrack", hub.AddTrack("spk1", "ev1", 5678, false));
  ReportResult("GetVAD", hub.GetVAD("ev1"), [](const proto::GetActiveVoiceDetectResp& r) {
    return ordered_json{{"SpeakerID", r.speakerid()}, {"IsVoicePresented", r.isvoicepresented()}};
  });
  // This deadline is a fixed 5 seconds and does not follow --timeout-ms.
  ReportResult("ConnectSFUPC",
               hub.ConnectSFUPC(grpcclients::DeadlineAfter(std::chrono::seconds(5)), "ev1", "OFFER", "sfu1"),
               [](const std::string& answer) { return ordered_json(answer); });
  ReportResult("ConnectSFUDirect", hub.ConnectSFUDirect("ev1", "10.0.0.1:5000", "sfu1"),
               [](const std::string& addr) { return ordered_json(addr); });
  Report("StartEvent", hub.StartEvent("ev1"));
}

}  // namespace

int main(int argc, char** argv) {
  configs::Config cfg;
  // Stands unless --timeout-ms replaces it in the loop below.
  cfg.grpc.defaultClientTimeout = std::chrono::seconds(5);
  auto tls = std::make_shared<configs::GatewayTLS>();
  std::vector<configs::GatewayAddress> mc_addresses;
  std::string hub;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The bound check makes sure the option's value exists. An option at the end without its value
    // falls through to rest and is taken as a positional argument. Repeating --mc adds addresses
    // in the order given.
    if (a == "--mc" && i + 1 < argc) {
      auto [host, port] = SplitHostPort(argv[++i]);
      mc_addresses.push_back({host, port});
    } else if (a == "--hub" && i + 1 < argc) {
      hub = argv[++i];
    } else if (a == "--tls" && i + 3 < argc) {
      // Only --tls turns TLS on; --skip-verify alone leaves isEnabled as it was. The three paths
      // are read in the order CA, certificate, key.
      tls->isEnabled = true;
      tls->caCertFile = argv[++i];
      tls->clientCertFile = argv[++i];
      tls->clientKeyFile = argv[++i];
    } else if (a == "--skip-verify") {
      tls->skipTLSVerify = true;
    } else if (a == "--timeout-ms" && i + 1 < argc) {
      cfg.grpc.defaultClientTimeout = std::chrono::milliseconds(std::stoi(argv[++i]));
    } else {
      rest.push_back(a);
    }
  }
  // Set even when no --mc was given, in which case the factory reports the empty address list.
  cfg.mediacontrollerGateway.addresses = mc_addresses;
  cfg.mediacontrollerGateway.tls = tls;
  if (rest.empty()) {
    std::cerr << "no scenario\n";
    // Status 2 is for a missing scenario. A client that cannot be built or a call that fails still
    // ends with 0 and shows up in the JSON output.
    return 2;
  }
  const std::string scenario = rest[0];
  // Logs go to stderr so that stdout carries nothing but the JSON lines.
  auto log = logger::Logger::ForTest(std::cerr);

  // The prefix selects the hub client, so these scenarios need --hub and never build the
  // media-controller client.
  if (scenario.starts_with("hub")) {
    auto [ip, port] = SplitHostPort(hub);
    auto client = grpcclients::NewAudioHubClient(ip, "sfu1", port, cfg);
    if (!client.ok()) {
      Report("NewAudioHubClient", client.error());
      return 0;
    }
    if (scenario == "hub") {
      AudioHub(**client);
    } else if (scenario == "hub-live") {
      ReportResult("SetEventLive", (*client)->SetEventLive("ev1"),
                   [](const proto::SetEventLiveStateResp& r) { return ordered_json(r.audiohubid()); });
    } else if (scenario == "hub-adduser") {
      // Uses other enum values than the full hub run, and false for both flags, to show how those
      // are sent.
      Report("AddUser", (*client)->AddUser("spk1", "user1", "ev1", signalling::UNKNOWN, false, false, proto::OPUS, 1));
    }
    return 0;
  }

  auto client = grpcclients::NewMediaControllerGrpcClient(cfg, log);
  if (!client.ok()) {
    Report("NewMediaControllerGrpcClient", client.error());
    return 0;
  }
  if (scenario == "new") {
    // Prints the dialled targets, which shows the outcome of PlanDial without making a call.
    Report("NewMediaControllerGrpcClient", {}, ordered_json((*client)->Targets()));
  } else if (scenario == "mc") {
    MediaController(**client);
  } else if (scenario == "mc-repeat") {
    const int n = rest.size() > 1 ? std::stoi(rest[1]) : 1;
    // Each round asks the client for a new stub, so with several --mc addresses the peers can
    // count how the calls were spread. COUNT defaults to 1.
    for (int i = 0; i < n; ++i) Report("UserMediaConnected", (*client)->UserMediaConnected("ev1", "user1", "sess1"));
  }
  return 0;
}
