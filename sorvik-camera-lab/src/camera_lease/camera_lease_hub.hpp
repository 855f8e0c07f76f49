#pragma once
// The camera lease: which browser tab drives the cameras. One in-memory lease
// held by a client on behalf of an owner group, renewed by heartbeats, lost
// after 18 s of silence on the monotonic clock, and fenced by an epoch so a
// preempted tab, or one that remembers a lease from an earlier engine process,
// cannot renew or release the current owner's lease. The newest claim wins.
//
// Every operation runs start to finish under the hub's one mutex and never
// waits inside it. Refusals are ordinary replies whose flags say why; the only
// error is a client id that is empty once sanitised.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sorvik_common/clock.hpp"
#include "sorvik_common/json.hpp"
#include "sorvik_common/result.hpp"

namespace sorvik::lab {

inline constexpr std::uint64_t kCameraLeaseTtlMs = 18'000;
inline constexpr std::size_t kLeaseIdMaxChars = 96;
inline constexpr std::size_t kLeaseSurfaceMaxChars = 48;
inline constexpr std::size_t kLeaseMaxDeviceIds = 8;
inline constexpr const char* kClientIdRequired = "clientId is required";

// Removes control characters (U+0000..U+001F, U+007F..U+009F), trims white
// space, keeps at most max_chars scalar values and trims again.
std::string sanitize_field(std::string_view text, std::size_t max_chars);

// Each id sanitised to 96 characters; empty ids and repeats dropped, first
// occurrences kept in order, at most 8.
std::vector<std::string> sanitize_device_ids(const std::vector<std::string>& ids);

struct ActiveCameraLease {
  std::string coordinator_instance_id;
  std::uint64_t lease_epoch = 0;
  std::string client_id;
  std::string owner_group_id;
  std::string surface;
  std::string tab_label;
  std::vector<std::string> device_ids;
  std::uint64_t claimed_at_ms = 0;
  std::uint64_t heartbeat_at_ms = 0;
  // Informational; expiry itself follows the monotonic deadline.
  std::uint64_t expires_at_ms = 0;

  static constexpr auto json_fields() {
    using L = ActiveCameraLease;
    return std::tuple{json_field("coordinatorInstanceId", &L::coordinator_instance_id),
                      json_field("leaseEpoch", &L::lease_epoch),
                      json_field("clientId", &L::client_id),
                      json_field("ownerGroupId", &L::owner_group_id),
                      json_field("surface", &L::surface),
                      json_field("tabLabel", &L::tab_label),
                      json_field("deviceIds", &L::device_ids),
                      json_field("claimedAtMs", &L::claimed_at_ms),
                      json_field("heartbeatAtMs", &L::heartbeat_at_ms),
                      json_field("expiresAtMs", &L::expires_at_ms)};
  }
};

// The lease in force with its deadline in monotonic milliseconds.
struct CameraLeaseEntry {
  ActiveCameraLease lease;
  std::uint64_t deadline_monotonic_ms = 0;
};

struct ClaimCameraLeaseRequest {
  std::string client_id;
  std::optional<std::string> tab_label;
  std::optional<std::string> owner_group_id;  // absent: the client's own group
  std::optional<std::string> surface;
  std::vector<std::string> device_ids;

  static constexpr const char* json_name = "ClaimCameraLeaseRequest";
  static constexpr auto json_fields() {
    using R = ClaimCameraLeaseRequest;
    return std::tuple{json_field("clientId", &R::client_id), json_field("tabLabel", &R::tab_label),
                      json_field("ownerGroupId", &R::owner_group_id),
                      json_field("surface", &R::surface),
                      json_field_default("deviceIds", &R::device_ids)};
  }
};

struct HeartbeatCameraLeaseRequest {
  std::string client_id;
  std::optional<std::string> tab_label;
  std::optional<std::string> owner_group_id;
  std::optional<std::string> surface;
  std::vector<std::string> device_ids;
  bool claim_if_unowned = false;
  std::optional<std::uint64_t> expected_lease_epoch;
  std::optional<std::string> expected_instance_id;

  static constexpr const char* json_name = "HeartbeatCameraLeaseRequest";
  static constexpr auto json_fields() {
    using R = HeartbeatCameraLeaseRequest;
    return std::tuple{json_field("clientId", &R::client_id),
                      json_field("tabLabel", &R::tab_label),
                      json_field("ownerGroupId", &R::owner_group_id),
                      json_field("surface", &R::surface),
                      json_field_default("deviceIds", &R::device_ids),
                      json_field_default("claimIfUnowned", &R::claim_if_unowned),
                      json_field("expectedLeaseEpoch", &R::expected_lease_epoch),
                      json_field("expectedInstanceId", &R::expected_instance_id)};
  }
};

struct ReleaseCameraLeaseRequest {
  std::string client_id;
  std::optional<std::string> owner_group_id;
  std::optional<std::uint64_t> expected_lease_epoch;
  std::optional<std::string> expected_instance_id;

  static constexpr const char* json_name = "ReleaseCameraLeaseRequest";
  static constexpr auto json_fields() {
    using R = ReleaseCameraLeaseRequest;
    return std::tuple{json_field("clientId", &R::client_id),
                      json_field("ownerGroupId", &R::owner_group_id),
                      json_field("expectedLeaseEpoch", &R::expected_lease_epoch),
                      json_field("expectedInstanceId", &R::expected_instance_id)};
  }
};

class CameraLeaseHub {
 public:
  // A fresh coordinator instance id ("lease_inst_<pid>_<wall ms>_<n>", n
  // counting the hubs of this process from 1), no lease, epoch 0.
  explicit CameraLeaseHub(std::shared_ptr<const Clock> clock = system_clock());
  CameraLeaseHub(const CameraLeaseHub&) = delete;
  CameraLeaseHub& operator=(const CameraLeaseHub&) = delete;

  const std::string& coordinator_instance_id() const { return instance_id_; }

  // Whole milliseconds on the monotonic clock since the hub was created.
  std::uint64_t monotonic_ms() const;

  // The replies below are JSON objects with sorted keys; the error is
  // kClientIdRequired, and then nothing has changed.
  Result<Json> claim(const ClaimCameraLeaseRequest& request);
  Result<Json> heartbeat(const HeartbeatCameraLeaseRequest& request);
  Result<Json> heartbeat_at(const HeartbeatCameraLeaseRequest& request, std::uint64_t now_ms,
                            std::uint64_t now_monotonic_ms);
  Result<Json> release(const ReleaseCameraLeaseRequest& request);
  Json status_snapshot();

 private:
  void expire_locked(std::uint64_t now_monotonic_ms);
  void raise_epoch_locked();
  // The reply keys every operation shares.
  Json base_reply_locked() const;

  std::shared_ptr<const Clock> clock_;
  SteadyTime created_;
  std::string instance_id_;

  std::mutex mutex_;
  std::optional<CameraLeaseEntry> active_;
  std::uint64_t epoch_ = 0;
};

}  // namespace sorvik::lab
