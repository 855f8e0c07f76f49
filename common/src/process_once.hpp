#pragma once

#include <pthread.h>

#include <mutex>

namespace sorvik::detail {

// One object of a kind for the process, made on first use and never freed:
// it serves until the process ends. A process forked from this one has none
// of its threads, so it makes its own.
template <typename T>
class ProcessOnce {
 public:
  // `make` gives the object, or null when it cannot (asked again next time).
  template <typename Make>
  static T* get(Make make) {
    std::lock_guard lock(creation_);
    if (!fork_handlers_) {
      ::pthread_atfork([] { creation_.lock(); }, [] { creation_.unlock(); },
                       [] {
                         instance_ = nullptr;
                         creation_.unlock();
                       });
      fork_handlers_ = true;
    }
    if (instance_ == nullptr) instance_ = make();
    return instance_;
  }

 private:
  static inline std::mutex creation_;
  static inline bool fork_handlers_ = false;
  static inline T* instance_ = nullptr;
};

}  // namespace sorvik::detail
