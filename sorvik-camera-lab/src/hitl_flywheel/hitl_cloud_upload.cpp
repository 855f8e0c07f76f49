#include "hitl_flywheel/hitl_cloud_upload.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "build_info.hpp"
#include "hitl_flywheel/hitl_files.hpp"
#include "hitl_flywheel/hitl_scrub.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr const char* kDefaultRejectReason = "Davod Ized Odi rejected HITL sample";
constexpr std::size_t kHandSummaryMax = 4;
constexpr std::size_t kFingerSummaryMax = 5;

Json finite_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json finite_or_null(const std::optional<double>& value) {
  return value ? finite_or_null(*value) : Json(nullptr);
}

Json point_json(const sorvik_cv::Point2Norm& p) {
  return Json{{"x", finite_or_null(p.x)}, {"y", finite_or_null(p.y)}};
}

Json point_json(const std::optional<sorvik_cv::Point2Norm>& p) {
  return p ? point_json(*p) : Json(nullptr);
}

std::string finger_name(std::string_view name) {
  std::string lowered(trim(name));
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* known : {"thumb", "index", "middle", "ring", "little"})
    if (lowered == known) return lowered;
  return "finger";
}

// A stored record in its object form, scrubbed; an unconvertible one is {}.
template <typename R>
Json scrubbed_record(const R& record) {
  try {
    Json value = record;
    return sanitize_json_value_depth(std::move(value), 0);
  } catch (const std::exception&) {
    return Json::object();
  }
}

template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

HitlSyncFlushPolicyDecision evaluate_hitl_sync_flush_policy(const OfflineSyncConfig& config,
                                                            bool force) {
  if (!config.auto_sync_enabled && !force) return HitlSyncFlushPolicyDecision::auto_sync_paused;
  if (config.simulate_offline) return HitlSyncFlushPolicyDecision::offline_simulated;
  if (!config.sync_to_cloud_hub) return HitlSyncFlushPolicyDecision::cloud_disabled;
  return HitlSyncFlushPolicyDecision::proceed;
}

std::string_view hitl_flush_reason_code(HitlSyncFlushPolicyDecision decision) {
  switch (decision) {
    case HitlSyncFlushPolicyDecision::auto_sync_paused:
      return "auto_sync_paused";
    case HitlSyncFlushPolicyDecision::offline_simulated:
      return "offline_simulated";
    case HitlSyncFlushPolicyDecision::cloud_disabled:
      return "cloud_disabled";
    case HitlSyncFlushPolicyDecision::proceed:
      break;
  }
  return {};
}

std::optional<HitlDispatchRefusal> hitl_flush_dispatch_check(const OfflineSyncHub& hub,
                                                             bool force) {
  const HitlSyncFlushPolicyDecision decision = evaluate_hitl_sync_flush_policy(hub.config(), force);
  const char* message = nullptr;
  switch (decision) {
    case HitlSyncFlushPolicyDecision::proceed:
      return std::nullopt;
    case HitlSyncFlushPolicyDecision::auto_sync_paused:
      message = "Auto-Sync paused before outbound dispatch.";
      break;
    case HitlSyncFlushPolicyDecision::offline_simulated:
      message = "Simulated offline mode enabled before outbound dispatch.";
      break;
    case HitlSyncFlushPolicyDecision::cloud_disabled:
      message = "Derad Oro sync disabled before outbound dispatch.";
      break;
  }
  return HitlDispatchRefusal{std::string(hitl_flush_reason_code(decision)), message};
}

Json hitl_upload_item_to_json(const HitlCloudSampleUploadItem& item) {
  return Json{{"sampleId", item.sample_id},
              {"sessionId", item.session_id},
              {"packId", item.pack_id},
              {"scenarioId", item.scenario_id},
              {"capturedAtMs", item.captured_at_ms},
              {"appVersion", item.app_version},
              {"expectedTouch", optional_json(item.expected_touch)},
              {"targetHeightMm", finite_or_null(item.target_height_mm)},
              {"predictedTouch", item.predicted_touch},
              {"predictedHeightMm", finite_or_null(item.predicted_height_mm)},
              {"overallPassed", item.overall_passed},
              {"incompleteCapture", item.incomplete_capture},
              {"cam1Sha256", item.cam1_sha256},
              {"cam1Width", item.cam1_width},
              {"cam1Height", item.cam1_height},
              {"cam1JpegBase64", item.cam1_jpeg_base64},
              {"cam2Sha256", optional_json(item.cam2_sha256)},
              {"cam2Width", optional_json(item.cam2_width)},
              {"cam2Height", optional_json(item.cam2_height)},
              {"cam2JpegBase64", optional_json(item.cam2_jpeg_base64)},
              {"sampleMeta", item.sample_meta}};
}

Json hitl_hand_summary_json(const sorvik_cv::ScoredHandTouch& hand) {
  Json fingers = Json::array();
  for (std::size_t i = 0; i < hand.fingers.size() && i < kFingerSummaryMax; ++i) {
    const sorvik_cv::FingerTouchScore& f = hand.fingers[i];
    fingers.push_back(Json{{"finger", finger_name(f.name)},
                           {"tip", point_json(f.tip)},
                           {"extended", f.extended},
                           {"straightness", finite_or_null(f.straightness)},
                           {"reachRatio", finite_or_null(f.reach_ratio)},
                           {"score", finite_or_null(f.score)},
                           {"confidence", finite_or_null(f.confidence)}});
  }
  Json active_finger(nullptr);
  if (hand.active_finger) {
    std::string scrubbed = sanitize_text_strict(*hand.active_finger, 24);
    if (!scrubbed.empty()) active_finger = std::move(scrubbed);
  }
  return Json{{"chirality", sanitize_text_strict(hand.chirality, 16)},
              {"indexTip", point_json(hand.index_tip)},
              {"activeTip", point_json(hand.active_tip)},
              {"activeFinger", std::move(active_finger)},
              {"isPointing", hand.is_pointing},
              {"poseState", sanitize_text_strict(hand.pose_state, 48)},
              {"extendedCount", hand.extended_count},
              {"thumbTip", point_json(hand.thumb_tip)},
              {"wrist", point_json(hand.wrist)},
              {"pinchDist", finite_or_null(hand.pinch_dist)},
              {"confidence", finite_or_null(hand.confidence)},
              {"fingers", std::move(fingers)}};
}

Json hitl_sample_meta_json(const HitlSampleRecord& sample) {
  Json hands = Json::array();
  for (std::size_t i = 0; i < sample.cached_cam1_hands.size() && i < kHandSummaryMax; ++i)
    hands.push_back(hitl_hand_summary_json(sample.cached_cam1_hands[i]));
  Json context = Json::object();
  try {
    context = sanitize_json_value_depth(hitl_client_context_to_json(sample.client_context), 0);
  } catch (const std::exception&) {
  }
  return Json{{"groundTruth", scrubbed_record(sample.ground_truth)},
              {"prediction", scrubbed_record(sample.prediction)},
              {"errors", scrubbed_record(sample.errors)},
              {"clientContext", std::move(context)},
              {"cachedCam1Hands", std::move(hands)}};
}

Json hitl_cloud_batch_body(std::span<const HitlCloudSampleUploadItem> items,
                           std::string_view install_id, std::uint64_t sent_at_ms) {
  Json samples = Json::array();
  for (const HitlCloudSampleUploadItem& item : items)
    samples.push_back(hitl_upload_item_to_json(item));
  return Json{{"appVersion", kBuildVersion},
              {"installId", install_id},
              {"privacyMode", "zero_pii"},
              {"samples", std::move(samples)},
              {"sentAtMs", sent_at_ms}};
}

std::vector<std::string> normalized_sample_ids(std::span<const std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : ids) {
    std::string id(trim(raw));
    if (!is_safe_id(id) || !seen.insert(id).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::vector<std::string> extract_sample_ids_from_json_array(const Json* value) {
  std::vector<std::string> texts;
  if (value == nullptr || !value->is_array()) return texts;
  for (const Json& element : *value) {
    if (element.is_string()) {
      texts.push_back(element.get<std::string>());
    } else if (element.is_object()) {
      if (auto id = json_string(element, "sampleId"))
        texts.push_back(std::move(*id));
      else if (auto alt = json_string(element, "id"))
        texts.push_back(std::move(*alt));
    }
  }
  return normalized_sample_ids(texts);
}

HitlCloudIngestReceipt parse_hitl_cloud_ingest_receipt(const Json& reply,
                                                       std::span<const std::string> sent_ids) {
  const std::vector<std::string> sent = normalized_sample_ids(sent_ids);
  const std::unordered_set<std::string> sent_set(sent.begin(), sent.end());
  HitlCloudIngestReceipt receipt;
  const bool is_object = reply.is_object();
  if (is_object) {
    receipt.accepted_sample_ids =
        extract_sample_ids_from_json_array(json_member(reply, "acceptedSampleIds"));
    receipt.rejected_sample_ids =
        extract_sample_ids_from_json_array(json_member(reply, "rejectedSampleIds"));
    receipt.retryable_sample_ids =
        extract_sample_ids_from_json_array(json_member(reply, "retryableSampleIds"));
  }
  // Always by the sent set, even an empty one: the reply may name only ids
  // of this batch.
  auto keep_sent = [&](std::vector<std::string>& list) {
    std::erase_if(list, [&](const std::string& id) { return !sent_set.contains(id); });
  };
  keep_sent(receipt.accepted_sample_ids);
  keep_sent(receipt.rejected_sample_ids);
  keep_sent(receipt.retryable_sample_ids);
  std::erase_if(receipt.retryable_sample_ids,
                [&](const std::string& id) { return contains(receipt.accepted_sample_ids, id); });
  std::erase_if(receipt.rejected_sample_ids, [&](const std::string& id) {
    return contains(receipt.accepted_sample_ids, id) || contains(receipt.retryable_sample_ids, id);
  });

  if (is_object && json_member(reply, "acceptedSampleIds") == nullptr &&
      json_bool(reply, "ok") != false) {
    std::vector<std::string> rest;
    for (const std::string& id : sent)
      if (!contains(receipt.rejected_sample_ids, id) && !contains(receipt.retryable_sample_ids, id))
        rest.push_back(id);
    const Json* ingested = json_member(reply, "ingested");
    if (!rest.empty() && ingested != nullptr && ingested->is_number_integer() &&
        (ingested->is_number_unsigned() || ingested->get<std::int64_t>() >= 0) &&
        ingested->get<std::uint64_t>() == rest.size())
      receipt.accepted_sample_ids = std::move(rest);
  }
  for (const std::string& id : sent)
    if (!contains(receipt.accepted_sample_ids, id) && !contains(receipt.rejected_sample_ids, id) &&
        !contains(receipt.retryable_sample_ids, id))
      receipt.unaccounted_sample_ids.push_back(id);

  std::optional<std::string> reason;
  if (is_object) {
    reason = json_string(reply, "error");
    if (!reason) reason = json_string(reply, "message");
    if (!reason) {
      const Json* reasons = json_member(reply, "rejectedReasons");
      if (reasons != nullptr && reasons->is_object() && !reasons->empty() &&
          reasons->begin().value().is_string())
        reason = reasons->begin().value().get<std::string>();
    }
    if (!reason) {
      const Json* rejected = json_member(reply, "rejectedSampleIds");
      if (rejected != nullptr && rejected->is_array())
        for (const Json& element : *rejected)
          if (element.is_object())
            if (auto r = json_string(element, "reason")) {
              reason = std::move(r);
              break;
            }
    }
  }
  receipt.reject_reason = reason ? sanitize_text_strict(*reason, 240) : std::string();
  if (receipt.reject_reason.empty()) receipt.reject_reason = kDefaultRejectReason;
  return receipt;
}

std::pair<std::string, Json> build_guided_sample_offline_summary(const HitlSampleRecord& sample,
                                                                 std::string_view pack_id) {
  std::string pack = sanitize_text_strict(pack_id, 64);
  if (pack.empty()) pack = "unknown";
  const char* verdict = sample.errors.incomplete_capture ? "INCOMPLETE"
                        : sample.errors.overall_passed   ? "PASS"
                                                         : "FAIL";
  std::string summary = std::string("HITL Guided Sample [") + verdict + "]: " + sample.scenario_id +
                        " (pack=" + pack +
                        ", touch=" + (sample.prediction.predicted_touch ? "true" : "false") + ")";
  Json payload{{"sampleId", sample.sample_id},
               {"sessionId", sample.session_id},
               {"packId", pack},
               {"scenarioId", sample.scenario_id},
               {"capturedAtMs", sample.ts_ms},
               {"buildVersion", sample.build_version},
               {"cam1Sha256", sample.cam1_sha256},
               {"cam1Width", sample.cam1_width},
               {"cam1Height", sample.cam1_height},
               {"hasCam2", sample.cam2_sha256.has_value()},
               {"cam2Sha256", optional_json(sample.cam2_sha256)},
               {"expectedTouch", optional_json(sample.ground_truth.expected_touch)},
               {"targetHeightMm", finite_or_null(sample.ground_truth.target_height_mm)},
               {"predictedTouch", sample.prediction.predicted_touch},
               {"predictedHeightMm", finite_or_null(sample.prediction.predicted_height_mm)},
               {"predictedTool", sample.prediction.predicted_tool},
               {"sheetLocked", sample.prediction.sheet_locked},
               {"overallPassed", sample.errors.overall_passed},
               {"incompleteCapture", sample.errors.incomplete_capture},
               {"falseTouch", sample.errors.false_touch},
               {"missedTouch", sample.errors.missed_touch},
               {"failureReasons", sample.errors.failure_reasons}};
  return {std::move(summary), sanitize_json_value_depth(std::move(payload), 0)};
}

}  // namespace sorvik::lab
