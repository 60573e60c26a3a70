#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The memory a call may plan on: the smaller of the machine's physical memory
// and the process's cgroup memory limit (v2 memory.max or v1
// memory.limit_in_bytes, the tightest over the cgroup's ancestors). Not the
// momentary free memory, which would make outcomes depend on what else runs.
std::uint64_t memory_limit();

// A file's first word, or nothing when it cannot be read.
using LimitFileReader =
    std::function<std::optional<std::string>(const std::string &path)>;

// The tightest cgroup memory limit of a process, given the text of its
// /proc/self/mountinfo and /proc/self/cgroup: over every memory hierarchy
// mounted where it can see its own group, that group's limit and those of its
// ancestors up to the mount's root, read through `read`. UINT64_MAX when no
// limit is set.
std::uint64_t cgroup_memory_limit(std::string_view mountinfo,
                                  std::string_view cgroup,
                                  const LimitFileReader &read);

} // namespace tarnwick
