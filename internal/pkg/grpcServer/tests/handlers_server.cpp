// The real control server with the real handlers and registry, over stand-in
// media sessions and audio-hub links, for the grpcio client test.
//
//   handlers_server [--timeout-ms N] [--max-ping-ms N]
//
// Prints "PORT <n>" once it listens and serves until its standard input
// closes. Session IDs steer the stand-in sessions: "slow..." takes 3 timeouts
// to build, "broken..." fails every operation with "session broken", and
// "nobuild..." cannot be built ("cannot build session").

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "internal/pkg/grpcServer/handlers.h"
#include "internal/pkg/grpcServer/server.h"
#include "internal/pkg/metrics/metrics.h"
#include "internal/pkg/sfu/blocking_runner.h"
#include "internal/pkg/sfu/tests/fakes.h"
#include "loop/media_loop.h"

int main(int argc, char** argv) {
  int timeoutMs = 300;
  int maxPingMs = 60000;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--timeout-ms") timeoutMs = std::stoi(argv[++i]);
    if (a == "--max-ping-ms") maxPingMs = std::stoi(argv[++i]);
  }
  metrics::RegisterMetrics();
  auto cfg = sfu::testing::Fixture::DefaultConfig();
  cfg->grpc.host = "127.0.0.1";
  cfg->grpc.port = 0;
  cfg->grpc.maxConcurrentStreams = 1000;
  cfg->grpc.defaultServerTimeout = std::chrono::milliseconds(timeoutMs);
  cfg->lumo.maxPingTime = std::chrono::milliseconds(maxPingMs);
  cfg->audiohub.pingTime = std::chrono::seconds(1);

  auto log = logger::Logger::ForTest(std::cerr, logger::Level::Debug, "console");
  loop::MediaLoop timers("events");
  base::WorkerPool pool(4, 1024);

  sfu::EventDeps deps;
  deps.config = cfg;
  deps.mkClient = std::make_shared<sfu::testing::FakeMediaController>();
  deps.scheduler = &timers;
  deps.blocking = sfu::PoolRunner(pool, log);
  deps.newHubLink = [](const sfu::HubLinkParams& p,
                       const logger::Logger&) -> base::Result<std::unique_ptr<sfu::HubLink>> {
    if (p.hubPort == 1) return base::Error::New("audio hub unreachable");
    auto h = std::make_unique<sfu::testing::FakeHub>();
    h->id = p.hubID;
    return std::unique_ptr<sfu::HubLink>(std::move(h));
  };
  deps.newSession = [timeoutMs](const sfu::ReceiveOfferRequest& req,
                                const sfu::SessionDeps&) -> base::Result<sfu::NewSession> {
    const std::string& id = req.sessionid();
    if (id.rfind("nobuild", 0) == 0) return base::Error::New("cannot build session");
    if (id.rfind("slow", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3 * timeoutMs));
    auto s = std::make_shared<sfu::testing::FakeSession>(id);
    if (id.rfind("broken", 0) == 0) s->fail = base::Error::New("session broken");
    s->stats.audioIncoming = {"opus", 12, 2.5, 3, 32000};
    s->stats.videoOutgoing = {"VP8", 40, 7.4, 1, 900000};
    sfu::NewSession n;
    n.session = s;
    n.answer.set_sdp("answer:" + id);
    *n.answer.mutable_addedtransceivers() = req.transceivers();
    return n;
  };
  auto registry = std::make_shared<sfu::SFU>(log, deps);
  auto handlers = std::make_shared<grpcserver::Handlers>(log, cfg, registry);
  auto server = grpcserver::NewServer(log, cfg, handlers);
  auto port = server->Listen();
  if (!port.ok()) {
    std::cerr << port.error().message() << "\n";
    return 1;
  }
  std::cout << "PORT " << *port << std::endl;
  std::thread serve([&] { (void)server->Serve(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  serve.join();
  registry->StopAll();
  return 0;
}
