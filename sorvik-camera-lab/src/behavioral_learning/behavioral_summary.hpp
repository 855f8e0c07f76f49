#pragma once
// The behavioral summary: counts, the running pointing error, the retained
// records, the calibration, the queue length and plain-English advice.

#include "sorvik_common/json_fwd.hpp"

namespace sorvik::lab {

struct PersistedBehavioralState;
struct UserCalibrationProfile;

// Keys sorted at every depth; pure. Callers hold the hub's lock.
Json build_summary_value(const PersistedBehavioralState& state,
                         const UserCalibrationProfile& calibration);

}  // namespace sorvik::lab
