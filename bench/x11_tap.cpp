// The local input tap on a real X server (the display named by DISPLAY),
// local input made through the server's own keyboard device:
//   * hot-key latency: from a local Control + Shift + Escape key-down to the
//     agent binary's "Stopped locally" line, while it blocks input;
//   * the tap's cost on local input while nothing is blocked: a local key's
//     way to a window with the tap on, against the same without a tap, in
//     the same run, for an ordinary key (never held back) and for Escape
//     (held back, shown to the callback and replayed).
// Median and 99th percentile of each.

#include "agent/safety/tap_rules.hpp"
#include "platform/input_events.hpp"
#include "platform/x11/connection_x11.hpp"

#include "bench/agent_pipes.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using corvane::platform::x11::Connection;
using corvane::platform::x11::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint8_t kEscape = 9, kA = 38, kShiftL = 50, kControlL = 37;

// Key events of the server's own keyboard ("Xvfb keyboard"): XTEST posting
// an XInput device event on behalf of that device.
class LocalKeyboard {
 public:
  LocalKeyboard() {
    std::uint8_t first = 0;
    if (!conn_.ok() || !conn_.hasExtension(&xcb_test_id) || !conn_.hasExtension(&xcb_input_id, &first)) return;
    if (!conn_.reply<xcb_input_xi_query_version_reply_t>(xcb_input_xi_query_version(conn_.get(), 2, 2))) return;
    auto devices = conn_.reply<xcb_input_xi_query_device_reply_t>(
        xcb_input_xi_query_device(conn_.get(), XCB_INPUT_DEVICE_ALL));
    if (!devices) return;
    for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem > 0;
         xcb_input_xi_device_info_next(&it)) {
      std::string_view name(xcb_input_xi_device_info_name(it.data),
                            static_cast<std::size_t>(xcb_input_xi_device_info_name_length(it.data)));
      if (it.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && name.find("XTEST") == std::string_view::npos) {
        keyboard_ = static_cast<std::uint8_t>(it.data->deviceid);
        base_ = first;
        break;
      }
    }
  }
  bool usable() const { return keyboard_ != 0; }
  void key(std::uint8_t keycode, bool down) {
    static const xcb_protocol_request_t request = {
        .count = 2, .ext = &xcb_test_id, .opcode = XCB_TEST_FAKE_INPUT, .isvoid = 1};
    std::uint8_t body[36] = {};
    body[4] = static_cast<std::uint8_t>(base_ + (down ? 1 : 2));  // DeviceKeyPress, DeviceKeyRelease
    body[5] = keycode;
    body[35] = keyboard_;
    iovec parts[4];
    parts[2].iov_base = body;
    parts[2].iov_len = sizeof body;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    xcb_send_request(conn_.get(), 0, parts + 2, &request);
    xcb_flush(conn_.get());
  }

 private:
  Connection conn_;
  std::uint8_t base_ = 0;
  std::uint8_t keyboard_ = 0;
};

// A focused window that hears keys.
class KeyWindow {
 public:
  KeyWindow() {
    if (!conn_.ok()) return;
    window_ = xcb_generate_id(conn_.get());
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(conn_.get(), XCB_COPY_FROM_PARENT, window_, conn_.root(), 0, 0, conn_.screen()->width_in_pixels,
                      conn_.screen()->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_.get(), window_);
    xcb_set_input_focus(conn_.get(), XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
    conn_.reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(conn_.get()));
  }
  bool ok() { return conn_.ok() && window_ != 0; }
  // True when a press of `keycode` arrives within `timeout`.
  bool waitPress(std::uint8_t keycode, std::chrono::milliseconds timeout = 1s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
        const bool hit = (e->response_type & 0x7f) == XCB_KEY_PRESS &&
                         reinterpret_cast<xcb_key_press_event_t*>(e)->detail == keycode;
        std::free(e);
        if (hit) return true;
      }
      pollfd p{conn_.fd(), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return false;
  }

 private:
  Connection conn_;
  std::uint32_t window_ = 0;
};

void percentiles(benchmark::State& state, std::vector<double>& micros, const char* prefix = "") {
  if (micros.empty()) return state.SkipWithError("no sample");
  std::sort(micros.begin(), micros.end());
  state.counters[std::string(prefix) + "p50_us"] = micros[micros.size() / 2];
  state.counters[std::string(prefix) + "p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters["samples"] = static_cast<double>(micros.size());
}

// One local key press, down to the window's key event.
double localKeyMicros(LocalKeyboard& keyboard, KeyWindow& window, std::uint8_t keycode) {
  const auto sent = Clock::now();
  keyboard.key(keycode, true);
  const bool seen = window.waitPress(keycode);
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
  keyboard.key(keycode, false);
  return seen ? micros : -1;
}

// Runs `job` on the loop thread and waits for it.
template <typename Job>
void onLoop(asio::io_context& main, Job job) {
  std::promise<void> done;
  asio::post(main, [&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

// Local keys to a window with a tap on and with none, taking turns so that
// both see the same load.
void BM_LocalKeyWithAndWithoutTap(benchmark::State& state) {
  const std::uint8_t keycode = static_cast<std::uint8_t>(state.range(0));
  LocalKeyboard keyboard;
  KeyWindow window;
  if (!keyboard.usable() || !window.ok()) return state.SkipWithError("no X display with XTEST and XInput");

  asio::io_context main;
  auto work = asio::make_work_guard(main);
  std::thread loop([&] { main.run(); });
  auto events = corvane::platform::makeSystemInputEvents(main);
  std::unique_ptr<corvane::platform::EventTap> tap;
  std::unique_ptr<corvane::platform::RunLoopSource> source;
  auto install = [&] {
    tap = events->createEventTap(corvane::kEscapeTapMask, [](corvane::platform::EventType type,
                                                             const corvane::platform::InputEvent& e) {
      return corvane::decideTapEvent(type, e, false, 1) == corvane::TapDecision::Pass
                 ? corvane::platform::TapVerdict::Pass
                 : corvane::platform::TapVerdict::Swallow;
    });
    if (!tap) return;
    source = events->addToMainLoop(*tap);
    tap->enable(true);
  };
  auto remove = [&] {
    if (tap) {
      tap->enable(false);
      tap->invalidate();
    }
    source.reset();
    tap.reset();
  };

  std::vector<double> with, without;
  bool failed = false;
  for (auto _ : state) {
    for (int i = 0; i < 300 && !failed; ++i) {
      const double a = localKeyMicros(keyboard, window, keycode);
      onLoop(main, install);
      if (!tap) failed = true;
      // The tap's connection must be in place at the server first.
      std::this_thread::sleep_for(5ms);
      const double b = localKeyMicros(keyboard, window, keycode);
      onLoop(main, remove);
      std::this_thread::sleep_for(5ms);
      if (a >= 0) without.push_back(a);
      if (b >= 0) with.push_back(b);
    }
  }
  onLoop(main, [&] {
    remove();
    events.reset();
  });
  work.reset();
  loop.join();
  if (failed) return state.SkipWithError("no tap");

  percentiles(state, with, "tap_");
  std::sort(without.begin(), without.end());
  if (!without.empty()) {
    state.counters["none_p50_us"] = without[without.size() / 2];
    state.counters["none_p99_us"] = without[std::min(without.size() - 1, without.size() * 99 / 100)];
    state.counters["extra_p99_us"] = state.counters["tap_p99_us"] - state.counters["none_p99_us"];
  }
}
BENCHMARK(BM_LocalKeyWithAndWithoutTap)
    ->Arg(kA)
    ->Arg(kEscape)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The agent binary over pipes.
class Agent {
 public:
  Agent() {
    const corvane::bench::AgentPipes agent = corvane::bench::spawnAgent();
    pid_ = agent.pid;
    stdin_ = agent.stdinFd;
    stdout_ = agent.stdoutFd;
  }
  ~Agent() {
    send(R"({"type":"stop"})");
    close(stdin_);
    // Drain until the agent is gone, so it never blocks on a full pipe.
    char chunk[65536];
    while (::read(stdout_, chunk, sizeof chunk) > 0) {
    }
    close(stdout_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }
  void send(const std::string& line) {
    std::string bytes = line + "\n";
    if (write(stdin_, bytes.data(), bytes.size()) < 0) return;
  }
  // Reads lines until one contains `needle`; false after `timeout`.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      std::size_t at;
      while ((at = buffer_.find('\n')) != std::string::npos) {
        const bool hit = std::string_view(buffer_).substr(0, at).find(needle) != std::string_view::npos;
        buffer_.erase(0, at + 1);
        if (hit) return true;
      }
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
};

void BM_HotKeyToStoppedLocally(benchmark::State& state) {
  LocalKeyboard keyboard;
  if (!keyboard.usable()) return state.SkipWithError("no X display with XTEST and XInput");
  Agent agent;
  if (!agent.running()) return state.SkipWithError("agent did not start");
  agent.send(R"({"type":"start","control":true,"audio":false})");
  if (!agent.waitFor(R"("type":"frame")", 10s)) return state.SkipWithError("no stream");

  std::vector<double> micros;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      agent.send(R"({"type":"heartbeat"})");
      agent.send(R"({"type":"advanced","id":"b","action":"inputBlock","enabled":true})");
      if (!agent.waitFor(R"("ok":true)")) return state.SkipWithError("blocking refused");
      keyboard.key(kControlL, true);
      keyboard.key(kShiftL, true);
      const auto sent = Clock::now();
      keyboard.key(kEscape, true);
      const bool seen = agent.waitFor("Stopped locally", 2s);
      const double took = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
      keyboard.key(kEscape, false);
      keyboard.key(kShiftL, false);
      keyboard.key(kControlL, false);
      if (seen) micros.push_back(took);
    }
  }
  percentiles(state, micros);
}
BENCHMARK(BM_HotKeyToStoppedLocally)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
