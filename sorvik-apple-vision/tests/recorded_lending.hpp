#pragma once
// Stands in for a pool's slot on a calling thread: what a frame lent and took
// back, in order.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sorvik_common/threads.hpp"

namespace sorvik_apple_vision::test_support {

class RecordedLending final : public sorvik::WaitHooks {
 public:
  // "lend" as a wait begins, "back" as it ends.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void wait_begins() override { add("lend"); }
  void wait_ends() override { add("back"); }

 private:
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(what));
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace sorvik_apple_vision::test_support
