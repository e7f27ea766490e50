#pragma once

// What a test against a real outside peer or tool (s3rver, tshark, Chromium,
// aiortc, coturn, node) does when that peer is not there. On a developer
// machine without the tool the test is skipped; under CI (CI=true) it fails,
// so that a broken install step cannot pass for a green run of skipped tests.
// Header only, like run_command.h, so a test can use it without the counting
// allocator of this folder's library.

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace base::testing {

// True when the environment says this is a CI run: CI is "true" (in any
// case) or "1".
inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && (::strcasecmp(ci, "true") == 0 || std::string_view(ci) == "1");
}

// The message of the skip or failure: what is missing and how it gets there.
inline std::string MissingPeerText(std::string_view why) {
  std::string text(why);
  text += UnderCi() ? " - CI=true: a real peer of the tests must be installed (scripts/bootstrap --test)"
                    : " (scripts/bootstrap --test installs it; under CI=true this fails)";
  return text;
}

}  // namespace base::testing

// Ends the test (from its body or SetUp) because a real peer or tool is
// missing: skipped outside CI, failed under CI=true. `why` names the tool, as
// in "tshark not installed".
#define REAL_PEER_MISSING(why)                                                             \
  do {                                                                                     \
    if (::base::testing::UnderCi()) GTEST_FAIL() << ::base::testing::MissingPeerText(why); \
    GTEST_SKIP() << ::base::testing::MissingPeerText(why);                                 \
  } while (0)
