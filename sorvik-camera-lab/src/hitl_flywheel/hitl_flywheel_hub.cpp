/*
 * Keeps the store of sessions, upload queue, active learning and field feedback in memory and on
 * disk. Start-up loads the files, evicts surplus sessions and reconciles the queue with the
 * samples that remain; the public calls then work on the shared inner state under one lock. The
 * queue and the feedback rows change in memory only after their write succeeded, while active
 * learning changes first and is saved on a best-effort basis. The helpers whose callers must
 * already hold the lock take none themselves.
 */
#include "hitl_flywheel/hitl_flywheel_hub.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_set>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_eviction.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "journal/jsonl_journal.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// Lower-case hex, filled with zeros to at least eight digits: 26 gives "0000001a". A 64-bit value
// needs at most 16 digits, so the buffer cannot run short; values above 32 bits simply come out
// longer.
std::string hex_padded(std::uint64_t value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  std::string hex(buffer, end);
  if (hex.size() < 8) hex.insert(0, 8 - hex.size(), '0');
  return hex;
}

// Uses lstat, so a link to a regular file does not count as one.
bool is_regular_file_here(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Temporaries are cleaned only in folders of the store itself: through a
// link the same names could be someone else's files.
void remove_stale_temps_here(const fs::path& dir) {
  std::error_code ec;
  // A folder that is missing or cannot be examined fails this test as well, so nothing is removed
  // there.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return;
  remove_stale_temps(dir, kStaleAtomicTempAge, is_hitl_temp_file_name);
}

// A state file that holds something unreadable is moved aside before any
// default can be saved over it; a folder or special file there stays.
void set_aside_unreadable(const fs::path& path, std::string_view why) {
  if (!is_regular_file_here(path)) return;
  auto moved = set_aside_file(path);
  if (moved)
    std::fprintf(stderr, "HITL store: %s %.*s; kept it as %s\n", path.c_str(),
                 static_cast<int>(why.size()), why.data(), moved->c_str());
  else
    std::fprintf(stderr, "HITL store: %s %.*s; could not keep it aside: %s\n", path.c_str(),
                 static_cast<int>(why.size()), why.data(), moved.error().chain().c_str());
}

// The bytes of a state file, or nothing; an oversized, unreadable or
// unparsable regular file is set aside.
template <typename T, typename Reader>
std::optional<T> load_state_file(const fs::path& path, std::uint64_t limit, Reader read) {
  BoundedFileRead bytes = read_bounded_file_checked(path, limit);
  if (std::holds_alternative<BoundedTooLarge>(bytes)) {
    set_aside_unreadable(path, "is too large to read");
    return std::nullopt;
  }
  if (const auto* failed = std::get_if<BoundedFailed>(&bytes)) {
    set_aside_unreadable(path, "cannot be read (" + failed->message + ")");
    return std::nullopt;
  }
  auto* held = std::get_if<BoundedBytes>(&bytes);
  // Only the missing case is left here. It is no error: the caller starts from its default and
  // nothing is moved aside.
  if (held == nullptr) return std::nullopt;
  auto parsed = read(held->bytes);
  if (!parsed) {
    set_aside_unreadable(path, "does not parse");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// Lines of the rotated journal and then of the live one, blank ones skipped.
template <typename OnLine>
void for_each_journal_line(const fs::path& path, OnLine on_line) {
  // The rotated file holds the older lines. Reading it first keeps the order of time, so the
  // bounded lists filled from here drop the oldest rows.
  for (const fs::path& file : {rotated_jsonl_path(path), path}) {
    auto text = read_bounded_jsonl_tail(file);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      // A last line without a newline is still delivered; the rest then becomes empty and ends the
      // loop.
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      line = trim(line);
      if (!line.empty()) on_line(line);
    }
  }
}

// Drops the oldest entry to make room, so the list stays within its limit. The limit must be at
// least 1, since pop_front on an empty deque is undefined.
template <typename T>
void push_bounded(std::deque<T>& list, T value, std::size_t limit) {
  if (list.size() >= limit) list.pop_front();
  list.push_back(std::move(value));
}

// Loads each session folder that holds a readable record, oldest start first. A folder that fails
// a check is passed over and stays on disk.
std::vector<HitlSessionRecord> load_sessions(const fs::path& sessions_dir) {
  std::vector<HitlSessionRecord> sessions;
  std::error_code ec;
  for (fs::directory_iterator it(sessions_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Checked before the name is used for anything else; stray files and folders with other names
    // are not sessions.
    if (!is_valid_utf8(name) || !is_safe_id(name)) continue;
    std::error_code kind_ec;
    if (!fs::is_directory(it->path(), kind_ec)) continue;  // follows links
    // A linked session folder is read like any other, but temporaries are removed only from real
    // folders.
    if (fs::symlink_status(it->path(), kind_ec).type() == fs::file_type::directory) {
      remove_stale_temps_here(it->path());
      remove_stale_temps_here(it->path() / "frames");
    }
    BoundedFileRead bytes =
        read_bounded_file_checked(it->path() / "session.json", kHitlSessionFileMaxBytes);
    auto* held = std::get_if<BoundedBytes>(&bytes);
    if (held == nullptr) continue;
    auto record = read_hitl_session_file(held->bytes);
    // The record must carry its folder's name, because eviction builds the path it deletes from
    // the session id. This also rules out two loaded sessions with the same id.
    if (!record || record->session_id != name) continue;
    sessions.push_back(std::move(*record));
  }
  // Eviction looks for its victim from the front, so the order decides which session goes. Equal
  // start times keep the order of the listing.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const HitlSessionRecord& a, const HitlSessionRecord& b) {
                     return a.started_at_ms < b.started_at_ms;
                   });
  return sessions;
}

// One eviction round over the sessions; true when the queue changed.
bool evict_one_session(std::vector<HitlSessionRecord>& sessions, const fs::path& sessions_dir,
                       PersistedCloudUploadQueue& queue) {
  // The list must not be empty. The plan holds an index into it, so it is used before anything
  // else changes the list.
  const SessionEvictionPlan plan = plan_session_eviction(sessions, queue);
  // Copied, because the erase below destroys the record that holds the id.
  const std::string victim_id = sessions[plan.victim].session_id;
  sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(plan.victim));
  // Only the queue in memory changes here; saving it is left to the caller.
  if (plan.queue_changes) apply_eviction_to_queue(plan, queue);
  // remove_all takes a link away without following it into its target.
  std::error_code ec;
  fs::remove_all(sessions_dir / victim_id, ec);
  return plan.queue_changes;
}

// Absent, empty and white-space-only text all count as no image.
bool is_blank(const std::optional<std::string>& text) {
  return !text || trim(*text).empty();
}

FieldFeedbackError invalid(std::string message) {
  return FieldFeedbackError{FieldFeedbackError::Kind::invalid, std::move(message), {}};
}

}  // namespace

// Builds "<prefix>_<ms>_<tail>" and advances the shared counter, so callers in a running hub must
// hold its lock.
std::string HitlFlywheelInner::next_id(std::string_view prefix, std::uint64_t time_ms) {
  // Advances even when the random tail is used, so a later fallback does not repeat an earlier
  // counter value.
  id_counter = saturating_add(id_counter, std::uint64_t{1});
  Result<std::string> random = random_hex ? random_hex(4) : runtime_paths::random_hex(4);
  // Random text is accepted only at exactly eight characters; a failure or another length gives
  // the padded counter, such as "fb_1700000000000_00000003".
  std::string tail = random && random->size() == 8 ? std::move(*random) : hex_padded(id_counter);
  return std::string(prefix) + "_" + std::to_string(time_ms) + "_" + tail;
}

// Counts the samples of the retained sessions only, so the total falls when a session is evicted.
std::uint64_t HitlFlywheelInner::total_human_samples() const {
  std::uint64_t total = 0;
  for (const HitlSessionRecord& session : sessions)
    total = saturating_add(total, static_cast<std::uint64_t>(session.samples.size()));
  return total;
}

// Builds the hub in a fixed order: the queue is loaded before the sessions, since eviction needs
// to know which samples are settled, and it is reconciled after them, since that needs the final
// list. No lock is taken, because nobody else holds the hub until it is returned. Files that
// cannot be loaded lead to defaults, not to a failed start.
std::shared_ptr<HitlFlywheelHub> HitlFlywheelHub::create(const fs::path& data_dir,
                                                         HitlHubOptions options) {
  std::shared_ptr<HitlFlywheelHub> hub(new HitlFlywheelHub());
  // An option that was not given falls back to the real clock, and likewise to the production hand
  // tracking below.
  hub->clock_ = options.clock ? std::move(options.clock) : system_clock();
  hub->track_hands_ =
      options.track_hands ? std::move(options.track_hands) : production_hand_tracking();
  HitlFlywheelInner& inner = hub->inner_;
  inner.random_hex = std::move(options.random_hex);

  // 1. Paths.
  const fs::path root = data_dir / "lab-sessions" / "hitl-dataset";
  hub->data_dir_ = data_dir;
  hub->sessions_dir_ = root / "sessions";
  hub->active_learning_path_ = root / "active-learning-state.json";
  hub->cloud_queue_path_ = root / "cloud-upload-queue.json";
  hub->field_feedback_path_ = root / "field-feedback.jsonl";
  hub->field_optin_dir_ = root / "field-optin-frames";
  hub->regression_reports_path_ = root / "regression-reports.jsonl";

  // 2. Folders; a failure leaves the later steps with nothing to load.
  if (ensure_dir_0700(root)) (void)ensure_dir_0700(hub->sessions_dir_);
  // Writes cut short by a killed process leave their temporary files.
  remove_stale_temps(root, kStaleAtomicTempAge, is_hitl_temp_file_name);
  remove_stale_temps_here(hub->field_optin_dir_);

  // 3. Upload queue.
  PersistedCloudUploadQueue loaded =
      load_state_file<PersistedCloudUploadQueue>(hub->cloud_queue_path_, kCloudQueueFileMaxBytes,
                                                 read_cloud_upload_queue_file)
          .value_or(PersistedCloudUploadQueue{});
  loaded.normalize();
  // Eviction and reconciling change this copy, while the loaded queue stays as it was read, for
  // use when the save fails.
  PersistedCloudUploadQueue working = loaded.clone();

  // 4 and 5. Sessions, oldest first, at most 60.
  std::vector<HitlSessionRecord> sessions = load_sessions(hub->sessions_dir_);
  bool queue_changed = false;
  // The call must stand left of the "or". The other way round, the first change would stop further
  // calls, the list would no longer shrink and the loop would not end.
  while (sessions.size() > kMaxHitlSessions)
    queue_changed = evict_one_session(sessions, hub->sessions_dir_, working) || queue_changed;
  inner.sessions.assign(std::make_move_iterator(sessions.begin()),
                        std::make_move_iterator(sessions.end()));

  // 6. Active learning.
  inner.active_learning =
      load_state_file<ActiveLearningState>(hub->active_learning_path_, kActiveLearningFileMaxBytes,
                                           read_active_learning_file)
          .value_or(ActiveLearningState{});
  // Runs for a loaded state as well as a new one, because a saved file may lack scenarios that the
  // catalog now has.
  inner.active_learning.ensure_all_catalog_scenarios();

  // 7. Reconcile and persist the queue.
  const std::uint64_t reconciled = reconcile_retained_samples_into_queue(
      inner.sessions, hub->data_dir_, hub->sessions_dir_, working);
  // An unchanged queue is not written again at start-up.
  if (reconciled > 0 || queue_changed) {
    Status written =
        write_atomic_secret_0600(hub->cloud_queue_path_, write_cloud_upload_queue_file(working));
    if (written) {
      inner.cloud_queue = std::move(working);
    } else {
      std::string text = sanitize_text_strict(written.error().chain(), 240);
      if (text.empty()) text = "Failed to persist cloud upload queue on startup";
      // Memory goes back to the queue as it was read. The degraded flag makes the next commit
      // reconcile again, which brings in retained samples missing from this queue.
      inner.cloud_queue = std::move(loaded);
      inner.queue_storage_degraded = true;
      inner.last_storage_error = std::move(text);
    }
  } else {
    inner.cloud_queue = std::move(loaded);
  }

  // 8 and 9. Journals.
  for_each_journal_line(hub->field_feedback_path_, [&](std::string_view line) {
    auto record = read_field_feedback_line(line);
    // A line that does not decode is skipped, so one damaged row does not cost the rest of the
    // journal.
    if (record) push_bounded(inner.field_feedback, std::move(*record), kMaxFieldFeedbackRows);
  });
  for_each_journal_line(hub->regression_reports_path_, [&](std::string_view line) {
    auto value = parse_json_strict(line);
    if (value) push_bounded(inner.regression_reports, std::move(*value), kMaxRegressionReports);
  });
  return hub;
}

// Saves a changed queue and takes it over only on success; on failure the old one stays in memory
// and the caller gets the scrubbed reason. The caller works on its own copy and hands it in, and
// must hold the lock.
Status HitlFlywheelHub::commit_cloud_upload_queue(PersistedCloudUploadQueue candidate) {
  // After a failed save the queue in memory may lack samples that the sessions hold, so they are
  // added before this attempt.
  if (inner_.queue_storage_degraded)
    reconcile_retained_samples_into_queue(inner_.sessions, data_dir_, sessions_dir_, candidate);
  Status written =
      write_atomic_secret_0600(cloud_queue_path_, write_cloud_upload_queue_file(candidate));
  if (written) {
    inner_.cloud_queue = std::move(candidate);
    // One successful write ends the degraded state and clears the stored reason.
    inner_.queue_storage_degraded = false;
    inner_.last_storage_error.reset();
    return {};
  }
  std::string text = sanitize_text_strict(written.error().chain(), 240);
  if (text.empty()) text = "Failed to persist cloud upload queue";
  inner_.queue_storage_degraded = true;
  // Copied, not moved, because the same text is returned below.
  inner_.last_storage_error = text;
  return fail(std::move(text));
}

// Writes the state as it stands in memory, so a later call also saves what an earlier failed one
// could not. The caller holds the lock.
Status HitlFlywheelHub::persist_active_learning() {
  return write_atomic_secret_0600(active_learning_path_,
                                  write_active_learning_file(inner_.active_learning));
}

// For callers that already hold the lock. They pass the time in, so a reply can use the same
// moment as the change it reports.
Json HitlFlywheelHub::snapshot_locked(std::uint64_t now) const {
  return inner_.active_learning.snapshot_json(inner_.total_human_samples(),
                                              inner_.field_feedback.size(), now);
}

Json HitlFlywheelHub::active_learning_snapshot() {
  const std::uint64_t now = now_ms();
  auto held = lock();
  return snapshot_locked(now);
}

Json HitlFlywheelHub::catalog_json() {
  const std::uint64_t now = now_ms();
  auto held = lock();
  Json scenarios = Json::array();
  for (const HitlScenarioSpec& spec : scenarios_catalog())
    scenarios.push_back(hitl_scenario_to_json(spec));
  Json packs = Json::array();
  // The packs are built from the current top three scenarios, so they can differ between calls
  // while the scenario list comes straight from the catalog.
  for (const HitlCapturePack& pack : build_packs(inner_.active_learning.top3_scenario_ids()))
    packs.push_back(hitl_capture_pack_to_json(pack));
  Json out = Json::object();
  out["activeLearning"] = snapshot_locked(now);
  out["ok"] = true;
  out["packs"] = std::move(packs);
  out["scenarios"] = std::move(scenarios);
  out["storagePath"] = kHitlStoragePath;
  return out;
}

// Raises the uncertainty of scenarios that a runtime signal points to. The rules are independent
// and not alternatives, so one signal can trigger several, and a scenario named by two of them is
// boosted twice.
Json HitlFlywheelHub::observe_runtime_signal(const HitlRuntimeUncertaintySignal& signal) {
  const std::uint64_t now = now_ms();
  auto held = lock();
  ActiveLearningState& al = inner_.active_learning;
  // Counted even when no rule applies below.
  al.total_runtime_signals = saturating_add(al.total_runtime_signals, std::uint64_t{1});
  auto trimmed = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string>(std::string(trim(*text))) : std::nullopt;
  };
  const auto guidance = trimmed(signal.guidance_code);
  const auto reason = trimmed(signal.reason_code);
  const auto hint = trimmed(signal.scenario_hint);
  bool boosted = false;
  // Gives all its targets the same code and time, and notes that there is something to save.
  auto boost = [&](std::initializer_list<std::pair<const char*, double>> targets,
                   std::string_view code) {
    for (const auto& [id, strength] : targets) al.boost_uncertainty(id, code, now, strength);
    boosted = true;
  };
  if (guidance == "needs_up_down_calibration")
    boost({{"touch_index_0mm", 0.85}, {"lift_index_50mm", 0.85}}, "needs_up_down_calibration");
  // Without a limit in the signal 10 mm is used: an estimate of 12.5 is 2.5 away and boosts, 13.5
  // just still does and 14 does not. A NaN fails the comparison and boosts nothing.
  if (signal.est_height_mm &&
      std::fabs(*signal.est_height_mm - signal.max_touch_height_mm.value_or(10.0)) <= 3.5)
    boost({{"hover_index_10mm", 0.78}, {"touch_index_0mm", 0.72}}, "height_near_threshold");
  // Both cameras must have given an answer to disagree; a missing one counts only if the reason
  // code says so.
  if (reason == "cam2_disagree" ||
      (signal.cam1_touch && signal.cam2_touch && *signal.cam1_touch != *signal.cam2_touch))
    boost({{"hover_index_10mm", 0.82}, {"touch_index_0mm", 0.80}, {"up_down_motion_sweep", 0.76}},
          "cam2_disagree");
  if (reason == "sheet_lost_burst" || (signal.sheet_lost_count && *signal.sheet_lost_count >= 3))
    boost({{"reading_rest_margin", 0.72}, {"real_object_presentation", 0.70}}, "sheet_lost_burst");
  if (reason == "pen_ambiguous")
    boost({{"pen_hover_10mm", 0.80}, {"pen_touch_write_0mm", 0.80}}, "pen_ambiguous");
  // A hint outside the catalog is ignored, so a signal cannot introduce new scenario names here.
  if (hint && scenario_by_id(*hint)) {
    // An absent or blank reason is recorded as "runtime_signal".
    const std::string code = reason && !reason->empty() ? *reason : "runtime_signal";
    al.boost_uncertainty(*hint, code, now, signal.uncertainty_override.value_or(0.75));
    boosted = true;
  }
  // A failed save is carried by the next one; the reply shows the change.
  if (boosted) (void)persist_active_learning();
  return snapshot_locked(now);
}

// Applies only the fields that the patch holds and answers with the resulting state. Out-of-range
// numbers are clamped, not refused, so the caller should read the outcome from the reply.
Json HitlFlywheelHub::update_active_learning_config(const HitlActiveLearningConfigPatch& patch) {
  const std::uint64_t now = now_ms();
  auto held = lock();
  HitlActiveLearningConfig& config = inner_.active_learning.config;
  if (patch.enabled) config.enabled = *patch.enabled;
  // Zero is kept as a setting of its own and not raised to the minimum: 5 becomes 15 and 7200
  // becomes 3600, but 0 stays 0.
  if (patch.prompt_interval_sec)
    config.prompt_interval_sec =
        *patch.prompt_interval_sec == 0
            ? 0
            : std::clamp<std::uint64_t>(*patch.prompt_interval_sec, 15, 3600);
  if (patch.uncertainty_threshold) {
    // A NaN threshold would never be reached; keep the setting instead.
    if (!std::isnan(*patch.uncertainty_threshold))
      config.uncertainty_threshold = round3(std::clamp(*patch.uncertainty_threshold, 0.1, 0.95));
  }
  // Zero ends the snooze. Otherwise the value is capped first and then turned into an end time: 90
  // minutes give now + 5,400,000 ms. Both units are capped at one day, and the saturating
  // arithmetic keeps the sum from wrapping.
  auto snooze = [&](std::uint64_t value, std::uint64_t cap, std::uint64_t unit_ms) {
    config.snooze_until_ms =
        value == 0 ? 0 : saturating_add(now, saturating_mul(std::min(value, cap), unit_ms));
  };
  if (patch.snooze_sec) snooze(*patch.snooze_sec, 86'400, 1000);
  // Applied after the seconds, so the minutes win when a patch holds both.
  if (patch.snooze_minutes) snooze(*patch.snooze_minutes, 1440, 60'000);
  // An explicit false does nothing; it does not reset the last prompt time.
  if (patch.acknowledge_prompt && *patch.acknowledge_prompt) config.last_prompt_ms = now;
  (void)persist_active_learning();
  return snapshot_locked(now);
}

std::expected<std::pair<Json, Json>, FieldFeedbackError> HitlFlywheelHub::submit_field_feedback(
    HitlFieldFeedbackRequest request, std::optional<std::vector<std::uint8_t>> fallback_cam2,
    std::string_view build_version) {
  // 1 to 3: consent first, then the opt-in decides whether frames are looked at at all.
  if (!request.user_consent)
    return std::unexpected(FieldFeedbackError{
        FieldFeedbackError::Kind::consent_required,
        "Explicit user consent (userConsent: true) is required before storing feedback.",
        {}});
  // Clears the images before anything decodes them, the fallback frame included, so a report
  // without the opt-in cannot store one.
  if (!request.include_images_opt_in) {
    request.cam1_jpeg_base64.reset();
    request.cam2_jpeg_base64.reset();
    fallback_cam2.reset();
  }
  // White space alone counts as empty here; without this check it would be filed under "other".
  if (trim(request.correction_code).empty())
    return std::unexpected(invalid("correctionCode must not be empty."));
  CanonicalCorrection correction = canonical_correction(request.correction_code);

  // 4. Frames, decoded outside the lock.
  std::vector<std::pair<std::string, NormalizedJpeg>> frames;
  // Gives nothing on success and an error otherwise. A check that could not reach a verdict is
  // reported as its own kind, with the underlying error, so it is not mistaken for a bad image.
  auto add_frame = [&](const char* camera, std::string_view label,
                       std::span<const std::uint8_t> bytes) -> std::optional<FieldFeedbackError> {
    auto frame = validate_and_normalize_jpeg_bytes(bytes, label);
    if (!frame && frame.error().not_a_verdict())
      return FieldFeedbackError{FieldFeedbackError::Kind::not_a_verdict,
                                frame.error().root_message(), std::move(frame).error()};
    if (!frame) return invalid(frame.error().chain());
    frames.emplace_back(camera, std::move(*frame));
    return std::nullopt;
  };
  auto add_encoded = [&](const char* camera, std::string_view label,
                         const std::string& text) -> std::optional<FieldFeedbackError> {
    auto bytes = decode_jpeg_base64_input(label, text);
    if (!bytes) return invalid(bytes.error().chain());
    return add_frame(camera, label, *bytes);
  };
  if (!is_blank(request.cam1_jpeg_base64))
    if (auto error = add_encoded("cam1", "cam1JpegBase64", *request.cam1_jpeg_base64))
      return std::unexpected(std::move(*error));
  // The fallback frame is used only when the request has no second-camera image. An image that
  // fails its check ends the call and is not replaced by the fallback.
  if (!is_blank(request.cam2_jpeg_base64)) {
    if (auto error = add_encoded("cam2", "cam2JpegBase64", *request.cam2_jpeg_base64))
      return std::unexpected(std::move(*error));
  } else if (fallback_cam2 && !fallback_cam2->empty()) {
    if (auto error = add_frame("cam2", "fallbackCam2Jpeg", *fallback_cam2))
      return std::unexpected(std::move(*error));
  }

  // 5 and 6. Time and scrubbed texts.
  HitlFieldFeedbackRecord record;
  // Taken once and used again for the id and the learning update, so all three carry the same
  // time.
  record.ts_ms = now_ms();
  record.build_version = sanitize_text_strict(build_version, 48);
  record.user_consent = true;
  record.include_images_opt_in = request.include_images_opt_in;
  record.correction_code = correction.code;
  record.affected_scenarios = correction.affected_scenarios;
  record.expected_touch = request.expected_touch;
  record.expected_zone_id = scrubbed_or_absent(request.expected_zone_id, 64);
  record.note = scrubbed_or_absent(request.note, 280);
  record.sheet_id = scrubbed_or_absent(request.sheet_id, 64);
  record.predicted_zone_id = scrubbed_or_absent(request.predicted_zone_id, 64);
  record.predicted_touch = request.predicted_touch;
  // A value that is not finite leaves the field absent; 412 is stored as 300 and -3 as 0.
  if (request.predicted_height_mm && std::isfinite(*request.predicted_height_mm))
    record.predicted_height_mm =
        round_half_away_or_zero(std::clamp(*request.predicted_height_mm, 0.0, 300.0), 2);
  record.cam1_label = scrubbed_or_absent(request.cam1_label, 96);
  record.cam2_label = scrubbed_or_absent(request.cam2_label, 96);
  record.cam2_source = scrubbed_or_absent(request.cam2_source, 32);

  // 7 onwards under the lock: numbered, written and counted one at a time.
  auto held = lock();
  // Needs the lock for the counter, and must come before the frames because their file names begin
  // with this id.
  record.feedback_id = inner_.next_id("fb", record.ts_ms);
  if (!frames.empty()) {
    if (auto dir = ensure_dir_0700(field_optin_dir_); !dir)
      return std::unexpected(invalid("ensure opt-in dir: " + dir.error().chain()));
    for (const auto& [camera, frame] : frames) {
      // The camera name keeps the two frames of one report apart, as in
      // "fb_1700000000000_1a2b3c4d_cam1.jpg".
      const std::string name = record.feedback_id + "_" + camera + ".jpg";
      const std::string_view bytes(reinterpret_cast<const char*>(frame.jpeg_bytes.data()),
                                   frame.jpeg_bytes.size());
      if (auto written = write_atomic_secret_0600(field_optin_dir_ / name, bytes); !written)
        return std::unexpected(invalid(written.error().chain()));
      record.opt_in_frame_rel_paths.push_back(std::string(kHitlStoragePath) +
                                              "/field-optin-frames/" + name);
    }
    // Runs after the writes, so the new frames count towards the limit.
    prune_optin_frames_if_needed(field_optin_dir_);
  }
  // Set from the paths that were really written, not from the opt-in, so the flag, the count and
  // the tier agree with each other.
  record.stored_images = !record.opt_in_frame_rel_paths.empty();
  record.stored_image_count = record.opt_in_frame_rel_paths.size();
  record.privacy_tier = record.stored_images ? "opt_in_frames_local" : "results_only_zero_pii";

  // The journal comes before the memory: a report whose line could not be appended is not listed
  // or counted, and its scenarios are not changed.
  if (auto appended = append_jsonl_rotated(field_feedback_path_, write_field_feedback_line(record));
      !appended)
    return std::unexpected(invalid("open jsonl for append: " + appended.error().chain()));
  // Stored as a copy, because the record is still needed for the learning update and both replies.
  push_bounded(inner_.field_feedback, record, kMaxFieldFeedbackRows);

  ActiveLearningState& al = inner_.active_learning;
  // Makes sure the catalog scenarios have entries before the report is credited to them.
  al.ensure_all_catalog_scenarios();
  for (const std::string& id : record.affected_scenarios)
    al.record_field_wrong(id, record.correction_code, record.ts_ms);
  (void)persist_active_learning();

  Json reply = Json::object();
  // Taken after the learning update and the new row, so the reply already includes this report.
  reply["activeLearning"] = snapshot_locked(now_ms());
  reply["affectedScenarios"] = record.affected_scenarios;
  reply["correctionCode"] = record.correction_code;
  reply["feedbackId"] = record.feedback_id;
  reply["imagesSaved"] = record.stored_images;
  reply["ok"] = true;
  reply["privacyTier"] = record.privacy_tier;
  reply["record"] = field_feedback_to_json(record);
  reply["storedImageCount"] = record.stored_image_count;
  reply["storedImages"] = record.stored_images;
  reply["tsMs"] = record.ts_ms;
  // The first value is the full reply with the whole record; the second is the reduced copy meant
  // for the outbox. They must not be swapped.
  return std::pair{std::move(reply), field_feedback_offline_payload(record)};
}

// Summarises the rows in memory and lists the newest up to the limit. The counts cover all held
// rows whatever the limit is, and rows already dropped from memory are not included.
Json HitlFlywheelHub::field_feedback_recent(std::size_t limit) {
  auto held = lock();
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t with_images = 0;
  for (const HitlFieldFeedbackRecord& record : inner_.field_feedback) {
    ++counts[record.correction_code];
    if (record.stored_images) ++with_images;
  }
  // Stays null when there is no feedback yet.
  Json top = nullptr;
  std::uint64_t top_count = 0;
  for (const auto& [code, count] : counts) {
    // The map runs in alphabetical order and only a higher count replaces the leader, so ties go
    // to the first name: with three each, "height_drift" wins over "missed_real_touch".
    if (count > top_count) {
      top = code;
      top_count = count;
    }
  }
  Json items = Json::array();
  // New rows are added at the back, so walking backwards puts the newest first. A limit of 0 gives
  // an empty list.
  for (auto it = inner_.field_feedback.rbegin();
       it != inner_.field_feedback.rend() && items.size() < limit; ++it)
    items.push_back(field_feedback_to_json(*it));
  const std::uint64_t total = inner_.field_feedback.size();
  Json out = Json::object();
  out["countsByCorrectionCode"] = counts;
  // Copied here because the same list is moved into "recent" below; the reply carries it under
  // both keys.
  out["items"] = items;
  out["maxFeedbackRows"] = kMaxFieldFeedbackRows;
  out["ok"] = true;
  out["optInImageCount"] = with_images;
  out["optInImagesCount"] = with_images;
  out["recent"] = std::move(items);
  out["resultsOnlyCount"] = total > with_images ? total - with_images : 0;
  out["storagePath"] = kFieldFeedbackStoragePath;
  out["topCorrectionCode"] = std::move(top);
  out["totalCount"] = total;
  out["totalFeedback"] = total;
  return out;
}

}  // namespace sorvik::lab
