// The clipboard jobs of the production agent, from start to exit, on a
// private Xvfb this program starts (and ends, which ends the holder too;
// -noreset, as a desktop with its clients never resets either):
// reading an empty clipboard, writing 32 files (the job ends once the
// detached holder owns the selection), and reading the 32 files back from
// that holder.

#include "bench/private_xvfb.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string agent = CORVANE_BIN_DIR "/CorvaneNative";

using corvane::bench::PrivateXvfb;

// Runs one job with `input` on its standard input; its output is dropped.
void runJob(const char* option, const std::string& input) {
  int in[2];
  if (pipe(in) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = agent;
  char* argv[] = {path.data(), const_cast<char*>(option), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  if (pid > 0) waitpid(pid, nullptr, 0);
}

std::string request32() {
  std::string files;
  for (int i = 0; i < 32; ++i) files += std::string(i ? "," : "") + "\"/tmp\"";
  return "{\"files\":[" + files + "]}\n";
}

PrivateXvfb& server() {
  static PrivateXvfb xvfb("640x480x24");
  return xvfb;
}

void BM_ReadEmptyClipboard(benchmark::State& state) {
  server();
  for (auto _ : state) runJob("--clipboard-files-read", "");
}
BENCHMARK(BM_ReadEmptyClipboard)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Write32Files(benchmark::State& state) {
  server();
  const std::string request = request32();
  for (auto _ : state) runJob("--clipboard-files-write", request);
}
BENCHMARK(BM_Write32Files)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Read32FilesFromTheHolder(benchmark::State& state) {
  server();
  runJob("--clipboard-files-write", request32());
  for (auto _ : state) runJob("--clipboard-files-read", "");
}
BENCHMARK(BM_Read32FilesFromTheHolder)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
