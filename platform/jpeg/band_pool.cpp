#include "platform/jpeg/band_pool.hpp"

#include <algorithm>
#include <system_error>

namespace corvane::platform::jpeg {

BandPool::BandPool(int workers) {
  for (int i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this, i] { work(i + 1); });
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
  if (count > 1) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = &task;
      count_ = count;
      pending_ = count - 1;
      ++generation_;
    }
    wake_.notify_all();
  }
  task(0);
  if (count > 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    task_ = nullptr;
  }
}

void BandPool::work(int index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
    if (stopping_) return;
    seen = generation_;
    if (index >= count_) continue;  // a frame of fewer bands than threads
    const std::function<void(int)>* task = task_;
    lock.unlock();
    (*task)(index);
    lock.lock();
    if (--pending_ == 0) done_.notify_one();
  }
}

int defaultBandLimit() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores - 1, 1, 4);
}

}  // namespace corvane::platform::jpeg
