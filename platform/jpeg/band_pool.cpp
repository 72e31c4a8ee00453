#include "platform/jpeg/band_pool.hpp"

#include <algorithm>
#include <system_error>

namespace corvane::platform::jpeg {

BandPool::BandPool(int workers) {
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // a frame then uses the threads there are
    }
  }
}

BandPool::~BandPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BandPool::run(int count, const std::function<void(int)>& task) {
  count = std::clamp(count, 0, workers() + 1);
  if (count == 0) return;
  if (count == 1) {
    task(0);
    return;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 1;  // the first is the caller's
    finished_ = 0;
    generation = ++generation_;
  }
  wake_.notify_all();
  task(0);
  // Then whatever no worker has taken yet: on a busy machine a worker may
  // not get a core for a while, and the frame must not wait for it to start.
  int finished = 1;
  for (int i; (i = claim(generation)) >= 0; ++finished) task(i);
  std::unique_lock<std::mutex> lock(mutex_);
  finished_ += finished;
  done_.wait(lock, [this] { return finished_ == count_; });
  task_ = nullptr;
}

int BandPool::claim(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || next_ >= count_) return -1;
  return next_++;
}

void BandPool::work() {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    const std::function<void(int)>* task = task_;
    lock.unlock();
    // The task of this generation stays valid until every claimed band is
    // finished, and a band is only claimed while its generation is current.
    int finished = 0;
    for (int i; (i = claim(seen)) >= 0; ++finished) (*task)(i);
    lock.lock();
    if (finished > 0) {
      finished_ += finished;
      if (finished_ == count_) done_.notify_one();
    }
  }
}

int defaultBandLimit() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 4);
}

}  // namespace corvane::platform::jpeg
