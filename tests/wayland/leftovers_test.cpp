// What the backend must give back on a headless mutter: streams started and
// stopped again and again (each start makes a session, a PipeWire connection
// and its thread, and bus watches), and a bus watch asked for while the bus
// thread was too busy to add it in time.

#include "platform/linux/backends_linux.hpp"
#include "platform/wayland/bus_wayland.hpp"
#include "platform/wayland/session_wayland.hpp"
#include "tests/support/process.hpp"
#include "tests/wayland/headless_mutter.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <asio/executor_work_guard.hpp>

#include <future>
#include <thread>

namespace corvane::platform {
namespace leftovers_test {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

// The match rules our connection holds on the bus, as the bus daemon counts
// them; -1 when it keeps no statistics.
int matchRules() {
  auto bus = wayland::Bus::shared();
  int rules = -1;
  if (!bus) return rules;
  bus->run(
      [&rules](sd_bus* b) {
        const char* unique = nullptr;
        if (sd_bus_get_unique_name(b, &unique) < 0) return;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
                               "GetConnectionStats", nullptr, &reply, "s", unique) < 0) {
          return;
        }
        (void)wayland::readDictionary(reply, [&](const std::string& key) {
          std::uint32_t value = 0;
          if (key != "MatchRules") return sd_bus_message_skip(reply, "v");
          const int r = sd_bus_message_read(reply, "v", "u", &value);
          rules = static_cast<int>(value);
          return r;
        });
        sd_bus_message_unref(reply);
      },
      wayland::kCallTimeout);
  return rules;
}

class Quiet final : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutputSample(Stream&, const SampleBuffer&, OutputType) override {}
  void streamDidStop(Stream&, const Failure& failure) override {
    std::lock_guard lock(mutex_);
    failures_.push_back(failure.description);
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> failures_;
};

std::optional<Failure> await(const std::function<void(Completion)>& call) {
  std::promise<std::optional<Failure>> done;
  auto answer = done.get_future();
  call([&](std::optional<Failure> f) { done.set_value(std::move(f)); });
  if (answer.wait_for(15s) != std::future_status::ready) return Failure{"test", -1, "no completion"};
  return answer.get();
}

// A headless mutter, the capture service on a main loop of its own thread,
// and the displays it lists.
class WaylandStreamChurn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
    mutter_.emplace();
    ASSERT_TRUE(mutter_->running()) << mutter_->problem();
    loop_ = std::thread([this] { main_.run(); });
    capture_ = wayland::makeScreenCapture(main_);
    std::promise<std::vector<Display>> listed;
    capture_->getShareableContent(false, false, [&](ShareableContent c, std::optional<Failure>) {
      listed.set_value(c.displays);
    });
    displays_ = listed.get_future().get();
    ASSERT_FALSE(displays_.empty());
  }
  void TearDown() override {
    capture_.reset();
    work_.reset();
    if (loop_.joinable()) loop_.join();
  }

  // A started stream of the first display.
  std::shared_ptr<Stream> start() {
    StreamConfiguration configuration;
    configuration.minimumFrameInterval = {1, 10};
    auto stream = capture_->createStream({displays_[0], {}}, configuration, quiet_);
    EXPECT_FALSE(stream->addStreamOutput(quiet_, OutputType::screen, main_.get_executor()));
    auto failure = await([&](Completion c) { stream->startCapture(std::move(c)); });
    EXPECT_FALSE(failure) << failure->description;
    return stream;
  }
  void stop(const std::shared_ptr<Stream>& stream) {
    EXPECT_FALSE(await([&](Completion c) { stream->stopCapture(std::move(c)); }));
  }

  std::optional<testing::HeadlessMutter> mutter_;
  asio::io_context main_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(main_);
  std::thread loop_;
  std::unique_ptr<ScreenCapture> capture_;
  std::shared_ptr<Quiet> quiet_ = std::make_shared<Quiet>();
  std::vector<Display> displays_;
};

TEST_F(WaylandStreamChurn, StartingAndStoppingFiftyTimesLeavesNothingBehind) {
  auto once = [&] { stop(start()); };
  // The first makes what lasts for the process (PipeWire's own set-up).
  once();
  once();
  std::this_thread::sleep_for(300ms);
  const int fds = openDescriptors(), tasks = testing::threadCount(), rules = matchRules();
  for (int i = 0; i < 50; ++i) once();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(openDescriptors(), fds) << "descriptors left behind";
  EXPECT_LE(testing::threadCount(), tasks) << "threads left behind";
  if (rules >= 0) {
    EXPECT_LE(matchRules(), rules) << "bus watches left behind";
  }
  std::cerr << "fds " << fds << " threads " << tasks << " rules " << rules << "\n";
  EXPECT_TRUE(quiet_->failures().empty()) << quiet_->failures().front();
}

// A stream that fails is kept by the agent until the host stops or replaces
// it, as a stopped stream: it must hold nothing meanwhile, neither its
// PipeWire thread nor the place input goes to.
TEST_F(WaylandStreamChurn, AFailedStreamLetsGoOfItsThreadAndItsInputAtOnce) {
  // What lasts for the process is made by a first stream.
  stop(start());
  std::this_thread::sleep_for(300ms);
  const int tasks = testing::threadCount();

  auto stream = start();
  ASSERT_NE(wayland::InputTargets::current(), nullptr);
  mutter_->killCompositor();
  for (int i = 0; i < 100 && quiet_->failures().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(quiet_->failures().empty()) << "the stream did not fail";
  bool released = false;
  for (int i = 0; i < 100 && !released; ++i) {
    released = wayland::InputTargets::current() == nullptr && testing::threadCount() <= tasks;
    if (!released) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(wayland::InputTargets::current(), nullptr) << "input still goes to the failed stream";
  EXPECT_LE(testing::threadCount(), tasks) << "the failed stream kept its thread";
  // Stopping it afterwards, as the host will, is still answered.
  stop(stream);
}

// The bus thread is held past the subscriber's bound (by a call to a
// compositor that does not answer, say): the subscriber is told there is no
// watch, so none may be added later, where nobody would ever take it away and
// its handler would still be called.
TEST(WaylandBus, AWatchThatCouldNotBeAddedInTimeIsNeverAdded) {
  if (auto missing = testing::HeadlessMutter::missingPrograms(); !missing.empty()) GTEST_SKIP() << missing;
  testing::HeadlessMutter mutter;
  ASSERT_TRUE(mutter.running()) << mutter.problem();
  auto bus = wayland::Bus::shared();
  ASSERT_TRUE(bus);
  const int rules = matchRules();
  if (rules < 0) GTEST_SKIP() << "the bus daemon keeps no statistics";

  bus->post([](sd_bus*) { std::this_thread::sleep_for(wayland::kCallTimeout + 500ms); });
  auto called = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t token = bus->subscribe(
      "type='signal',interface='org.corvane.Test',member='Ping'", [called](sd_bus_message*) { *called = true; });
  EXPECT_EQ(token, 0u);
  // Once the bus thread is free again, it has not added the watch late.
  EXPECT_EQ(matchRules(), rules) << "a watch nobody holds was added";
  bus->run(
      [](sd_bus* b) {
        sd_bus_emit_signal(b, "/org/corvane/Test", "org.corvane.Test", "Ping", "");
        sd_bus_flush(b);
      },
      wayland::kCallTimeout);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(*called) << "the handler of a watch nobody holds was called";
}

}  // namespace
}  // namespace leftovers_test
}  // namespace corvane::platform
