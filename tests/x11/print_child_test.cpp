// The watch over the print dialog's child: the user's answer once the dialog
// is up, however long it takes, and `failed` whenever the dialog does not come
// up in time, the server stops answering or the child dies without a word. A
// stand-in module plays the dialog inside the real child.

#include "platform/linux/print_child.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using platform::PrintResult;
using platform::linux_desktop::DisplayProbe;
using platform::linux_desktop::PrintChildRequest;
using platform::linux_desktop::PrintTimings;
using platform::linux_desktop::runPrintChild;

// What the stand-in dialog does, in the child.
enum class Dialog {
  print, cancel, fail, printAfterAWhile, neverShows, showsThenHangs, diesWithoutAnswer, isKilled, isTerminated
};

[[noreturn]] void hang() {
  for (;;) pause();
}

int playDialog(void* document, const CorvanePrintRequest* request) {
  switch (*static_cast<Dialog*>(document)) {
    case Dialog::print:
      request->shown(request->context);
      return corvanePrintPrinted;
    case Dialog::cancel:
      request->shown(request->context);
      return corvanePrintCancelled;
    case Dialog::fail:
      return corvanePrintFailed;
    case Dialog::printAfterAWhile:
      request->shown(request->context);
      usleep(600 * 1000);
      return corvanePrintPrinted;
    case Dialog::neverShows:
      hang();
    case Dialog::showsThenHangs:
      request->shown(request->context);
      hang();
    case Dialog::diesWithoutAnswer:
      request->shown(request->context);
      _exit(3);
    case Dialog::isKilled:
      kill(getpid(), SIGKILL);
      hang();
    case Dialog::isTerminated:
      request->shown(request->context);
      kill(getpid(), SIGTERM);
      hang();
  }
  return corvanePrintFailed;
}

const CorvanePrintModule standIn = {kCorvanePrintModuleVersion, nullptr, nullptr, nullptr, playDialog};

// A server that answers its first `answering` round trips, then no more.
class CountedProbe final : public DisplayProbe {
 public:
  explicit CountedProbe(int answering) : left_(answering) {}
  bool answers(std::chrono::milliseconds /*limit*/) override {
    ++asked;
    return left_-- > 0;
  }
  const char* gdkBackend() const override { return "x11"; }
  int asked = 0;

 private:
  int left_;
};

constexpr PrintTimings kQuick{std::chrono::milliseconds(100), std::chrono::milliseconds(300),
                              std::chrono::milliseconds(50)};

PrintResult runDialog(Dialog dialog, DisplayProbe& probe, PrintTimings timings = kQuick) {
  PrintChildRequest request{&standIn, &dialog, {}};
  return runPrintChild(request, probe, timings);
}

// Every child the run made has been reaped: none is left to us.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(PrintChild, TheAnswerGivenOnceTheDialogIsUpIsTheResult) {
  const std::pair<Dialog, PrintResult> cases[] = {{Dialog::print, PrintResult::printed},
                                                  {Dialog::cancel, PrintResult::cancelled},
                                                  {Dialog::fail, PrintResult::failed}};
  for (const auto& [dialog, result] : cases) {
    CountedProbe probe(1000);
    EXPECT_EQ(runDialog(dialog, probe), result);
    EXPECT_TRUE(noChildLeft());
  }
}

TEST(PrintChild, AShownDialogMayOutlastTheSetUpBound) {
  CountedProbe probe(1000);
  EXPECT_EQ(runDialog(Dialog::printAfterAWhile, probe), PrintResult::printed);
  EXPECT_GT(probe.asked, 0);  // the server was watched while the user chose
}

TEST(PrintChild, ADialogThatNeverComesUpFailsAtTheSetUpBoundAndIsEnded) {
  CountedProbe probe(1000);
  EXPECT_EQ(runDialog(Dialog::neverShows, probe), PrintResult::failed);
  EXPECT_TRUE(noChildLeft());
}

TEST(PrintChild, AServerThatStopsAnsweringEndsTheRunBeforeOrAfterTheDialogIsUp) {
  // The set-up bound is far away: only the probe can end these runs.
  const PrintTimings patient{std::chrono::milliseconds(100), std::chrono::milliseconds(60000),
                             std::chrono::milliseconds(50)};
  for (Dialog dialog : {Dialog::neverShows, Dialog::showsThenHangs}) {
    CountedProbe probe(3);
    EXPECT_EQ(runDialog(dialog, probe, patient), PrintResult::failed);
    EXPECT_EQ(probe.asked, 4);
    EXPECT_TRUE(noChildLeft());
  }
}

TEST(PrintChild, AChildThatEndsWithoutAnAnswerFails) {
  for (Dialog dialog : {Dialog::diesWithoutAnswer, Dialog::isKilled}) {
    CountedProbe probe(1000);
    EXPECT_EQ(runDialog(dialog, probe), PrintResult::failed);
    EXPECT_TRUE(noChildLeft());
  }
}

// The job's own handler for SIGTERM: it notes the signal in a pipe.
int noted[2] = {-1, -1};
void noteTermination(int) {
  const char byte = 1;
  (void)!::write(noted[1], &byte, 1);
}

TEST(PrintChild, ASigtermForTheDialogEndsTheChildAndIsNoneOfTheJobs) {
  // The job ends on SIGTERM through a handler of its own; the child must not
  // run it, which would end the job unanswered while the dialog lived on.
  ASSERT_EQ(::pipe2(noted, O_NONBLOCK | O_CLOEXEC), 0);
  struct sigaction mine {}, before {};
  mine.sa_handler = noteTermination;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &before), 0);
  CountedProbe probe(20);  // an old child that lived on would still be ended
  EXPECT_EQ(runDialog(Dialog::isTerminated, probe), PrintResult::failed);
  ::sigaction(SIGTERM, &before, nullptr);
  EXPECT_LT(probe.asked, 20) << "the child outlived its SIGTERM";
  char byte;
  EXPECT_EQ(::read(noted[0], &byte, 1), -1) << "the job's handler ran";
  EXPECT_TRUE(noChildLeft());
  ::close(noted[0]);
  ::close(noted[1]);
}

}  // namespace
}  // namespace corvane
