/*
 * Stores one posted image under a name made of its time and tag, then trims the folder and logs
 * the save. The checks come first: body, write rate, recorder switch, folder, then the image
 * itself. Naming, writing and trimming share one lock; the journal line is written after its
 * release and does not affect the reply.
 */
#include "apple_vision/lab_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "apple_vision/analyze_local.hpp"
#include "journal/jsonl_journal.hpp"
#include "recorder/flight_recorder.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/files.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// How many later milliseconds a save tries when its names are taken.
constexpr std::uint64_t kMaxNameTries = 1000;

// Picking a free name and writing it happen under one lock, so that two
// saves in one millisecond never take the same name.
std::mutex& snapshot_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Time 1000 with tag "desk" gives "1000_desk.jpg", with an empty tag "1000_frame.jpg". The time
// leads because pruning goes by name: with equally many digits, name order is time order.
std::string snapshot_name(std::uint64_t ts_ms, const std::string& tag) {
  return std::to_string(ts_ms) + "_" + (tag.empty() ? std::string("frame") : tag) + ".jpg";
}

// Looks at the entry itself without following links, so a dangling link counts as taken; so does
// an entry whose status cannot be read.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

struct SavedSnapshot {
  std::uint64_t ts_ms = 0;
  std::string file;
};

// Writes under the first free name from `ts_ms` on; the caller holds the lock.
Result<SavedSnapshot> write_snapshot_locked(const fs::path& dir, std::uint64_t ts_ms,
                                            const std::string& tag,
                                            const std::vector<std::uint8_t>& bytes) {
  // With the names for 1000 and 1001 taken, the save goes under 1002, and that later time is
  // returned with the file name.
  for (std::uint64_t i = 0; i < kMaxNameTries; ++i) {
    SavedSnapshot saved{ts_ms + i, snapshot_name(ts_ms + i, tag)};
    if (entry_exists(dir / saved.file)) continue;
    auto written = write_file_atomic(
        dir / saved.file,
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Only a taken name moves on to the next millisecond; a failed write ends the search at once.
    if (!written) return fail(std::move(written.error()));
    return saved;
  }
  return fail("no free snapshot name in " + dir.string());
}

}  // namespace

std::string safe_snapshot_tag(std::string_view tag) {
  return sanitize_id(tag, kMaxSafeTagChars);
}

HttpResponse api_lab_snapshot(AppState& state, const HttpRequest& request) {
  auto body = decode_json_body<LabSnapshotRequest>(request);
  if (!body) return std::move(body.error());
  // Comes before the recorder check, so requests made while recording is off pass through the
  // limiter too.
  if (!state.rate_limiter->check(kDiskWriteBucket, kSnapshotWriteMax))
    return api_error(429, "rate_limited", "Snapshot write rate limit exceeded.");
  const FlightRecorder& recorder = state.recorder;
  if (!recorder.enabled())
    return api_error(403, "recorder_disabled_by_default",
                     "Local lab snapshot recording is disabled by default.");
  const fs::path dir = recorder.snapshots_dir();
  if (auto made = ensure_dir_0700(dir); !made) {
    std::fprintf(stderr, "Snapshot dir error: %s\n", made.error().chain().c_str());
    return api_error(500, "snapshot_dir_error", "Failed to prepare local snapshot storage.");
  }
  auto image = decode_image_base64(body->image_base64);
  // The limit applies to the decoded bytes, not to the base64 text; exactly 2'500'000 still
  // passes.
  if (!image || image->empty() || image->size() > kMaxSnapshotBytes)
    return api_error(400, "invalid_snapshot", "Invalid snapshot image.");

  const std::string tag = safe_snapshot_tag(body->tag);
  Result<SavedSnapshot> saved = fail("not written");
  {
    std::lock_guard lock(snapshot_write_mutex());
    saved = write_snapshot_locked(dir, unix_ms_or_zero(recorder.clock()), tag, *image);
    // A failed write prunes nothing, so it cannot cost an older image.
    if (saved) {
      // The newest entries stay, folders and the snapshot just saved too.
      prune_oldest_by_name(
          dir, kSnapshotsKept, [](std::string_view) { return true; }, saved->file);
      remove_stale_atomic_temps_in(dir, kStaleAtomicTempAge);
    }
  }
  if (!saved) {
    std::fprintf(stderr, "Snapshot write error: %s\n", saved.error().chain().c_str());
    return api_error(500, "snapshot_write_error", "Failed to persist snapshot.");
  }

  // The time is the one in the file name, which may be later than the clock's. An empty tag stays
  // empty here although the name says "frame".
  const Json event = {{"bytes", image->size()}, {"event", "snapshot_saved"},  {"file", saved->file},
                      {"meta", body->meta},     {"serverTsMs", saved->ts_ms}, {"tag", tag}};
  // The image is saved whatever becomes of its journal line.
  (void)append_jsonl_rotated(recorder.events_log_path(), dump_json(event));
  return json_response(200, Json{{"bytes", image->size()}, {"file", saved->file}, {"ok", true}});
}

}  // namespace sorvik::lab
