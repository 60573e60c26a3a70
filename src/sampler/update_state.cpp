#include <tbb/parallel_for_each.h>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

void NegativeEdgeSampler::update_state(const AdjacencyMap &batch_adjacency) {
  // Keys of batch_adjacency are distinct, so each history set is written by
  // one task only; the containers handle the concurrent find-or-insert.
  tbb::parallel_for_each(batch_adjacency.begin(), batch_adjacency.end(),
                         [this](const AdjacencyMap::value_type &entry) {
                           known_nodes.insert(entry.first);
                           for (const node_id neighbour : entry.second) {
                             known_nodes.insert(neighbour);
                             historical_adjacency[entry.first].insert(
                                 neighbour);
                           }
                         });
}

} // namespace tarnwick
