/*
 * Takes one guided capture from request to stored sample. capture_sample decodes the frames,
 * settles the ground truth and obtains the hands without the hub's lock, then holds the lock while
 * it evaluates, writes the frames, appends to the session and updates the upload queue and the
 * learning state. Failures up to the session write make the capture fail; from then on the sample
 * counts as stored, and a queue problem is only reported in the outcome. The remaining functions
 * prepare the truth and turn the outcome into JSON.
 */
#include "hitl_flywheel/hitl_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "hitl_flywheel/hitl_catalog.hpp"
#include "hitl_flywheel/hitl_evaluation.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "sorvik_common/files.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

// The scenario's truth with the page's corrections; a correction that is
// not finite leaves the scenario's value.
HitlGroundTruth ground_truth_of(const HitlScenarioSpec& planned,
                                const std::optional<HitlGroundTruthOverride>& patch) {
  // Starts from the plan and overwrites only what the page sent, so an absent correction can never
  // clear a planned value.
  HitlGroundTruth truth{.expected_touch = planned.expected_touch,
                        .target_height_mm = planned.target_height_mm,
                        .height_tolerance_mm = planned.height_tolerance_mm,
                        .expected_pointing = planned.expected_pointing,
                        .expected_finger_count = planned.expected_finger_count,
                        .expected_tool = planned.expected_tool,
                        .note = std::nullopt};
  if (!patch) return truth;
  // Finiteness is checked first because clamp would pass a NaN through. A height of 250 becomes
  // 200, and a tolerance of 0 becomes 1, so the tolerance never drops to nothing.
  if (patch->target_height_mm && std::isfinite(*patch->target_height_mm))
    truth.target_height_mm =
        round_half_away_or_zero(std::clamp(*patch->target_height_mm, 0.0, 200.0), 2);
  if (patch->height_tolerance_mm && std::isfinite(*patch->height_tolerance_mm))
    truth.height_tolerance_mm =
        round_half_away_or_zero(std::clamp(*patch->height_tolerance_mm, 1.0, 60.0), 2);
  if (patch->expected_touch) truth.expected_touch = patch->expected_touch;
  if (patch->expected_pointing) truth.expected_pointing = patch->expected_pointing;
  if (patch->expected_finger_count) truth.expected_finger_count = patch->expected_finger_count;
  if (patch->expected_tool) {
    // Text that is empty after sanitising counts as no correction, so the planned tool stays.
    std::string tool = sanitize_text_strict(*patch->expected_tool, 48);
    if (!tool.empty()) truth.expected_tool = std::move(tool);
  }
  if (patch->note) {
    std::string note = sanitize_text_strict(*patch->note, 280);
    if (!note.empty()) truth.note = std::move(note);
  }
  return truth;
}

// A view and not a copy: the vector must outlive it and stay unchanged while it is in use.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// JSON has no NaN or infinity, so both are sent as null, just like an absent value.
Json number_or_null(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? Json(*value) : Json(nullptr);
}

}  // namespace

Json hitl_capture_outcome_to_json(const HitlCaptureOutcome& outcome) {
  // Keys are assigned in alphabetical order; a new one belongs in its sorted place.
  Json out = Json::object();
  out["activeLearning"] = outcome.active_learning;
  out["calibratedVerticalPxPerMm"] = number_or_null(outcome.calibrated_vertical_px_per_mm);
  out["calibrationActionPerformed"] = outcome.calibration_action_performed
                                          ? Json(*outcome.calibration_action_performed)
                                          : Json(nullptr);
  out["cam1PreviewDataUrl"] = outcome.cam1_preview_data_url;
  out["cam1TipMm"] = outcome.cam1_tip_mm ? Json(*outcome.cam1_tip_mm) : Json(nullptr);
  out["cam2PreviewDataUrl"] =
      outcome.cam2_preview_data_url ? Json(*outcome.cam2_preview_data_url) : Json(nullptr);
  out["ok"] = outcome.ok;
  out["queuePersistError"] =
      outcome.queue_persist_error ? Json(*outcome.queue_persist_error) : Json(nullptr);
  out["sample"] = hitl_sample_to_json(outcome.sample);
  out["sessionId"] = outcome.session_id;
  out["sessionSummary"] = outcome.session_summary;
  return out;
}

// The steps run from cheap checks to costly ones, and nothing is stored until all the input has
// been accepted. The fallback frame is used only if the request brings no second frame of its own.
Result<HitlCaptureOutcome> HitlFlywheelHub::capture_sample(
    HitlCaptureSampleRequest request, std::optional<std::vector<std::uint8_t>> fallback_cam2,
    std::string_view build_version) {
  // 1 to 8 run before the lock: ids, frames, truth, hands.
  if (!is_safe_id(request.session_id)) return fail("Invalid sessionId.");
  const auto planned = scenario_by_id(trim(request.scenario_id));
  if (!planned) return fail(fmt::format("Unknown scenarioId '{}'.", request.scenario_id));

  auto cam1_bytes = decode_jpeg_base64_input("cam1JpegBase64", request.cam1_jpeg_base64);
  if (!cam1_bytes) return fail(std::move(cam1_bytes.error()));
  auto cam1 = validate_and_normalize_jpeg_bytes(*cam1_bytes, "cam1JpegBase64");
  if (!cam1) return fail(std::move(cam1.error()));
  // From here on the normalised JPEG in cam1 is what gets tracked, evaluated, stored and
  // previewed, so the decoded input can go.
  cam1_bytes->clear();

  std::optional<NormalizedJpeg> cam2;
  const std::string_view cam2_text =
      request.cam2_jpeg_base64 ? trim(*request.cam2_jpeg_base64) : std::string_view();
  // Blank text counts as no frame and lets the fallback in. A frame that was sent but cannot be
  // decoded fails the capture; replacing it with the fallback would hide the error and store a
  // different picture.
  if (!cam2_text.empty()) {
    auto bytes = decode_jpeg_base64_input("cam2JpegBase64", cam2_text);
    if (!bytes) return fail(std::move(bytes.error()));
    auto frame = validate_and_normalize_jpeg_bytes(*bytes, "cam2JpegBase64");
    if (!frame) return fail(std::move(frame.error()));
    cam2 = std::move(*frame);
  } else if (fallback_cam2 && !fallback_cam2->empty()) {
    auto frame = validate_and_normalize_jpeg_bytes(*fallback_cam2, "fallbackCam2Jpeg");
    if (!frame) return fail(std::move(frame.error()));
    cam2 = std::move(*frame);
  }

  const HitlClientContext context = request.client_context.value_or(HitlClientContext{});
  // One flag covers both cameras: a hint for either of them marks the whole sample as synthetic.
  const bool synthetic_hands = context.cam1_hands_hint || context.cam2_hands_hint;
  const HitlGroundTruth truth = ground_truth_of(*planned, request.ground_truth_override);
  // An explicit choice in the request wins, also an explicit false. Without one, calibration
  // applies exactly when the scenario has an action.
  const bool apply_calibration =
      request.apply_calibration.value_or(planned->calibration_action.has_value());
  const std::uint64_t now = now_ms();
  const std::string build = sanitize_text_strict(build_version, 48);
  // Hand tracking is a helper round trip: never under the hub's lock. A
  // frame whose hands found no answer is stored and counted nowhere.
  StoredHands hands;
  auto cam1_hands = frame_hands(context.cam1_hands_hint, cam1->jpeg_bytes, track_hands_);
  if (!cam1_hands) return fail(std::move(cam1_hands).error());
  hands.cam1 = std::move(*cam1_hands);
  // Without a second frame hands.cam2 keeps its default value.
  if (cam2) {
    auto cam2_hands = frame_hands(context.cam2_hands_hint, cam2->jpeg_bytes, track_hands_);
    if (!cam2_hands) return fail(std::move(cam2_hands).error());
    hands.cam2 = std::move(*cam2_hands);
  }

  // 9 onwards under the lock.
  auto held = lock();
  // The session is looked up only now because the list may change while the hands are being
  // tracked without the lock. An iterator or reference taken earlier could dangle; this one is
  // used only while the lock is held.
  auto session_it =
      std::find_if(inner_.sessions.begin(), inner_.sessions.end(),
                   [&](const HitlSessionRecord& s) { return s.session_id == request.session_id; });
  if (session_it == inner_.sessions.end())
    return fail(fmt::format("Session '{}' not found.", request.session_id));
  HitlSessionRecord& session = *session_it;
  // Tested under the same lock as the push_back below, so two captures at once cannot both take
  // the last place.
  if (session.samples.size() >= kMaxHitlSamplesPerSession)
    return fail(fmt::format("Session '{}' reached max {} samples.", request.session_id,
                            kMaxHitlSamplesPerSession));

  // Keeps timestamps rising within a session even if the clock stands still or steps back. After a
  // sample at 5000, a clock reading of 4990 gives 5001. The first sample gets at least 1.
  const std::uint64_t ts =
      session.samples.empty()
          ? std::max<std::uint64_t>(now, 1)
          : std::max(now, saturating_add(session.samples.back().ts_ms, std::uint64_t{1}));
  const std::string sample_id = inner_.next_id("smp", ts);

  // The trackers belong to the session and pass from one capture to the next; the carried side
  // state is cleared before this frame pair is evaluated.
  SessionCvTrackers& trackers = inner_.session_cv_trackers[session.session_id];
  trackers.clear_carried_side_state();
  std::optional<std::string_view> action;
  if (planned->calibration_action) action = *planned->calibration_action;
  // A null pointer stands for the missing second frame. The evaluation gets both the planned
  // action and the decision to apply it, and reports separately what it really performed.
  DualFrameEvalResult eval =
      evaluate_dual_frame_sample(*cam1, cam2 ? &*cam2 : nullptr, hands, context, action,
                                 apply_calibration, session.max_touch_height_mm, trackers);
  // An empty optional compares unequal to the text, so no performed action simply gives false.
  const bool zero_performed = eval.calibration_action_performed == "zero_0mm";
  HitlErrorMetrics errors = compute_error_metrics(truth, eval.prediction, planned->requires_cam2,
                                                  cam2.has_value(), zero_performed);

  // 16 to 18: the frames.
  const fs::path frames_dir = sessions_dir_ / session.session_id / "frames";
  // The frames are written before the session record that names them, so a session file on disk
  // does not point at pictures that were never written.
  if (auto made = ensure_dir_0700(frames_dir); !made)
    return fail("ensure frames dir: " + made.error().chain());
  std::vector<fs::path> written_frames;
  const std::string cam1_name = sample_id + "_cam1.jpg";
  if (auto written = write_atomic_secret_0600(frames_dir / cam1_name, as_text(cam1->jpeg_bytes));
      !written)
    return fail(std::move(written.error()));
  // Collected so that a failed session write further down can delete exactly the files of this
  // capture.
  written_frames.push_back(frames_dir / cam1_name);

  HitlSampleRecord sample;
  sample.sample_id = sample_id;
  sample.session_id = request.session_id;
  sample.scenario_id = planned->scenario_id;
  sample.ts_ms = ts;
  sample.build_version = build;
  sample.cam1_rel_path = session_frame_rel_path(session.session_id, cam1_name);
  sample.cam1_sha256 = cam1->sha256;
  sample.cam1_width = cam1->width;
  sample.cam1_height = cam1->height;
  std::optional<std::string> cam2_preview;
  if (cam2) {
    // Both names share the sample id and differ only in the suffix, which keeps a pair together.
    const std::string cam2_name = sample_id + "_cam2.jpg";
    if (auto written = write_atomic_secret_0600(frames_dir / cam2_name, as_text(cam2->jpeg_bytes));
        !written)
      return fail(std::move(written.error()));
    written_frames.push_back(frames_dir / cam2_name);
    sample.cam2_rel_path = session_frame_rel_path(session.session_id, cam2_name);
    sample.cam2_sha256 = cam2->sha256;
    sample.cam2_width = cam2->width;
    sample.cam2_height = cam2->height;
    cam2_preview = jpeg_to_data_url(cam2->jpeg_bytes);
  }

  // 19 and 20.
  std::optional<std::string> canonical_sheet;
  // A page tag that was recognised and belongs to a known sheet outranks the sheet id sent by the
  // page, in the stored context here and in the session below.
  if (eval.prediction.page_tag_id)
    if (auto meta = canonical_sheet_meta_for_page_tag(*eval.prediction.page_tag_id))
      canonical_sheet = std::string(meta->sheet_id);
  HitlClientContext stored_context = context.sanitized_for_storage();
  // Set after sanitising, so the id derived from the tag is stored exactly as the catalogue gives
  // it.
  if (canonical_sheet) stored_context.sheet_id = canonical_sheet;

  // 21.
  if (eval.calibration_action_performed)
    sample.calibration_action = eval.calibration_action_performed;
  else if (apply_calibration && planned->calibration_action)
    sample.calibration_action = planned->calibration_action;
  sample.cam1_tip_mm = eval.cam1_tip_mm;
  sample.client_context = std::move(stored_context);
  sample.has_cached_hands = true;
  sample.hands_from_synthetic_hint = synthetic_hands;
  // The hands are moved out of eval, so nothing below may read them from there. The prediction is
  // copied.
  sample.cached_cam1_hands = std::move(eval.cam1_hands);
  sample.cached_cam2_hands = std::move(eval.cam2_hands);
  sample.ground_truth = truth;
  sample.prediction = eval.prediction;
  sample.errors = errors;

  // 22 and 23. A session file that cannot be written takes the whole
  // sample back, so a retry stores it once.
  const auto before_updated = session.updated_at_ms;
  const auto before_cam1 = session.cam1_label;
  const auto before_cam2 = session.cam2_label;
  const auto before_sheet = session.sheet_id;
  session.updated_at_ms = ts;
  // The first label known for a camera stays for the session, and later captures do not rename it.
  if (!session.cam1_label) session.cam1_label = sample.client_context.cam1_label;
  if (!session.cam2_label) session.cam2_label = sample.client_context.cam2_label;
  // A sheet known from the tag replaces the session's id each time, while an id from the page only
  // fills a missing or blank one.
  if (canonical_sheet)
    session.sheet_id = canonical_sheet;
  else if ((!session.sheet_id || trim(*session.sheet_id).empty()) && sample.client_context.sheet_id)
    session.sheet_id = sample.client_context.sheet_id;
  // A copy goes into the session, because sample is still needed for the learning state and the
  // outcome. It has to be added before persist_session, which writes the session as it stands in
  // memory.
  session.samples.push_back(sample);
  if (auto persisted = persist_session(session); !persisted) {
    session.samples.pop_back();
    session.updated_at_ms = before_updated;
    session.cam1_label = before_cam1;
    session.cam2_label = before_cam2;
    session.sheet_id = before_sheet;
    for (const fs::path& frame : written_frames) {
      std::error_code ec;
      // The error_code overload does not throw for filesystem errors, so a file that cannot be
      // deleted does not replace the error that is returned.
      fs::remove(frame, ec);
    }
    return fail(std::move(persisted.error()));
  }

  HitlCaptureOutcome outcome;
  outcome.session_id = request.session_id;

  // 24. The upload queue.
  PersistedCloudUploadQueue candidate = inner_.cloud_queue.clone();
  const std::uint64_t dropped_before = candidate.dropped_pending_count;
  // A degraded queue store is written again even if this id changed nothing, which gives each
  // capture a chance to repair it.
  if (candidate.enqueue_sample_id(sample_id) || inner_.queue_storage_degraded) {
    if (auto committed = commit_cloud_upload_queue(std::move(candidate)); !committed) {
      // Not a failure of the capture: the sample is already in the session file, and returning an
      // error would invite a retry that stores it twice.
      outcome.queue_persist_error = committed.error().chain();
    } else if (inner_.cloud_queue.dropped_pending_count > dropped_before &&
               !inner_.unreadable_samples.empty()) {
      const auto& pending = inner_.cloud_queue.pending_sample_ids;
      // Runs only if this commit pushed older ids out of the queue. Entries for ids that are no
      // longer pending would otherwise stay in the list with nothing left to upload.
      std::erase_if(inner_.unreadable_samples, [&](const auto& entry) {
        return std::find(pending.begin(), pending.end(), entry.first) == pending.end();
      });
    }
  }

  // 25 and 26.
  inner_.active_learning.record_sample(sample.scenario_id, sample.errors, ts,
                                       sample.prediction.uncertainty_score);
  (void)persist_active_learning();
  // Taken after record_sample, so the page sees the state with this capture counted.
  outcome.active_learning = snapshot_locked(now_ms());
  outcome.session_summary = session_summary_json(session);
  outcome.calibration_action_performed = std::move(eval.calibration_action_performed);
  outcome.cam1_tip_mm = eval.cam1_tip_mm;
  outcome.calibrated_vertical_px_per_mm = eval.calibrated_vertical_px_per_mm;
  outcome.cam1_preview_data_url = jpeg_to_data_url(cam1->jpeg_bytes);
  outcome.cam2_preview_data_url = std::move(cam2_preview);
  outcome.sample = std::move(sample);
  return outcome;
}

}  // namespace sorvik::lab
