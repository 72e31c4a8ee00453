// What a session pays before its first picture: from starting the production
// agent to its first "monitors" line, on a private Xvfb this program starts,
// and the shared libraries the agent then has mapped (GTK and Poppler belong
// to the printing job alone and must not be among them). Beside it, the
// printing job from start to its answer for a missing file.
//
// BENCH_AGENT names another agent binary to measure (an older build, to
// compare); the default is this tree's.

#include "bench/private_xvfb.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string agentPath() {
  const char* chosen = std::getenv("BENCH_AGENT");
  return chosen != nullptr && *chosen != '\0' ? chosen : CORVANE_BIN_DIR "/CorvaneNative";
}

using corvane::bench::PrivateXvfb;

PrivateXvfb& server() {
  static PrivateXvfb xvfb("1920x1080x24");
  return xvfb;
}

struct Agent {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Agent spawnAgent(const std::vector<std::string>& options) {
  int in[2];
  int out[2];
  Agent agent;
  if (pipe(in) != 0) return agent;
  if (pipe(out) != 0) return agent;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = agentPath();
  std::vector<std::string> args{path};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&agent.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) agent.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  agent.in = in[1];
  agent.out = out[0];
  return agent;
}

// Reads until a line holding `needle` (true) or the end of the output.
bool readUntil(int fd, const std::string& needle) {
  std::string seen;
  char buffer[65536];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(got));
    if (seen.find(needle) != std::string::npos) return true;
  }
  return false;
}

void finish(Agent& agent) {
  close(agent.in);
  close(agent.out);
  if (agent.pid > 0) {
    kill(agent.pid, SIGTERM);
    waitpid(agent.pid, nullptr, 0);
  }
}

// Distinct shared objects mapped by `pid`, and whether any is a toolkit's.
std::set<std::string> mappedLibraries(pid_t pid) {
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) found.insert(line.substr(slash));
  }
  return found;
}

void BM_AgentStartToFirstMonitors(benchmark::State& state) {
  server();
  const std::string start = "{\"type\":\"start\",\"control\":false,\"audio\":false}\n";
  std::size_t libraries = 0;
  bool toolkit = false;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Agent agent = spawnAgent({});
    if (write(agent.in, start.data(), start.size()) < 0) state.SkipWithError("agent does not read");
    if (!readUntil(agent.out, "\"type\":\"monitors\"")) state.SkipWithError("no monitors line");
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    const auto mapped = mappedLibraries(agent.pid);
    libraries = mapped.size();
    for (const auto& l : mapped)
      toolkit = toolkit || l.find("libgtk") != std::string::npos || l.find("libpoppler") != std::string::npos;
    finish(agent);
  }
  state.counters["shared_libraries"] = static_cast<double>(libraries);
  state.counters["gtk_or_poppler_mapped"] = toolkit ? 1 : 0;
}
BENCHMARK(BM_AgentStartToFirstMonitors)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

void BM_PrintJobRefusesAMissingFile(benchmark::State& state) {
  server();
  for (auto _ : state) {
    Agent agent = spawnAgent({"--print-pdf", "/nonexistent/corvane-bench.pdf"});
    if (!readUntil(agent.out, "{\"ok\":false}")) state.SkipWithError("no answer");
    finish(agent);
  }
}
BENCHMARK(BM_PrintJobRefusesAMissingFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
