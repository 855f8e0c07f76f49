#pragma once
// A bounded multi-receiver broadcast channel. The sender never waits: it
// keeps the last `capacity` items, and a receiver that falls further behind
// is told how many it lost and goes on with the oldest item still held. Each
// receiver may register a waker, called (outside the channel's lock, on the
// sender's thread) when an item arrives or the channel closes; the waker
// must not block. The channel closes when its sender is destroyed. Items
// every receiver has read go at the sender's drop_oldest, and all of them
// when the last receiver leaves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sorvik::lab {

template <typename T>
class BroadcastReceiver;

template <typename T>
struct RecvResult {
  enum class Kind { item, lagged, empty, closed };
  Kind kind = Kind::empty;
  T item{};
  std::uint64_t skipped = 0;  // lagged: how many items were lost
};

namespace broadcast_detail {

template <typename T>
struct Shared {
  using Waker = std::function<void()>;
  explicit Shared(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> items;          // items[i] has sequence number `first_seq + i`
  std::uint64_t first_seq = 0;  // of items.front()
  bool closed = false;
  std::uint64_t next_receiver_id = 0;
  struct Receiver {
    std::uint64_t id = 0;
    std::shared_ptr<Waker> waker;
    std::uint64_t next_seq = 0;  // of the next item it reads
  };
  std::vector<Receiver> receivers;

  std::uint64_t end_seq() const { return first_seq + items.size(); }

  Receiver* receiver_locked(std::uint64_t id) {
    for (Receiver& r : receivers)
      if (r.id == id) return &r;
    return nullptr;
  }

  void pop_front_locked() {
    items.pop_front();
    ++first_seq;
  }

  std::vector<std::shared_ptr<Waker>> wakers_locked() const {
    std::vector<std::shared_ptr<Waker>> out;
    for (const Receiver& r : receivers)
      if (r.waker && *r.waker) out.push_back(r.waker);
    return out;
  }
};

template <typename T>
void wake(const std::vector<std::shared_ptr<typename Shared<T>::Waker>>& wakers) {
  for (const auto& waker : wakers) (*waker)();
}

}  // namespace broadcast_detail

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : shared_(std::make_shared<broadcast_detail::Shared<T>>(capacity)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // The number of receivers the item reached (0: dropped at once).
  std::size_t send(T item) {
    std::vector<std::shared_ptr<typename broadcast_detail::Shared<T>::Waker>> wakers;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(shared_->mutex);
      receivers = shared_->receivers.size();
      if (receivers == 0) return 0;
      shared_->items.push_back(std::move(item));
      if (shared_->items.size() > shared_->capacity) shared_->pop_front_locked();
      wakers = shared_->wakers_locked();
    }
    broadcast_detail::wake<T>(wakers);
    return receivers;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers.size();
  }

  // A receiver that sees only items sent from now on.
  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(shared_); }

  // Lets go of the oldest items that every receiver has read, and past them
  // of those `stale(item)` says no receiver needs any more: a receiver that
  // had not read one is told it lagged. Gives how many went.
  template <typename Stale>
  std::size_t drop_oldest(Stale&& stale) {
    std::lock_guard lock(shared_->mutex);
    auto& s = *shared_;
    std::uint64_t read_by_all = s.end_seq();
    for (const auto& r : s.receivers) read_by_all = std::min(read_by_all, r.next_seq);
    std::size_t dropped = 0;
    while (!s.items.empty() &&
           (s.first_seq < read_by_all || stale(std::as_const(s.items.front())))) {
      s.pop_front_locked();
      ++dropped;
    }
    return dropped;
  }

 private:
  void close() {
    if (!shared_) return;
    std::vector<std::shared_ptr<typename broadcast_detail::Shared<T>::Waker>> wakers;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) return;
      shared_->closed = true;
      shared_->items.clear();
      wakers = shared_->wakers_locked();
    }
    broadcast_detail::wake<T>(wakers);
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept { *this = std::move(other); }
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      shared_ = std::move(other.shared_);
      id_ = other.id_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  explicit operator bool() const { return shared_ != nullptr; }

  // Called on every send and on closing; replaces an earlier waker.
  void set_waker(std::function<void()> waker) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    if (auto* r = shared_->receiver_locked(id_))
      r->waker = std::make_shared<std::function<void()>>(std::move(waker));
  }

  RecvResult<T> try_recv() {
    RecvResult<T> out;
    if (!shared_) {
      out.kind = RecvResult<T>::Kind::closed;
      return out;
    }
    std::lock_guard lock(shared_->mutex);
    auto& s = *shared_;
    // Only a receiver made after the channel closed has no place in it.
    auto* self = s.receiver_locked(id_);
    if (self == nullptr) {
      out.kind = RecvResult<T>::Kind::closed;
      return out;
    }
    std::uint64_t& next_seq = self->next_seq;
    if (next_seq < s.first_seq) {
      out.kind = RecvResult<T>::Kind::lagged;
      out.skipped = s.first_seq - next_seq;
      next_seq = s.first_seq;
      return out;
    }
    if (next_seq < s.end_seq()) {
      out.kind = RecvResult<T>::Kind::item;
      out.item = s.items[static_cast<std::size_t>(next_seq - s.first_seq)];
      ++next_seq;
      return out;
    }
    out.kind = s.closed ? RecvResult<T>::Kind::closed : RecvResult<T>::Kind::empty;
    return out;
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> shared)
      : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    id_ = shared_->next_receiver_id++;
    if (!shared_->closed) shared_->receivers.push_back({id_, nullptr, shared_->end_seq()});
  }

  void leave() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      auto& s = *shared_;
      std::erase_if(s.receivers, [this](const auto& r) { return r.id == id_; });
      // Nobody is left to read what is held; a new receiver starts after it.
      if (s.receivers.empty()) {
        s.first_seq = s.end_seq();
        s.items.clear();
      }
    }
    shared_.reset();
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
  std::uint64_t id_ = 0;
};

}  // namespace sorvik::lab
