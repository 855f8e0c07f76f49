/*
 * Keeps one camera lease in memory and answers claims, heartbeats, releases and status reads with
 * JSON. Caller ids are cleaned and resolved before the mutex is taken; under it, an overdue lease
 * is dropped first, so the later checks see only a live one. Ownership is decided by owner group,
 * and a renewal or release must also quote the current epoch. The epoch moves on when a lease is
 * made or ended, which is what outdates numbers remembered from earlier leases. Wall time fills
 * the reported fields, while a monotonic deadline decides expiry.
 */
#include "sorvik_common/numbers.hpp"
#include "camera_lease/camera_lease_hub.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "sorvik_common/text.hpp"

namespace sorvik::lab {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Counts the hubs of this process, so two hubs created in the same
// millisecond still get different instance ids.
std::atomic<std::uint64_t> g_instance_seq{1};

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

struct LeaseOwner {
  std::string client;
  std::string group;
};

// A group that is absent, or empty once cleaned, falls back to the client id, so the group of a
// resolved owner is never empty. Client "tab-1" with group "  " gets the group "tab-1".
Result<LeaseOwner> resolve_client_and_group(std::string_view client_id,
                                            const std::optional<std::string>& owner_group_id) {
  LeaseOwner owner{sanitize_field(client_id, kLeaseIdMaxChars), {}};
  if (owner.client.empty()) return fail(kClientIdRequired);
  if (owner_group_id) owner.group = sanitize_field(*owner_group_id, kLeaseIdMaxChars);
  if (owner.group.empty()) owner.group = owner.client;
  return owner;
}

// What a claim or heartbeat asks to store, sanitised; empty means "not given".
struct LeaseFields {
  std::string surface;
  std::string tab_label;
  std::vector<std::string> device_ids;
};

LeaseFields sanitize_lease_fields(const std::optional<std::string>& surface,
                                  const std::optional<std::string>& tab_label,
                                  const std::vector<std::string>& device_ids) {
  return {surface ? sanitize_field(*surface, kLeaseSurfaceMaxChars) : std::string(),
          tab_label ? sanitize_field(*tab_label, kLeaseIdMaxChars) : std::string(),
          sanitize_device_ids(device_ids)};
}

// A lease made afresh at `now`; a surface left unnamed reads "unknown".
CameraLeaseEntry new_lease(const std::string& instance_id, std::uint64_t epoch,
                           const LeaseOwner& owner, LeaseFields fields, std::uint64_t now,
                           std::uint64_t now_monotonic) {
  ActiveCameraLease lease{
      .coordinator_instance_id = instance_id,
      .lease_epoch = epoch,
      .client_id = owner.client,
      .owner_group_id = owner.group,
      .surface = fields.surface.empty() ? std::string("unknown") : std::move(fields.surface),
      .tab_label = std::move(fields.tab_label),
      .device_ids = std::move(fields.device_ids),
      .claimed_at_ms = now,
      .heartbeat_at_ms = now,
      .expires_at_ms = saturating_add(now, kCameraLeaseTtlMs)};
  // The deadline adds the same lifetime to the monotonic time: a lease made at 5000 falls due at
  // 23000, however the wall clock is changed meanwhile.
  return {std::move(lease), saturating_add(now_monotonic, kCameraLeaseTtlMs)};
}

}  // namespace

std::string sanitize_field(std::string_view text, std::size_t max_chars) {
  std::string kept;
  kept.reserve(text.size());
  // Control characters go before the trim, since removing one can bring a blank to the end. The
  // cut can do so too, hence the second trim: with max_chars 4, "abc def" is cut to "abc " and
  // comes back as "abc".
  for (char32_t c : decode_utf8(text))
    if (!is_control(c)) append_utf8(kept, c);
  return std::string(trim_unicode(utf8_prefix(trim_unicode(kept), max_chars)));
}

std::vector<std::string> sanitize_device_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const std::string& raw : ids) {
    // Counts the ids kept, so blanks and repeats in the input do not use up places.
    if (out.size() == kLeaseMaxDeviceIds) break;
    std::string id = sanitize_field(raw, kLeaseIdMaxChars);
    // Compared after cleaning, so two raw ids that differ only in outer blanks, control characters
    // or text beyond the length limit count as one.
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end())
      out.push_back(std::move(id));
  }
  return out;
}

// created_ reads the clock through clock_, so clock_ must stay declared before it in the class. A
// null clock falls back to the system clock.
CameraLeaseHub::CameraLeaseHub(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()), created_(clock_->steady()) {
  instance_id_ = "lease_inst_" + std::to_string(::getpid()) + "_" +
                 std::to_string(unix_ms_or_zero(*clock_)) + "_" +
                 std::to_string(g_instance_seq.fetch_add(1));
}

std::uint64_t CameraLeaseHub::monotonic_ms() const {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady() - created_);
  // A negative difference reads as 0; cast to unsigned it would become a huge time and expire the
  // lease at once.
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

// The caller holds mutex_. The addition saturates, so the epoch cannot wrap round to small numbers
// that were already handed out.
void CameraLeaseHub::raise_epoch_locked() {
  epoch_ = saturating_add(epoch_, 1);
}

// The caller holds mutex_. The deadline itself already counts as expired: a lease due at 23000 is
// alive at 22999 and gone at 23000.
void CameraLeaseHub::expire_locked(std::uint64_t now_monotonic_ms) {
  if (active_ && active_->deadline_monotonic_ms <= now_monotonic_ms) {
    active_.reset();
    raise_epoch_locked();
  }
}

Json CameraLeaseHub::base_reply_locked() const {
  return Json{{"activeLease", active_ ? Json(active_->lease) : Json(nullptr)},
              {"coordinatorInstanceId", instance_id_},
              {"leaseEpoch", epoch_},
              {"ok", true},
              {"ttlMs", kCameraLeaseTtlMs}};
}

Result<Json> CameraLeaseHub::claim(const ClaimCameraLeaseRequest& request) {
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  const std::uint64_t now_mono = monotonic_ms();
  auto owner = resolve_client_and_group(request.client_id, request.owner_group_id);
  if (!owner) return fail(std::move(owner.error()));
  LeaseFields fields =
      sanitize_lease_fields(request.surface, request.tab_label, request.device_ids);

  std::lock_guard lock(mutex_);
  expire_locked(now_mono);
  // Raised even when the same group claims again, so its tabs must take the new epoch from a
  // reply. If a lease has just expired the epoch moves twice, say from 5 to 6 on expiry and to 7
  // here.
  raise_epoch_locked();
  std::optional<CameraLeaseEntry> previous = std::exchange(active_, std::nullopt);

  const bool same_group = previous && previous->lease.owner_group_id == owner->group;
  // Within a group, fields left empty carry over from the old lease. A claim can therefore replace
  // the surface, label or devices but not clear them.
  if (same_group) {
    const ActiveCameraLease& before = previous->lease;
    if (fields.surface.empty()) fields.surface = before.surface;
    if (fields.tab_label.empty()) fields.tab_label = before.tab_label;
    if (fields.device_ids.empty()) fields.device_ids = before.device_ids;
  }
  active_ = new_lease(instance_id_, epoch_, *owner, std::move(fields), now, now_mono);
  // A repeated claim for the same surface keeps its first claim time, and a change of surface
  // restarts it. An omitted surface was filled in above, so it counts as the same.
  if (same_group && active_->lease.surface == previous->lease.surface)
    active_->lease.claimed_at_ms = previous->lease.claimed_at_ms;

  // Only a live lease of another group counts as preempted; an expired one was already dropped and
  // leaves previous empty.
  const bool preempted = previous && !same_group;
  Json reply = base_reply_locked();
  reply["ownsLease"] = true;
  reply["preemptedPrevious"] = preempted;
  reply["previousOwner"] = preempted ? Json(previous->lease) : Json(nullptr);
  return reply;
}

Result<Json> CameraLeaseHub::heartbeat(const HeartbeatCameraLeaseRequest& request) {
  const std::uint64_t now = unix_ms_or_zero(*clock_);
  return heartbeat_at(request, now, monotonic_ms());
}

// now_monotonic_ms must be on the scale of monotonic_ms(), since it is compared with stored
// deadlines. The checks run in the order instance, lease present, group, epoch, and a refusal
// changes neither the lease nor the epoch beyond the expiry step.
Result<Json> CameraLeaseHub::heartbeat_at(const HeartbeatCameraLeaseRequest& request,
                                          std::uint64_t now_ms, std::uint64_t now_monotonic_ms) {
  auto owner = resolve_client_and_group(request.client_id, request.owner_group_id);
  if (!owner) return fail(std::move(owner.error()));
  LeaseFields fields =
      sanitize_lease_fields(request.surface, request.tab_label, request.device_ids);
  const std::optional<std::uint64_t>& expected = request.expected_lease_epoch;

  std::lock_guard lock(mutex_);
  expire_locked(now_monotonic_ms);

  const auto refused = [&](bool stale) {
    Json reply = base_reply_locked();
    reply["ownsLease"] = false;
    reply["staleEpoch"] = stale;
    reply["preemptedBy"] = reply["activeLease"];
    return reply;
  };

  // Epochs start from 0 in each hub, so a number from another instance could match by chance. This
  // check therefore comes first, also ahead of claim_if_unowned.
  if (request.expected_instance_id && *request.expected_instance_id != instance_id_) {
    Json reply = refused(true);
    reply["instanceMismatch"] = true;
    if (!active_) reply["expiredOrReleased"] = true;
    return reply;
  }
  if (!active_) {
    // Only a caller that quotes no epoch may pick up a free lease. One that quotes an epoch
    // believes it holds a lease already, and is told below that it is gone.
    if (request.claim_if_unowned && !expected) {
      raise_epoch_locked();
      active_ =
          new_lease(instance_id_, epoch_, *owner, std::move(fields), now_ms, now_monotonic_ms);
      Json reply = base_reply_locked();
      reply["ownsLease"] = true;
      reply["staleEpoch"] = false;
      reply["preemptedBy"] = nullptr;
      return reply;
    }
    Json reply = refused(expected.has_value());
    reply["expiredOrReleased"] = true;
    return reply;
  }
  ActiveCameraLease& lease = active_->lease;
  // For another group's lease staleEpoch stays false, even if the caller sent an old epoch.
  if (lease.owner_group_id != owner->group) return refused(false);
  // Being in the right group is not enough: a missing epoch is refused like a wrong one, and
  // missingExpectedEpoch tells them apart.
  if (!expected || *expected != lease.lease_epoch) {
    Json reply = refused(true);
    reply["missingExpectedEpoch"] = !expected;
    return reply;
  }

  // Any client of the group may renew and becomes the recorded client. Epoch and claim time stay
  // as they are, so the caller can go on quoting the same epoch.
  lease.client_id = owner->client;
  lease.heartbeat_at_ms = now_ms;
  lease.expires_at_ms = saturating_add(now_ms, kCameraLeaseTtlMs);
  // This value keeps the lease alive, not expires_at_ms: a heartbeat at 10000 moves the deadline
  // to 28000.
  active_->deadline_monotonic_ms = saturating_add(now_monotonic_ms, kCameraLeaseTtlMs);
  if (!fields.surface.empty()) lease.surface = std::move(fields.surface);
  if (!fields.tab_label.empty()) lease.tab_label = std::move(fields.tab_label);
  if (!fields.device_ids.empty()) lease.device_ids = std::move(fields.device_ids);
  Json reply = base_reply_locked();
  reply["ownsLease"] = true;
  reply["staleEpoch"] = false;
  reply["preemptedBy"] = nullptr;
  return reply;
}

Result<Json> CameraLeaseHub::release(const ReleaseCameraLeaseRequest& request) {
  const std::uint64_t now_mono = monotonic_ms();
  auto owner = resolve_client_and_group(request.client_id, request.owner_group_id);
  if (!owner) return fail(std::move(owner.error()));
  const std::optional<std::uint64_t>& expected = request.expected_lease_epoch;

  std::lock_guard lock(mutex_);
  expire_locked(now_mono);

  const auto reply_with = [&](bool released, bool stale) {
    Json reply = base_reply_locked();
    reply["released"] = released;
    reply["staleEpoch"] = stale;
    return reply;
  };

  if (request.expected_instance_id && *request.expected_instance_id != instance_id_) {
    Json reply = reply_with(false, true);
    reply["instanceMismatch"] = true;
    return reply;
  }
  // No lease and another group's lease get the same answer. Releasing the same lease a second time
  // ends here and changes nothing.
  if (!active_ || active_->lease.owner_group_id != owner->group) return reply_with(false, false);
  if (!expected || *expected != active_->lease.lease_epoch) {
    Json reply = reply_with(false, true);
    reply["missingExpectedEpoch"] = !expected;
    return reply;
  }
  active_.reset();
  // Raised before the reply is built, so the reply already carries the new epoch.
  raise_epoch_locked();
  return reply_with(true, false);
}

// Not a pure read: it may drop an overdue lease and raise the epoch, so the reply does not show a
// lease past its deadline.
Json CameraLeaseHub::status_snapshot() {
  const std::uint64_t now_mono = monotonic_ms();
  std::lock_guard lock(mutex_);
  expire_locked(now_mono);
  return base_reply_locked();
}

}  // namespace sorvik::lab
