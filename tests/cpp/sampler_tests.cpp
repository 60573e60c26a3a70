#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sampler/sampler_class.hpp"

namespace {

using tarnwick::AdjacencyMap;
using tarnwick::compute_quotas;
using tarnwick::NegativeEdgeSampler;
using tarnwick::node_id;
using tarnwick::NodeSet;
using tarnwick::Quotas;

// Ordered models of the concurrent containers, so that states compare with ==
// and failures print readably.
using Adjacency = std::map<node_id, std::set<node_id>>;
using Nodes = std::set<node_id>;

constexpr node_id kMinNode = std::numeric_limits<node_id>::min();
constexpr node_id kMaxNode = std::numeric_limits<node_id>::max();

Adjacency snapshot(const AdjacencyMap &adjacency) {
  Adjacency result;
  for (const auto &[key, neighbours] : adjacency) {
    result[key].insert(neighbours.begin(), neighbours.end());
  }
  return result;
}

Nodes snapshot(const NodeSet &nodes) { return {nodes.begin(), nodes.end()}; }

AdjacencyMap to_adjacency_map(const Adjacency &adjacency) {
  AdjacencyMap result;
  for (const auto &[key, neighbours] : adjacency) {
    NodeSet &set = result[key];
    for (const node_id neighbour : neighbours) {
      set.insert(neighbour);
    }
  }
  return result;
}

// Writes a history straight into the members, so that the functions under
// test start from a known state without going through update_state.
void seed_history(NegativeEdgeSampler &sampler, const Adjacency &history) {
  for (const auto &[key, neighbours] : history) {
    sampler.known_nodes.insert(key);
    for (const node_id neighbour : neighbours) {
      sampler.known_nodes.insert(neighbour);
      sampler.historical_adjacency[key].insert(neighbour);
    }
  }
}

Nodes nodes_of(const Adjacency &adjacency) {
  Nodes result;
  for (const auto &[key, neighbours] : adjacency) {
    result.insert(key);
    result.insert(neighbours.begin(), neighbours.end());
  }
  return result;
}

std::unordered_set<node_id> node_range(node_id first, node_id last) {
  std::unordered_set<node_id> result;
  for (node_id v = first; v <= last; ++v) {
    result.insert(v);
  }
  return result;
}

// The sampler prints fallback lines; keep them out of the test log.
std::string capture_stdout(const std::function<void()> &body) {
  testing::internal::CaptureStdout();
  try {
    body();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
  return info.param.name;
}

// Failure messages name the case instead of dumping its bytes.
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
  return os << c.name;
}

// ---------------------------------------------------------------------------
// update_state

struct UpdateCase {
  std::string name;
  Adjacency history;
  Adjacency batch;
  Adjacency expected_history;
};

class UpdateStateTest : public testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateStateTest, MergesBatchIntoHistoryAndIsIdempotent) {
  const UpdateCase &c = GetParam();
  NegativeEdgeSampler sampler(true, node_range(1, 10));
  seed_history(sampler, c.history);
  const Nodes expected_known = nodes_of(c.expected_history);
  const AdjacencyMap batch = to_adjacency_map(c.batch);

  sampler.update_state(batch);
  EXPECT_EQ(snapshot(sampler.historical_adjacency), c.expected_history);
  EXPECT_EQ(snapshot(sampler.known_nodes), expected_known);

  // A second pass with the same batch must be a no-op.
  sampler.update_state(batch);
  EXPECT_EQ(snapshot(sampler.historical_adjacency), c.expected_history);
  EXPECT_EQ(snapshot(sampler.known_nodes), expected_known);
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

// Enough entries that the parallel merge spreads over several threads; any
// lost or misplaced insert shows up against the serial model.
TEST(UpdateStateLargeTest, MatchesSerialModel) {
  constexpr int kKeys = 20000;
  constexpr int kNeighbours = 6;
  NegativeEdgeSampler sampler(false, {});

  Adjacency prior;
  for (int k = 0; k < kKeys; k += 4) {
    prior[k - 10000].insert(1000000 + k);
  }
  seed_history(sampler, prior);

  Adjacency batch;
  for (int k = 0; k < kKeys; ++k) {
    for (int j = 0; j < kNeighbours; ++j) {
      batch[k - 10000].insert((k * 7919 + j * 104729) % 25000 - 5000);
    }
  }

  Adjacency expected = prior;
  for (const auto &[key, neighbours] : batch) {
    expected[key].insert(neighbours.begin(), neighbours.end());
  }

  sampler.update_state(to_adjacency_map(batch));
  EXPECT_EQ(snapshot(sampler.historical_adjacency), expected);
  EXPECT_EQ(snapshot(sampler.known_nodes), nodes_of(expected));
}

// ---------------------------------------------------------------------------
// sample_negative_edges_per_batch

struct BatchHistoryCase {
  std::string name;
  bool is_directed;
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  Adjacency expected_history;
  Nodes expected_known;
};

class BatchHistoryTest : public testing::TestWithParam<BatchHistoryCase> {};

TEST_P(BatchHistoryTest, BatchEntersHistory) {
  const BatchHistoryCase &c = GetParam();
  NegativeEdgeSampler sampler(c.is_directed, node_range(1, 8));
  capture_stdout([&] {
    sampler.sample_negative_edges_per_batch(c.sources, c.targets, 0, 2, 0.5);
  });
  EXPECT_EQ(snapshot(sampler.historical_adjacency), c.expected_history);
  EXPECT_EQ(snapshot(sampler.known_nodes), c.expected_known);
}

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

struct QuotaShape {
  std::string name;
  std::int32_t n;
  double pct;
};

class BatchShapeTest
    : public testing::TestWithParam<std::tuple<bool, QuotaShape>> {};

// Quotas above n (or negative ones) must still fill exactly the edge's own n
// slots; the universe leaves out 0 so that an unwritten slot shows up.
TEST_P(BatchShapeTest, EachEdgeOwnsExactlyNSlots) {
  const auto &[is_directed, shape] = GetParam();
  constexpr node_id kUniverseSize = 50;
  constexpr std::size_t kBatchSize = 25;
  NegativeEdgeSampler sampler(is_directed, node_range(1, kUniverseSize));

  // Two batches: the first runs on an empty history, the second on a real one.
  for (int round = 0; round < 2; ++round) {
    std::vector<node_id> sources;
    std::vector<node_id> targets;
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      const auto k = static_cast<node_id>(i) + round * 5;
      sources.push_back(1 + (k * 7) % 20);
      targets.push_back(1 + (k * 11 + 3) % 20);
    }

    std::pair<std::vector<node_id>, std::vector<node_id>> result;
    // Plain copies: clang before 16 cannot capture a structured binding.
    const std::int32_t shape_n = shape.n;
    const double shape_pct = shape.pct;
    capture_stdout([&] {
      result = sampler.sample_negative_edges_per_batch(sources, targets, round,
                                                       shape_n, shape_pct);
    });
    const auto n = static_cast<std::size_t>(shape.n);
    ASSERT_EQ(result.first.size(), kBatchSize * n);
    ASSERT_EQ(result.second.size(), kBatchSize * n);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
      for (std::size_t k = 0; k < n; ++k) {
        EXPECT_EQ(result.first[i * n + k], sources[i])
            << "round " << round << " edge " << i << " slot " << k;
        EXPECT_TRUE(sampler.all_nodes.count(result.second[i * n + k]) == 1)
            << "round " << round << " edge " << i << " slot " << k << " target "
            << result.second[i * n + k];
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
      return std::string(std::get<0>(info.param) ? "Directed_"
                                                 : "Undirected_") +
             std::get<1>(info.param).name;
    });

struct NegativeNCase {
  std::string name;
  std::size_t batch_size;
  std::int32_t n;
};

class NegativeNTest : public testing::TestWithParam<NegativeNCase> {};

TEST_P(NegativeNTest, ThrowsLengthErrorBeforeTouchingHistory) {
  const NegativeNCase &c = GetParam();
  NegativeEdgeSampler sampler(false, node_range(1, 8));
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  for (std::size_t i = 0; i < c.batch_size; ++i) {
    sources.push_back(static_cast<node_id>(i) + 1);
    targets.push_back(static_cast<node_id>(i) + 2);
  }

  bool thrown = false;
  capture_stdout([&] {
    try {
      sampler.sample_negative_edges_per_batch(sources, targets, 0, c.n, 0.5);
    } catch (const std::length_error &error) {
      thrown = true;
      EXPECT_STREQ(error.what(),
                   "cannot create std::vector larger than max_size()");
    }
  });
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(sampler.known_nodes.empty());
  EXPECT_TRUE(sampler.historical_adjacency.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NegativeNTest,
    testing::Values(NegativeNCase{"OneEdgeMinusOne", 1, -1},
                    NegativeNCase{"ThreeEdgesMinusFour", 3, -4},
                    NegativeNCase{"OneEdgeInt32Min", 1, kMinNode}),
    case_name<NegativeNCase>);

TEST(BatchZeroNTest, ReturnsNothingButRecordsBatch) {
  NegativeEdgeSampler sampler(true, node_range(1, 8));
  std::pair<std::vector<node_id>, std::vector<node_id>> result;
  const std::string printed = capture_stdout([&] {
    result = sampler.sample_negative_edges_per_batch({1, 3}, {2, 4}, 0, 0, 0.5);
  });
  EXPECT_TRUE(result.first.empty());
  EXPECT_TRUE(result.second.empty());
  EXPECT_EQ(printed, "");
  EXPECT_EQ(snapshot(sampler.historical_adjacency),
            (Adjacency{{1, {2}}, {3, {4}}}));
  EXPECT_EQ(snapshot(sampler.known_nodes), (Nodes{1, 2, 3, 4}));
}

// The pools of each source of `batch`, from the rules: known nodes not
// linked to it (else every other node not linked now), and its history minus
// its current links (else the random pool). Keyed by source: (historical,
// random).
std::map<node_id, std::pair<Nodes, Nodes>>
pools_by_rules(const Adjacency &history, const Adjacency &batch,
               const Nodes &all) {
  const Nodes known = nodes_of(history);
  std::map<node_id, std::pair<Nodes, Nodes>> pools;
  for (const auto &[source, now] : batch) {
    const auto found = history.find(source);
    const Nodes &past = found == history.end() ? Nodes{} : found->second;
    Nodes random;
    for (const node_id v : known) {
      if (v != source && !past.contains(v) && !now.contains(v)) {
        random.insert(v);
      }
    }
    if (random.empty()) {
      for (const node_id v : all) {
        if (v != source && !now.contains(v)) {
          random.insert(v);
        }
      }
    }
    Nodes historical;
    std::ranges::set_difference(past, now,
                                std::inserter(historical, historical.end()));
    pools[source] = {historical.empty() ? random : historical, random};
  }
  return pools;
}

// Batches large enough that every parallel loop, the nested ones in
// get_random_candidates included, runs on several threads at once (this is
// what the TSan build runs). Every target is checked against its pool in a
// serial model, so a lost or torn write fails here too.
TEST(BatchLargeTest, EveryTargetFromItsPoolAcrossBatches) {
  // A batch costs about edges times nodes, so few nodes: each source gets
  // three new neighbours per batch, each repeated many times, which keeps
  // every pool non-empty for three batches.
  constexpr node_id kNodes = 32;
  constexpr std::size_t kEdges = 10000;
  constexpr std::int32_t kN = 2; // one historical and one random slot
  const std::unordered_set<node_id> universe = node_range(0, kNodes - 1);
  const Nodes all(universe.begin(), universe.end());
  NegativeEdgeSampler sampler(false, universe);
  Adjacency history;
  std::minstd_rand edge_generator(7);
  std::uniform_int_distribution<node_id> pick(0, kNodes - 1);
  std::uniform_int_distribution<node_id> offset(1, 3);

  for (int round = 0; round < 3; ++round) {
    std::vector<node_id> sources;
    std::vector<node_id> targets;
    Adjacency batch;
    for (std::size_t i = 0; i < kEdges; ++i) {
      sources.push_back(pick(edge_generator));
      targets.push_back((sources.back() + offset(edge_generator) + 3 * round) %
                        kNodes);
      batch[sources.back()].insert(targets.back());
      batch[targets.back()].insert(sources.back());
    }

    std::pair<std::vector<node_id>, std::vector<node_id>> result;
    capture_stdout([&] {
      result = sampler.sample_negative_edges_per_batch(sources, targets, round,
                                                       kN, 0.5);
    });
    ASSERT_EQ(result.second.size(), kEdges * kN);

    const auto pools = pools_by_rules(history, batch, all);
    for (std::size_t i = 0; i < kEdges; ++i) {
      const auto &[historical, random] = pools.at(sources[i]);
      ASSERT_FALSE(random.empty());
      const node_id *row = result.second.data() + i * kN;
      EXPECT_EQ(result.first[i * kN], sources[i]);
      EXPECT_EQ(result.first[i * kN + 1], sources[i]);
      EXPECT_EQ(historical.count(row[0]), 1U)
          << "round " << round << " edge " << i << " target " << row[0];
      EXPECT_EQ(random.count(row[1]), 1U)
          << "round " << round << " edge " << i << " target " << row[1];
    }

    for (const auto &[source, now] : batch) {
      history[source].insert(now.begin(), now.end());
    }
    EXPECT_EQ(snapshot(sampler.historical_adjacency), history);
  }
}

// ---------------------------------------------------------------------------
// get_random_candidates

struct CandidateCase {
  std::string name;
  std::unordered_set<node_id> universe;
  Adjacency history;
  Adjacency batch;
  node_id source;
  std::vector<node_id> expected; // sorted
  std::string expected_stdout;
};

std::vector<CandidateCase> candidate_cases() {
  std::vector<CandidateCase> cases{
      {.name = "FirstBatchSourceInBatch",
       .universe = node_range(1, 6),
       .history = {},
       .batch = {{1, {2, 3}}},
       .source = 1,
       .expected = {4, 5, 6},
       .expected_stdout = "First-ever batch \u2014 fallback used.\n"},
      {.name = "FirstBatchSourceNotInBatch",
       .universe = node_range(1, 6),
       .history = {},
       .batch = {{1, {2, 3}}},
       .source = 4,
       .expected = {1, 2, 3, 5, 6},
       .expected_stdout = "First-ever batch \u2014 fallback used.\n"},
      {.name = "KnownMinusHistoryAndBatch",
       .universe = node_range(1, 8),
       .history = {{1, {2}}, {3, {4}}},
       .batch = {{1, {3}}},
       .source = 1,
       .expected = {4},
       .expected_stdout = ""},
      {.name = "SourceWithoutHistoryKey",
       .universe = node_range(1, 6),
       .history = {{1, {2}}},
       .batch = {{4, {5}}},
       .source = 4,
       .expected = {1, 2},
       .expected_stdout = ""},
      // Once history and batch cover every known node, the fallback draws
      // from the whole universe again, history included.
      {.name = "AllKnownCoveredFallsBack",
       .universe = {-5, 1, 2, 3, 4},
       .history = {{-5, {1, 2}}},
       .batch = {{-5, {3}}},
       .source = -5,
       .expected = {1, 2, 4},
       .expected_stdout =
           "src=-5 connected to all known nodes \u2014 fallback used.\n"},
  };

  // Large enough that the parallel collection really runs concurrently.
  CandidateCase large{.name = "LargeKnownSet",
                      .universe = node_range(0, 9999),
                      .history = {},
                      .batch = {},
                      .source = 0,
                      .expected = {},
                      .expected_stdout = ""};
  for (node_id v = 1; v <= 100; ++v) {
    large.history[0].insert(v);
  }
  for (node_id v = 101; v <= 200; ++v) {
    large.batch[0].insert(v);
  }
  for (node_id v = 1; v < 10000; ++v) {
    large.history[v].insert(0);
  }
  for (node_id v = 201; v < 10000; ++v) {
    large.expected.push_back(v);
  }
  cases.push_back(std::move(large));
  return cases;
}

class RandomCandidatesTest : public testing::TestWithParam<CandidateCase> {};

TEST_P(RandomCandidatesTest, ExactCandidatesAndNoSideEffects) {
  const CandidateCase &c = GetParam();
  NegativeEdgeSampler sampler(true, c.universe);
  seed_history(sampler, c.history);
  const AdjacencyMap batch = to_adjacency_map(c.batch);
  const Adjacency history_before = snapshot(sampler.historical_adjacency);
  const Nodes known_before = snapshot(sampler.known_nodes);
  const std::size_t keys_before = sampler.historical_adjacency.size();

  std::vector<node_id> result;
  const std::string printed = capture_stdout(
      [&] { result = sampler.get_random_candidates(c.source, batch); });

  // Sorted comparison against the exact set also rules out duplicates, the
  // source itself and the source's batch neighbours.
  std::ranges::sort(result);
  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(printed, c.expected_stdout);

  EXPECT_EQ(sampler.historical_adjacency.size(), keys_before);
  EXPECT_EQ(snapshot(sampler.historical_adjacency), history_before);
  EXPECT_EQ(snapshot(sampler.known_nodes), known_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomCandidatesTest,
                         testing::ValuesIn(candidate_cases()),
                         case_name<CandidateCase>);

// ---------------------------------------------------------------------------
// compute_quotas

struct QuotaCase {
  std::string name;
  std::int32_t n;
  double pct;
  std::int32_t num_historical;
  std::int32_t num_random;
};

class ComputeQuotasTest : public testing::TestWithParam<QuotaCase> {};

TEST_P(ComputeQuotasTest, TruncatesTowardZero) {
  const QuotaCase &c = GetParam();
  const Quotas quotas = compute_quotas(c.n, c.pct);
  EXPECT_EQ(quotas.num_historical, c.num_historical);
  EXPECT_EQ(quotas.num_random, c.num_random);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasTest,
    testing::Values(
        QuotaCase{"Five_Half", 5, 0.5, 2, 3},
        // 100 * 0.29 is 28.999999999999996 in binary floating point.
        QuotaCase{"Hundred_Pct29", 100, 0.29, 28, 72},
        QuotaCase{"One_Half", 1, 0.5, 0, 1},
        QuotaCase{"Ten_Zero", 10, 0.0, 0, 10},
        QuotaCase{"Ten_One", 10, 1.0, 10, 0},
        QuotaCase{"Four_AboveOne", 4, 1.5, 6, -2},
        QuotaCase{"Four_Negative", 4, -0.5, -2, 6},
        QuotaCase{"NegativeN_Half", -3, 0.5, -1, -2},
        QuotaCase{"Int32Min_One", kMinNode, 1.0, kMinNode, 0},
        QuotaCase{"Int32Max_One", kMaxNode, 1.0, kMaxNode, 0}),
    case_name<QuotaCase>);

struct BadQuotaCase {
  std::string name;
  std::int32_t n;
  double pct;
};

class ComputeQuotasRejectsTest : public testing::TestWithParam<BadQuotaCase> {};

TEST_P(ComputeQuotasRejectsTest, ThrowsInvalidArgument) {
  const BadQuotaCase &c = GetParam();
  EXPECT_THROW(compute_quotas(c.n, c.pct), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputeQuotasRejectsTest,
    testing::Values(
        BadQuotaCase{"NaN", 2, std::nan("")},
        BadQuotaCase{"PlusInf", 2, std::numeric_limits<double>::infinity()},
        BadQuotaCase{"MinusInf", 2, -std::numeric_limits<double>::infinity()},
        // NaN fails both range comparisons, and with n = -1 the integer it
        // converts to on common hardware leaves num_random in range.
        BadQuotaCase{"NaNWithNegativeN", -1, std::nan("")},
        BadQuotaCase{"ZeroTimesInf", 0,
                     std::numeric_limits<double>::infinity()},
        BadQuotaCase{"HistoricalTooLarge", 2, 1e300},
        BadQuotaCase{"HistoricalTooSmall", 2, -1e300},
        // The product (214) fits; n - 214 does not.
        BadQuotaCase{"RandomBelowRange", kMinNode, -0.0000001},
        BadQuotaCase{"RandomAboveRange", kMaxNode, -0.000000001}),
    case_name<BadQuotaCase>);

} // namespace
