#include "apple_vision/analyze_local.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "device_profiler/device_profiler_hub.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "server/app_state.hpp"
#include "server/busy_reply.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/caller_gone.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_common/threads.hpp"
#include "sorvik_image/image_codec.hpp"
#include "sorvik_image/recent_frames.hpp"

namespace sorvik::lab {
namespace {

namespace av = sorvik_apple_vision;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kLocalCvPanicked = "local CV task panicked";
constexpr const char* kHelperFailureEngine = "Apple Vision ANE";

// 0: the helper side's own bound (one_shot_time_bound).
std::atomic<std::chrono::milliseconds::rep> helper_side_wait_ms{0};
std::atomic<std::size_t> helper_sides_running{0};

std::chrono::milliseconds helper_side_wait() {
  const auto set = helper_side_wait_ms.load();
  return set != 0 ? std::chrono::milliseconds(set) : av::one_shot_time_bound();
}

// Every byte in 0x20..0x7F. Eight at a time: a byte of 0x80 or more has its
// top bit set, and one below 0x20 sets it when 0x20 is taken from it (a
// borrow into the next byte only follows a byte that already failed).
bool printable_ascii(std::string_view text) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020u, kTops = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if (((x - kSpaces) | x) & kTops) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) < 0x20 || static_cast<unsigned char>(text[i]) >= 0x80)
      return false;
  return true;
}

std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(std::max(0.0, elapsed_ms_since(start)));
}

// A failed helper run still answers with a full result; only the outermost
// message is shown, the chain stays in the engine.
av::AppleVisionResult helper_failure(const Error& error) {
  av::AppleVisionResult result;
  result.ok = false;
  result.engine = kHelperFailureEngine;
  result.error = error.message();
  return result;
}

// The helper side of one request, on a thread of its own when one is to be
// had: the handler already holds a blocking-pool worker, and waiting on a
// task queued behind it could starve the pool. Shared with that thread, and
// owning the image both sides read, so a handler that stops waiting for it
// leaves the thread everything it touches.
class HelperSide {
 public:
  // `local_grey`: the local side reads the picture too, and tells its grey.
  HelperSide(std::vector<std::uint8_t> image, bool fast, bool local_grey)
      : image_(std::move(image)), fast_(fast), grey_told_(!local_grey) {}

  std::span<const std::uint8_t> image() const { return image_; }

  // The local side's grey for the hands, or null for a decode of their own;
  // only its first word counts.
  void give_grey(std::shared_ptr<const sorvik_image::GrayImage> grey) {
    {
      std::lock_guard lock(mutex_);
      if (grey_told_) return;
      grey_told_ = true;
      if (!done_) grey_ = std::move(grey);
    }
    grey_given_.notify_all();
  }
  // The request is answered busy whatever the helper finds: its hands are
  // scored on nothing, and nothing is decoded or read for them.
  void give_up() {
    std::shared_ptr<const sorvik_image::GrayImage> gone;  // let go of after the lock
    {
      std::lock_guard lock(mutex_);
      given_up_ = grey_told_ = true;
      gone = std::move(grey_);
    }
    grey_given_.notify_all();
  }

  // Runs it on the calling thread.
  void run() {
    std::optional<HttpResponse> busy;
    auto result = run_side(busy);
    std::shared_ptr<const sorvik_image::GrayImage> gone;
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      busy_ = std::move(busy);
      done_ = true;
      gone = std::move(grey_);
    }
    finished_.notify_all();
  }
  // Whether it was done by `deadline`; once done, what it left is the caller's alone.
  bool wait_until(Deadline deadline) {
    std::unique_lock lock(mutex_);
    return finished_.wait_until(lock, deadline, [&] { return done_; });
  }
  // None when it threw.
  std::optional<av::AppleVisionResult>& result() { return result_; }
  // The reply when the helper's line had no room.
  std::optional<HttpResponse>& busy() { return busy_; }

 private:
  // The grey the helper's hands are scored on. Whatever the route's answer
  // will be, the recent frames stay as they were: a kept grey serves as it
  // is, and one the local side did not give is decoded apart.
  Result<std::shared_ptr<const sorvik_image::GrayImage>> hand_grey() {
    std::shared_ptr<const sorvik_image::GrayImage> grey;
    {
      std::unique_lock lock(mutex_);
      // The local side tells once its own decode, bounded as this, is done.
      const bool told = grey_given_.wait_until(lock, deadline_in(sorvik_image::kPictureDecodeWait),
                                               [&] { return grey_told_; });
      if (!told || given_up_) return fail_busy(std::string(sorvik_image::kDecodeBusyMessage));
      grey = grey_;
    }
    if (grey) return grey;
    return sorvik_image::recent_frames().gray(image_, deadline_in(sorvik_image::kPictureDecodeWait),
                                              sorvik_image::RecentFrames::SetUse::leave);
  }

  std::optional<av::AppleVisionResult> run_side(std::optional<HttpResponse>& busy) {
    try {
      auto result = av::analyze_image_bytes(image_, fast_, [this] { return hand_grey(); });
      if (!result) {
        busy = busy_reply(result.error());
        return helper_failure(result.error());
      }
      return std::move(*result);
    } catch (...) {
      return std::nullopt;
    }
  }

  const std::vector<std::uint8_t> image_;
  const bool fast_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::condition_variable grey_given_;
  bool done_ = false;
  bool grey_told_;
  bool given_up_ = false;
  std::shared_ptr<const sorvik_image::GrayImage> grey_;
  std::optional<av::AppleVisionResult> result_;
  std::optional<HttpResponse> busy_;
};

// Started on a thread of its own, or false when there is none to be had.
bool start_helper_side(const std::shared_ptr<HelperSide>& side) {
  ++helper_sides_running;
  auto thread = start_thread("helper side", [side] {
    side->run();
    --helper_sides_running;
  });
  if (!thread) {
    --helper_sides_running;
    return false;
  }
  thread->detach();
  return true;
}

// The local side of one request, telling `helper` its grey when the helper
// side runs; an exception counts as not completed.
LocalCvOutcome run_local_side(std::span<const std::uint8_t> image,
                              const std::shared_ptr<HelperSide>& helper) {
  try {
    GreyTaker take_grey;
    if (helper) take_grey = [&helper](auto grey) { helper->give_grey(std::move(grey)); };
    return run_local_cv(image, deadline_in(sorvik_image::kPictureDecodeWait), take_grey);
  } catch (...) {
    return LocalCvOutcome{.elapsed_ms = 0, .analysis = std::nullopt, .error = kLocalCvPanicked};
  }
}

void record_samples(AppState& state, const sorvik_cv::FrameAnalysis& analysis,
                    std::uint64_t local_cv_ms) {
  if (state.machine_telemetry) state.machine_telemetry->record_cv_frame_ms(local_cv_ms);
  if (!state.device_profiler) return;
  const double sharpness = analysis.optics.sharpness;
  // NaN fails the comparison and counts as 0 like a negative value.
  const double sharpness_root = sharpness > 0 ? std::sqrt(sharpness) : 0.0;
  state.device_profiler->record_live_cv_sample(
      analysis.page.locked, analysis.tags.size(), 0.0, static_cast<double>(local_cv_ms),
      sharpness_root, static_cast<double>(analysis.optics.contrast), analysis.page.reproj_err_mm);
}

HttpResponse reply(const LocalAnalyzeResponse& response) {
  return json_response(200, local_analyze_response_to_json(response));
}

HttpResponse refused_image(std::string error) {
  LocalAnalyzeResponse response;
  response.error = std::move(error);
  return reply(response);
}

}  // namespace

OrderedJson local_analyze_response_to_json(const LocalAnalyzeResponse& response) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = response.ok;
  out["totalMs"] = response.total_ms;
  out["localCvMs"] = response.local_cv_ms;
  out["localCv"] = response.local_cv ? OrderedJson(*response.local_cv) : OrderedJson(nullptr);
  out["appleVision"] = response.apple_vision
                           ? av::apple_vision_result_to_json(*response.apple_vision)
                           : OrderedJson(nullptr);
  out["apiCostUsd"] = response.api_cost_usd;
  out["error"] = response.error ? OrderedJson(*response.error) : OrderedJson(nullptr);
  return out;
}

PixelSize local_cv_size(int width, int height) {
  if (width <= kMaxLocalCvSide && height <= kMaxLocalCvSide) return {width, height};
  const double factor = std::min(static_cast<double>(kMaxLocalCvSide) / width,
                                 static_cast<double>(kMaxLocalCvSide) / height);
  auto side = [factor](int old_side) {
    return std::max(1, static_cast<int>(std::round(old_side * factor)));
  };
  return {side(width), side(height)};
}

PixelSize local_cv_size_of(std::span<const std::uint8_t> image) {
  return local_cv_size_of(sorvik_image::read_image_size(image));
}

PixelSize local_cv_size_of(const sorvik_image::ImageSize& declared) {
  if (declared.width <= 0 || declared.height <= 0) return {};
  return local_cv_size(static_cast<int>(declared.width), static_cast<int>(declared.height));
}

LocalCvOutcome run_local_cv(std::span<const std::uint8_t> image, Deadline deadline,
                            const GreyTaker& take_grey) {
  const auto start = SteadyClock::now();
  // The hand-track route has usually decoded this very frame just before; a
  // picture far past the analysis size is decoded straight at a size near it.
  const sorvik_image::ImageSize declared = sorvik_image::read_image_size(image);
  const PixelSize wanted = local_cv_size_of(declared);
  auto decoded = [&]() -> Result<std::shared_ptr<const sorvik_image::RgbaImage>> {
    auto& frames = sorvik_image::recent_frames();
    if (!take_grey) return frames.rgba_covering(image, wanted.width, wanted.height, deadline);
    auto forms = frames.rgba_and_gray_covering(image, wanted.width, wanted.height, deadline);
    if (!forms) return sorvik::fail(std::move(forms).error());
    take_grey(std::move(forms->gray));
    return std::move(forms->rgba);
  }();
  if (!decoded && decoded.error().not_a_verdict())
    return {.elapsed_ms = whole_ms_since(start),
            .analysis = std::nullopt,
            .error = std::nullopt,
            .busy = std::move(decoded).error()};
  if (!decoded)
    return {.elapsed_ms = whole_ms_since(start),
            .analysis = std::nullopt,
            .error = "Image decode failed: " + decoded.error().chain()};
  std::shared_ptr<const sorvik_image::RgbaImage> frame = std::move(*decoded);
  // A scaled decode's sides are rounded up: the analysis size still comes from
  // the picture's own, as a full decode would give it.
  const bool scaled = frame->width != declared.width || frame->height != declared.height;
  const PixelSize size =
      scaled && wanted.width > 0 ? wanted : local_cv_size(frame->width, frame->height);
  std::span<const std::uint8_t> pixels = frame->pixels;
  std::vector<std::uint8_t> resized;
  if (size.width != frame->width || size.height != frame->height) {
    resized = sorvik_image::resize_triangle(frame->pixels, frame->width, frame->height, 4,
                                            size.width, size.height);
    pixels = resized;
    frame.reset();  // the full picture, and its share of the decode budget, go back now
  }
  sorvik_cv::FrameAnalysis analysis = sorvik_cv::analyze_frame_rgba(
      pixels, static_cast<std::size_t>(size.width), static_cast<std::size_t>(size.height));
  return {.elapsed_ms = whole_ms_since(start), .analysis = std::move(analysis), .error = {}};
}

Result<std::vector<std::uint8_t>> decode_image_base64(std::string_view text) {
  // The comma sits at the front of a data URL: search from the back in
  // memrchr's wide steps rather than a byte at a time.
  if (const void* comma = text.empty() ? nullptr : ::memrchr(text.data(), ',', text.size()))
    text.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(comma) - text.data()) + 1);
  return decode_base64_strict(trim_unicode(text));
}

std::optional<LocalAnalyzeRequest> read_plain_local_analyze_request(std::string_view body) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < body.size() &&
           (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r'))
      ++at;
  };
  const auto take = [&](std::string_view token) {
    if (body.substr(at, token.size()) != token) return false;
    at += token.size();
    return true;
  };
  // A string of printable ASCII without escapes; its text. The image string
  // is most of the body, so it is checked eight bytes at a time.
  const auto plain_string = [&]() -> std::optional<std::string_view> {
    if (!take("\"")) return std::nullopt;
    const std::size_t start = at;
    const void* quote =
        at < body.size() ? std::memchr(body.data() + start, '"', body.size() - start) : nullptr;
    if (!quote) return std::nullopt;
    const std::string_view text = body.substr(
        start, static_cast<std::size_t>(static_cast<const char*>(quote) - body.data()) - start);
    if (!printable_ascii(text) || text.find('\\') != std::string_view::npos) return std::nullopt;
    at = start + text.size() + 1;
    return text;
  };
  const auto flag = [&](bool& out) {
    if (take("true")) return out = true, true;
    if (take("false")) return out = false, true;
    return false;
  };

  LocalAnalyzeRequest req;
  bool seen[4] = {false, false, false, false};
  skip_space();
  if (!take("{")) return std::nullopt;
  for (bool first = true;; first = false) {
    skip_space();
    if (take("}")) break;
    if (!first) {
      if (!take(",")) return std::nullopt;
      skip_space();
    }
    const auto key = plain_string();
    if (!key) return std::nullopt;
    skip_space();
    if (!take(":")) return std::nullopt;
    skip_space();
    const int index = *key == "imageBase64"      ? 0
                      : *key == "runLocalCv"     ? 1
                      : *key == "runAppleVision" ? 2
                      : *key == "fastAppleOcr"   ? 3
                                                 : -1;
    if (index < 0 || seen[index]) return std::nullopt;
    seen[index] = true;
    bool ok = false;
    switch (index) {
      case 0:
        if (auto text = plain_string()) req.image_base64 = std::string(*text), ok = true;
        break;
      case 1:
        ok = flag(req.run_local_cv);
        break;
      case 2:
        ok = flag(req.run_apple_vision);
        break;
      default:
        ok = flag(req.fast_apple_ocr);
        break;
    }
    if (!ok) return std::nullopt;
  }
  skip_space();
  if (at != body.size() || !seen[0]) return std::nullopt;
  return req;
}

HttpResponse api_analyze_local(AppState& state, const HttpRequest& request) {
  // The plain form skips the JSON tree; every other body takes the strict
  // reader's way, refusals included.
  std::optional<LocalAnalyzeRequest> plain;
  if (auto type = request.headers.get("content-type"); type && is_json_content_type(*type))
    plain = read_plain_local_analyze_request(request.body);
  std::expected<LocalAnalyzeRequest, HttpResponse> body =
      plain ? std::expected<LocalAnalyzeRequest, HttpResponse>(std::move(*plain))
            : decode_json_body<LocalAnalyzeRequest>(request);
  if (!body) return std::move(body.error());
  const LocalAnalyzeRequest& req = *body;
  const auto start = SteadyClock::now();

  auto image = decode_image_base64(req.image_base64);
  if (!image) return refused_image("Invalid base64 image: " + image.error().chain());
  if (image->empty()) return refused_image("Empty image payload");

  // A full line refuses the helper side at once: the local side is not run
  // for a reply that would only say so.
  if (req.run_apple_vision && av::one_shot_line_full()) return busy_reply(av::kOneShotBusyMessage);

  auto helper =
      std::make_shared<HelperSide>(std::move(*image), req.fast_apple_ocr, req.run_local_cv);
  const std::span<const std::uint8_t> bytes = helper->image();
  // Every wait of the helper side has its own end, so its thread ends too;
  // this worker waits no longer than all of them together.
  const Deadline helper_deadline = deadline_in(helper_side_wait());
  // Without a thread, the helper runs after the local analysis.
  const bool helper_apart = req.run_apple_vision && start_helper_side(helper);
  // The helper side may still end busy once the local side is done: the
  // local read then leaves the recent frames as they were, and its one
  // decode gives the helper's hands their grey too.
  LocalCvOutcome local;
  if (req.run_local_cv) {
    local = run_local_side(bytes, req.run_apple_vision ? helper : nullptr);
    if (local.busy)
      helper->give_up();
    else
      helper->give_grey(nullptr);  // a decode that failed or threw gave none
  }
  if (helper_apart) {
    // Only the helper computes now: a queued camera frame may have this core.
    const bool ended = [&] {
      const WaitingScope waiting;
      return helper->wait_until(helper_deadline);
    }();
    if (!ended) {
      helper->give_up();
      return busy_reply(kHelperSideTooLongMessage);
    }
  } else if (req.run_apple_vision) {
    helper->run();
  }
  // A busy local side is why the helper's hands went unscored.
  if (local.busy) return *busy_reply(*local.busy);
  if (helper->busy()) return std::move(*helper->busy());

  if (caller_gone()) return busy_reply(kCallerGoneMessage);
  if (local.analysis) record_samples(state, *local.analysis, local.elapsed_ms);

  LocalAnalyzeResponse response;
  response.total_ms = whole_ms_since(start);
  response.local_cv_ms = local.elapsed_ms;
  response.local_cv = std::move(local.analysis);
  response.apple_vision = std::move(helper->result());
  response.error = std::move(local.error);
  response.ok = !response.error;
  return reply(response);
}

void set_helper_side_wait_for_test(std::chrono::milliseconds wait) {
  helper_side_wait_ms.store(wait.count());
}

std::size_t helper_sides_running_for_test() {
  return helper_sides_running.load();
}

}  // namespace sorvik::lab
