#include "lesson_intelligence/lab_routes.hpp"

#include <algorithm>
#include <cstdlib>

#include "auth_hub/desktop_auth_hub.hpp"
#include "build_info.hpp"
#include "device_profiler/device_profiler_hub.hpp"
#include "lesson_intelligence/lesson_intelligence_hub.hpp"
#include "offline_sync/cloud_beta_config.hpp"
#include "offline_sync/cloud_client.hpp"
#include "offline_sync/offline_sync_hub.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "server/guards.hpp"
#include "server/json_body.hpp"
#include "server/responses.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace li = lesson_intelligence;

namespace {

constexpr std::string_view kLabLoopbackMessage =
    "Lesson Intelligence Lab endpoints are restricted to local loopback.";
constexpr std::string_view kLabOriginMessage =
    "Lesson Intelligence Lab endpoints require a local loopback Origin.";
constexpr std::uint64_t kCloudTimeoutSec = 10;

std::optional<HttpResponse> refuse(const HttpRequest& request, std::string_view loopback,
                                   std::string_view origin) {
  auto verified =
      verify_loopback_request_origin_and_host(request.peer, request.headers, loopback, origin);
  if (!verified) return std::move(verified.error());
  return std::nullopt;
}

bool kids_safe_mode(const AppState& state) {
  return state.privacy_policy->snapshot().kids_safe_mode;
}

HttpResponse status_reply(std::expected<Json, std::string> done, std::string_view code,
                          std::string_view what) {
  if (!done)
    return with_no_store(
        api_error(500, code, std::string(what) + " worker failed: " + done.error()));
  return with_no_store(json_response(200, *done));
}

std::string base_address(std::string_view raw) {
  return without_trailing_slashes(trim_unicode(raw));
}

// The sent ids a 2xx ingest reply lists as accepted; ids it lists that were
// not in this batch are ignored so they stay queued; every sent id for an
// empty body or one naming neither key.
std::expected<std::vector<std::string>, std::string> accepted_ids(
    const CloudHttpJsonResponse& reply, const std::vector<std::string>& sent) {
  const std::string unlisted = "Derad Oro sample ingest reply did not list accepted ids";
  if (!reply.json) {
    if (trim_unicode(reply.body_text).empty()) return sent;
    return std::unexpected(unlisted);
  }
  const Json* list = nullptr;
  if (reply.json->is_object()) {
    list = json_member(*reply.json, "acceptedSampleIds");
    if (list == nullptr) list = json_member(*reply.json, "acceptedIds");
    if (list == nullptr) return sent;
  }
  if (list == nullptr || !list->is_array()) return std::unexpected(unlisted);
  std::vector<std::string> ids;
  for (const Json& element : *list)
    if (element.is_string())
      if (std::string_view t = trim_unicode(element.get_ref<const std::string&>());
          !t.empty() && std::ranges::find(sent, t) != sent.end())
        ids.emplace_back(t);
  return ids;
}

}  // namespace

HttpResponse api_intelligence_lab_status(AppState& state, const HttpRequest& request) {
  if (auto refused = refuse(request, kLabLoopbackMessage, kLabOriginMessage))
    return std::move(*refused);
  const bool kids_safe = kids_safe_mode(state);
  auto hub = state.lesson_intelligence;
  return status_reply(
      catch_escaping_failure("unknown failure", [&] { return hub->lab_status(kids_safe); }),
      "INTELLIGENCE_LAB_TASK_FAILED", "Lab status");
}

HttpResponse api_intelligence_corpus_status(AppState& state, const HttpRequest& request) {
  if (auto refused =
          refuse(request, "Lesson Intelligence corpus endpoints are restricted to local loopback.",
                 "Lesson Intelligence corpus endpoints require a local loopback Origin."))
    return std::move(*refused);
  const bool kids_safe = kids_safe_mode(state);
  auto hub = state.lesson_intelligence;
  return status_reply(
      catch_escaping_failure("unknown failure", [&] { return hub->corpus_status(kids_safe); }),
      "CORPUS_STATUS_TASK_FAILED", "Corpus status");
}

HttpResponse api_intelligence_lab_sample(AppState& state, const HttpRequest& request) {
  auto body = decode_json_record_body<li::LabSampleRequest>(request);
  if (!body) return std::move(body.error());
  if (auto refused = refuse(request, kLabLoopbackMessage, kLabOriginMessage))
    return std::move(*refused);
  const bool kids_safe = kids_safe_mode(state);
  auto hub = state.lesson_intelligence;
  auto done = catch_escaping_failure("unknown failure",
                                     [&] { return hub->record_lab_sample(*body, kids_safe); });
  if (!done)
    return with_no_store(api_error(500, "INTELLIGENCE_LAB_TASK_FAILED",
                                   "Lab sample worker failed: " + done.error()));
  if (!*done)
    return with_no_store(
        api_error(done->error().status, done->error().code, done->error().message));
  return with_no_store(json_response(200, **done));
}

HttpResponse api_intelligence_lab_sync(AppState& state, const HttpRequest& request) {
  if (auto refused = refuse(request, kLabLoopbackMessage, kLabOriginMessage))
    return std::move(*refused);
  if (kids_safe_mode(state))
    return with_no_store(api_error(
        403, "KIDS_SAFE_MODE_BLOCKS_PERSISTENCE",
        "Derad Oro sync for labeled kinematic samples is blocked while kidsSafeMode=true."));
  auto hub = state.lesson_intelligence;
  CloudBetaConfig config = state.cloud_beta ? state.cloud_beta->get() : CloudBetaConfig{};
  std::string base = base_address(config.cloud_base_url);
  if (base.empty() && state.auth) base = base_address(state.auth->status().cloud_hub_url);
  if (base.empty()) base = kBuiltInCloudHubBaseUrl;
  std::optional<std::string> key;
  if (std::string_view k = trim_unicode(config.beta_ingest_key); !k.empty())
    key = std::string(k);
  else if (auto env = env_var(kBetaIngestKeyEnv); env && !trim_unicode(*env).empty())
    key = std::string(trim_unicode(*env));
  std::optional<std::string_view> bearer;
  if (key) bearer = *key;

  auto status_object = [&] {
    auto done = catch_escaping_failure("unknown failure", [&] { return hub->lab_status(false); });
    return done ? std::move(*done) : Json{{"ok", false}};
  };
  Json reply{{"ok", true},
             {"cloudBaseUrl", base},
             {"uploadedCount", 0},
             {"pulledCloudModel", false},
             {"cloudReachable", false},
             {"cloudError", nullptr}};
  if (state.offline_sync && state.offline_sync->config().simulate_offline) {
    reply["cloudError"] = "Simulated offline mode enabled; retaining local 0600 samples and model.";
    reply["status"] = status_object();
    return with_no_store(json_response(200, reply));
  }
  const std::string install_id =
      state.device_profiler ? state.device_profiler->host_device().install_id : std::string();
  std::vector<std::string> errors;
  auto samples = catch_escaping_failure("unknown failure", [&] {
                   return hub->unsynced_lab_samples();
                 }).value_or(std::vector<li::PresenceKinematicSampleRecord>{});
  if (!samples.empty()) {
    std::vector<std::string> sent;
    for (const auto& s : samples) sent.push_back(s.sample_id);
    Json upload{{"installId", install_id},
                {"appVersion", kPlatformVersion},
                {"adultTesterConsent", true},
                {"kidsSafeMode", false},
                {"samples", li::samples_upload_form(samples)}};
    auto pushed = request_cloud_hub_json("POST", base + "/api/v1/beta/presence/samples/ingest",
                                         bearer, upload, kCloudTimeoutSec, state.cloud_transport);
    if (!pushed) {
      errors.push_back(pushed.error().message());
    } else {
      reply["cloudReachable"] = true;
      if (pushed->status < 200 || pushed->status > 299) {
        errors.push_back("Derad Oro sample ingest returned HTTP " + std::to_string(pushed->status));
      } else if (auto ids = accepted_ids(*pushed, sent); !ids) {
        errors.push_back(ids.error());
      } else {
        auto marked = catch_escaping_failure("unknown failure",
                                             [&] { return hub->mark_lab_samples_synced(*ids); });
        if (!marked)
          errors.push_back("local mark-synced worker failed: " + marked.error());
        else if (!*marked)
          errors.push_back("local mark-synced error: " + marked->error().message());
        else
          reply["uploadedCount"] = **marked;
      }
    }
  }
  auto pulled = request_cloud_hub_json("GET", base + "/api/v1/beta/presence/model/latest", bearer,
                                       std::nullopt, kCloudTimeoutSec, state.cloud_transport);
  if (!pulled) {
    errors.push_back(pulled.error().message());
  } else {
    reply["cloudReachable"] = true;
    if (pulled->status < 200 || pulled->status > 299) {
      errors.push_back("Derad Oro model pull returned HTTP " + std::to_string(pulled->status));
    } else if (!pulled->json) {
      errors.push_back("Derad Oro model response did not contain JSON.");
    } else {
      auto merged = catch_escaping_failure(
          "unknown failure", [&] { return hub->apply_cloud_learned_model(*pulled->json); });
      if (!merged)
        errors.push_back("apply cloud model worker failed: " + merged.error());
      else if (!*merged)
        errors.push_back("apply cloud model failed: " + merged->error());
      else
        reply["pulledCloudModel"] = true;
    }
  }
  reply["status"] = status_object();
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
    reply["cloudError"] = joined;
  }
  return with_no_store(json_response(200, reply));
}

}  // namespace sorvik::lab
