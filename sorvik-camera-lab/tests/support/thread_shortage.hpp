#pragma once
// Threads (sorvik::start_thread's) past the first `given` fail to start, as they do when the
// system has no more to give (RLIMIT_NPROC, which root ignores). In place
// while the object lives.

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "sorvik_common/threads.hpp"

namespace sorvik::lab::testing {

class ThreadShortage {
 public:
  explicit ThreadShortage(std::size_t given) : given_(given) {
    set_thread_starter_for_test([this](std::move_only_function<void()> body) {
      if (started_ >= given_)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started_;
      return std::thread([this, body = std::move(body)]() mutable {
        body();
        ++ended_;
      });
    });
  }
  ~ThreadShortage() { set_thread_starter_for_test({}); }
  ThreadShortage(const ThreadShortage&) = delete;
  ThreadShortage& operator=(const ThreadShortage&) = delete;

  std::size_t started() const { return started_; }
  std::size_t ended() const { return ended_; }

 private:
  const std::size_t given_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> ended_{0};
};

}  // namespace sorvik::lab::testing
