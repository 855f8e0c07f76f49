/*
 * Keeps each recording session as a folder holding a record, a telemetry log, a video and a folder
 * of frames. Starting a session creates the folder and its record, events, frames and video chunks
 * are then added by session id, and ending it writes the report, rebuilds the history and applies
 * retention. lock_ guards the session files, while the per-session frame byte counts have their
 * own lock. Retention takes that second lock while lock_ is held, so code holding
 * frame_bytes_lock_ must not go on to take lock_.
 */
#include "recorder/flight_recorder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "build_info.hpp"
#include "recorder/session_clock.hpp"
#include "recorder/session_records.hpp"
#include "recorder/user_calibration.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTickMarker = "_tick";
// How many later milliseconds a start or a frame tries when its own is taken.
constexpr std::size_t kFreeNameAttempts = 1000;
// 96 * 1,048,576 = 100,663,296 bytes; read_session_meta marks a larger record as damaged.
constexpr std::size_t kMaxSessionRecordBytes = 96ull << 20;

// Neither dots nor slashes are allowed, so an id made of these characters is a single path
// component and can never be "..".
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Follows links, so a link to a folder counts as one; an error counts as no folder.
bool is_existing_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Matches the marker anywhere in the name, so a kind of "tick" ("5000_tick_snap.jpg") and a tag of
// "tick" ("5000_stage_tick.jpg") both make a tick frame.
bool is_tick_frame(std::string_view name) {
  return name.find(kTickMarker) != std::string_view::npos;
}

// The millisecond comes first because pruning by name relies on it for age, and save_frame reads
// it back from the stored name.
std::string frame_name(std::uint64_t ms, std::string_view kind, std::string_view tag) {
  return std::to_string(ms) + "_" + std::string(kind) + "_" + std::string(tag) + ".jpg";
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A missing or unreadable file counts as empty, which suits the append paths, where the first
// write creates the file.
std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// Removes a whole tree and ignores errors. For a link, remove_all deletes the link and leaves its
// target alone.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

const char* const kRecorderBuildNotes =
    "Version 2.29 (2.29.0-r81): organisation and developer tiers, Whisper speech fusion for voice "
    "chats, the offline corpus miner, a two-camera side-view touch check, a QA flight recorder "
    "with session diagnostics and usage history, and steadier page locks on 3 corners.";

// Unwanted characters are dropped rather than refused: "../a b" becomes "ab". The result may be
// empty, and callers have to handle that.
std::string sanitize_id(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (char c : text) {
    if (out.size() == max_chars) break;
    if (is_id_char(c)) out += c;
  }
  return out;
}

// Decodes the diagnostics apart from the rest, so diagnostics that do not decode are left out
// instead of costing the whole record.
Result<SessionMeta> parse_session_meta(Json value) {
  if (!value.is_object()) return fail("invalid type: expected struct SessionMeta");
  std::optional<SessionDiagnostics> diagnostics;
  if (auto it = value.find("diagnostics"); it != value.end()) {
    if (!it->is_null())
      if (auto decoded = decode_record<SessionDiagnostics>(*it)) diagnostics = std::move(*decoded);
    // Taken out before the main decode, which would otherwise meet the same value again and could
    // fail on it.
    value.erase(it);
  }
  auto meta = decode_record<SessionMeta>(value);
  if (!meta) return meta;
  meta->diagnostics = std::move(diagnostics);
  return meta;
}

// Sets *damaged to tell a record that is absent or unusable from one that merely could not be read
// now. Other open errors, such as a refused permission, leave it false, as does a read error
// within the size limit. Once the text is in hand the flag is true until both parsing and decoding
// succeed.
Result<SessionMeta> read_session_meta(const fs::path& file, bool* damaged) {
  *damaged = false;
  std::uint64_t size = 0;
  UniqueFd fd(open_regular_file_for_read(file, &size));
  if (fd.get() < 0) {
    // Copied at once, because building the message below can change errno.
    const int err = errno;
    // ENOENT also stands for a folder or device in the record's place.
    *damaged = err == ENOENT;
    return fail(errno_error(err, "open " + file.string()));
  }
  if (size > kMaxSessionRecordBytes) *damaged = true;
  auto text = read_open_file_bounded(fd.get(), size, file, kMaxSessionRecordBytes);
  if (!text) return fail(std::move(text).error());
  *damaged = true;
  auto value = parse_json_strict(*text);
  if (!value) return fail(std::move(value).error());
  auto meta = parse_session_meta(std::move(*value));
  if (meta) *damaged = false;
  return meta;
}

Result<SessionMeta> read_session_meta(const fs::path& file) {
  bool damaged = false;
  return read_session_meta(file, &damaged);
}

std::string session_meta_file_text(const SessionMeta& meta) {
  return dump_json_pretty(OrderedJson(meta));
}

// Whole seconds and the nanosecond rest are joined: 12 s and 345,678,901 ns give 12,345 ms. Times
// before 1970 give no value, since the unsigned cast would turn them into huge ones.
std::optional<std::uint64_t> modified_at_ms(const fs::path& path) {
  struct stat st {};
  // A linked folder's age is the link's own, never its target's.
  if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Adds up the tree without following links: a linked folder counts with the link's own size and is
// not entered, which also rules out link loops. Entries that cannot be read are skipped, and an
// iteration error ends that folder with the sum so far, so the result can be too low.
std::uint64_t dir_size_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (status.type() == fs::file_type::directory) {
      total = saturating_add(total, dir_size_bytes(it->path()));
    } else {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0)
        total = saturating_add(total, static_cast<std::uint64_t>(st.st_size));
    }
  }
  return total;
}

void FlightRecorder::open(fs::path root_dir, bool enabled, std::shared_ptr<const Clock> clock) {
  root_dir_ = std::move(root_dir);
  // A null clock keeps the one already set. Neither this nor root_dir_ is written under lock_, so
  // open must finish before other threads use the recorder.
  if (clock) clock_ = std::move(clock);
  if (enabled)
    turn_on();
  else
    set_enabled(false);
}

// The sessions folder is made before the history bootstrap. Both results are ignored, so a failure
// leaves recording enabled, and start_session tries both steps again.
void FlightRecorder::turn_on() {
  set_enabled(true);
  std::lock_guard lock(lock_);
  (void)ensure_dir_0700(sessions_dir());
  (void)bootstrap_legacy_history_if_needed();
}

// Does not ask whether recording is enabled, so a session can still be closed after the recorder
// was switched off. lock_ is held from the analysis to the end, as the _locked helpers expect.
Result<SessionMeta> FlightRecorder::end_session(std::string_view session_id,
                                                const UserCalibrationProfile& hub) {
  auto dir = session_dir(session_id);
  if (!dir) return fail("invalid sessionId");
  if (!is_existing_dir(*dir)) return fail("session not found");
  std::lock_guard lock(lock_);
  auto meta = analyze_and_write_session_report(*dir, true);
  if (!meta) return meta;
  // A failure here returns an error although the session report is already written, and skips
  // calibration and retention. A failed calibration, by contrast, is ignored.
  SORVIK_TRY_STATUS(rebuild_master_history_locked());
  (void)compute_and_save_user_calibration_locked(hub);
  // Runs last, so the report, history and calibration steps still find the folders that retention
  // may delete.
  apply_retention();
  return meta;
}

// The id is filtered, not compared with its input, so a path leading out of the sessions folder
// cannot be formed. There is no value only when no usable character is left; whether the folder
// exists is for the caller to check.
std::optional<fs::path> FlightRecorder::session_dir(std::string_view session_id) const {
  std::string id = sanitize_id(session_id);
  if (id.empty()) return std::nullopt;
  return sessions_dir() / id;
}

// The order comes from the names, not from modification times, and relies on session ids sorting
// by their start. Links to folders are listed as well, which is why apply_retention looks again
// before it sheds files.
std::vector<fs::path> FlightRecorder::session_folders_newest_first() const {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::directory_iterator it(sessions_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (fs::is_directory(it->path(), entry_ec)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
  return folders;
}

Result<SessionMeta> FlightRecorder::start_session(const StartSessionRequest& request) {
  if (!enabled()) return fail("recorder_disabled_by_default");
  std::lock_guard lock(lock_);
  (void)ensure_dir_0700(sessions_dir());
  (void)bootstrap_legacy_history_if_needed();

  // The folder is made exclusively, so two starts never share one; a taken
  // millisecond moves the start to the next, and the id keeps its order.
  std::uint64_t started = unix_ms_or_zero(*clock_);
  fs::path folder;
  // With milliseconds 5000 and 5001 taken, the session starts at 5002. Only EEXIST moves on to the
  // next one; any other error, or the 1000th taken name, ends the start.
  for (std::size_t attempt = 0;; ++attempt) {
    folder = sessions_dir() / session_id_at(started);
    if (::mkdir(folder.c_str(), 0700) == 0) break;
    const int err = errno;
    if (err != EEXIST || attempt + 1 == kFreeNameAttempts)
      return fail(errno_error(err, "create session folder " + folder.string()));
    ++started;
  }
  // save_frame takes this folder as the sign that the session exists, so it must be there before
  // the id is returned.
  if (::mkdir((folder / "frames").c_str(), 0700) != 0)
    return fail(errno_error(errno, "create " + (folder / "frames").string()));

  SessionMeta meta;
  meta.session_id = folder.filename().string();
  meta.build_version = kBuildVersion;
  if (!request.client_build.empty()) meta.build_version += " (" + request.client_build + ")";
  meta.build_notes = kRecorderBuildNotes;
  meta.page = request.page;
  meta.camera_label = request.camera_label;
  meta.width = request.width;
  meta.height = request.height;
  meta.started_at_ms = started;
  SORVIK_TRY_STATUS(write_file_atomic(folder / kSessionRecordName, session_meta_file_text(meta)));

  // Uses the millisecond the folder was named after, so log and record agree on the start. The
  // result of the append is ignored: a session without this line is still valid.
  const Json event = {{"event", "session_started"},
                      {"serverTsMs", started},
                      {"buildVersion", meta.build_version},
                      {"page", request.page},
                      {"studyMode", request.study_mode.empty() ? "desk" : request.study_mode},
                      {"clientId", request.client_id},
                      {"cameraLabel", request.camera_label},
                      {"width", request.width},
                      {"height", request.height}};
  (void)append_file_0600(folder / kLabTelemetryLogName, dump_json(event) + "\n");
  return meta;
}

// Returns how many events were written, which may be fewer than were passed in, so a short count
// is not reported as an error.
Result<std::size_t> FlightRecorder::append_events(std::string_view session_id,
                                                  const std::vector<Json>& events) {
  if (!enabled()) return fail("recorder_disabled_by_default");
  auto dir = session_dir(session_id);
  if (!dir) return fail("invalid sessionId");
  if (!is_existing_dir(*dir)) return fail("session not found");

  const fs::path log = *dir / kLabTelemetryLogName;
  std::lock_guard lock(lock_);
  // Read once, so every event stamped in this batch carries the same time.
  const std::uint64_t stamp = unix_ms_or_zero(*clock_);
  // Opens (and creates) the log even for an empty batch, and tells its size.
  SORVIK_TRY_STATUS(append_file_0600(log, {}));
  std::uint64_t size = file_size_or_zero(log);
  std::size_t written = 0;
  for (const Json& event : events) {
    // Checked before each line, so the log can pass the limit by part of one line, and the
    // remaining events are then dropped.
    if (size >= kMaxEventLogBytes) break;
    std::string line;
    // An event with its own serverTsMs keeps it; save_frame relies on this to log the time in the
    // file name. A value that is not an object cannot carry a stamp and is written as it is.
    if (event.is_object() && !event.contains("serverTsMs")) {
      Json stamped = event;
      stamped["serverTsMs"] = stamp;
      line = dump_json(stamped);
    } else {
      line = dump_json(event);
    }
    line += '\n';
    // A failed line is skipped; the rest of the batch is still tried.
    const Status status = line_writer_ ? line_writer_(log, line) : append_file_0600(log, line);
    if (status) {
      ++written;
      size = saturating_add(size, line.size());
    }
  }
  return written;
}

// Books the bytes before the frame is written, so that parallel saves cannot each see the same
// free space and together pass the limit. A caller whose write then fails must give them back
// through release_frame_bytes.
bool FlightRecorder::reserve_frame_bytes(const std::string& session, const fs::path& frames_dir,
                                         std::uint64_t bytes) {
  std::lock_guard lock(frame_bytes_lock_);
  auto it = frame_bytes_.find(session);
  if (it == frame_bytes_.end()) {
    // First frame since start-up: count what the folder already holds.
    std::uint64_t held = 0;
    std::error_code ec;
    for (fs::directory_iterator dir(frames_dir, ec), end; !ec && dir != end; dir.increment(ec)) {
      const std::string name = dir->path().filename().string();
      // Hidden files and tick frames are left out because save_frame does not book tick frames
      // either; they are bounded by number instead.
      if (name.starts_with('.') || is_tick_frame(name)) continue;
      held = saturating_add(held, file_size_or_zero(dir->path()));
    }
    it = frame_bytes_.emplace(session, held).first;
  }
  // Subtracting avoids an overflow in held + bytes, and the first test keeps the subtraction from
  // wrapping. With a limit of 100 and 90 held, 10 more bytes fit and 11 do not.
  if (it->second > kMaxSessionFrameBytes || bytes > kMaxSessionFrameBytes - it->second)
    return false;
  it->second += bytes;
  return true;
}

// Stops at zero instead of wrapping. If retention has dropped the entry meanwhile there is nothing
// to give back, and the next reservation counts the folder afresh.
void FlightRecorder::release_frame_bytes(const std::string& session, std::uint64_t bytes) {
  std::lock_guard lock(frame_bytes_lock_);
  if (auto it = frame_bytes_.find(session); it != frame_bytes_.end())
    it->second = it->second > bytes ? it->second - bytes : 0;
}

void FlightRecorder::forget_frame_bytes(const std::string& session) {
  std::lock_guard lock(frame_bytes_lock_);
  frame_bytes_.erase(session);
}

// Stores one JPEG without holding lock_; the byte booking and the event log each take their own
// lock. Tick frames skip the byte limit and are thinned out by number after the save.
Result<FlightRecorder::SavedFrame> FlightRecorder::save_frame(std::string_view session_id,
                                                              std::string_view kind,
                                                              std::string_view tag,
                                                              std::span<const std::uint8_t> jpeg) {
  if (!enabled()) return fail("recorder_disabled_by_default");
  auto dir = session_dir(session_id);
  if (!dir) return fail("invalid sessionId");
  const fs::path frames_dir = *dir / "frames";
  if (!is_existing_dir(frames_dir)) return fail("session not found");
  if (jpeg.empty() || jpeg.size() > kMaxRecorderFrameBytes) return fail("invalid frame size");

  const std::uint64_t now = unix_ms_or_zero(*clock_);
  std::string safe_kind = sanitize_id(kind);
  std::string safe_tag = sanitize_id(tag);
  if (safe_kind.empty()) safe_kind = "stage";
  if (safe_tag.empty()) safe_tag = "snap";
  // Tested on the finished name, with the cleaned kind and tag, so that this decision matches the
  // one made later when the folder is counted or pruned.
  const bool tick = is_tick_frame(frame_name(now, safe_kind, safe_tag));
  const std::string session = dir->filename().string();
  if (!tick && !reserve_frame_bytes(session, frames_dir, jpeg.size()))
    return fail("invalid frame size");

  // Never replaces a frame: a taken name moves the frame to the next
  // millisecond, and the file appears whole or not at all.
  auto stored = write_file_under_free_name(
      frames_dir, as_chars(jpeg),
      [&](std::size_t attempt) { return frame_name(now + attempt, safe_kind, safe_tag); },
      kFreeNameAttempts);
  if (!stored) {
    if (!tick) release_frame_bytes(session, jpeg.size());
    return fail(std::move(stored).error());
  }
  SavedFrame saved{std::move(*stored), jpeg.size()};
  // Read from the name because the frame may have moved: if 5000 was taken, "5001_stage_snap.jpg"
  // gives 5001, and the event then matches the file.
  const std::uint64_t named_at = std::stoull(saved.file.substr(0, saved.file.find('_')));
  // The newest tick frames stay (names begin with the millisecond clock),
  // and so does the frame just saved, whatever the clock said.
  prune_oldest_by_name(frames_dir, kMaxTickFramesPerSession, is_tick_frame, saved.file);
  remove_stale_atomic_temps_in(frames_dir, kStaleAtomicTempAge);

  // Logs kind and tag as the caller sent them, while the file name holds the cleaned forms. The
  // frame is already stored, so a failed log entry does not fail the save.
  Json event = {{"event", "frame_saved"}, {"kind", kind},         {"tag", tag},
                {"file", saved.file},     {"bytes", saved.bytes}, {"serverTsMs", named_at}};
  (void)append_events(session_id, {std::move(event)});
  return saved;
}

// Returns the size of the video after the append. An empty chunk returns 0, whatever the file
// holds.
Result<std::uint64_t> FlightRecorder::append_video_chunk(std::string_view session_id,
                                                         std::span<const std::uint8_t> chunk) {
  if (!enabled()) return fail("recorder_disabled_by_default");
  auto dir = session_dir(session_id);
  if (!dir) return fail("invalid sessionId");
  if (!is_existing_dir(*dir)) return fail("session not found");
  if (chunk.empty()) return std::uint64_t{0};

  const fs::path video = *dir / kSessionVideoName;
  std::lock_guard lock(lock_);
  const std::uint64_t current = file_size_or_zero(video);
  // Past the limit the chunk is dropped and the unchanged size returned, without an error. The
  // check looks only at the size before the append, so the last accepted chunk may carry the file
  // over the limit.
  if (current > kMaxVideoBytes) return current;
  SORVIK_TRY_STATUS(append_bytes_0600(video, as_chars(chunk)));
  return saturating_add(current, chunk.size());
}

// Works in two passes, oldest session first: whole folders go by number and age, then videos and
// frames go until the total fits the budget. Records and logs of the remaining sessions are kept
// even if the budget is still exceeded.
void FlightRecorder::apply_retention() {
  std::vector<fs::path> folders = session_folders_newest_first();
  std::reverse(folders.begin(), folders.end());
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  const std::size_t n = folders.size();
  std::vector<fs::path> survivors;
  for (std::size_t p = 0; p < n; ++p) {
    const std::optional<std::uint64_t> mtime = modified_at_ms(folders[p]);
    const bool too_old = mtime && ms_since(now, *mtime) > kRetentionMaxAgeMs;
    // n - p is the number of folders from this one to the newest. With 5 folders and a limit of 3,
    // p = 0 and p = 1 give 5 and 4 and are removed, while p = 2 gives 3 and stays. A folder whose
    // age cannot be read is never too old.
    if (n - p > kRetentionMaxSessions || too_old) {
      remove_quietly(folders[p]);
      forget_frame_bytes(folders[p].filename().string());
    } else {
      survivors.push_back(folders[p]);
    }
  }

  // Measured after the first pass, so the space it freed already counts.
  std::uint64_t total = dir_size_bytes(sessions_dir());
  for (const fs::path& folder : survivors) {
    if (total <= kSessionsBudgetBytes) break;
    std::error_code ec;
    // Shedding never reaches through a link: a linked folder's target is not ours.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    const fs::path video = folder / kSessionVideoName;
    if (fs::is_regular_file(fs::symlink_status(video, ec))) {
      // The size must be taken before the removal; afterwards it would read as zero and the total
      // would never fall.
      const std::uint64_t size = file_size_or_zero(video);
      total = total > size ? total - size : 0;
      fs::remove(video, ec);
    }
    const fs::path frames = folder / "frames";
    if (fs::is_directory(fs::symlink_status(frames, ec))) {
      const std::uint64_t size = dir_size_bytes(frames);
      remove_quietly(frames);
      total = total > size ? total - size : 0;
      // The booked bytes went with the frames; dropping the entry makes a later reservation count
      // from what is on disk.
      forget_frame_bytes(folder.filename().string());
    }
  }
}

}  // namespace sorvik::lab
