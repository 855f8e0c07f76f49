// Transcript sidecars written beforehand by a Whisper run. Tools spell the
// fields differently, so each field takes the first spelling present.
#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "corpus_miner/corpus_tracks.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::corpus_miner {
namespace li = lesson_intelligence;

namespace {

// The first spelling found wins even if its value has the wrong type; later spellings are then not
// looked at.
const Json* first_present(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Json* v = json_member(object, key)) return v;
  return nullptr;
}

// Callers pass values that are not negative or NaN. A seconds value can still overflow to infinity
// when multiplied by 1000, and that saturates here.
std::uint64_t rounded_ms(double value) {
  double ms = round_half_away(value);
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// A millisecond member as is or rounded, else the seconds member x 1000.
// `bad_seconds` is what a seconds value that is negative or not finite gives.
std::optional<std::uint64_t> read_time(const Json& object, const char* ms_key,
                                       const char* ms_snake_key, const char* seconds_key,
                                       std::optional<std::uint64_t> bad_seconds) {
  if (const Json* ms = first_present(object, {ms_key, ms_snake_key})) {
    // Taken as an integer, because a double would lose precision above 2^53.
    if (ms->is_number_unsigned()) return ms->get<std::uint64_t>();
    if (ms->is_number()) {
      double v = ms->get<double>();
      // An unusable millisecond value falls through to seconds: startMs of -5 beside start of 1.25
      // gives 1250.
      if (std::isfinite(v) && v >= 0) return rounded_ms(v);
    }
  }
  if (const Json* s = json_member(object, seconds_key); s && s->is_number()) {
    double v = s->get<double>();
    if (std::isfinite(v) && v >= 0) return rounded_ms(v * 1000.0);
    return bad_seconds;
  }
  return std::nullopt;
}

std::optional<double> finite_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  double v = value->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Tries a stated confidence, then the mean log probability, then the no-speech probability; an
// unusable number moves on to the next source. An avg_logprob of -0.5 gives about 0.61 and a
// no_speech_prob of 0.9 gives 0.1. Derived values stop at 0.05 while a stated one may be 0. The
// 0.8 fallback passes the 0.3 threshold in speech_overlaps.
double read_confidence(const Json& object) {
  if (auto c = finite_number(
          first_present(object, {"acousticConfidence", "acoustic_confidence", "confidence"})))
    return std::clamp(*c, 0.0, 1.0);
  if (auto lp = finite_number(first_present(object, {"avg_logprob", "avgLogprob"})))
    return std::clamp(std::exp(*lp), 0.05, 1.0);
  if (auto ns = finite_number(first_present(object, {"no_speech_prob", "noSpeechProb"})))
    return std::clamp(1.0 - *ns, 0.05, 1.0);
  return 0.8;
}

// Accepts a bare array or an object holding one. The pointer leads into the document, which must
// outlive its use.
const Json* segment_array(const Json& document) {
  if (document.is_array()) return &document;
  if (!document.is_object()) return nullptr;
  const Json* list = first_present(document, {"whisperSegments", "whisper_segments", "segments"});
  return list != nullptr && list->is_array() ? list : nullptr;
}

// Every failure, from a missing file to malformed JSON, gives an empty list, which
// find_whisper_sidecar takes as a cue to try the next candidate. A bad element is dropped by
// itself and the rest are kept.
std::vector<li::LocalWhisperSegment> read_sidecar(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  auto text = read_file_bounded(path, kMaxSidecarBytes);
  if (!text) return {};
  auto document = parse_json_strict(*text);
  if (!document) return {};
  const Json* list = segment_array(*document);
  if (list == nullptr) return {};
  std::vector<li::LocalWhisperSegment> segments;
  for (const Json& element : *list)
    if (auto segment = parse_whisper_segment_value(element))
      segments.push_back(std::move(*segment));
  return segments;
}

}  // namespace

std::optional<li::LocalWhisperSegment> parse_whisper_segment_value(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* text = json_member(value, "text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  li::LocalWhisperSegment segment;
  segment.text = std::string(trimmed);
  // A missing or unusable start becomes 0, so the segment is kept for its text.
  segment.start_ms = read_time(value, "startMs", "start_ms", "start", 0).value_or(0);
  // The end never precedes the start: start 3.0 with end 2.5 gives 3000 for both. A missing end
  // likewise gives a zero-length segment, which speech_overlaps still widens by its slack.
  segment.end_ms =
      std::max(segment.start_ms,
               read_time(value, "endMs", "end_ms", "end", std::nullopt).value_or(segment.start_ms));
  segment.acoustic_confidence = read_confidence(value);
  if (const Json* role = first_present(value, {"speakerRole", "speaker_role", "speaker"});
      role != nullptr && role->is_string())
    if (std::string_view r = trim_unicode(role->get_ref<const std::string&>()); !r.empty())
      segment.speaker_role = std::string(r);
  return segment;
}

SidecarSegments find_whisper_sidecar(const std::filesystem::path& video,
                                     const std::optional<std::filesystem::path>& whisper_dir) {
  const std::string stem = video.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return {};
  // Both names are tried beside the video before whisper_dir is searched.
  std::vector<std::filesystem::path> dirs{video.parent_path()};
  if (whisper_dir) dirs.push_back(*whisper_dir);
  for (const auto& dir : dirs) {
    for (const char* suffix : {".whisper.json", ".json"}) {
      // The suffix is appended to the stem, so inner dots survive: talk.v2.mp4 looks for
      // talk.v2.whisper.json first.
      auto segments = read_sidecar(dir / (stem + suffix));
      if (segments.empty()) continue;
      // Files need not be in time order; segments with equal starts keep their file order.
      std::ranges::stable_sort(segments, {}, &li::LocalWhisperSegment::start_ms);
      return {std::move(segments), true};
    }
  }
  return {};
}

}  // namespace sorvik::lab::corpus_miner
