#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// A node id as the caller gives it.
using node_id = std::int32_t;
using timestamp_t = std::int64_t;

// A node's position in the call's node list: ids are remapped to 0 .. U-1
// once per call, so per-node state lives in flat arrays instead of hash maps.
using node_index = std::uint32_t;

// What several threads share is kept this far apart from what one of them
// writes: two lines, since a core's prefetcher may fetch a line's
// neighbour with it.
inline constexpr std::size_t kCacheLine = 128;

} // namespace tarnwick
