#include "host/core/outbox.hpp"

namespace corvane::host {

bool Outbox::push(OutMessage m) {
  switch (m.kind) {
    case OutMessage::Kind::Frame:
      if (frame_) ++droppedFrames_;
      frame_ = std::move(m);
      return true;
    case OutMessage::Kind::Pong:
      if (pong_) ++droppedPongs_;
      pong_ = std::move(m);
      return true;
    case OutMessage::Kind::Audio:
      if (queuedBytes_ + inFlightBytes_ > limits_.audioBytes) {
        ++droppedAudio_;
        return true;
      }
      break;
    case OutMessage::Kind::Other:
      if (queuedBytes_ + inFlightBytes_ + m.payload.size() > limits_.stuckBytes) return false;
      break;
  }
  queuedBytes_ += m.payload.size();
  queue_.push_back(std::move(m));
  return true;
}

std::optional<OutMessage> Outbox::next() {
  // A pong is tiny and says the connection lives: it goes before anything.
  if (pong_ && !pongInFlight_) {
    OutMessage m = std::move(*pong_);
    pong_.reset();
    pongInFlight_ = true;
    inFlightBytes_ += m.payload.size();
    ++inFlight_;
    return m;
  }
  // Reports go first: they are small, and a cursor packet is only useful
  // with the frame it follows, which is sent next.
  if (!queue_.empty()) {
    OutMessage m = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= m.payload.size();
    inFlightBytes_ += m.payload.size();
    ++inFlight_;
    return m;
  }
  if (frame_ && !frameInFlight_) {
    OutMessage m = std::move(*frame_);
    frame_.reset();
    frameInFlight_ = true;
    inFlightBytes_ += m.payload.size();
    ++inFlight_;
    return m;
  }
  return std::nullopt;
}

void Outbox::written(OutMessage::Kind kind, std::size_t bytes) {
  if (kind == OutMessage::Kind::Frame) frameInFlight_ = false;
  if (kind == OutMessage::Kind::Pong) pongInFlight_ = false;
  inFlightBytes_ -= bytes;
  --inFlight_;
}

}  // namespace corvane::host
