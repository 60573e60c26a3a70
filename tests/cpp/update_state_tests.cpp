// update_state: a batch folded into the histories.

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// Checks that update_state merges a batch's links into the stored histories and adds their nodes
// to the known ones. The small cases seed a history, apply one batch twice and compare the state
// with a written-out result after each pass. The large test applies one big batch and compares
// with a union built serially from ordered sets. Seeding has to come before the update, as the
// merge is tested against links already there.
struct UpdateCase {
  std::string name;
  Adjacency history;
  Adjacency batch;
  Adjacency expected_history;
};

class UpdateStateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateStateTest, MergesBatchIntoHistoryAndIsIdempotent) {
  const UpdateCase &c = GetParam();
  Call call(true, {edges_of(c.history), edges_of(c.batch)}, node_range(1, 10));
  call.seed(edges_of(c.history));
  // The universe also holds nodes without any link, such as 9, and these must not become known.
  const Nodes expected_known = nodes_of(c.expected_history);
  const BatchAdjacency batch = call.adjacency(edges_of(c.batch), true);

  call.sampler().update_state(batch);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), expected_known);

  // A second pass with the same batch must be a no-op.
  call.sampler().update_state(batch);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), expected_known);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStateTest,
    testing::Values(UpdateCase{"EmptyBatchKeepsHistory",
                               {{1, {3}}, {4, {5, 6}}},
                               {},
                               {{1, {3}}, {4, {5, 6}}}},
                    UpdateCase{"FirstBatch", {}, {{1, {2, 3}}}, {{1, {2, 3}}}},
                    UpdateCase{"UnionWithExistingKey",
                               {{1, {3}}, {7, {8}}},
                               {{1, {2}}},
                               {{1, {2, 3}}, {7, {8}}}},
                    UpdateCase{"NegativeAndExtremeIds",
                               {{-1, {kMinNode}}},
                               {{-1, {kMaxNode}}, {kMinNode, {-1}}},
                               {{-1, {kMinNode, kMaxNode}}, {kMinNode, {-1}}}}),
    case_name<UpdateCase>);

// Enough entries that the parallel merge spreads over several threads, and
// hub keys whose histories switch to bitmaps during it; any lost or
// misplaced insert shows up against the serial model.
TEST(UpdateStateLargeTest, MatchesSerialModel) {
  constexpr int kKeys = 20000;
  constexpr int kNeighbours = 6;

  Adjacency prior;
  for (int k = 0; k < kKeys; k += 4) {
    // Every fourth key starts with one neighbour from 1000000 up, out of the batch's range of
    // -5000 to 19999, so a merge that drops old links is noticed.
    prior[k - 10000].insert(1000000 + k);
  }
  Adjacency batch;
  for (int k = 0; k < kKeys; ++k) {
    for (int j = 0; j < kNeighbours; ++j) {
      // Spreads six distinct neighbours over the range for each key: k = 1, j = 1 gives 112648 %
      // 25000 - 5000 = 7648.
      batch[k - 10000].insert((k * 7919 + j * 104729) % 25000 - 5000);
    }
  }
  for (int hub = 0; hub < 4; ++hub) {
    for (int v = 0; v < 25000; v += 1 + hub) {
      // The hubs are keys -10000, -9996, -9992 and -9988, which all have a prior link; the first
      // gets all 25000 values, the last every fourth.
      batch[-10000 + hub * 4].insert(v - 5000);
    }
  }

  Adjacency expected = prior;
  for (const auto &[key, neighbours] : batch) {
    expected[key].insert(neighbours.begin(), neighbours.end());
  }

  Call call(false, {edges_of(prior), edges_of(batch)});
  call.seed(edges_of(prior));
  call.sampler().update_state(call.adjacency(edges_of(batch), true));
  EXPECT_EQ(call.history(), expected);
  EXPECT_EQ(call.known(), nodes_of(expected));
  // Makes sure the densest hub really ended up with a bitmap, as equal contents alone would not
  // show it.
  EXPECT_FALSE(SamplerInternals::histories(call.sampler())[call.index(-10000)]
                   .bitmap()
                   .empty());
}

} // namespace
