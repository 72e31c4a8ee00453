// Answers per second of the real corvane_policy when the host streams requests
// without waiting for each answer. Every answer is its own write(2), so the
// figure is bounded by the system-call rate of one core.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace {

constexpr std::size_t request_lines = 1'000'000;
const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A session's traffic: mostly permits that pass, some refused for their
// capability, replays, malformed lines and now and then a new session.
std::string mixed_requests() {
    std::string out;
    out.reserve(request_lines * 64);
    std::uint64_t sequence = 0;
    const char* capabilities[] = {"frame", "input", "clipboard", "files", "audio", "recording"};
    for (std::size_t i = 0; i < request_lines; ++i) {
        if (i % 1000 == 0) {
            out += "revoke\n";
        } else if (i % 1000 == 1) {
            out += "approve\t" + id + "\t1\t1\t0\t1\t0\t10800\n";
            sequence = 0;
        } else if (i % 50 == 7) {
            out += "permit\t" + id + "\t" + std::to_string(sequence) + "\tinput\n";  // replay
        } else if (i % 50 == 13) {
            out += "Permit\t" + id + "\t1\tframe\n";
        } else {
            out += "permit\t" + id + "\t" + std::to_string(++sequence) + "\t" + capabilities[i % 6] + "\n";
        }
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void BM_GateAnswers(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    const std::string input = mixed_requests();
    const std::string path = CORVANE_BIN_DIR "/corvane_policy";
    std::size_t answers = 0;

    for (auto _ : state) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start corvane_policy");
            break;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);

        std::thread writer([&] {
            write_all(in[1], input);
            close(in[1]);
        });
        answers = 0;
        char buffer[1 << 16];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
            answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
        }
        writer.join();
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (answers != request_lines) state.SkipWithError("not every request was answered");
    }
    state.counters["answers_per_second"] =
        benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["answers"] = static_cast<double>(answers);
}

BENCHMARK(BM_GateAnswers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
