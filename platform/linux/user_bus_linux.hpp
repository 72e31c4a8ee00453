#pragma once
// A connection to the session bus of this login, ready for calls.

#include <systemd/sd-bus.h>

#include <chrono>

namespace corvane::platform::linux_desktop {

// Connects to the session bus (DBUS_SESSION_BUS_ADDRESS, or the user's
// runtime directory) and waits at most `bound` for it to finish the
// handshake, with `bound` also as the timeout of every call that names none
// of its own. Null without a bus, or with one that has not answered in time.
// A bus whose socket takes the connection and then says nothing (its daemon
// stopped or hung) would otherwise hold the first call on the connection
// until the library's own handshake timeout, which is tens of seconds, and
// a call's own timeout counts only after that.
sd_bus* openUserBus(std::chrono::milliseconds bound);

}  // namespace corvane::platform::linux_desktop
