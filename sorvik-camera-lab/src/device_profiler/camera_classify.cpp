#include "device_profiler/camera_classify.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "device_profiler/device_profiler_hub.hpp"
#include "sorvik_common/numbers.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik::lab::device_profiler {
namespace {

constexpr std::size_t kSlugMaxBytes = 48;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A byte that may stand right before or after a colon pair.
bool is_pair_boundary(char c) {
  return !is_alnum(c) && c != ':';
}
bool all_hex(std::string_view text) {
  return std::ranges::all_of(text, is_hex);
}
bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  return std::ranges::any_of(pieces, [&](std::string_view p) { return contains(text, p); });
}

std::string hex4(unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(4, '0');
  for (int i = 3; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kDigits[value & 15];
  return out;
}

std::string lowered_clean(std::string_view text) {
  return to_ascii_lower(trim_unicode(text));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kVendors{{
    {"046d", "Logitech"},
    {"05ac", "Apple"},
    {"045e", "Microsoft"},
    {"0fd9", "Elgato"},
    {"1532", "Razer"},
    {"291a", "Anker"},
    {"3564", "OBSBOT"},
    {"2e1a", "Insta360"},
    {"054c", "Sony"},
    {"04a9", "Canon"},
    {"0c45", "Microdia"},
    {"1bcf", "Sunplus"},
    {"0bda", "Realtek"},
    {"04f2", "Chicony"},
    {"13d3", "IMC Networks"},
}};

}  // namespace

std::string slugify(std::string_view text) {
  std::string out;
  bool after_kept = false;
  for (char c : to_ascii_lower(trim_unicode(text))) {
    if (out.size() >= kSlugMaxBytes) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      after_kept = true;
    } else if (after_kept) {
      // A multi-byte character is one separator: its later bytes follow a "_".
      out.push_back('_');
      after_kept = false;
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out.empty() ? "camera" : out;
}

std::optional<std::pair<std::string, std::string>> parse_colon_hex_vid_pid(std::string_view t) {
  const std::size_t n = t.size();
  if (n < 9) return std::nullopt;
  const auto pair_at = [&](std::size_t at) {
    return std::pair{to_ascii_lower(t.substr(at, 4)), to_ascii_lower(t.substr(at + 5, 4))};
  };
  if (t[4] == ':' && all_hex(t.substr(0, 4)) && all_hex(t.substr(5, 4)) &&
      (n == 9 || is_pair_boundary(t[9])))
    return pair_at(0);
  for (std::size_t i = 0; i + 10 <= n; ++i) {
    if (t[i + 5] != ':' || !is_pair_boundary(t[i])) continue;
    if (i + 10 < n && !is_pair_boundary(t[i + 10])) continue;
    if (all_hex(t.substr(i + 1, 4)) && all_hex(t.substr(i + 6, 4))) return pair_at(i + 1);
  }
  return std::nullopt;
}

std::string strip_trailing_vid_pid(std::string_view name) {
  const std::string_view t = trim_unicode(name);
  const std::size_t open = t.rfind('(');
  if (!t.ends_with(')') || open == std::string_view::npos) return std::string(t);
  const std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  const std::string_view before = trim_unicode(t.substr(0, open));
  if (parse_colon_hex_vid_pid(inner) && !before.empty()) return std::string(before);
  return std::string(t);
}

std::optional<std::string> extract_labeled_usb_id(std::string_view text, std::string_view label) {
  const std::string lower = to_ascii_lower(text);
  for (std::size_t at = lower.find(label); at != std::string::npos;
       at = lower.find(label, at + label.size())) {
    std::string_view value = text.substr(at + label.size());
    if (value.starts_with("0x") || value.starts_with("0X")) {
      value.remove_prefix(2);
      std::size_t digits = 0;
      while (digits < value.size() && is_hex(value[digits])) ++digits;
      if (digits >= 1 && digits <= 4) {
        unsigned id = 0;
        for (char c : value.substr(0, digits))
          id = id * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        return hex4(id);
      }
      continue;
    }
    std::size_t digits = 0;
    std::uint64_t id = 0;
    while (digits < value.size() && is_digit(value[digits])) {
      // Past 65535 the value no longer matters, only that it is too large.
      id = std::min<std::uint64_t>(id * 10 + static_cast<unsigned>(value[digits] - '0'), 65536);
      ++digits;
    }
    if (digits >= 1 && id <= 65535) return hex4(static_cast<unsigned>(id));
  }
  return std::nullopt;
}

std::optional<std::string> extract_hex_prefixed_usb_id(std::string_view text,
                                                       std::string_view prefix) {
  const std::string lower = to_ascii_lower(text);
  for (std::size_t at = lower.find(prefix); at != std::string::npos;
       at = lower.find(prefix, at + prefix.size())) {
    const std::string_view value = std::string_view(lower).substr(at + prefix.size());
    std::size_t digits = 0;
    while (digits < value.size() && is_hex(value[digits])) ++digits;
    if (digits == 4) return std::string(value.substr(0, 4));
  }
  return std::nullopt;
}

UsbIds parse_usb_vid_pid_single(std::string_view text) {
  if (trim_unicode(text).empty()) return {};
  auto vendor = extract_labeled_usb_id(text, "vendorid_");
  auto product = extract_labeled_usb_id(text, "productid_");
  if (vendor && product) return {std::move(*vendor), std::move(*product)};
  if (auto pair = parse_colon_hex_vid_pid(text)) return std::move(*pair);
  vendor = extract_hex_prefixed_usb_id(text, "vid_");
  product = extract_hex_prefixed_usb_id(text, "pid_");
  if (vendor && product) return {std::move(*vendor), std::move(*product)};
  return {};
}

UsbIds parse_usb_vid_pid(std::string_view first, std::string_view second) {
  for (std::string_view text : {first, second}) {
    UsbIds ids = parse_usb_vid_pid_single(text);
    if (!ids.first.empty() && !ids.second.empty()) return ids;
  }
  return {};
}

std::optional<std::string> infer_vendor_name(std::string_view vendor_id) {
  if (vendor_id.size() != 4) return std::nullopt;
  for (const auto& [id, name] : kVendors)
    if (id == vendor_id) return std::string(name);
  return std::nullopt;
}

std::string build_camera_key(std::string_view vendor_id, std::string_view product_id,
                             std::string_view name) {
  if (!vendor_id.empty() && !product_id.empty())
    return "usb:" + std::string(vendor_id) + ":" + std::string(product_id);
  return "native:" + slugify(strip_trailing_vid_pid(name));
}

std::string classify_transport_type(std::string_view device_type, std::string_view model_id,
                                    std::string_view name, std::string_view vendor_id,
                                    std::string_view product_id) {
  const std::string type = lowered_clean(device_type);
  const std::string model = lowered_clean(model_id);
  const std::string n = lowered_clean(name);
  if (type == "deskviewcamera" || contains(n, "desk view")) return "desk_view_ultra_wide";
  if (type == "continuitycamera" || contains(model, "continuity") ||
      contains_any(n, {"continuity", "iphone", "ipad"}))
    return "continuity_iphone";
  if (type == "builtinwideangle" ||
      contains_any(n, {"facetime", "built-in", "macbook", "studio display"}) ||
      contains_any(model, {"appleh13camin", "applecamera"}))
    return "builtin_facetime";
  if (!vendor_id.empty() || !product_id.empty() || contains(model, "uvc") ||
      contains_any(n, {"usb", "webcam", "logitech", "c920", "c922", "brio", "elgato", "obsbot",
                       "insta360", "razer", "anker"}))
    return "usb_uvc";
  return "external_unknown";
}

std::string classify_focus_capability(std::optional<bool> continuous, std::optional<bool> autofocus,
                                      std::span<const std::string> modes,
                                      std::optional<std::string_view> hint) {
  if (continuous == true) return "continuous_autofocus";
  if (autofocus == true) return "autofocus";
  if (continuous == false && autofocus == false) return "fixed_focus";
  bool any_continuous = false, any_auto = false, any_manual = false, any_fixed = false;
  for (const std::string& raw : modes) {
    const std::string mode = lowered_clean(raw);
    if (contains(mode, "continuous"))
      any_continuous = true;
    else if (contains_any(mode, {"single", "auto"}))
      any_auto = true;
    else if (contains(mode, "manual"))
      any_manual = true;
    else if (contains(mode, "fixed") || mode == "none")
      any_fixed = true;
  }
  if (any_continuous) return "continuous_autofocus";
  if (any_auto) return "autofocus";
  if (any_manual) return "manual_focus";
  if (any_fixed) return "fixed_focus";
  if (hint) {
    const std::string h = lowered_clean(*hint);
    if (contains(h, "continuous")) return "continuous_autofocus";
    if (contains(h, "autofocus") || h == "auto" || contains(h, "single")) return "autofocus";
    if (contains(h, "manual")) return "manual_focus";
    if (contains(h, "fixed")) return "fixed_focus";
  }
  return "unknown";
}

std::string default_touch_precision_mode(bool has_lidar, std::string_view transport_type,
                                         bool has_autofocus) {
  if (has_lidar) return "lidar_3d_depth";
  if (transport_type == "lan_phone_wss" || transport_type == "continuity_iphone")
    return "dual_cam_or_af_optical";
  return has_autofocus ? "1-cam-af" : "1-cam";
}

TierVerdict classify_compatibility_tier(std::int32_t frame_px, bool autofocus, bool lidar,
                                        bool anchor_lock, std::uint64_t anchors_visible,
                                        double sharpness, double contrast, double mean_luma) {
  const std::string px = std::to_string(frame_px);
  const std::string n = std::to_string(anchors_visible);
  const std::string s = format_fixed(sharpness, 1);
  const double s_min = autofocus || lidar ? 18 : 22;
  if (frame_px >= 960 && sharpness >= s_min && (anchors_visible >= 3 || anchor_lock))
    return {kTierS,
            "Tier S Vivozoze Pro: " + px + "px optics, sharpness " + s + ", " + n +
                " anchors detected" + (lidar ? " with LiDAR depth" : "") + ".",
            "Camera optics and anchor lock meet Vivozoze Pro standards. Keep even desk lighting "
            "and steady framing for full precision.",
            "Quang học camera và độ khóa thẻ đạt chuẩn Vivozoze Pro. Hãy giữ ánh sáng mặt bàn đều "
            "và khung hình ổn định để đạt độ chính xác tối đa."};
  if (frame_px >= 640 && sharpness >= 12 && (contrast >= 24 || anchors_visible >= 2 || anchor_lock))
    return {kTierA,
            "Tier A Vare Ready: " + px + "px frame, sharpness " + s + ", contrast " +
                format_fixed(contrast, 1) + ", " + n + " anchors visible.",
            "Camera is ready for daily Leafmark desk lessons. Switch to 1080p or pair an iPhone "
            "as Cam 2 to upgrade to Vivozoze Pro touch accuracy.",
            "Camera sẵn sàng cho bài học Leafmark trên bàn. Chuyển lên 1080p hoặc ghép nối iPhone "
            "làm Cam 2 để nâng cấp độ chính xác chạm Vivozoze Pro."};
  if (sharpness >= 6) {
    const char* why = mean_luma < 65    ? "Low desk brightness detected"
                      : mean_luma > 225 ? "Strong glare or overexposure detected"
                                        : "Moderate edge sharpness or framing distance";
    return {kTierB,
            std::string("Tier B Needs Light or Distance: ") + why + " (sharpness " + s + ", luma " +
                format_fixed(mean_luma, 0) + ", " + n + " anchors).",
            "Improve desk lighting, avoid glossy glare, tilt the camera cleanly over the sheet, "
            "and keep the lens 30-42 cm above the page.",
            "Hãy tăng ánh sáng đèn bàn, tránh chói lóa mặt giấy, căn góc camera thẳng hơn và giữ "
            "ống kính cách trang giấy khoảng 30-42 cm."};
  }
  return {kTierF,
          "Tier F Fixed-Focus Blurry: sharpness " + s +
              " is below 6.0, indicating severe close-range defocus (< 28 cm).",
          "Fixed-focus close-range blur detected (< 28 cm). Raise the camera to 34-40 cm, use a "
          "mirror clip or macro lens, or pair an iPhone as Cam 2.",
          "Phát hiện mờ do ống kính lấy nét cố định ở khoảng cách gần (< 28 cm). Hãy nâng camera "
          "lên 34-40 cm, gắn gương kẹp/kính macro, hoặc ghép nối iPhone làm Cam 2."};
}

bool is_placeholder_browser_camera_name(std::string_view name) {
  const std::string lower = to_ascii_lower(trim_unicode(name));
  if (lower.empty() || lower == "browser camera") return true;
  constexpr std::string_view kPrefix = "browser camera ";
  if (!lower.starts_with(kPrefix)) return false;
  const std::string_view rest = trim_unicode(std::string_view(lower).substr(kPrefix.size()));
  return !rest.empty() && std::ranges::all_of(rest, is_digit);
}

bool is_phantom_browser_camera(const CameraProfileRecord& record) {
  return record.sample_count == 0 && (record.camera_key == "native:browser_camera" ||
                                      is_placeholder_browser_camera_name(record.camera_name));
}

std::int32_t clamp_size_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t clamp_size_i32(std::uint64_t value) {
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace sorvik::lab::device_profiler
