#pragma once
// The HITL offline back-cache and cloud queue probe: on a scratch folder, a
// one-camera guided capture while offline, the outbox record that waits, the
// upload queue across restarts and its own loss, strict ingest receipts, a
// rejected sample never offered again and an accepted one acknowledged.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "hitl_flywheel/hitl_records.hpp"
#include "lan_test_fleet/self_test_steps.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

class HitlFlywheelHub;
struct HitlCloudIngestReceipt;

// One stored capture as the probe needs it.
struct HitlProbeCapture {
  HitlSampleRecord sample;
  std::filesystem::path cam1_path;  // the stored Cam 1 frame file
  bool queue_persist_error = false;
};

// The guided-capture operations the probe drives. They come with the guided
// capture module; while a member is empty the probe fails saying so.
struct HitlProbeCaptureOps {
  // The session-start reply (it carries `sessionId`).
  std::function<Result<Json>(HitlFlywheelHub& hub, std::string_view pack_id, std::string_view label,
                             std::string_view build_version)>
      start_session;
  // One capture with a Cam 1 frame only, given as a JPEG data URL.
  std::function<Result<HitlProbeCapture>(
      HitlFlywheelHub& hub, std::string_view session_id, std::string_view scenario_id,
      const std::string& cam1_data_url, std::string_view build_version)>
      capture_sample;
};

// What this build offers; empty members until guided capture joins it.
HitlProbeCaptureOps built_in_hitl_probe_capture_ops();

inline constexpr const char* kHitlProbeCaptureUnavailable =
    "guided capture (session start, sample capture) is not available in this build";

// `scratch` may not exist yet or be an empty folder; the caller removes it.
ProbeOutcome run_hitl_offline_sync_probe(const std::filesystem::path& scratch,
                                         const HitlProbeCaptureOps& capture);

// The two synthetic 320x240 Cam 1 frames (1 or 2) as JPEG at quality 84.
Result<std::vector<std::uint8_t>> synthetic_probe_cam1_jpeg(int frame);

// Steps 13 and 14 on their own: the receipt checks for two captured ids.
ProbeOutcome check_probe_ingest_receipts(const std::string& sample1, const std::string& sample2);

}  // namespace sorvik::lab
