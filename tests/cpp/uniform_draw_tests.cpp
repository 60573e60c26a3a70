// Uniform draws from every kind of pool.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// Checks that targets are drawn uniformly from pools of several kinds. A case gives a history, a
// batch whose edges share one source, and the pool kind they must lead to. The test runs the
// history, plans the source, works out the same pool from the serial rules, then runs the batch
// and holds the counts per target against a chi-square limit. The plan must be taken between the
// two runs, since it depends on the history as it stands before the batch.
struct UniformCase {
  std::string name;
  Edges history; // an earlier batch, run first
  Edges batch;   // the source's edges
  std::vector<node_id> universe_only;
  node_id source;
  double pct; // 0: random quota only, 1: historical quota only
  Pool::Kind kind;
  bool fallback;
};

// Extra copies of a batch's first edge add rows to draw without adding neighbours: 201 edges at 50
// draws each give 10050 draws.
constexpr std::size_t kRepeats = 200;

// The last node links back to the first, so each node in the range has one outgoing link: ring(10,
// 200, 10) ends with 200 to 10.
Edges ring(node_id first, node_id last, node_id step = 1) {
  Edges result;
  for (node_id v = first; v <= last; v += step) {
    result.emplace_back(v, v + step <= last ? v + step : first);
  }
  return result;
}

// Both bounds are included: links_from(10, 11, 45, 200) gives 235 edges but only 35 distinct
// neighbours.
Edges links_from(node_id source, node_id first, node_id last,
                 std::size_t repeats_of_first = 0) {
  Edges result;
  for (node_id v = first; v <= last; ++v) {
    result.emplace_back(source, v);
  }
  for (std::size_t k = 0; k < repeats_of_first; ++k) {
    result.emplace_back(source, first);
  }
  return result;
}

Edges join(Edges a, const Edges &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<UniformCase> uniform_cases() {
  std::vector<UniformCase> cases;
  // Source 100 is not among the known nodes 10 to 59, so only its batch neighbour 10 drops out,
  // leaving 49 members.
  cases.push_back({"KnownNodesRejection",
                   ring(10, 59),
                   links_from(100, 10, 10, kRepeats),
                   {},
                   100,
                   0.0,
                   Pool::Kind::known_nodes,
                   false});
  // 35 batch links out of 50 known nodes: the rest is listed.
  cases.push_back({"KnownListedByBatchLinks",
                   ring(10, 59),
                   links_from(10, 11, 45, kRepeats),
                   {},
                   10,
                   0.0,
                   Pool::Kind::listed,
                   false});
  // A hub's bitmap history lacks 20 of 201 known nodes; universe-only
  // nodes leave bits above the known ones.
  {
    Edges history;
    for (node_id v = 1; v <= 200; ++v) {
      if (v % 10 != 0) {
        history.emplace_back(0, v);
      }
    }
    // The ring makes the multiples of ten known without linking them to the hub, so these 20 nodes
    // are the pool.
    cases.push_back({"KnownListedFromHubBitmap",
                     join(history, ring(10, 200, 10)),
                     links_from(0, 1, 1, kRepeats), node_range(1000, 1099), 0,
                     0.0, Pool::Kind::listed, false});
  }
  // Past neighbours 11 to 40 without 11 leave 29 members. Every known node is linked to the
  // source, so the random plan falls back even though the draws come from the history.
  cases.push_back({"HistoryRejection",
                   links_from(10, 11, 40),
                   links_from(10, 11, 11, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::history,
                   true});
  cases.push_back({"HistoryListed",
                   links_from(10, 11, 80),
                   links_from(10, 11, 50, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::listed,
                   true});
  // The fallback lets past neighbours in again: 2 to 30 and 50 to 59 make 39 members, without
  // source 1 and its batch neighbour 31.
  cases.push_back({"FallbackRejection", links_from(1, 2, 30),
                   links_from(1, 31, 31, kRepeats), node_range(50, 59), 1, 0.0,
                   Pool::Kind::all_nodes, true});
  cases.push_back({"FallbackListedFirstBatch",
                   {},
                   links_from(0, 1, 60, kRepeats),
                   node_range(100, 129),
                   0,
                   0.0,
                   Pool::Kind::listed,
                   true});
  // No history outside the batch: the historical quota draws from the
  // listed random pool.
  cases.push_back({"HistoricalQuotaFromListedRandom",
                   ring(10, 59),
                   links_from(10, 11, 45, kRepeats),
                   {},
                   10,
                   1.0,
                   Pool::Kind::listed,
                   false});
  return cases;
}

class UniformDrawTest : public testing::TestWithParam<UniformCase> {};

TEST_P(UniformDrawTest, EveryMemberEquallyLikely) {
  const UniformCase &c = GetParam();
  constexpr std::int32_t kN = 50;
  Call call(true, {c.history, c.batch}, c.universe_only);
  Rules rules(true, SamplerInternals::id_list(call.sampler()));
  if (!c.history.empty()) {
    // With n at 0 this run draws nothing and only leaves its edges in the sampler; the rules
    // absorb the same edges to stay in step.
    call.run(c.history, 0, 0, 0.0);
    rules.absorb(c.history);
  }

  const node_index source = call.index(c.source);
  SourcePlan plan;
  SamplerInternals::plan_source(call.sampler(), source,
                                call.adjacency(c.batch).neighbours_of(source),
                                c.pct > 0, plan);
  // An empty historical pool hands its quota to the random pool; the choice of members below
  // follows the same rule.
  const Pool &pool = c.pct > 0 && plan.historical.kind != Pool::Kind::empty
                         ? plan.historical
                         : plan.random;
  EXPECT_EQ(pool.kind, c.kind);
  EXPECT_EQ(plan.random_is_fallback, c.fallback);

  const Nodes now = rules.links(c.batch).at(c.source);
  Nodes members = c.pct > 0 ? rules.historical_pool(c.source, now) : Nodes{};
  if (members.empty()) {
    members = rules.random_pool(c.source, now);
  }
  ASSERT_GT(members.size(), 10U);

  const Output out = call.run(c.batch, 1, kN, c.pct);
  ASSERT_EQ(out.targets.size(), c.batch.size() * kN);
  std::map<node_id, std::size_t> counts;
  for (std::size_t k = 0; k < out.targets.size(); ++k) {
    ASSERT_EQ(out.sources[k], c.source);
    ASSERT_EQ(members.count(out.targets[k]), 1U)
        << "target " << out.targets[k] << " outside the pool";
    ++counts[out.targets[k]];
  }
  // Targets outside the pool have already failed above, so equal sizes mean that each member was
  // drawn at least once.
  EXPECT_EQ(counts.size(), members.size()) << "a member was never drawn";
  const double statistic = chi_square(counts, members, out.targets.size());
  // The counts must add up to the number of draws, which leaves one degree of freedom fewer than
  // members: 13 for 14 members.
  EXPECT_LT(statistic, chi_square_limit(members.size() - 1))
      << members.size() << " members, " << out.targets.size() << " draws";
}

INSTANTIATE_TEST_SUITE_P(Cases, UniformDrawTest,
                         testing::ValuesIn(uniform_cases()),
                         case_name<UniformCase>);

} // namespace
