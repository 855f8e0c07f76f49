#include "sorvik_apple_vision/apple_vision.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bridge_internal.hpp"
#include "sorvik_apple_vision/daemon_proc.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_cv/hand_touch.hpp"
#include "sorvik_image/recent_frames.hpp"
#include "sorvik_platform/executable_path.hpp"

#ifndef SORVIK_APPLE_VISION_BUILD_HELPER
#define SORVIK_APPLE_VISION_BUILD_HELPER ""
#endif

namespace sorvik_apple_vision {
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

constexpr const char* kHelperName = "kavrano-apple-vision";
constexpr std::chrono::milliseconds kDefaultReplyTimeout{5000};

std::atomic<std::chrono::milliseconds::rep> reply_timeout_ms{kDefaultReplyTimeout.count()};

struct Fallbacks {
  std::mutex mutex;
  bool replaced = false;
  std::optional<fs::path> beside_engine;
  std::optional<fs::path> build_output;
};

Fallbacks& fallbacks() {
  static Fallbacks instance;
  return instance;
}

struct ScorerSeam {
  std::mutex mutex;
  std::shared_ptr<const HandScorer> scorer;
};

ScorerSeam& scorer_seam() {
  static ScorerSeam instance;
  return instance;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

std::optional<fs::path> beside_engine_default() {
  const auto exe = sorvik::platform::current_executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path() / kHelperName;
}

std::optional<fs::path> build_output_default() {
  std::string_view built = SORVIK_APPLE_VISION_BUILD_HELPER;
  if (built.empty()) return std::nullopt;
  return fs::path(built);
}

// One daemon per slot. The mutex is held for a whole frame, so a daemon sees
// one frame, then its reply, then the next.
template <typename Proc>
struct DaemonSlot {
  std::mutex mutex;
  std::optional<Proc> daemon;
};

DaemonSlot<PresenceDaemonProc>& presence_slot() {
  static DaemonSlot<PresenceDaemonProc> slot;
  return slot;
}

// Pictures on their own share one daemon: it keeps nothing from one to the next.
DaemonSlot<HandDaemonProc>& stills_slot() {
  static DaemonSlot<HandDaemonProc> slot;
  return slot;
}

// Queries the slot's daemon, its lock held, starting one if needed; a failed
// query gets one fresh daemon and one retry of the same frame. A call that
// throws drops the daemon, so the next call starts afresh instead of meeting
// a half-used one.
template <typename Proc, typename Spawn>
auto query_locked(DaemonSlot<Proc>& slot, ImageBytes image, const Spawn& spawn)
    -> decltype(slot.daemon->query(image)) {
  try {
    if (!slot.daemon) {
      auto spawned = spawn();
      if (!spawned) return std::unexpected(std::move(spawned).error());
      slot.daemon.emplace(std::move(*spawned));
    }
    if (auto first = slot.daemon->query(image)) return first;
    // The failing daemon stays when no fresh one starts; the next call retries it.
    auto fresh = spawn();
    if (!fresh) return std::unexpected(std::move(fresh).error());
    slot.daemon.reset();
    slot.daemon.emplace(std::move(*fresh));
    return slot.daemon->query(image);
  } catch (...) {
    slot.daemon.reset();
    throw;
  }
}

template <typename Proc, typename Spawn>
auto query_slot(DaemonSlot<Proc>& slot, ImageBytes image, const Spawn& spawn) {
  std::lock_guard lock(slot.mutex);
  return query_locked(slot, image, spawn);
}

template <typename Proc>
std::optional<pid_t> slot_pid(DaemonSlot<Proc>& slot) {
  std::lock_guard lock(slot.mutex);
  if (!slot.daemon) return std::nullopt;
  return slot.daemon->pid();
}

template <typename Proc>
void drop_slot(DaemonSlot<Proc>& slot) {
  std::lock_guard lock(slot.mutex);
  slot.daemon.reset();
}

// Retired daemons a test keeps killed but unreaped.
struct HeldDaemons {
  std::mutex mutex;
  bool hold = false;
  std::vector<HandDaemonProc> daemons;
};

HeldDaemons& held_daemons() {
  static HeldDaemons instance;
  return instance;
}

// Kills a retired stream's daemon at once and leaves the waiting for it to
// another thread: a stream is also ended from a socket's IO thread.
void let_go(HandDaemonProc& daemon) {
  auto& held = held_daemons();
  {
    std::lock_guard lock(held.mutex);
    if (held.hold) {
      daemon.kill();
      held.daemons.push_back(std::move(daemon));
      return;
    }
  }
  daemon.kill_to_reaper();
}

// One tracking hand daemon per stream. A slot that leaves the table is
// retired: its daemon is let go when the last call holding it does, which is
// at once unless a frame is in flight.
struct StreamSlot : DaemonSlot<HandDaemonProc> {
  std::atomic<bool> retired{false};
  std::size_t users = 0;  // the table's mutex guards these two
  Clock::time_point last_used;

  StreamSlot() = default;
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() {
    if (daemon) let_go(*daemon);
  }
};

struct StreamTable {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::shared_ptr<StreamSlot>>> slots;
  std::size_t max_streams = kMaxHandStreams;
  std::chrono::milliseconds idle_limit = kHandStreamIdleLimit;
};

StreamTable& stream_table() {
  held_daemons();  // made first, so it outlives the table whose slots let go into it
  static StreamTable table;
  return table;
}

using RetiredSlots = std::vector<std::shared_ptr<StreamSlot>>;

// The stream's place in the table, or its end; the caller holds the table's lock.
auto find_locked(StreamTable& table, std::string_view stream) {
  return std::ranges::find(table.slots, stream, [](const auto& e) { return e.first; });
}

// Takes the slot at `index` out of the table; the caller releases it after
// the table's lock.
void retire_locked(StreamTable& table, std::size_t index, RetiredSlots& retired) {
  auto slot = std::move(table.slots[index].second);
  slot->retired = true;
  retired.push_back(std::move(slot));
  table.slots.erase(table.slots.begin() + static_cast<std::ptrdiff_t>(index));
}

// The stream's slot, counted as in use until the call lets go. Idle streams
// leave the table here, and a new stream in a full table pushes out the least
// recently used one (one without a frame in flight when there is such).
class StreamUse {
 public:
  explicit StreamUse(std::string_view stream) {
    RetiredSlots retired;
    {
      auto& table = stream_table();
      std::lock_guard lock(table.mutex);
      const auto now = Clock::now();
      for (std::size_t i = table.slots.size(); i-- > 0;) {
        const StreamSlot& s = *table.slots[i].second;
        if (table.slots[i].first != stream && s.users == 0 && now - s.last_used >= table.idle_limit)
          retire_locked(table, i, retired);
      }
      auto it = find_locked(table, stream);
      if (it != table.slots.end()) {
        slot_ = it->second;
      } else {
        while (!table.slots.empty() &&
               table.slots.size() >= std::max<std::size_t>(table.max_streams, 1)) {
          auto older = [](const auto& a, const auto& b) {
            if ((a.second->users == 0) != (b.second->users == 0)) return a.second->users == 0;
            return a.second->last_used < b.second->last_used;
          };
          auto victim = std::ranges::min_element(table.slots, older);
          retire_locked(table, static_cast<std::size_t>(victim - table.slots.begin()), retired);
        }
        slot_ = std::make_shared<StreamSlot>();
        table.slots.emplace_back(std::string(stream), slot_);
      }
      ++slot_->users;
      slot_->last_used = now;
    }
    // `retired` goes here, outside the table's lock: idle daemons are let go.
  }
  ~StreamUse() {
    auto& table = stream_table();
    std::lock_guard lock(table.mutex);
    --slot_->users;
    slot_->last_used = Clock::now();
  }
  StreamUse(const StreamUse&) = delete;
  StreamUse& operator=(const StreamUse&) = delete;

  StreamSlot& slot() { return *slot_; }

 private:
  std::shared_ptr<StreamSlot> slot_;
};

sorvik::Result<FastHandResult> query_stream(ImageBytes image, std::string_view stream) {
  auto spawn = [] { return HandDaemonProc::spawn(); };
  for (;;) {
    StreamUse use(stream);
    std::unique_lock lock(use.slot().mutex);
    // Ended while this call waited for it: the stream starts a fresh slot.
    if (use.slot().retired) continue;
    return query_locked(use.slot(), image, spawn);
  }
}

std::shared_ptr<StreamSlot> find_stream(std::string_view stream) {
  auto& table = stream_table();
  std::lock_guard lock(table.mutex);
  auto it = find_locked(table, stream);
  return it == table.slots.end() ? nullptr : it->second;
}

}  // namespace

namespace detail {

std::chrono::milliseconds daemon_reply_timeout() {
  return std::chrono::milliseconds(reply_timeout_ms.load());
}

std::vector<std::pair<std::string, std::string>> helper_environment() {
  auto env = sorvik::inherited_environment();
  if (std::ranges::none_of(env,
                           [](const auto& entry) { return entry.first == "OMP_THREAD_LIMIT"; }))
    env.emplace_back("OMP_THREAD_LIMIT", "1");
  return env;
}

std::vector<sorvik_cv::ScoredHandTouch> rescore(const std::vector<sorvik_cv::RawHandPose>& hands,
                                                ImageBytes image) {
  std::shared_ptr<const HandScorer> scorer;
  {
    std::lock_guard lock(scorer_seam().mutex);
    scorer = scorer_seam().scorer;
  }
  if (scorer) return (*scorer)(hands, image);
  return score_raw_hands_with_cv(hands, image);
}

}  // namespace detail

std::optional<fs::path> resolve_helper_bin() {
  if (auto value = sorvik::env_var("SORVIK_APPLE_VISION_BIN");
      value && sorvik::is_valid_utf8(*value)) {
    std::string_view trimmed = sorvik::trim_unicode(*value);
    if (!trimmed.empty() && names_regular_file(trimmed)) {
      // The runner takes absolute paths; the helper runs in this same folder.
      std::error_code ec;
      fs::path absolute = fs::absolute(trimmed, ec);
      return ec ? fs::path(trimmed) : absolute;
    }
  }
  std::optional<fs::path> beside, built;
  {
    auto& f = fallbacks();
    std::lock_guard lock(f.mutex);
    if (f.replaced) {
      beside = f.beside_engine;
      built = f.build_output;
    } else {
      beside = beside_engine_default();
      built = build_output_default();
    }
  }
  for (const auto& candidate : {beside, built})
    if (candidate && names_regular_file(*candidate)) return candidate;
  return std::nullopt;
}

sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image) {
  return track_hands_fast(image, kOverheadHandStream);
}

sorvik::Result<FastHandResult> track_hands_fast(ImageBytes image, std::string_view stream) {
  if (image.empty() || !resolve_helper_bin()) return FastHandResult{};
  return query_stream(image, stream);
}

sorvik::Result<FastHandResult> detect_hands_fast(ImageBytes image) {
  if (image.empty() || !resolve_helper_bin()) return FastHandResult{};
  return query_slot(stills_slot(), image, [] { return HandDaemonProc::spawn(true); });
}

void end_hand_stream(std::string_view stream) {
  RetiredSlots retired;
  auto& table = stream_table();
  std::lock_guard lock(table.mutex);
  auto it = find_locked(table, stream);
  if (it != table.slots.end())
    retire_locked(table, static_cast<std::size_t>(it - table.slots.begin()), retired);
  // The lock goes before `retired`, so the daemon is let go outside it.
}

sorvik::Result<FastPresenceResult> track_presence_fast(ImageBytes image) {
  if (image.empty() || !resolve_helper_bin()) return FastPresenceResult{};
  return query_slot(presence_slot(), image, [] { return PresenceDaemonProc::spawn(); });
}

std::vector<sorvik_cv::ScoredHandTouch> score_raw_hands_with_cv(
    const std::vector<sorvik_cv::RawHandPose>& hands, ImageBytes image) {
  std::vector<sorvik_cv::ScoredHandTouch> scored;
  if (hands.empty()) return scored;
  // A frame that cannot be decoded (or declares too many pixels) scores
  // without pixels. The frame's decode is kept for the analysis that follows
  // it on the same bytes.
  auto decoded = sorvik_image::recent_frames().gray(image);
  const sorvik_image::GrayImage none;
  const sorvik_image::GrayImage& grey = decoded ? **decoded : none;
  scored.reserve(hands.size());
  for (const auto& hand : hands)
    scored.push_back(sorvik_cv::score_hand_touch(hand, grey.pixels,
                                                 static_cast<std::uint32_t>(grey.width),
                                                 static_cast<std::uint32_t>(grey.height)));
  return scored;
}

void set_helper_fallbacks_for_test(std::optional<fs::path> beside_engine,
                                   std::optional<fs::path> build_output) {
  auto& f = fallbacks();
  std::lock_guard lock(f.mutex);
  f.replaced = true;
  f.beside_engine = std::move(beside_engine);
  f.build_output = std::move(build_output);
}

void set_daemon_reply_timeout_for_test(std::chrono::milliseconds limit) {
  reply_timeout_ms.store(limit.count());
}

std::optional<pid_t> hand_daemon_pid_for_test() {
  return hand_daemon_pid_for_test(kOverheadHandStream);
}
std::optional<pid_t> hand_daemon_pid_for_test(std::string_view stream) {
  auto slot = find_stream(stream);
  if (!slot) return std::nullopt;
  return slot_pid(*slot);
}
std::optional<pid_t> stills_hand_daemon_pid_for_test() {
  return slot_pid(stills_slot());
}
std::optional<pid_t> presence_daemon_pid_for_test() {
  return slot_pid(presence_slot());
}

void drop_daemons_for_test() {
  RetiredSlots retired;
  {
    auto& table = stream_table();
    std::lock_guard lock(table.mutex);
    while (!table.slots.empty()) retire_locked(table, table.slots.size() - 1, retired);
  }
  for (const auto& slot : retired) drop_slot(*slot);
  drop_slot(stills_slot());
  drop_slot(presence_slot());
  hold_retired_hand_daemons_for_test(false);
}

void hold_retired_hand_daemons_for_test(bool hold) {
  std::vector<HandDaemonProc> released;
  {
    auto& held = held_daemons();
    std::lock_guard lock(held.mutex);
    held.hold = hold;
    if (!hold) released.swap(held.daemons);
  }
  for (auto& daemon : released) daemon.kill_to_reaper();
}

void set_hand_stream_limits_for_test(std::size_t max_streams,
                                     std::chrono::milliseconds idle_limit) {
  auto& table = stream_table();
  std::lock_guard lock(table.mutex);
  table.max_streams = max_streams;
  table.idle_limit = idle_limit;
}

void set_hand_scorer_for_test(HandScorer scorer) {
  auto shared = scorer ? std::make_shared<const HandScorer>(std::move(scorer)) : nullptr;
  std::lock_guard lock(scorer_seam().mutex);
  scorer_seam().scorer = std::move(shared);
}

}  // namespace sorvik_apple_vision
