#include "gate/loop/policy_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

// One pipe whose ends are closed when the test is done with them.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read_end >= 0) close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) close(write_end);
        write_end = -1;
    }
    std::string drain() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = read(read_end, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
};

struct ProgramRun {
    int status;
    std::string out, err;
};

ProgramRun run_program(const std::string& input, bool close_output_first) {
    Pipe in, out, err;
    EXPECT_EQ(write(in.write_end, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    in.close_write();
    if (close_output_first) out.close_read();
    ProgramRun run{run_policy_program(in.read_end, out.write_end, err.write_end), {}, {}};
    out.close_write();
    err.close_write();
    if (!close_output_first) run.out = out.drain();
    run.err = err.drain();
    return run;
}

TEST(GatePolicyProgram, AnswersOnItsOutputAndEndsQuietly) {
    const ProgramRun run = run_program("revoke\nPermit\n", false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "allow\ndeny\n");
    EXPECT_EQ(run.err, "");
}

TEST(GatePolicyProgram, EndsQuietlyOnAnOverlongLine) {
    const ProgramRun run = run_program("revoke\n" + std::string(257, 'a') + "\nrevoke\n", false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "allow\n");
    EXPECT_EQ(run.err, "");
}

TEST(GatePolicyProgram, ReportsAClosedOutputOnOneLineAndFails) {
    const ProgramRun run = run_program("revoke\nrevoke\n", true);
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find("Broken pipe"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace corvane
