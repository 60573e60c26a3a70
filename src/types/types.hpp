#pragma once

#include <cstdint>

#include <tbb/concurrent_unordered_map.h>
#include <tbb/concurrent_unordered_set.h>

namespace tarnwick {

using node_id = std::int32_t;
using timestamp_t = std::int64_t;

// Concurrent containers: many threads insert, find and iterate at once and
// nothing is ever erased, so no lock is needed anywhere on the sampling path.
using NodeSet = tbb::concurrent_unordered_set<node_id>;
using AdjacencyMap = tbb::concurrent_unordered_map<node_id, NodeSet>;

} // namespace tarnwick
