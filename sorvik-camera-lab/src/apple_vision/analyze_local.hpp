#pragma once
// POST "/api/sorvik/analyze-local": one still image analysed on this machine
// two ways side by side, the vision library's frame analysis and the native
// helper's one-shot analysis. Image and local-analysis problems are told in
// the 200 reply ("ok" false, "error"); the helper's result carries its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "server/http_types.hpp"
#include "sorvik_apple_vision/one_shot.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"
#include "sorvik_cv/frame_analysis.hpp"
#include "sorvik_image/decode_budget.hpp"

namespace sorvik_image {
struct ImageSize;
}

namespace sorvik::lab {

struct AppState;

struct LocalAnalyzeRequest {
  std::string image_base64;
  bool run_local_cv = true;
  bool run_apple_vision = true;
  bool fast_apple_ocr = false;

  static constexpr auto json_fields() {
    using R = LocalAnalyzeRequest;
    return std::tuple{json_field("imageBase64", &R::image_base64),
                      json_field_default("runLocalCv", &R::run_local_cv),
                      json_field_default("runAppleVision", &R::run_apple_vision),
                      json_field_default("fastAppleOcr", &R::fast_apple_ocr)};
  }
};

struct LocalAnalyzeResponse {
  bool ok = false;
  std::uint64_t total_ms = 0;
  std::uint64_t local_cv_ms = 0;
  std::optional<sorvik_cv::FrameAnalysis> local_cv;
  std::optional<sorvik_apple_vision::AppleVisionResult> apple_vision;
  double api_cost_usd = 0;
  std::optional<std::string> error;
};

// Every key written, in declared order; absent values as null.
OrderedJson local_analyze_response_to_json(const LocalAnalyzeResponse& response);

// Longest side the local analysis ever sees.
inline constexpr int kMaxLocalCvSide = 1280;

struct LocalCvOutcome {
  std::uint64_t elapsed_ms = 0;
  std::optional<sorvik_cv::FrameAnalysis> analysis;
  std::optional<std::string> error;
  // No room in the decode budget by the deadline: the route answers it 429.
  std::optional<Error> busy;
};

// The size an image is analysed at: its own when both sides fit within
// kMaxLocalCvSide, otherwise scaled to fit, aspect kept, each side at least 1.
struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};
PixelSize local_cv_size(int width, int height);
// The analysis size of an encoded picture from the size it declares; 0 × 0
// for one that declares none.
PixelSize local_cv_size_of(std::span<const std::uint8_t> image);
// The same from a size already read.
PixelSize local_cv_size_of(const sorvik_image::ImageSize& declared);

// Decodes the image (JPEG, PNG or WebP), shrinks it to fit and analyses the
// frame; the time covers all of it. The decode waits for room until `deadline`.
// `take_grey`, given when the request may still be answered busy after it
// (its helper side runs): the decode then leaves the recent frames as they
// were, and once it is done the frame's grey goes there, where the set or the
// colour's own decode gives it, for the helper side's hands (null: they
// decode it if need be).
using GreyTaker = std::function<void(std::shared_ptr<const sorvik_image::GrayImage>)>;
LocalCvOutcome run_local_cv(std::span<const std::uint8_t> image,
                            Deadline deadline = deadline_in(sorvik_image::kPictureDecodeWait),
                            const GreyTaker& take_grey = nullptr);

// The image of a request's base64 text: only what follows the last comma
// (a data-URL header may come first), trimmed, strictly decoded.
Result<std::vector<std::uint8_t>> decode_image_base64(std::string_view text);

// The request as the strict JSON reader would give it, read without building
// a JSON tree, for the plain form every page sends: one object of known keys,
// each once, the image as a string without escapes or non-ASCII bytes, the
// flags as true or false, white space between. Anything else gives nullopt
// and goes through the strict reader, which then accepts or refuses it.
std::optional<LocalAnalyzeRequest> read_plain_local_analyze_request(std::string_view body);

// The helper side still under way when its every wait should have ended
// (sorvik_apple_vision::one_shot_time_bound): answered 429 instead of
// holding the worker; the helper side ends on its own.
inline constexpr std::string_view kHelperSideTooLongMessage =
    "The image analysis took too long. Wait briefly and retry.";

HttpResponse api_analyze_local(AppState& state, const HttpRequest& request);

// ---- seams, set from code only ----

// How long the route waits for its helper side (0: one_shot_time_bound()).
void set_helper_side_wait_for_test(std::chrono::milliseconds wait);
// Helper sides under way, the route waiting for them or not.
std::size_t helper_sides_running_for_test();

}  // namespace sorvik::lab
