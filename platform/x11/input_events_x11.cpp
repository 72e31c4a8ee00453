// Synthetic input on X goes through XTEST (injector_x11.hpp); this service
// adapts it to the input-event interface.

#include "platform/input_events.hpp"

namespace corvane::platform {

namespace {
class X11InputEvents final : public InputEvents {};
}  // namespace

std::unique_ptr<InputEvents> makeSystemInputEvents(asio::io_context& /*main*/) {
  return std::make_unique<X11InputEvents>();
}

}  // namespace corvane::platform
