#pragma once
// What the pictures being decoded may take at once, for the whole process: a
// reader reserves the bytes a decode will hold before it starts and gives them
// back when it lets go of the pixels. The sum held never passes the capacity,
// but for one picture whose own demand passes it: that one is decoded alone,
// nothing else held beside it. So the most ever held is the larger of the
// capacity and the largest single demand, which kMaxDecodedPixels bounds: 40
// megapixels of a progressive 4:4:4 JPEG read as RGBA take 400 MB (two bytes
// a pixel for each component's coefficients, and the pixels), a CMYK one 480
// MB. That holds whatever the posted pictures claim and however many workers
// read them.
//
// Every wait for room ends by its deadline in a busy refusal, and a thread
// that already holds some never waits at all: it could be waiting for itself.
// A demand of more than half the capacity is large: large pictures go one at
// a time in a lane of their own, and a second one is refused at once while
// the first waits or runs. Frames go whenever they fit, past a large picture
// waiting; beside a running one they get what it leaves, so a camera frame
// never queues behind a picture that cannot share the budget: it goes at
// once beside it, or is refused busy by its own short deadline.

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

// No room by the deadline.
inline constexpr std::string_view kDecodeBusyMessage =
    "Too many pictures are being decoded at once. Wait briefly and retry.";
// A large picture found the lane taken by another.
inline constexpr std::string_view kLargePictureBusyMessage =
    "A large picture is already being decoded. Wait briefly and retry.";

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
    // Moves `bytes` of these (all, at most) into a hold of their own, a
    // frame's: one reservation serves two decodes, each giving back its own.
    Hold split(std::size_t bytes);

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
  // demand while another is in its lane (kLargePictureBusyMessage). A frame
  // goes as soon as it fits beside the current holds, whoever waits. A large
  // picture waits until it fits beside the frames; one past the whole
  // capacity until the frames hold nothing.
  sorvik::Result<Hold> reserve(std::size_t bytes, sorvik::Deadline deadline);
  // Whether the calling thread holds some: a wait of its own could then be
  // a wait for itself.
  bool held_by_this_thread() const;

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
  Hold split(Hold& hold, std::size_t bytes);
  void release(const Hold& hold);
  // What a running large picture takes from the frames' room: all of it
  // when it alone passes the capacity.
  std::size_t lane_share_locked() const;
  std::size_t held_locked() const;
  using Holder = std::pair<std::uint64_t, std::size_t>;  // holds it took, outstanding
  std::vector<Holder>::iterator holder_locked(std::uint64_t thread);
  std::vector<Holder>::const_iterator holder_locked(std::uint64_t thread) const;

  const std::size_t capacity_;
  const std::size_t large_above_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t frames_held_ = 0;
  enum class LargeLane { free, waiting, running } lane_ = LargeLane::free;
  std::size_t lane_bytes_ = 0;
  std::size_t high_water_ = 0;
  std::size_t waiting_ = 0;
  std::vector<Holder> holders_;
};

// The engine's one budget: 256 MiB, room for six 40-megapixel baseline grey
// pictures; a progressive 40-megapixel one passes it and is decoded alone.
DecodeBudget& decode_budget();

// Decoded pixels (an image, or the forms one decode gives) with the budget
// they reserved, held as long as they live.
template <typename Pixels>
struct Budgeted : Pixels {
  DecodeBudget::Hold hold;
};

template <typename Image>
inline constexpr std::size_t kBytesPerPixel = std::is_same_v<Image, GrayImage>  ? 1
                                              : std::is_same_v<Image, RgbImage> ? 3
                                                                                : 4;

template <typename Image>
std::size_t pixel_bytes(const Image& image) {
  return image.pixels.size();
}
inline std::size_t pixel_bytes(const GrayAndRgba& both) {
  return both.gray.pixels.size() + both.rgba.pixels.size();
}

// What `decode()` gives once `bytes` fit in the budget, its hold shrunk to
// the pixels after it; busy past `deadline`.
template <typename Decode>
auto decode_within_budget(DecodeBudget& budget, std::size_t bytes, sorvik::Deadline deadline,
                          Decode&& decode)
    -> sorvik::Result<Budgeted<typename std::invoke_result_t<Decode&>::value_type>> {
  using Pixels = typename std::invoke_result_t<Decode&>::value_type;
  auto hold = budget.reserve(bytes, deadline);
  if (!hold) return sorvik::fail(std::move(hold).error());
  auto decoded = decode();
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  hold->shrink_to(pixel_bytes(*decoded));
  return Budgeted<Pixels>{std::move(*decoded), std::move(*hold)};
}

// `decode` (decode_gray, decode_rgb, ...) within the budget, reserving what
// the picture's header says it will hold. A picture sure to fail is decoded
// at once, for its error.
template <typename Image>
sorvik::Result<Budgeted<Image>> decode_within_budget(EncodedBytes bytes,
                                                     sorvik::Result<Image> (*decode)(EncodedBytes),
                                                     sorvik::Deadline deadline,
                                                     DecodeBudget& budget = decode_budget()) {
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused) {
    auto decoded = decode(bytes);
    if (!decoded) return sorvik::fail(std::move(decoded).error());
    return Budgeted<Image>{std::move(*decoded), {}};
  }
  return decode_within_budget(budget,
                              static_cast<std::size_t>(demand.size.width) *
                                      static_cast<std::size_t>(demand.size.height) *
                                      kBytesPerPixel<Image> +
                                  demand.working_bytes,
                              deadline, [&] { return decode(bytes); });
}

}  // namespace sorvik_image
