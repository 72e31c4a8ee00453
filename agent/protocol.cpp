#include "agent/protocol.hpp"

#include <cerrno>
#include <cmath>

#include <unistd.h>

namespace corvane {
namespace {

OutputSink& testSink() {
  static OutputSink* sink = new OutputSink;  // never destroyed, like the lock
  return *sink;
}

// nlohmann writes NaN and infinities as null; a packet holding one is a
// programming error upstream and must not reach the host as a silent null.
bool allNumbersFinite(const Packet& value) {
  switch (value.type()) {
    case Packet::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Packet::value_t::object:
    case Packet::value_t::array:
      for (const auto& item : value) {
        if (!allNumbersFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the host has gone; there is nobody left to tell
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::mutex& outputLock() {
  static std::mutex* lock = new std::mutex;  // outlives every thread that writes
  return *lock;
}

bool serialisePacket(const Packet& packet, std::string& line) {
  line.clear();
  if (!allNumbersFinite(packet)) return false;
  try {
    // The serializer appends into `line`, so a caller that keeps its buffer
    // (one per thread) does not allocate per packet once it has grown.
    nlohmann::detail::serializer<Packet> writer(nlohmann::detail::output_adapter<char>(line), ' ',
                                               Packet::error_handler_t::strict);
    writer.dump(packet, false, false, 0);
  } catch (const Packet::exception&) {
    line.clear();
    return false;
  }
  line.push_back('\n');
  return true;
}

Packet parseJsonText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Packet(Packet::value_t::discarded);
  return Packet::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

void emitLine(std::string_view line) {
  std::lock_guard<std::mutex> hold(outputLock());
  if (testSink()) {
    testSink()(line);
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

void emitPacket(const Packet& packet) {
  thread_local std::string line;
  if (!serialisePacket(packet, line)) return;
  emitLine(line);
}

void setOutputSinkForTesting(OutputSink sink) {
  std::lock_guard<std::mutex> hold(outputLock());
  testSink() = std::move(sink);
}

}  // namespace corvane
