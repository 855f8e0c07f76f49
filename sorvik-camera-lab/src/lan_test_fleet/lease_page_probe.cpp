#include "lan_test_fleet/lease_page_probe.hpp"

#include <array>
#include <string>
#include <vector>

#include "camera_lease/camera_lease_hub.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_cv/detector.hpp"
#include "sorvik_cv/pose_tracker.hpp"

namespace sorvik::lab {
namespace {

struct LeaseTab {
  const char* client_id;
  const char* owner_group_id;
  const char* tab_label;
  const char* surface;
};

constexpr LeaseTab kTabA{"leafmark_tab_a", "group_leafmark_a", "Leafmark Tab A", "leafmark"};
constexpr LeaseTab kDesk{"desk_studio_guided_test", "group_desk_studio", "Vizu Riride Guided Test",
                         "desk_studio_guided_test"};
constexpr const char* kDevice = "cam_overhead_1";

constexpr std::array<std::uint16_t, 10> kAnchorTags{0, 1, 2, 3, 18, 24, 25, 26, 27, 28};
constexpr double kPxPerMm = 2.6;

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* value = json_member(object, key);
  return value != nullptr ? *value : kNull;
}
bool bool_is(const Json& object, std::string_view key, bool expected) {
  return json_bool(object, key) == std::optional<bool>(expected);
}
bool text_is(const Json& object, std::string_view key, std::string_view expected) {
  auto text = json_string(object, key);
  return text && *text == expected;
}
bool uint_is(const Json& object, std::string_view key, std::uint64_t expected) {
  return json_uint(object, key) == std::optional<std::uint64_t>(expected);
}

ClaimCameraLeaseRequest claim_of(const LeaseTab& tab) {
  ClaimCameraLeaseRequest request;
  request.client_id = tab.client_id;
  request.tab_label = tab.tab_label;
  request.owner_group_id = tab.owner_group_id;
  request.surface = tab.surface;
  request.device_ids = {kDevice};
  return request;
}

HeartbeatCameraLeaseRequest heartbeat_of(const LeaseTab& tab, bool claim_if_unowned,
                                         std::optional<std::uint64_t> epoch,
                                         const std::string& instance) {
  HeartbeatCameraLeaseRequest request;
  request.client_id = tab.client_id;
  request.tab_label = tab.tab_label;
  request.owner_group_id = tab.owner_group_id;
  request.surface = tab.surface;
  request.device_ids = {kDevice};
  request.claim_if_unowned = claim_if_unowned;
  request.expected_lease_epoch = epoch;
  request.expected_instance_id = instance;
  return request;
}

ReleaseCameraLeaseRequest release_of(const LeaseTab& tab, std::optional<std::uint64_t> epoch,
                                     const std::string& instance) {
  ReleaseCameraLeaseRequest request;
  request.client_id = tab.client_id;
  request.owner_group_id = tab.owner_group_id;
  request.expected_lease_epoch = epoch;
  request.expected_instance_id = instance;
  return request;
}

std::string quoted(const std::string& text) {
  return Json(text).dump();
}

std::unexpected<std::string> failed(std::string_view reason, const Json& reply) {
  return std::unexpected(std::string(reason) + dump_json(reply));
}

ProbeOutcome run_lease_steps() {
  CameraLeaseHub hub_a;
  CameraLeaseHub hub_b;
  const std::string i = hub_a.coordinator_instance_id();
  const std::string j = hub_b.coordinator_instance_id();
  if (i.empty() || j.empty() || i == j)
    return std::unexpected("coordinatorInstanceId uniqueness check failed: inst_a=" + quoted(i) +
                           ", inst_b=" + quoted(j));
  const Json status = hub_a.status_snapshot();
  if (!text_is(status, "coordinatorInstanceId", i))
    return failed("status_snapshot missing coordinatorInstanceId: ", status);

  auto claim_a = hub_a.claim(claim_of(kTabA));
  if (!claim_a) return std::unexpected(claim_a.error().message());
  const Json& active_a = member_or_null(*claim_a, "activeLease");
  if (!bool_is(*claim_a, "ownsLease", true) || !bool_is(*claim_a, "preemptedPrevious", false) ||
      !text_is(*claim_a, "coordinatorInstanceId", i) ||
      !text_is(active_a, "coordinatorInstanceId", i) ||
      !text_is(active_a, "clientId", kTabA.client_id))
    return failed("initial leafmark_tab_a claim failed: ", *claim_a);
  const std::optional<std::uint64_t> e0 = json_uint(*claim_a, "leaseEpoch");

  auto claim_b = hub_a.claim(claim_of(kDesk));
  if (!claim_b) return std::unexpected(claim_b.error().message());
  const Json& previous = member_or_null(*claim_b, "previousOwner");
  const Json& active_b = member_or_null(*claim_b, "activeLease");
  if (!bool_is(*claim_b, "ownsLease", true) || !bool_is(*claim_b, "preemptedPrevious", true) ||
      !text_is(*claim_b, "coordinatorInstanceId", i) ||
      !text_is(previous, "coordinatorInstanceId", i) ||
      !text_is(previous, "clientId", kTabA.client_id) ||
      !text_is(active_b, "coordinatorInstanceId", i) ||
      !text_is(active_b, "clientId", kDesk.client_id))
    return failed("desk_studio_guided_test preemption failed: ", *claim_b);

  auto stale_beat = hub_a.heartbeat(heartbeat_of(kTabA, true, e0, i));
  if (!stale_beat) return std::unexpected(stale_beat.error().message());
  if (!bool_is(*stale_beat, "ownsLease", false) ||
      !text_is(*stale_beat, "coordinatorInstanceId", i) ||
      !text_is(member_or_null(*stale_beat, "preemptedBy"), "clientId", kDesk.client_id))
    return failed("preempted heartbeat rejection failed: ", *stale_beat);

  auto stale_release = hub_a.release(release_of(kTabA, e0, i));
  if (!stale_release) return std::unexpected(stale_release.error().message());
  if (!bool_is(*stale_release, "released", false) ||
      !text_is(*stale_release, "coordinatorInstanceId", i) ||
      !text_is(member_or_null(*stale_release, "activeLease"), "clientId", kDesk.client_id))
    return failed("stale release rejection failed: ", *stale_release);

  const std::optional<std::uint64_t> b1 = json_uint(*claim_b, "leaseEpoch");
  if (!b1) return failed("missing claim_b leaseEpoch: ", *claim_b);
  auto reclaim = hub_a.claim(claim_of(kDesk));
  if (!reclaim) return std::unexpected(reclaim.error().message());
  const std::optional<std::uint64_t> b2_read = json_uint(*reclaim, "leaseEpoch");
  if (!b2_read) return failed("missing reclaim_b leaseEpoch: ", *reclaim);
  const std::uint64_t b2 = *b2_read;
  if (!bool_is(*reclaim, "ownsLease", true) || !bool_is(*reclaim, "preemptedPrevious", false) ||
      !text_is(*reclaim, "coordinatorInstanceId", i) || b2 <= *b1)
    return failed("same-group re-claim failed to mint strictly higher epoch (b1=" +
                      std::to_string(*b1) + ", b2=" + std::to_string(b2) + "): ",
                  *reclaim);

  HeartbeatCameraLeaseRequest unfenced = heartbeat_of(kDesk, true, std::nullopt, i);
  unfenced.surface = "leafmark";
  unfenced.tab_label = "Unfenced Mutation Attempt";
  unfenced.device_ids = {"cam_stale"};
  auto unfenced_beat = hub_a.heartbeat(unfenced);
  if (!unfenced_beat) return std::unexpected(unfenced_beat.error().message());
  if (!bool_is(*unfenced_beat, "ownsLease", false) ||
      !bool_is(*unfenced_beat, "staleEpoch", true) ||
      !bool_is(*unfenced_beat, "missingExpectedEpoch", true) ||
      !text_is(*unfenced_beat, "coordinatorInstanceId", i) ||
      !uint_is(*unfenced_beat, "leaseEpoch", b2) ||
      !text_is(member_or_null(*unfenced_beat, "activeLease"), "tabLabel", kDesk.tab_label))
    return failed("unfenced same-group heartbeat rejection failed: ", *unfenced_beat);

  HeartbeatCameraLeaseRequest other_process = heartbeat_of(kDesk, false, b2, j);
  other_process.tab_label = "Stale Process Attempt";
  auto foreign_beat = hub_a.heartbeat(other_process);
  if (!foreign_beat) return std::unexpected(foreign_beat.error().message());
  if (!bool_is(*foreign_beat, "ownsLease", false) || !bool_is(*foreign_beat, "staleEpoch", true) ||
      !bool_is(*foreign_beat, "instanceMismatch", true) ||
      !text_is(*foreign_beat, "coordinatorInstanceId", i) ||
      !text_is(member_or_null(*foreign_beat, "activeLease"), "tabLabel", kDesk.tab_label))
    return failed("instance-mismatch heartbeat rejection failed: ", *foreign_beat);

  auto valid_beat = hub_a.heartbeat(heartbeat_of(kDesk, false, b2, i));
  if (!valid_beat) return std::unexpected(valid_beat.error().message());
  if (!bool_is(*valid_beat, "ownsLease", true) || !bool_is(*valid_beat, "staleEpoch", false) ||
      !text_is(*valid_beat, "coordinatorInstanceId", i) || !uint_is(*valid_beat, "leaseEpoch", b2))
    return failed("valid fenced heartbeat failed: ", *valid_beat);

  auto unfenced_release = hub_a.release(release_of(kDesk, std::nullopt, i));
  if (!unfenced_release) return std::unexpected(unfenced_release.error().message());
  if (!bool_is(*unfenced_release, "released", false) ||
      !bool_is(*unfenced_release, "staleEpoch", true) ||
      !bool_is(*unfenced_release, "missingExpectedEpoch", true) ||
      !text_is(*unfenced_release, "coordinatorInstanceId", i) ||
      !uint_is(*unfenced_release, "leaseEpoch", b2) ||
      !uint_is(member_or_null(*unfenced_release, "activeLease"), "leaseEpoch", b2))
    return failed("unfenced same-group release rejection failed: ", *unfenced_release);

  auto foreign_release = hub_a.release(release_of(kDesk, b2, j));
  if (!foreign_release) return std::unexpected(foreign_release.error().message());
  if (!bool_is(*foreign_release, "released", false) ||
      !bool_is(*foreign_release, "staleEpoch", true) ||
      !bool_is(*foreign_release, "instanceMismatch", true) ||
      !text_is(*foreign_release, "coordinatorInstanceId", i) ||
      !uint_is(member_or_null(*foreign_release, "activeLease"), "leaseEpoch", b2))
    return failed("instance-mismatch release rejection failed: ", *foreign_release);

  auto superseded = hub_a.release(release_of(kDesk, *b1, i));
  if (!superseded) return std::unexpected(superseded.error().message());
  if (!bool_is(*superseded, "released", false) || !bool_is(*superseded, "staleEpoch", true) ||
      !bool_is(*superseded, "missingExpectedEpoch", false) ||
      !text_is(*superseded, "coordinatorInstanceId", i) ||
      !uint_is(*superseded, "leaseEpoch", b2) ||
      !uint_is(member_or_null(*superseded, "activeLease"), "leaseEpoch", b2))
    return failed("same-group stale-epoch release rejection failed: ", *superseded);

  auto released = hub_a.release(release_of(kDesk, b2, i));
  if (!released) return std::unexpected(released.error().message());
  const Json* active_after = json_member(*released, "activeLease");
  if (!bool_is(*released, "released", true) || !bool_is(*released, "staleEpoch", false) ||
      !text_is(*released, "coordinatorInstanceId", i) || active_after == nullptr ||
      !active_after->is_null())
    return failed("valid release failed: ", *released);
  return {};
}

// The ten detections of sheet #18 as a 1280x720 camera sees it upside down.
std::vector<sorvik_cv::DetectedTag> upside_down_sheet_detections(std::string* missing_reason) {
  const sorvik_cv::SheetSpec sheet = sorvik_cv::a5_sheet_spec();
  std::vector<sorvik_cv::DetectedTag> tags;
  for (std::uint16_t id : kAnchorTags) {
    auto tag_anchor = sorvik_cv::anchor_spec_for_tag(id, sheet);
    if (!tag_anchor) {
      if (missing_reason != nullptr)
        *missing_reason = "missing anchor_spec_for_tag for tag #" + std::to_string(id);
      return {};
    }
    const double u = 640 - kPxPerMm * (tag_anchor->center_mm.x - 74);
    const double v = 360 - kPxPerMm * (tag_anchor->center_mm.y - 105);
    const double h = kPxPerMm / 2 * tag_anchor->size_mm;
    sorvik_cv::DetectedTag tag;
    tag.id = id;
    tag.label = "tag-" + std::to_string(id);
    tag.rot = 2;
    tag.mirrored = false;
    tag.hamming = 0;
    tag.contrast = 180;
    tag.center = {u, v};
    tag.corners = {sorvik_cv::Point2{u + h, v + h}, sorvik_cv::Point2{u - h, v + h},
                   sorvik_cv::Point2{u - h, v - h}, sorvik_cv::Point2{u + h, v - h}};
    const double side_px = kPxPerMm * tag_anchor->size_mm;
    tag.area_px = side_px * side_px;
    tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace

ProbeOutcome judge_upside_down_page_update(const sorvik_cv::PaperPoseUpdate& update) {
  if (!update.page.locked)
    return std::unexpected(std::string("180-deg 10-anchor Sheet #18 failed to lock"));
  if (update.page.fresh_page_tag_id != std::optional<std::uint16_t>(18)) {
    const std::string shown = update.page.fresh_page_tag_id
                                  ? "Some(" + std::to_string(*update.page.fresh_page_tag_id) + ")"
                                  : std::string("None");
    return std::unexpected("expected fresh_page_tag_id == Some(18), got " + shown);
  }
  if (update.anchor_count != 10)
    return std::unexpected("expected anchor_count == 10, got " +
                           std::to_string(update.anchor_count));
  return {};
}

ProbeOutcome run_camera_lease_and_page_probe() {
  if (auto lease = run_lease_steps(); !lease) return lease;

  std::string missing;
  const std::vector<sorvik_cv::DetectedTag> tags = upside_down_sheet_detections(&missing);
  if (!missing.empty()) return std::unexpected(missing);
  sorvik_cv::PaperPoseTracker tracker;
  const sorvik_cv::PaperPoseUpdate update =
      tracker.update_with_frame(tags, sorvik_cv::a5_sheet_spec(), 33.0, 1280, 720);
  if (auto page = judge_upside_down_page_update(update); !page) return page;
  return "Verified CameraLeaseHub claim/preempt/heartbeat/release lifecycle and 180-deg rotated "
         "10-anchor Sheet #18 lock (fresh_page_tag_id=18, anchors=10, "
         "sheet=kavrano-fulla4-jobs-01)";
}

}  // namespace sorvik::lab
