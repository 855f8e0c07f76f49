#include "lan_test_fleet/lan_fleet_hub.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "build_info.hpp"
#include "http/https_client.hpp"
#include "lan_test_fleet/collector_target.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kInstallIdMaxBytes = 96;
constexpr std::size_t kBuildVersionMaxChars = 96;
constexpr std::size_t kLanIpMaxChars = 64;
constexpr std::size_t kExperienceModeMaxChars = 32;
constexpr std::size_t kViewportSourceMaxChars = 32;
constexpr std::size_t kViewportReasonMaxChars = 64;
constexpr std::size_t kRootCauseEntries = 16;
constexpr std::size_t kRootCauseKeyMaxChars = 48;

bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool is_root_cause_key(std::string_view key) {
  if (key.empty() || key.size() > kRootCauseKeyMaxChars) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Whether the configuration lets a preview of this source be stored or shown.
bool source_permitted(const LanFleetConfig& config, std::string_view source) {
  return source == kViewportSourceNativeScreen ? config.allow_native_screen_capture
                                               : config.allow_viewport_share;
}

bool in_ipv4_range(const std::array<std::uint8_t, 4>& ip, std::uint8_t a, std::uint8_t b_mask,
                   std::uint8_t b) {
  return ip[0] == a && (ip[1] & b_mask) == b;
}

}  // namespace

namespace lan_test_fleet {

bool is_valid_lan_install_id(std::string_view id) {
  if (id.empty() || id.size() > kInstallIdMaxBytes || id == "." ||
      id.find("..") != std::string_view::npos)
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Json bound_heartbeat_json_value(Json value) {
  if (dump_json(value).size() <= kMaxHeartbeatValueBytes) return value;
  return Json{{"truncated", true}};
}

Json rebuild_audio_summary(const Json& received) {
  Json out{{"actionTimelineCount", 0},
           {"countsByRootCause", Json::object()},
           {"glitchCount", 0},
           {"ok", true},
           {"totalAudioEvents", 0}};
  if (!received.is_object()) return out;
  if (const Json* ok = json_member(received, "ok"); ok && ok->is_boolean()) out["ok"] = *ok;
  for (const char* key : {"totalAudioEvents", "glitchCount", "actionTimelineCount"})
    if (const Json* count = json_member(received, key); count && is_non_negative_integer(*count))
      out[key] = *count;
  if (const Json* causes = json_member(received, "countsByRootCause");
      causes && causes->is_object()) {
    Json& kept = out["countsByRootCause"];
    for (const auto& [key, count] : causes->items()) {
      if (kept.size() >= kRootCauseEntries) break;
      if (is_root_cause_key(key) && is_non_negative_integer(count)) kept[key] = count;
    }
  }
  return out;
}

std::string choose_primary_host(const std::vector<std::string>& lan_addresses) {
  std::optional<std::string> fallback;
  std::optional<std::string> first;
  for (const std::string& raw : lan_addresses) {
    const std::string address(trim_unicode(raw));
    if (address.empty()) continue;
    if (!first) first = address;
    if (auto v4 = parse_ipv4_strict(address)) {
      const auto& ip = *v4;
      if (ip[0] == 10 || in_ipv4_range(ip, 172, 0xF0, 16) || in_ipv4_range(ip, 192, 0xFF, 168))
        return address;
      if (!fallback &&
          (in_ipv4_range(ip, 100, 0xC0, 64) || ip[0] == 127 || in_ipv4_range(ip, 169, 0xFF, 254)))
        fallback = address;
    } else if (auto v6 = http::IpAddress::parse(address);
               !fallback && v6 && v6->family == http::IpAddress::Family::v6 &&
               is_private_lan_or_loopback_ipv6(*v6)) {
      fallback = address;
    }
  }
  if (fallback) return *fallback;
  if (first) return *first;
  return "127.0.0.1";
}

}  // namespace lan_test_fleet

using lan_test_fleet::is_valid_lan_install_id;

LanTestFleetHub::LanTestFleetHub(std::filesystem::path config_path, LanFleetConfig config,
                                 std::string_view host_install_id,
                                 std::shared_ptr<const Clock> clock)
    : config_path_(std::move(config_path)),
      local_install_id_(sanitize_single_line(host_install_id, kInstallIdMaxBytes)),
      build_version_(trim_unicode(kBuildVersion)),
      clock_(std::move(clock)),
      config_(std::move(config)) {
  if (!is_valid_lan_install_id(local_install_id_)) local_install_id_ = kLocalNodeFallbackId;
}

LanFleetConfig LanTestFleetHub::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void LanTestFleetHub::set_config(LanFleetConfig config) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

void LanTestFleetHub::replace_config_and_prune(LanFleetConfig config) {
  std::lock_guard config_lock(config_mutex_);
  config_ = std::move(config);
  std::lock_guard viewports_lock(viewports_mutex_);
  std::lock_guard nodes_lock(nodes_mutex_);
  if (config_.lan_test_mode_enabled) {
    std::erase_if(viewports_, [&](const auto& entry) {
      return !source_permitted(config_, entry.second.source);
    });
  } else {
    viewports_.clear();
    std::erase_if(nodes_, [&](const auto& entry) { return entry.first != local_install_id_; });
  }
  for (auto& [id, node] : nodes_) node.has_viewport_preview = viewports_.contains(id);
}

bool LanTestFleetHub::verify_fleet_token(std::string_view presented) const {
  std::string configured;
  {
    std::lock_guard lock(config_mutex_);
    configured = config_.fleet_token;
  }
  if (configured.size() < 32) return false;
  for (char c : configured)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  const std::string_view given = trim_unicode(presented);
  if (given.size() != configured.size()) return false;
  return constant_time_equal(given, configured);
}

void LanTestFleetHub::upsert_heartbeat(LanNodeHeartbeat heartbeat) {
  const std::string id(trim_unicode(heartbeat.install_id));
  heartbeat.install_id = is_valid_lan_install_id(id) ? id : local_install_id_;
  sanitize_and_insert_heartbeat(std::move(heartbeat));
}

void LanTestFleetHub::sanitize_and_insert_heartbeat(LanNodeHeartbeat h) {
  h.node_label = sanitize_single_line(h.node_label, kNodeLabelMaxChars);
  if (h.node_label.empty()) h.node_label = lan_test_fleet::default_node_label();
  h.build_version = sanitize_single_line(h.build_version, kBuildVersionMaxChars);
  h.lan_ip = sanitize_single_line(h.lan_ip, kLanIpMaxChars);
  h.experience_mode = sanitize_single_line(h.experience_mode, kExperienceModeMaxChars);
  h.last_seen_ms = unix_ms_or_zero(*clock_);
  h.audio_summary = lan_test_fleet::rebuild_audio_summary(h.audio_summary);
  h.machine = lan_test_fleet::bound_heartbeat_json_value(std::move(h.machine));
  h.audio_summary = lan_test_fleet::bound_heartbeat_json_value(std::move(h.audio_summary));
  h.self_test_summary = lan_test_fleet::bound_heartbeat_json_value(std::move(h.self_test_summary));
  {
    std::lock_guard lock(viewports_mutex_);
    h.has_viewport_preview = viewports_.contains(h.install_id);
  }
  std::lock_guard lock(nodes_mutex_);
  if (!nodes_.contains(h.install_id) && nodes_.size() >= kMaxFleetNodes) {
    auto oldest = nodes_.end();
    for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
      if (it->first == local_install_id_) continue;
      // Map order is install-id order, so the first of equal times stays chosen.
      if (oldest == nodes_.end() || it->second.last_seen_ms < oldest->second.last_seen_ms)
        oldest = it;
    }
    if (oldest != nodes_.end()) nodes_.erase(oldest);
  }
  std::string id = h.install_id;
  nodes_.insert_or_assign(std::move(id), std::move(h));
}

std::vector<LanNodeHeartbeat> LanTestFleetHub::list_nodes() const {
  std::set<std::string, std::less<>> with_preview;
  {
    std::lock_guard lock(viewports_mutex_);
    for (const auto& [id, viewport] : viewports_) with_preview.insert(id);
  }
  std::vector<LanNodeHeartbeat> out;
  {
    std::lock_guard lock(nodes_mutex_);
    out.reserve(nodes_.size());
    for (const auto& [id, node] : nodes_) {
      out.push_back(node);
      out.back().has_viewport_preview = with_preview.contains(id);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const LanNodeHeartbeat& a, const LanNodeHeartbeat& b) {
                     if (a.last_seen_ms != b.last_seen_ms) return a.last_seen_ms > b.last_seen_ms;
                     return a.install_id < b.install_id;
                   });
  return out;
}

std::size_t LanTestFleetHub::node_count() const {
  std::lock_guard lock(nodes_mutex_);
  return nodes_.size();
}

std::expected<std::size_t, std::string> LanTestFleetHub::store_viewport_jpeg(
    std::string_view install_id, std::vector<std::uint8_t> jpeg, std::string_view source,
    std::string_view reason) {
  if (jpeg.size() < 2) return std::unexpected("Viewport JPEG payload is empty or truncated.");
  if (jpeg.size() > kMaxViewportJpegBytes)
    return std::unexpected("Viewport JPEG exceeds 512 KB limit (" + std::to_string(jpeg.size()) +
                           " bytes).");
  if (jpeg[0] != 0xFF || jpeg[1] != 0xD8)
    return std::unexpected("Invalid JPEG payload: missing JPEG SOI magic bytes (0xFF, 0xD8).");
  std::string id(trim_unicode(install_id));
  if (id.empty()) id = local_install_id_;
  if (!is_valid_lan_install_id(id))
    return std::unexpected("Invalid install_id for viewport upload.");
  std::string clean_source = sanitize_single_line(source, kViewportSourceMaxChars);
  if (clean_source.empty()) clean_source = kViewportSourceStageCanvas;
  std::string clean_reason = sanitize_single_line(reason, kViewportReasonMaxChars);

  std::lock_guard config_lock(config_mutex_);
  if (id != local_install_id_ && !config_.lan_test_mode_enabled)
    return std::unexpected("LAN test mode is disabled.");
  if (clean_source == kViewportSourceNativeScreen && !config_.allow_native_screen_capture)
    return std::unexpected("Native macOS screen capture is disabled in LAN Fleet config.");
  if (clean_source != kViewportSourceNativeScreen && !config_.allow_viewport_share)
    return std::unexpected("Viewport sharing is disabled in LAN Fleet config.");

  const std::size_t stored = jpeg.size();
  std::optional<std::string> evicted;
  {
    std::lock_guard lock(viewports_mutex_);
    if (!viewports_.contains(id) && viewports_.size() >= kMaxFleetViewports) {
      auto oldest = viewports_.begin();
      for (auto it = viewports_.begin(); it != viewports_.end(); ++it)
        if (it->second.captured_at_ms < oldest->second.captured_at_ms) oldest = it;
      evicted = oldest->first;
      viewports_.erase(oldest);
    }
    viewports_.insert_or_assign(
        id, StoredViewport{std::move(jpeg), std::move(clean_source), std::move(clean_reason),
                           unix_ms_or_zero(*clock_)});
  }
  std::lock_guard lock(nodes_mutex_);
  if (evicted)
    if (auto it = nodes_.find(*evicted); it != nodes_.end())
      it->second.has_viewport_preview = false;
  if (auto it = nodes_.find(id); it != nodes_.end()) it->second.has_viewport_preview = true;
  return stored;
}

std::expected<std::optional<ViewportSnapshot>, std::string>
LanTestFleetHub::get_viewport_jpeg_if_permitted(std::string_view install_id) const {
  std::lock_guard config_lock(config_mutex_);
  std::string id = sanitize_single_line(install_id, kInstallIdMaxBytes);
  if (id.empty()) id = local_install_id_;
  if (id != local_install_id_ && !config_.lan_test_mode_enabled)
    return std::unexpected("lan_mode_disabled");
  if (!config_.allow_viewport_share && !config_.allow_native_screen_capture)
    return std::unexpected("viewport_share_disabled");
  std::lock_guard lock(viewports_mutex_);
  auto it = viewports_.find(id);
  if (it == viewports_.end()) return std::optional<ViewportSnapshot>();
  if (!source_permitted(config_, it->second.source))
    return std::unexpected("viewport_share_disabled");
  return std::optional<ViewportSnapshot>(
      ViewportSnapshot{it->second.jpeg, it->second.captured_at_ms, it->second.source});
}

std::optional<SelfTestReport> LanTestFleetHub::latest_self_test_report() const {
  std::lock_guard lock(report_mutex_);
  return report_;
}

void LanTestFleetHub::publish_self_test_report(SelfTestReport report) {
  Json summary = self_test_summary_json(report);
  {
    std::lock_guard lock(report_mutex_);
    report_ = std::move(report);
  }
  std::lock_guard lock(nodes_mutex_);
  if (auto it = nodes_.find(local_install_id_); it != nodes_.end())
    it->second.self_test_summary = std::move(summary);
}

Json LanTestFleetHub::status_snapshot_inner(const std::vector<std::string>& lan_addresses,
                                            bool show_token) const {
  const LanFleetConfig config = this->config();
  const bool token_configured =
      lan_test_fleet::is_valid_fleet_token(trim_unicode(config.fleet_token));
  Json nodes = Json::array();
  for (const LanNodeHeartbeat& node : list_nodes()) nodes.push_back(node);
  const std::optional<SelfTestReport> report = latest_self_test_report();

  const std::string host = lan_test_fleet::choose_primary_host(lan_addresses);
  const std::string url_host =
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
  const std::string https_base =
      "https://" + url_host + ":" + std::to_string(config.lan_https_port);
  Json lan_urls{
      {"caCertHttps", https_base + "/sorvik/ca.cer"},
      {"collectorHttp", "http://" + url_host + ":" + std::to_string(config.lan_http_port)},
      {"learnerHttps", https_base + "/sorvik/vizu-riride?mode=learner"},
      {"primaryHost", host},
      {"testerHttps", https_base + "/sorvik/vizu-riride?mode=tester"}};

  Json previews = Json::object();
  {
    std::lock_guard lock(viewports_mutex_);
    for (const auto& [id, viewport] : viewports_) {
      if (!source_permitted(config, viewport.source)) continue;
      previews[id] = Json{{"bytes", viewport.jpeg.size()},
                          {"reason", viewport.reason},
                          {"source", viewport.source},
                          {"updatedAtMs", viewport.captured_at_ms}};
    }
  }
  Json config_json = config;
  if (!show_token) config_json["fleetToken"] = "";
  const std::size_t node_total = nodes.size();
  return Json{{"buildVersion", build_version_},
              {"config", std::move(config_json)},
              {"fleetTokenConfigured", token_configured},
              {"lanUrls", std::move(lan_urls)},
              {"latestSelfTest", report ? self_test_report_json(*report) : Json(nullptr)},
              {"localInstallId", local_install_id_},
              {"nodeCount", node_total},
              {"nodes", std::move(nodes)},
              {"ok", true},
              {"viewportPreviews", std::move(previews)}};
}

}  // namespace sorvik::lab
