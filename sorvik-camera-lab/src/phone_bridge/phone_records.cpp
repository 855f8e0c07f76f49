#include "phone_bridge/phone_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::size_t kCommandFields = 5;

bool contains(std::string_view text, std::string_view piece) {
  return text.find(piece) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  return std::any_of(pieces.begin(), pieces.end(),
                     [&](std::string_view piece) { return contains(text, piece); });
}

std::optional<double> lens_number(const Json& lens, std::string_view key) {
  const Json* value = json_member(lens, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

Json lidar_json(const PhoneLidarTelemetry& lidar) {
  Json j = Json::object();
  auto opt = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  j["hasLidarDepth"] = lidar.has_lidar_depth;
  j["fingertipZMm"] = opt(lidar.fingertip_z_mm);
  j["paperDistanceMm"] = opt(lidar.paper_distance_mm);
  j["touchConfirmed3d"] = opt(lidar.touch_confirmed_3d);
  j["pitchDeg"] = opt(lidar.pitch_deg);
  j["rollDeg"] = opt(lidar.roll_deg);
  j["gravityDownX"] = opt(lidar.gravity_down_x);
  j["gravityDownY"] = opt(lidar.gravity_down_y);
  j["screenAngleDeg"] = opt(lidar.screen_angle_deg);
  j["gravityConvention"] = opt(lidar.gravity_convention);
  return j;
}

}  // namespace

PhoneDeviceStatus PhoneDeviceStatus::empty(std::string room) {
  PhoneDeviceStatus status;
  status.room = std::move(room);
  return status;
}

Json phone_status_json(const PhoneDeviceStatus& s) {
  Json j = Json::object();
  j["room"] = s.room;
  j["connected"] = s.connected;
  j["deviceName"] = s.device_name;
  j["osHint"] = s.os_hint;
  j["cameraLabel"] = s.camera_label;
  j["facingMode"] = s.facing_mode;
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = s.fps;
  j["frameKb"] = s.frame_kb;
  j["frameCount"] = s.frame_count;
  j["hasTorch"] = s.has_torch;
  j["torchOn"] = s.torch_on;
  j["transport"] = s.transport;
  j["cameraTier"] = s.camera_tier;
  j["cameraTierLabel"] = s.camera_tier_label;
  j["lidar"] = lidar_json(s.lidar);
  if (s.lens) j["lens"] = *s.lens;
  j["lastSeenMs"] = s.last_seen_ms;
  return j;
}

Result<PhoneCommand> decode_phone_command(const Json& value) {
  if (value.is_array()) {
    if (value.empty() || value.size() > kCommandFields)
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct PhoneCommand with 1 to 5 elements");
    Json padded = value;
    while (padded.size() < kCommandFields) padded.push_back(nullptr);
    return decode_record<PhoneCommand>(padded);
  }
  return decode_record<PhoneCommand>(value);
}

Result<PhoneCommand> parse_phone_command(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(std::move(value.error()));
  return decode_phone_command(*value);
}

Result<PhoneMetaUpdate> parse_phone_meta(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(std::move(value.error()));
  return decode_record<PhoneMetaUpdate>(*value);
}

std::string phone_command_wire_text(const PhoneCommand& c) {
  OrderedJson j = OrderedJson::object();
  j["cmd"] = c.cmd;
  j["on"] = c.on ? OrderedJson(*c.on) : OrderedJson(nullptr);
  j["value"] = c.value ? OrderedJson(*c.value) : OrderedJson(nullptr);
  if (c.preset) j["preset"] = *c.preset;
  // Through the sorted JSON type, so every object inside comes out sorted.
  if (c.hud) j["hud"] = OrderedJson::parse(dump_json(*c.hud));
  return dump_json(j);
}

Json phone_command_json(const PhoneCommand& c) {
  Json j = Json::object();
  j["cmd"] = c.cmd;
  j["on"] = c.on ? Json(*c.on) : Json(nullptr);
  j["value"] = c.value ? Json(*c.value) : Json(nullptr);
  if (c.preset) j["preset"] = *c.preset;
  if (c.hud) j["hud"] = *c.hud;
  return j;
}

bool is_ultrawide_lens(const PhoneDeviceStatus& status) {
  const std::string label = to_ascii_lower(status.camera_label);
  if (contains_any(label, {"ultra wide", "ultrawide", "ultra-wide", "0.5x", "13mm"})) return true;
  if (!status.lens || !status.lens->is_object()) return false;
  const Json& lens = *status.lens;
  if (auto preset = json_string(lens, "preset");
      preset && contains_any(to_ascii_lower(*preset), {"ultrawide", "0.5x", "05x"}))
    return true;
  if (auto key = json_string(lens, "presetKey"); key && iequals_ascii(*key, "0.5x")) return true;
  if (auto focal = lens_number(lens, "focalMmEquiv"); focal && *focal > 0 && *focal <= 15)
    return true;
  // `zoom` stands in only for a missing `zoomFactor`, not for one of the wrong type.
  const std::optional<double> zoom = json_member(lens, "zoomFactor") != nullptr
                                         ? lens_number(lens, "zoomFactor")
                                         : lens_number(lens, "zoom");
  if (zoom && *zoom > 0 && *zoom <= 0.72) return true;
  if (auto lidar = json_bool(lens, "hasLidarOnActiveLens"); lidar && !*lidar) return true;
  return false;
}

std::pair<std::string, std::string> classify_camera_tier(const PhoneDeviceStatus& s) {
  const std::string device = to_ascii_lower(s.device_name);
  const std::string label = to_ascii_lower(s.camera_label);
  const bool front = phone_faces_user(s);
  const bool ultrawide = !front && is_ultrawide_lens(s);
  const bool back = !front && (iequals_ascii(s.facing_mode, "environment") ||
                               contains_any(label, {"back", "rear", "wide"}));
  const bool apple = contains(device, "iphone") || iequals_ascii(s.os_hint, "ios");
  if (s.lidar.has_lidar_depth && !ultrawide && !front)
    return {"tier3_lidar_3d", fmt::format("Tier 3: {} LiDAR 3D Depth ({}×{} · Z-Axis mm)",
                                          apple ? "iPhone Pro" : "LiDAR Phone", s.width, s.height)};
  const std::string_view name = apple ? "iPhone" : "Phone";
  const std::uint32_t w = std::max<std::uint32_t>(s.width, 1280);
  const std::uint32_t h = std::max<std::uint32_t>(s.height, 720);
  const std::string_view led = s.has_torch ? " + LED" : "";
  if (ultrawide)
    return {"tier2_phone_back_lidar_af",
            fmt::format("Tier 2: {} Ultra-Wide 0.5x ({}×{} · 13mm No-LiDAR{})", name, w, h, led)};
  if (back && (s.width >= 1280 || apple || s.has_torch))
    return {"tier2_phone_back_lidar_af",
            fmt::format("Tier 2: {} Back Cam ({}×{} · Optical/LiDAR-AF{})", name, w, h, led)};
  return {"tier1_standard_cam",
          fmt::format("Tier 1: Standard Camera ({}×{})", std::max<std::uint32_t>(s.width, 640),
                      std::max<std::uint32_t>(s.height, 480))};
}

bool phone_faces_user(const PhoneDeviceStatus& status) {
  return iequals_ascii(status.facing_mode, "user") ||
         contains(to_ascii_lower(status.camera_label), "front");
}

}  // namespace sorvik::lab
