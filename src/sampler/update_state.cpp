#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

void NegativeEdgeSampler::update_state(const BatchAdjacency &batch_adjacency) {
  // Serial: appending to the known list is cheap next to the history.
  const auto mark_known = [this](node_index node) {
    if (is_known[node] == 0) {
      is_known[node] = 1;
      known_nodes.push_back(node);
    }
  };
  for (const node_index key : batch_adjacency.keys()) {
    mark_known(key);
  }
  for (const node_index neighbour : batch_adjacency.all_neighbours()) {
    mark_known(neighbour);
  }

  // Keys are distinct, so each history is written by one task only.
  const auto merge = [&](std::size_t slot) {
    NodeHistory &history = historical_adjacency[batch_adjacency.key(slot)];
    for (const node_index neighbour : batch_adjacency.neighbours(slot)) {
      history.insert(neighbour);
    }
  };
  const std::size_t keys = batch_adjacency.key_count();
  if (batch_adjacency.all_neighbours().size() < (1U << 14)) {
    for (std::size_t slot = 0; slot < keys; ++slot) {
      merge(slot);
    }
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys, 64),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      for (std::size_t slot = range.begin();
                           slot != range.end(); ++slot) {
                        merge(slot);
                      }
                    });
}

} // namespace tarnwick
