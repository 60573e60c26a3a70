#include <algorithm>

#include "sampler/key_slots.hpp"
#include "sampler/sampler_class.hpp"

namespace tarnwick {

void NegativeEdgeSampler::update_state(const BatchAdjacency &batch_adjacency,
                                       StopPoller *stop) {
  // Nodes are numbered by first appearance, so the batch's new nodes are the
  // indices from processed_nodes_ up to its largest one.
  const auto highest = [](std::span<const node_index> nodes) {
    return nodes.empty() ? node_index{0}
                         : *std::max_element(nodes.begin(), nodes.end()) + 1;
  };
  processed_nodes_ =
      std::max({processed_nodes_, highest(batch_adjacency.keys()),
                highest(batch_adjacency.all_neighbours())});

  // Keys are distinct, so each history is written by one task only.
  const auto merge = [&](std::size_t slot) {
    NodeHistory &history = history_of(batch_adjacency.key(slot));
    for (const node_index neighbour : batch_adjacency.neighbours(slot)) {
      history.insert(neighbour, all_nodes.size(), history_store_);
    }
  };
  for_each_slot(batch_adjacency.key_count(),
                batch_adjacency.all_neighbours().size() >= (1U << 14U), stop,
                merge);
}

} // namespace tarnwick
