// Seeded runs: the generator against its published known answers, and the
// negatives against every way of cutting and scheduling the work.
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "sampler/node_numbering.hpp"
#include "sampler/philox.hpp"
#include "sampler/sampler_class.hpp"

namespace tarnwick {
namespace {

// The known-answer vectors of Philox4x32-10 published with the algorithm.
TEST(Philox, KnownAnswers) {
  struct Case {
    Philox4x32::Block counter;
    std::uint64_t key;
    Philox4x32::Block expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       0xffffffffffffffffULL,
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       0x299f31d0a4093822ULL,
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Philox4x32(c.key)(c.counter), c.expected);
  }
}

TEST(SlotStreams, FirstWordsDoNotDependOnTheirNeighbours) {
  const Philox4x32 philox(7);
  const SlotStreams streams(philox, 12345);
  std::vector<std::uint32_t> all(13);
  streams.first_words(0, all.size(), all.data());
  for (std::size_t first = 0; first < all.size(); ++first) {
    std::uint32_t word = 0;
    streams.first_words(first, 1, &word);
    EXPECT_EQ(word, all[first]) << first;
  }
  // Another edge, another stream.
  const SlotStreams other(philox, 12346);
  std::vector<std::uint32_t> words(13);
  other.first_words(0, words.size(), words.data());
  EXPECT_NE(words, all);
}

struct Graph {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps; // ascending
};

// Power-law-ish activity: a few hubs, many one-edge batches and some large
// batches, so that windows, hubs and lone batches all occur.
Graph make_graph(std::size_t edges, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Graph graph;
  timestamp_t time = -5;
  for (std::size_t i = 0; i < edges; ++i) {
    const bool hub = rng() % 4 == 0;
    graph.sources.push_back(hub ? static_cast<node_id>(rng() % 3)
                                : static_cast<node_id>(rng() % 300));
    graph.targets.push_back(static_cast<node_id>(rng() % 400));
    // Mostly a new timestamp per edge, now and then a burst on one.
    if (i % 97 < 60 || rng() % 3 == 0) {
      time += 1 + static_cast<timestamp_t>(rng() % 3);
    }
    graph.timestamps.push_back(time);
  }
  return graph;
}

std::vector<node_id> run_seeded(const Graph &graph, bool is_directed,
                                std::int32_t n, double pct, bool some_sampled,
                                const WorkLimits &limits) {
  const IndexedNodes nodes =
      index_nodes(graph.sources, graph.targets, graph.timestamps);
  const std::size_t count = graph.sources.size();
  std::vector<std::uint8_t> sampled;
  std::vector<std::uint64_t> keys(count);
  std::size_t rows = 0;
  for (std::size_t i = 0; i < count; ++i) {
    keys[i] = 1000 + 3 * i; // any distinct keys
    if (some_sampled) {
      sampled.push_back(i % 3 != 1 ? 1 : 0);
    }
    rows += !some_sampled || i % 3 != 1 ? 1 : 0;
  }
  const auto slots = static_cast<std::size_t>(n);
  std::vector<node_id> out_sources(rows * slots);
  std::vector<node_id> out_targets(rows * slots);
  NegativeEdgeSampler sampler(is_directed, nodes.ids);
  sampler.use_seed(0x5eedULL);
  sampler.set_work_limits(limits);
  const ConsoleSink sink{.announce_batches = false,
                         .batch = [](timestamp_t) {},
                         .lines = [](std::span<const LineRecord>) {}};
  sampler.sample_sources({.sources = nodes.sources,
                          .targets = nodes.targets,
                          .timestamps = graph.timestamps,
                          .known = nodes.known,
                          .sampled = sampled,
                          .keys = keys},
                         n, pct,
                         {.sources = out_sources.data(),
                          .targets = out_targets.data()},
                         sink);
  for (std::size_t r = 0; r < out_sources.size(); ++r) {
    EXPECT_EQ(out_sources[r], out_sources[r - r % slots]);
  }
  return out_targets;
}

struct SeededCase {
  bool is_directed;
  std::int32_t n;
  double pct;
  bool some_sampled;
};

class SeededRuns : public ::testing::TestWithParam<SeededCase> {};

// Every limit small enough that each batch is a step of its own, each edge
// is cut into one-slot pieces and every node is treated as a hub, and
// limits large enough that the whole graph is one window: the draws stay
// the same, and so does the work on one thread or on all of them.
TEST_P(SeededRuns, DoNotDependOnLimitsOrThreads) {
  const SeededCase c = GetParam();
  const Graph graph = make_graph(6000, 11);
  const std::vector<node_id> expected =
      run_seeded(graph, c.is_directed, c.n, c.pct, c.some_sampled, {});
  const WorkLimits tiny{.step_draws = 1,
                        .step_links = 1,
                        .piece_draws = 1,
                        .parallel_draws = 1,
                        .parallel_links = 1,
                        .hub_draws = 1};
  const WorkLimits odd{.step_draws = 37,
                       .step_links = 5,
                       .piece_draws = 3,
                       .parallel_draws = 2,
                       .parallel_links = 2,
                       .hub_draws = 4};
  const WorkLimits huge{.step_draws = std::size_t{1} << 40U,
                        .step_links = std::size_t{1} << 40U,
                        .piece_draws = std::size_t{1} << 40U,
                        .parallel_draws = std::size_t{1} << 40U,
                        .parallel_links = std::size_t{1} << 40U,
                        .hub_draws = std::size_t{1} << 40U};
  for (const WorkLimits &limits : {tiny, odd, huge}) {
    EXPECT_EQ(run_seeded(graph, c.is_directed, c.n, c.pct, c.some_sampled,
                         limits),
              expected);
  }
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    EXPECT_EQ(
        run_seeded(graph, c.is_directed, c.n, c.pct, c.some_sampled, tiny),
        expected);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SeededRuns,
    ::testing::Values(SeededCase{true, 7, 0.5, false},
                      SeededCase{false, 7, 0.5, false},
                      SeededCase{true, 5, 0.4, true},
                      SeededCase{false, 40, 1.0, true},
                      SeededCase{true, 1, 0.0, false}));

} // namespace
} // namespace tarnwick
