// The thread that starts every child tied to this process's life.

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "process_once.hpp"
#include "spawn.hpp"

namespace sorvik::detail {
namespace {

// Long-lived children are started from one thread that lives as long as the
// process: the death signal follows the thread that started a child, and the
// threads that ask for children (a worker of a pool, a thread of one request)
// may end long before it.
class Spawner {
 public:
  // Null when no thread can be started.
  static Spawner* instance() {
    return ProcessOnce<Spawner>::get([]() -> Spawner* {
      auto made = std::unique_ptr<Spawner>(new Spawner());
      try {
        std::thread([spawner = made.get()] { spawner->serve(); }).detach();
      } catch (const std::system_error&) {
        return nullptr;
      }
      return made.release();
    });
  }

  Result<pid_t> spawn(const SpawnRequest& request) {
    Job job{.request = &request};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    wake_.notify_one();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return std::move(*job.result);
  }

 private:
  struct Job {
    const SpawnRequest* request;
    std::optional<Result<pid_t>> result;
  };

  void serve() {
    // Signals for the process go to the threads that handle them.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> spawned = spawn_process(*job->request);
      lock.lock();
      job->result.emplace(std::move(spawned));
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

}  // namespace

// A child that may outlive the thread asking for it.
Result<pid_t> spawn_long_lived(const SpawnRequest& request) {
  if (!request.dies_with_parent) return spawn_process(request);
  Spawner* spawner = Spawner::instance();
  if (spawner == nullptr) return spawn_process(request);
  return spawner->spawn(request);
}

}  // namespace sorvik::detail
