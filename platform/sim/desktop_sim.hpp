#pragma once
// A scripted desktop for tests: screen-change notifications on demand and
// overlay windows that record how they were treated.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/desktop.hpp"

namespace corvane::platform::sim {

// What happened to one overlay window a SimDesktop made; kept by the desktop
// after the window object itself is gone.
struct OverlayRecord {
  std::uint32_t number = 0;
  OverlayWindowRequest request;
  bool shown = false;  // on screen now
  bool closed = false;
  bool destroyed = false;  // the owner let go of the window object
  int orderFrontCalls = 0;
  int orderOutCalls = 0;
};

class SimOverlayWindow final : public OverlayWindow {
 public:
  // A window made outside any desktop: it counts as shown from the start.
  explicit SimOverlayWindow(std::uint32_t number) : SimOverlayWindow(std::make_shared<OverlayRecord>()) {
    record_->number = number;
    record_->shown = shown = true;
  }
  explicit SimOverlayWindow(std::shared_ptr<OverlayRecord> record) : record_(std::move(record)) {}
  ~SimOverlayWindow() override { record_->destroyed = true; }

  std::uint32_t windowNumber() const override { return record_->number; }
  void orderFrontRegardless() override {
    ++record_->orderFrontCalls;
    if (!record_->closed) record_->shown = shown = true;
  }
  void orderOut() override {
    record_->shown = shown = false;
    ++record_->orderOutCalls;
    ++orderOutCalls;
  }
  void close() override {
    record_->shown = shown = false;
    record_->closed = closed = true;
  }
  const OverlayRecord& record() const { return *record_; }

  bool shown = false;
  bool closed = false;
  int orderOutCalls = 0;

 private:
  std::shared_ptr<OverlayRecord> record_;
};

class SimDesktop final : public Desktop {
 public:
  // With a main loop, notifications are posted there as the real desktop
  // does; without one they run inside screensChanged().
  explicit SimDesktop(asio::io_context* main = nullptr) : main_(main) {}

  std::uint64_t subscribeScreenChanges(ScreenChangeHandler handler) override;
  void unsubscribeScreenChanges(std::uint64_t token) override;
  std::optional<std::vector<Screen>> screens() override {
    if (screensUnreadable) return std::nullopt;
    return screens_;
  }
  // The screens cannot be read (a server that did not answer).
  bool screensUnreadable = false;
  std::unique_ptr<OverlayWindow> createOverlayWindow(const OverlayWindowRequest& request) override;

  // --- screens and overlay windows ---
  void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }
  // Window creation fails while set.
  bool failWindowCreation = false;
  // Every overlay window made, in order of creation.
  const std::vector<std::shared_ptr<OverlayRecord>>& overlays() const { return overlays_; }
  // Overlays on screen now.
  int shownOverlays() const;
  // Overlays neither closed nor let go of: none may be left when a test ends.
  int openOverlays() const;
  // Told the number of each new overlay window, for instance to list it
  // among the shareable windows of a SimScreenCapture.
  std::function<void(std::uint32_t number)> onOverlayCreated;
  // The first window number handed out.
  std::uint32_t nextWindowNumber = 5001;

  // The display configuration changed: every subscriber is told.
  void screensChanged();
  int subscribers() const { return static_cast<int>(handlers_.size()); }

  // --- pointer, frontmost application and window list; any thread ---
  std::optional<Point> pointerLocation() override {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    ++pointerReads_;
    return pointer_;
  }
  std::optional<std::int64_t> frontmostApplication() override {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    return frontmost_;
  }
  std::optional<std::vector<WindowListEntry>> onScreenWindows() override {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    ++windowListReads_;
    return windows_;
  }
  // None: the location, the application or the list cannot be had.
  void setPointer(std::optional<Point> location) {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    pointer_ = location;
  }
  void setFrontmostApplication(std::optional<std::int64_t> process) {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    frontmost_ = process;
  }
  // Front to back; entries may have members missing, like a malformed list.
  void setWindows(std::optional<std::vector<WindowListEntry>> windows) {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    windows_ = std::move(windows);
  }
  // Whether subscribePointerChanges gives a token, as a desktop that learns
  // of every pointer move itself does; off by default, like X11, where the
  // pointer is only polled.
  bool reportsPointerChanges = false;
  std::optional<std::uint64_t> subscribePointerChanges(PointerChangeHandler handler) override;
  void unsubscribePointerChanges(std::uint64_t token) override { pointerHandlers_.erase(token); }
  // Every pointer-change subscriber is told, on the main loop.
  void pointerChanged();
  int pointerSubscribers() const { return static_cast<int>(pointerHandlers_.size()); }

  int pointerReads() const {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    return pointerReads_;
  }
  int windowListReads() const {
    std::lock_guard<std::mutex> hold(reportsMutex_);
    return windowListReads_;
  }

 private:
  asio::io_context* main_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, ScreenChangeHandler> handlers_;
  std::map<std::uint64_t, PointerChangeHandler> pointerHandlers_;
  std::vector<Screen> screens_;
  std::vector<std::shared_ptr<OverlayRecord>> overlays_;

  mutable std::mutex reportsMutex_;
  std::optional<Point> pointer_;
  std::optional<std::int64_t> frontmost_;
  std::optional<std::vector<WindowListEntry>> windows_{std::vector<WindowListEntry>{}};
  int pointerReads_ = 0;
  int windowListReads_ = 0;
};

}  // namespace corvane::platform::sim
