#pragma once
// The local side of the HITL cloud upload: whether a flush may talk to the
// Derad Oro now, what one flush keeps while it runs, the upload items and the
// batch body, the ingest receipt, and the outbox summary of one sample.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hitl_flywheel/hitl_records.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

class OfflineSyncHub;
struct OfflineSyncConfig;

inline constexpr const char* kHitlIngestPath = "/api/v1/beta/hitl/samples/ingest";
inline constexpr std::size_t kHitlUploadBatchMax = 4;
inline constexpr std::size_t kHitlUploadFrameMaxBytes = 4'194'304;

enum class HitlSyncFlushPolicyDecision {
  proceed,
  auto_sync_paused,
  offline_simulated,
  cloud_disabled
};

// Only an explicit request (force) overrides a paused auto-sync.
HitlSyncFlushPolicyDecision evaluate_hitl_sync_flush_policy(const OfflineSyncConfig& config,
                                                            bool force);
// "auto_sync_paused", "offline_simulated", "cloud_disabled"; empty for proceed.
std::string_view hitl_flush_reason_code(HitlSyncFlushPolicyDecision decision);

struct HitlDispatchRefusal {
  std::string reason_code;
  std::string message;
};
// Runs right before each outbound step; a refusal stops the dispatch.
using HitlDispatchCheck = std::function<std::optional<HitlDispatchRefusal>()>;

// Reads the settings anew on every call.
std::optional<HitlDispatchRefusal> hitl_flush_dispatch_check(const OfflineSyncHub& hub, bool force);

struct HitlCloudFlushSummary {
  std::optional<std::string> last_error;
  std::uint64_t uploaded = 0;
  std::uint64_t rejected = 0;
  std::uint64_t poison_rejected = 0;
  std::uint64_t retryable = 0;
  bool had_error = false;
  std::optional<HitlSyncFlushPolicyDecision> stop_reason;
};

struct HitlCloudSampleUploadItem {
  std::string sample_id;
  std::string session_id;
  std::string pack_id;
  std::string scenario_id;
  std::uint64_t captured_at_ms = 0;
  std::string app_version;
  std::optional<bool> expected_touch;
  std::optional<double> target_height_mm;
  bool predicted_touch = false;
  std::optional<double> predicted_height_mm;
  bool overall_passed = false;
  bool incomplete_capture = false;
  std::string cam1_sha256;
  std::uint32_t cam1_width = 0;
  std::uint32_t cam1_height = 0;
  std::string cam1_jpeg_base64;
  std::optional<std::string> cam2_sha256;
  std::optional<std::uint32_t> cam2_width;
  std::optional<std::uint32_t> cam2_height;
  std::optional<std::string> cam2_jpeg_base64;
  Json sample_meta;
};

// All 21 keys, absent values null.
Json hitl_upload_item_to_json(const HitlCloudSampleUploadItem& item);
// groundTruth, prediction, errors, clientContext (scrubbed) and the first
// four Cam 1 hands summarised.
Json hitl_sample_meta_json(const HitlSampleRecord& sample);
Json hitl_hand_summary_json(const sorvik_cv::ScoredHandTouch& hand);
// The request body of one batch; its keys and every item's come out sorted.
Json hitl_cloud_batch_body(std::span<const HitlCloudSampleUploadItem> items,
                           std::string_view install_id, std::uint64_t sent_at_ms);

struct HitlCloudIngestReceipt {
  std::vector<std::string> accepted_sample_ids;
  std::vector<std::string> rejected_sample_ids;
  std::vector<std::string> retryable_sample_ids;
  std::vector<std::string> unaccounted_sample_ids;
  std::string reject_reason;
};

// Trimmed, checked, each id once; strings or objects with `sampleId`/`id`.
std::vector<std::string> extract_sample_ids_from_json_array(const Json* value);
// Pure; the lists only ever hold ids that were sent.
HitlCloudIngestReceipt parse_hitl_cloud_ingest_receipt(const Json& reply,
                                                       std::span<const std::string> sent_ids);

// The outbox line and payload of one captured sample.
std::pair<std::string, Json> build_guided_sample_offline_summary(const HitlSampleRecord& sample,
                                                                 std::string_view pack_id);

// Ids trimmed and checked, first occurrence kept.
std::vector<std::string> normalized_sample_ids(std::span<const std::string> ids);

}  // namespace sorvik::lab
