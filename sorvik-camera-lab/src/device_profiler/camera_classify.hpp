#pragma once
// How a camera reported by the helper, a page or a phone is named in the
// device profiler's vocabulary: USB ids, vendor, key, transport and focus
// classes, touch precision mode and compatibility tier. All pure.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sorvik::lab {

struct CameraProfileRecord;

namespace device_profiler {

inline constexpr const char* kTierS = "tier_s_vivozoze_pro";
inline constexpr const char* kTierA = "tier_a_desk_ready";
inline constexpr const char* kTierB = "tier_b_needs_light_or_distance";
inline constexpr const char* kTierF = "tier_f_fixed_focus_blurry";
inline constexpr const char* kUntested = "untested";

// Trimmed, ASCII lower-cased, letters and digits kept, each run of other
// characters after a kept one one "_", at most 48 bytes, no trailing "_";
// "camera" when nothing remains.
std::string slugify(std::string_view text);

// "Logitech BRIO (046d:085e)" gives "Logitech BRIO"; anything else is only trimmed.
std::string strip_trailing_vid_pid(std::string_view name);

// Four hex digits, ":" and four more, standing apart from letters, digits and
// ":"; both halves lower-cased.
std::optional<std::pair<std::string, std::string>> parse_colon_hex_vid_pid(std::string_view text);

// The id after `label` (lower case): "0x" with 1-4 hex digits or a decimal
// number up to 65535, as four lower-case hex digits.
std::optional<std::string> extract_labeled_usb_id(std::string_view text, std::string_view label);
// The id after `prefix` (lower case): exactly four hex digits.
std::optional<std::string> extract_hex_prefixed_usb_id(std::string_view text,
                                                       std::string_view prefix);

// (vendor id, product id), both empty unless both are found.
using UsbIds = std::pair<std::string, std::string>;
UsbIds parse_usb_vid_pid_single(std::string_view text);
// The first text's pair when complete, else the second's.
UsbIds parse_usb_vid_pid(std::string_view first, std::string_view second);

std::optional<std::string> infer_vendor_name(std::string_view vendor_id);

// "usb:<vid>:<pid>" with both ids, else "native:" + the slug of the name
// without its id suffix.
std::string build_camera_key(std::string_view vendor_id, std::string_view product_id,
                             std::string_view name);

std::string classify_transport_type(std::string_view device_type, std::string_view model_id,
                                    std::string_view name, std::string_view vendor_id,
                                    std::string_view product_id);

// Flags: yes, no or unknown (none). The helper knows both flags; a page
// knows neither and gives its focus modes instead.
std::string classify_focus_capability(std::optional<bool> continuous, std::optional<bool> autofocus,
                                      std::span<const std::string> modes,
                                      std::optional<std::string_view> hint);

inline std::string default_connection_state() {
  return "standby_disconnected";
}

// "lidar_3d_depth" with LiDAR, else "dual_cam_or_af_optical" for the
// transports "lan_phone_wss" and "continuity_iphone", else "1-cam-af" with
// autofocus, else "1-cam".
std::string default_touch_precision_mode(bool has_lidar, std::string_view transport_type,
                                         bool has_autofocus);

struct TierVerdict {
  std::string tier;
  std::string verdict_reason;
  std::string coaching_en;
  std::string coaching_vi;
};

// `frame_px` is the frame's longer side; `anchor_lock` is a lock rate of at
// least 50 %. Thresholds are inclusive and a NaN fails each of them.
TierVerdict classify_compatibility_tier(std::int32_t frame_px, bool autofocus, bool lidar,
                                        bool anchor_lock, std::uint64_t anchors_visible,
                                        double sharpness, double contrast, double mean_luma);

// Blank, "Browser Camera" or "Browser Camera <digits>" in any ASCII case:
// the names a page gives before camera permission is granted.
bool is_placeholder_browser_camera_name(std::string_view name);

// A record without measurements that only a placeholder name made.
bool is_phantom_browser_camera(const CameraProfileRecord& record);

// Signed 32-bit frame sizes from wider values, saturating instead of wrapping.
std::int32_t clamp_size_i32(std::int64_t value);
std::int32_t clamp_size_i32(std::uint64_t value);

}  // namespace device_profiler
}  // namespace sorvik::lab
