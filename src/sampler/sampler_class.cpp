/*
 * Sets up a sampler's per-node state: the id table, the slot each node's history is kept in, and
 * the histories themselves. An owned table gets a history for every node at construction; a shared
 * one starts with none and gains them as nodes are named. Slots must therefore exist before a
 * history is looked up, which is why preloading goes through keep_state_for first.
 */
#include "sampler/sampler_class.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

namespace tarnwick {

// The span all_nodes views owned_ids_, so owned_ids_ must stay declared before it and must not be
// resized afterwards.
NegativeEdgeSampler::NegativeEdgeSampler(bool is_directed_,
                                         std::vector<node_id> all_nodes_)
    : is_directed(is_directed_), owned_ids_(std::move(all_nodes_)),
      all_nodes(owned_ids_), node_slots_(owned_ids_.size()),
      historical_adjacency(owned_ids_.size()) {
  // The count stays below node_index's maximum, so every index and the count itself fit the type.
  if (all_nodes.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
}

NegativeEdgeSampler::NegativeEdgeSampler(bool is_directed_, SharedIds table)
    : is_directed(is_directed_), all_nodes(table.ids) {
  if (all_nodes.size() >= std::numeric_limits<node_index>::max()) {
    throw std::length_error("too many distinct nodes");
  }
}

void NegativeEdgeSampler::keep_state_for(std::span<const node_index> nodes) {
  if (!node_slots_.local()) {
    return;
  }
  node_slots_.number(nodes);
  // Numbering may have added slots, so the resize follows it. Growth can move the histories, so
  // references from history_of don't outlive this call.
  historical_adjacency.resize(node_slots_.size());
}

void NegativeEdgeSampler::keep_state_for(const SourceLinks &links) {
  keep_state_for(links.sources);
  // Undirected links enter the histories of both ends, so targets need slots too.
  if (!is_directed) {
    keep_state_for(links.targets);
  }
}

void NegativeEdgeSampler::preload_history(node_index node,
                                          std::span<const node_index> items) {
  if (node >= all_nodes.size()) {
    throw std::out_of_range("a history's owner is outside the table");
  }
  keep_state_for(std::span(&node, 1));
  NodeHistory &history = history_of(node);
  for (const node_index item : items) {
    // Items are checked one at a time: if the third is out of range, the first two stay in the
    // history when this throws.
    if (item >= all_nodes.size()) {
      throw std::invalid_argument("a history names a node outside the table");
    }
    history.insert(item, all_nodes.size(), history_store_);
  }
}

} // namespace tarnwick
