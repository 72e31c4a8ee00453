#pragma once
// The one output path of the process: every line on standard output leaves
// through emitPacket (or Capture::emit, which tags it with the channel name).

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

// A packet is a JSON object with string keys; in agent mode it has a "type".
using Packet = nlohmann::json;

// Serialises `packet` as compact JSON followed by one line feed into `line`
// (replacing its contents). Returns false, leaving `line` empty, for a packet
// the writer must reject: a number that is not finite, or a string (key or
// value) that is not valid UTF-8. JSON escapes every control character, so a
// line feed inside a string never breaks the line.
bool serialisePacket(const Packet& packet, std::string& line);

// Parses `text` as one JSON value that takes up all of its bytes; a parse
// error gives the discarded value. The JSON parser stops at a NUL byte as if
// the text ended there, so text holding one (which no valid JSON can: a raw
// NUL is neither whitespace nor allowed inside a string) is refused here
// instead of being read as the part before it.
Packet parseJsonText(std::string_view text);

// Writes one packet as one line. Serialises on the caller's thread, then takes
// outputLock only for the write loop. A rejected packet writes nothing at all.
// Never reports a failure; callable from any thread.
void emitPacket(const Packet& packet);

// Writes an already serialised line (ending in a line feed) under outputLock.
// For callers that build a line themselves on a hot path (frames).
void emitLine(std::string_view line);

// The process-wide lock that keeps each output line whole. Created on first
// use, never destroyed. Guards nothing but the writes.
std::mutex& outputLock();

// Tests capture output lines instead of writing them to standard output. The
// sink is called under outputLock with one whole line including its line feed.
// An empty function restores standard output.
using OutputSink = std::function<void(std::string_view line)>;
void setOutputSinkForTesting(OutputSink sink);

}  // namespace corvane
