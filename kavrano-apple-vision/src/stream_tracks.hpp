#pragma once
// The tracks of a multiplexed daemon: one per stream number, the least
// recently used dropped past kMaxStreamTracks (that stream is then simply
// detected afresh on its next frame).

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

namespace kavrano_vision {

// Well above the engine's 64 named streams: numbers of ended streams are
// never reused, so they must not push out a live but quiet stream's track.
inline constexpr std::size_t kMaxStreamTracks = 256;

template <typename Track>
class StreamTracks {
 public:
  // The stream's track, made with make() when it has none; it becomes the most
  // recently used. Stream 0, a still, has no track and is never asked for.
  template <typename Make>
  Track& track_for(std::uint32_t stream, const Make& make) {
    if (auto found = index_.find(stream); found != index_.end()) {
      order_.splice(order_.begin(), order_, found->second);
      return found->second->second;
    }
    if (order_.size() >= kMaxStreamTracks) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(stream, make());
    index_.emplace(stream, order_.begin());
    return order_.front().second;
  }

  bool holds(std::uint32_t stream) const { return index_.contains(stream); }
  std::size_t size() const { return order_.size(); }

 private:
  std::list<std::pair<std::uint32_t, Track>> order_;  // most recently used first
  std::unordered_map<std::uint32_t, typename decltype(order_)::iterator> index_;
};

}  // namespace kavrano_vision
