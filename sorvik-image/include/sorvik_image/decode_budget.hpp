#pragma once
// What the pictures being decoded may take at once, for the whole process: a
// reader reserves the bytes a decode will hold before it starts and gives them
// back when it lets go of the pixels. So the memory frames in flight take is
// one bounded sum, whatever size the posted pictures claim and however many
// workers read them.
//
// Every wait for room ends by its deadline in a busy refusal, and a thread
// that already holds some never waits at all: it could be waiting for itself.
// A demand of more than half the budget is large: large pictures go one at a
// time in a lane of their own, a second one is refused at once while the
// first waits or runs, and frames keep the other half beside it, so a camera
// frame never queues behind a picture that cannot share the budget.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik_image {

// How long a reader waits for room before it is told to retry: a camera
// frame briefly, since the next one is on its way; a posted picture's
// analysis about as long as the helper's line lets it wait.
inline constexpr std::chrono::milliseconds kFrameDecodeWait{2'000};
inline constexpr std::chrono::milliseconds kPictureDecodeWait{15'000};

inline constexpr std::string_view kDecodeBusyMessage =
    "Too many pictures are being decoded at once. Wait briefly and retry.";

class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t capacity);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes reserved until this is destroyed. It may be moved to and released
  // on another thread; it still counts as held by the thread that took it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    std::size_t bytes() const { return bytes_; }
    // Gives back all but `bytes`: a decode's working memory once it ended.
    void shrink_to(std::size_t bytes);

   private:
    friend class DecodeBudget;
    Hold(DecodeBudget* budget, std::size_t bytes, bool large, std::uint64_t taker)
        : budget_(budget), bytes_(bytes), large_(large), taker_(taker) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
    bool large_ = false;
    std::uint64_t taker_ = 0;  // the taking thread's number, never reused
  };

  // `bytes` once they fit, or busy (kDecodeBusyMessage) by `deadline`; busy
  // at once on a thread holding some that finds no room, and for a large
  // demand while another is in its lane. A frame goes as soon as it fits
  // beside the current holds, whoever waits. A large picture waits until the
  // frames hold at most the other half; one past the whole budget is decoded
  // then too, the frames' half beside it.
  sorvik::Result<Hold> reserve(std::size_t bytes, sorvik::Deadline deadline);

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  // The most ever held at once.
  std::size_t high_water() const;
  // Readers waiting for room.
  std::size_t waiting() const;

  // ---- seam, set from code only: the high-water mark from now on ----
  void reset_high_water_for_test();

 private:
  void shrink(Hold& hold, std::size_t bytes);
  void release(const Hold& hold);
  // What a running large picture takes from the frames' room.
  std::size_t lane_share_locked() const;
  std::size_t held_locked() const;
  using Holder = std::pair<std::uint64_t, std::size_t>;  // holds it took, outstanding
  std::vector<Holder>::iterator holder_locked(std::uint64_t thread);

  const std::size_t capacity_;
  const std::size_t large_above_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t frames_held_ = 0;
  enum class Lane { free, waiting, running } lane_ = Lane::free;
  std::size_t lane_bytes_ = 0;
  std::size_t high_water_ = 0;
  std::size_t waiting_ = 0;
  std::vector<Holder> holders_;
};

// The engine's one budget: 256 MiB, room for six 40-megapixel grey pictures.
DecodeBudget& decode_budget();

// Decoded pixels with the budget they reserved, held as long as they live.
template <typename Image>
struct Budgeted : Image {
  DecodeBudget::Hold hold;
};

template <typename Image>
inline constexpr std::size_t kBytesPerPixel = std::is_same_v<Image, GrayImage>  ? 1
                                              : std::is_same_v<Image, RgbImage> ? 3
                                                                                : 4;

// `decode` (decode_gray, decode_rgb, ...) once what the picture will hold
// fits in the budget, its hold shrunk to the pixels after it; busy past
// `deadline`. A picture sure to fail is decoded at once, for its error.
template <typename Image>
sorvik::Result<Budgeted<Image>> decode_within_budget(EncodedBytes bytes,
                                                     sorvik::Result<Image> (*decode)(EncodedBytes),
                                                     sorvik::Deadline deadline,
                                                     DecodeBudget& budget = decode_budget()) {
  const DecodeDemand demand = decode_demand(bytes);
  DecodeBudget::Hold hold;
  if (!demand.refused) {
    auto reserved = budget.reserve(static_cast<std::size_t>(demand.size.width) *
                                           static_cast<std::size_t>(demand.size.height) *
                                           kBytesPerPixel<Image> +
                                       demand.working_bytes,
                                   deadline);
    if (!reserved) return sorvik::fail(std::move(reserved).error());
    hold = std::move(*reserved);
  }
  auto decoded = decode(bytes);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  hold.shrink_to(decoded->pixels.size());
  return Budgeted<Image>{std::move(*decoded), std::move(hold)};
}

}  // namespace sorvik_image
