/*
 * Turns a folder of recorded videos into kinematic vectors stored through the hub, one video at a
 * time on the calling thread. mine_video_corpus checks consent, ffmpeg and the input path, fixes
 * the sorted list of videos, then folds each video's outcome into one report. For each video
 * ffmpeg writes JPEG frames to a private temporary folder. Each frame is read, deleted, then put
 * to the presence tracker, and the resulting timeline is fused with the transcript segments. The
 * hub is written to only after a video's last frame, so a video that fails earlier adds no
 * vectors, and its error does not stop the videos after it.
 */
#include "corpus_miner/corpus_miner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <thread>

#include "behavioral_learning/zero_pii_text.hpp"
#include "corpus_miner/corpus_tracks.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "lesson_intelligence/post_class_fusion.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "sorvik_apple_vision/apple_vision.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::corpus_miner {
namespace fs = std::filesystem;
namespace li = lesson_intelligence;

namespace {

constexpr std::string_view kFrameDirPrefix = "kavrano_corpus_miner_";

// Applied to video files and to subfolders alike, so a refused folder hides everything below it.
bool name_is_text_without_leading_dot(const fs::path& path) {
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && !name.starts_with('.');
}

std::string system_error_text(const std::error_code& ec) {
  return errno_error(ec.value(), "").root_message();
}

// NaN, infinity, zero and negative rates become 3.0, and the rest is clamped: 0.1 gives 0.5 and 60
// gives 10. The result is therefore never zero, which the division in mine_one_video relies on.
double sanitized_fps(double fps) {
  if (std::isfinite(fps) && fps > 0) return std::clamp(fps, 0.5, 10.0);
  return 3.0;
}

// The number is the position in the sorted list plus one, padded to five digits: index 0 gives
// corpus-v00001 and index 99999 gives corpus-v100000. It identifies a place in this run's list,
// not a file, so adding an earlier video shifts the ids after it.
std::string lesson_id_for(std::size_t index) {
  std::string digits = std::to_string(index + 1);
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  return "corpus-v" + digits;
}

// A path that is neither a supported video nor a folder yields an empty list, which the caller
// reports as zero videos and not as a failure. The sort matters because both the max_videos cut
// and the lesson ids go by position.
std::vector<fs::path> list_videos(const fs::path& corpus) {
  std::vector<fs::path> videos;
  std::error_code ec;
  if (is_supported_video_file(corpus)) {
    videos.push_back(corpus);
  } else if (fs::is_directory(corpus, ec)) {
    collect_videos_recursive(corpus, videos);
    std::ranges::sort(videos);
  }
  return videos;
}

// The helper's 0 means it did not say.
std::uint32_t reported_size(std::size_t reported, std::uint32_t otherwise) {
  if (reported == 0) return otherwise;
  // Capped before the cast, which would otherwise wrap a larger value round to a small size.
  return static_cast<std::uint32_t>(std::min<std::size_t>(reported, UINT32_MAX));
}

// One video's counts, folded into the run's report once the video is done.
struct VideoOutcome {
  std::uint64_t frames_analyzed = 0;
  std::optional<li::HarvestOutcome> harvest;  // when the hub stored vectors
  std::vector<std::string> track_ids;
  bool sidecar_matched = false;
  std::optional<std::string> error;  // the video still counts as processed
};

// There are two ways to fail. An unexpected return means the video is not counted as processed and
// none of its figures reach the report. outcome.error is for a failed hub write after the
// analysis, where frame and track counts still stand.
std::expected<VideoOutcome, std::string> mine_one_video(const fs::path& ffmpeg,
                                                        const fs::path& video, std::size_t index,
                                                        const CorpusMinerConfig& config,
                                                        const std::string& language, double fps,
                                                        LessonIntelligenceHub& hub,
                                                        const MinerServices& services) {
  auto extracted = extract_video_frames_with_ffmpeg(ffmpeg, video, fps, services);
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  VideoOutcome outcome;
  SidecarSegments transcript = find_whisper_sidecar(video, config.whisper_dir);
  outcome.sidecar_matched = transcript.matched;

  MultiTrackPresenceManager manager(language, hub.current_cv_model());
  // Hands are followed from frame to frame within this video only.
  const std::string presence_stream = "corpus:" + lesson_id_for(index);
  const double interval_ms = 1000.0 / fps;
  std::uint64_t queries = 0;
  for (std::size_t n = 0; n < extracted->frames.size(); ++n) {
    // A stop signal ends the run between frames; the guard removes the rest.
    if (received_stop_signal()) return std::unexpected("stopped before every frame was read");
    const fs::path& frame = extracted->frames[n];
    // The bytes are held in memory so the file can be deleted at once, whether or not the read
    // worked. A failed delete is ignored here because the folder's guard removes what is left.
    auto bytes = read_file_bounded(frame, kMaxFrameBytes);
    std::error_code ec;
    fs::remove(frame, ec);
    if (!bytes) continue;
    // Time comes from the frame's index, not from the number analyzed, so a skipped frame does not
    // shift the timestamps of later ones.
    const std::uint64_t timestamp = frame_timestamp_ms(n, fps);
    const bool overlap = speech_overlaps(transcript.segments, timestamp);
    std::span<const std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                        bytes->size());
    // Counts frames put to the tracker, not attempts: retries of a busy frame add nothing.
    ++queries;
    // The image is a view into bytes, so bytes must stay alive and unchanged until the last retry
    // is over.
    const auto ask = [&] {
      return services.presence ? services.presence(image)
                               : sorvik_apple_vision::track_presence_fast(image, presence_stream);
    };
    auto presence = ask();
    // Only errors that are not a verdict are asked again. With kPresenceTries at 4 that is one
    // first try and up to three more, so at most 600 ms of pauses for a frame.
    for (int tried = 1; !presence && presence.error().not_a_verdict() && tried < kPresenceTries;
         ++tried) {
      std::this_thread::sleep_for(kPresenceRetryPause);
      presence = ask();
    }
    // A harvest without this frame would pass for the video's whole.
    if (!presence && presence.error().not_a_verdict())
      return std::unexpected(std::string(kPresenceStayedBusy));
    // No helper answers ok false without an error: that is a failed query too.
    if (!presence || !presence->ok) continue;
    ++outcome.frames_analyzed;
    const std::uint32_t width = reported_size(presence->image_width, 640);
    const std::uint32_t height = reported_size(presence->image_height, 480);
    manager.add_frame(presence->raw_faces, presence->raw_hands, width, height, interval_ms, overlap,
                      timestamp);
  }
  // The frames are gone already; the folder goes before the fusion runs.
  { TempFrameDirGuard done = std::move(extracted->dir); }
  // Tells a failing tracker from a video without readable frames. With no queries at all the video
  // goes on with an empty timeline and can still count as processed.
  if (queries > 0 && outcome.frames_analyzed == 0)
    return std::unexpected("presence query failed for every frame");
  outcome.track_ids = manager.track_ids();

  li::PostClassAnalyzeRequest request;
  request.lesson_id = lesson_id_for(index);
  request.language = language;
  // Moved, not copied: the frame loop above was the last to need the segments for speech_overlaps.
  request.whisper_segments = std::move(transcript.segments);
  request.kinematic_timeline = std::move(manager.timeline());
  request.contribute_to_self_learning = true;
  // Can be set without a test here because mine_video_corpus returns before any video is opened
  // when config.adult_consented is false.
  request.adult_corpus_consent = true;
  if (auto refusal = li::post_class_work_refusal(request)) return std::unexpected(*refusal);
  li::PostClassFusionOutput fused = li::analyze_post_class_fusion(request);
  // Both kinds go to the hub in a single call. Their separate totals come back in the harvest
  // outcome as viseme_count and reaction_count.
  std::vector<li::HarvestedKinematicVector> vectors = std::move(fused.viseme_vectors);
  vectors.insert(vectors.end(), std::make_move_iterator(fused.reaction_vectors.begin()),
                 std::make_move_iterator(fused.reaction_vectors.end()));
  // With nothing to store the hub is not called, harvest stays unset, and the report keeps its
  // earlier model version.
  if (!vectors.empty()) {
    auto recorded = hub.record_corpus_harvested_vectors(vectors, language, request.lesson_id,
                                                        "offline_video_corpus", false, true);
    if (recorded)
      outcome.harvest = std::move(*recorded);
    else
      outcome.error = recorded.error().message;
  }
  return outcome;
}

}  // namespace

// Candidates are tried in the order they are added. A SORVIK_FFMPEG_BIN that names no regular file
// is not an error: the search moves on to the fixed locations and then PATH. The file test follows
// links, so a Homebrew link counts.
std::optional<fs::path> resolve_ffmpeg_binary() {
  std::vector<fs::path> candidates;
  if (auto given = env_var("SORVIK_FFMPEG_BIN"); given && !trim_unicode(*given).empty())
    candidates.emplace_back(std::string(trim_unicode(*given)));
  candidates.emplace_back("/opt/homebrew/bin/ffmpeg");
  candidates.emplace_back("/usr/local/bin/ffmpeg");
  if (auto path = env_var("PATH")) {
    std::string_view rest = *path;
    // Splits PATH by hand: "/a::/b" gives "/a", an empty piece and "/b". The empty piece, which
    // shells take as the current folder, is skipped. The last piece has no colon after it, so the
    // loop must add it before leaving.
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) candidates.push_back(fs::path(std::string(dir)) / "ffmpeg");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

bool is_supported_video_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  if (!name_is_text_without_leading_dot(path)) return false;
  const std::string name = path.filename().string();
  // Only the part after the last dot counts: "clip.old.MP4" passes as mp4, while "clip." has an
  // empty extension and is refused.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = to_ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "mkv" || ext == "webm";
}

void collect_videos_recursive(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable folder adds nothing and raises no error, so its siblings are still collected.
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // directory_iterator promises no order, so the entries are gathered first and sorted before any
  // is visited.
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    // symlink_status looks at the link itself. Links must be dropped here, since
    // is_supported_video_file follows them, and a linked folder could lead out of the corpus or
    // back into a parent and recurse without end.
    auto status = fs::symlink_status(entry, ec);
    if (ec) continue;
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      if (name_is_text_without_leading_dot(entry)) collect_videos_recursive(entry, out);
      continue;
    }
    if (is_supported_video_file(entry)) out.push_back(entry);
  }
}

// Works byte by byte, so every byte of a non-ASCII letter is dropped: "Ders Günü" becomes
// "DersGn". Different videos can share a result, so the caller adds the process id and a random
// suffix.
std::string frame_dir_stem(const fs::path& video) {
  std::string stem = video.stem().string();
  std::string kept;
  if (is_valid_utf8(stem)) {
    for (char c : stem) {
      if (kept.size() == 24) break;
      const bool ascii_alnum =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (ascii_alnum || c == '-' || c == '_') kept.push_back(c);
    }
  }
  return kept.empty() ? std::string("video") : kept;
}

// An empty path marks a guard that was moved from. Without that test the folder would be deleted
// while its new owner still uses it.
TempFrameDirGuard::~TempFrameDirGuard() {
  if (!dir_.empty()) (void)remove_tree_no_follow(dir_);
}

std::expected<ExtractedFrames, std::string> extract_video_frames_with_ffmpeg(
    const fs::path& ffmpeg, const fs::path& video, double fps, const MinerServices& services) {
  // The folder holds classroom faces: owner-only, and never one that someone
  // else made beforehand under the name we picked.
  auto suffix = services.random_hex ? services.random_hex(6) : runtime_paths::random_hex(6);
  if (!suffix) return std::unexpected("failed to create temp frame dir: " + suffix.error().chain());
  std::error_code ec;
  fs::path temp = services.temp_dir ? *services.temp_dir : fs::temp_directory_path(ec);
  if (!ec) temp = fs::absolute(temp, ec);
  if (ec) return std::unexpected("failed to create temp frame dir: " + system_error_text(ec));
  const fs::path dir = temp / (std::string(kFrameDirPrefix) + frame_dir_stem(video) + "_" +
                               std::to_string(::getpid()) + "_" + *suffix);
  // mkdir fails if the name already exists in any form. The guard is made only after it succeeds,
  // so a folder this call did not create is never deleted; from then on every error return removes
  // the folder with its partial frames.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected("failed to create temp frame dir: " +
                           errno_error(errno, "").root_message());
  ExtractedFrames extracted{TempFrameDirGuard(dir), {}};

  ProcessSpec command;
  command.program = fs::absolute(ffmpeg, ec);
  if (ec) command.program = ffmpeg;
  // Absolute, so no name reads as a protocol ("a:b.mp4", "concat:…") and
  // no folder name as an option; '%' in the folder is doubled so only the
  // frame number is a pattern.
  fs::path input = fs::absolute(video, ec);
  if (ec) input = video;
  std::string pattern;
  // A temporary path such as "/tmp/100%" is written as "/tmp/100%%", which ffmpeg reads back as a
  // single percent sign.
  for (char c : dir.string()) pattern += c == '%' ? std::string("%%") : std::string(1, c);
  pattern += "/frame_%06d.jpg";
  // The scale filter fixes the height at 480 and picks an even width that keeps the shape, so
  // 1920x1080 becomes 854x480.
  command.args = {"-hide_banner",
                  "-loglevel",
                  "error",
                  "-i",
                  input.string(),
                  "-vf",
                  "fps=" + format_fixed(fps, 3) + ",scale=-2:480",
                  "-q:v",
                  "4",
                  pattern};
  command.env = minimal_environment();
  command.timeout = kFfmpegTimeLimit;
  command.max_stdout_bytes = 4096;
  command.max_stderr_bytes = 64 << 10;
  auto runner = services.runner ? services.runner : system_command_runner();
  auto ran = runner->run(command);
  if (!ran) return std::unexpected("failed to spawn ffmpeg: " + ran.error().root_message());
  if (!ran->succeeded()) {
    // ffmpeg's messages can quote the input path, and this text ends up in the report's
    // video_errors, hence the sanitizing step. Invalid bytes are repaired first, because the
    // trimming works on Unicode text.
    std::string text = behavioral_learning::sanitize_zero_pii_text(
        trim_unicode(make_valid_utf8(ran->stderr_text)));
    if (text.empty()) text = "unknown error";
    std::string status = exit_status_text(*ran);
    if (ran->timed_out)
      status += " (time limit of " + std::to_string(kFfmpegTimeLimit.count()) + " minutes)";
    return std::unexpected("ffmpeg frame extraction exited with " + status + ": " + text);
  }

  // A run that succeeds but writes no frames leaves the list empty and is not an error here.
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("failed to list extracted frames: " + system_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (!is_valid_utf8(name)) continue;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    if (!iequals_ascii(std::string_view(name).substr(dot + 1), "jpg")) continue;
    extracted.frames.push_back(p);
  }
  // Numbered names in number order, past six digits too.
  std::ranges::sort(extracted.frames, [](const fs::path& a, const fs::path& b) {
    // Comparing length first puts frame_1000000.jpg after frame_999999.jpg, where plain text order
    // would put it before. The frame loop derives timestamps from list positions, so a wrong order
    // would give wrong times.
    const std::string x = a.filename().string(), y = b.filename().string();
    return std::pair(x.size(), std::string_view(x)) < std::pair(y.size(), std::string_view(y));
  });
  return extracted;
}

Result<CorpusMiningReport> mine_video_corpus(const CorpusMinerConfig& config,
                                             LessonIntelligenceHub& hub,
                                             const MinerServices& services) {
  // Comes before everything else, so without consent the input path is not even looked at.
  if (!config.adult_consented)
    return fail(
        "Gate #14 blocked: --adult-consented-corpus is required to mine recorded classroom "
        "videos into anonymized 21-D kinematic prototypes (minor/child videos must never be "
        "mined).");
  auto ffmpeg = resolve_ffmpeg_binary();
  if (!ffmpeg)
    return fail(
        "ffmpeg binary not found (checked SORVIK_FFMPEG_BIN, /opt/homebrew/bin/ffmpeg, "
        "/usr/local/bin/ffmpeg, and PATH).");
  std::error_code ec;
  // A path that is missing and one whose status cannot be read get the same message.
  if (auto st = fs::status(config.input_path, ec); ec || !fs::exists(st))
    return fail("Input corpus path does not exist.");

  const auto started = std::chrono::steady_clock::now();
  const double fps = sanitized_fps(config.fps);
  std::string language(trim_unicode(config.language));
  if (language.empty()) language = "en";

  std::vector<fs::path> videos = list_videos(config.input_path);
  // The cut follows the sort, so the first videos in path order are kept. A limit of 0 keeps none,
  // and a limit above the count changes nothing.
  if (config.max_videos && *config.max_videos < videos.size())
    videos.resize(static_cast<std::size_t>(*config.max_videos));

  CorpusMiningReport report;
  report.ok = true;
  // Taken after the cut: ten files with a limit of 3 are reported as 3.
  report.videos_discovered = videos.size();
  // A starting value for runs that store nothing; each successful harvest replaces it, so the last
  // one decides.
  report.model_version = hub.current_cv_model().model_version;
  // A set across all videos, so a track id seen in several of them counts once in tracks_observed.
  std::set<std::string> tracks;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    // A stop still returns a report with the counts so far. If the signal came in the middle of a
    // video, that video's error is already listed by the time this check ends the loop.
    if (received_stop_signal()) break;
    // The index starts at 0 while lesson ids start at 1, so "video[0]" goes with corpus-v00001.
    const std::string tag = "video[" + std::to_string(i) + "]: ";
    auto mined = mine_one_video(*ffmpeg, videos[i], i, config, language, fps, hub, services);
    if (!mined) {
      report.video_errors.push_back(tag + mined.error());
      continue;
    }
    ++report.videos_processed;
    report.frames_analyzed += mined->frames_analyzed;
    report.whisper_sidecars_matched += mined->sidecar_matched ? 1 : 0;
    tracks.insert(mined->track_ids.begin(), mined->track_ids.end());
    // The video was already counted above, so it appears both in videos_processed and in
    // video_errors.
    if (mined->error) {
      report.video_errors.push_back(tag + *mined->error);
      continue;
    }
    if (mined->harvest) {
      report.harvested_viseme_vectors += mined->harvest->viseme_count;
      report.harvested_reaction_vectors += mined->harvest->reaction_count;
      report.model_version = mined->harvest->model_version;
    }
  }

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  report.elapsed_ms = elapsed_ms > 0 ? static_cast<std::uint64_t>(elapsed_ms) : 0;
  // Frames per second of run time, rounded to one decimal: 450 frames in 90000 ms give 5.0. Time
  // spent on failed videos is included though their frames are not, and a run under one
  // millisecond reports 0 to avoid dividing by zero.
  report.fps_throughput =
      report.elapsed_ms == 0
          ? 0.0
          : round_half_away(static_cast<double>(report.frames_analyzed) /
                                (static_cast<double>(report.elapsed_ms) / 1000.0),
                            1);
  report.raw_frames_retained = 0;
  report.language = language;
  report.commercial_safe = true;
  report.zero_gpu_cost = true;
  report.sample_weight = 0.35;
  report.tracks_observed = tracks.size();
  return report;
}

}  // namespace sorvik::lab::corpus_miner
