// plan_source and get_random_candidates: every source's pools against brute
// force, and the batches drawn from them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

struct KindTally {
  std::map<std::pair<Pool::Kind, bool>, int> random; // (kind, fallback)
  std::map<Pool::Kind, int> historical;
};

void expect_listed(const Call &call, const Pool &pool, const Nodes &expected,
                   const char *what) {
  std::vector<node_id> listed = call.ids(pool.listed);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, std::vector<node_id>(expected.begin(), expected.end()))
      << what << " pool listed wrongly";
}

// The plans of every node of the universe (batch sources, other batch
// nodes, nodes not in the batch), with and without a historical quota.
void check_plans(const Call &call, const Rules &rules, const Edges &batch,
                 KindTally &kinds) {
  const BatchAdjacency adjacency = call.adjacency(batch);
  const Adjacency links = rules.links(batch);
  const NegativeEdgeSampler &sampler = call.sampler();
  for (node_index v = 0; v < call.num_nodes(); ++v) {
    const node_id s = call.id(v);
    const auto found = links.find(s);
    const Nodes now = found == links.end() ? Nodes{} : found->second;
    const Nodes random = rules.random_pool(s, now);
    const Nodes historical = rules.historical_pool(s, now);
    const PoolCounts counts = rules.count(s, now);
    SCOPED_TRACE("source " + std::to_string(s));
    // The two models agree.
    ASSERT_EQ(counts.random, random.size());
    ASSERT_EQ(counts.historical, historical.size());

    for (const bool with_historical : {true, false}) {
      SourcePlan plan;
      SamplerInternals::plan_source(sampler, v, adjacency.neighbours_of(v),
                                    with_historical, plan);
      EXPECT_EQ(plan.random_is_fallback, counts.fallback);
      EXPECT_EQ(plan.random.size, random.size());
      const std::size_t random_from =
          counts.fallback ? rules.all.size() : rules.known.size();
      const Pool::Kind rejection =
          counts.fallback ? Pool::Kind::all_nodes : Pool::Kind::known_nodes;
      // Rejection only while at least half of what it draws from qualifies.
      EXPECT_EQ(plan.random.kind, random.empty() ? Pool::Kind::empty
                                  : 2 * random.size() >= random_from
                                      ? rejection
                                      : Pool::Kind::listed);
      if (plan.random.kind == Pool::Kind::listed) {
        expect_listed(call, plan.random, random, "random");
      }
      ++kinds.random[{plan.random.kind, plan.random_is_fallback}];

      if (!with_historical) {
        EXPECT_EQ(plan.historical.kind, Pool::Kind::empty);
        EXPECT_EQ(plan.historical.size, 0U);
        continue;
      }
      EXPECT_EQ(plan.historical.size, historical.size());
      EXPECT_EQ(plan.historical.kind,
                historical.empty() ? Pool::Kind::empty
                : 2 * historical.size() >= rules.history_of(s).size()
                    ? Pool::Kind::history
                    : Pool::Kind::listed);
      if (plan.historical.kind == Pool::Kind::listed) {
        expect_listed(call, plan.historical, historical, "historical");
      }
      ++kinds.historical[plan.historical.kind];
    }

    std::vector<node_index> candidates;
    const std::string printed = capture_stdout(
        [&] { candidates = sampler.get_random_candidates(v, adjacency); });
    std::vector<node_id> ids = call.ids(candidates);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, std::vector<node_id>(random.begin(), random.end()));
    EXPECT_EQ(printed, counts.fallback ? rules.fallback_line(s) : "");
  }
}

TEST(PlanRandomTest, PoolsAndRowsMatchBruteForce) {
  std::mt19937 generator(17);
  const std::vector<node_id> palette{
      kMinNode, kMinNode + 1, -7, -1, 0, 1, 2, 3, 9, 42, kMaxNode};
  const std::vector<double> percentages{0.0, 0.5, 1.0, 0.29, 1.5, -0.5, 0.99};
  KindTally kinds;
  for (int trial = 0; trial < 300; ++trial) {
    const bool is_directed = trial % 2 == 0;
    // Mostly tiny graphs; every fourth has a hub over a few dozen nodes,
    // whose history and links cover most of the known nodes.
    const bool hub = trial % 4 == 3;
    const std::size_t num_ids = hub ? 20 + static_cast<std::size_t>(trial % 40)
                                    : 1 + static_cast<std::size_t>(trial % 9);
    std::vector<node_id> ids;
    std::set<node_id> taken;
    for (std::size_t k = 0; ids.size() < num_ids; ++k) {
      const node_id id = k < palette.size() && generator() % 2 == 0
                             ? palette[k]
                             : static_cast<node_id>(generator());
      if (id != kUnwritten && taken.insert(id).second) {
        ids.push_back(id);
      }
    }
    std::shuffle(ids.begin(), ids.end(), generator);
    std::uniform_int_distribution<std::size_t> pick(0, num_ids - 1);
    const std::size_t batches =
        std::uniform_int_distribution<std::size_t>(1, 5)(generator);
    std::vector<Edges> edges(batches);
    for (Edges &batch : edges) {
      const std::size_t size = std::uniform_int_distribution<std::size_t>(
          1, hub ? 80 : 12)(generator);
      for (std::size_t i = 0; i < size; ++i) {
        const node_id source =
            hub && i % 2 == 0 ? ids[0] : ids[pick(generator)];
        const std::size_t roll = pick(generator);
        // Repeats of the previous edge and self-loops now and then.
        if (roll == 1 && !batch.empty()) {
          batch.push_back(batch.back());
          continue;
        }
        batch.emplace_back(source, roll == 0 ? source : ids[pick(generator)]);
      }
    }
    // The last few ids of a graph may never appear in an edge; a few more
    // are in the universe only.
    std::vector<node_id> universe = ids;
    for (int extra = trial % 3; extra > 0; --extra) {
      const auto id = static_cast<node_id>(generator());
      if (id != kUnwritten && taken.insert(id).second) {
        universe.push_back(id);
      }
    }
    Call call(is_directed, edges, universe);
    Rules rules(is_directed, SamplerInternals::id_list(call.sampler()));
    SCOPED_TRACE("trial " + std::to_string(trial));

    std::vector<std::vector<node_id>> before(call.num_nodes());
    for (std::size_t b = 0; b < edges.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b));
      check_plans(call, rules, edges[b], kinds);
      const auto n =
          std::uniform_int_distribution<std::int32_t>(0, 5)(generator);
      const double pct = percentages[generator() % percentages.size()];
      const auto timestamp = static_cast<timestamp_t>(b) * 1000 - 1;
      const Output out = call.run(edges[b], timestamp, n, pct);
      expect_same_lines(out.printed,
                        check_rows(rules, edges[b], timestamp, n, pct, out));
      rules.absorb(edges[b]);
      EXPECT_EQ(call.history(), rules.history);
      EXPECT_EQ(call.known(), rules.known);
      // Items keep first-linked order: earlier batches' nodes come first.
      for (node_index v = 0; v < call.num_nodes(); ++v) {
        const std::vector<node_id> items =
            call.ids(SamplerInternals::histories(call.sampler())[v].items());
        ASSERT_GE(items.size(), before[v].size());
        EXPECT_TRUE(
            std::equal(before[v].begin(), before[v].end(), items.begin()))
            << "history of " << call.id(v) << " reordered";
        before[v] = items;
      }
    }
  }
  // Each pool kind, of both quotas, came up.
  for (const auto &kind : {std::pair{Pool::Kind::empty, true},
                           std::pair{Pool::Kind::known_nodes, false},
                           std::pair{Pool::Kind::listed, false},
                           std::pair{Pool::Kind::all_nodes, true},
                           std::pair{Pool::Kind::listed, true}}) {
    EXPECT_GT(kinds.random[kind], 0)
        << "random pool kind " << static_cast<int>(kind.first) << " fallback "
        << kind.second << " never planned";
  }
  for (const Pool::Kind kind :
       {Pool::Kind::empty, Pool::Kind::history, Pool::Kind::listed}) {
    EXPECT_GT(kinds.historical[kind], 0)
        << "historical pool kind " << static_cast<int>(kind)
        << " never planned";
  }
}

// ---------------------------------------------------------------------------
// get_random_candidates

struct CandidateCase {
  std::string name;
  std::vector<node_id> universe;
  Adjacency history;
  Adjacency batch;
  node_id source;
  std::vector<node_id> expected; // sorted
  std::string expected_stdout;
};

std::vector<CandidateCase> candidate_cases() {
  std::vector<CandidateCase> cases{
      {"FirstBatchSourceInBatch",
       node_range(1, 6),
       {},
       {{1, {2, 3}}},
       1,
       {4, 5, 6},
       "First-ever batch \u2014 fallback used.\n"},
      {"FirstBatchSourceNotInBatch",
       node_range(1, 6),
       {},
       {{1, {2, 3}}},
       4,
       {1, 2, 3, 5, 6},
       "First-ever batch \u2014 fallback used.\n"},
      {"KnownMinusHistoryAndBatch",
       node_range(1, 8),
       {{1, {2}}, {3, {4}}},
       {{1, {3}}},
       1,
       {4},
       ""},
      {"SourceWithoutHistoryKey",
       node_range(1, 6),
       {{1, {2}}},
       {{4, {5}}},
       4,
       {1, 2},
       ""},
      // Once history and batch cover every known node, the fallback draws
      // from the whole universe again, history included.
      {"AllKnownCoveredFallsBack",
       {-5, 1, 2, 3, 4},
       {{-5, {1, 2}}},
       {{-5, {3}}},
       -5,
       {1, 2, 4},
       "src=-5 connected to all known nodes \u2014 fallback used.\n"},
  };

  // Large enough that the candidates are listed over many known nodes.
  CandidateCase large{"LargeKnownSet", node_range(0, 9999), {}, {}, 0, {}, ""};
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

  // A hub whose bitmap history lacks a few known nodes (and itself), with
  // more known nodes than a multiple of the word size and nodes beyond them.
  CandidateCase hub{
      "HubBitmapHistory", node_range(-50, 1049), {}, {}, 7, {}, ""};
  for (node_id v = 0; v < 1000; ++v) {
    if (v != 7 && v % 97 != 3) {
      hub.history[7].insert(v);
    } else {
      hub.history[v].insert(v == 7 ? 8 : 7);
    }
  }
  hub.history[-50].insert(-49);
  hub.batch[7] = {3, 100, 1000, 1001};
  for (node_id v = 0; v < 1000; ++v) {
    if (v % 97 == 3 && v != 3 && v != 100) {
      hub.expected.push_back(v);
    }
  }
  hub.expected.insert(hub.expected.begin(), {-50, -49});
  cases.push_back(std::move(hub));
  return cases;
}

class RandomCandidatesTest : public testing::TestWithParam<CandidateCase> {};

TEST_P(RandomCandidatesTest, ExactCandidatesAndNoSideEffects) {
  const CandidateCase &c = GetParam();
  Call call(true, {edges_of(c.history), edges_of(c.batch)}, c.universe);
  call.seed(edges_of(c.history));
  const BatchAdjacency batch = call.adjacency(edges_of(c.batch), true);
  const Adjacency history_before = call.history();
  const Nodes known_before = call.known();
  const std::size_t keys_before =
      SamplerInternals::histories(call.sampler()).size();

  std::vector<node_index> result;
  const std::string printed = capture_stdout([&] {
    result = call.sampler().get_random_candidates(call.index(c.source), batch);
  });

  // Sorted comparison against the exact set also rules out duplicates, the
  // source itself and the source's batch neighbours.
  std::vector<node_id> ids = call.ids(result);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, c.expected);
  EXPECT_EQ(printed, c.expected_stdout);

  EXPECT_EQ(SamplerInternals::histories(call.sampler()).size(), keys_before);
  EXPECT_EQ(call.history(), history_before);
  EXPECT_EQ(call.known(), known_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, RandomCandidatesTest,
                         testing::ValuesIn(candidate_cases()),
                         case_name<CandidateCase>);

// A hub whose history holds most known nodes lists the rest only when the
// batch draws enough to pay for it: two draws by rejection cost a few
// tries, a listing a pass over every known node.
TEST(PlanListingTest, WeighsTheDrawsMade) {
  constexpr node_id kChain = 1000;
  constexpr node_id kHistory = 600;
  Edges chain;
  Edges hub;
  for (node_id v = 1; v <= kChain; ++v) {
    chain.emplace_back(v, v + 1);
  }
  for (node_id v = 1; v <= kHistory; ++v) {
    hub.emplace_back(0, v);
  }
  Call call(true, {chain, hub});
  call.seed(chain);
  call.seed(hub);
  const node_index known = SamplerInternals::processed_nodes(call.sampler());
  const node_index source = call.index(0);
  SourcePlan plan;
  SamplerInternals::plan_source(call.sampler(), source, {}, known, 2, 0, plan);
  EXPECT_EQ(plan.random.kind, Pool::Kind::known_nodes);
  EXPECT_EQ(plan.random.size, known - 1 - kHistory);
  SamplerInternals::plan_source(call.sampler(), source, {}, known, 1000000, 0,
                                plan);
  EXPECT_EQ(plan.random.kind, Pool::Kind::listed);
  EXPECT_EQ(plan.random.listed.size(), known - 1 - kHistory);
  // The historical quota's draws fall to the random pool of a source
  // without history of its own, and count there.
  SamplerInternals::plan_source(call.sampler(), call.index(kChain + 1), {},
                                known, 0, 2, plan);
  EXPECT_EQ(plan.historical.kind, Pool::Kind::empty);
  EXPECT_EQ(plan.random.kind, Pool::Kind::known_nodes);
}

} // namespace
