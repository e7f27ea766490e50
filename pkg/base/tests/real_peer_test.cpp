/*
 * Runs REAL_PEER_MISSING under several values of CI and checks whether it skips, fails or is
 * passed by. ScopedCi sets the variable, RunBody diverts the body's results into an array, and the
 * test inspects that array afterwards. Without the diversion, the failure provoked here would
 * count against the test itself.
 */
#include "pkg/base/testing/real_peer.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace base::testing {
namespace {

// Sets CI for one scope and puts back what the run had.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    // Copied, since the pointer from getenv may not survive the setenv below.
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value) {
      ::setenv("CI", value, 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (old_) {
      ::setenv("CI", old_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }

 private:
  std::optional<std::string> old_;
};

bool reachedAfter = false;

// A void function of its own: the macro leaves by a return, which must end this body and not the
// test that inspects it.
void TestWithoutItsPeer(bool missing) {
  reachedAfter = false;
  if (missing) REAL_PEER_MISSING("probe-tool not installed");
  reachedAfter = true;
}

// Runs a test body that lacks its peer, with what it reports kept in
// `results` instead of reported for this test.
void RunBody(bool missing, ::testing::TestPartResultArray& results) {
  ::testing::ScopedFakeTestPartResultReporter reporter(
      ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
  TestWithoutItsPeer(missing);
}

TEST(RealPeerMissing, FailsUnderCiAndSkipsOutside) {
  using Type = ::testing::TestPartResult::Type;
  struct Case {
    const char* ci;  // nullptr: not set
    Type want;
  };
  // "true" in any case and "1" count as CI; a variable set to an empty string still skips.
  const Case cases[] = {
      {nullptr, Type::kSkip},        {"", Type::kSkip},
      {"false", Type::kSkip},        {"0", Type::kSkip},
      {"true", Type::kFatalFailure}, {"TRUE", Type::kFatalFailure},
      {"1", Type::kFatalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ci ? c.ci : "(CI not set)");
    ScopedCi ci(c.ci);
    ::testing::TestPartResultArray results;
    RunBody(true, results);
    // Under CI the failure returns before the skip, so one result is left either way.
    ASSERT_EQ(results.size(), 1);
    const auto& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.type(), c.want);
    EXPECT_NE(std::string(r.message()).find("probe-tool not installed"), std::string::npos) << r.message();
    EXPECT_NE(std::string(r.message()).find("scripts/bootstrap --test"), std::string::npos) << r.message();
    EXPECT_FALSE(reachedAfter) << "the test went on after the missing peer";
  }
}

TEST(RealPeerMissing, PeerPresentGoesOn) {
  ScopedCi ci("true");
  ::testing::TestPartResultArray results;
  RunBody(false, results);
  EXPECT_EQ(results.size(), 0);
  EXPECT_TRUE(reachedAfter);
}

}  // namespace
}  // namespace base::testing
