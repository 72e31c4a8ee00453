// From a change on a still X screen to the agent's frame line: the agent
// runs over pipes on a private 1920x1080 Xvfb under its default preset;
// the screen stays still long enough for the last frame to be older than
// the interval, then one change is drawn (a small rectangle, as a caret or
// a typed letter makes, or a full-screen colour flip) and the time to the
// end of the next "frame" line read from the agent is taken. p50 and p99
// over the samples, in milliseconds.
//
// BENCH_AGENT names another agent binary to measure (an older build, to
// compare); the default is this tree's.

#include "bench/agent_pipes.hpp"
#include "bench/private_xvfb.hpp"

#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using corvane::bench::PrivateXvfb;

PrivateXvfb& server() {
  static PrivateXvfb xvfb("1920x1080x24");
  return xvfb;
}

// The agent of this tree, or the one BENCH_AGENT names (to compare builds).
corvane::bench::AgentPipes spawnChosenAgent() {
  const char* chosen = std::getenv("BENCH_AGENT");
  if (chosen == nullptr || *chosen == '\0') return corvane::bench::spawnAgent();
  return corvane::bench::spawnAgent(chosen);
}

// Lines from the agent, read with a deadline.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next complete line, or false at the deadline or the end.
  bool next(std::string& line, Clock::time_point deadline) {
    while (true) {
      const auto end = buffer_.find('\n');
      if (end != std::string::npos) {
        line.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t got = read(fd_, chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
  // Reads a frame line, or false at the deadline.
  bool frame(Clock::time_point deadline) {
    std::string line;
    while (next(line, deadline)) {
      if (line.find("\"type\":\"frame\"") != std::string::npos) return true;
    }
    return false;
  }
  // Everything already written, without waiting.
  void drain() {
    std::string line;
    while (next(line, Clock::now() + std::chrono::milliseconds(1))) {
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void send(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) < 0) {
    // The read side notices a gone agent.
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Waits at most two seconds for the server to answer a request sent now.
bool synced(xcb_connection_t* c) {
  const unsigned int sequence = xcb_get_input_focus(c).sequence;
  xcb_flush(c);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < deadline && xcb_connection_has_error(c) == 0) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, sequence, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      return true;
    }
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, 1);
  }
  return false;
}

// state.range(0): 0 a 40x20 rectangle, 1 the whole screen.
void BM_DamageToFrameLine(benchmark::State& state) {
  server();
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    state.SkipWithError("no X server");
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  const std::uint32_t values[] = {0x202020, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1920, 1080, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(c, window);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, window, 0, nullptr);
  xcb_flush(c);

  auto agent = spawnChosenAgent();
  if (agent.pid <= 0) {
    state.SkipWithError("agent did not start");
    xcb_disconnect(c);
    return;
  }
  Lines lines(agent.stdoutFd);
  send(agent.stdinFd, R"({"type":"start","control":false,"audio":false})");
  if (!lines.frame(Clock::now() + std::chrono::seconds(10))) state.SkipWithError("no first frame");

  const bool whole = state.range(0) == 1;
  std::vector<double> samples;
  std::uint32_t colour = 0;
  for (auto _ : state) {
    send(agent.stdinFd, R"({"type":"heartbeat"})");
    // Still for a while: the last frame is then older than any preset's
    // interval, and whatever frame a previous change left has been read.
    // The wait varies by a prime step, so a sampler on a clock is met at
    // every phase of its tick, not always just after one.
    std::this_thread::sleep_for(std::chrono::milliseconds(250 + samples.size() * 17 % 100));
    lines.drain();
    colour = colour == 0x00c000 ? 0xc00000 : 0x00c000;
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t rect =
        whole ? xcb_rectangle_t{0, 0, 1920, 1080}
              : xcb_rectangle_t{static_cast<std::int16_t>(300 + samples.size() % 20 * 40), 500, 40, 20};
    xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
    // Drawn once the server answered a request sent after it.
    if (!synced(c)) {
      state.SkipWithError("the X server did not answer");
      break;
    }
    const auto drawn = Clock::now();
    if (!lines.frame(drawn + std::chrono::seconds(3))) {
      state.SkipWithError("no frame for a change");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - drawn).count();
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["max_ms"] = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());

  send(agent.stdinFd, R"({"type":"stop"})");
  close(agent.stdinFd);
  for (int i = 0; i < 50 && waitpid(agent.pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(agent.pid, nullptr, WNOHANG) == 0) {
    kill(agent.pid, SIGKILL);
    waitpid(agent.pid, nullptr, 0);
  }
  close(agent.stdoutFd);
  xcb_disconnect(c);
}
BENCHMARK(BM_DamageToFrameLine)->Arg(0)->Arg(1)->ArgName("whole_screen")->Iterations(80)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
