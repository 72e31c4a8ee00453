#pragma once
// A scripted desktop for tests: screen-change notifications on demand and
// overlay windows that record how they were treated.

#include <cstdint>
#include <map>
#include <memory>

#include <asio/io_context.hpp>

#include "platform/desktop.hpp"

namespace corvane::platform::sim {

class SimOverlayWindow final : public OverlayWindow {
 public:
  explicit SimOverlayWindow(std::uint32_t number) : number_(number) {}
  std::uint32_t windowNumber() const override { return number_; }
  void orderOut() override {
    shown = false;
    ++orderOutCalls;
  }
  void close() override {
    shown = false;
    closed = true;
  }

  bool shown = true;
  bool closed = false;
  int orderOutCalls = 0;

 private:
  std::uint32_t number_;
};

class SimDesktop final : public Desktop {
 public:
  // With a main loop, notifications are posted there as the real desktop
  // does; without one they run inside screensChanged().
  explicit SimDesktop(asio::io_context* main = nullptr) : main_(main) {}

  std::uint64_t subscribeScreenChanges(ScreenChangeHandler handler) override;
  void unsubscribeScreenChanges(std::uint64_t token) override;

  // The display configuration changed: every subscriber is told.
  void screensChanged();
  int subscribers() const { return static_cast<int>(handlers_.size()); }

 private:
  asio::io_context* main_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, ScreenChangeHandler> handlers_;
};

}  // namespace corvane::platform::sim
