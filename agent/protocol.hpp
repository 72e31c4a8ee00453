#pragma once
// The one output path of the process: every line on standard output leaves
// through emitPacket (or Capture::emit, which tags it with the channel name).

#include <chrono>
#include <cstdint>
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

// Writes one packet as one line. Serialises on the caller's thread, then hands
// the whole line to the output queue under outputLock. A rejected packet
// writes nothing at all. Never reports a failure, never waits for the reader;
// callable from any thread. Such lines are never dropped.
void emitPacket(const Packet& packet);

// Writes an already serialised line (ending in a line feed), as emitPacket.
void emitLine(std::string_view line);

// The lines of one frame (the "frame" line and the reports that follow it),
// each ending in a line feed. `key` names the stream's producer (a channel):
// while the reader is behind, a newer frame of the same key replaces one
// still waiting, whole. Frames queue only.
void emitFrameLines(std::uint64_t key, std::string_view lines);

// One "audio" line of `key`: a backlog of these may wait; beyond it the
// oldest waiting one is dropped whole. Audio queue only.
void emitAudioLine(std::uint64_t key, std::string_view line);

// A key for emitFrameLines and emitAudioLine, never handed out twice.
std::uint64_t newOutputKey();

// Budgets of the exit paths: how long lines already queued may still take,
// and how long a line begun by then may take to finish.
inline constexpr std::chrono::milliseconds kAgentExitQueuedBudget{250};
inline constexpr std::chrono::milliseconds kOneShotExitQueuedBudget{2000};
inline constexpr std::chrono::milliseconds kExitLineBudget{1000};

// Waits, within the budgets, until what was emitted has been written, and
// then begins no further line, so that the process can end without cutting
// one. Every exit of the process goes through here (or finishOutputAndExit).
void finishOutput(std::chrono::milliseconds queued);

// Waits, for at most `timeout`, until everything emitted so far has been
// written; unlike finishOutput, output goes on afterwards. For tests that
// read standard output back.
bool waitForOutput(std::chrono::milliseconds timeout);

// finishOutput, then ends the process at once with `status`. Any thread.
[[noreturn]] void finishOutputAndExit(int status, std::chrono::milliseconds queued = kAgentExitQueuedBudget);

// The process-wide lock that keeps each output line whole: a line enters the
// output queue whole under it. Created on first use, never destroyed. Guards
// nothing but the hand-over of lines (and the test sink).
std::mutex& outputLock();

// Tests capture output lines instead of writing them to standard output. The
// sink is called at once, under outputLock, with one whole line including its
// line feed (a frame's lines one by one). An empty function restores standard
// output.
using OutputSink = std::function<void(std::string_view line)>;
void setOutputSinkForTesting(OutputSink sink);

}  // namespace corvane
