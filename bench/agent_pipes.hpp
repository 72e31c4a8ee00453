#pragma once
// The agent binary started with pipes on its standard input and output, as a
// host starts it; for benchmarks that time it from the host's side.

#include <spawn.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace corvane::bench {

struct AgentPipes {
  pid_t pid = -1;
  int stdinFd = -1;   // write commands here
  int stdoutFd = -1;  // read packets here
};

// CorvaneNative in agent mode (no options), or the agent binary at `path`;
// pid -1 when it could not start.
inline AgentPipes spawnAgent(std::string path = CORVANE_BIN_DIR "/CorvaneNative") {
  AgentPipes agent;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return agent;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {path.data(), nullptr};
  if (posix_spawn(&agent.pid, path.c_str(), &actions, nullptr, argv, environ) != 0) agent.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  agent.stdinFd = in[1];
  agent.stdoutFd = out[0];
  return agent;
}

}  // namespace corvane::bench
