// Seeded runs: the generator against its published known answers, and the
// negatives against every way of cutting and scheduling the work.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "sampler/first_words.hpp"
#include "sampler/node_numbering.hpp"
#include "sampler/philox.hpp"
#include "sampler/sampler_class.hpp"

namespace tarnwick {
namespace {

// Philox4x64-10 against its published known answer for zero counter and
// key, and against NumPy's Philox bit generator (the same algorithm; its
// random_raw gives the block of the counter after the one it is given).
TEST(Philox, KnownAnswers) {
  struct Case {
    Philox4x64::Block counter;
    std::uint64_t key0;
    std::uint64_t key1;
    Philox4x64::Block expected;
  };
  constexpr std::uint64_t ones = ~std::uint64_t{0};
  const Case cases[] = {
      {{0, 0, 0, 0},
       0,
       0,
       {0x16554d9eca36314cULL, 0xdb20fe9d672d0fdcULL, 0xd7e772cee186176bULL,
        0x7e68b68aec7ba23bULL}},
      {{ones, ones, ones, ones},
       ones,
       ones,
       {0x87b092c3013fe90bULL, 0x438c3c67be8d0224ULL, 0x9cc7d7c69cd777b6ULL,
        0xa09caebf594f0ba0ULL}},
      {{1, 0, 0, 0},
       0,
       0,
       {0x02f4ba6408e4d89bULL, 0x3dd62b0b9ca8c5b2ULL, 0x1c8667a55d902e79ULL,
        0x907d7a052fd5b4dcULL}},
      {{0x243f6a8885a308d4ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
        0x082efa98ec4e6c89ULL},
       0x452821e638d01377ULL,
       0xbe5466cf34e90c6cULL,
       {0x4c8e672094922aa3ULL, 0x527061cd2884102aULL, 0xf4c265b2d783d553ULL,
        0x0556e76cb0298c8dULL}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Philox4x64(c.key0, c.key1)(c.counter), c.expected);
  }
  // A block's 32-bit words: each 64-bit word's low half, then its high half.
  const Philox4x64::Block block{0x1111111122222222ULL, 3, 4, 5};
  EXPECT_EQ(Philox4x64::word(block, 0), 0x22222222U);
  EXPECT_EQ(Philox4x64::word(block, 1), 0x11111111U);
  EXPECT_EQ(Philox4x64::word(block, 2), 3U);
}

// Each compiled variant of the rows' first words that this processor runs
// gives word 0 of every slot's stream, for slot ranges that start and end
// inside a block or on its edges, and for several rows at a time.
TEST(FirstWords, EveryVariantGivesEachSlotsFirstWord) {
  const Philox4x64 philox(0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  const std::vector<std::uint64_t> edges{0, 1, 7, 0xffffffffffULL, 123456789};
  for (const FirstWordsKernel kernel :
       {FirstWordsKernel::kPlain, FirstWordsKernel::kBmi2}) {
    if (!first_words_kernel_runs(kernel)) {
      continue;
    }
    for (const auto &[first, count] :
         std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 20}, {0, 8}, {3, 1}, {7, 2}, {10, 10}, {8, 16}, {5, 30}}) {
      std::vector<std::uint32_t> words(edges.size() * count + kWordSlack);
      compute_first_words_with(kernel, philox, edges, first, count,
                               words.data());
      for (std::size_t row = 0; row < edges.size(); ++row) {
        const SlotStreams streams(philox, edges[row]);
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t slot = first + k;
          ASSERT_EQ(
              words[row * count + k],
              Philox4x64::word(streams.block(slot / SlotStreams::kGroup, 0),
                               slot % SlotStreams::kGroup))
              << "kernel " << static_cast<int>(kernel) << " slots " << first
              << "+" << count << " row " << row << " slot " << slot;
        }
      }
    }
  }
}

TEST(SlotStreams, EachSlotHasItsOwnStream) {
  const Philox4x64 philox(7);
  SlotStreams streams(philox, 12345);
  SlotStreams again(philox, 12345);
  // Word j of a slot does not depend on which words of other slots were
  // asked for before it.
  const std::uint32_t alone = again.word(9, 2);
  for (std::size_t slot = 0; slot < 24; ++slot) {
    streams.word(slot, 1);
  }
  EXPECT_EQ(streams.word(9, 2), alone);
  EXPECT_NE(streams.word(9, 2), streams.word(10, 2));
  EXPECT_NE(streams.word(9, 2), streams.word(9, 3));
  SlotStreams other(philox, 12346);
  EXPECT_NE(other.word(9, 2), alone);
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
  sampler.sample_sources(
      {.sources = nodes.sources,
       .targets = nodes.targets,
       .timestamps = graph.timestamps,
       .nodes_before = nodes.nodes_before,
       .sampled = sampled,
       .keys = keys},
      n, pct, {.sources = out_sources.data(), .targets = out_targets.data()},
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
// is cut into one-slot pieces and every node is treated as a hub, limits
// under which every node's walk through a large window is split over the
// threads (its batches drawn against the history as of each, a few batches
// at a time), and limits
// large enough that the whole graph is one window; windows grouped on all
// threads (tiny) and on one (huge): the draws stay the same, and so does
// the work on one thread or on all of them.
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
                        .hub_draws = 1,
                        .split_draws = 1,
                        .split_share = std::size_t{1} << 30U,
                        .group_draws = std::size_t{1} << 30U};
  const WorkLimits odd{.step_draws = 37,
                       .step_links = 5,
                       .piece_draws = 3,
                       .parallel_draws = 2,
                       .parallel_links = 2,
                       .hub_draws = 4,
                       .split_draws = 3,
                       .split_share = 5,
                       .split_batches = 3,
                       .group_draws = 6};
  const WorkLimits huge{.step_draws = std::size_t{1} << 40U,
                        .step_links = std::size_t{1} << 40U,
                        .piece_draws = std::size_t{1} << 40U,
                        .parallel_draws = std::size_t{1} << 40U,
                        .parallel_links = std::size_t{1} << 40U,
                        .hub_draws = std::size_t{1} << 40U,
                        .split_draws = std::size_t{1} << 40U,
                        .split_share = 1,
                        .group_draws = 0};
  // Every node with two batches in a window is split, whatever its share.
  const WorkLimits split{.parallel_draws = 1,
                         .split_draws = 1,
                         .split_share = std::size_t{1} << 30U,
                         .split_batches = 2};
  const WorkLimits split_hubs{.step_links = 300,
                              .parallel_draws = 1,
                              .hub_draws = 1,
                              .split_draws = 1,
                              .split_share = std::size_t{1} << 30U};
  for (const WorkLimits &limits : {tiny, odd, huge, split, split_hubs}) {
    EXPECT_EQ(
        run_seeded(graph, c.is_directed, c.n, c.pct, c.some_sampled, limits),
        expected);
  }
  // On one thread every window is grouped by sorting its nodes (in one pass
  // for the whole graph, in two for windows of 300 links among more nodes)
  // and, below 4 draws a link, drawn in place.
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    for (const WorkLimits &limits : {tiny, huge, split_hubs}) {
      EXPECT_EQ(
          run_seeded(graph, c.is_directed, c.n, c.pct, c.some_sampled, limits),
          expected);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, SeededRuns,
                         ::testing::Values(SeededCase{true, 7, 0.5, false},
                                           SeededCase{false, 7, 0.5, false},
                                           SeededCase{true, 5, 0.4, true},
                                           SeededCase{false, 40, 1.0, true},
                                           SeededCase{true, 1, 0.0, false}));

// Batches of 40 links among a thousand nodes, each source several times in
// a batch: on one thread, windows of about 50 links are grouped by sorting
// node indices of up to 11 bits in two passes, and a node's entries of one
// batch must come out together and in order, as on all threads.
TEST(SeededRunsOneThread, SortedWindowsKeepEachNodesLinksTogether) {
  std::mt19937 rng(23);
  Graph graph;
  for (std::size_t i = 0; i < 4000; ++i) {
    graph.sources.push_back(static_cast<node_id>(rng() % 200));
    graph.targets.push_back(static_cast<node_id>(rng() % 1000));
    graph.timestamps.push_back(static_cast<timestamp_t>(i / 40));
  }
  const WorkLimits small_windows{.step_links = 50};
  const WorkLimits one_window{.step_draws = std::size_t{1} << 40U,
                              .step_links = std::size_t{1} << 40U};
  for (const bool is_directed : {true, false}) {
    for (const std::int32_t n : {1, 7}) {
      const std::vector<node_id> expected =
          run_seeded(graph, is_directed, n, 0.5, false, {});
      tbb::task_arena one_thread(1);
      one_thread.execute([&] {
        for (const WorkLimits &limits : {small_windows, one_window}) {
          EXPECT_EQ(run_seeded(graph, is_directed, n, 0.5, false, limits),
                    expected);
        }
      });
    }
  }
}

} // namespace
} // namespace tarnwick
