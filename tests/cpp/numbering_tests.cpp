// index_nodes: ids numbered by first appearance, and the known count of every
// batch.

#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// The numbering on one thread, and on all threads from the first edge on.
constexpr std::size_t kNumberings[] = {kParallelNumbering, 1};

// Rebuilds the numbering one edge at a time with the Numbering model and compares ids and both
// index lists, then maps every index back through ids to the id it came from. An empty timestamp
// list is passed, so batches play no part here.
void expect_indexed_like_first_appearance(const std::vector<node_id> &sources,
                                          const std::vector<node_id> &targets,
                                          std::size_t parallel_edges) {
  const IndexedNodes result =
      index_nodes(sources, targets, {}, nullptr, parallel_edges);
  Numbering expected;
  Buffer<node_index> expected_sources;
  Buffer<node_index> expected_targets;
  // Separate statements fix the order: an edge's source is numbered before its target. Sources 3,
  // 1, 3, 2 with targets 1, 4, 0, 3 give ids 3, 1, 4, 0, 2, source indices 0, 1, 0, 4 and target
  // indices 1, 2, 3, 0.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    expected_sources.push_back(expected.add(sources[i]));
    expected_targets.push_back(expected.add(targets[i]));
  }
  EXPECT_EQ(result.ids, expected.ids());
  EXPECT_EQ(result.sources, expected_sources);
  EXPECT_EQ(result.targets, expected_targets);
  // Fatal checks, because the loop below indexes both lists by edge; a failure leaves this helper
  // only, and the caller goes on.
  ASSERT_EQ(result.sources.size(), sources.size());
  ASSERT_EQ(result.targets.size(), targets.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The bounds must hold before ids is indexed with these values.
    ASSERT_LT(result.sources[i], result.ids.size());
    ASSERT_LT(result.targets[i], result.ids.size());
    EXPECT_EQ(result.ids[result.sources[i]], sources[i]) << "edge " << i;
    EXPECT_EQ(result.ids[result.targets[i]], targets[i]) << "edge " << i;
  }
}

// Numbered with timestamps, in batches of `batch_size` edges: the same
// numbering, and for every batch the count of distinct ids before it.
void expect_known_counted(const std::vector<node_id> &sources,
                          const std::vector<node_id> &targets,
                          std::size_t batch_size, std::size_t parallel_edges) {
  std::vector<timestamp_t> timestamps(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The integer division comes first, so a batch's edges share one timestamp: with batches of 2,
    // edges 0 to 4 get -7, -7, 3, 3, 13. batch_size must not be zero.
    timestamps[i] = static_cast<timestamp_t>(i / batch_size) * 10 - 7;
  }
  const IndexedNodes plain =
      index_nodes(sources, targets, {}, nullptr, parallel_edges);
  const IndexedNodes counted =
      index_nodes(sources, targets, timestamps, nullptr, parallel_edges);
  EXPECT_EQ(counted.ids, plain.ids);
  EXPECT_EQ(counted.sources, plain.sources);
  EXPECT_EQ(counted.targets, plain.targets);
  EXPECT_TRUE(plain.nodes_before.empty());
  Buffer<node_index> expected;
  Nodes seen;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The count is taken before the batch's own edges are inserted, so the first entry is 0. For
    // sources 3, 1, 3, 2 and targets 1, 4, 0, 3 in batches of 2, the second entry is 3, from ids
    // 3, 1 and 4. Without edges the list stays empty.
    if (i % batch_size == 0) {
      expected.push_back(static_cast<node_index>(seen.size()));
    }
    seen.insert(sources[i]);
    seen.insert(targets[i]);
  }
  EXPECT_EQ(counted.nodes_before, expected)
      << "batches of " << batch_size << ", parallel from " << parallel_edges;
}

struct IndexCase {
  std::string name;
  std::vector<node_id> sources;
  std::vector<node_id> targets;
};

class IndexNodesTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexNodesTest, NumbersIdsByFirstAppearance) {
  const IndexCase &c = GetParam();
  for (const std::size_t parallel : kNumberings) {
    expect_indexed_like_first_appearance(c.sources, c.targets, parallel);
    for (const std::size_t batch_size : {1, 2, 3}) {
      expect_known_counted(c.sources, c.targets, batch_size, parallel);
    }
  }
}

// Two timestamps for three edges must throw. An empty list is different: the helpers above pass
// one along with edges and expect a plain numbering.
TEST(IndexNodesTimestampsTest, RefusesAnythingButOnePerEdge) {
  const std::vector<node_id> sources{1, 2, 3};
  const std::vector<node_id> targets{2, 3, 4};
  const std::vector<timestamp_t> timestamps{5, 6};
  EXPECT_THROW(index_nodes(sources, targets, timestamps),
               std::invalid_argument);
}

// Ranges count both ends: 0 to 4103 is 4104 ids, exactly 4 * 2 + 4096, while 0 to 4104 is 4105.
// The 7 lies inside either range and leaves it unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexNodesTest,
    testing::Values(
        IndexCase{"Empty", {}, {}}, IndexCase{"SelfLoop", {5}, {5}},
        IndexCase{"TargetsBeforeLaterSources", {3, 1, 3, 2}, {1, 4, 0, 3}},
        IndexCase{"NegativeIds", {-5, -3, -5}, {-4, -5, -1}},
        IndexCase{"OneIdRepeated", {9, 9, 9}, {9, 9, 9}},
        // Ids spanning the whole 32-bit range take the sparse path.
        IndexCase{
            "Extremes", {kMinNode, kMaxNode, 0}, {kMaxNode, kMinNode, -1}},
        IndexCase{"NearMaximum",
                  {kMaxNode, kMaxNode - 3, kMaxNode - 1},
                  {kMaxNode - 3, kMaxNode - 2, kMaxNode}},
        IndexCase{"NearMinimum",
                  {kMinNode + 2, kMinNode, kMinNode + 2},
                  {kMinNode, kMinNode + 1, kMinNode + 3}},
        // Two edges: a range of 4 * 2 + 4096 ids is still compact, one more
        // is sparse; both must number alike.
        IndexCase{"RangeAtCompactLimit", {0, 4103}, {4103, 7}},
        IndexCase{"RangeJustPastCompactLimit", {0, 4104}, {4104, 7}},
        IndexCase{"NegativeRangePastCompactLimit", {-100000, 3}, {3, -100000}}),
    case_name<IndexCase>);

TEST(IndexNodesRandomTest, NumbersIdsByFirstAppearance) {
  std::mt19937 generator(11);
  const std::vector<std::pair<node_id, node_id>> ranges{
      {-50, 50},
      {kMinNode, kMaxNode},
      {kMaxNode - 300, kMaxNode},
      {kMinNode, kMinNode + 300},
      {0, 1000000}};
  for (int trial = 0; trial < 300; ++trial) {
    // Five ranges against the even and odd trials below: 2 and 5 share no factor, so every range
    // is met with both ways of drawing sources.
    const auto [low, high] = ranges[static_cast<std::size_t>(trial) % 5];
    std::uniform_int_distribution<node_id> pick(low, high);
    std::uniform_int_distribution<int> extreme(0, 9);
    const auto draw = [&] {
      // Now and then an extreme id pushes a narrow range onto the sparse
      // path.
      const int roll = extreme(generator);
      if (roll == 0) {
        return kMinNode;
      }
      return roll == 1 ? kMaxNode : pick(generator);
    };
    // Both ends are included, so a trial may have no edges at all.
    const auto size =
        std::uniform_int_distribution<std::size_t>(0, 300)(generator);
    std::vector<node_id> sources;
    std::vector<node_id> targets;
    // Edge 0 has no earlier source to repeat, and the test for i > 0 also keeps the modulo from
    // dividing by zero. Later repeats come from the first ten sources at most.
    for (std::size_t i = 0; i < size; ++i) {
      // In odd trials the sources stay within the range, and an extreme id outside it can enter
      // only through a target.
      sources.push_back(trial % 2 == 0 ? draw() : pick(generator));
      // Repeats of earlier ids and self-loops.
      targets.push_back(
          i > 0 && extreme(generator) < 3
              ? sources[static_cast<std::size_t>(extreme(generator)) % i]
              : draw());
    }
    // The helpers report their own lines, so the trace is what ties a failure to its trial.
    SCOPED_TRACE("trial " + std::to_string(trial));
    for (const std::size_t parallel : kNumberings) {
      expect_indexed_like_first_appearance(sources, targets, parallel);
      expect_known_counted(sources, targets,
                           1 + static_cast<std::size_t>(trial) % 4, parallel);
    }
  }
}

} // namespace
