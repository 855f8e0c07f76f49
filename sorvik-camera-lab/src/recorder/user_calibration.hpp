#pragma once
// The per-user pointer calibration in lab-sessions/user_calibration.json: a
// pointing bias and extra padding per touch zone. The recorder derives it
// from the pointing events of recorded sessions; the behavioral learning hub
// learns it online and keeps its own copy.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr const char* kUserCalibrationName = "user_calibration.json";
inline constexpr std::size_t kCalibrationSessions = 25;

struct UserCalibrationProfile {
  std::uint64_t updated_at_ms = 0;
  std::uint64_t sessions_analyzed = 0;
  std::uint64_t near_miss_samples = 0;
  std::uint64_t soft_snap_samples = 0;
  std::uint64_t self_correction_samples = 0;
  double user_bias_x_mm = 0;
  double user_bias_y_mm = 0;
  std::map<std::string, double, std::less<>> zone_extra_pad_mm;

  static constexpr const char* json_name = "UserCalibrationProfile";
  static constexpr bool json_object_only = true;
  static constexpr auto json_fields() {
    using P = UserCalibrationProfile;
    return std::tuple{json_field("updatedAtMs", &P::updated_at_ms),
                      json_field("sessionsAnalyzed", &P::sessions_analyzed),
                      json_field("nearMissSamples", &P::near_miss_samples),
                      json_field("softSnapSamples", &P::soft_snap_samples),
                      json_field_default("selfCorrectionSamples", &P::self_correction_samples),
                      json_field("userBiasXMm", &P::user_bias_x_mm),
                      json_field("userBiasYMm", &P::user_bias_y_mm),
                      json_field("zoneExtraPadMm", &P::zone_extra_pad_mm)};
  }

  bool operator==(const UserCalibrationProfile&) const = default;
};

// Pretty JSON, keys in declared order, no trailing newline.
std::string user_calibration_file_text(const UserCalibrationProfile& profile);
// The file form read back strictly (a repeated key fails); every key but
// selfCorrectionSamples must be there.
Result<UserCalibrationProfile> parse_user_calibration(std::string_view text);

// Sums the soft snaps and near misses of event logs into a profile.
class CalibrationTally {
 public:
  // One readable session log; each line is one JSON event.
  void add_session_log(std::string_view text);
  // The profile so far, stamped `now_ms`; selfCorrectionSamples stays 0.
  UserCalibrationProfile profile(std::uint64_t now_ms) const;

 private:
  void add_bias_sample(double weight, double dx, double dy);

  UserCalibrationProfile counts_;
  std::map<std::string, double, std::less<>> zone_scores_;
  std::uint64_t bias_samples_ = 0;
  double weight_sum_ = 0, x_sum_ = 0, y_sum_ = 0;
};

// What the recorder stores: its own computation, except that a hub which has
// counted self-corrections keeps its count and both biases, so an end of
// session never erases what the hub learned.
UserCalibrationProfile calibration_to_store(UserCalibrationProfile computed,
                                            const UserCalibrationProfile& hub);

// The user-calibration route's view: the hub's copy, taking the recorder's
// bias only while the hub has learned none of its own, and the larger
// padding of each zone.
UserCalibrationProfile merge_user_calibration(UserCalibrationProfile hub,
                                              const UserCalibrationProfile& recorder);

}  // namespace sorvik::lab
