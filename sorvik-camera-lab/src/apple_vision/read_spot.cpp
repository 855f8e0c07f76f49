/*
 * Runs text recognition over the posted crop and answers with the one line closest to its middle.
 * Lines first pass a confidence and length filter, and the winner's text also decides the
 * language. Busy failures go out as 429, other failures and empty results as status 200 with "ok"
 * false.
 */
#include "apple_vision/read_spot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apple_vision/frame_worker.hpp"
#include "server/busy_reply.hpp"
#include "apple_vision/sheet_warp.hpp"
#include "server/responses.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

namespace av = sorvik_apple_vision;

constexpr double kMinLineConfidence = 0.3;
constexpr std::size_t kMinLineChars = 2;
constexpr std::string_view kWorkerFailed = "read-spot worker failed";

// `text` is a view into the helper's lines, so a SpotLine must not outlive them.
struct SpotLine {
  std::string_view text;  // trimmed
  double confidence = 0;
  double centre_distance = 0;
};

HttpResponse error_reply(std::string_view message) {
  return json_response(200, Json{{"error", message}, {"ok", false}, {"text", ""}});
}

// The qualifying line whose box centre lies nearest the crop's centre; the
// helper's order breaks ties.
std::optional<SpotLine> nearest_line(const std::vector<av::TextLine>& lines) {
  std::vector<SpotLine> kept;
  for (const av::TextLine& line : lines) {
    const std::string_view text = trim_unicode(line.text);
    // The negated >= also drops a confidence that is not a number. Length is counted in
    // characters, not bytes: "Đ" takes two bytes but is one character, so it is skipped.
    if (!(line.confidence >= kMinLineConfidence) || utf8_length(text) < kMinLineChars) continue;
    // Boxes are in fractions of the crop, whose centre is 0.5, 0.5. A box with x 0.4, w 0.2, y
    // 0.7, h 0.1 is centred at 0.5, 0.75, so its distance is 0.25.
    const double dx = line.bbox.x + line.bbox.w / 2 - 0.5;
    const double dy = line.bbox.y + line.bbox.h / 2 - 0.5;
    kept.push_back({text, line.confidence, std::hypot(dx, dy)});
  }
  if (kept.empty()) return std::nullopt;
  // Gives a total order even when a distance is not a number, where a plain < would break what the
  // sort requires.
  std::ranges::stable_sort(kept, [](const SpotLine& a, const SpotLine& b) {
    return std::strong_order(a.centre_distance, b.centre_distance) < 0;
  });
  return kept.front();
}

}  // namespace

HttpResponse api_read_spot(AppState&, const HttpRequest& request) {
  if (request.body.empty()) return error_reply("empty crop");
  const SteadyTime started = std::chrono::steady_clock::now();
  Result<av::AppleVisionResult> analysis = run_frame_worker(
      kWorkerFailed, [&] { return av::analyze_image_bytes(request.body_bytes(), false); });
  if (!analysis) {
    if (auto busy = busy_reply(analysis.error())) return std::move(*busy);
    return error_reply(analysis.error().message());
  }

  // The helper's own "ok" plays no part: a helper that failed just has no lines.
  const std::optional<SpotLine> chosen = nearest_line(analysis->text_lines);
  // With no line chosen the text is empty: "ok" is then false, the confidence 0 and the language
  // "en-US", the detector's answer when it meets no Vietnamese letter.
  const std::string text = chosen ? std::string(chosen->text) : std::string();
  return json_response(200, Json{{"confidence", chosen ? chosen->confidence : 0.0},
                                 {"elapsedMs", round_half_away(elapsed_ms_since(started), 1)},
                                 {"lang", detect_text_language(text)},
                                 {"ok", !text.empty()},
                                 {"text", text}});
}

}  // namespace sorvik::lab
