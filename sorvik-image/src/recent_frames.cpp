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

// What `decode()` gives, within `hold` taken for it, which it keeps shrunk to
// the pixels; `hold` stays as it was when the decode fails.
template <typename Decode>
auto decode_in_hold(DecodeBudget::Hold& hold, Decode&& decode)
    -> sorvik::Result<Budgeted<typename std::invoke_result_t<Decode&>::value_type>> {
  using Pixels = typename std::invoke_result_t<Decode&>::value_type;
  auto decoded = decode();
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  hold.shrink_to(pixel_bytes(*decoded));
  return Budgeted<Pixels>{std::move(*decoded), std::move(hold)};
}

// What a decode of the picture as `Image` reserves, the header read; none
// for a picture its decoder refuses from the header.
template <typename Image>
std::size_t demand_bytes(const DecodeDemand& demand) {
  if (demand.refused) return 0;
  return static_cast<std::size_t>(demand.size.width) *
             static_cast<std::size_t>(demand.size.height) * kBytesPerPixel<Image> +
         demand.working_bytes;
}

// A decode outside the set, within `room` when it has enough, else within
// the budget.
template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> decode_alone(
    DecodeBudget& budget, EncodedBytes bytes, sorvik::Result<Image> (*decode)(EncodedBytes),
    sorvik::Deadline deadline, DecodeBudget::Hold* room) {
  const DecodeDemand demand = decode_demand(bytes);
  if (room && !demand.refused && room->bytes() >= demand_bytes<Image>(demand)) {
    auto decoded = decode_in_hold(*room, [&] { return decode(bytes); });
    if (!decoded) return sorvik::fail(std::move(decoded).error());
    return std::make_shared<const Budgeted<Image>>(std::move(*decoded));
  }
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

// A JPEG's grey and colour from one decode: a byte and four a pixel.
std::size_t both_forms_bytes(const DecodeDemand& demand) {
  return pixel_count(demand.size) * 5;
}

// Room for both forms from one decode, only if it is free now: the form
// wanted alone, five times smaller for grey, may still find room by the
// deadline. One decode of several scans keeps every coefficient: it cannot
// give both.
std::optional<DecodeBudget::Hold> room_for_both_now(DecodeBudget& budget,
                                                    const DecodeDemand& demand) {
  if (demand.working_bytes != 0) return std::nullopt;
  auto reserved = budget.reserve(both_forms_bytes(demand), sorvik::Deadline{});
  if (!reserved) return std::nullopt;
  return std::move(*reserved);
}

// rgba_covering's colour of a JPEG far past the size wanted, decoded straight
// at a smaller scale and not kept; nullopt for any other picture.
std::optional<sorvik::Result<std::shared_ptr<const RgbaImage>>> scaled_covering(
    DecodeBudget& budget, EncodedBytes bytes, int min_width, int min_height,
    sorvik::Deadline deadline) {
  if (sniff_format(bytes) != ImageFormat::jpeg || min_width <= 0 || min_height <= 0)
    return std::nullopt;
  const DecodeDemand demand = decode_demand(bytes);
  const int eighths = covering_eighths(demand, min_width, min_height);
  if (eighths == 8) return std::nullopt;
  auto decoded = decode_within_budget(
      budget, pixel_count(scaled_size(demand.size, eighths)) * 4 + demand.working_bytes, deadline,
      [&] { return decode_rgba_scaled(bytes, eighths); });
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  return std::make_shared<const Budgeted<RgbaImage>>(std::move(*decoded));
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

void RecentFrames::trim_list(EntryList& list, std::size_t& bytes, std::size_t max_frames,
                             std::size_t max_bytes, sorvik::Deadline now, EntryList& dropped) {
  // The list runs from the most recently asked for, so the quiet ones are last.
  while (!list.empty() && (list.size() > max_frames || bytes > max_bytes ||
                           list.back()->asked + kKeptFrameLife <= now)) {
    bytes -= list.back()->size;
    dropped.splice(dropped.end(), list, std::prev(list.end()));
  }
}

void RecentFrames::trim_locked(sorvik::Deadline now, EntryList& dropped) {
  trim_list(entries_, held_bytes_, max_frames_, max_bytes_, now, dropped);
  trim_list(expected_, expected_bytes_, max_frames_, max_bytes_, now, dropped);
}

void RecentFrames::asked_again(const std::shared_ptr<Entry>& entry) {
  EntryList dropped;  // let go of after the lock
  std::lock_guard lock(mutex_);
  auto at = std::ranges::find(entries_, entry);
  if (at == entries_.end()) return;
  entries_.splice(entries_.begin(), entries_, at);
  entry->asked = now_();
  trim_locked(entry->asked, dropped);
}

std::shared_ptr<RecentFrames::Entry> RecentFrames::find_locked(const EntryList& list,
                                                               EncodedBytes bytes) const {
  auto it = std::ranges::find_if(list, [bytes](const std::shared_ptr<Entry>& e) {
    return e->bytes.size() == bytes.size() &&
           std::memcmp(e->bytes.data(), bytes.data(), bytes.size()) == 0;
  });
  return it == list.end() ? nullptr : *it;
}

std::shared_ptr<RecentFrames::Entry> RecentFrames::entry_locked(EncodedBytes bytes,
                                                                EntryList& dropped) {
  const sorvik::Deadline now = now_();
  std::shared_ptr<Entry> entry = find_locked(entries_, bytes);
  if (entry) {
    entries_.splice(entries_.begin(), entries_, std::ranges::find(entries_, entry));
  } else if ((entry = find_locked(expected_, bytes))) {
    expected_bytes_ -= entry->size;
    entries_.splice(entries_.begin(), expected_, std::ranges::find(expected_, entry));
    held_bytes_ += entry->size;
  } else {
    entry = std::make_shared<Entry>();
    entry->bytes.assign(bytes.begin(), bytes.end());
    entry->size = bytes.size();
    entries_.push_front(entry);
    held_bytes_ += entry->size;
  }
  entry->asked = now;
  trim_locked(now, dropped);
  return entry;
}

std::vector<const std::uint8_t*> RecentFrames::pushed_out_pixels_locked(EncodedBytes bytes) const {
  // entry_locked's trim, played out: the frame goes first, asked for now.
  const sorvik::Deadline now = now_();
  std::vector<std::shared_ptr<Entry>> rest;
  std::size_t total = held_bytes_;
  if (!find_locked(entries_, bytes)) {
    const std::shared_ptr<Entry> noted = find_locked(expected_, bytes);
    total += noted ? noted->size : bytes.size();
  }
  for (const auto& e : entries_)
    if (e->bytes.size() != bytes.size() ||
        std::memcmp(e->bytes.data(), bytes.data(), bytes.size()) != 0)
      rest.push_back(e);
  std::vector<const std::uint8_t*> pixels;
  const auto kept = [](const auto& form) -> decltype(&form.get()) {
    if (!form.valid() || form.wait_until(sorvik::Deadline{}) != std::future_status::ready)
      return nullptr;
    return form.get() ? &form.get() : nullptr;
  };
  // Only pixels the set alone holds go back when their frame is pushed out;
  // a reader's copy keeps them. One decode of both forms has one owner,
  // which the set then holds twice.
  const auto add = [&](const Entry& e) {
    const auto* gray = kept(e.gray);
    const auto* rgba = kept(e.rgba);
    const bool one_owner = gray && rgba && !gray->owner_before(*rgba) && !rgba->owner_before(*gray);
    const long set_uses = one_owner ? 2 : 1;
    if (gray && gray->use_count() == set_uses) pixels.push_back((*gray)->pixels.data());
    if (rgba && rgba->use_count() == set_uses) pixels.push_back((*rgba)->pixels.data());
  };
  while (!rest.empty() && (rest.size() + 1 > max_frames_ || total > max_bytes_ ||
                           rest.back()->asked + kKeptFrameLife <= now)) {
    add(*rest.back());
    total -= rest.back()->size;
    rest.pop_back();
  }
  return pixels;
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
    EncodedBytes bytes, sorvik::Deadline deadline, const Reading& how) {
  DecodeBudget::Hold* const room = how.room;
  // Only a JPEG gives both forms from one decode.
  if (sniff_format(bytes) != ImageFormat::jpeg) return std::nullopt;
  // The reader's own decoder says why, from the header.
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused) return std::nullopt;
  using Other = std::conditional_t<std::is_same_v<Image, GrayImage>, RgbaImage, GrayImage>;
  std::shared_ptr<Entry> kept;
  std::shared_future<std::shared_ptr<const Image>> under_way;
  // Colour asked for first is decoded with its grey, which hand scoring may
  // read next; grey asked for first only when colour is expected. Never
  // over a form the set already keeps or is decoding.
  bool both = false;
  {
    std::lock_guard lock(mutex_);
    kept = find_locked(entries_, bytes);
    if (kept && of_form<Image>(*kept).valid()) {
      under_way = of_form<Image>(*kept);
    } else {
      const bool expected = kept ? kept->colour_expected : find_locked(expected_, bytes) != nullptr;
      both = !(kept && of_form<Other>(*kept).valid()) &&
             (std::is_same_v<Image, RgbaImage> || expected);
    }
  }
  // The frame counts as asked for once the form kept serves it. A reader
  // with room of its own does not wait for another's decode: it decodes
  // alone instead.
  if (under_way.valid()) {
    if (room && under_way.wait_until(sorvik::Deadline{}) == std::future_status::timeout)
      return std::nullopt;
    auto served = waited(std::move(under_way), deadline, budget_);
    if (served && *served && how.use == SetUse::keep) asked_again(kept);
    return served;
  }
  if (how.use == SetUse::leave) return std::nullopt;

  // The room first, so that a reader told busy leaves the set as it was.
  DecodeBudget::Hold hold;
  if (both) {
    auto reserved = room_for_both_now(budget_, demand);
    if (reserved) hold = std::move(*reserved);
    both = reserved.has_value();
  }
  if (!both) {
    const std::size_t bytes_one = demand_bytes<Image>(demand);
    if (room && room->bytes() >= bytes_one) {
      hold = std::move(*room);
    } else {
      auto reserved = budget_.reserve(bytes_one, deadline);
      if (!reserved) return sorvik::fail(std::move(reserved).error());
      hold = std::move(*reserved);
    }
  }

  if (before_entry_for_test_) before_entry_for_test_();
  Answers answers;
  std::shared_ptr<Entry> entry;
  {
    EntryList dropped;
    std::lock_guard lock(mutex_);
    // A frame not wanted leaves the set exactly as it was: a note stays a
    // note, and no kept frame is pushed out for it.
    if (how.wanted) {
      const std::shared_ptr<Entry> found = find_locked(entries_, bytes);
      if (!(found && of_form<Image>(*found).valid()) &&
          !(*how.wanted)(pushed_out_pixels_locked(bytes)))
        return std::shared_ptr<const Image>{};
    }
    entry = entry_locked(bytes, dropped);
    if (of_form<Image>(*entry).valid()) {
      under_way = of_form<Image>(*entry);  // begun by another reader meanwhile
    } else {
      both = both && !of_form<Other>(*entry).valid();
      of_form<Image>(*entry) = of_form<Image>(answers).open_future();
      if (both) of_form<Other>(*entry) = of_form<Other>(answers).open_future();
    }
  }
  if (under_way.valid()) {
    // Begun by another reader meanwhile: joined as if found at first, the
    // room given back, unless the reader was given room, when it never
    // waits: unfinished, it decodes alone within what it holds (its room,
    // or the more taken for both forms).
    if (!room) {
      hold = {};
      return waited(std::move(under_way), deadline, budget_);
    }
    if (under_way.wait_until(sorvik::Deadline{}) == std::future_status::ready)
      if (auto pixels = under_way.get()) return pixels;
    return decode_alone<Image>(budget_, bytes, of_form<Image>(decode_gray, decode_rgba),
                               sorvik::Deadline{}, &hold);
  }
  try {
    if (both) {
      if (auto pixels = decode_both<Image>(entry, bytes, hold, answers)) return pixels;
      // Each form is decoded on its own: the other one's next reader starts
      // its own decode, and those waiting for it go to theirs.
      std::lock_guard lock(mutex_);
      of_form<Other>(*entry) = {};
    }
    of_form<Other>(answers).set(nullptr);
    return decode_one<Image>(entry, bytes, hold, answers);
  } catch (...) {
    forget(entry);  // the answers tell the waiters to decode for themselves
    throw;
  }
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::decode_both(
    const std::shared_ptr<Entry>& entry, EncodedBytes bytes, DecodeBudget::Hold& hold,
    Answers& answers) {
  auto decoded = decode_in_hold(hold, [&] { return decode_jpeg_gray_and_rgba(bytes); });
  if (!decoded) return sorvik::fail(std::move(decoded).error());
  auto [shared, mine] = holding<Image>(std::move(*decoded));
  answers.gray.set({shared, &shared->gray});
  answers.rgba.set({shared, &shared->rgba});
  add_pixels(entry, pixel_bytes(*shared));
  return std::move(mine);
}

template <typename Image>
sorvik::Result<std::shared_ptr<const Image>> RecentFrames::decode_one(
    const std::shared_ptr<Entry>& entry, EncodedBytes bytes, DecodeBudget::Hold& hold,
    Answers& answers) {
  auto decoded =
      decode_in_hold(hold, [&] { return of_form<Image>(decode_gray, decode_rgba)(bytes); });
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
                                                                sorvik::Deadline deadline,
                                                                const Reading& how) {
  if (auto read = through_set<Image>(bytes, deadline, how)) return std::move(*read);
  if (how.wanted && !(*how.wanted)({})) return std::shared_ptr<const Image>{};
  return decode_alone<Image>(budget_, bytes, of_form<Image>(decode_gray, decode_rgba), deadline,
                             how.room);
}

sorvik::Result<std::shared_ptr<const GrayImage>> RecentFrames::gray(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline,
                                                                    SetUse use) {
  return read<GrayImage>(bytes, deadline, {.room = nullptr, .wanted = nullptr, .use = use});
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba(EncodedBytes bytes,
                                                                    sorvik::Deadline deadline) {
  return read<RgbaImage>(bytes, deadline, {});
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba_if(EncodedBytes bytes,
                                                                       sorvik::Deadline deadline,
                                                                       const Wanted& wanted) {
  return read<RgbaImage>(bytes, deadline, {.room = nullptr, .wanted = &wanted});
}

sorvik::Result<DecodeBudget::Hold> RecentFrames::reserve_gray(EncodedBytes bytes,
                                                              sorvik::Deadline deadline) {
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused) return DecodeBudget::Hold{};
  return budget_.reserve(demand_bytes<GrayImage>(demand), deadline);
}

sorvik::Result<std::pair<DecodeBudget::Hold, DecodeBudget::Hold>> RecentFrames::reserve_gray(
    EncodedBytes first, EncodedBytes second, sorvik::Deadline deadline) {
  const std::size_t first_bytes = demand_bytes<GrayImage>(decode_demand(first));
  const std::size_t second_bytes = demand_bytes<GrayImage>(decode_demand(second));
  std::pair<DecodeBudget::Hold, DecodeBudget::Hold> rooms;
  if (first_bytes + second_bytes == 0) return rooms;
  auto both = budget_.reserve(first_bytes + second_bytes, deadline);
  if (!both) return sorvik::fail(std::move(both).error());
  if (second_bytes > 0) rooms.second = both->split(second_bytes);
  if (first_bytes > 0) rooms.first = std::move(*both);
  return rooms;
}

sorvik::Result<std::shared_ptr<const GrayImage>> RecentFrames::gray(EncodedBytes bytes,
                                                                    DecodeBudget::Hold room) {
  // With the room in hand, no wait is needed: any is cut short.
  return read<GrayImage>(bytes, sorvik::Deadline{}, {.room = &room, .wanted = nullptr});
}

void RecentFrames::expect_colour(EncodedBytes bytes, int min_width, int min_height) {
  if (sniff_format(bytes) != ImageFormat::jpeg) return;
  const DecodeDemand demand = decode_demand(bytes);
  if (demand.refused || covering_eighths(demand, min_width, min_height) < 8 ||
      bytes.size() + both_forms_bytes(demand) > max_bytes_)
    return;
  EntryList dropped;  // let go of after the lock
  std::lock_guard lock(mutex_);
  if (auto entry = find_locked(entries_, bytes)) {
    entry->colour_expected = true;
    return;
  }
  // A note beside the set, which a request that ends busy leaves unread:
  // it pushes no kept frame out.
  if (auto noted = find_locked(expected_, bytes)) {
    expected_.splice(expected_.begin(), expected_, std::ranges::find(expected_, noted));
    noted->asked = now_();
  } else {
    auto entry = std::make_shared<Entry>();
    entry->bytes.assign(bytes.begin(), bytes.end());
    entry->size = bytes.size();
    entry->colour_expected = true;
    entry->asked = now_();
    expected_.push_front(entry);
    expected_bytes_ += entry->size;
  }
  trim_list(expected_, expected_bytes_, max_frames_, max_bytes_, now_(), dropped);
}

sorvik::Result<std::shared_ptr<const RgbaImage>> RecentFrames::rgba_covering(
    EncodedBytes bytes, int min_width, int min_height, sorvik::Deadline deadline) {
  if (auto scaled = scaled_covering(budget_, bytes, min_width, min_height, deadline))
    return std::move(*scaled);
  return rgba(bytes, deadline);
}

sorvik::Result<RecentFrames::Forms> RecentFrames::rgba_and_gray_covering(
    EncodedBytes bytes, int min_width, int min_height, sorvik::Deadline deadline) {
  Forms forms;
  // The scaled colour is not the grey's decode: that one waits for a reader.
  if (auto scaled = scaled_covering(budget_, bytes, min_width, min_height, deadline)) {
    if (!*scaled) return sorvik::fail(std::move(*scaled).error());
    forms.rgba = std::move(**scaled);
    return forms;
  }
  const DecodeDemand demand = decode_demand(bytes);
  // Only a JPEG is kept, and gives both forms from one decode.
  const bool jpeg = sniff_format(bytes) == ImageFormat::jpeg && !demand.refused;
  if (jpeg) {
    std::shared_future<std::shared_ptr<const GrayImage>> kept_gray;
    std::shared_future<std::shared_ptr<const RgbaImage>> kept_rgba;
    {
      std::lock_guard lock(mutex_);
      if (const auto kept = find_locked(entries_, bytes)) {
        kept_gray = kept->gray;
        kept_rgba = kept->rgba;
      }
    }
    if (kept_rgba.valid()) {
      if (auto served = waited(std::move(kept_rgba), deadline, budget_)) {
        if (!*served) return sorvik::fail(std::move(*served).error());
        forms.rgba = std::move(**served);
      }
    }
    // A grey not to be had now is decoded by its reader, if one comes.
    if (kept_gray.valid())
      if (auto served = waited(std::move(kept_gray), deadline, budget_); served && *served)
        forms.gray = std::move(**served);
    if (forms.rgba) return forms;
  }
  DecodeBudget::Hold room;
  if (jpeg && !forms.gray) {
    if (auto reserved = room_for_both_now(budget_, demand)) {
      room = std::move(*reserved);
      auto decoded = decode_in_hold(room, [&] { return decode_jpeg_gray_and_rgba(bytes); });
      if (decoded) {
        auto both = std::make_shared<const Budgeted<GrayAndRgba>>(std::move(*decoded));
        forms.rgba = std::shared_ptr<const RgbaImage>(both, &both->rgba);
        forms.gray = std::shared_ptr<const GrayImage>(both, &both->gray);
        return forms;
      }
    }
  }
  auto colour = decode_alone<RgbaImage>(budget_, bytes, decode_rgba, deadline, &room);
  if (!colour) return sorvik::fail(std::move(colour).error());
  forms.rgba = std::move(*colour);
  return forms;
}

std::size_t RecentFrames::held_bytes() const {
  std::lock_guard lock(mutex_);
  return held_bytes_;
}

std::size_t RecentFrames::held_frames() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void RecentFrames::set_before_entry_hook_for_test(std::function<void()> hook) {
  before_entry_for_test_ = std::move(hook);
}

RecentFrames& recent_frames() {
  static RecentFrames frames(4, 48u << 20);
  return frames;
}

}  // namespace sorvik_image
