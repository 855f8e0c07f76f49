#pragma once
// The LAN test fleet's state on one station: the live configuration, the
// node table (one heartbeat per station that reported, this one included),
// the viewport store (one preview JPEG per station) and the latest self-test
// report. Everything peers can make it hold is bounded.
//
// Four locks; when more than one is held they are taken in the order
// configuration, viewports, nodes. The report lock is never held with another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lan_test_fleet/lan_fleet_config.hpp"
#include "lan_test_fleet/self_test_report.hpp"
#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"

namespace sorvik::lab {

inline constexpr std::size_t kMaxFleetNodes = 32;
inline constexpr std::size_t kMaxFleetViewports = 16;
inline constexpr std::size_t kMaxViewportJpegBytes = 524'288;
inline constexpr std::size_t kMaxHeartbeatValueBytes = 8192;
inline constexpr const char* kLocalNodeFallbackId = "local-node";
inline constexpr const char* kViewportSourceStageCanvas = "stage_canvas";
inline constexpr const char* kViewportSourceNativeScreen = "native_screen";

// The heartbeat a station posts to a collector. Written on its own it keeps
// this field order; replies embed it with sorted keys.
struct LanNodeHeartbeat {
  std::string install_id;
  std::string node_label;
  std::string build_version;
  std::string lan_ip;
  std::string experience_mode;
  Json machine;
  // Any JSON is taken: the receiver rebuilds a malformed summary rather than
  // refusing the station's heartbeat.
  Json audio_summary;
  Json self_test_summary;
  std::uint64_t recent_actions_count = 0;
  bool has_viewport_preview = false;
  std::uint64_t last_seen_ms = 0;

  static constexpr const char* json_name = "LanNodeHeartbeat";
  static constexpr auto json_fields() {
    using H = LanNodeHeartbeat;
    return std::tuple{json_field("installId", &H::install_id),
                      json_field_default("nodeLabel", &H::node_label),
                      json_field_default("buildVersion", &H::build_version),
                      json_field_default("lanIp", &H::lan_ip),
                      json_field_default("experienceMode", &H::experience_mode),
                      json_field_default("machine", &H::machine),
                      json_field_default("audioSummary", &H::audio_summary),
                      json_field_default("selfTestSummary", &H::self_test_summary),
                      json_field_default("recentActionsCount", &H::recent_actions_count),
                      json_field_default("hasViewportPreview", &H::has_viewport_preview),
                      json_field_default("lastSeenMs", &H::last_seen_ms)};
  }
};

struct StoredViewport {
  std::vector<std::uint8_t> jpeg;
  std::string source;
  std::string reason;
  std::uint64_t captured_at_ms = 0;
};

struct ViewportSnapshot {
  std::vector<std::uint8_t> jpeg;
  std::uint64_t captured_at_ms = 0;
  std::string source;
};

namespace lan_test_fleet {

// 1 to 96 bytes of ASCII letters, digits, ".", "_" and "-"; not "." and no "..".
bool is_valid_lan_install_id(std::string_view id);

// The value itself when its compact JSON has at most 8192 bytes, else {"truncated":true}.
Json bound_heartbeat_json_value(Json value);

// The receiver's rebuild of a posted audio summary: known counts, at most 16
// valid root-cause entries; anything but an object gives the neutral summary.
Json rebuild_audio_summary(const Json& received);

// The first private-range IPv4 address, else the first loopback, CGNAT,
// link-local or private IPv6 one, else the first non-empty, else "127.0.0.1".
std::string choose_primary_host(const std::vector<std::string>& lan_addresses);

}  // namespace lan_test_fleet

class LanTestFleetHub {
 public:
  // The raw install id is the host's; an unusable one becomes "local-node".
  LanTestFleetHub(std::filesystem::path config_path, LanFleetConfig config,
                  std::string_view host_install_id,
                  std::shared_ptr<const Clock> clock = system_clock());

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::string& local_install_id() const { return local_install_id_; }
  const std::string& build_version() const { return build_version_; }

  LanFleetConfig config() const;
  // Replaces the live configuration (the file is the caller's business).
  void set_config(LanFleetConfig config);
  // Replaces it and drops what the new switches no longer allow: with LAN
  // test mode on, the previews of a source no longer shared; with it off,
  // every preview and every node but this station's.
  void replace_config_and_prune(LanFleetConfig config);
  // Runs fn(const LanFleetConfig&) with the configuration lock held, so a
  // change cannot come between a decision and the store that follows it.
  // Inside, only sanitize_and_insert_heartbeat may be called on the hub.
  template <class Fn>
  auto with_config_locked(Fn&& fn) {
    std::lock_guard lock(config_mutex_);
    return fn(static_cast<const LanFleetConfig&>(config_));
  }

  // Constant time, case-sensitive, blanks around the presented token ignored;
  // false for everything while the configured token is short or not hex.
  bool verify_fleet_token(std::string_view presented) const;

  // On behalf of this station: an invalid id becomes the local id.
  void upsert_heartbeat(LanNodeHeartbeat heartbeat);
  // The caller has validated the install id.
  void sanitize_and_insert_heartbeat(LanNodeHeartbeat heartbeat);
  // Newest first, equal times by install id.
  std::vector<LanNodeHeartbeat> list_nodes() const;
  std::size_t node_count() const;

  // The stored byte count, or the refusal's text.
  std::expected<std::size_t, std::string> store_viewport_jpeg(std::string_view install_id,
                                                              std::vector<std::uint8_t> jpeg,
                                                              std::string_view source,
                                                              std::string_view reason);
  // Nothing stored: nullopt. Refusals: "lan_mode_disabled", "viewport_share_disabled".
  std::expected<std::optional<ViewportSnapshot>, std::string> get_viewport_jpeg_if_permitted(
      std::string_view install_id) const;

  std::optional<SelfTestReport> latest_self_test_report() const;
  // Stores the run's report, then its summary in this station's node, if any.
  void publish_self_test_report(SelfTestReport report);

  // The fleet status document (sorted keys), the token only when asked.
  Json status_snapshot_inner(const std::vector<std::string>& lan_addresses, bool show_token) const;

 private:
  std::filesystem::path config_path_;
  std::string local_install_id_;
  std::string build_version_;
  std::shared_ptr<const Clock> clock_;

  mutable std::mutex config_mutex_;
  LanFleetConfig config_;
  mutable std::mutex viewports_mutex_;
  std::map<std::string, StoredViewport, std::less<>> viewports_;
  mutable std::mutex nodes_mutex_;
  std::map<std::string, LanNodeHeartbeat, std::less<>> nodes_;
  mutable std::mutex report_mutex_;
  std::optional<SelfTestReport> report_;
};

}  // namespace sorvik::lab
