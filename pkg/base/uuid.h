#pragma once

#include <string>

namespace base {

// NewUUID returns a random (version 4) UUID in its lower-case 36-character form.
std::string NewUUID();

}  // namespace base
