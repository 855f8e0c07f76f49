#include "sorvik_image/recent_frames.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

namespace sorvik_image {

namespace {

// The grey one of a pair of things, or the colour one, by the form wanted.
template <typename Image, typename Grey, typename Colour>
auto& of_form(Grey& grey, Colour& colour) {
  if constexpr (std::is_same_v<Image, GrayImage>)
    return grey;
  else
    return colour;
}

}  // namespace

// The whole encoded bytes are the key, so two frames can never be mixed up.
struct RecentFrames::Entry {
  std::vector<std::uint8_t> bytes;
  bool colour_expected = false;
  // Valid once a decode giving that kind began; null pixels send the reader
  // to a decode of its own.
  std::shared_future<std::shared_ptr<const GrayImage>> gray;
  std::shared_future<std::shared_ptr<const RgbaImage>> rgba;
  std::size_t size = 0;  // encoded bytes, plus the pixels once they are in

  template <typename Image>
  std::shared_future<std::shared_ptr<const Image>>& form() {
    return of_form<Image>(gray, rgba);
  }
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

// The decoding reader's share, written once: reserved before its decode,
// shrunk to the pixels once the decode has ended, and kept by the pointer
// that reader gets (the set's own pointer holds none).
template <typename Owner>
struct Reserved {
  std::shared_ptr<const Owner> pixels;
  DecodeBudget::Hold hold;
};

std::size_t pixel_bytes(const GrayAndRgba& both) {
  return both.gray.pixels.size() + both.rgba.pixels.size();
}
template <typename Image>
std::size_t pixel_bytes(const Image& image) {
  return image.pixels.size();
}

template <typename Owner, typename Decode>
sorvik::Result<Reserved<Owner>> decode_reserved(DecodeBudget& budget, std::size_t bytes,
                                                sorvik::Deadline deadline, Decode&& decode) {
  auto hold = budget.reserve(bytes, deadline);
  if (!hold) return sorvik::fail(std::move(hold).error());
  auto decoded = decode();
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  auto pixels = std::make_shared<const Owner>(std::move(*decoded));
  hold->shrink_to(pixel_bytes(*pixels));
  return Reserved<Owner>{std::move(pixels), std::move(*hold)};
}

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
    DecodeBudget& budget, EncodedBytes bytes, sorvik::Result<Image> (*decode)(EncodedBytes),
    sorvik::Deadline deadline) {
  auto decoded = decode_within_budget(bytes, decode, deadline, budget);
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return std::make_shared<const Budgeted<Image>>(std::move(*decoded));
}

// The eighths rgba_covering decodes a picture at; 8 for in full.
int covering_eighths(const DecodeDemand& demand, int min_width, int min_height) {
  if (demand.refused || min_width <= 0 || min_height <= 0) return 8;
  const int eighths = jpeg_scale_covering(demand.size, min_width, min_height);
  return eighths <= 4 ? eighths : 8;
}

// Another reader's decode of the same frame, waited for no longer than this
// reader's own deadline: it may itself be waiting for room.
template <typename Image>
std::optional<sorvik::Result<std::shared_ptr<const Image>>> waited(
    std::shared_future<std::shared_ptr<const Image>> future, sorvik::Deadline deadline) {
  if (future.wait_until(deadline) == std::future_status::timeout)
    return sorvik::fail_busy(std::string(kDecodeBusyMessage));
  if (auto pixels = future.get()) return pixels;
  return std::nullopt;
}

}  // namespace

struct RecentFrames::Answers {
  Answer<GrayImage> gray;
  Answer<RgbaImage> rgba;

  template <typename Image>
  Answer<Image>& of() {
    return of_form<Image>(gray, rgba);
  }
};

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

template <typename Image>
std::optional<sorvik::Result<std::shared_ptr<const Image>>> RecentFrames::through_set(
    EncodedBytes bytes, sorvik::Deadline deadline) {
  // Only a JPEG gives both forms from one decode.
  if (sniff_format(bytes) != ImageFormat::jpeg) return std::nullopt;
  using Other = std::conditional_t<std::is_same_v<Image, GrayImage>, RgbaImage, GrayImage>;
  Answers answers;
  std::shared_ptr<Entry> entry;
  std::shared_future<std::shared_ptr<const Image>> under_way;
  bool both = false;
  {
    std::lock_guard lock(mutex_);
    entry = entry_locked(bytes);
    if (entry->form<Image>().valid()) {
      under_way = entry->form<Image>();
    } else {
      // Colour asked for first is decoded with its grey, which hand scoring
      // may read next; grey asked for first only when colour is expected.
      both = std::is_same_v<Image, RgbaImage> ? !entry->gray.valid() : entry->colour_expected;
      entry->form<Image>() = answers.of<Image>().open_future();
      if (both) entry->form<Other>() = answers.of<Other>().open_future();
    }
  }
  if (under_way.valid()) return waited(std::move(under_way), deadline);
  try {
    const DecodeDemand demand = decode_demand(bytes);
    if (demand.refused) {
      forget(entry);
      return std::nullopt;  // the reader's own decoder says why, from the header
    }
    // One decode of several scans keeps every coefficient: it cannot give both.
    if (both && demand.working_bytes == 0) {
      auto pixels = decode_both<Image>(entry, bytes, pixel_count(demand.size), answers, deadline);
      if (pixels) return pixels;
      if (pixels.error().busy()) {
        forget(entry);
        return pixels;
      }
    }
    if (both) {
      // Each form is decoded on its own: the other one's next reader starts
      // its own decode, and those waiting for it go to theirs.
      std::lock_guard lock(mutex_);
      entry->form<Other>() = {};
    }
    answers.of<Other>().set(nullptr);
    return decode_one<Image>(entry, bytes, demand, answers, deadline);
  } catch (...) {
    forget(entry);  // the answers tell the waiters to decode for themselves
    throw;
  }
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::decode_both(
    const std::shared_ptr<Entry>& entry, EncodedBytes bytes, std::size_t pixels, Answers& answers,
    sorvik::Deadline deadline) {
  auto decoded = decode_reserved<GrayAndRgba>(budget_, pixels * 5, deadline,
                                              [&] { return decode_jpeg_gray_and_rgba(bytes); });
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  const std::shared_ptr<const GrayAndRgba>& shared = decoded->pixels;
  answers.gray.set({shared, &shared->gray});
  answers.rgba.set({shared, &shared->rgba});
  add_pixels(entry, pixel_bytes(*shared));
  return with_hold(shared, &of_form<Image>(shared->gray, shared->rgba), std::move(decoded->hold));
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::decode_one(
    const std::shared_ptr<Entry>& entry, EncodedBytes bytes, const DecodeDemand& demand,
    Answers& answers, sorvik::Deadline deadline) {
  auto decoded = decode_reserved<Image>(
      budget_, pixel_count(demand.size) * kBytesPerPixel<Image> + demand.working_bytes, deadline,
      [&] {
        if constexpr (std::is_same_v<Image, GrayImage>)
          return decode_gray(bytes);
        else
          return decode_rgba(bytes);
      });
  if (!decoded) {
    forget(entry);
    return sorvik::fail(std::move(decoded).error());
  }
  const std::shared_ptr<const Image>& shared = decoded->pixels;
  answers.of<Image>().set(shared);
  add_pixels(entry, pixel_bytes(*shared));
  return with_hold(shared, shared.get(), std::move(decoded->hold));
}

sorvik::Result<std::shared_ptr<const GrayImage>> RecentFrames::gray(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline) {
  if (auto read = through_set<GrayImage>(bytes, deadline)) return std::move(*read);
  return decode_held<GrayImage>(budget_, bytes, decode_gray, deadline);
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline) {
  if (auto read = through_set<RgbaImage>(bytes, deadline)) return std::move(*read);
  return decode_held<RgbaImage>(budget_, bytes, decode_rgba, deadline);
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

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba_covering(
    EncodedBytes bytes, int min_width, int min_height, sorvik::Deadline deadline) {
  if (sniff_format(bytes) == ImageFormat::jpeg && min_width > 0 && min_height > 0) {
    const DecodeDemand demand = decode_demand(bytes);
    const int eighths = covering_eighths(demand, min_width, min_height);
    if (eighths < 8) {
      auto decoded = decode_reserved<RgbaImage>(
          budget_, pixel_count(scaled_size(demand.size, eighths)) * 4 + demand.working_bytes,
          deadline, [&] { return decode_rgba_scaled(bytes, eighths); });
      if (!decoded) return sorvik::fail(std::move(decoded).error());
      const std::shared_ptr<const RgbaImage>& shared = decoded->pixels;
      return with_hold(shared, shared.get(), std::move(decoded->hold));
    }
  }
  return rgba(bytes, deadline);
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
