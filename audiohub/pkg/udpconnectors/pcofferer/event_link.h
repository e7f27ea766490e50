#pragma once

// Building an event's audio-hub link from the configuration, in either mode:
// the event hands over the hub's control address and what the process
// provides (a media loop, the internal port pool), and gets the bound link.

#include <memory>
#include <string>

#include "audiohub/pkg/udpconnectors/pcofferer/pc_offerer.h"
#include "configs/config.h"
#include "internal/pkg/audiohubclient/audiohub_client.h"
#include "logger/logger.h"
#include "pkg/base/result.h"
#include "tools/pkg/portgetter/port_getter.h"
#include "loop/media_loop.h"

namespace udpconnectors {

// What the process gives an event's link. Both must outlive the link.
struct EventLinkEnv {
  // "pc": runs the connector's peer connection; "direct": reads the
  // connector's socket and runs its read retries. Required in both modes.
  loop::MediaLoop* loop = nullptr;
  // "direct": the process-wide pool over the internal UDP port range.
  portgetter::FreePortGetter* portGetter = nullptr;
  // "pc": adjusts the connector's settings (tests gather on 127.0.0.1 only).
  PCOffererOptions pcOptions;
};

// Builds the link of `eventID` and binds it to the hub at hubIP:hubPort, the
// connector chosen by `audiohub.connectMode`; every later re-link
// (`ReInitConnection`) makes its connector the same way. A failure stops what
// was built and returns the error alone.
base::Result<std::unique_ptr<audiohubclient::AudioHubClient>> NewEventAudioHubClient(
    const std::string& hubID, const configs::Config& config, const logger::Logger& logger,
    const std::string& eventID, const std::string& sfuID, int hubPort, const std::string& hubIP,
    const EventLinkEnv& env, const std::string& sfuSelfIP);

}  // namespace udpconnectors
