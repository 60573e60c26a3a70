#include "sampler/sampler_class.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace tarnwick {

NegativeEdgeSampler::NegativeEdgeSampler(bool is_directed_,
                                         std::vector<node_id> all_nodes_)
    : is_directed(is_directed_), all_nodes(std::move(all_nodes_)),
      historical_adjacency(all_nodes.size()) {
  if (all_nodes.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
}

void NegativeEdgeSampler::preload_history(node_index node,
                                          std::span<const node_index> items) {
  NodeHistory &history = historical_adjacency.at(node);
  for (const node_index item : items) {
    if (item >= all_nodes.size()) {
      throw std::invalid_argument("a history names a node outside the table");
    }
    history.insert(item, all_nodes.size());
  }
}

} // namespace tarnwick
