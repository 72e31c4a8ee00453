// The session bus connection the desktop services open: a bus that takes the
// connection and never answers is no bus, within the bound, instead of
// holding the first call for the library's own handshake timeout.

#include "platform/linux/device_reservation_linux.hpp"
#include "platform/linux/user_bus_linux.hpp"
#include "tests/support/silent_socket.hpp"
#include "tests/x11/session_bus.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::linux_desktop::openUserBus;

TEST(UserBus, ABusThatNeverAnswersIsNoBus) {
  testing::SilentSocket daemon("bus");
  ASSERT_FALSE(daemon.path().empty());
  testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + daemon.path());
  EXPECT_EQ(openUserBus(300ms), nullptr);
  // The exclusive-audio job's reservation: it goes on as without a bus.
  platform::linux_audio::DeviceReservation reservation;
  EXPECT_EQ(reservation.take(0), platform::linux_audio::ReservationResult::noBus);
}

TEST(UserBus, ABusThatAnswersIsReadyForCalls) {
  testing::SessionBus bus;
  ASSERT_TRUE(bus.running()) << bus.problem();
  sd_bus* connection = openUserBus(2s);
  ASSERT_NE(connection, nullptr);
  EXPECT_GT(sd_bus_is_ready(connection), 0);
  sd_bus_close_unref(connection);
}

}  // namespace
}  // namespace corvane
