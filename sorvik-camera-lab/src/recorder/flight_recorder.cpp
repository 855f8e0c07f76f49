#include "recorder/flight_recorder.hpp"

#include <algorithm>
#include <system_error>

#include "sorvik_common/files.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTickMarker = "_tick";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_existing_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string sanitize_id(std::string_view text, std::size_t max_chars) {
  std::string out;
  for (char c : text) {
    if (out.size() == max_chars) break;
    if (is_id_char(c)) out += c;
  }
  return out;
}

void FlightRecorder::open(fs::path root_dir, bool enabled, std::shared_ptr<const Clock> clock) {
  root_dir_ = std::move(root_dir);
  if (clock) clock_ = std::move(clock);
  set_enabled(enabled);
  if (enabled) {
    std::error_code ec;
    fs::create_directories(root_dir_ / "sessions", ec);
  }
}

std::optional<fs::path> FlightRecorder::session_dir(std::string_view session_id) const {
  std::string id = sanitize_id(session_id);
  if (id.empty()) return std::nullopt;
  return root_dir_ / "sessions" / id;
}

Result<std::size_t> FlightRecorder::append_events(std::string_view session_id,
                                                  const std::vector<Json>& events) {
  if (!enabled()) return fail("recorder_disabled_by_default");
  auto dir = session_dir(session_id);
  if (!dir) return fail("invalid sessionId");
  if (!is_existing_dir(*dir)) return fail("session not found");

  const fs::path log = *dir / kLabTelemetryLogName;
  std::lock_guard lock(lock_);
  const std::uint64_t stamp = unix_ms_or_zero(*clock_);
  std::size_t written = 0;
  std::optional<Error> first_failure;
  for (const Json& event : events) {
    std::string line;
    if (event.is_object() && !event.contains("serverTsMs")) {
      Json stamped = event;
      stamped["serverTsMs"] = stamp;
      line = dump_json(stamped);
    } else {
      line = dump_json(event);
    }
    line += '\n';
    // A failed line is skipped; the rest of the batch is still tried.
    if (auto status = append_file_0600(log, line); status)
      ++written;
    else if (!first_failure)
      first_failure = status.error();
  }
  // Not one line went in: the log itself cannot be written.
  if (written == 0 && first_failure) return fail(std::move(*first_failure));
  return written;
}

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
  SavedFrame saved{std::to_string(now) + "_" + safe_kind + "_" + safe_tag + ".jpg", jpeg.size()};
  // Learner images: owner-only, and never seen half written.
  SORVIK_TRY_STATUS(
      write_file_atomic(frames_dir / saved.file,
                        std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size())));
  // The newest tick frames stay (names begin with the millisecond clock),
  // and so does the frame just saved, whatever the clock said.
  prune_oldest_by_name(
      frames_dir, kMaxTickFramesPerSession,
      [](std::string_view name) { return name.find(kTickMarker) != std::string_view::npos; },
      saved.file);
  remove_stale_atomic_temps_in(frames_dir, kStaleAtomicTempAge);

  Json event = {{"event", "frame_saved"}, {"kind", kind},         {"tag", tag},
                {"file", saved.file},     {"bytes", saved.bytes}, {"serverTsMs", now}};
  (void)append_events(session_id, {std::move(event)});
  return saved;
}

}  // namespace sorvik::lab
