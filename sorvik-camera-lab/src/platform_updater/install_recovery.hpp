#pragma once
// What a start does about earlier installs: an install cut short is finished
// or undone (before the hub's own start-up rules), leftovers of a cut-short
// job are removed, and after the loopback bind the old bundle of an install
// that now runs is removed.

#include <filesystem>

namespace sorvik::lab::platform_updater {

struct InstallEnvironment;
struct PendingInstallRecord;
struct PersistedUpdaterState;
class PlatformUpdaterHub;

// Absolute target named "Kavrano Sorvik Vare.app"; staged and rollback paths
// pass the rollback path rule and lie beside it.
bool is_consistent_install_record(const PendingInstallRecord& record);

// Partial and verified images in updates/staging, mount points in updates/mnt
// (detached first).
void remove_job_leftovers(const std::filesystem::path& updates_dir, const InstallEnvironment& env);

// The target's identity unchanged: the exchange never happened, so the staged
// copy goes and the three fields come back. Changed: the old bundle is moved
// to (or recorded at) its rollback name. Either way the record is cleared.
void resolve_unfinished_install(PersistedUpdaterState& state);

// Once, after the loopback bind.
void run_rollback_cleanup_after_bind(PlatformUpdaterHub& hub);

}  // namespace sorvik::lab::platform_updater
