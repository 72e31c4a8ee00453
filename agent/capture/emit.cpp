#include "agent/capture/capture.hpp"

namespace corvane {

void Capture::emit(Packet packet) const {
  if (stoppedReported_) return;
  emitTagged(std::move(packet));
}

void Capture::emitTagged(Packet packet) const {
  if (channel) packet["channel"] = *channel;
  emitPacket(packet);
}

void Capture::captureError(const platform::Failure& failure) const {
  std::string message;
  if (failure.domain == platform::kStreamErrorDomain && failure.code == platform::kStreamErrorUserDeclined) {
    message = "Allow Corvane screen recording in System Settings, then restart Corvane.";
  } else if (failure.domain == kAgentErrorDomain && failure.code >= 1 && failure.code <= 3) {
    message = failure.description;
  } else {
    message = "Screen capture is unavailable. Check permissions and reconnect.";
  }
  emit(Packet{{"type", "error"}, {"message", std::move(message)}, {"code", failure.code}});
}

}  // namespace corvane
