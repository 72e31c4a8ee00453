// Trust on X: a working server with XTEST grants both; no server grants none.

#include "platform/permissions.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane {
namespace {

TEST(X11Permissions, AWorkingServerAllowsRecordingAndInput) {
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  auto permissions = platform::makeSystemPermissions();
  EXPECT_TRUE(permissions->screenRecordingAllowed());
  EXPECT_TRUE(permissions->accessibilityTrusted(false));
  EXPECT_TRUE(permissions->accessibilityTrusted(true));
}

TEST(X11Permissions, NoServerAllowsNothingAndAServerThatGoesAwayTakesItsTrustAlong) {
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.running());
  auto permissions = platform::makeSystemPermissions();
  ASSERT_TRUE(permissions->accessibilityTrusted(false));
  xvfb.kill();
  EXPECT_FALSE(permissions->screenRecordingAllowed());
  EXPECT_FALSE(permissions->accessibilityTrusted(false));

  setenv("DISPLAY", ":65000", 1);
  auto none = platform::makeSystemPermissions();
  EXPECT_FALSE(none->screenRecordingAllowed());
  EXPECT_FALSE(none->accessibilityTrusted(true));
}

}  // namespace
}  // namespace corvane
