/*
 * Turns the learner's saved state into JSON text and back, and writes it to disk. Reading goes
 * from a strict parse through RecordReader, which pulls typed fields and keeps the first error, to
 * read_tag_map for the per-sheet records. Parsing checks types but not meaning; normalized() is a
 * separate step that repairs values outside their allowed set. Writing builds the same fields in a
 * fixed order and hands the text to an atomic file write. A counter for temporary names is the
 * only state the calls share.
 */
#include "computer_study/study_progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Relaxed ordering is enough, as only the uniqueness of each number matters.
std::atomic<std::uint64_t> g_temp_seq{1};

// ---- reading ----

// A record is an object of named fields, or an array of its values in field
// order whose missing trailing values take their defaults.
class RecordReader {
 public:
  // A key's position in the list is both the index passed to read() and its place in the array
  // form, so reordering keys changes how array records are read. The reader keeps pointers into
  // value, which must outlive it.
  RecordReader(const Json& value, std::initializer_list<std::string_view> keys,
               std::string_view name)
      : name_(name) {
    if (value.is_object()) {
      for (std::string_view key : keys) {
        const Json* member = json_member(value, key);
        values_.push_back(member);
      }
    } else if (value.is_array() && value.size() <= keys.size()) {
      // A short array is padded with nulls: three values for a ten-field record leave seven fields
      // missing. A longer one is refused by the size test above.
      for (std::size_t i = 0; i < keys.size(); ++i)
        values_.push_back(i < value.size() ? &value[i] : nullptr);
    } else {
      // values_ stays empty here, which is why read() tests error_ before it indexes.
      error_ = std::string("invalid ") + std::string(name) + ": expected an object";
    }
    keys_.assign(keys.begin(), keys.end());
  }

  // Reads field i into out; a missing field keeps out when it has a default.
  template <typename T>
  void read(std::size_t i, T& out, bool required = false) {
    // After the first error every later read does nothing, so callers can read all fields and
    // check once at the end.
    if (error_) return;
    const Json* v = values_[i];
    if (v == nullptr) {
      if (required)
        error_ = "missing field `" + std::string(keys_[i]) + "` in " + std::string(name_);
      return;
    }
    if (!read_value(*v, out))
      error_ = "invalid value for field `" + std::string(keys_[i]) + "` in " + std::string(name_);
  }

  bool failed() const { return error_.has_value(); }
  // Valid only when failed() is true.
  const std::string& error() const { return *error_; }
  void fail_with(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  // bool also satisfies is_unsigned_v, but the plain bool overload below is preferred as a
  // non-template, so true and false are never read as numbers.
  template <typename T>
  requires std::is_unsigned_v<T>
  static bool read_value(const Json& v, T& out) {
    if (!v.is_number_unsigned()) return false;
    const auto value = v.get<std::uint64_t>();
    // Refuses a number too large for the field: 300 for an 8-bit field fails instead of wrapping
    // to 44.
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
    return true;
  }
  static bool read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
  static bool read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
  static bool read_value(const Json& v, float& out) {
    if (!v.is_number()) return false;
    // Rounded to nearest as a 32-bit reader would: up to half a step past the
    // largest float is the largest float ("3.4028235e38" is its shortest text);
    // beyond is an infinity, which normalisation then clears.
    const double d = v.get<double>();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kMax = std::numeric_limits<float>::max();
    if (std::fabs(d) >= 0x1.ffffffp127)
      out = d > 0 ? kInf : -kInf;
    else if (std::fabs(d) > kMax)
      out = d > 0 ? kMax : -kMax;
    else
      out = static_cast<float>(d);
    return true;
  }
  // Repeated strings collapse into one. A non-string item fails after earlier ones were inserted,
  // so out is usable only on success.
  static bool read_value(const Json& v, std::set<std::string, std::less<>>& out) {
    if (!v.is_array()) return false;
    out.clear();
    for (const Json& item : v) {
      if (!item.is_string()) return false;
      out.insert(item.get<std::string>());
    }
    return true;
  }

  std::string_view name_;
  std::vector<std::string_view> keys_;
  std::vector<const Json*> values_;
  std::optional<std::string> error_;
};

// Accepts digits alone: "04" gives 4, while "", "+4" and " 4" are refused, as is 4294967296, which
// does not fit 32 bits.
std::optional<std::uint32_t> parse_tag_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (char c : key)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return value;
}

// Returns the error text, so nullopt means success. Every field but the bonus flag is required; a
// record without that flag keeps the default.
std::optional<std::string> read_unlock(const Json& value, UnlockedSheetRecord& out) {
  RecordReader r(value,
                 {"pageTagId", "unlockedAtMs", "unlockMethod", "anchorCount", "confidence",
                  "unlockCount", "paperKeyBonusAwarded"},
                 "UnlockedSheetRecord");
  r.read(0, out.page_tag_id, true);
  r.read(1, out.unlocked_at_ms, true);
  r.read(2, out.unlock_method, true);
  r.read(3, out.anchor_count, true);
  r.read(4, out.confidence, true);
  r.read(5, out.unlock_count, true);
  r.read(6, out.paper_key_bonus_awarded);
  if (r.failed()) return r.error();
  return std::nullopt;
}

// No field is required here: an empty object reads as a default record.
std::optional<std::string> read_progress(const Json& value, SheetStudyProgress& out) {
  RecordReader r(value,
                 {"cardsExplored", "quizzesSolved", "matchesCompleted", "activeMatchBoardId",
                  "activeMatchedPairs", "writingCompleted", "starsEarned", "bestStreak",
                  "completionPct", "lastStudiedAtMs"},
                 "SheetStudyProgress");
  r.read(0, out.cards_explored);
  r.read(1, out.quizzes_solved);
  r.read(2, out.matches_completed);
  r.read(3, out.active_match_board_id);
  r.read(4, out.active_matched_pairs);
  r.read(5, out.writing_completed);
  r.read(6, out.stars_earned);
  r.read(7, out.best_streak);
  r.read(8, out.completion_pct);
  r.read(9, out.last_studied_at_ms);
  if (r.failed()) return r.error();
  return std::nullopt;
}

// A missing map leaves out untouched and is no error. The first bad key or record ends the loop
// with entries already added, so the caller has to drop the whole state on error.
template <typename Record>
std::optional<std::string> read_tag_map(const Json* value, std::string_view field,
                                        std::map<std::uint32_t, Record>& out,
                                        std::optional<std::string> (*read_record)(const Json&,
                                                                                  Record&)) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) return "invalid value for field `" + std::string(field) + "`";
  for (const auto& [key, item] : value->items()) {
    const auto tag = parse_tag_key(key);
    if (!tag) return "invalid page tag key `" + key + "` in `" + std::string(field) + "`";
    Record record;
    if (auto error = read_record(item, record)) return error;
    // "4" and "04" name one sheet.
    if (!out.emplace(*tag, std::move(record)).second)
      return "page tag " + std::to_string(*tag) + " given twice in `" + std::string(field) + "`";
  }
  return std::nullopt;
}

// ---- writing ----

OrderedJson unlock_json(const UnlockedSheetRecord& u) {
  OrderedJson j = OrderedJson::object();
  j["pageTagId"] = u.page_tag_id;
  j["unlockedAtMs"] = u.unlocked_at_ms;
  j["unlockMethod"] = u.unlock_method;
  j["anchorCount"] = u.anchor_count;
  j["confidence"] = json_f32(u.confidence);
  j["unlockCount"] = u.unlock_count;
  j["paperKeyBonusAwarded"] = u.paper_key_bonus_awarded;
  return j;
}

// The set iterates in sorted order, so equal progress gives the same array whatever order the
// items were earned in.
OrderedJson string_array(const std::set<std::string, std::less<>>& set) {
  OrderedJson out = OrderedJson::array();
  for (const std::string& s : set) out.push_back(s);
  return out;
}

// The names must match the list in read_progress. There a key that is not found simply takes its
// default, so a mismatch would lose that field without an error.
OrderedJson progress_json(const SheetStudyProgress& p) {
  OrderedJson j = OrderedJson::object();
  j["cardsExplored"] = string_array(p.cards_explored);
  j["quizzesSolved"] = string_array(p.quizzes_solved);
  j["matchesCompleted"] = p.matches_completed;
  j["activeMatchBoardId"] = p.active_match_board_id;
  j["activeMatchedPairs"] = string_array(p.active_matched_pairs);
  j["writingCompleted"] = string_array(p.writing_completed);
  j["starsEarned"] = p.stars_earned;
  j["bestStreak"] = p.best_streak;
  j["completionPct"] = p.completion_pct;
  j["lastStudiedAtMs"] = p.last_studied_at_ms;
  return j;
}

}  // namespace

// Repairs a copy rather than refusing it, so one bad value does not cost the learner the rest.
// known_tags affects only the active page; records of sheets outside it are kept.
ComputerStudyPersistedState ComputerStudyPersistedState::normalized(
    ComputerStudyPersistedState state, const std::set<std::uint32_t>& known_tags) {
  if (state.active_learning_way != kWayPaperDirect && state.active_learning_way != kWayComputerKey)
    state.active_learning_way = kWayPaperDirect;
  // With known tags 2 and 7, an active tag of 9 becomes 2; with 4 among them it becomes 4. An
  // empty set skips the repair, since begin() would have nothing to point at.
  if (!known_tags.empty() && !known_tags.contains(state.active_page_tag_id))
    state.active_page_tag_id = known_tags.contains(4) ? 4 : *known_tags.begin();
  for (auto& [tag, unlock] : state.unlocked_sheets) {
    if (unlock.unlock_method != kUnlockManualSelect &&
        unlock.unlock_method != kUnlockPaperCameraKey)
      unlock.unlock_method = kUnlockManualSelect;
    unlock.anchor_count = std::min(unlock.anchor_count, kMaxAnchorCount);
    // Infinity has to be caught here as 0; left to the next line it would become full confidence.
    if (!std::isfinite(unlock.confidence) || unlock.confidence < 0) unlock.confidence = 0;
    if (unlock.confidence > 1) unlock.confidence = 1;
  }
  // grade_interaction refuses board 0, so a record must never stay on it.
  for (auto& [tag, progress] : state.sheet_progress)
    if (progress.active_match_board_id == 0) progress.active_match_board_id = 1;
  return state;
}

// Returns the values as read: a confidence of 7 or an unknown learning way passes here and is only
// corrected by normalized().
Result<ComputerStudyPersistedState> parse_persisted_state(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return fail(std::move(doc.error()));
  ComputerStudyPersistedState state;
  // The last two keys are listed though never read through r: without them the array form with all
  // eleven values would be refused as too long.
  RecordReader r(*doc,
                 {"activeLearningWay", "activePageTagId", "autoPauseCamAfterUnlock",
                  "progressRevision", "currentStreak", "bestStreak", "totalStars",
                  "totalKeyUnlocks", "totalInteractions", "unlockedSheets", "sheetProgress"},
                 "ComputerStudyPersistedState");
  r.read(0, state.active_learning_way);
  r.read(1, state.active_page_tag_id);
  r.read(2, state.auto_pause_cam_after_unlock);
  r.read(3, state.progress_revision);
  r.read(4, state.current_streak);
  r.read(5, state.best_streak);
  r.read(6, state.total_stars);
  r.read(7, state.total_key_unlocks);
  r.read(8, state.total_interactions);
  if (r.failed()) return fail(r.error());
  // Index 9, and 10 below, are the maps' places in the key list above. The failure check has
  // already ruled out anything but an object or an array.
  const Json* unlocked = doc->is_array() ? (doc->size() > 9 ? &(*doc)[9] : nullptr)
                                         : json_member(*doc, "unlockedSheets");
  const Json* progress = doc->is_array() ? (doc->size() > 10 ? &(*doc)[10] : nullptr)
                                         : json_member(*doc, "sheetProgress");
  if (auto error = read_tag_map(unlocked, "unlockedSheets", state.unlocked_sheets, &read_unlock))
    return fail(*error);
  if (auto error = read_tag_map(progress, "sheetProgress", state.sheet_progress, &read_progress))
    return fail(*error);
  return state;
}

std::string serialize_persisted_state(const ComputerStudyPersistedState& state) {
  OrderedJson j = OrderedJson::object();
  j["activeLearningWay"] = state.active_learning_way;
  j["activePageTagId"] = state.active_page_tag_id;
  j["autoPauseCamAfterUnlock"] = state.auto_pause_cam_after_unlock;
  j["progressRevision"] = state.progress_revision;
  j["currentStreak"] = state.current_streak;
  j["bestStreak"] = state.best_streak;
  j["totalStars"] = state.total_stars;
  j["totalKeyUnlocks"] = state.total_key_unlocks;
  j["totalInteractions"] = state.total_interactions;
  OrderedJson unlocked = OrderedJson::object();
  // Tags are numbers here, so sheet 4 is written before 16.
  for (const auto& [tag, unlock] : state.unlocked_sheets)
    unlocked[std::to_string(tag)] = unlock_json(unlock);
  j["unlockedSheets"] = std::move(unlocked);
  OrderedJson progress = OrderedJson::object();
  for (const auto& [tag, p] : state.sheet_progress)
    progress[std::to_string(tag)] = progress_json(p);
  j["sheetProgress"] = std::move(progress);
  return dump_json_pretty(j);
}

// Creates the folder if needed, then writes the whole state each time; nothing is appended. The
// hub calls this under its lock and before it swaps in the new state.
Status persist_state_file(const fs::path& target, const ComputerStudyPersistedState& state) {
  // A bare file name has an empty parent path, which cannot be created, so the current folder
  // stands in.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errno_error(ec.value(), "create directory " + dir.string()));
  (void)::chmod(dir.c_str(), 0700);
  const std::string bytes = serialize_persisted_state(state);
  const std::uint64_t seq = g_temp_seq.fetch_add(1, std::memory_order_relaxed);
  // For "progress.json", process 812 and sequence 5 this gives "progress.json.tmp.812.5". The
  // sequence separates writes within one process and the process id separates processes.
  const fs::path temp_name =
      fs::path(target.filename())
          .replace_extension("json.tmp." + std::to_string(::getpid()) + "." + std::to_string(seq));
  return write_file_atomic(target, bytes, {.sync = true, .temp_name = temp_name.string()});
}

}  // namespace sorvik::lab
