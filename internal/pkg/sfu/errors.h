#pragma once

// Sentinel errors of the registry and of events, compared by identity.

#include "pkg/base/error.h"

namespace sfu {

const base::Error& ErrEventAlreadyExist();  // "event already exist"
const base::Error& ErrEventNotExist();      // "event not exist"
const base::Error& ErrUserAlreadyExist();   // "user already exist"
const base::Error& ErrUserNotFound();       // "user not found"

}  // namespace sfu
