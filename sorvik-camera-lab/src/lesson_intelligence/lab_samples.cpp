#include "lesson_intelligence/lab_samples.hpp"

#include <algorithm>
#include <array>

#include "behavioral_learning/zero_pii_text.hpp"
#include "lesson_intelligence/learned_model.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::lesson_intelligence {
namespace {

constexpr std::array<std::string_view, 38> kForbiddenMetaKeys = {
    "jpg",           "png",
    "pcm",           "wav",
    "jpeg",          "webp",
    "photo",         "pixel",
    "faces",         "hands",
    "pixels",        "lefteye",
    "rawimage",      "rawfaces",
    "righteye",      "rawhands",
    "handpose",      "rawaudio",
    "outerlips",     "innerlips",
    "leftpupil",     "nosecrest",
    "landmarks",     "handposes",
    "imagebytes",    "rightpupil",
    "voiceprint",    "transcript",
    "imagebase64",   "framebase64",
    "facecontour",   "lefteyebrow",
    "audiobase64",   "framejpegb64",
    "righteyebrow",  "facelandmarks",
    "handlandmarks", "overlaylandmarks"};

std::string normalized_key(std::string_view key) {
  std::string out;
  for (char32_t c : decode_utf8(key)) {
    if (c == U'-' || c == U'_' || is_unicode_white_space(c)) continue;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    append_utf8(out, c);
  }
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string scrub_lab_text(std::string_view text, std::size_t max_chars) {
  const std::string cleaned = behavioral_learning::sanitize_zero_pii_text(trim_unicode(text));
  std::string joined;
  std::u32string scalars = decode_utf8(cleaned);
  std::size_t i = 0;
  while (i < scalars.size()) {
    while (i < scalars.size() && is_unicode_white_space(scalars[i])) ++i;
    std::size_t start = i;
    while (i < scalars.size() && !is_unicode_white_space(scalars[i])) ++i;
    if (start == i) break;
    std::u32string_view word(scalars.data() + start, i - start);
    if (!joined.empty()) joined.push_back(' ');
    const bool email = word.find(U'@') != std::u32string_view::npos &&
                       word.find(U'.') != std::u32string_view::npos;
    joined += email ? std::string("[redacted-email]") : encode_utf8(word);
  }
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : decode_utf8(joined)) {
    if (is_control(c)) continue;
    if (kept == max_chars) break;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

Json scrub_meta_strings(const Json& value) {
  if (value.is_string())
    return scrub_lab_text(value.get_ref<const std::string&>(), kMaxMetaStringChars);
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(scrub_meta_strings(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = scrub_meta_strings(member);
    return out;
  }
  return value;
}

std::optional<std::string> find_forbidden_biometric_value(const Json& value) {
  if (value.is_string()) {
    std::string lower = to_ascii_lower(trim_unicode(value.get_ref<const std::string&>()));
    if (lower.starts_with("data:image/") || lower.starts_with("data:audio/") ||
        lower.starts_with("data:video/") || lower.find(";base64,") != std::string::npos)
      return "data_url_media";
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto hit = find_forbidden_biometric_value(element)) return hit;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const std::string normal = normalized_key(key);
      if (std::find(kForbiddenMetaKeys.begin(), kForbiddenMetaKeys.end(), normal) !=
          kForbiddenMetaKeys.end())
        return key;
      if (auto hit = find_forbidden_biometric_value(member)) return hit;
    }
  }
  return std::nullopt;
}

LocalLabSampleSummary summarize_local_lab_samples(
    std::span<const PresenceKinematicSampleRecord> samples) {
  LocalLabSampleSummary s;
  for (auto name : kReactionClassNames) s.class_counts[std::string(name)] = 0;
  for (auto name : kVisemeClassNames) s.class_counts[std::string(name)] = 0;
  std::uint64_t predicted = 0;
  std::uint64_t correct = 0;
  for (const auto& sample : samples) {
    ++s.local_sample_count;
    if (sample.sample_kind == "viseme") ++s.viseme_sample_count;
    if (sample.sample_kind == "reaction") ++s.reaction_sample_count;
    if (!sample.synced_to_cloud) ++s.pending_sync_count;
    ++s.class_counts[sample.ground_truth_label];
    if (sample.predicted_label) {
      ++predicted;
      if (sample.was_correct) ++correct;
    }
  }
  if (predicted > 0)
    s.empirical_accuracy = round_half_away_or_zero(
        std::min(1.0, static_cast<double>(correct) / static_cast<double>(predicted)), 3);
  return s;
}

Json class_counts_json(const LocalLabSampleSummary& summary) {
  Json out = Json::object();
  for (const auto& [label, count] : summary.class_counts) out[label] = count;
  return out;
}

}  // namespace sorvik::lab::lesson_intelligence
