// sample_negative_edges_per_batch: one batch, its rows, its refusals and
// what it leaves in the histories.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// One batch and the state expected after it. expected_history has an entry just for nodes that
// gained a neighbour, while expected_known lists the batch's nodes, whether or not they have one.
struct BatchHistoryCase {
  std::string name;
  bool is_directed;
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  Adjacency expected_history;
  Nodes expected_known;
};

// Pairs the lists by position, keeping order and duplicates. The loop runs over sources, so
// targets must be at least as long.
Edges zip(const std::vector<node_id> &sources,
          const std::vector<node_id> &targets) {
  Edges result;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    result.emplace_back(sources[i], targets[i]);
  }
  return result;
}

class BatchHistoryTest : public testing::TestWithParam<BatchHistoryCase> {};

TEST_P(BatchHistoryTest, BatchEntersHistory) {
  const BatchHistoryCase &c = GetParam();
  const Edges batch = zip(c.sources, c.targets);
  // The node range is wider than the batch, so expected_known also shows that nodes the batch
  // never mentions stay unknown.
  Call call(c.is_directed, {batch}, node_range(1, 8));
  call.run(batch, 0, 2, 0.5);
  EXPECT_EQ(call.history(), c.expected_history);
  EXPECT_EQ(call.known(), c.expected_known);
}

// The last case traces the undirected rule: 1-2 and 1-3 give node 1 the neighbours 2 and 3, 4-1
// adds 4 to node 1 and 1 to node 4, and the second 1-2 adds nothing. Directed, the same edges give
// entries to the sources 1 and 4 alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BatchHistoryTest,
    testing::Values(
        BatchHistoryCase{"Directed", true, {1}, {2}, {{1, {2}}}, {1, 2}},
        BatchHistoryCase{
            "Undirected", false, {1}, {2}, {{1, {2}}, {2, {1}}}, {1, 2}},
        BatchHistoryCase{"DirectedSelfLoop", true, {3}, {3}, {{3, {3}}}, {3}},
        BatchHistoryCase{
            "UndirectedSelfLoop", false, {3}, {3}, {{3, {3}}}, {3}},
        // 2 and 3 are only ever targets: known, but no key.
        BatchHistoryCase{"DirectedSeveralEdges",
                         true,
                         {1, 1, 4, 1},
                         {2, 3, 1, 2},
                         {{1, {2, 3}}, {4, {1}}},
                         {1, 2, 3, 4}},
        BatchHistoryCase{"UndirectedSeveralEdges",
                         false,
                         {1, 1, 4, 1},
                         {2, 3, 1, 2},
                         {{1, {2, 3, 4}}, {2, {1}}, {3, {1}}, {4, {1}}},
                         {1, 2, 3, 4}}),
    case_name<BatchHistoryCase>);

// A number of slots per edge and a historical share, which may lie outside 0 to 1: with n = 4, a
// share of 1.5 asks for 6 historical draws where there are 4 slots.
struct QuotaShape {
  std::string name;
  std::int32_t n;
  double pct;
};

class BatchShapeTest
    : public testing::TestWithParam<std::tuple<bool, QuotaShape>> {};

// Quotas above n (or negative ones) must still fill exactly the edge's own n
// slots (Call::run checks that every slot and nothing else is written); the
// universe leaves out 0, so a zero-filled slot shows up too.
TEST_P(BatchShapeTest, EachEdgeOwnsExactlyNSlots) {
  const auto &[is_directed, shape] = GetParam();
  constexpr node_id kUniverseSize = 50;
  constexpr std::size_t kBatchSize = 25;

  // Two batches: the first runs on an empty history, the second on a real one.
  std::vector<Edges> rounds(2);
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      // Both formulas repeat after 20 values of k, so k = 0 and k = 20 both give edge (1, 4). Each
      // batch of 25 therefore holds the same 20 distinct edges, 5 of them twice, and the second
      // round meets only edges that the first has already recorded. No edge is a self-loop.
      const auto k = static_cast<node_id>(i) + round * 5;
      rounds[static_cast<std::size_t>(round)].emplace_back(
          1 + (k * 7) % 20, 1 + (k * 11 + 3) % 20);
    }
  }
  const std::vector<node_id> universe = node_range(1, kUniverseSize);
  const Nodes all(universe.begin(), universe.end());
  Call call(is_directed, rounds, universe);

  for (int round = 0; round < 2; ++round) {
    const Edges &batch = rounds[static_cast<std::size_t>(round)];
    const Output result = call.run(batch, round, shape.n, shape.pct);
    const auto n = static_cast<std::size_t>(shape.n);
    // The sizes are asserted first because the loops below index up to kBatchSize * n - 1; a short
    // result ends the test here instead of being read past its end.
    ASSERT_EQ(result.sources.size(), kBatchSize * n);
    ASSERT_EQ(result.targets.size(), kBatchSize * n);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        // Edge i owns slots i * n to i * n + n - 1, so with n = 4 edge 2 owns 8 to 11. The source
        // is exact, but the target is random, so it is only required to belong to the universe.
        EXPECT_EQ(result.sources[i * n + k], batch[i].first)
            << "round " << round << " edge " << i << " slot " << k;
        EXPECT_TRUE(all.count(result.targets[i * n + k]) == 1)
            << "round " << round << " edge " << i << " slot " << k << " target "
            << result.targets[i * n + k];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchShapeTest,
    testing::Combine(
        testing::Bool(),
        testing::Values(QuotaShape{"n1_half", 1, 0.5},
                        QuotaShape{"n3_half", 3, 0.5},
                        QuotaShape{"n7_pct29", 7, 0.29},
                        QuotaShape{"n4_allRandom", 4, 0.0},
                        QuotaShape{"n4_allHistorical", 4, 1.0},
                        QuotaShape{"n4_historicalAboveN", 4, 1.5},
                        QuotaShape{"n4_randomAboveN", 4, -0.5},
                        // Quotas of two billion: drawing them in
                        // full would run far past the buffer.
                        QuotaShape{"n4_historicalFarAboveN", 4, 5e8},
                        QuotaShape{"n4_randomFarAboveN", 4, -5e8})),
    [](const testing::TestParamInfo<std::tuple<bool, QuotaShape>> &info) {
      // Each shape runs once per direction, and GoogleTest needs unique test names, so the
      // direction is part of the name.
      return std::string(std::get<0>(info.param) ? "Directed_"
                                                 : "Undirected_") +
             std::get<1>(info.param).name;
    });

struct RefusedCase {
  std::string name;
  std::size_t batch_size;
  std::int32_t n;
  double pct;
  bool length_error; // else std::invalid_argument
};

class RefusedBatchTest : public testing::TestWithParam<RefusedCase> {};

// A refused batch throws before drawing (Call::run checks that nothing is
// written) and leaves no trace: the next batch is still the first-ever one.
TEST_P(RefusedBatchTest, ThrowsBeforeTouchingHistory) {
  const RefusedCase &c = GetParam();
  Edges batch;
  // Builds a chain: a batch_size of 3 gives 1-2, 2-3 and 3-4.
  for (std::size_t i = 0; i < c.batch_size; ++i) {
    batch.emplace_back(static_cast<node_id>(i) + 1,
                       static_cast<node_id>(i) + 2);
  }
  Call call(false, {batch}, node_range(1, 8));

  // Stays false when nothing is thrown or when the other of the two exception types arrives.
  // Neither type derives from the other, so the order of the handlers does not matter.
  bool thrown = false;
  try {
    call.run(batch, 0, c.n, c.pct);
  } catch (const std::length_error &error) {
    thrown = c.length_error;
    EXPECT_STREQ(error.what(),
                 "cannot create std::vector larger than max_size()");
  } catch (const std::invalid_argument &) {
    thrown = !c.length_error;
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(SamplerInternals::processed_nodes(call.sampler()), 0U);
  EXPECT_TRUE(call.history().empty());

  // Running the same batch on the same sampler must print one first-ever line per edge, three for
  // the chain of three. Had the refused call recorded any node, this batch would no longer count
  // as the first.
  const Output next = call.run(batch, 1, 1, 0.0);
  std::string expected;
  for (std::size_t i = 0; i < c.batch_size; ++i) {
    expected += "First-ever batch \u2014 fallback used.\n";
  }
  EXPECT_EQ(next.printed, expected);
}

// The first three cases have a valid percentage and a negative n. The last two have a valid n
// whose product with the percentage is NaN or 3e300, beyond any integer type, unlike the two
// billion that BatchShapeTest expects to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBatchTest,
    testing::Values(RefusedCase{"OneEdgeMinusOne", 1, -1, 0.5, true},
                    RefusedCase{"ThreeEdgesMinusFour", 3, -4, 0.5, true},
                    RefusedCase{"OneEdgeInt32Min", 1, kMinNode, 0.5, true},
                    RefusedCase{"NaNPercentage", 2, 3, std::nan(""), false},
                    RefusedCase{"QuotaOutOfRange", 2, 3, 1e300, false}),
    case_name<RefusedCase>);

// Zero draws is a valid request, not a refusal: no slots and no fallback line even on a first
// batch, yet its links must still reach the history for later batches.
TEST(BatchZeroNTest, ReturnsNothingButRecordsBatch) {
  const Edges batch{{1, 2}, {3, 4}};
  Call call(true, {batch}, node_range(1, 8));
  const Output result = call.run(batch, 0, 0, 0.5);
  EXPECT_TRUE(result.sources.empty());
  EXPECT_TRUE(result.targets.empty());
  EXPECT_EQ(result.printed, "");
  EXPECT_EQ(call.history(), (Adjacency{{1, {2}}, {3, {4}}}));
  EXPECT_EQ(call.known(), (Nodes{1, 2, 3, 4}));
}

} // namespace
