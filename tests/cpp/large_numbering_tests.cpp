// The node numbering of inputs of many batches and ids, against the
// definition: indices by first appearance, edge by edge and source before
// target, and every batch's count of nodes seen before it.
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "sampler/node_numbering.hpp"

namespace tarnwick {
namespace {

struct Edges {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps;
};

// Hubs that occur throughout, ids first seen as a target, self-loops,
// batches of one edge, of a few and of 100k edges, and ids spread over
// `range` values from a negative one on.
Edges make_edges(std::size_t count, std::int32_t range, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> any(0, range - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  Edges edges;
  timestamp_t timestamp = -50;
  for (std::size_t i = 0; i < count; ++i) {
    const int k = kind(rng);
    const node_id source = k < 3 ? -17 + k : any(rng) - 1000;
    const node_id target = k == 9 ? source : any(rng) - 1000;
    edges.sources.push_back(source);
    edges.targets.push_back(target);
    // Batches of one edge, of a few, and one of 100k edges.
    if (i < 200000 || i > 300000) {
      timestamp += kind(rng) < 5 ? 1 : 0;
    }
    edges.timestamps.push_back(timestamp);
  }
  return edges;
}

void expect_first_appearance(const Edges &edges, const IndexedNodes &result) {
  std::unordered_map<node_id, node_index> index;
  std::vector<node_id> ids;
  Buffer<node_index> known;
  const auto number = [&](node_id id) {
    const auto [it, added] =
        index.try_emplace(id, static_cast<node_index>(ids.size()));
    if (added) {
      ids.push_back(id);
    }
    return it->second;
  };
  const std::size_t count = edges.sources.size();
  ASSERT_EQ(result.sources.size(), count);
  ASSERT_EQ(result.targets.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0 || edges.timestamps[i] != edges.timestamps[i - 1]) {
      known.push_back(static_cast<node_index>(ids.size()));
    }
    const node_index source = number(edges.sources[i]);
    const node_index target = number(edges.targets[i]);
    ASSERT_EQ(result.sources[i], source) << "edge " << i;
    ASSERT_EQ(result.targets[i], target) << "edge " << i;
  }
  EXPECT_EQ(result.ids, ids);
  EXPECT_EQ(result.nodes_before, known);
}

TEST(LargeNumbering, NumbersAsTheDefinition) {
  // A compact range (a table by id, numbered on all threads) and a sparse
  // one (a table by rank among the sorted distinct ids).
  for (const std::int32_t range : {300000, 2000000000}) {
    const Edges edges = make_edges(600000, range, 11);
    const IndexedNodes result =
        index_nodes(edges.sources, edges.targets, edges.timestamps);
    expect_first_appearance(edges, result);
    const IndexedNodes plain = index_nodes(edges.sources, edges.targets);
    EXPECT_EQ(plain.ids, result.ids);
    EXPECT_EQ(plain.sources, result.sources);
    EXPECT_EQ(plain.targets, result.targets);
    EXPECT_TRUE(plain.nodes_before.empty());
    // On one thread the compact range is numbered alone, to the same.
    tbb::task_arena one_thread(1);
    one_thread.execute([&] {
      const IndexedNodes alone =
          index_nodes(edges.sources, edges.targets, edges.timestamps);
      EXPECT_EQ(alone.ids, result.ids);
      EXPECT_EQ(alone.sources, result.sources);
      EXPECT_EQ(alone.targets, result.targets);
      EXPECT_EQ(alone.nodes_before, result.nodes_before);
    });
  }
}

} // namespace
} // namespace tarnwick
