#include "sorvik_common/cpus.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace sorvik {
namespace {

TEST(Cpus, QuotaFilesGiveTheirCpusOrNoLimit) {
  struct Case {
    const char* text;
    std::optional<double> cpus;
  };
  for (const Case& c : std::vector<Case>{{"max 100000\n", std::nullopt},
                                         {"150000 100000\n", 1.5},
                                         {"50000 100000", 0.5},
                                         {"200000", 2.0},
                                         {"0 100000", std::nullopt},
                                         {"12x 100000", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(parse_cpu_max(c.text), c.cpus) << c.text;
  EXPECT_EQ(parse_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(parse_cfs_quota("300000\n", "100000\n"), 3.0);
  EXPECT_EQ(parse_cfs_quota("300000", "0"), std::nullopt);
}

TEST(Cpus, CgroupPathsAndMountsOfBothVersions) {
  auto paths = parse_process_cgroups(
      "12:cpu,cpuacct:/user.slice/a:b\n4:memory:/m\n0::/system.slice/lab.service\n");
  EXPECT_EQ(paths.v1_cpu, "/user.slice/a:b");
  EXPECT_EQ(paths.v2, "/system.slice/lab.service");
  EXPECT_EQ(parse_process_cgroups("2:cpuacct:/x\n").v1_cpu, std::nullopt);

  auto mounts = parse_cgroup_mounts(
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime shared:9 - cgroup cgroup rw,cpu\n"
      "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "46 36 0:42 /docker/abc /sys/fs/cgroup/uni\\040fied rw - cgroup2 cgroup2 rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].mount_point, "/sys/fs/cgroup/cpu");
  EXPECT_FALSE(mounts[0].v2);
  EXPECT_EQ(mounts[1].root, "/docker/abc");
  EXPECT_EQ(mounts[1].mount_point, "/sys/fs/cgroup/uni fied");
  EXPECT_TRUE(mounts[1].v2);
}

TEST(Cpus, TheTightestQuotaAlongTheCgroupPathLimits) {
  const std::string v2_mount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1_mount = "31 1 0:27 / /cg/cpu rw - cgroup cgroup rw,cpu,cpuacct\n";
  struct Case {
    std::string name;
    std::string mountinfo;
    std::string cgroup;
    std::map<std::string, std::string> files;
    std::optional<int> limit;
  };
  const std::vector<Case> cases = {
      {"v2 unlimited everywhere",
       v2_mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/a/cpu.max", "max 100000"}},
       std::nullopt},
      {"v2 parent's quota limits the child",
       v2_mount,
       "0::/a/b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000"},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000"}},
       2},
      {"v2 half a CPU still runs one thread",
       v2_mount,
       "0::/a\n",
       {{"/sys/fs/cgroup/a/cpu.max", "50000 100000"}},
       1},
      {"v2 fraction rounds down",
       v2_mount,
       "0::/a\n",
       {{"/sys/fs/cgroup/a/cpu.max", "250000 100000"}},
       2},
      {"v1 quota over period",
       v1_mount,
       "5:cpu,cpuacct:/lab\n",
       {{"/cg/cpu/lab/cpu.cfs_quota_us", "300000\n"},
        {"/cg/cpu/lab/cpu.cfs_period_us", "100000\n"},
        {"/cg/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/cg/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"hybrid: the tighter of both",
       v2_mount + v1_mount,
       "5:cpu,cpuacct:/lab\n0::/lab\n",
       {{"/cg/cpu/lab/cpu.cfs_quota_us", "300000"},
        {"/cg/cpu/lab/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/lab/cpu.max", "100000 100000"}},
       1},
      {"a container's mount root is cut from the path",
       "30 1 0:26 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/docker/c1/inner\n",
       {{"/sys/fs/cgroup/inner/cpu.max", "200000 100000"}},
       2},
      // The mount point shows another group's files in each of these: the
      // mount is left out, never read at its mount point or below.
      {"a path that only shares the root's first letters is outside it",
       "30 1 0:26 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/docker/c10/inner\n",
       {{"/sys/fs/cgroup/inner/cpu.max", "200000 100000"},
        {"/sys/fs/cgroup/cpu.max", "300000 100000"}},
       std::nullopt},
      {"a group beside the mount's root",
       "1180 1179 0:26 /system.slice/docker-c1.scope /sys/fs/cgroup "
       "ro,nosuid,nodev,noexec,relatime - cgroup2 cgroup2 rw,nsdelegate\n",
       "0::/user.slice/session-4.scope\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/user.slice/session-4.scope/cpu.max", "100000 100000"}},
       std::nullopt},
      {"a group outside the cgroup namespace's root",
       v2_mount,
       "0::/../../user.slice/user-0.slice\n",
       {{"/sys/fs/cgroup/user.slice/user-0.slice/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       std::nullopt},
      {"a mount root outside the namespace",
       "1190 1179 0:26 /../.. /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       "0::/../../lab\n",
       {{"/sys/fs/cgroup/lab/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       std::nullopt},
      {"a climbing part in the middle of the path",
       v2_mount,
       "0::/a/../b\n",
       {{"/sys/fs/cgroup/a/b/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/b/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/a/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       std::nullopt},
      {"hybrid: an unknown v2 group leaves the v1 quota",
       v2_mount + v1_mount,
       "5:cpu,cpuacct:/lab\n0::/../lab\n",
       {{"/cg/cpu/lab/cpu.cfs_quota_us", "300000"},
        {"/cg/cpu/lab/cpu.cfs_period_us", "100000"},
        {"/sys/fs/cgroup/lab/cpu.max", "100000 100000"},
        {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
       3},
      {"no cgroup mounts", "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = [&](const std::filesystem::path& path) -> std::optional<std::string> {
      auto found = c.files.find(path.string());
      if (found == c.files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cgroup_cpu_limit(c.mountinfo, c.cgroup, read), c.limit) << c.name;
  }
}

TEST(Cpus, UsableCountIsAtLeastOneAndWithinTheMachine) {
  const int cpus = usable_cpu_count();
  EXPECT_GE(cpus, 1);
  EXPECT_LE(cpus, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace sorvik
