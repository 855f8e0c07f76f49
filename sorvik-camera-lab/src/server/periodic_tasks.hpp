#pragma once
// Background tasks of the desk server. Each task waits for its first delay,
// then runs on a fixed grid of ticks whose first tick is immediate; a tick
// that falls due while the previous run is still going is skipped, so runs
// never overlap and never bunch up after a slow run.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvik::lab {

struct PeriodicTiming {
  std::chrono::milliseconds first_delay{0};
  std::optional<std::chrono::milliseconds> period;  // none: runs once
};

// The engine's task timings; each task joins the schedule with its module.
namespace task_timing {
using namespace std::chrono_literals;
inline constexpr PeriodicTiming kStartupSelfTests{900ms, std::nullopt};
inline constexpr PeriodicTiming kFirstNativeCameraProbe{0ms, std::nullopt};
inline constexpr PeriodicTiming kLanHeartbeat{0ms, 10s};
inline constexpr PeriodicTiming kAccountSyncUpkeep{6s, 25s};
inline constexpr PeriodicTiming kUpdateCheck{8s, 60s};
inline constexpr PeriodicTiming kDeviceProfileUpload{12s, 900s};
inline constexpr PeriodicTiming kPhoneEndpointRefresh{10s, 10s};
// Often enough that a decoded frame outlives its stream by a second at most.
inline constexpr PeriodicTiming kRecentFramesSweep{1s, 1s};
inline constexpr PeriodicTiming kSideCamFrameRelease{5s, 5s};
}  // namespace task_timing

struct PeriodicTaskSpec {
  std::string name;
  PeriodicTiming timing;
  std::function<void()> run;  // exceptions are caught and the task goes on
};

// The tick after `last_tick` at which a run that ended at `now` may start:
// the first grid point not before `now`.
std::chrono::steady_clock::time_point next_tick_after(
    std::chrono::steady_clock::time_point last_tick, std::chrono::milliseconds period,
    std::chrono::steady_clock::time_point now);

// Runs each task on its own thread. In the engine the tasks live as long as
// the process; destroying the set stops and joins them (tests, in-process servers).
class PeriodicTasks {
 public:
  PeriodicTasks();
  PeriodicTasks(const PeriodicTasks&) = delete;
  PeriodicTasks& operator=(const PeriodicTasks&) = delete;
  ~PeriodicTasks();

  void start(PeriodicTaskSpec task_spec);
  std::size_t size() const { return threads_.size(); }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

}  // namespace sorvik::lab
