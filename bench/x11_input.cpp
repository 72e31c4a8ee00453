// Input latency on a real X server (the display named by DISPLAY): from
// writing a "pointer" line to the agent binary to the motion event a window
// receives from the server, and from a "key" down line to the key press,
// median and 99th percentile, and from a pointer "down" line at a new place
// to the button press there. A keypad digit costs round trips of its own
// (the lock state is read before Num Lock is locked around it).

#include "platform/x11/connection_x11.hpp"

#include "bench/agent_pipes.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using corvane::platform::x11::Connection;
using Clock = std::chrono::steady_clock;

class AgentProcess {
 public:
  AgentProcess() {
    // Another build's agent may be named, to compare two on one server.
    const char* other = std::getenv("CORVANE_BENCH_AGENT");
    const corvane::bench::AgentPipes agent =
        other && *other ? corvane::bench::spawnAgent(other) : corvane::bench::spawnAgent();
    pid_ = agent.pid;
    stdin_ = agent.stdinFd;
    stdout_ = agent.stdoutFd;
    reader_ = std::thread([this] { read(); });
  }
  ~AgentProcess() {
    send(R"({"type":"stop"})");
    close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    reader_.join();
    close(stdout_);
  }
  bool running() const { return pid_ > 0; }
  void send(const std::string& line) {
    std::string bytes = line + "\n";
    if (write(stdin_, bytes.data(), bytes.size()) < 0) return;
  }
  std::atomic<int> frames{0};

 private:
  // Drains the agent's output (frames must not block it) and counts frames.
  void read() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        if (buffer.compare(0, 16, R"({"type":"frame",)") == 0 || buffer.find(R"("type":"frame")") < end) {
          frames.fetch_add(1);
        }
        buffer.erase(0, end + 1);
      }
    }
  }
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
};

// A window over the whole screen that hears the events of `mask`.
void coverScreen(Connection& conn, std::uint32_t mask) {
  const std::uint32_t window = xcb_generate_id(conn.get());
  const std::uint32_t values[] = {1, mask};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 0, 0, conn.screen()->width_in_pixels,
                    conn.screen()->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn.get(), window);
  xcb_flush(conn.get());
}

// Starts a stream with control and waits for its first frame; why not, or null.
const char* startControl(AgentProcess& agent) {
  if (!agent.running()) return "agent did not start";
  agent.send(R"({"type":"start","control":true,"audio":false})");
  const auto ready = Clock::now() + std::chrono::seconds(10);
  while (agent.frames.load() == 0 && Clock::now() < ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return agent.frames.load() == 0 ? "no stream" : nullptr;
}

void BM_PointerLineToMotionEvent(benchmark::State& state) {
  Connection conn;
  if (!conn.ok()) return state.SkipWithError("no X display");
  // A window over the whole screen hears every move.
  coverScreen(conn, XCB_EVENT_MASK_POINTER_MOTION);
  AgentProcess agent;
  if (const char* why = startControl(agent)) return state.SkipWithError(why);

  const int width = conn.screen()->width_in_pixels;
  std::vector<double> micros;
  auto lastHeartbeat = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (Clock::now() - lastHeartbeat > std::chrono::seconds(1)) {
        agent.send(R"({"type":"heartbeat"})");
        lastHeartbeat = Clock::now();
      }
      const int target = 100 + (i * 37) % (std::min(width, 1900) - 200);
      const double x = static_cast<double>(target) / (std::min(width, 1920) - 1);
      const auto sent = Clock::now();
      agent.send(R"({"type":"pointer","action":"move","button":0,"y":0.5,"x":)" + std::to_string(x) + "}");
      bool seen = false;
      while (!seen && Clock::now() - sent < std::chrono::seconds(1)) {
        pollfd p{conn.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
          if ((e->response_type & 0x7f) == XCB_MOTION_NOTIFY) {
            const auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(e);
            if (std::abs(m->root_x - target) <= 1) seen = true;
          }
          std::free(e);
        }
      }
      if (seen) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  }
  if (micros.empty()) return state.SkipWithError("no motion event arrived");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["samples"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_PointerLineToMotionEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ButtonLineToButtonPress(benchmark::State& state) {
  Connection conn;
  if (!conn.ok()) return state.SkipWithError("no X display");
  coverScreen(conn, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
  AgentProcess agent;
  if (const char* why = startControl(agent)) return state.SkipWithError(why);

  const int width = conn.screen()->width_in_pixels;
  std::vector<double> micros;
  auto lastHeartbeat = Clock::now();
  // Waits for an event of `type` at `target`; false after a second.
  auto waitFor = [&](std::uint8_t type, int target, Clock::time_point since) {
    while (Clock::now() - since < std::chrono::seconds(1)) {
      pollfd p{conn.fd(), POLLIN, 0};
      poll(&p, 1, 100);
      bool seen = false;
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
        const auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
        if ((e->response_type & 0x7f) == type && std::abs(b->root_x - target) <= 1) seen = true;
        std::free(e);
      }
      if (seen) return true;
    }
    return false;
  };
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      if (Clock::now() - lastHeartbeat > std::chrono::seconds(1)) {
        agent.send(R"({"type":"heartbeat"})");
        lastHeartbeat = Clock::now();
      }
      const int target = 100 + (i * 37) % (std::min(width, 1900) - 200);
      const std::string at = R"(,"button":0,"y":0.5,"x":)" +
                             std::to_string(static_cast<double>(target) / (std::min(width, 1920) - 1)) + "}";
      const auto sent = Clock::now();
      agent.send(R"({"type":"pointer","action":"down")" + at);
      if (waitFor(XCB_BUTTON_PRESS, target, sent))
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      agent.send(R"({"type":"pointer","action":"up")" + at);
      waitFor(XCB_BUTTON_RELEASE, target, Clock::now());
    }
  }
  if (micros.empty()) return state.SkipWithError("no button press arrived");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["samples"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_ButtonLineToButtonPress)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg 0: a letter; arg 1: a keypad digit.
void BM_KeyLineToKeyPress(benchmark::State& state) {
  Connection conn;
  if (!conn.ok()) return state.SkipWithError("no X display");
  const std::uint32_t window = xcb_generate_id(conn.get());
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, conn.root(), 0, 0, conn.screen()->width_in_pixels,
                    conn.screen()->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(conn.get(), window);
  xcb_set_input_focus(conn.get(), XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
  xcb_flush(conn.get());

  AgentProcess agent;
  if (!agent.running()) return state.SkipWithError("agent did not start");
  agent.send(R"({"type":"start","control":true,"audio":false})");
  const auto ready = Clock::now() + std::chrono::seconds(10);
  while (agent.frames.load() == 0 && Clock::now() < ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (agent.frames.load() == 0) return state.SkipWithError("no stream");

  const std::string code = state.range(0) == 0 ? "KeyA" : "Numpad1";
  std::vector<double> micros;
  auto lastHeartbeat = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      if (Clock::now() - lastHeartbeat > std::chrono::seconds(1)) {
        agent.send(R"({"type":"heartbeat"})");
        lastHeartbeat = Clock::now();
      }
      const auto sent = Clock::now();
      agent.send(R"({"type":"key","action":"down","code":")" + code + R"("})");
      bool seen = false;
      while (!seen && Clock::now() - sent < std::chrono::seconds(1)) {
        pollfd p{conn.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn.get())) {
          if ((e->response_type & 0x7f) == XCB_KEY_PRESS) seen = true;
          std::free(e);
        }
      }
      if (seen) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      agent.send(R"({"type":"key","action":"up","code":")" + code + R"("})");
    }
  }
  if (micros.empty()) return state.SkipWithError("no key press arrived");
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["samples"] = static_cast<double>(micros.size());
}
BENCHMARK(BM_KeyLineToKeyPress)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
