#include "tests/x11/local_input.hpp"

#include <sys/uio.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace corvane::testing {

namespace {
// XInput 1 device event numbers, added to the extension's first event.
constexpr std::uint8_t kDeviceValuator = 0;
constexpr std::uint8_t kDeviceKeyPress = 1;
constexpr std::uint8_t kDeviceKeyRelease = 2;
constexpr std::uint8_t kDeviceButtonPress = 3;
constexpr std::uint8_t kDeviceButtonRelease = 4;
constexpr std::uint8_t kDeviceMotionNotify = 5;
}  // namespace

LocalInput::LocalInput() {
  std::uint8_t first = 0;
  if (!conn_.ok() || !conn_.hasExtension(&xcb_test_id) || !conn_.hasExtension(&xcb_input_id, &first)) return;
  auto version = conn_.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn_.get(), 2, 2));
  if (!version) return;
  xiBase_ = first;
  auto devices = conn_.reply<xcb_input_xi_query_device_reply_t>(
      xcb_input_xi_query_device(conn_.get(), XCB_INPUT_DEVICE_ALL));
  if (!devices) return;
  for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
       xcb_input_xi_device_info_next(&it)) {
    std::string_view name(xcb_input_xi_device_info_name(it.data),
                          static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
    if (name.find("XTEST") != std::string_view::npos) continue;
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && keyboard_ == 0) {
      keyboard_ = static_cast<std::uint8_t>(it.data->deviceid);
    }
    if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && pointer_ == 0) {
      pointer_ = static_cast<std::uint8_t>(it.data->deviceid);
    }
  }
}

// One FakeInput request carrying `count` 32-byte events (a motion event is
// followed by its valuator event).
void LocalInput::send(const std::uint8_t* events, std::size_t count) {
  static const xcb_protocol_request_t request = {
      .count = 2, .ext = &xcb_test_id, .opcode = XCB_TEST_FAKE_INPUT, .isvoid = 1};
  std::vector<std::uint8_t> body(4 + 32 * count, 0);
  std::memcpy(body.data() + 4, events, 32 * count);
  iovec parts[4];
  parts[2].iov_base = body.data();
  parts[2].iov_len = body.size();
  parts[3].iov_base = nullptr;
  parts[3].iov_len = 0;
  xcb_send_request(conn_.get(), 0, parts + 2, &request);
  xcb_flush(conn_.get());
}

void LocalInput::key(std::uint8_t keycode, bool down) {
  std::uint8_t event[32] = {};
  event[0] = static_cast<std::uint8_t>(xiBase_ + (down ? kDeviceKeyPress : kDeviceKeyRelease));
  event[1] = keycode;
  event[31] = keyboard_;
  send(event, 1);
}

void LocalInput::button(std::uint8_t button, bool down) {
  std::uint8_t event[32] = {};
  event[0] = static_cast<std::uint8_t>(xiBase_ + (down ? kDeviceButtonPress : kDeviceButtonRelease));
  event[1] = button;
  event[31] = pointer_;
  send(event, 1);
}

void LocalInput::moveTo(int x, int y) {
  std::uint8_t events[64] = {};
  events[0] = static_cast<std::uint8_t>(xiBase_ + kDeviceMotionNotify);
  events[1] = 0;  // absolute
  events[31] = pointer_;
  // The valuator event: type, device, sequence (2), state (2), count,
  // first, values.
  std::uint8_t* v = events + 32;
  v[0] = static_cast<std::uint8_t>(xiBase_ + kDeviceValuator);
  v[1] = pointer_;
  v[6] = 2;
  v[7] = 0;
  const std::int32_t values[2] = {x, y};
  std::memcpy(v + 8, values, sizeof values);
  send(events, 2);
}

void LocalInput::sync() {
  conn_.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_.get()));
}

}  // namespace corvane::testing
