#include "server/periodic_tasks.hpp"

#include <exception>

namespace sorvik::lab {

using Clock = std::chrono::steady_clock;

Clock::time_point next_tick_after(Clock::time_point last_tick, std::chrono::milliseconds period,
                                  Clock::time_point now) {
  Clock::time_point next = last_tick + period;
  if (now <= next) return next;
  const auto late = now - last_tick;
  const auto ticks = (late + period - Clock::duration(1)) / period;  // rounded up
  return last_tick + ticks * period;
}

PeriodicTasks::PeriodicTasks() : shared_(std::make_shared<Shared>()) {}

PeriodicTasks::~PeriodicTasks() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void PeriodicTasks::start(PeriodicTaskSpec task_spec) {
  threads_.emplace_back([shared = shared_, task_spec = std::move(task_spec)] {
    // False when the set is being stopped.
    auto sleep_until = [&](Clock::time_point when) {
      std::unique_lock lock(shared->mutex);
      return !shared->wake.wait_until(lock, when, [&] { return shared->stopping; });
    };
    auto run_once = [&] {
      try {
        task_spec.run();
      } catch (const std::exception&) {
        // One failed run must not end the task; its own work reports what matters.
      } catch (...) {
      }
    };
    Clock::time_point tick = Clock::now() + task_spec.timing.first_delay;
    if (!sleep_until(tick)) return;
    run_once();
    if (!task_spec.timing.period) return;
    while (true) {
      tick = next_tick_after(tick, *task_spec.timing.period, Clock::now());
      if (!sleep_until(tick)) return;
      run_once();
    }
  });
}

}  // namespace sorvik::lab
