#include <iostream>

#include <tbb/concurrent_vector.h>
#include <tbb/parallel_for.h>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

const NodeSet &set_or_empty(const AdjacencyMap &adjacency, node_id source,
                            const NodeSet &empty_set) {
  // A find, never a subscript: looking a source up must not give it an entry.
  const auto found = adjacency.find(source);
  return found == adjacency.end() ? empty_set : found->second;
}

} // namespace

std::vector<node_id> NegativeEdgeSampler::get_random_candidates(
    node_id source, const AdjacencyMap &batch_adjacency) {
  static const NodeSet empty_set;
  const NodeSet &source_history =
      set_or_empty(historical_adjacency, source, empty_set);
  const NodeSet &source_batch =
      set_or_empty(batch_adjacency, source, empty_set);

  tbb::concurrent_vector<node_id> collected;
  // The passes run over index ranges, hence the contiguous copies.
  const std::vector<node_id> known_list(known_nodes.begin(), known_nodes.end());
  const std::vector<node_id> all_list(all_nodes.begin(), all_nodes.end());

  if (!known_list.empty()) {
    tbb::parallel_for(std::size_t{0}, known_list.size(), [&](std::size_t i) {
      const node_id v = known_list[i];
      if (v != source && source_history.count(v) == 0 &&
          source_batch.count(v) == 0) {
        collected.push_back(v);
      }
    });
  }

  if (collected.empty()) {
    if (known_list.empty()) {
      std::cout << "First-ever batch \u2014 fallback used.\n";
    } else {
      std::cout << "src=" << source
                << " connected to all known nodes \u2014 fallback used.\n";
    }
    if (!all_list.empty()) {
      tbb::parallel_for(std::size_t{0}, all_list.size(), [&](std::size_t i) {
        const node_id v = all_list[i];
        if (v != source && source_batch.count(v) == 0) {
          collected.push_back(v);
        }
      });
    }
  }

  return {collected.begin(), collected.end()};
}

} // namespace tarnwick
