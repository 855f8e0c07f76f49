// The QA reviewer's audits: the newest session, and the sessions after the
// last one reviewed with their anomaly frames.
#include <algorithm>
#include <mutex>
#include <system_error>

#include "build_info.hpp"
#include "recorder/flight_recorder.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Ticks are skipped before they count, so the reply can hold this many event frames however many
// periodic ones lie between them.
constexpr std::size_t kLatestKeyFrames = 20;
constexpr std::size_t kPendingDefaultSessions = 6;
// A session whose files have all been still this long is taken as ended.
constexpr std::uint64_t kIdleSessionMs = 120'000;
// A frame whose category is full is not dropped at once: it goes on to the next category whose
// pattern it matches.
constexpr std::size_t kCategoryCap = 8;
constexpr std::size_t kScreenCap = 12;
constexpr std::string_view kTickSuffix = "_tick.jpg";
// A report is a few KiB; the cap only bounds a file replaced by something else.
constexpr std::size_t kMaxReportBytes = 4u << 20;

// A POSIX path may hold bytes that are not UTF-8, which JSON text may not. The result is for
// replies only; open files through the path itself, since a repaired text may no longer name the
// file.
std::string path_text(const fs::path& path) {
  return make_valid_utf8(path.native());
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Frame names (valid UTF-8, no write in progress), greatest first: names
// begin with the millisecond, so the newest frame comes first.
std::vector<std::string> frame_names_newest_first(const fs::path& frames_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder sets ec and gives an empty list. An error half-way ends the
  // loop and keeps the names read so far.
  for (fs::directory_iterator it(frames_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (name.starts_with('.') || !is_valid_utf8(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Callers rely on this order: the pending audit trims old sessions from the front and takes the
// last reply entry as the newest.
std::vector<fs::path> folders_oldest_first(const FlightRecorder& recorder) {
  std::vector<fs::path> folders = recorder.session_folders_newest_first();
  std::reverse(folders.begin(), folders.end());
  return folders;
}

// Quiet when the newest change of its log, video and frames folder is over
// the idle limit ago; a session still sending video or frames is not.
bool is_idle(const fs::path& folder, std::uint64_t now) {
  // Stays empty when none of the three parts has a readable time, and such a session is not called
  // idle. The limit is exclusive: quiet for 120'000 ms is still active, 120'001 ms is idle.
  std::optional<std::uint64_t> newest;
  for (const fs::path& part :
       {folder / kLabTelemetryLogName, folder / kSessionVideoName, folder / "frames"})
    if (auto mtime = modified_at_ms(part)) newest = std::max(newest.value_or(0), *mtime);
  return newest && ms_since(now, *newest) > kIdleSessionMs;
}

// Sorts one session's frame names into camera views and anomaly kinds. Feed add() the names newest
// first, because full lists turn later names away; call to_json() once, after the last add(),
// because it moves ticks into the view lists.
struct AnomalyFrames {
  struct Category {
    const char* key;
    std::vector<std::string_view> patterns;
    std::vector<std::string> frames;
  };
  // Order matters: a name that fits several kinds goes to the first one with room. One holding
  // both "near_miss" and "_hit_" is listed under nearMiss until that has eight.
  std::vector<Category> categories = {{"trackingDrops", {"tracking_drop"}, {}},
                                      {"fingerSwitches", {"finger_switch"}, {}},
                                      {"multiFinger", {"multi_finger"}, {}},
                                      {"blockedPointing", {"blocked_pen", "blocked_palm"}, {}},
                                      {"nearMiss", {"near_miss"}, {}},
                                      {"hits", {"_hit_"}, {}}};
  std::vector<std::string> side_cam, side_cam_ticks, dual_screen, dual_screen_ticks;

  static void take(std::vector<std::string>& list, std::size_t cap, const std::string& path) {
    if (list.size() < cap) list.push_back(path);
  }

  // The view lists and the categories are independent, so a "_cam2_" frame with "near_miss" in its
  // name appears in both sideCam and nearMiss. Ticks are held apart so that they cannot crowd out
  // event frames.
  void add(const std::string& name, const std::string& path) {
    const bool tick = name.ends_with(kTickSuffix);
    if (contains(name, "_cam2_") || contains(name, "_cam2raw_"))
      take(tick ? side_cam_ticks : side_cam, kScreenCap, path);
    if (contains(name, "_dual_")) {
      take(tick ? dual_screen_ticks : dual_screen, kScreenCap, path);
      if (tick) return;
    }
    // Periodic frames never count as anomalies.
    if (tick) return;
    for (Category& category : categories) {
      const bool matches = std::any_of(category.patterns.begin(), category.patterns.end(),
                                       [&](std::string_view p) { return contains(name, p); });
      if (matches && category.frames.size() < kCategoryCap) {
        category.frames.push_back(path);
        return;
      }
    }
  }

  Json to_json() {
    // Ticks only fill the room event frames left: with 10 side-camera event frames and 12 ticks,
    // the two newest ticks are added, after the event frames.
    for (auto [list, ticks] :
         {std::pair{&side_cam, &side_cam_ticks}, std::pair{&dual_screen, &dual_screen_ticks}})
      for (const std::string& path : *ticks) take(*list, kScreenCap, path);
    Json out = {{"sideCam", side_cam}, {"dualScreen", dual_screen}};
    for (const Category& category : categories) out[category.key] = category.frames;
    return out;
  }
};

}  // namespace

Result<Json> FlightRecorder::audit_latest_session() {
  std::lock_guard lock(lock_);
  const std::vector<fs::path> folders = session_folders_newest_first();
  // Having no session is a normal reply with ok false, not an error result.
  if (folders.empty()) return Json{{"error", "no recorded sessions yet"}, {"ok", false}};
  const fs::path& folder = folders.front();
  // The pending audit passes is_idle here; this one passes false however long the session has been
  // quiet. A failed analysis fails the whole call, as there is no other session to show.
  auto meta = analyze_and_write_session_report(folder, false);
  if (!meta) return fail(std::move(meta).error());
  SORVIK_TRY_STATUS(rebuild_master_history_locked());

  const fs::path report = folder / kSessionReportName;
  // A report that cannot be read back leaves reportMarkdown empty; the reply is still ok.
  std::string markdown = read_file_bounded(report, kMaxReportBytes).value_or(std::string());
  Json key_frames = Json::array();
  for (const std::string& name : frame_names_newest_first(folder / "frames")) {
    if (key_frames.size() == kLatestKeyFrames) break;
    if (!name.ends_with(kTickSuffix)) key_frames.push_back(name);
  }
  return Json{{"keyFrames", std::move(key_frames)},
              {"ok", true},
              {"reportMarkdown", make_valid_utf8(markdown)},
              {"reportPath", path_text(report)},
              {"session", Json(*meta)}};
}

Result<Json> FlightRecorder::audit_pending_sessions(std::optional<std::string_view> after,
                                                    const UserCalibrationProfile& hub) {
  std::lock_guard lock(lock_);
  std::vector<fs::path> folders = folders_oldest_first(*this);
  // An id that is empty after sanitizing counts as none given, so the default number of sessions
  // applies.
  const std::string after_id = after ? sanitize_id(*after) : std::string();
  if (!after_id.empty()) {
    // Ids have fixed-width time fields, so comparing text compares start times. The named session
    // itself is left out, it need not exist any more, and there is no cap on how many follow it.
    std::erase_if(folders, [&](const fs::path& folder) {
      const std::string name = folder.filename().native();
      return !is_valid_utf8(name) || name <= after_id;
    });
  } else if (folders.size() > kPendingDefaultSessions) {
    // With nine folders the first three go and the newest six stay.
    folders.erase(folders.begin(), folders.end() - kPendingDefaultSessions);
  }

  const std::uint64_t now = unix_ms_or_zero(*clock_);
  Json sessions = Json::array();
  for (const fs::path& folder : folders) {
    auto meta = analyze_and_write_session_report(folder, is_idle(folder, now));
    // One session that cannot be analysed must not hide the others; it is missing from sessions
    // and from pendingCount.
    if (!meta) continue;
    const fs::path frames_dir = folder / "frames";
    AnomalyFrames frames;
    for (const std::string& name : frame_names_newest_first(frames_dir))
      frames.add(name, path_text(frames_dir / name));
    sessions.push_back(Json{{"anomalyFrames", frames.to_json()},
                            {"eventsPath", path_text(folder / kLabTelemetryLogName)},
                            {"framesDir", path_text(frames_dir)},
                            {"reportPath", path_text(folder / kSessionReportName)},
                            {"session", Json(*meta)}});
  }
  // The session entries are complete by now, so a failure in either of these updates is ignored
  // and does not cost the reviewer the reply.
  if (!sessions.empty()) {
    (void)rebuild_master_history_locked();
    (void)compute_and_save_user_calibration_locked(hub);
  }

  // Read before sessions is moved into the reply. The last entry is the newest because the folders
  // run oldest first.
  Json newest = sessions.empty() ? Json(nullptr) : sessions.back()["session"]["sessionId"];
  const std::size_t count = sessions.size();
  return Json{{"afterSessionId", after_id.empty() ? Json(nullptr) : Json(after_id)},
              {"buildVersion", kBuildVersion},
              {"learningScoreboardPath", path_text(root_dir_ / kLearningScoreboardName)},
              {"newestSessionId", std::move(newest)},
              {"ok", true},
              {"pendingCount", count},
              {"sessions", std::move(sessions)},
              {"usageHistoryPath", path_text(root_dir_ / kUsageHistoryName)}};
}

}  // namespace sorvik::lab
