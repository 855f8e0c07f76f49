#include "sorvik_image/recent_frames.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <string>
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
template <typename Image, typename Pair>
auto& of_form(Pair& pair) {
  return of_form<Image>(pair.gray, pair.rgba);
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
  std::size_t size = 0;      // encoded bytes, plus the pixels once they are in
  sorvik::Deadline asked{};  // when a reader last asked for it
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

// `decoded` shared with the set, and the decoding reader's pointer to the
// form it asked for, which alone keeps the budget reserved: the set's own
// pointer holds none.
template <typename Image, typename Owner>
std::pair<std::shared_ptr<const Owner>, std::shared_ptr<const Image>> holding(
    Budgeted<Owner>&& decoded) {
  struct Held {
    DecodeBudget::Hold hold;
    std::shared_ptr<const Owner> owner;
  };
  DecodeBudget::Hold hold = std::move(decoded.hold);
  auto owner = std::make_shared<const Owner>(std::move(static_cast<Owner&>(decoded)));
  const Image* image = nullptr;
  if constexpr (std::is_same_v<Owner, Image>)
    image = owner.get();
  else
    image = &of_form<Image>(*owner);
  return {owner, std::shared_ptr<const Image>(std::make_shared<Held>(Held{std::move(hold), owner}),
                                              image)};
}

std::size_t pixel_count(ImageSize size) {
  return static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height);
}

// A decode outside the set, within the budget.
template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> decode_alone(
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
// reader's own deadline: it may itself be waiting for room. A thread holding
// some does not wait at all, since that room may be its own.
template <typename Image>
std::optional<sorvik::Result<std::shared_ptr<const Image>>> waited(
    std::shared_future<std::shared_ptr<const Image>> future, sorvik::Deadline deadline,
    const DecodeBudget& budget) {
  const sorvik::Deadline until = budget.held_by_this_thread() ? sorvik::Deadline{} : deadline;
  if (future.wait_until(until) == std::future_status::timeout)
    return sorvik::fail_busy(std::string(kDecodeBusyMessage));
  if (auto pixels = future.get()) return pixels;
  return std::nullopt;
}

}  // namespace

struct RecentFrames::Answers {
  Answer<GrayImage> gray;
  Answer<RgbaImage> rgba;
};

RecentFrames::RecentFrames(std::size_t max_frames, std::size_t max_bytes, DecodeBudget& budget,
                           std::function<sorvik::Deadline()> now)
    : max_frames_(max_frames), max_bytes_(max_bytes), budget_(budget), now_(std::move(now)) {}

void RecentFrames::trim_locked(sorvik::Deadline now, EntryList& dropped) {
  // The list runs from the most recently asked for, so the quiet ones are last.
  const auto quiet = [&] { return entries_.back()->asked + kKeptFrameLife <= now; };
  while (!entries_.empty() &&
         (entries_.size() > max_frames_ || held_bytes_ > max_bytes_ || quiet())) {
    held_bytes_ -= entries_.back()->size;
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

std::shared_ptr<RecentFrames::Entry> RecentFrames::entry_locked(EncodedBytes bytes,
                                                                EntryList& dropped) {
  const sorvik::Deadline now = now_();
  auto it = std::ranges::find_if(entries_, [bytes](const std::shared_ptr<Entry>& e) {
    return e->bytes.size() == bytes.size() &&
           std::memcmp(e->bytes.data(), bytes.data(), bytes.size()) == 0;
  });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
  } else {
    auto entry = std::make_shared<Entry>();
    entry->bytes.assign(bytes.begin(), bytes.end());
    entry->size = bytes.size();
    entries_.push_front(entry);
    held_bytes_ += entry->size;
  }
  std::shared_ptr<Entry> entry = entries_.front();
  entry->asked = now;
  trim_locked(now, dropped);
  return entry;
}

void RecentFrames::forget(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (auto at = std::ranges::find(entries_, entry); at != entries_.end()) {
    held_bytes_ -= entry->size;
    entries_.erase(at);
  }
}

template <typename Image>
void RecentFrames::forget_form(const std::shared_ptr<Entry>& entry) {
  using Other = std::conditional_t<std::is_same_v<Image, GrayImage>, RgbaImage, GrayImage>;
  std::shared_future<std::shared_ptr<const Image>> gone;  // let go of after the lock
  std::lock_guard lock(mutex_);
  auto at = std::ranges::find(entries_, entry);
  if (at == entries_.end()) return;
  // The other form the set keeps stays for its next reader: a decode that
  // found no room changes no cache.
  if (of_form<Other>(*entry).valid()) {
    gone = std::exchange(of_form<Image>(*entry), {});
    return;
  }
  held_bytes_ -= entry->size;
  entries_.erase(at);
}

void RecentFrames::add_pixels(const std::shared_ptr<Entry>& entry, std::size_t bytes) {
  EntryList dropped;  // let go of after the lock
  std::lock_guard lock(mutex_);
  if (std::ranges::find(entries_, entry) == entries_.end()) return;
  entry->size += bytes;
  held_bytes_ += bytes;
  trim_locked(now_(), dropped);
}

void RecentFrames::drop_quiet() {
  EntryList dropped;
  std::lock_guard lock(mutex_);
  trim_locked(now_(), dropped);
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
    EntryList dropped;
    std::lock_guard lock(mutex_);
    entry = entry_locked(bytes, dropped);
    if (of_form<Image>(*entry).valid()) {
      under_way = of_form<Image>(*entry);
    } else {
      // Colour asked for first is decoded with its grey, which hand scoring
      // may read next; grey asked for first only when colour is expected.
      // Never over a form the set already keeps or is decoding.
      both = !of_form<Other>(*entry).valid() &&
             (std::is_same_v<Image, RgbaImage> || entry->colour_expected);
      of_form<Image>(*entry) = of_form<Image>(answers).open_future();
      if (both) of_form<Other>(*entry) = of_form<Other>(answers).open_future();
    }
  }
  if (under_way.valid()) return waited(std::move(under_way), deadline, budget_);
  try {
    const DecodeDemand demand = decode_demand(bytes);
    if (demand.refused) {
      forget(entry);
      return std::nullopt;  // the reader's own decoder says why, from the header
    }
    // One decode of several scans keeps every coefficient: it cannot give
    // both. Both at once only if they fit now: the form wanted alone, five
    // times smaller for grey, may still find room by the deadline.
    if (both && demand.working_bytes == 0) {
      auto pixels =
          decode_both<Image>(entry, bytes, pixel_count(demand.size), answers, sorvik::Deadline{});
      if (pixels) return pixels;
    }
    if (both) {
      // Each form is decoded on its own: the other one's next reader starts
      // its own decode, and those waiting for it go to theirs.
      std::lock_guard lock(mutex_);
      of_form<Other>(*entry) = {};
    }
    of_form<Other>(answers).set(nullptr);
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
  auto decoded = decode_within_budget(budget_, pixels * 5, deadline,
                                      [&] { return decode_jpeg_gray_and_rgba(bytes); });
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  auto [shared, mine] = holding<Image>(std::move(*decoded));
  answers.gray.set({shared, &shared->gray});
  answers.rgba.set({shared, &shared->rgba});
  add_pixels(entry, pixel_bytes(*shared));
  return std::move(mine);
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::decode_one(
    const std::shared_ptr<Entry>& entry, EncodedBytes bytes, const DecodeDemand& demand,
    Answers& answers, sorvik::Deadline deadline) {
  auto decoded = decode_within_budget(
      budget_, pixel_count(demand.size) * kBytesPerPixel<Image> + demand.working_bytes, deadline,
      [&] { return of_form<Image>(decode_gray, decode_rgba)(bytes); });
  if (!decoded) {
    forget_form<Image>(entry);
    return sorvik::fail(std::move(decoded).error());
  }
  auto [shared, mine] = holding<Image>(std::move(*decoded));
  of_form<Image>(answers).set(shared);
  add_pixels(entry, pixel_bytes(*shared));
  return std::move(mine);
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::read(EncodedBytes bytes,
                                                                sorvik::Deadline deadline) {
  if (auto read = through_set<Image>(bytes, deadline)) return std::move(*read);
  return decode_alone<Image>(budget_, bytes, of_form<Image>(decode_gray, decode_rgba), deadline);
}

sorvik::Result<std::shared_ptr<const GrayImage>> RecentFrames::gray(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline) {
  return read<GrayImage>(bytes, deadline);
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline) {
  return read<RgbaImage>(bytes, deadline);
}

void RecentFrames::expect_colour(EncodedBytes bytes, int min_width, int min_height) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return;
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused || covering_eighths(demand, min_width, min_height) < 8 ||
      bytes.size() + pixel_count(demand.size) * 5 > max_bytes_)
    return;
  EntryList dropped;
  std::lock_guard lock(mutex_);
  entry_locked(bytes, dropped)->colour_expected = true;
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba_covering(
    EncodedBytes bytes, int min_width, int min_height, sorvik::Deadline deadline) {
  if (sniff_format(bytes) == ImageFormat::jpeg && min_width > 0 && min_height > 0) {
    const DecodeDemand demand = decode_demand(bytes);
    const int eighths = covering_eighths(demand, min_width, min_height);
    if (eighths < 8) {
      auto decoded = decode_within_budget(
          budget_, pixel_count(scaled_size(demand.size, eighths)) * 4 + demand.working_bytes,
          deadline, [&] { return decode_rgba_scaled(bytes, eighths); });
      if (!decoded) return sorvik::fail(std::move(decoded).error());
      return std::make_shared<const Budgeted<RgbaImage>>(std::move(*decoded));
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
