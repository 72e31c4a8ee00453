#include "tests/x11/test_window.hpp"

#include <poll.h>
#include <xcb/xtest.h>

namespace corvane::testing {

TestClient::TestClient() = default;

std::uint32_t TestClient::createWindow(int x, int y, int width, int height, std::uint32_t rgb,
                                       bool overrideRedirect) {
  xcb_connection_t* c = conn_.get();
  const std::uint32_t id = xcb_generate_id(c);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
  const std::uint32_t values[] = {rgb, overrideRedirect ? 1u : 0u,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION |
                                      XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, conn_.root(), static_cast<std::int16_t>(x),
                    static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, mask,
                    values);
  xcb_map_window(c, id);
  sync();
  return id;
}

void TestClient::fill(std::uint32_t window, std::uint32_t rgb) {
  xcb_change_window_attributes(conn_.get(), window, XCB_CW_BACK_PIXEL, &rgb);
  xcb_clear_area(conn_.get(), 0, window, 0, 0, 0, 0);
  sync();
}

void TestClient::moveWindow(std::uint32_t window, int x, int y) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(conn_.get(), window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void TestClient::focus(std::uint32_t window) {
  xcb_set_input_focus(conn_.get(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  sync();
}

void TestClient::destroy(std::uint32_t window) {
  xcb_destroy_window(conn_.get(), window);
  sync();
}

void TestClient::sync() {
  platform::x11::Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr));
}

std::vector<std::uint32_t> TestClient::screenPixels(int x, int y, int width, int height) {
  auto image = conn_.reply<xcb_get_image_reply_t>(xcb_get_image(
      conn_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
      static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u));
  std::vector<std::uint32_t> pixels;
  const auto count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (!image || image->depth != 24 || static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < count * 4) {
    return pixels;
  }
  const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
  pixels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) pixels.push_back(data[i] & 0xffffff);
  return pixels;
}

void TestClient::click(int x, int y) {
  xcb_connection_t* c = conn_.get();
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, conn_.root(), static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

TestClient::Event TestClient::waitFor(const std::function<bool(const xcb_generic_event_t&)>& match,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_.get())) {
      Event event(raw);
      if (match(*event)) return event;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !conn_.ok()) return nullptr;
    pollfd p{conn_.fd(), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

}  // namespace corvane::testing
