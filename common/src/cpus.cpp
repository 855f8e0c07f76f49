/*
 * Works out how many CPUs the process can use: those its affinity mask allows, lowered by the
 * tightest cgroup CPU quota. The mount table tells where cgroup hierarchies are mounted,
 * /proc/self/cgroup names the process's group in them, and quota files are read from that group's
 * directory up to the mount point. The parsers work on text alone and quota files are read through
 * a callback, so the limit can be computed without touching the real system. A quota that is
 * absent or malformed counts as no limit, not as an error.
 */
#include "sorvik_common/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ranges>
#include <thread>

#include "sorvik_common/files.hpp"
#include "sorvik_common/text.hpp"

namespace sorvik {

namespace {

// The parts are views into the text, which must outlive them. Neighbouring separators give an
// empty part between them, which lines and words then remove.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (auto part : std::views::split(text, separator)) parts.emplace_back(part.begin(), part.end());
  return parts;
}

std::vector<std::string_view> lines(std::string_view text) {
  auto parts = split(text, '\n');
  std::erase_if(parts, [](std::string_view line) { return trim(line).empty(); });
  return parts;
}

std::vector<std::string_view> words(std::string_view text) {
  auto parts = split(trim(text), ' ');
  std::erase_if(parts, [](std::string_view word) { return word.empty(); });
  return parts;
}

// The whole trimmed text must be one number: "100000\n" passes, while "12x", an empty text or a
// value too large for 64 bits gives nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A quota of zero or less means no limit; cgroup v1 writes -1 for that. A quota of 150000 over a
// period of 100000 gives 1.5 CPUs.
std::optional<double> quota_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<double>(quota) / static_cast<double>(period);
}

// mountinfo escapes spaces and the like in paths as \ooo.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
        // after it is kept as it stands.
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Doubles the set from 1024 up to 65536 CPUs while the kernel answers EINVAL, its sign that the
// mask does not fit. Other failures fall back to the hardware count, which may be 0.
int affinity_cpu_count() {
  // Masks past 1024 CPUs need a larger set than cpu_set_t.
  for (int cpus = 1024; cpus <= 1 << 16; cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    CPU_ZERO_S(size, set);
    const bool read = ::sched_getaffinity(0, size, set) == 0;
    // Saved at once, because freeing the set may change errno.
    const int error = errno;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) return count;
    if (error != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Enough for the mount table of a busy host.
constexpr std::size_t kMaxProcFileBytes = 4u << 20;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto text = read_file_bounded(path, kMaxProcFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool has_parent_part(std::string_view path) {
  const auto parts = split(path, '/');
  return std::ranges::find(parts, std::string_view("..")) != parts.end();
}

// The part of a cgroup path below a mount's root ("" for the root itself),
// nullopt when the path is not inside the root or either climbs with "..".
std::optional<std::string_view> path_below_root(std::string_view path, std::string_view root) {
  if (has_parent_part(path) || has_parent_part(root) || !path.starts_with(root))
    return std::nullopt;
  std::string_view below = path.substr(root.size());
  // The root must end where a path part ends: root "/a" accepts "/a/b" and leaves "/b", but
  // rejects "/ab".
  if (!below.empty() && !below.starts_with('/') && !root.ends_with('/')) return std::nullopt;
  return below;
}

}  // namespace

std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo) {
  std::vector<CgroupMount> mounts;
  for (std::string_view line : lines(mountinfo)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT_POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
    const auto fields = words(line);
    const auto dash = std::ranges::find(fields, std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 2) continue;
    const std::string_view type = *(dash + 1);
    const bool v2 = type == "cgroup2";
    if (!v2) {
      // A v1 mount names its controllers in the super options, three fields after the dash, so a
      // line too short to have them is skipped.
      if (type != "cgroup" || fields.end() - dash < 4) continue;
      const auto options = split(*(dash + 3), ',');
      if (std::ranges::find(options, std::string_view("cpu")) == options.end()) continue;
    }
    mounts.push_back({.root = unescape_mount_path(fields[3]),
                      .mount_point = unescape_mount_path(fields[4]),
                      .v2 = v2});
  }
  return mounts;
}

ProcessCgroups parse_process_cgroups(std::string_view proc_self_cgroup) {
  ProcessCgroups found;
  for (std::string_view line : lines(proc_self_cgroup)) {
    // ID:CONTROLLERS:PATH, the path itself possibly holding colons.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    // The v2 hierarchy is the line with id 0 and no controllers, as in "0::/user".
    if (id == "0" && controllers.empty()) {
      found.v2 = path;
    } else {
      // Whole names are compared, so "cpu,cpuacct" matches while "cpuset" does not.
      const auto names = split(controllers, ',');
      if (std::ranges::find(names, std::string_view("cpu")) != names.end()) found.v1_cpu = path;
    }
  }
  return found;
}

std::optional<double> parse_cpu_max(std::string_view cpu_max) {
  const auto fields = words(cpu_max);
  if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
  auto quota = parse_integer(fields[0]);
  // The period may be left out; the kernel's default is 100 ms.
  auto period = fields.size() == 2 ? parse_integer(fields[1]) : std::optional<std::int64_t>(100000);
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

std::optional<double> parse_cfs_quota(std::string_view quota_us, std::string_view period_us) {
  auto quota = parse_integer(quota_us);
  auto period = parse_integer(period_us);
  if (!quota || !period) return std::nullopt;
  return quota_cpus(*quota, *period);
}

std::optional<int> cgroup_cpu_limit(std::string_view mountinfo, std::string_view proc_self_cgroup,
                                    const ReadText& read) {
  const ProcessCgroups paths = parse_process_cgroups(proc_self_cgroup);
  std::optional<double> tightest;
  for (const CgroupMount& mount : parse_cgroup_mounts(mountinfo)) {
    const std::optional<std::string>& path = mount.v2 ? paths.v2 : paths.v1_cpu;
    if (!path) continue;
    // Only a group at or below the mount's root is under its mount point; a
    // ".." part means the group lies outside this namespace's view. Either
    // way the files at hand belong to another group: this mount says nothing.
    auto below = path_below_root(*path, mount.root);
    if (!below) continue;
    std::filesystem::path dir = mount.mount_point;
    for (std::string_view part : split(*below, '/'))
      if (!part.empty() && part != ".") dir /= std::string(part);
    // Climbs from the group to the mount point, since a parent's quota binds the groups below it
    // too: 4 CPUs on the group and 1.5 on its parent give 1.5.
    for (;;) {
      std::optional<double> cpus;
      if (mount.v2) {
        if (auto text = read(dir / "cpu.max")) cpus = parse_cpu_max(*text);
      } else {
        auto quota = read(dir / "cpu.cfs_quota_us");
        auto period = read(dir / "cpu.cfs_period_us");
        if (quota && period) cpus = parse_cfs_quota(*quota, *period);
      }
      if (cpus && (!tightest || *cpus < *tightest)) tightest = cpus;
      // The second test ends the climb at the filesystem root, whose parent is itself, should the
      // mount point never compare equal.
      if (dir == mount.mount_point || dir == dir.parent_path()) break;
      dir = dir.parent_path();
    }
  }
  // With a quota found, 2.5 CPUs become 2, and 0.5 is raised from 0 to 1.
  if (!tightest) return std::nullopt;
  // A fraction of a CPU left over cannot run one more thread at full speed.
  return std::max(1, static_cast<int>(std::floor(*tightest)));
}

// Never returns less than 1, and a quota can only lower the affinity count: 8 CPUs with a limit of
// 2 give 2.
int usable_cpu_count() {
  int cpus = std::max(1, affinity_cpu_count());
  auto mountinfo = read_small_file("/proc/self/mountinfo");
  auto cgroups = read_small_file("/proc/self/cgroup");
  if (mountinfo && cgroups) {
    if (auto limit = cgroup_cpu_limit(*mountinfo, *cgroups, read_small_file))
      cpus = std::min(cpus, *limit);
  }
  return cpus;
}

}  // namespace sorvik
