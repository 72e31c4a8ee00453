// The periodic and event-driven checks of agent mode, and its shutdown. All
// run on the main loop, between commands.
#include <algorithm>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/runloop/run_loop.hpp"

namespace corvane {
namespace {

// A copy of the table to walk while the walk itself removes entries.
std::vector<std::pair<std::string, std::shared_ptr<Capture>>> snapshot(const ChannelTable& table) {
  return {table.begin(), table.end()};
}

}  // namespace

void RunLoop::checkHeartbeats() {
  const std::uint64_t now = context_.clock.nowNanoseconds();
  for (const auto& [name, channel] : snapshot(captures)) {
    // A heartbeat that arrived but still waits behind other commands counts
    // from its arrival. Not for a stopping channel: it drops its heartbeats,
    // and a host that keeps sending them must not keep it in the table.
    std::uint64_t last = channel->lastHeartbeat;
    if (!channel->stopping) {
      if (auto arrived = heartbeatArrivals_.latest(name)) last = std::max(last, *arrived);
    }
    // A heartbeat stamped after `now` was read is not old at all.
    if (last >= now || now - last <= kHeartbeatTimeoutNanoseconds) continue;
    if (auto entry = captures.find(name); entry != captures.end() && entry->second == channel) captures.erase(entry);
    channel->stop();  // a stopping channel is stopped once more
    if (!multi_) {
      // The host of the single channel has gone: end now, without waiting
      // for the stop and without looking at anything else.
      exitProcess_(1);
      return;
    }
  }
}

void RunLoop::pollCursor() {
  bool settled = true;
  for (const auto& [name, channel] : snapshot(captures)) {
    channel->refreshCursor();
    settled = settled && channel->cursorSettled();
  }
  // Polls that could only find what the last one found cost an idle agent
  // ten wake-ups a second. Where the desktop tells of every pointer move, the
  // poll rests until one, a command or a screen change might change that.
  if (!settled) {
    wakeCursorPoll();
  } else if (pointerChangeToken_) {
    cursorTimer_.reset();
  }
}

void RunLoop::screenParametersChanged() {
  wakeCursorPoll();
  for (const auto& [name, channel] : snapshot(captures)) {
    if (channel->privacyWindows.empty()) {
      // A streamed display may have changed size; the channel finds out.
      if (!channel->stopping) {
        asio::co_spawn(
            context_.main, [self = channel]() -> asio::awaitable<void> { co_await self->displaysChanged(); },
            asio::detached);
      }
      continue;
    }
    // The overlays no longer match the screens. The channel stays in the
    // table, stopping, until its heartbeat runs out.
    channel->emit({{"type", "error"}, {"message", "The display selection expired. Select a display again."}});
    channel->stop();
  }
}

void RunLoop::endOfInput() {
  endOfRun();
  context_.application.terminate();  // the stops just begun are not waited for
}

void RunLoop::endOfRun() {
  for (const auto& [name, channel] : snapshot(captures)) channel->stop();
  captures.clear();
}

}  // namespace corvane
