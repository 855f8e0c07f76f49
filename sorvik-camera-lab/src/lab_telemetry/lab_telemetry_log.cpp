#include "lab_telemetry/lab_telemetry_log.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "desktop_hub/desktop_hub.hpp"
#include "journal/jsonl_journal.hpp"
#include "recorder/flight_recorder.hpp"
#include "server/app_state.hpp"
#include "server/json_body.hpp"
#include "server/rate_limiter.hpp"
#include "server/responses.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kTelemetryWriteMax = 120;
constexpr std::size_t kRecentEvents = 25;
constexpr std::size_t kLatestSnapshots = 15;

std::string event_name(const Json& event) {
  if (event.is_object())
    if (auto name = json_string(event, "event")) return *name;
  return "unknown";
}

}  // namespace

HttpResponse api_telemetry_log(AppState& state, const HttpRequest& request) {
  auto body = read_json_body(request);
  if (!body) return std::move(body.error());
  if (!state.rate_limiter->check(kDiskWriteBucket, kTelemetryWriteMax))
    return api_error(429, "rate_limited", "Telemetry write rate limit exceeded.");
  const FlightRecorder& recorder = state.recorder;
  if (!recorder.enabled())
    return api_error(403, "recorder_disabled_by_default",
                     "Local lab session recording is disabled by default.");
  (void)ensure_dir_0700(recorder.root_dir());
  const std::uint64_t now = now_unix_ms_or_zero();
  if (body->is_object()) (*body)["serverTsMs"] = now;
  const bool written =
      append_jsonl_rotated(recorder.events_log_path(), dump_json(*body)).has_value();
  return json_response(200, Json{{"ok", written}, {"tsMs", now}});
}

HttpResponse api_telemetry_summary(AppState& state, const HttpRequest&) {
  const FlightRecorder& recorder = state.recorder;
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> counts;
  std::deque<Json> recent;
  const fs::path log = recorder.events_log_path();
  for_each_jsonl_tail_value(log, [&](Json&& event) {
    ++total;
    ++counts[event_name(event)];
    if (recent.size() == kRecentEvents) recent.pop_front();
    recent.push_back(std::move(event));
  });
  Json counts_json = Json::object();
  for (const auto& [name, count] : counts) counts_json[name] = count;
  Json recent_json = Json::array();
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) recent_json.push_back(std::move(*it));

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(recorder.snapshots_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > kLatestSnapshots) names.resize(kLatestSnapshots);

  return json_response(200, Json{{"countsByEvent", std::move(counts_json)},
                                 {"latestSnapshots", names},
                                 {"ok", true},
                                 {"recentEvents", std::move(recent_json)},
                                 {"recorderEnabled", recorder.enabled()},
                                 {"totalEvents", total}});
}

}  // namespace sorvik::lab
