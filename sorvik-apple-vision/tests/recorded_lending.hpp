#pragma once
// Stands in for a pool's slot on a calling thread: what a frame lent and took
// back, in order.

#include <mutex>
#include <string>
#include <vector>

#include "sorvik_common/threads.hpp"

namespace sorvik_apple_vision::test_support {

class RecordedLending final : public sorvik::WaitHooks {
 public:
  // "lend"/"back" to anyone, "lend-others"/"back-others" to other kinds only.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void wait_begins(sorvik::LendTo to) override { add("lend", to); }
  void wait_ends(sorvik::LendTo to) override { add("back", to); }

 private:
  void add(std::string what, sorvik::LendTo to) {
    std::lock_guard lock(mutex_);
    events_.push_back(what + (to == sorvik::LendTo::other_kinds ? "-others" : ""));
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace sorvik_apple_vision::test_support
