#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sampler/stop_poller.hpp"
#include "types/buffer.hpp"
#include "types/types.hpp"

namespace tarnwick {

// The ids of a call's edges, remapped to dense node indices.
struct IndexedNodes {
  std::vector<node_id> ids; // index -> id
  // Written in full by the numbering, on all threads when it runs on them:
  // left uninitialised until then.
  Buffer<node_index> sources;
  Buffer<node_index> targets;
  // Per batch (run of equal timestamps), when numbered with timestamps: the
  // number of nodes first seen in an earlier batch.
  Buffer<node_index> nodes_before;
};

// Numbers the distinct ids in order of first appearance, edge by edge and
// source before target. With edges in timestamp order, the nodes of the
// batches processed so far are then exactly the indices 0 .. K-1, so a
// uniform known node is one uniform index and "known" one comparison.
// Given the timestamps of edges sorted by time, the same pass also counts
// every batch's known nodes (`nodes_before`).
// From `parallel_edges` edges on, ids in a compact range are numbered on
// all threads, to the same numbering.
inline constexpr std::size_t kParallelNumbering = std::size_t{1} << 16U;
IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets,
                         std::span<const timestamp_t> timestamps = {},
                         StopPoller *stop = nullptr,
                         std::size_t parallel_edges = kParallelNumbering);

} // namespace tarnwick
