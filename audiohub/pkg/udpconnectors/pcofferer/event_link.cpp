/*
 * Packs the media loop, port pool and peer-connection factory into one bundle and passes it to the
 * audio-hub client builder.
 */
#include "audiohub/pkg/udpconnectors/pcofferer/event_link.h"

namespace udpconnectors {

base::Result<std::unique_ptr<audiohubclient::AudioHubClient>> NewEventAudioHubClient(
    const std::string& hubID, const configs::Config& config, const logger::Logger& logger,
    const std::string& eventID, const std::string& sfuID, int hubPort, const std::string& hubIP,
    const EventLinkEnv& env, const std::string& sfuSelfIP) {
  // Checked whatever the mode, because the factory below takes the loop by reference.
  if (env.loop == nullptr) return base::Error::New("no media loop for the audiohub link");
  audiohubclient::Deps deps;
  deps.portGetter = env.portGetter;
  deps.scheduler = env.loop;
  deps.loop = env.loop;
  deps.pcFactoryOwner = std::make_shared<PCOffererFactory>(*env.loop, env.pcOptions);
  // This raw pointer stays valid through the move because pcFactoryOwner keeps the factory on the
  // heap.
  deps.pcFactory = deps.pcFactoryOwner.get();
  return audiohubclient::NewAudioHubClient(hubID, config, logger, eventID, sfuID, hubPort, hubIP, std::move(deps),
                                           sfuSelfIP);
}

}  // namespace udpconnectors
