#pragma once

// Stages of the configuration load, separated so each can be tested on its own.

#include <string_view>

#include "configs/config.h"

namespace configs::internal {

// Decodes a YAML document onto cfg: present keys replace values, absent keys keep
// them, unknown keys are ignored and listed in cfg->unknownKeys. Errors carry the
// line and key of the value and the reader's text.
base::Error DecodeYAML(std::string_view text, Config* cfg);

// Overrides fields from the environment; all failures are reported together.
base::Error ApplyEnv(const EnvLookup& env, Config* cfg);

}  // namespace configs::internal
