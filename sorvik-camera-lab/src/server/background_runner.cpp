#include "server/background_runner.hpp"

#include <cstdio>
#include <exception>

namespace sorvik::lab {

BackgroundRunner::BackgroundRunner(std::size_t capacity)
    : capacity_(capacity), worker_([this] { run(); }) {}

BackgroundRunner::~BackgroundRunner() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

bool BackgroundRunner::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      // Said once, so a lost record is never silent and a flood never floods stderr.
      if (dropped_++ == 0 && !stopping_)
        std::fprintf(stderr, "background work queue full: dropping jobs\n");
      return false;
    }
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void BackgroundRunner::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

std::size_t BackgroundRunner::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void BackgroundRunner::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "background job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "background job failed\n");
    }
    job = nullptr;
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace sorvik::lab
