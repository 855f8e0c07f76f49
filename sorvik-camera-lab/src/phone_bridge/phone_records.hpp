#pragma once
// The phone bridge's records: a room's status with its depth telemetry, the
// metadata a source sends, the commands for the phone, their JSON forms and
// the camera tier read from the metadata.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "sorvik_common/json.hpp"

namespace sorvik::lab {

using SharedJpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PhoneLidarTelemetry {
  bool has_lidar_depth = false;
  std::optional<double> fingertip_z_mm;
  std::optional<double> paper_distance_mm;
  std::optional<bool> touch_confirmed_3d;
  std::optional<double> pitch_deg;
  std::optional<double> roll_deg;
  std::optional<double> gravity_down_x;
  std::optional<double> gravity_down_y;
  std::optional<double> screen_angle_deg;
  std::optional<std::string> gravity_convention;

  static constexpr const char* json_name = "PhoneLidarTelemetry";
  static constexpr auto json_fields() {
    using L = PhoneLidarTelemetry;
    return std::tuple{json_field_default("hasLidarDepth", &L::has_lidar_depth),
                      json_field("fingertipZMm", &L::fingertip_z_mm),
                      json_field("paperDistanceMm", &L::paper_distance_mm),
                      json_field("touchConfirmed3d", &L::touch_confirmed_3d),
                      json_field("pitchDeg", &L::pitch_deg),
                      json_field("rollDeg", &L::roll_deg),
                      json_field("gravityDownX", &L::gravity_down_x),
                      json_field("gravityDownY", &L::gravity_down_y),
                      json_field("screenAngleDeg", &L::screen_angle_deg),
                      json_field("gravityConvention", &L::gravity_convention)};
  }
};

struct PhoneDeviceStatus {
  std::string room;
  bool connected = false;
  std::string device_name;
  std::string os_hint;
  std::string camera_label;
  std::string facing_mode;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  double frame_kb = 0;
  std::uint64_t frame_count = 0;
  bool has_torch = false;
  bool torch_on = false;
  std::string transport = "none";
  std::string camera_tier = "tier1_standard_cam";
  std::string camera_tier_label = "Chờ kết nối iPhone / Phone";
  PhoneLidarTelemetry lidar;
  std::optional<Json> lens;
  std::uint64_t last_seen_ms = 0;

  static PhoneDeviceStatus empty(std::string room);
};

// The status as a free JSON object (keys sorted); `lens` only when present.
Json phone_status_json(const PhoneDeviceStatus& status);

struct PhoneMetaUpdate {
  std::string device_name;
  std::string os_hint;
  std::string camera_label;
  std::string facing_mode;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  bool has_torch = false;
  bool torch_on = false;
  std::string transport;
  std::optional<PhoneLidarTelemetry> lidar;
  std::optional<Json> lens;

  static constexpr const char* json_name = "PhoneMetaUpdate";
  static constexpr auto json_fields() {
    using M = PhoneMetaUpdate;
    return std::tuple{json_field_default("deviceName", &M::device_name),
                      json_field_default("osHint", &M::os_hint),
                      json_field_default("cameraLabel", &M::camera_label),
                      json_field_default("facingMode", &M::facing_mode),
                      json_field_default("width", &M::width),
                      json_field_default("height", &M::height),
                      json_field_default("fps", &M::fps),
                      json_field_default("hasTorch", &M::has_torch),
                      json_field_default("torchOn", &M::torch_on),
                      json_field_default("transport", &M::transport),
                      json_field("lidar", &M::lidar),
                      json_field("lens", &M::lens)};
  }
};

struct PhoneCommand {
  std::string cmd;
  std::optional<bool> on;
  std::optional<double> value;
  std::optional<std::string> preset;
  std::optional<Json> hud;

  static constexpr const char* json_name = "PhoneCommand";
  static constexpr auto json_fields() {
    using C = PhoneCommand;
    return std::tuple{json_field("cmd", &C::cmd), json_field("on", &C::on),
                      json_field("value", &C::value), json_field("preset", &C::preset),
                      json_field("hud", &C::hud)};
  }
};

// A command from a JSON value: an object, or an array of 1 to 5 values in
// field order (missing trailing ones absent). The error is a shape fault.
Result<PhoneCommand> decode_phone_command(const Json& value);
// The same from message text, which must hold exactly one JSON value.
Result<PhoneCommand> parse_phone_command(std::string_view text);
// Metadata from message text.
Result<PhoneMetaUpdate> parse_phone_meta(std::string_view text);

// What the phone receives: compact, keys cmd, on, value (a float), then
// preset and hud when present.
std::string phone_command_wire_text(const PhoneCommand& command);
// The command as a free JSON object (keys sorted), for replies.
Json phone_command_json(const PhoneCommand& command);

// The camera faces the user: facing mode "user", or "front" in its label.
bool phone_faces_user(const PhoneDeviceStatus& status);
bool is_ultrawide_lens(const PhoneDeviceStatus& status);
// The tier id and its label.
std::pair<std::string, std::string> classify_camera_tier(const PhoneDeviceStatus& status);

}  // namespace sorvik::lab
