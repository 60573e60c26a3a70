// Large batches on several threads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace sampler_test;

// Batches large enough that every parallel loop (the adjacency's sort, the
// plans, the draws, the merge into the history) runs on several threads at
// once; this is what the TSan build runs. Every row is checked against a
// serial model of its pool, so a lost or torn write fails here too. Hubs
// make the pools that cost most: a bitmap history lacking a few known nodes
// (listed random pool), links to most of a history (listed historical
// pool), a history covering every known node (fallback, listed or by
// rejection), and a history of half the known nodes (rejection that often
// rejects).
class BatchLargeTest : public testing::TestWithParam<bool> {};

TEST_P(BatchLargeTest, EveryTargetFromItsPoolAcrossBatches) {
  const bool is_directed = GetParam();
  constexpr std::size_t kNodes = 3000;
  constexpr std::size_t kUniverseOnly = 50;
  constexpr std::size_t kEdges = 40000;
  constexpr std::int32_t kN = 4; // two historical and two random slots
  constexpr double kPct = 0.5;
  constexpr std::size_t kRounds = 4;
  constexpr std::size_t kActive[kRounds] = {1200, 2000, 2600, kNodes};
  constexpr std::size_t kFirstRegular = 5; // nodes 0-4 are the hubs
  constexpr std::size_t kLacking = 40;     // regular nodes hub 0 never links

  // Distinct ids spread over the 32-bit range, the extremes included.
  std::vector<node_id> id_of;
  {
    std::set<node_id> taken;
    for (std::uint32_t k = 0; id_of.size() < kNodes + kUniverseOnly; ++k) {
      auto id = static_cast<node_id>(k * 2654435761U);
      if (k < 2) {
        id = k == 0 ? kMinNode : kMaxNode;
      }
      if (id != kUnwritten && taken.insert(id).second) {
        id_of.push_back(id);
      }
    }
  }
  const auto node = [&](std::size_t k) { return id_of[k]; };

  std::mt19937 generator(23);
  std::vector<Edges> rounds(kRounds);
  for (std::size_t r = 0; r < kRounds; ++r) {
    Edges &batch = rounds[r];
    const std::size_t active = kActive[r];
    const std::size_t previous = r == 0 ? 0 : kActive[r - 1];
    std::uniform_int_distribution<std::size_t> regular(kFirstRegular,
                                                       active - 1);
    const auto link = [&](std::size_t a, std::size_t b, std::size_t times) {
      for (std::size_t k = 0; k < times; ++k) {
        batch.emplace_back(node(a), node(b));
      }
    };
    for (std::size_t v = kFirstRegular; v < active; ++v) {
      link(v, regular(generator), 1); // every active node appears
    }
    // Hub 0: every active regular node but the lacking ones.
    for (std::size_t v = kFirstRegular + kLacking; v < active; ++v) {
      link(0, v, 1);
    }
    link(0, kFirstRegular + kLacking, 300);
    // Linked each round, so that hubs 2 and 3 (linked to hub 0 at first)
    // stay out of hub 0's historical pool in undirected mode too.
    link(0, 2, 1);
    link(0, 3, 1);
    // Hub 1: 900 nodes at first, then all of them but 20, and a few new.
    for (std::size_t v = kFirstRegular + (r == 0 ? 0 : 20); v < 905; ++v) {
      link(1, v, 1);
    }
    for (std::size_t v = previous; r > 0 && v < previous + 10; ++v) {
      link(1, v, 1);
    }
    link(1, 25, 300);
    // Hubs 2 and 3 are linked to every node there is, the hubs included;
    // then hub 2 to every active node again, hub 3 to the new ones only.
    for (const std::size_t h : {std::size_t{2}, std::size_t{3}}) {
      for (std::size_t v = 0; r == 0 && v < kFirstRegular; ++v) {
        if (v != h) {
          link(h, v, 1);
        }
      }
      const std::size_t first = h == 2 || r == 0 ? kFirstRegular : previous;
      for (std::size_t v = first; v < active; ++v) {
        link(h, v, 1);
      }
      link(h, first, 300);
    }
    // Hub 4: 45% of each round's new nodes, and itself.
    const std::size_t fresh = r == 0 ? kFirstRegular : previous;
    for (std::size_t v = fresh; v < fresh + (active - fresh) * 45 / 100; ++v) {
      link(4, v, 1);
    }
    link(4, 4, 1);
    link(4, kFirstRegular, 300);
    // The rest: random links among regular nodes, a few self-loops.
    while (batch.size() < kEdges) {
      const std::size_t a = regular(generator);
      link(a, generator() % 100 == 0 ? a : regular(generator), 1);
    }
    std::shuffle(batch.begin(), batch.end(), generator);
  }
  const std::vector<node_id> universe_only(id_of.begin() + kNodes, id_of.end());
  // Numbered as index_nodes numbers the call's edges; the shuffle leaves
  // each round's new nodes after the earlier rounds' ones.
  Call call(is_directed, rounds, universe_only);
  Rules rules(is_directed, SamplerInternals::id_list(call.sampler()));

  for (std::size_t r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    const Edges &batch = rounds[r];
    if (r > 0) {
      // The hubs still take the paths they are here for.
      const BatchAdjacency adjacency = call.adjacency(batch);
      const auto plan_of = [&](std::size_t hub) {
        SourcePlan plan;
        const node_index v = call.index(node(hub));
        SamplerInternals::plan_source(call.sampler(), v,
                                      adjacency.neighbours_of(v), true, plan);
        return plan;
      };
      const SourcePlan hub0 = plan_of(0);
      EXPECT_EQ(hub0.random.kind, Pool::Kind::listed);
      EXPECT_FALSE(hub0.random_is_fallback);
      EXPECT_EQ(hub0.historical.kind, Pool::Kind::empty);
      EXPECT_FALSE(
          SamplerInternals::histories(call.sampler())[call.index(node(0))]
              .bitmap()
              .empty());
      EXPECT_EQ(plan_of(1).historical.kind, Pool::Kind::listed);
      const SourcePlan hub2 = plan_of(2);
      EXPECT_TRUE(hub2.random_is_fallback);
      EXPECT_EQ(hub2.random.kind, Pool::Kind::listed);
      const SourcePlan hub3 = plan_of(3);
      EXPECT_TRUE(hub3.random_is_fallback);
      EXPECT_EQ(hub3.random.kind, Pool::Kind::all_nodes);
      const SourcePlan hub4 = plan_of(4);
      EXPECT_EQ(hub4.random.kind, Pool::Kind::known_nodes);
      EXPECT_LT(2 * hub4.random.size,
                3 * SamplerInternals::processed_nodes(call.sampler()) / 2);
    }

    const Output out = call.run(batch, static_cast<timestamp_t>(r), kN, kPct);
    Tally tally;
    const std::vector<std::string> lines = check_rows(
        rules, batch, static_cast<timestamp_t>(r), kN, kPct, out, &tally);
    expect_same_lines(out.printed, lines);
    const auto starting = [&](const char *start) {
      return std::count_if(lines.begin(), lines.end(), [&](const auto &line) {
        return line.starts_with(start);
      });
    };
    EXPECT_EQ(starting("First-ever") > 0, r == 0);
    EXPECT_EQ(starting("src=") > 0, r > 0);

    // Where a source drew often enough from a small pool, every member
    // came up (a truncated list would not).
    const Adjacency links = rules.links(batch);
    std::size_t covered = 0;
    for (const auto &[key, counts] : tally.draws) {
      const auto &[source, from_history] = key;
      const Nodes &now = links.at(source);
      const PoolCounts sizes = rules.count(source, now);
      const std::size_t size = from_history ? sizes.historical : sizes.random;
      std::size_t draws = 0;
      for (const auto &entry : counts) {
        draws += entry.second;
      }
      if (size == 0 || size > 2000 || draws < 30 * size) {
        continue;
      }
      const Nodes pool = from_history ? rules.historical_pool(source, now)
                                      : rules.random_pool(source, now);
      EXPECT_EQ(counts.size(), pool.size())
          << "source " << source << " drew " << counts.size() << " of the "
          << pool.size() << " members of its "
          << (from_history ? "historical" : "random") << " pool";
      ++covered;
    }
    EXPECT_GE(covered, r == 0 ? 0U : 3U);

    rules.absorb(batch);
    EXPECT_EQ(call.history(), rules.history);
    EXPECT_EQ(call.known(), rules.known);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, BatchLargeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Directed"
                                                         : "Undirected");
                         });

} // namespace
