#pragma once
// What the pictures being decoded may take at once, for the whole process: a
// reader reserves the bytes a decode will hold before it starts and gives them
// back when it lets go of the pixels, and later readers wait, in turn, until
// theirs fit. So the memory frames in flight take is one fixed sum, whatever
// size the posted pictures claim and however many workers read them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "sorvik_image/image_codec.hpp"

namespace sorvik_image {

class DecodeBudget {
 public:
  explicit DecodeBudget(std::size_t capacity);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes reserved until this is destroyed.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class DecodeBudget;
    Hold(DecodeBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release();
    DecodeBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits for every earlier reader, then until `bytes` fit beside what is
  // held. More than the whole budget waits until nothing is held and is then
  // decoded alone, so a picture past the budget still gets read.
  Hold reserve(std::size_t bytes);

  std::size_t capacity() const { return capacity_; }
  std::size_t held() const;
  // The most ever held at once.
  std::size_t high_water() const;
  // Readers waiting for their turn or for room.
  std::size_t waiting() const;

 private:
  void release(std::size_t bytes);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  std::size_t high_water_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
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
// fits in the budget. A picture sure to fail is decoded at once, for its error.
template <typename Image>
sorvik::Result<Budgeted<Image>> decode_within_budget(EncodedBytes bytes,
                                                     sorvik::Result<Image> (*decode)(EncodedBytes),
                                                     DecodeBudget& budget = decode_budget()) {
  const DecodeDemand demand = decode_demand(bytes);
  DecodeBudget::Hold hold;
  if (!demand.refused)
    hold = budget.reserve(static_cast<std::size_t>(demand.size.width) *
                              static_cast<std::size_t>(demand.size.height) * kBytesPerPixel<Image> +
                          demand.working_bytes);
  auto decoded = decode(bytes);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return Budgeted<Image>{std::move(*decoded), std::move(hold)};
}

}  // namespace sorvik_image
