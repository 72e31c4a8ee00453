// The threads a frame's bands are shared out to.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/jpeg/band_pool.hpp"
#include "platform/jpeg/row_segments.hpp"

namespace corvane::platform::jpeg {
namespace {

TEST(JpegBandPoolConcurrency, EveryTaskRunsOnceAndTheCallerRunsTheFirst) {
  BandPool pool(3);
  ASSERT_EQ(pool.workers(), 3);
  // Fewer tasks than threads, all of them, and more than there are threads
  // for (cut to what the pool can run), many times over.
  for (int round = 0; round < 200; ++round) {
    const int asked = round % 6;
    const int expected = std::min(asked, 4);
    std::vector<std::atomic<int>> runs(6);
    std::atomic<bool> firstOnCaller{false};
    const auto caller = std::this_thread::get_id();
    pool.run(asked, [&](int i) {
      runs[static_cast<std::size_t>(i)]++;
      if (i == 0) firstOnCaller = std::this_thread::get_id() == caller;
    });
    for (int i = 0; i < 6; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), i < expected ? 1 : 0) << round;
    if (expected > 0) {
      ASSERT_TRUE(firstOnCaller.load()) << round;
    }
  }
}

TEST(JpegBandPoolConcurrency, WorkersTakeTheOthersWhileTheCallerIsBusy) {
  BandPool pool(2);
  std::mutex m;
  std::condition_variable changed;
  int othersDone = 0;
  bool sawThem = false;
  pool.run(3, [&](int i) {
    std::unique_lock<std::mutex> lock(m);
    if (i == 0) {
      // Bounded: a pool that left them to the caller would fail, not hang.
      sawThem = changed.wait_for(lock, std::chrono::seconds(5), [&] { return othersDone == 2; });
    } else {
      ++othersDone;
      changed.notify_all();
    }
  });
  EXPECT_TRUE(sawThem);
  EXPECT_EQ(othersDone, 2);
}

TEST(JpegBandPoolConcurrency, APoolWithoutWorkersRunsOnTheCaller) {
  BandPool pool(0);
  int runs = 0;
  pool.run(3, [&](int i) { runs += 1 + i; });
  EXPECT_EQ(runs, 1);
}

TEST(JpegBandPool, TheDefaultLeavesACoreFreeAndStaysSmall) {
  const int limit = defaultBandLimit();
  EXPECT_GE(limit, 1);
  EXPECT_LE(limit, 4);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores > 1) {
    EXPECT_LT(limit, cores);
  }
}

TEST(JpegFrameHeight, IsWrittenIntoTheFrameHeaderOnly) {
  // SOI, a DQT-like segment whose bytes would read as a height, SOF0 of
  // 16 rows and 40 columns, SOS.
  std::vector<std::uint8_t> header = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x05, 0x00, 0x10, 0x00,
                                      0xFF, 0xC0, 0x00, 0x08, 0x08, 0x00, 0x10, 0x00, 0x28, 0x01,
                                      0xFF, 0xDA, 0x00, 0x02};
  auto written = header;
  ASSERT_TRUE(setFrameHeight(written, 1080));
  auto expected = header;
  expected[14] = 0x04;
  expected[15] = 0x38;
  EXPECT_EQ(written, expected);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    int height;
  } refused[] = {
      {"no frame header before the scan", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, 16},
      {"not a JPEG", {0x00, 0x00, 0xFF, 0xC0, 0x00, 0x08, 0x08, 0x00, 0x10, 0x00}, 16},
      {"a segment running past the end", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x40, 0x08}, 16},
      {"a height JPEG cannot hold", header, 70000},
      {"no height", header, 0},
  };
  for (auto& c : refused) EXPECT_FALSE(setFrameHeight(c.bytes, c.height)) << c.what;
}

}  // namespace
}  // namespace corvane::platform::jpeg
