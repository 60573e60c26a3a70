// BatchAdjacency: one batch's links grouped by node.

#include <cstddef>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// One adjacency rebuilt batch after batch, against a model: keys in order
// of first appearance, neighbours sorted and distinct, and nothing left over
// from an earlier batch.
TEST(BatchAdjacencyTest, MatchesModelAcrossRebuilds) {
  std::mt19937 generator(3);
  BatchAdjacency adjacency;
  for (int trial = 0; trial < 200; ++trial) {
    const bool is_directed = trial % 2 == 0;
    const auto num_nodes =
        std::uniform_int_distribution<node_index>(1, 40)(generator);
    std::uniform_int_distribution<node_index> pick(0, num_nodes - 1);
    const auto size = std::uniform_int_distribution<int>(0, 60)(generator);
    std::vector<node_index> sources;
    std::vector<node_index> targets;
    // Keys in order of first appearance, source before target.
    std::vector<std::pair<node_index, std::set<node_index>>> model;
    std::map<node_index, std::size_t> slot_of;
    const auto link = [&](node_index key, node_index neighbour) {
      const auto [found, fresh] = slot_of.try_emplace(key, model.size());
      if (fresh) {
        model.emplace_back(key, std::set<node_index>{});
      }
      model[found->second].second.insert(neighbour);
    };
    for (int i = 0; i < size; ++i) {
      sources.push_back(pick(generator));
      targets.push_back(trial % 5 == 0 ? sources.back() : pick(generator));
      link(sources.back(), targets.back());
      if (!is_directed) {
        link(targets.back(), sources.back());
      }
    }
    // A larger node count than the batch uses, as in the sampler.
    adjacency.build(sources, targets, is_directed, num_nodes + 5);
    SCOPED_TRACE("trial " + std::to_string(trial));

    ASSERT_EQ(adjacency.key_count(), model.size());
    std::size_t total = 0;
    std::size_t slot = 0;
    for (const auto &[key, neighbours] : model) {
      ASSERT_EQ(adjacency.key(slot), key);
      ASSERT_EQ(adjacency.keys()[slot], key);
      ASSERT_EQ(adjacency.slot_of(key), slot);
      const std::span<const node_index> listed = adjacency.neighbours(slot);
      EXPECT_TRUE(std::equal(neighbours.begin(), neighbours.end(),
                             listed.begin(), listed.end()))
          << "key " << key;
      total += neighbours.size();
      ++slot;
    }
    EXPECT_EQ(adjacency.all_neighbours().size(), total);
    for (node_index v = 0; v < num_nodes + 5; ++v) {
      const std::span<const node_index> listed = adjacency.neighbours_of(v);
      const auto found = slot_of.find(v);
      if (found == slot_of.end()) {
        EXPECT_TRUE(listed.empty()) << "node " << v << " is not in the batch";
      } else {
        const std::set<node_index> &neighbours = model[found->second].second;
        EXPECT_TRUE(std::equal(neighbours.begin(), neighbours.end(),
                               listed.begin(), listed.end()))
            << "node " << v;
      }
    }
  }
}

} // namespace
