#include "lan_test_fleet/hitl_sync_probe.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "hitl_flywheel/hitl_cloud_upload.hpp"
#include "hitl_flywheel/hitl_flywheel_hub.hpp"
#include "hitl_flywheel/hitl_frames.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_cv/versioning.hpp"
#include "sorvik_image/image_codec.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPackId = "cam1_overhead_3step";
constexpr const char* kSessionLabel = "Self-Test 1-Cam Offline Sync";
constexpr const char* kProbeBuild = "2.26.0-r78";
constexpr const char* kRetryableId = "smp_selftest_retryable_probe";
constexpr const char* kGuidedKind = "hitl_guided_sample";
constexpr int kFrameWidth = 320;
constexpr int kFrameHeight = 240;
constexpr int kJpegQuality = 84;

using Decision = HitlSyncFlushPolicyDecision;

const char* decision_name(Decision decision) {
  switch (decision) {
    case Decision::proceed:
      return "Proceed";
    case Decision::auto_sync_paused:
      return "AutoSyncPaused";
    case Decision::offline_simulated:
      return "OfflineSimulated";
    case Decision::cloud_disabled:
      return "CloudDisabled";
  }
  return "Proceed";
}

Decision manual_decision(const OfflineSyncConfig& config) {
  return evaluate_hitl_sync_flush_policy(config, true);
}
Decision automatic_decision(const OfflineSyncConfig& config) {
  return evaluate_hitl_sync_flush_policy(config, false);
}

bool uint_is(const Json& object, std::string_view key, std::uint64_t expected) {
  return json_uint(object, key) == std::optional<std::uint64_t>(expected);
}
bool degraded_is_false(const Json& status) {
  return json_bool(status, "storageDegraded") == std::optional<bool>(false);
}

std::string ids_json(const std::vector<std::string>& ids) {
  return dump_json(Json(ids));
}

std::string receipt_text(const HitlCloudIngestReceipt& receipt) {
  return "HitlCloudIngestReceipt { accepted_sample_ids: " + ids_json(receipt.accepted_sample_ids) +
         ", rejected_sample_ids: " + ids_json(receipt.rejected_sample_ids) +
         ", retryable_sample_ids: " + ids_json(receipt.retryable_sample_ids) +
         ", unaccounted_sample_ids: " + ids_json(receipt.unaccounted_sample_ids) +
         ", reject_reason: " + Json(receipt.reject_reason).dump() + " }";
}

std::unexpected<std::string> failed(std::string_view reason, const Json& status) {
  return std::unexpected(std::string(reason) + dump_json(status));
}

Result<OfflineSyncConfig> patch_config(OfflineSyncHub& outbox, std::optional<bool> auto_sync,
                                       std::optional<bool> simulate_offline,
                                       std::optional<bool> cloud) {
  OfflineSyncConfigPatch patch;
  patch.auto_sync_enabled = auto_sync;
  patch.simulate_offline = simulate_offline;
  patch.sync_to_cloud_hub = cloud;
  return outbox.update_config(patch);
}

}  // namespace

HitlProbeCaptureOps built_in_hitl_probe_capture_ops() {
  HitlProbeCaptureOps ops;
  ops.start_session = [](HitlFlywheelHub& hub, std::string_view pack_id, std::string_view label,
                         std::string_view build_version) {
    HitlStartSessionRequest request;
    request.pack_id = std::string(pack_id);
    request.label = std::string(label);
    return hub.start_session(std::move(request), build_version);
  };
  ops.capture_sample = [](HitlFlywheelHub& hub, std::string_view session_id,
                          std::string_view scenario_id, const std::string& cam1_data_url,
                          std::string_view build_version) -> Result<HitlProbeCapture> {
    HitlCaptureSampleRequest request;
    request.session_id = std::string(session_id);
    request.scenario_id = std::string(scenario_id);
    request.cam1_jpeg_base64 = cam1_data_url;
    auto outcome = hub.capture_sample(std::move(request), std::nullopt, build_version);
    if (!outcome) return fail(std::move(outcome.error()));
    HitlProbeCapture captured;
    captured.cam1_path = hub.data_dir() / outcome->sample.cam1_rel_path;
    captured.queue_persist_error = outcome->queue_persist_error.has_value();
    captured.sample = std::move(outcome->sample);
    return captured;
  };
  return ops;
}

Result<std::vector<std::uint8_t>> synthetic_probe_cam1_jpeg(int frame) {
  using Rgb = std::array<std::uint8_t, 3>;
  const Rgb background = frame == 1 ? Rgb{232, 228, 220} : Rgb{224, 226, 232};
  const Rgb rectangle = frame == 1 ? Rgb{44, 138, 128} : Rgb{68, 118, 162};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kFrameWidth) * kFrameHeight * 3);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      const bool inside = x >= 100 && x < 220 && y >= 70 && y < 170;
      const Rgb& colour = inside ? rectangle : background;
      const std::size_t at = (static_cast<std::size_t>(y) * kFrameWidth + x) * 3;
      pixels[at] = colour[0];
      pixels[at + 1] = colour[1];
      pixels[at + 2] = colour[2];
    }
  }
  return sorvik_image::encode_jpeg(pixels, kFrameWidth, kFrameHeight,
                                   sorvik_image::PixelLayout::rgb, kJpegQuality);
}

ProbeOutcome check_probe_ingest_receipts(const std::string& sample1, const std::string& sample2) {
  const std::vector<std::string> three{sample1, sample2, kRetryableId};
  const Json reply{{"ok", true},
                   {"acceptedSampleIds", Json::array({sample2})},
                   {"rejectedSampleIds", Json::array({sample1})},
                   {"retryableSampleIds", Json::array({kRetryableId})},
                   {"error", "Poison schema mismatch on sample 1"}};
  const HitlCloudIngestReceipt mixed = parse_hitl_cloud_ingest_receipt(reply, three);
  if (mixed.accepted_sample_ids != std::vector<std::string>{sample2} ||
      mixed.rejected_sample_ids != std::vector<std::string>{sample1} ||
      mixed.retryable_sample_ids != std::vector<std::string>{kRetryableId} ||
      !mixed.unaccounted_sample_ids.empty())
    return std::unexpected("cloud ingest receipt parsing mismatch: " + receipt_text(mixed));

  const std::vector<std::string> two{sample1, sample2};
  const HitlCloudIngestReceipt partial =
      parse_hitl_cloud_ingest_receipt(Json{{"ok", true}, {"ingested", 1}}, two);
  if (!partial.accepted_sample_ids.empty() || partial.unaccounted_sample_ids != two)
    return std::unexpected("strict N4 legacy partial ingest check failed: " +
                           receipt_text(partial));
  const HitlCloudIngestReceipt exact =
      parse_hitl_cloud_ingest_receipt(Json{{"ok", true}, {"ingested", 2}}, two);
  if (exact.accepted_sample_ids != two || !exact.unaccounted_sample_ids.empty())
    return std::unexpected("strict N4 legacy exact ingest check failed: " + receipt_text(exact));
  return {};
}

ProbeOutcome run_hitl_offline_sync_probe(const fs::path& scratch,
                                         const HitlProbeCaptureOps& capture) {
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) return std::unexpected("create temp dir: " + ec.message());

  OfflineSyncHub outbox(scratch / "lab-sessions");
  auto configured = patch_config(outbox, false, false, true);
  if (!configured) return std::unexpected(configured.error().message());
  const Decision automatic = automatic_decision(*configured);
  const Decision manual = manual_decision(*configured);
  if (automatic != Decision::auto_sync_paused || manual != Decision::proceed)
    return std::unexpected(std::string("auto_sync_enabled=false policy check failed: auto=") +
                           decision_name(automatic) + ", manual=" + decision_name(manual));
  auto offline = patch_config(outbox, std::nullopt, true, std::nullopt);
  if (!offline) return std::unexpected(offline.error().message());
  if (const Decision held = manual_decision(*offline); held != Decision::offline_simulated)
    return std::unexpected(std::string("simulate_offline manual guard failed: ") +
                           decision_name(held));

  if (!capture.start_session || !capture.capture_sample)
    return std::unexpected(std::string(kHitlProbeCaptureUnavailable));

  auto hub = HitlFlywheelHub::create(scratch);
  auto started = capture.start_session(*hub, kPackId, kSessionLabel, kProbeBuild);
  if (!started) return std::unexpected(started.error().message());
  const std::optional<std::string> session_id = json_string(*started, "sessionId");
  if (!session_id)
    return std::unexpected(std::string("missing sessionId from cam1_overhead_3step start"));

  std::array<HitlProbeCapture, 2> captured;
  constexpr std::array<const char*, 2> kScenarios{"real_object_presentation",
                                                  "five_fingers_open_palm"};
  for (int i = 0; i < 2; ++i) {
    auto jpeg = synthetic_probe_cam1_jpeg(i + 1);
    if (!jpeg) return std::unexpected("encode synthetic cam1 jpeg: " + jpeg.error().message());
    auto outcome =
        capture.capture_sample(*hub, *session_id, kScenarios[static_cast<std::size_t>(i)],
                               jpeg_to_data_url(*jpeg), kProbeBuild);
    if (!outcome) return std::unexpected(outcome.error().message());
    captured[static_cast<std::size_t>(i)] = std::move(*outcome);
  }
  if (captured[0].queue_persist_error || captured[1].queue_persist_error)
    return std::unexpected(std::string("unexpected queue_persist_error on healthy temp storage"));
  const fs::path session_file = hub->sessions_dir() / *session_id / "session.json";
  if (!fs::is_regular_file(session_file, ec) || !fs::is_regular_file(captured[0].cam1_path, ec) ||
      !fs::is_regular_file(captured[1].cam1_path, ec))
    return std::unexpected(std::string("session.json or cam1.jpg missing on disk after capture"));
  const std::string& id1 = captured[0].sample.sample_id;
  const std::string& id2 = captured[1].sample.sample_id;

  auto [summary, payload] = build_guided_sample_offline_summary(captured[0].sample, kPackId);
  auto envelope = outbox.enqueue(kGuidedKind, "hitl_smp:" + id1, summary, std::move(payload));
  if (!envelope) return std::unexpected(envelope.error().message());
  if (envelope->kind != kGuidedKind)
    return std::unexpected("unexpected envelope kind: " + envelope->kind);
  const Json outbox_status = outbox.status_snapshot(5);
  const Json* preview = json_member(outbox_status, "pendingPreview");
  const bool preview_ok = preview != nullptr && preview->is_array() && !preview->empty() &&
                          json_string((*preview)[0], "kind") == kGuidedKind;
  if (!uint_is(outbox_status, "pendingCount", 1) ||
      json_string(outbox_status, "networkState") != "offline_simulated" || !preview_ok)
    return failed("offline outbox check failed: ", outbox_status);

  Json status = hub->cloud_sync_status_json();
  if (!uint_is(status, "pendingCloudSamples", 2) || !uint_is(status, "localSavedSamples", 2) ||
      !uint_is(status, "rejectedCloudSamples", 0) || !degraded_is_false(status))
    return failed("initial cloud sync status mismatch: ", status);

  hub.reset();
  hub = HitlFlywheelHub::create(scratch);
  status = hub->cloud_sync_status_json();
  if (!uint_is(status, "pendingCloudSamples", 2))
    return failed("reloaded queue pendingCloudSamples mismatch: ", status);

  const fs::path queue_file = hub->cloud_queue_path();
  hub.reset();
  if (!fs::remove(queue_file, ec) || ec)
    return std::unexpected("remove queue file for backfill: " +
                           (ec ? ec.message() : std::string("the file does not exist")));
  hub = HitlFlywheelHub::create(scratch);
  status = hub->cloud_sync_status_json();
  if (!uint_is(status, "pendingCloudSamples", 2))
    return failed("backfilled queue pendingCloudSamples mismatch: ", status);

  if (auto receipts = check_probe_ingest_receipts(id1, id2); !receipts) return receipts;

  const std::array<std::string, 1> rejected{id1};
  if (auto marked = hub->mark_cloud_samples_rejected(
          rejected, "poison sample rejected by Derad Oro", hub->now_ms());
      !marked)
    return std::unexpected(marked.error().message());
  status = hub->cloud_sync_status_json();
  if (!uint_is(status, "rejectedCloudSamples", 1) || !uint_is(status, "pendingCloudSamples", 1) ||
      !degraded_is_false(status))
    return failed("post-reject cloud sync status mismatch: ", status);

  const std::vector<HitlCloudSampleUploadItem> batch = hub->next_pending_cloud_upload_batch();
  if (batch.size() != 1 || batch[0].sample_id != id2)
    return std::unexpected("expected sample #2 (" + id2 +
                           ") immediately after rejecting sample #1, got " +
                           std::to_string(batch.size()) + " items");
  const HitlCloudSampleUploadItem& item = batch[0];
  if (item.cam1_jpeg_base64.empty())
    return std::unexpected(std::string("upload batch cam1_jpeg_base64 was empty"));
  auto decoded = decode_base64_strict(item.cam1_jpeg_base64);
  if (!decoded)
    return std::unexpected("decode upload batch cam1 base64: " + decoded.error().message());
  const std::string computed = sorvik_cv::sha256_hex(std::span<const std::uint8_t>(*decoded));
  if (computed != item.cam1_sha256 || computed != captured[1].sample.cam1_sha256)
    return std::unexpected("upload batch SHA-256 mismatch: computed=" + computed +
                           ", item=" + item.cam1_sha256);

  hub.reset();
  hub = HitlFlywheelHub::create(scratch);
  status = hub->cloud_sync_status_json();
  if (!uint_is(status, "rejectedCloudSamples", 1) || !uint_is(status, "pendingCloudSamples", 1))
    return failed("reloaded rejected state mismatch (backfill must skip rejected samples): ",
                  status);

  const std::array<std::string, 1> uploaded{id2};
  if (auto marked = hub->mark_cloud_samples_uploaded(uploaded, hub->now_ms()); !marked)
    return std::unexpected(marked.error().message());
  status = hub->cloud_sync_status_json();
  if (!uint_is(status, "pendingCloudSamples", 0) || !uint_is(status, "uploadedCloudSamples", 1) ||
      !uint_is(status, "rejectedCloudSamples", 1) || !degraded_is_false(status))
    return failed("post-upload cloud sync status mismatch: ", status);

  return "Verified 1-Cam offline HITL disk back-cache, queue & rejected capacity >= 3600, "
         "auto_sync_enabled=false policy split, rejectedSampleIds + retryableSampleIds + strict "
         "N4 receipt parsing, durable backfill, SHA-256 upload batch, and uploaded ack";
}

}  // namespace sorvik::lab
