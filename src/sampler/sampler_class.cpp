#include "sampler/sampler_class.hpp"

namespace tarnwick {

NegativeEdgeSampler::NegativeEdgeSampler(
    bool is_directed_, const std::unordered_set<node_id> &node_universe)
    : is_directed(is_directed_) {
  for (const node_id node : node_universe) {
    all_nodes.insert(node);
  }
}

} // namespace tarnwick
