#pragma once
// A fire-and-forget runner: a single worker thread draining a bounded queue
// (the engine has one for short jobs and one for cloud uploads). Work whose result nobody waits for
// goes here, so a burst of requests cannot pile up threads or memory; a job offered while the queue
// is full is dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvik::lab {

// The follow-up upload runner's queue: a round waiting is enough.
inline constexpr std::size_t kUploadRunnerCapacity = 4;

class BackgroundRunner {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;

  explicit BackgroundRunner(std::size_t capacity = kDefaultCapacity);
  // Runs what is queued, then stops.
  ~BackgroundRunner();
  BackgroundRunner(const BackgroundRunner&) = delete;
  BackgroundRunner& operator=(const BackgroundRunner&) = delete;

  // False when the job was dropped (queue full or runner stopping). A job
  // that throws is ended there; the runner goes on.
  bool post(std::function<void()> job);
  // Blocks until every job queued so far has run (for tests and shutdown).
  void drain();
  std::size_t dropped() const;

 private:
  void run();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::size_t dropped_ = 0;
  std::thread worker_;
};

}  // namespace sorvik::lab
