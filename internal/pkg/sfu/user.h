#pragma once

// A participant session hosted on this SFU (User, owning its media session)
// and a cascade link to a publisher on another SFU (RemoteUser, owning its
// Offerer).

#include <memory>
#include <string>

#include "configs/config.h"
#include "internal/pkg/sfu/media_session.h"
#include "logger/logger.h"
#include "pkg/base/result.h"
#include "signalling/signalling.pb.h"

namespace sfu {

class User {
 public:
  User(std::string userID, std::string sessionID, std::shared_ptr<MediaSession> lumo)
      : userID_(std::move(userID)), sessionID_(std::move(sessionID)), Lumo(std::move(lumo)) {}

  const std::string& UserID() const { return userID_; }
  const std::string& SessionID() const { return sessionID_; }

  void SetVideoQuality(VideoQuality q) { Lumo->SetVideoQuality(q); }
  void SetContentQuality(VideoQuality q) { Lumo->SetContentQuality(q); }
  void SetLiveSpeed() { Lumo->SetLiveSpeed(); }
  base::Error SetInputClientVideoQuality(InputClientVideoQuality q, uint32_t width, uint32_t height) {
    return Lumo->SetInputClientVideoQuality(q, width, height);
  }
  void UpdateTilesLayers() { Lumo->UpdateTilesLayers(); }

 private:
  const std::string userID_;
  const std::string sessionID_;

 public:
  const std::shared_ptr<MediaSession> Lumo;
};

class RemoteUser {
 public:
  RemoteUser(std::string sessionID, std::shared_ptr<Offerer> offerer)
      : sessionID_(std::move(sessionID)), offerer_(std::move(offerer)) {}
  const std::string& SessionID() const { return sessionID_; }
  const std::shared_ptr<Offerer>& GetOfferer() const { return offerer_; }

 private:
  const std::string sessionID_;
  const std::shared_ptr<Offerer> offerer_;
};

// The platform entry for a client: in list order, names compared without
// regard to case, an entry named like the client's platform wins at once;
// otherwise the last "default" entry. Fails when neither exists.
base::Result<std::shared_ptr<const configs::Platform>> ChoosePlatform(const configs::Config& config,
                                                                      signalling::ClientName clientName);

}  // namespace sfu
