#pragma once

// The sampler's state as the tests and the fuzzer read it: its id table,
// its histories, the nodes it has processed, and its pool planning. The
// class keeps them private; production code drives it through its public
// operations only.

#include <cstdint>
#include <span>
#include <vector>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

struct SamplerInternals {
  static bool is_directed(const NegativeEdgeSampler &sampler) {
    return sampler.is_directed;
  }
  static std::span<const node_id> ids(const NegativeEdgeSampler &sampler) {
    return sampler.all_nodes;
  }
  static std::vector<node_id> id_list(const NegativeEdgeSampler &sampler) {
    return {sampler.all_nodes.begin(), sampler.all_nodes.end()};
  }
  // By node slot: the node index itself for a sampler of a whole graph.
  static const std::vector<NodeHistory> &
  histories(const NegativeEdgeSampler &sampler) {
    return sampler.historical_adjacency;
  }
  static node_index processed_nodes(const NegativeEdgeSampler &sampler) {
    return sampler.processed_nodes_;
  }
  static void plan_source(const NegativeEdgeSampler &sampler, node_index source,
                          std::span<const node_index> batch_neighbours,
                          node_index nodes_before, std::uint64_t random_draws,
                          std::uint64_t historical_draws, SourcePlan &plan) {
    sampler.plan_source(source, batch_neighbours, nodes_before, random_draws,
                        historical_draws, plan);
  }
  static void plan_source(const NegativeEdgeSampler &sampler, node_index source,
                          std::span<const node_index> batch_neighbours,
                          bool with_historical, SourcePlan &plan) {
    sampler.plan_source(source, batch_neighbours, with_historical, plan);
  }
};

} // namespace tarnwick
