#pragma once
// One thread for every child reaped at its exit: it waits on their process
// descriptors and runs each one's action once its process has ended.

#include <sys/types.h>

#include <functional>

namespace sorvik::detail {

// Runs `ended` on the watcher's thread once child `pid` has ended (or has
// been reaped by someone else). False when it cannot be watched (no process
// descriptors on this system or kernel, no thread): the child is then reaped
// as any other.
bool watch_exit_of(pid_t pid, std::function<void()> ended);

}  // namespace sorvik::detail
