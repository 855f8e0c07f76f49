#include "lan_test_fleet/heartbeat_push.hpp"

#include <chrono>

#include "audio_diagnostics/audio_diagnostics_hub.hpp"
#include "build_info.hpp"
#include "desktop_hub/desktop_hub.hpp"
#include "http/plain_http_client.hpp"
#include "lan_test_fleet/collector_client.hpp"
#include "machine_telemetry/machine_telemetry_hub.hpp"
#include "phone_bridge/lan_discovery.hpp"
#include "server/app_state.hpp"
#include "server/escaping_failure.hpp"
#include "sorvik_common/base64.hpp"
#include "sorvik_common/clock.hpp"

namespace sorvik::lab {
namespace {

using namespace std::chrono_literals;

// The outbox flush's limit: a stuck resolver must not hold up the next local refresh.
constexpr auto kCollectorLookupTimeout = 4s;

std::uint64_t count_or_zero(const Json& summary, const char* key) {
  const Json* value = json_member(summary, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return value->get<std::uint64_t>();
  return 0;
}

Json local_audio_summary(AppState& state) {
  const Json summary =
      state.audio_diagnostics ? state.audio_diagnostics->summary_snapshot(0) : Json::object();
  const Json* causes = json_member(summary, "countsByRootCause");
  return Json{{"actionTimelineCount", count_or_zero(summary, "actionTimelineCount")},
              {"countsByRootCause", causes ? *causes : Json::object()},
              {"glitchCount", count_or_zero(summary, "glitchCount")},
              {"ok", true},
              {"totalAudioEvents", count_or_zero(summary, "totalAudioEvents")}};
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

struct LocalFacts {
  std::string lan_ip = "127.0.0.1";
  Json machine = Json::object();
};

// Starts system commands: the blocking pool's or the task's own thread only.
LocalFacts gather_local_facts(AppState& state, std::uint16_t https_port,
                              const LanPushSeams& seams) {
  LocalFacts facts;
  auto gathered = catch_escaping_failure("local facts failed", [&] {
    LocalFacts out;
    if (seams.machine_json) {
      out.machine = seams.machine_json();
    } else if (state.machine_telemetry) {
      out.machine = snapshot_json(state.machine_telemetry->sample_snapshot());
    }
    const std::vector<std::string> addresses = seams.discover_lan_addresses
                                                   ? seams.discover_lan_addresses(https_port)
                                                   : discover_lan_ipv4_list(https_port);
    if (!addresses.empty()) out.lan_ip = addresses.front();
    return out;
  });
  if (gathered) facts = std::move(*gathered);
  return facts;
}

// The collector address this cycle may still use: mode on and the same cleaned address.
bool collector_unchanged(const LanFleetConfig& config, const std::string& resolved_url) {
  return config.lan_test_mode_enabled &&
         lan_test_fleet::normalize_collector_url(config.collector_hub_url) == resolved_url;
}

bool post_to_collector(const ResolvedCollectorBase& base, const char* route,
                       const std::string& token, std::string body, const LanPushSeams& seams) {
  lan_test_fleet::CollectorPost post{
      .path = base.target.base_path + route,
      .headers = {{"x-sorvik-fleet-token", token}, {"Content-Type", "application/json"}},
      .body = std::move(body),
      .host_value = base.host_value,
      .deadline = std::chrono::steady_clock::now() + http::kCollectorRequestTimeout};
  // The answer is not read: a refusal or a silent collector changes nothing here.
  (void)lan_test_fleet::post_to_pinned_collector(base.target, base.address, std::move(post),
                                                 {.connector = seams.connector});
  return true;
}

}  // namespace

LanNodeHeartbeat build_local_lan_heartbeat(AppState& state, std::string lan_ip, Json machine) {
  LanTestFleetHub& hub = *state.lan_fleet;
  LanNodeHeartbeat h;
  h.install_id = hub.local_install_id();
  h.node_label = hub.config().node_label;
  h.build_version = kBuildVersion;
  h.lan_ip = std::move(lan_ip);
  h.experience_mode = state.desktop ? state.desktop->experience_mode() : std::string();
  h.machine = std::move(machine);
  h.audio_summary = local_audio_summary(state);
  const std::optional<SelfTestReport> report = hub.latest_self_test_report();
  h.self_test_summary = report ? self_test_summary_json(*report) : missing_self_test_summary_json();
  h.recent_actions_count = h.audio_summary["actionTimelineCount"].get<std::uint64_t>();
  auto preview = hub.get_viewport_jpeg_if_permitted(h.install_id);
  h.has_viewport_preview = preview && preview->has_value();
  h.last_seen_ms = now_unix_ms_or_zero();
  return h;
}

std::optional<ResolvedCollectorBase> resolve_pinned_lan_collector_base(
    std::string_view collector_url, const http::HostResolver& resolver) {
  auto target = lan_test_fleet::parse_and_validate_collector_target(collector_url);
  if (!target) return std::nullopt;
  // Refused before the lookup, so a named https collector never costs a
  // resolver wait on every tick.
  if (target->scheme == "https" && !http::IpAddress::parse(target->host)) return std::nullopt;
  auto address = lan_test_fleet::resolve_pinned_collector_address(
      *target, resolver, std::chrono::steady_clock::now() + kCollectorLookupTimeout);
  if (!address) return std::nullopt;
  const std::string port = std::to_string(target->port);
  ResolvedCollectorBase base;
  base.base_url =
      target->scheme + "://" + bracketed(address->to_string()) + ":" + port + target->base_path;
  base.host_value = bracketed(target->host) + ":" + port;
  base.target = std::move(*target);
  base.address = *address;
  return base;
}

LanPushCycleOutcome run_lan_push_cycle(AppState& state, const LanPushSeams& seams) {
  LanPushCycleOutcome outcome;
  LanTestFleetHub& hub = *state.lan_fleet;
  const LanFleetConfig config = hub.config();
  LocalFacts facts = gather_local_facts(state, config.lan_https_port, seams);
  LanNodeHeartbeat heartbeat =
      build_local_lan_heartbeat(state, std::move(facts.lan_ip), std::move(facts.machine));
  const std::string install_id = heartbeat.install_id;
  hub.upsert_heartbeat(heartbeat);

  const std::string url = lan_test_fleet::normalize_collector_url(config.collector_hub_url);
  if (url.empty() || !config.lan_test_mode_enabled) return outcome;
  auto base = resolve_pinned_lan_collector_base(url, seams.resolver);
  if (!base) return outcome;

  const LanFleetConfig before_heartbeat = hub.config();
  if (!collector_unchanged(before_heartbeat, url)) return outcome;
  outcome.heartbeat_sent = post_to_collector(*base, kLanHeartbeatPath, before_heartbeat.fleet_token,
                                             dump_json(OrderedJson(heartbeat)), seams);

  const LanFleetConfig before_viewport = hub.config();
  if (!collector_unchanged(before_viewport, url) || !before_viewport.allow_viewport_share)
    return outcome;
  auto preview = hub.get_viewport_jpeg_if_permitted(install_id);
  if (!preview || !preview->has_value()) return outcome;
  const ViewportSnapshot& snapshot = **preview;
  // Whole-desktop captures stay on this station.
  if (snapshot.source == kViewportSourceNativeScreen) return outcome;
  Json body{{"imageBase64", encode_base64(snapshot.jpeg)},
            {"installId", install_id},
            {"reason", kLanPeerSyncReason},
            {"source", kViewportSourceStageCanvas},
            {"viewMode", state.desktop ? state.desktop->experience_mode() : std::string()}};
  outcome.viewport_sent = post_to_collector(*base, kLanViewportPath, before_viewport.fleet_token,
                                            dump_json(body), seams);
  return outcome;
}

PeriodicTaskSpec lan_fleet_push_task(std::shared_ptr<AppState> state) {
  return PeriodicTaskSpec{"lan_fleet_push", task_timing::kLanHeartbeat,
                          [state = std::move(state)] { (void)run_lan_push_cycle(*state); }};
}

}  // namespace sorvik::lab
