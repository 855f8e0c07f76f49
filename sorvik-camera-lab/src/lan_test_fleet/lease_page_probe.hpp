#pragma once
// The camera-lease and upside-down page probe: two private lease hubs walked
// through claim, cross-tab preemption, fenced heartbeats and releases, then
// one synthetic frame of sheet #18 seen turned by 180 degrees.

#include "lan_test_fleet/self_test_steps.hpp"
#include "sorvik_cv/pose_tracker.hpp"

namespace sorvik::lab {

ProbeOutcome run_camera_lease_and_page_probe();

// The page half's verdict on the tracker's update: locked, fresh page tag 18
// and ten anchors, else the first reason.
ProbeOutcome judge_upside_down_page_update(const sorvik_cv::PaperPoseUpdate& update);

}  // namespace sorvik::lab
