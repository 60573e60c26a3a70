#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/memory_limit.hpp"

namespace {

using tarnwick::cgroup_memory_limit;

// A cgroup file system of limit files by path, which records what is read.
struct LimitFiles {
  std::map<std::string, std::string> files;
  std::vector<std::string> read;

  tarnwick::LimitFileReader reader() {
    return [this](const std::string &path) -> std::optional<std::string> {
      read.push_back(path);
      const auto found = files.find(path);
      if (found == files.end()) {
        return std::nullopt;
      }
      return found->second;
    };
  }
};

// A v2 hierarchy whose mount shows only the subtree `root`, as in a container.
std::string v2_mount(const std::string &root) {
  return "24 1 0:22 / /proc rw - proc proc rw\n"
         "30 24 0:26 " +
         root +
         " /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 "
         "cgroup2 rw,nsdelegate,memory_recursiveprot\n";
}

constexpr std::uint64_t kNone = UINT64_MAX;

// The group, every ancestor below the mount's root, and the root itself.
TEST(CgroupMemoryLimitTest, TightestOverTheGroupAndItsAncestors) {
  LimitFiles fs{.files = {{"/sys/fs/cgroup/a/b/memory.max", "max"},
                          {"/sys/fs/cgroup/a/memory.max", "1000"},
                          {"/sys/fs/cgroup/memory.max", "5000"}},
                .read = {}};
  EXPECT_EQ(
      cgroup_memory_limit(v2_mount("/docker"), "0::/docker/a/b\n", fs.reader()),
      1000U);
  EXPECT_EQ(fs.read, (std::vector<std::string>{"/sys/fs/cgroup/a/b/memory.max",
                                               "/sys/fs/cgroup/a/memory.max",
                                               "/sys/fs/cgroup/memory.max"}));
}

// A root that is a prefix of the group's path in text but not in path
// components does not contain it: nothing under that mount is read.
TEST(CgroupMemoryLimitTest, RootMatchesWholePathComponents) {
  for (const char *group : {"0::/docker2/x\n", "0::/docker2\n", "0::/dock\n"}) {
    LimitFiles fs{.files = {{"/sys/fs/cgroup2/x/memory.max", "1000"},
                            {"/sys/fs/cgroup2/memory.max", "1000"},
                            {"/sys/fs/cgroup/memory.max", "1000"}},
                  .read = {}};
    EXPECT_EQ(cgroup_memory_limit(v2_mount("/docker"), group, fs.reader()),
              kNone)
        << group;
    EXPECT_EQ(fs.read, std::vector<std::string>{}) << group;
  }
}

// The group at the mount's root, and hierarchies mounted at "/".
TEST(CgroupMemoryLimitTest, GroupAtTheRoot) {
  LimitFiles fs{.files = {{"/sys/fs/cgroup/memory.max", "4096"}}, .read = {}};
  EXPECT_EQ(
      cgroup_memory_limit(v2_mount("/docker"), "0::/docker\n", fs.reader()),
      4096U);
  EXPECT_EQ(fs.read, std::vector<std::string>{"/sys/fs/cgroup/memory.max"});

  fs.read.clear();
  fs.files = {{"/sys/fs/cgroup/user.slice/memory.max", "max"},
              {"/sys/fs/cgroup/memory.max", "8192"}};
  EXPECT_EQ(cgroup_memory_limit(v2_mount("/"), "0::/user.slice\n", fs.reader()),
            8192U);
  EXPECT_EQ(fs.read,
            (std::vector<std::string>{"/sys/fs/cgroup/user.slice/memory.max",
                                      "/sys/fs/cgroup/memory.max"}));
}

// v1: only the hierarchy with the memory controller counts, through the
// line of /proc/self/cgroup that names it.
TEST(CgroupMemoryLimitTest, VersionOneMemoryHierarchy) {
  const std::string mountinfo =
      "35 25 0:30 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup "
      "rw,memory\n"
      "36 25 0:31 / /sys/fs/cgroup/cpu rw,nosuid - cgroup cgroup rw,cpu\n";
  const std::string cgroup = "5:cpu:/jobs/7\n"
                             "4:memory:/jobs/7\n"
                             "0::/ignored\n";
  LimitFiles fs{
      .files = {{"/sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes", "300"},
                {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "200"},
                {"/sys/fs/cgroup/cpu/jobs/7/memory.limit_in_bytes", "100"}},
      .read = {}};
  EXPECT_EQ(cgroup_memory_limit(mountinfo, cgroup, fs.reader()), 200U);
  EXPECT_EQ(fs.read, (std::vector<std::string>{
                         "/sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes",
                         "/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes",
                         "/sys/fs/cgroup/memory/memory.limit_in_bytes"}));
}

// No memory hierarchy, unreadable or malformed files, lines without the
// expected fields: no limit, and no failure.
TEST(CgroupMemoryLimitTest, NoLimitWithoutReadableFiles) {
  LimitFiles fs{.files = {{"/sys/fs/cgroup/memory.max", "12k"}}, .read = {}};
  EXPECT_EQ(cgroup_memory_limit(v2_mount("/"), "0::/\n", fs.reader()), kNone);
  EXPECT_EQ(cgroup_memory_limit("", "0::/\n", fs.reader()), kNone);
  EXPECT_EQ(cgroup_memory_limit(v2_mount("/"), "garbage\n:\n", fs.reader()),
            kNone);
  EXPECT_EQ(cgroup_memory_limit("short line\n", "0::/\n", fs.reader()), kNone);
}

} // namespace
