#include "turns.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvik_test_support/eventually.hpp"

namespace sorvik_apple_vision::detail {
namespace {

// Calls queue up behind a held turn in a known order, then the turn goes
// round; the order they were served in is the line's order.
std::string served_order(const std::string& queued) {
  Turns turns;
  std::mutex mutex;
  std::string served;
  std::vector<std::jthread> calls;
  turns.take(false);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const char kind = queued[i];
    calls.emplace_back([&, kind] {
      Turn turn(turns, kind == 'o');
      std::lock_guard lock(mutex);
      served += kind;
    });
    EXPECT_TRUE(sorvik::test_support::eventually([&] { return turns.waiting() == i + 1; }));
  }
  turns.give_back();
  calls.clear();
  return served;
}

TEST(Turns, TheOverheadCameraGoesFirstButNeverStarvesTheOthers) {
  struct Case {
    const char* queued;  // o: the overhead camera's call, s: another's
    const char* served;
  };
  const Case cases[] = {
      {"so", "os"},         {"ssoo", "ooss"}, {"sooooo", "ooosoo"}, {"ssoooooo", "ooosooos"},
      {"oooooo", "oooooo"}, {"sss", "sss"},
  };
  for (const Case& c : cases) EXPECT_EQ(served_order(c.queued), c.served) << c.queued;
}

}  // namespace
}  // namespace sorvik_apple_vision::detail
