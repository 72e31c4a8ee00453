#pragma once
// The application object of agent mode: how the process presents itself to
// the desktop, the main event loop it runs, and how that loop ends.
//
// The main event loop is one asio::io_context run on the main thread. Every
// agent-mode handler (commands, timers, screen changes, tap callbacks, overlay
// windows, channel coroutines) runs there, one after the other, so the state
// they share needs no lock.
//
// Serving descriptors: a backend whose service owns a file descriptor (the X
// connection, a PulseAudio socket) watches it on this same loop, through the
// io_context its factory was given, with ReadableWatch below (or an
// asio::posix::stream_descriptor of its own). Its handlers then run on the main
// thread between commands, and no backend needs a thread of its own to serve
// desktop events. Work that must leave the main thread posts back with
// asio::post(main, ...) before it touches agent state.

#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace corvane::platform {

// How the application appears: `accessory` shows no task-bar entry and no
// menu bar but may still own windows (the privacy overlays).
enum class ActivationPolicy { regular, accessory, prohibited };

class Application {
 public:
  virtual ~Application() = default;

  // Main thread, before the loop runs.
  virtual void setActivationPolicy(ActivationPolicy policy) = 0;

  // The main event loop every agent-mode handler runs on.
  virtual asio::io_context& mainLoop() = 0;

  // Runs the main event loop on the calling (main) thread. It keeps running
  // while idle and returns only after terminate().
  virtual void run() = 0;

  // Asks the application to end: the main event loop stops after the handler
  // that is running, and the process then exits with status 0. Nothing that is
  // still pending (a channel's teardown) is waited for. Any thread; asking
  // twice is the same as asking once.
  virtual void terminate() = 0;
};

// The application of the desktop this binary was built for, running `main`.
std::unique_ptr<Application> makeSystemApplication(asio::io_context& main);

// Calls `onReadable` on the main loop each time `fd` has bytes (or an event) to
// read, until the watch is destroyed. The watch never reads, and never closes
// `fd`: the service that owns the descriptor drains it in `onReadable`. Create
// and destroy it on the main thread.
class ReadableWatch {
 public:
  ReadableWatch(asio::io_context& main, int fd, std::function<void()> onReadable)
      : state_(std::make_shared<State>(main, fd, std::move(onReadable))) {
    arm(state_);
  }
  ~ReadableWatch() {
    state_->stopped = true;
    asio::error_code ignored;
    state_->descriptor.cancel(ignored);
    state_->descriptor.release();  // the owner closes it, not us
  }
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

 private:
  struct State {
    State(asio::io_context& main, int fd, std::function<void()> callback)
        : descriptor(main, fd), onReadable(std::move(callback)) {}
    asio::posix::stream_descriptor descriptor;
    std::function<void()> onReadable;
    bool stopped = false;
  };

  // The pending wait holds the state, so a wait that completes after the
  // watch is gone finds `stopped` instead of freed memory.
  static void arm(const std::shared_ptr<State>& state) {
    state->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [state](const asio::error_code& error) {
                                   if (state->stopped || error) return;
                                   state->onReadable();
                                   if (!state->stopped) arm(state);
                                 });
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvane::platform
