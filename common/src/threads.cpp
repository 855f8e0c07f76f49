#include "sorvik_common/threads.hpp"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace sorvik {

namespace {

std::mutex starter_mutex;
ThreadStarter& thread_starter() {
  static ThreadStarter starter;
  return starter;
}

thread_local WaitHooks* wait_hooks = nullptr;
thread_local bool waiting = false;

}  // namespace

void set_thread_starter_for_test(ThreadStarter starter) {
  std::lock_guard lock(starter_mutex);
  thread_starter() = std::move(starter);
}

Result<std::thread> start_thread(const char* name, std::move_only_function<void()> body) {
  ThreadStarter starter;
  {
    std::lock_guard lock(starter_mutex);
    starter = thread_starter();
  }
  try {
    std::thread thread = starter ? starter(std::move(body)) : std::thread(std::move(body));
    (void)::pthread_setname_np(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start thread \"") + name + "\": " + e.what());
  }
}

void set_thread_wait_hooks(WaitHooks* hooks) {
  wait_hooks = hooks;
}

WaitingScope::WaitingScope() : hooks_(waiting ? nullptr : wait_hooks) {
  if (hooks_ == nullptr) return;
  waiting = true;
  hooks_->wait_begins();
}

WaitingScope::~WaitingScope() {
  if (hooks_ == nullptr) return;
  hooks_->wait_ends();
  waiting = false;
}

}  // namespace sorvik
