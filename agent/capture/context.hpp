#pragma once
// What a capture channel is given to work with: the loops it runs on, the
// clock, and every desktop service it calls. The entry fills one from the
// makeSystem...() factories; tests fill one from sim objects.

#include <chrono>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "platform/application.hpp"
#include "platform/clock.hpp"
#include "platform/desktop.hpp"
#include "platform/image_encoder.hpp"
#include "platform/input_events.hpp"
#include "platform/permissions.hpp"
#include "platform/screen_capture.hpp"

namespace corvane {

struct AgentContext {
  // The main loop: owns every channel field; the channels' asynchronous
  // operations run here.
  asio::io_context& main;
  // The worker pool under every channel's frames and audio queues.
  asio::thread_pool& workers;
  platform::Clock& clock;
  platform::ScreenCapture& screenCapture;
  platform::InputEvents& inputEvents;
  platform::Desktop& desktop;
  platform::Permissions& permissions;
  // Ended when the unnamed channel of single-capture mode has stopped.
  platform::Application& application;
  // Makes each channel's image context.
  platform::ImageEncoderFactory makeImageEncoder = platform::makeJpegImageEncoder;
  // How long a channel waits before it sets up an interrupted stream again.
  std::chrono::milliseconds recoveryDelay{250};
  // Called on the main loop whenever a channel's stream set-up is over. A
  // stream set up again without a command (a recovery) may draw a cursor
  // that its mode does not want, and the run loop's cursor poll may be
  // resting; the run loop wakes it with this. Empty: nobody listens.
  std::function<void()> setUpEnded = nullptr;
};

}  // namespace corvane
