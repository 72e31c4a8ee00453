#pragma once
// A few threads that encode the bands of one frame beside the caller. Bands of
// MCU rows code independently (a restart after every row), so a busy frame
// can be cut into a handful of them, each encoded on its own thread, and put
// together again in row order. The threads are made once, for the encoder's
// life, and sleep between frames.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::platform::jpeg {

class BandPool {
 public:
  // Starts up to `workers` threads; fewer when the system will not make
  // them (workers() says how many run).
  explicit BandPool(int workers);
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs task(0) .. task(count - 1), each once, and returns when all have
  // returned: task(0) on the calling thread, the others on whichever thread
  // takes them first, the caller included once it is done with its own.
  // count is at most workers() + 1. The task must not throw.
  void run(int count, const std::function<void(int)>& task);

 private:
  void work();
  // The next task of `generation` nobody has taken, or -1.
  int claim(std::uint64_t generation);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  int next_ = 0;
  int finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many bands a frame may be cut into on this machine: the caller and at
// most three workers, and one core always left to the rest of the system
// (capture, the host, the viewer).
int defaultBandLimit();

}  // namespace corvane::platform::jpeg
