#pragma once
// The host program: options, the gate, one viewing session at a time, and
// the HTTP + WebSocket server on one Asio loop.

#include "host/core/gate_session.hpp"

#include <string>
#include <vector>

namespace corvane::host {

struct Options {
  std::string address = "127.0.0.1";
  unsigned short port = 8787;
  std::string agent;  // path of CorvaneNative
  std::string gate;   // path of corvane_policy
  std::string cert, key;
  std::string quality = "balanced";
  Grants grants;
  // How long the page may stay silent before its session ends.
  int viewerTimeoutMs = 5000;
};

// Reads the command line; on a bad one, `error` says why.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);

// Runs until SIGINT/SIGTERM; the exit status.
int runHost(const Options& options);

}  // namespace corvane::host
