#pragma once

#include <cstdint>

namespace tarnwick {

// The memory a call may plan on: the smaller of the machine's physical memory
// and the process's cgroup memory limit (v2 memory.max or v1
// memory.limit_in_bytes, the tightest over the cgroup's ancestors). Not the
// momentary free memory, which would make outcomes depend on what else runs.
std::uint64_t memory_limit();

} // namespace tarnwick
