#pragma once
// How many CPUs this process may really use: those of its affinity mask,
// further capped by the CPU quota of its cgroup and of every cgroup above it
// (cgroup v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik {

// At least 1.
int usable_cpu_count();

// ---- the parsing behind it, on the files' texts ----

// A cgroup hierarchy as /proc/self/mountinfo mounts it: the cgroup path that
// is its root, where it is mounted, and whether it is cgroup v2.
struct CgroupMount {
  std::string root;
  std::filesystem::path mount_point;
  bool v2 = false;
};
// The v2 hierarchy and the v1 hierarchies that carry the "cpu" controller.
std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo);

// The process's cgroup path in the v2 hierarchy ("0::PATH") or in the v1
// hierarchy with the "cpu" controller ("N:...,cpu,...:PATH").
struct ProcessCgroups {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};
ProcessCgroups parse_process_cgroups(std::string_view proc_self_cgroup);

// The CPUs a quota grants, nullopt when unlimited or unreadable: cpu.max is
// "max PERIOD" or "QUOTA PERIOD"; v1 gives a quota of -1 when unlimited.
std::optional<double> parse_cpu_max(std::string_view cpu_max);
std::optional<double> parse_cfs_quota(std::string_view quota_us, std::string_view period_us);

// The tightest quota from the process's cgroups up to each hierarchy's root,
// as whole CPUs (at least 1); nullopt when none limits it. A hierarchy whose
// mount root does not hold the process's group, or whose paths climb with
// "..", shows another group's files and is left out. `read` gives a file's
// text, nullopt when it is absent.
using ReadText = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<int> cgroup_cpu_limit(std::string_view mountinfo, std::string_view proc_self_cgroup,
                                    const ReadText& read);

}  // namespace sorvik
