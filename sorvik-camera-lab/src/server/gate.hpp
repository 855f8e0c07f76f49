#pragma once
// A lock that admits one holder at a time for long operations that must not
// overlap (LAN listener start, self-test runs, camera refresh, HITL upload).
// Unlike a mutex, a hold may last across waits and be released on another
// thread than the one that took it.

#include <optional>
#include <semaphore>
#include <utility>

namespace sorvik::lab {

class Gate {
 public:
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release() {
      if (gate_ != nullptr) std::exchange(gate_, nullptr)->slot_.release();
    }

   private:
    friend class Gate;
    explicit Hold(Gate* gate) : gate_(gate) {}
    Gate* gate_;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Waits until the gate is free.
  Hold enter() {
    slot_.acquire();
    return Hold(this);
  }
  // Takes the gate only when nobody holds it.
  std::optional<Hold> try_enter() {
    if (!slot_.try_acquire()) return std::nullopt;
    return Hold(this);
  }

 private:
  std::binary_semaphore slot_{1};
};

}  // namespace sorvik::lab
