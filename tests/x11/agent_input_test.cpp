// Remote input through the agent binary on a real X server: pointer
// positions mapped onto the streamed monitor, buttons, keys and the wheel as
// a test window receives them.

#include "tests/x11/agent_session.hpp"
#include "tests/x11/test_window.hpp"
#include "tests/x11/xvfb.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb_keysyms.h>

#include <thread>

namespace corvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class AgentInputOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.running());
    window_ = client_.createWindow(100, 100, 400, 300, 0x808080);
    client_.focus(window_);
    agent_.send({{"type", "start"}, {"control", true}, {"audio", false}});
    auto monitors = agent_.next("monitors");
    ASSERT_TRUE(monitors);
    for (std::size_t i = 0; i < (*monitors)["monitors"].size(); ++i) {
      if ((*monitors)["monitors"][i]["width"] == 1920) wide_ = static_cast<int>(i);
    }
    ASSERT_TRUE(agent_.next("frame"));
    if (wide_ != 0) select(wide_, 1600);
  }

  void select(int index, int expectedWidth) {
    agent_.send({{"type", "monitor"}, {"index", index}});
    for (int i = 0; i < 20; ++i) {
      auto frame = agent_.next("frame");
      ASSERT_TRUE(frame);
      if (testing::decodeFrame(*frame)->width == expectedWidth) return;
    }
    FAIL() << "no frame of the other monitor";
  }

  void pointer(const std::string& action, double x, double y, int button = 0) {
    agent_.send({{"type", "pointer"}, {"action", action}, {"x", x}, {"y", y}, {"button", button}});
  }

  // Where the server has the pointer once it reached `want` (or after 2 s).
  std::pair<int, int> pointerAt(std::pair<int, int> want) {
    std::pair<int, int> last{-1, -1};
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline && last != want) {
      auto& conn = client_.conn();
      platform::x11::Reply<xcb_query_pointer_reply_t> reply(
          xcb_query_pointer_reply(conn.get(), xcb_query_pointer(conn.get(), conn.root()), nullptr));
      if (reply) last = {reply->root_x, reply->root_y};
      std::this_thread::sleep_for(2ms);
    }
    return last;
  }

  template <typename T>
  std::unique_ptr<T, platform::x11::FreeDeleter> next(std::uint8_t type) {
    auto e = client_.waitFor([&](const xcb_generic_event_t& ev) { return (ev.response_type & 0x7f) == type; });
    return std::unique_ptr<T, platform::x11::FreeDeleter>(reinterpret_cast<T*>(e.release()));
  }

  testing::Xvfb xvfb_{3200, 1200, testing::twoMonitors()};
  testing::TestClient client_;
  testing::AgentSession agent_;
  std::uint32_t window_ = 0;
  int wide_ = 0;
};

TEST_F(AgentInputOnX11, PointerPositionsLandOnTheMappedRootPointOfTheStreamedMonitor) {
  pointer("move", 0, 0);
  EXPECT_EQ(pointerAt({0, 0}), (std::pair{0, 0}));
  pointer("move", 1, 1);
  EXPECT_EQ(pointerAt({1919, 1079}), (std::pair{1919, 1079}));
  pointer("move", 0.5, 0.25);  // 959.5 rounds to 960, 269.5 to 270
  EXPECT_EQ(pointerAt({960, 270}), (std::pair{960, 270}));

  select(1 - wide_, 1280);
  pointer("move", 0, 0);
  EXPECT_EQ(pointerAt({1920, 0}), (std::pair{1920, 0}));
  pointer("move", 1, 1);
  EXPECT_EQ(pointerAt({1920 + 1279, 1023}), (std::pair{1920 + 1279, 1023}));
}

TEST_F(AgentInputOnX11, ButtonsArriveAsXButtonsOneToThreeWhereTheyWerePressed) {
  const double x = 300.0 / 1919, y = 200.0 / 1079;
  for (auto [button, xButton] : {std::pair{0, 1}, {1, 2}, {2, 3}}) {
    pointer("down", x, y, button);
    auto press = next<xcb_button_press_event_t>(XCB_BUTTON_PRESS);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->detail, xButton);
    EXPECT_EQ(press->event_x, 200);
    EXPECT_EQ(press->event_y, 100);
    pointer("up", x, y, button);
    auto release = next<xcb_button_release_event_t>(XCB_BUTTON_RELEASE);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->detail, xButton);
  }
}

TEST_F(AgentInputOnX11, KeysArriveAsTheKeysymsOfTheirNamesWithHeldModifiers) {
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(client_.conn().get());
  for (auto [code, keysym] : {std::pair<std::string, xcb_keysym_t>{"KeyA", 'a'}, {"Digit7", '7'},
                              {"Enter", 0xff0d}, {"ArrowDown", 0xff54}, {"F5", 0xffc2}}) {
    agent_.send({{"type", "key"}, {"code", code}, {"action", "down"}});
    auto press = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
    ASSERT_TRUE(press) << code;
    EXPECT_EQ(xcb_key_symbols_get_keysym(symbols, press->detail, 0), keysym) << code;
    agent_.send({{"type", "key"}, {"code", code}, {"action", "up"}});
    ASSERT_TRUE(next<xcb_key_release_event_t>(XCB_KEY_RELEASE)) << code;
  }
  xcb_key_symbols_free(symbols);

  agent_.send({{"type", "key"}, {"code", "ShiftLeft"}, {"action", "down"}});
  ASSERT_TRUE(next<xcb_key_press_event_t>(XCB_KEY_PRESS));
  agent_.send({{"type", "key"}, {"code", "KeyB"}, {"action", "down"}});
  auto shifted = next<xcb_key_press_event_t>(XCB_KEY_PRESS);
  ASSERT_TRUE(shifted);
  EXPECT_NE(shifted->state & XCB_MOD_MASK_SHIFT, 0);
}

TEST_F(AgentInputOnX11, WheelDeltasArriveAsClicksOfButtonFiveDownAndFourUp) {
  pointer("move", 300.0 / 1919, 200.0 / 1079);
  auto clicks = [&](int delta) {
    agent_.send({{"type", "wheel"}, {"delta", delta}});
    std::vector<int> seen;
    while (auto e = client_.waitFor(
               [](const xcb_generic_event_t& ev) { return (ev.response_type & 0x7f) == XCB_BUTTON_PRESS; },
               300ms)) {
      seen.push_back(reinterpret_cast<xcb_button_press_event_t*>(e.get())->detail);
    }
    return seen;
  };
  // A positive "delta" scrolls the page down, as in the browser.
  EXPECT_EQ(clicks(100), (std::vector<int>{5}));
  EXPECT_EQ(clicks(-200), (std::vector<int>{4, 4}));
}

}  // namespace
}  // namespace corvane
