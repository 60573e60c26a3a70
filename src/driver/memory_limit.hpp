#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// The memory a call may plan on: the smallest of the machine's physical
// memory, the process's cgroup memory limit (v2 memory.max or v1
// memory.limit_in_bytes, the tightest over the cgroup's ancestors) and its
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA). Not the momentary
// free memory, which would make outcomes depend on what else runs.
std::uint64_t memory_limit();

// A call's size, as far as it is known when its memory is checked.
struct CallShape {
  std::uint64_t edges = 0;
  std::int32_t n = 0; // negatives per edge
  // The input's timestamps are already in order, so the call sorts nothing.
  bool in_time_order = false;
  // Distinct ids; 0 while not known yet, which counts as none.
  std::uint64_t nodes = 0;
  // The edges that get rows (the seeded entry may sample some only); all of
  // them when larger than `edges`.
  std::uint64_t rows = ~std::uint64_t{0};
  // Bytes an edge that the caller holds beside the stages below from the
  // copies on (the seeded entry's draw keys and flags).
  std::uint64_t extra_per_edge = 0;
};

// The memory a call certainly holds at its peak, in bytes, with E edges,
// U nodes and n negatives an edge. The stages follow one another, and each
// holds its buffers at once:
//   sort (unless in time order):  48 E   the copies of the three inputs
//                                        (16 E), their (timestamp, position)
//                                        pairs and the merge buffer (16 E
//                                        each)
//   numbering:             24 E +  8 U   the copies, the node indices of the
//                                        endpoints, the id list and at least
//                                        one table slot a node
//   sampling:      (16 + 8 n) E + 32 U   timestamps and node indices, the
//                                        output (two int32 a negative), and
//                                        per node its id, history record
//                                        and window slot
// The peak is the largest of them. The histories' items beyond the two
// each record holds, and the scratch of the batches, depend on the graph's
// shape and come on top: the formula is a floor, so a call it refuses
// could never fit.
unsigned __int128 call_memory(const CallShape &shape);

// The output alone: two int32 a negative.
unsigned __int128 output_memory(const CallShape &shape);

// Why a call cannot fit under `limit`, or "" when it may. The output alone
// is named when it is too large by itself. A negative n is never refused
// here: it keeps its own error.
std::string call_shortfall(const CallShape &shape, std::uint64_t limit);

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
