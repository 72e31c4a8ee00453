#pragma once
// Awaiting a platform call from a coroutine on the main loop. The platform
// completes on a thread of its choosing; the coroutine resumes on its own
// executor (the main loop), so channel fields are only touched there. While a
// call is outstanding the main loop counts it as work.

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/screen_capture.hpp"

namespace corvane {

// `start` is called with a completion callback taking Args...; the awaitable
// yields the arguments (one value, or a tuple of several).
template <typename... Args, typename Start>
auto awaitPlatform(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(
      [](auto handler, Start begin) {
        using Handler = decltype(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto shared = std::make_shared<Handler>(std::move(handler));
        begin([shared, work](Args... args) {
          asio::post(work.get_executor(), [shared, work, values = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&&... v) { (*shared)(std::move(v)...); }, std::move(values));
          });
        });
      },
      asio::use_awaitable, std::move(start));
}

struct ContentAnswer {
  platform::ShareableContent content;
  std::optional<platform::Failure> failure;
};

// These return the awaitable directly instead of being coroutines
// themselves: g++ 12 miscompiles a coroutine whose lambda captures one of its
// parameters, and the plain form costs nothing.

inline asio::awaitable<ContentAnswer> awaitShareableContent(platform::ScreenCapture& service,
                                                            bool excludeDesktopWindows, bool onScreenWindowsOnly) {
  return awaitPlatform<ContentAnswer>([&service, excludeDesktopWindows, onScreenWindowsOnly](auto done) {
    service.getShareableContent(excludeDesktopWindows, onScreenWindowsOnly,
                                [done](platform::ShareableContent content, std::optional<platform::Failure> failure) {
                                  done(ContentAnswer{std::move(content), std::move(failure)});
                                });
  });
}

inline asio::awaitable<std::optional<platform::Failure>> awaitStart(std::shared_ptr<platform::Stream> stream) {
  return awaitPlatform<std::optional<platform::Failure>>(
      [stream = std::move(stream)](auto done) { stream->startCapture(std::move(done)); });
}

inline asio::awaitable<std::optional<platform::Failure>> awaitStop(std::shared_ptr<platform::Stream> stream) {
  return awaitPlatform<std::optional<platform::Failure>>(
      [stream = std::move(stream)](auto done) { stream->stopCapture(std::move(done)); });
}

inline asio::awaitable<std::optional<platform::Failure>> awaitUpdateContentFilter(
    std::shared_ptr<platform::Stream> stream, platform::ContentFilter filter) {
  return awaitPlatform<std::optional<platform::Failure>>(
      [stream = std::move(stream), filter = std::move(filter)](auto done) {
        stream->updateContentFilter(filter, std::move(done));
      });
}

inline asio::awaitable<std::optional<platform::Failure>> awaitUpdateConfiguration(
    std::shared_ptr<platform::Stream> stream, platform::StreamConfiguration configuration) {
  return awaitPlatform<std::optional<platform::Failure>>(
      [stream = std::move(stream), configuration](auto done) {
        stream->updateConfiguration(configuration, std::move(done));
      });
}

}  // namespace corvane
