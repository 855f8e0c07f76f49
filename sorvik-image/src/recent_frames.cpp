#include "sorvik_image/recent_frames.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

namespace sorvik_image {

// The whole encoded bytes are the key, so two frames can never be mixed up.
struct RecentFrames::Entry {
  std::vector<std::uint8_t> bytes;
  bool colour_expected = false;
  // Valid once a decode giving that kind began; null pixels send the reader
  // to a decode of its own.
  std::shared_future<std::shared_ptr<const GrayImage>> gray;
  std::shared_future<std::shared_ptr<const RgbaImage>> rgba;
  std::size_t size = 0;  // encoded bytes, plus the pixels once they are in
};

namespace {

// A decode's answer to the readers waiting on it: null, "decode it
// yourself", unless pixels were given.
template <typename Image>
struct Answer {
  std::promise<std::shared_ptr<const Image>> promise;
  bool open = false;
  std::shared_future<std::shared_ptr<const Image>> open_future() {
    open = true;
    return promise.get_future().share();
  }
  void set(std::shared_ptr<const Image> pixels) {
    if (!open) return;
    open = false;
    promise.set_value(std::move(pixels));
  }
  ~Answer() { set(nullptr); }
};

// The decoding reader's pointer: the budget stays reserved while it is held.
template <typename Image, typename Owner>
std::shared_ptr<const Image> with_hold(std::shared_ptr<const Owner> owner, const Image* image,
                                       DecodeBudget::Hold hold) {
  struct Held {
    DecodeBudget::Hold hold;
    std::shared_ptr<const Owner> owner;
  };
  return std::shared_ptr<const Image>(
      std::make_shared<Held>(Held{std::move(hold), std::move(owner)}), image);
}

std::size_t pixel_count(ImageSize size) {
  return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
}

// A decode outside the set, within the budget.
template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> decode_held(
    DecodeBudget& budget, EncodedBytes bytes, sorvik::Result<Image> (*decode)(EncodedBytes)) {
  auto decoded = decode_within_budget(bytes, decode, budget);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return std::make_shared<const Budgeted<Image>>(std::move(*decoded));
}

// The eighths rgba_covering decodes a picture at; 8 for in full.
int covering_eighths(const DecodeDemand& demand, int min_width, int min_height) {
  if (demand.refused || min_width <= 0 || min_height <= 0) return 8;
  const int eighths = jpeg_scale_covering(demand.size, min_width, min_height);
  return eighths <= 4 ? eighths : 8;
}

template <typename Image>
std::optional<sorvik::Result<std::shared_ptr<const Image>>> waited(
    std::shared_future<std::shared_ptr<const Image>> future) {
  if (auto pixels = future.get()) return pixels;
  return std::nullopt;
}

}  // namespace

RecentFrames::RecentFrames(std::size_t max_frames, std::size_t max_bytes, DecodeBudget& budget)
    : max_frames_(max_frames), max_bytes_(max_bytes), budget_(budget) {}

void RecentFrames::trim_locked() {
  while (!entries_.empty() && (entries_.size() > max_frames_ || held_bytes_ > max_bytes_)) {
    held_bytes_ -= entries_.back()->size;
    entries_.pop_back();
  }
}

std::shared_ptr<RecentFrames::Entry> RecentFrames::entry_locked(EncodedBytes bytes) {
  auto it = std::ranges::find_if(entries_, [bytes](const std::shared_ptr<Entry>& e) {
    return e->bytes.size() == bytes.size() &&
           std::memcmp(e->bytes.data(), bytes.data(), bytes.size()) == 0;
  });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front();
  }
  auto entry = std::make_shared<Entry>();
  entry->bytes.assign(bytes.begin(), bytes.end());
  entry->size = bytes.size();
  entries_.push_front(entry);
  held_bytes_ += entry->size;
  trim_locked();
  return entry;
}

void RecentFrames::forget(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (auto at = std::ranges::find(entries_, entry); at != entries_.end()) {
    held_bytes_ -= entry->size;
    entries_.erase(at);
  }
}

void RecentFrames::add_pixels(const std::shared_ptr<Entry>& entry, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (std::ranges::find(entries_, entry) == entries_.end()) return;
  entry->size += bytes;
  held_bytes_ += bytes;
  trim_locked();
}

std::optional<sorvik::Result<RecentFrames::Frame>> RecentFrames::through_set(EncodedBytes bytes,
                                                                             Want want) {
  // Only a JPEG gives both forms from one decode.
  if (sniff_format(bytes) != ImageFormat::jpeg) return std::nullopt;
  Answer<GrayImage> gray_answer;
  Answer<RgbaImage> rgba_answer;
  std::shared_ptr<Entry> entry;
  bool both = false;
  {
    std::unique_lock lock(mutex_);
    entry = entry_locked(bytes);
    if (want == Want::gray && entry->gray.valid()) {
      auto future = entry->gray;
      lock.unlock();
      auto pixels = waited(std::move(future));
      if (!pixels) return std::nullopt;
      return Frame{std::move(**pixels), nullptr};
    }
    if (want == Want::rgba && entry->rgba.valid()) {
      auto future = entry->rgba;
      lock.unlock();
      auto pixels = waited(std::move(future));
      if (!pixels) return std::nullopt;
      return Frame{nullptr, std::move(**pixels)};
    }
    // Colour asked for first is decoded with its grey, which hand scoring
    // may read next; grey asked for first only when colour is expected.
    both = want == Want::rgba ? !entry->gray.valid() : entry->colour_expected;
    if (want == Want::gray || both) entry->gray = gray_answer.open_future();
    if (want == Want::rgba || both) entry->rgba = rgba_answer.open_future();
  }
  try {
    const DecodeDemand demand = decode_demand(bytes);
    if (demand.refused) {
      forget(entry);
      return std::nullopt;  // the reader's own decoder says why, from the header
    }
    const std::size_t pixels = pixel_count(demand.size);
    // One decode of several scans keeps every coefficient: it cannot give both.
    if (both && demand.working_bytes == 0) {
      DecodeBudget::Hold hold = budget_.reserve(pixels * 5);
      if (auto decoded = decode_jpeg_gray_and_rgba(bytes)) {
        auto shared = std::make_shared<const GrayAndRgba>(std::move(*decoded));
        gray_answer.set({shared, &shared->gray});
        rgba_answer.set({shared, &shared->rgba});
        add_pixels(entry, shared->gray.pixels.size() + shared->rgba.pixels.size());
        if (want == Want::gray)
          return Frame{with_hold(shared, &shared->gray, std::move(hold)), nullptr};
        return Frame{nullptr, with_hold(shared, &shared->rgba, std::move(hold))};
      }
    }
    if (both) {
      // Each form is decoded on its own: the other one's next reader starts
      // its own decode, and those waiting for it go to theirs.
      std::lock_guard lock(mutex_);
      if (want == Want::gray)
        entry->rgba = {};
      else
        entry->gray = {};
    }
    // The form wanted, by its own decoder; the set keeps what it gives.
    const auto decode_alone =
        [&]<typename Image>(Answer<Image>& answer, sorvik::Result<Image> (*decode)(EncodedBytes),
                            std::size_t channels) -> sorvik::Result<std::shared_ptr<const Image>> {
      DecodeBudget::Hold hold = budget_.reserve(pixels * channels + demand.working_bytes);
      auto decoded = decode(bytes);
      if (!decoded) {
        forget(entry);
        return sorvik::fail(std::move(decoded).error());
      }
      auto shared = std::make_shared<const Image>(std::move(*decoded));
      answer.set(shared);
      add_pixels(entry, shared->pixels.size());
      const Image* image = shared.get();
      return with_hold(std::move(shared), image, std::move(hold));
    };
    if (want == Want::gray) {
      rgba_answer.set(nullptr);
      auto grey = decode_alone(gray_answer, decode_gray, 1);
      if (!grey) return sorvik::fail(std::move(grey).error());
      return Frame{std::move(*grey), nullptr};
    }
    gray_answer.set(nullptr);
    auto colour = decode_alone(rgba_answer, decode_rgba, 4);
    if (!colour) return sorvik::fail(std::move(colour).error());
    return Frame{nullptr, std::move(*colour)};
  } catch (...) {
    forget(entry);  // the answers tell the waiters to decode for themselves
    throw;
  }
}

sorvik::Result<std::shared_ptr<const GrayImage>> RecentFrames::gray(EncodedBytes bytes) {
  if (auto read = through_set(bytes, Want::gray)) {
    if (!*read) return sorvik::fail(std::move(*read).error());
    return std::move((*read)->gray);
  }
  return decode_held<GrayImage>(budget_, bytes, decode_gray);
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba(EncodedBytes bytes) {
  if (auto read = through_set(bytes, Want::rgba)) {
    if (!*read) return sorvik::fail(std::move(*read).error());
    return std::move((*read)->rgba);
  }
  return decode_held<RgbaImage>(budget_, bytes, decode_rgba);
}

void RecentFrames::expect_colour(EncodedBytes bytes, int min_width, int min_height) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return;
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused || covering_eighths(demand, min_width, min_height) < 8 ||
      bytes.size() + pixel_count(demand.size) * 5 > max_bytes_)
    return;
  std::lock_guard lock(mutex_);
  entry_locked(bytes)->colour_expected = true;
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba_covering(EncodedBytes bytes,
                                                                             int min_width,
                                                                             int min_height) {
  if (sniff_format(bytes) == ImageFormat::jpeg && min_width > 0 && min_height > 0) {
    const DecodeDemand demand = decode_demand(bytes);
    const int eighths = covering_eighths(demand, min_width, min_height);
    if (eighths < 8) {
      DecodeBudget::Hold hold = budget_.reserve(pixel_count(scaled_size(demand.size, eighths)) * 4 +
                                                demand.working_bytes);
      auto decoded = decode_rgba_scaled(bytes, eighths);
      if (!decoded) return sorvik::fail(std::move(decoded).error());
      auto shared = std::make_shared<const RgbaImage>(std::move(*decoded));
      const RgbaImage* image = shared.get();
      return with_hold(std::move(shared), image, std::move(hold));
    }
  }
  return rgba(bytes);
}

std::size_t RecentFrames::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

std::size_t RecentFrames::held_frames() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RecentFrames& recent_frames() {
  static RecentFrames frames(4, 48u << 20);
  return frames;
}

}  // namespace sorvik_image
