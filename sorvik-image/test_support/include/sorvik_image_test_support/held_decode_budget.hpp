#pragma once
// The whole of a decode budget, held by the thread that makes this until it
// lets go. A route run on that same thread is refused busy at once, since a
// thread holding budget never waits (it could be waiting for itself); run on
// another thread, the route waits for room until let_go().

#include <chrono>
#include <utility>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_image/decode_budget.hpp"

namespace sorvik::test_support {

class HeldDecodeBudget {
 public:
  explicit HeldDecodeBudget(sorvik_image::DecodeBudget& budget = sorvik_image::decode_budget()) {
    // Two halves, each a frame's: one whole would be a large picture, whose
    // lane a large demand would find taken instead of finding no room.
    for (int i = 0; i < 2; ++i)
      if (auto hold =
              budget.reserve(budget.capacity() / 2, sorvik::deadline_in(std::chrono::minutes(1))))
        holds_.push_back(std::move(*hold));
  }
  // Whether it holds the whole budget (false if another holder was there first).
  bool holds_all() const { return holds_.size() == 2; }
  void let_go() { holds_.clear(); }

 private:
  std::vector<sorvik_image::DecodeBudget::Hold> holds_;
};

}  // namespace sorvik::test_support
