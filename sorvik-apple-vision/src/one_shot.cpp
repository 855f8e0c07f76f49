#include "sorvik_apple_vision/one_shot.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bridge_internal.hpp"
#include "reply_fields.hpp"
#include "sorvik_common/cpus.hpp"
#include "sorvik_common/process.hpp"
#include "sorvik_common/text.hpp"
#include "sorvik_common/threads.hpp"

namespace sorvik_apple_vision {
namespace {

namespace fs = std::filesystem;
using sorvik::Error;
using sorvik::Json;
using sorvik::OrderedJson;
using sorvik::ProcessResult;
using sorvik::Result;

// A hung helper must not hold a worker (or the engine's start-up) forever.
constexpr std::chrono::milliseconds kAnalysisLimit{30'000};
constexpr std::chrono::milliseconds kProbeLimit{10'000};
// The captured standard error goes into messages whole, so it is bounded too.
constexpr std::size_t kMaxStdoutBytes = 1 << 20;
constexpr std::size_t kMaxStderrBytes = 64 << 10;

std::atomic<std::chrono::milliseconds::rep> analysis_limit_ms{kAnalysisLimit.count()};
std::atomic<std::chrono::milliseconds::rep> probe_limit_ms{kProbeLimit.count()};

// Each analysis is a helper process that decodes the whole picture and runs
// text recognition on it (hundreds of MiB for a large claim), so only a few
// run at once; a bounded line waits a bounded time behind them.
constexpr std::chrono::milliseconds kLineWait{15'000};

// One running helper per two CPUs, at most two: each runs its text engine on
// one thread, and the engine's own workers need the rest. Every call in the
// line holds a blocking-pool worker, so the line stays short.
OneShotLineLimits default_line_limits() {
  const std::size_t running =
      std::clamp<std::size_t>(static_cast<std::size_t>(sorvik::usable_cpu_count()) / 2, 1, 2);
  return {.running = running, .waiting = 2 * running, .wait = kLineWait};
}

class OneShotLine {
 public:
  // A place among the running; it frees itself on every way out.
  class Slot {
   public:
    explicit Slot(OneShotLine* line) : line_(line) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { line_->leave(); }

   private:
    OneShotLine* line_;
  };

  // A running place, after waiting in line (first come, first served) if
  // need be; none when the line is full or the wait ran out.
  std::optional<Slot> enter() {
    std::unique_lock lock(mutex_);
    if (running_ >= limits_.running || !line_.empty()) {
      if (line_.size() >= limits_.waiting) return std::nullopt;
      const auto me = line_.emplace(line_.end());
      const bool got = freed_.wait_for(
          lock, limits_.wait, [&] { return running_ < limits_.running && line_.begin() == me; });
      line_.erase(me);
      // Whoever is first now may have a place waiting for it.
      freed_.notify_all();
      if (!got) return std::nullopt;
    }
    ++running_;
    return std::optional<Slot>(std::in_place, this);
  }

  void set_limits(OneShotLineLimits limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    freed_.notify_all();
  }

  std::chrono::milliseconds wait() {
    std::lock_guard lock(mutex_);
    return limits_.wait;
  }

  bool full() {
    std::lock_guard lock(mutex_);
    return (running_ >= limits_.running || !line_.empty()) && line_.size() >= limits_.waiting;
  }

  OneShotLineCounts counts() {
    std::lock_guard lock(mutex_);
    return {.running = running_, .waiting = line_.size()};
  }

 private:
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable freed_;
  OneShotLineLimits limits_ = default_line_limits();
  std::size_t running_ = 0;
  std::list<char> line_;  // one entry per caller waiting, in arrival order
};

OneShotLine& analysis_line() {
  static OneShotLine line;
  return line;
}

// `message` for the caller, `cause` beneath it.
Error failure(std::string cause, std::string message) {
  Error error(std::move(cause));
  error.context(std::move(message));
  return error;
}

std::string timed_out_cause(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0)
    return "timed out after " + std::to_string(limit.count() / 1000) + " s";
  return "timed out after " + std::to_string(limit.count()) + " ms";
}

// The helper's standard error as it goes into a message: whole, invalid UTF-8 as U+FFFD.
std::string stderr_text(const ProcessResult& run) {
  return sorvik::make_valid_utf8(run.stderr_text);
}

// The helper with the engine's own environment and folder.
Result<ProcessResult> run_helper(const fs::path& helper, std::vector<std::string> args,
                                 std::optional<std::string> input,
                                 std::chrono::milliseconds limit) {
  return sorvik::system_command_runner()->run({.program = helper,
                                               .args = std::move(args),
                                               .env = detail::helper_environment(),
                                               .stdin_data = std::move(input),
                                               .timeout = limit,
                                               .max_stdout_bytes = kMaxStdoutBytes,
                                               .max_stderr_bytes = kMaxStderrBytes});
}

// Standard output as one JSON object; output past the cap is never read as whole.
Result<Json> output_object(const ProcessResult& run, const char* name) {
  if (run.stdout_truncated)
    return sorvik::fail("output longer than " + std::to_string(kMaxStdoutBytes) + " bytes");
  return detail::output_object(run.stdout_text, name);
}

struct RawAppleVisionOutput {
  AppleVisionResult result;  // every member but "hands"
  std::vector<sorvik_cv::RawHandPose> raw_hands;
};

Result<RawAppleVisionOutput> read_analysis_output(const ProcessResult& run) {
  auto object = output_object(run, "RawAppleVisionOutput");
  if (!object) return std::unexpected(std::move(object).error());
  RawAppleVisionOutput out;
  AppleVisionResult& r = out.result;
  SORVIK_TRY_STATUS(detail::read_required(*object, "ok", r.ok));
  SORVIK_TRY_STATUS(detail::read_required(*object, "engine", r.engine));
  SORVIK_TRY_STATUS(detail::read_required(*object, "elapsedMs", r.elapsed_ms));
  SORVIK_TRY_STATUS(detail::read_required(*object, "imageWidth", r.image_width));
  SORVIK_TRY_STATUS(detail::read_required(*object, "imageHeight", r.image_height));
  SORVIK_TRY_STATUS(detail::read_required(*object, "textLines", r.text_lines));
  SORVIK_TRY_STATUS(detail::read_required(*object, "fullText", r.full_text));
  SORVIK_TRY_STATUS(detail::read_required(*object, "objects", r.objects));
  SORVIK_TRY_STATUS(detail::read_optional(*object, "document", r.document));
  SORVIK_TRY_STATUS(detail::read_required(*object, "barcodes", r.barcodes));
  SORVIK_TRY_STATUS(
      detail::read_list(*object, "rawHands", out.raw_hands, sorvik_cv::read_raw_hands));
  SORVIK_TRY_STATUS(detail::read_optional(*object, "error", r.error));
  return out;
}

// Capabilities need no narrowing: the label count is read unsigned as written.
sorvik::Status check_read_ranges(const AppleCapabilities&) {
  return {};
}

// The engine takes the cameras' 64-bit sizes in the signed 32-bit range.
sorvik::Status check_read_ranges(const kavrano_vision::CamerasOutput& out) {
  constexpr auto fits_32_bits = [](std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
  };
  for (const auto& camera : out.cameras) {
    if (!fits_32_bits(camera.max_width))
      return sorvik::fail(detail::field_error("maxWidth", "invalid value: out of range"));
    if (!fits_32_bits(camera.max_height))
      return sorvik::fail(detail::field_error("maxHeight", "invalid value: out of range"));
  }
  return {};
}

template <sorvik::JsonRecord T>
Result<T> read_probe_output(const ProcessResult& run) {
  auto object = output_object(run, sorvik::json_detail::record_name<T>());
  if (!object) return std::unexpected(std::move(object).error());
  auto record = sorvik::decode_record<T>(*object);
  if (!record) return record;
  SORVIK_TRY_STATUS(check_read_ranges(*record));
  return record;
}

// Runs one probe mode; a start, collection or time-limit failure gives `run_failed`.
Result<ProcessResult> run_probe(const fs::path& helper, const char* mode,
                                const std::string& run_failed) {
  const std::chrono::milliseconds limit(probe_limit_ms.load());
  auto run = run_helper(helper, {mode}, std::nullopt, limit);
  if (!run) return sorvik::fail(failure(run.error().root_message(), run_failed));
  if (run->wait_error) return sorvik::fail(failure(run->wait_error->message(), run_failed));
  if (run->timed_out) return sorvik::fail(failure(timed_out_cause(limit), run_failed));
  return run;
}

}  // namespace

AppleCapabilities capabilities_fallback() {
  AppleCapabilities caps;
  caps.available = false;
  caps.os_version = "macos";
  return caps;
}

AppleVisionResult AppleVisionResult::unavailable() {
  AppleVisionResult result;
  result.engine = "Apple Vision (unavailable on this OS)";
  result.error = "Apple Vision helper binary not built";
  return result;
}

OrderedJson apple_vision_result_to_json(const AppleVisionResult& result) {
  // Doubles keep a ".0" when whole and come out as null when not finite.
  OrderedJson out = OrderedJson::object();
  out["ok"] = result.ok;
  out["engine"] = result.engine;
  out["elapsedMs"] = result.elapsed_ms;
  out["imageWidth"] = result.image_width;
  out["imageHeight"] = result.image_height;
  out["textLines"] = result.text_lines;
  out["fullText"] = result.full_text;
  out["objects"] = result.objects;
  out["document"] = result.document ? OrderedJson(*result.document) : OrderedJson(nullptr);
  out["barcodes"] = result.barcodes;
  out["hands"] = sorvik_cv::scored_hands_to_json(result.hands);
  out["error"] = result.error ? OrderedJson(*result.error) : OrderedJson(nullptr);
  return out;
}

Result<AppleVisionResult> analyze_image_bytes(ImageBytes image, bool fast) {
  return analyze_image_bytes(image, fast, nullptr);
}

Result<AppleVisionResult> analyze_image_bytes(ImageBytes image, bool fast, const HandGrey& grey) {
  auto helper = resolve_helper_bin();
  if (!helper) return AppleVisionResult::unavailable();
  std::vector<std::string> args;
  if (fast) args.emplace_back("--fast");
  // One inference thread, as the daemons: a second one on a core that
  // another program holds would stall the whole analysis.
  args.insert(args.end(), {"--threads", "1"});
  const std::chrono::milliseconds limit(analysis_limit_ms.load());
  bool line_full = false;
  auto run = [&]() -> Result<ProcessResult> {
    // The line and the run wait for the helper: a pool's core goes elsewhere meanwhile.
    const sorvik::WaitingScope waiting;
    auto slot = analysis_line().enter();
    line_full = !slot;
    if (line_full) return sorvik::fail_busy(std::string(kOneShotBusyMessage));
    return run_helper(*helper, std::move(args),
                      std::string(reinterpret_cast<const char*>(image.data()), image.size()),
                      limit);
  }();  // the helper is done: scoring its hands waits for the decode budget, not the line
  if (line_full) return std::unexpected(std::move(run).error());
  if (!run)
    return sorvik::fail(
        failure(run.error().root_message(), "failed to spawn kavrano-apple-vision"));
  constexpr const char* kPipeFailed = "failed to pipe image bytes to apple-vision";
  if (run->wait_error)
    return sorvik::fail(failure(run->wait_error->message(), "failed waiting for apple-vision"));
  // Whatever the helper printed after refusing its input is not read.
  if (run->stdin_error) return sorvik::fail(failure(run->stdin_error->message(), kPipeFailed));
  if (run->timed_out)
    return sorvik::fail(failure(timed_out_cause(limit), "failed waiting for apple-vision"));
  if (!run->stdin_written_fully)
    return sorvik::fail(failure("the helper stopped taking its input", kPipeFailed));

  // The exit status is not examined: the output decides.
  auto raw = read_analysis_output(*run);
  if (!raw)
    return sorvik::fail(
        failure(raw.error().chain(),
                "apple-vision returned invalid JSON (stderr: " + stderr_text(*run) + ")"));
  AppleVisionResult result = std::move(raw->result);
  // The analysis has run: its hands may wait a picture's time for room.
  auto hands =
      !grey ? score_raw_hands_with_cv(raw->raw_hands, image, sorvik_image::kPictureDecodeWait)
      : raw->raw_hands.empty() ? Result<std::vector<sorvik_cv::ScoredHandTouch>>{}
                               : score_raw_hands_with_cv(raw->raw_hands, grey());
  if (!hands) return std::unexpected(std::move(hands).error());
  result.hands = std::move(*hands);
  return result;
}

bool is_one_shot_busy(const sorvik::Error& error) {
  return error.busy() && error.root_message() == kOneShotBusyMessage;
}

std::chrono::milliseconds one_shot_time_bound() {
  // A 40-megapixel decode takes well under this on a loaded machine.
  constexpr std::chrono::milliseconds kDecodeTime{10'000};
  return analysis_line().wait() + std::chrono::milliseconds(analysis_limit_ms.load()) +
         sorvik_image::kPictureDecodeWait + kDecodeTime;
}

bool one_shot_line_full() {
  return analysis_line().full();
}

Result<AppleCapabilities> probe_capabilities() {
  auto helper = resolve_helper_bin();
  if (!helper) return capabilities_fallback();
  auto run =
      run_probe(*helper, "--capabilities", "failed to run kavrano-apple-vision --capabilities");
  if (!run) return std::unexpected(std::move(run).error());
  // The exit status is not examined: the output decides.
  auto caps = read_probe_output<AppleCapabilities>(*run);
  if (!caps)
    return sorvik::fail(failure(caps.error().chain(),
                                "invalid JSON from apple-vision helper: " + stderr_text(*run)));
  return caps;
}

Result<std::vector<NativeCameraHardwareInfo>> probe_native_cameras() {
  auto helper = resolve_helper_bin();
  if (!helper) return std::vector<NativeCameraHardwareInfo>{};
  auto run = run_probe(*helper, "--cameras", "failed to run kavrano-apple-vision --cameras");
  if (!run) return std::unexpected(std::move(run).error());
  if (!run->succeeded())
    return sorvik::fail("kavrano-apple-vision --cameras exited with " +
                        sorvik::exit_status_text(*run) + ": " + stderr_text(*run));
  auto cameras = read_probe_output<kavrano_vision::CamerasOutput>(*run);
  if (!cameras)
    return sorvik::fail(failure(cameras.error().chain(),
                                "invalid JSON from apple-vision --cameras: " + stderr_text(*run)));
  if (!cameras->ok) return sorvik::fail("apple-vision --cameras returned ok=false");
  return std::move(cameras->cameras);
}

void set_one_shot_time_limits_for_test(std::chrono::milliseconds analysis,
                                       std::chrono::milliseconds probe) {
  analysis_limit_ms.store(analysis.count());
  probe_limit_ms.store(probe.count());
}

void set_one_shot_line_for_test(std::optional<OneShotLineLimits> limits) {
  analysis_line().set_limits(limits.value_or(default_line_limits()));
}

OneShotLineCounts one_shot_line_counts_for_test() {
  return analysis_line().counts();
}

}  // namespace sorvik_apple_vision
