#include "tests/wayland/virtual_monitor.hpp"

#include <future>

namespace corvane::testing {

using namespace std::chrono_literals;

namespace {
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kSession = "org.gnome.Mutter.ScreenCast.Session";
}  // namespace

VirtualMonitor::VirtualMonitor() : bus_(platform::wayland::Bus::shared()) {
  if (!bus_) {
    problem_ = "no session bus";
    return;
  }
  auto paths = std::make_shared<std::pair<std::string, std::string>>();  // session, stream
  bus_->run(
      [paths](sd_bus* b) {
        sd_bus_message* reply = nullptr;
        const char* path = nullptr;
        if (sd_bus_call_method(b, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession", nullptr,
                               &reply, "a{sv}", 0) < 0 ||
            sd_bus_message_read(reply, "o", &path) < 0) {
          sd_bus_message_unref(reply);
          return;
        }
        paths->first = path;
        sd_bus_message_unref(reply);
        reply = nullptr;
        if (sd_bus_call_method(b, kScreenCast, paths->first.c_str(), kSession, "RecordVirtual", nullptr, &reply,
                               "a{sv}", 1, "cursor-mode", "u", 1u) >= 0 &&
            sd_bus_message_read(reply, "o", &path) >= 0) {
          paths->second = path;
        }
        sd_bus_message_unref(reply);
      },
      5s);
  session_ = paths->first;
  if (paths->second.empty()) {
    problem_ = "RecordVirtual failed";
    return;
  }
  auto node = std::make_shared<std::promise<std::uint32_t>>();
  auto once = std::make_shared<std::once_flag>();
  const auto watch = bus_->subscribe("type='signal',interface='org.gnome.Mutter.ScreenCast.Stream',"
                                     "member='PipeWireStreamAdded',path='" + paths->second + "'",
                                     [node, once](sd_bus_message* m) {
                                       std::uint32_t id = 0;
                                       sd_bus_message_read(m, "u", &id);
                                       std::call_once(*once, [&] { node->set_value(id); });
                                     });
  const std::string session = session_;
  bus_->run([session](sd_bus* b) { sd_bus_call_method(b, kScreenCast, session.c_str(), kSession, "Start", nullptr,
                                                      nullptr, ""); },
            5s);
  auto id = node->get_future();
  const bool added = id.wait_for(5s) == std::future_status::ready;
  bus_->unsubscribe(watch);
  if (!added) {
    problem_ = "no PipeWire stream for the virtual monitor";
    return;
  }
  consumer_ = platform::wayland::PipeWireReceiver::connect(id.get(), [](const platform::wayland::ReceivedFrame&) {},
                                                           [](const std::string&) {});
  if (!consumer_) problem_ = "the virtual monitor's stream could not be consumed";
}

VirtualMonitor::~VirtualMonitor() {
  consumer_.reset();
  if (!bus_ || session_.empty()) return;
  const std::string session = session_;
  bus_->run([session](sd_bus* b) { sd_bus_call_method(b, kScreenCast, session.c_str(), kSession, "Stop", nullptr,
                                                      nullptr, ""); },
            2s);
}

}  // namespace corvane::testing
