/*
 * Turns one submitted bug report into a journal line and, when the cloud settings are filled in, a
 * cloud post. The handler decodes the body, applies the rate limit, insists on a summary, adds the
 * host and camera snapshots and then scrubs the whole record. The scrubbed record is serialized
 * once, and that same text goes to the journal and to the cloud. A failed journal write or cloud
 * post does not fail the request: it shows up as fields of a 200 reply.
 */
#include "bug_reports/bug_reports.hpp"

#include "build_info.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "journal/jsonl_journal.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_post.hpp"
#include "offline_sync/zero_pii.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kBugReportMax = 30;
constexpr std::chrono::seconds kCloudPostTimeout{30};

struct DesktopBugReportRequest {
  std::string severity = "medium";
  std::string category = "camera_tracking";
  std::string summary;
  std::string tester_note;
  std::string active_sheet_id;
  std::string active_camera_name;
  std::optional<Json> metrics;

  static constexpr const char* json_name = "DesktopBugReportRequest";
  static constexpr auto json_fields() {
    using R = DesktopBugReportRequest;
    return std::tuple{json_field_default("severity", &R::severity),
                      json_field_default("category", &R::category),
                      json_field("summary", &R::summary),
                      json_field_default("testerNote", &R::tester_note),
                      json_field_default("activeSheetId", &R::active_sheet_id),
                      json_field_default("activeCameraName", &R::active_camera_name),
                      json_field("metrics", &R::metrics)};
  }
};

std::string trimmed(const std::string& text) {
  return std::string(trim_unicode(text));
}

}  // namespace

HttpResponse api_desktop_bugs_report(AppState& state, const HttpRequest& request) {
  auto parsed = decode_json_body<DesktopBugReportRequest>(request);
  if (!parsed) return std::move(parsed.error());
  DesktopBugReportRequest& r = *parsed;
  // Checked after decoding, so a malformed body gets its decode error without touching the
  // limiter. A blank summary is turned away only after passing it.
  if (!state.rate_limiter->check(kDiskWriteBucket, kBugReportMax))
    return api_error(429, "rate_limited",
                     "Bug report rate limit exceeded. Wait briefly and retry.");
  const std::string summary = trimmed(r.summary);
  if (summary.empty())
    return api_error(400, "missing_summary",
                     "Please provide a short bug summary before submitting.");

  // Without a profiler the report still goes through, with a default host profile and an empty
  // camera list.
  HostDeviceProfile host;
  std::vector<CameraProfileRecord> cameras;
  if (state.device_profiler) {
    host = state.device_profiler->host_device();
    cameras = state.device_profiler->cameras();
  }
  std::string camera_name = trimmed(r.active_camera_name);
  // The name sent by the page wins. The first profiled camera stands in only when that name is
  // blank, and with no cameras it stays empty.
  if (camera_name.empty() && !cameras.empty()) camera_name = cameras.front().camera_name;
  Json cameras_json = Json::array();
  for (const CameraProfileRecord& camera : cameras) cameras_json.push_back(Json(camera));

  Json record{{"activeCameraName", camera_name},
              {"activeSheetId", trimmed(r.active_sheet_id)},
              {"appVersion", kBuildVersion},
              {"camerasSnapshot", std::move(cameras_json)},
              {"category", trimmed(r.category)},
              {"deviceSnapshot", Json(host)},
              {"installId", host.install_id},
              {"metrics", r.metrics ? std::move(*r.metrics) : Json::object()},
              {"severity", trimmed(r.severity)},
              {"summary", summary},
              {"testerNote", trimmed(r.tester_note)}};
  // Testers paste paths, addresses and names into notes and metrics; the
  // report leaves the machine, so it is scrubbed before it is kept or sent.
  record = sanitize_zero_pii_value_depth(std::move(record), 0);
  // The value scrubber caps texts for machine data; a tester's own words keep
  // their full length.
  record["summary"] = sanitize_zero_pii_text_strict(summary);
  // Starts again from the request text, because the copy in the record has already been through
  // the value scrubber. Both replacements must come before the dump below.
  record["testerNote"] = sanitize_zero_pii_text_strict(trimmed(r.tester_note));
  // Serialized after all scrubbing. A field added to the record after this line would reach
  // neither the journal nor the cloud.
  const std::string text = dump_json(record);

  // Only the outcome is remembered, so a failed append does not hold back the cloud post.
  const bool saved_locally =
      append_jsonl_rotated(state.runtime_paths.lab_sessions_dir / kBugReportJournalName, text)
          .has_value();

  Json cloud_error = nullptr;
  Json cloud_receipt = nullptr;
  Json report_id = nullptr;
  bool cloud_synced = false;
  const CloudBetaConfig config = state.cloud_beta ? state.cloud_beta->get() : CloudBetaConfig{};
  // Both the base URL and the key must be set. Otherwise nothing is posted and the reply has
  // cloudSynced false with a null cloudError, which sets it apart from a failed post.
  if (!config.cloud_base_url.empty() && !config.beta_ingest_key.empty()) {
    auto reply = post_json_to_public_https(config.cloud_base_url + kBugReportCloudPath,
                                           {{kBetaKeyHeader, config.beta_ingest_key}}, text,
                                           kCloudPostTimeout);
    if (!reply) {
      cloud_error = "Davod Ized Odi unreachable: " + reply.error().message();
    } else if (reply->status < 200 || reply->status > 299) {
      cloud_error = "Davod Ized Odi returned HTTP " + std::to_string(reply->status) + ".";
    } else {
      // A 2xx status alone counts as synced. A body that was not read or does not parse leaves the
      // receipt and report id null without undoing this.
      cloud_synced = true;
      if (reply->body_read)
        if (auto receipt = parse_json_strict(reply->body)) {
          // The id is taken out before the receipt is moved from below. A receipt that is not an
          // object is still passed on, with reportId left null.
          if (receipt->is_object())
            if (auto id = json_string(*receipt, "reportId")) report_id = *id;
          cloud_receipt = std::move(*receipt);
        }
    }
  }
  OrderedJson reply_body;
  reply_body["cloudError"] = cloud_error;
  reply_body["cloudReceipt"] = cloud_receipt;
  reply_body["cloudSynced"] = cloud_synced;
  // Means the request was handled; savedLocally and cloudSynced can both be false beside it.
  reply_body["ok"] = true;
  reply_body["reportId"] = report_id;
  reply_body["savedLocally"] = saved_locally;
  return json_response(200, reply_body);
}

}  // namespace sorvik::lab
