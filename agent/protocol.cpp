#include "agent/protocol.hpp"

#include "agent/output_queue.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

OutputQueue& standardOutput() {
  // Never destroyed: threads may still emit while the process ends.
  static OutputQueue* queue = new OutputQueue(STDOUT_FILENO);
  return *queue;
}

// The test sink gets one line per call.
void toSink(std::string_view lines) {
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    testSink()(lines.substr(0, length));
    lines.remove_prefix(length);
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
    toSink(line);
  } else {
    standardOutput().pushControl(line);
  }
}

void emitFrameLines(std::uint64_t key, std::string_view lines) {
  std::lock_guard<std::mutex> hold(outputLock());
  if (testSink()) {
    toSink(lines);
  } else {
    standardOutput().pushFrame(key, lines);
  }
}

void emitAudioLine(std::uint64_t key, std::string_view line) {
  std::lock_guard<std::mutex> hold(outputLock());
  if (testSink()) {
    toSink(line);
  } else {
    standardOutput().pushAudio(key, line);
  }
}

std::uint64_t newOutputKey() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void finishOutput(std::chrono::milliseconds queued) {
  standardOutput().flush(queued, kExitLineBudget, /*exiting=*/true);
}

bool waitForOutput(std::chrono::milliseconds timeout) {
  return standardOutput().flush(timeout, kExitLineBudget, /*exiting=*/false);
}

void finishOutputAndExit(int status, std::chrono::milliseconds queued) {
  finishOutput(queued);
  std::fflush(nullptr);
  std::_Exit(status);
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
