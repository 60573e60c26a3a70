#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/memory_limit.hpp"

namespace {

using tarnwick::call_memory;
using tarnwick::call_shortfall;
using tarnwick::CallShape;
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

// The stages' floors, per edge and per node, with the largest taken.
TEST(CallMemoryTest, LargestStage) {
  const auto bytes = [](std::uint64_t edges, std::int32_t n, bool in_order,
                        std::uint64_t nodes) {
    return static_cast<std::uint64_t>(call_memory(
        {.edges = edges, .n = n, .in_time_order = in_order, .nodes = nodes}));
  };
  // n = 1: the sort (48 an edge) above numbering and sampling (24)
  EXPECT_EQ(bytes(1000, 1, false, 0), 48'000U);
  EXPECT_EQ(bytes(1000, 1, true, 0), 24'000U);
  // sampling holds 32 bytes a node, numbering 8
  EXPECT_EQ(bytes(1000, 1, true, 10), 24'000U + 320U);
  EXPECT_EQ(bytes(1000, 1, false, 2000), 24'000U + 64'000U);
  // the output dominates a large n: 16 + 8 n an edge
  EXPECT_EQ(bytes(1000, 20, false, 0), 176'000U);
  // no output: numbering (24 an edge, 8 a node) above sampling (16, 32)
  EXPECT_EQ(bytes(1000, 0, true, 100), 24'800U);
  EXPECT_EQ(bytes(0, 5, false, 0), 0U);
  // no overflow at the ends of the ranges
  constexpr std::uint64_t kEdges = std::uint64_t{1} << 40U;
  constexpr std::int32_t kMaxN = INT32_MAX;
  EXPECT_EQ(call_memory({.edges = kEdges, .n = kMaxN}),
            static_cast<unsigned __int128>(kEdges) *
                (16U + 8U * std::uint64_t{kMaxN}));
}

TEST(CallShortfallTest, NamesTheOutputOrTheWholeCall) {
  // the output alone, in the message the output check always gave
  EXPECT_EQ(call_shortfall({.edges = 1000, .n = 1'048'576}, 1U << 30U),
            "the output needs 8388608000 bytes (1000 edges x 1048576 "
            "negatives x 8 bytes), more than the memory limit of 1073741824 "
            "bytes");
  // the output fits, the call does not
  EXPECT_EQ(call_shortfall({.edges = 1000, .n = 1}, 40'000),
            "the call needs at least 48000 bytes at once (output and working "
            "memory for 1000 edges at 1 negatives each), more than the memory "
            "limit of 40000 bytes");
  EXPECT_EQ(
      call_shortfall(
          {.edges = 1000, .n = 1, .in_time_order = true, .nodes = 500}, 30'000),
      "the call needs at least 40000 bytes at once (output and working "
      "memory for 1000 edges and 500 nodes at 1 negatives each), more "
      "than the memory limit of 30000 bytes");
  // what fits, exactly at the limit too
  EXPECT_EQ(call_shortfall({.edges = 1000, .n = 1}, 48'000), "");
  EXPECT_EQ(
      call_shortfall({.edges = 1000, .n = 1, .in_time_order = true}, 24'000),
      "");
  // a negative n keeps its own error; no edges need nothing
  EXPECT_EQ(call_shortfall({.edges = 1000, .n = -1}, 0), "");
  EXPECT_EQ(call_shortfall({.edges = 0, .n = 5}, 0), "");
}

} // namespace
