// sample_sources: windows of mixed batches, and runs over a partition of the
// sources.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "sampler/thread_generator.hpp"
#include "support.hpp"

namespace {

using namespace sampler_test;

using tarnwick::ConsoleSink;
using tarnwick::LineRecord;
using tarnwick::SourceLinks;

struct Graph {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps;
};

// A first batch larger than a step (worked source by source), a long tail
// of one-edge batches, medium batches, a second batch larger than a step
// between windows (the window before it is walked while it is taken, the
// one after it grouped after it) and more tail: every kind of window, with
// hubs (ids 0-3) in all of them.
Graph mixed_graph(std::uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr node_id kIds = 400;
  std::uniform_int_distribution<node_id> any(-kIds / 2, kIds / 2 - 1);
  std::uniform_int_distribution<node_id> hub(-kIds / 2, -kIds / 2 + 3);
  Graph graph;
  timestamp_t timestamp = -5;
  const auto batch = [&](std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      const bool from_hub = rng() % 4 == 0;
      graph.sources.push_back(from_hub ? hub(rng) : any(rng));
      graph.targets.push_back(any(rng));
      graph.timestamps.push_back(timestamp);
    }
    timestamp += 1 + static_cast<timestamp_t>(rng() % 3);
  };
  batch(70000); // more links than a step holds
  for (int k = 0; k < 2000; ++k) {
    batch(1);
  }
  for (int k = 0; k < 20; ++k) {
    batch(300);
  }
  batch(66000);
  for (int k = 0; k < 2000; ++k) {
    batch(1 + rng() % 3);
  }
  return graph;
}

// Lines by batch, as the sink got them; and whether every line came after
// its own batch's announcement and before the next one.
struct Console {
  std::vector<timestamp_t> announced;
  std::map<timestamp_t, std::map<std::string, std::size_t>> lines;
  bool in_order = true;
};

ConsoleSink collecting_sink(Console &console) {
  return {.announce_batches = true,
          .batch =
              [&console](timestamp_t timestamp) {
                if (!console.announced.empty() &&
                    console.announced.back() >= timestamp) {
                  console.in_order = false;
                }
                console.announced.push_back(timestamp);
              },
          .lines =
              [&console](std::span<const LineRecord> records) {
                for (const LineRecord &record : records) {
                  if (console.announced.empty() ||
                      console.announced.back() != record.timestamp) {
                    console.in_order = false;
                  }
                  const std::string text(tarnwick::line_text(record).text());
                  console.lines[record.timestamp][text] += record.count;
                }
              }};
}

struct Rows {
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<Console> consoles; // one per run
};

// Samples the graph in `parts` runs, each over the sources whose index is
// `part` modulo `parts`, with the links a worker holding them would get:
// their own edges, and in undirected mode the edges that end at them. The
// known counts and the id table come from the whole graph.
Rows run_parts(bool is_directed, const Graph &graph, std::int32_t n, double pct,
               std::size_t parts) {
  const IndexedNodes nodes =
      index_nodes(graph.sources, graph.targets, graph.timestamps);
  const Buffer<node_index> &known = nodes.nodes_before;
  const std::size_t count = graph.sources.size();
  const auto slots = static_cast<std::size_t>(n);
  Rows rows{.sources = std::vector<node_id>(count * slots, kUnwritten),
            .targets = std::vector<node_id>(count * slots, kUnwritten),
            .consoles = std::vector<Console>(parts)};
  for (std::size_t part = 0; part < parts; ++part) {
    const auto mine = [&](node_index v) { return v % parts == part; };
    std::vector<node_index> sources;
    std::vector<node_index> targets;
    std::vector<timestamp_t> timestamps;
    std::vector<std::uint8_t> sampled;
    std::vector<node_index> part_known;
    std::vector<std::size_t> positions; // of the sampled links
    for (std::size_t i = 0, batch = 0; i < count; ++i) {
      if (i > 0 && graph.timestamps[i] != graph.timestamps[i - 1]) {
        ++batch;
      }
      const bool own = mine(nodes.sources[i]);
      if (!own && (is_directed || !mine(nodes.targets[i]))) {
        continue;
      }
      if (timestamps.empty() || timestamps.back() != graph.timestamps[i]) {
        part_known.push_back(known[batch]);
      }
      sources.push_back(nodes.sources[i]);
      targets.push_back(nodes.targets[i]);
      timestamps.push_back(graph.timestamps[i]);
      sampled.push_back(own ? 1 : 0);
      if (own) {
        positions.push_back(i);
      }
    }
    std::vector<node_id> out_sources(positions.size() * slots);
    std::vector<node_id> out_targets(positions.size() * slots);
    // A part's run reads the whole graph's table in place and keeps state
    // for its own nodes only, as a worker's does.
    std::optional<NegativeEdgeSampler> sampler;
    if (parts == 1) {
      sampler.emplace(is_directed, nodes.ids);
    } else {
      sampler.emplace(is_directed, tarnwick::SharedIds{.ids = nodes.ids});
    }
    const ConsoleSink sink = collecting_sink(rows.consoles[part]);
    sampler->sample_sources(
        {.sources = sources,
         .targets = targets,
         .timestamps = timestamps,
         .nodes_before = part_known,
         .sampled =
             parts == 1 ? std::span<const std::uint8_t>{} : std::span(sampled)},
        n, pct,
        {.sources = parts == 1 ? out_sources.data() : nullptr,
         .targets = out_targets.data()},
        sink);
    if (parts > 1) {
      // A worker's run writes the targets alone: each row's source is its
      // link's.
      for (std::size_t k = 0; k < positions.size(); ++k) {
        std::fill_n(out_sources.begin() +
                        static_cast<std::ptrdiff_t>(k * slots),
                    slots, nodes.ids[nodes.sources[positions[k]]]);
      }
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      std::copy_n(out_sources.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows.sources.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
      std::copy_n(out_targets.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows.targets.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
    }
  }
  return rows;
}

struct Case {
  std::string name;
  bool is_directed;
  std::int32_t n;
  double pct;
  std::size_t parts;
};

class SampleSourcesTest : public testing::TestWithParam<Case> {};

// Every row of every edge from its exact pool, and every batch's lines as
// the rules call for, announced in order: for the whole graph in one run
// and for the sources split over several runs, which must agree with it.
TEST_P(SampleSourcesTest, RowsAndLinesMatchTheRules) {
  const Case &c = GetParam();
  const Graph graph = mixed_graph(static_cast<std::uint32_t>(c.n * 7 + 3));
  const Rows rows = run_parts(c.is_directed, graph, c.n, c.pct, c.parts);
  using Lines = std::map<std::string, std::size_t>;
  std::map<timestamp_t, Lines> printed;
  std::set<timestamp_t> announced;
  for (const Console &console : rows.consoles) {
    EXPECT_TRUE(console.in_order) << "a line came outside its batch";
    for (const auto &[timestamp, lines] : console.lines) {
      for (const auto &[text, times] : lines) {
        printed[timestamp][text] += times;
      }
    }
    announced.insert(console.announced.begin(), console.announced.end());
  }

  const IndexedNodes nodes = index_nodes(graph.sources, graph.targets);
  Rules rules(c.is_directed, nodes.ids);
  const auto slots = static_cast<std::size_t>(c.n);
  std::size_t batches = 0;
  for (std::size_t first = 0; first < graph.sources.size(); ++batches) {
    std::size_t last = first;
    Edges batch;
    while (last < graph.sources.size() &&
           graph.timestamps[last] == graph.timestamps[first]) {
      batch.emplace_back(graph.sources[last], graph.targets[last]);
      ++last;
    }
    const auto at = [&](std::size_t edge) {
      return static_cast<std::ptrdiff_t>(edge * slots);
    };
    const Output out{.sources = {rows.sources.begin() + at(first),
                                 rows.sources.begin() + at(last)},
                     .targets = {rows.targets.begin() + at(first),
                                 rows.targets.begin() + at(last)},
                     .printed = {}};
    const timestamp_t timestamp = graph.timestamps[first];
    const std::vector<std::string> expected =
        check_rows(rules, batch, timestamp, c.n, c.pct, out);
    Lines wanted;
    for (const std::string &line : expected) {
      ++wanted[line];
    }
    EXPECT_EQ(printed[timestamp], wanted) << "lines of batch " << timestamp;
    rules.absorb(batch);
    first = last;
  }
  if (c.parts == 1) {
    EXPECT_EQ(announced.size(), batches) << "a batch was not announced";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleSourcesTest,
    testing::Values(Case{"directed_whole", true, 4, 0.5, 1},
                    Case{"undirected_whole", false, 4, 0.5, 1},
                    Case{"directed_parts", true, 4, 0.5, 3},
                    Case{"undirected_parts", false, 4, 0.5, 3},
                    Case{"historical_only_parts", false, 3, 1.0, 2},
                    Case{"random_only_whole", true, 3, 0.0, 1}),
    case_name<Case>);

// One edge a timestamp, an eighth of them self-loops and many repeats: among
// 30 nodes the histories soon hold every known node (fallbacks, listed
// pools), among 400 later they do not (the usual pools). On one thread and
// from one state of its generator, the walk's path for a lone edge draws
// what the general path does (every batch a hub's, with hub_draws = 1),
// word for word.
TEST(LoneEdges, DrawWhatTheGeneralPathDraws) {
  std::mt19937 rng(31);
  Graph graph;
  for (std::size_t i = 0; i < 4000; ++i) {
    const auto ids = static_cast<node_id>(i < 1500 ? 30 : 400);
    const auto source = static_cast<node_id>(rng() % ids);
    graph.sources.push_back(source);
    graph.targets.push_back(rng() % 8 == 0 ? source
                                           : static_cast<node_id>(rng() % ids));
    graph.timestamps.push_back(static_cast<timestamp_t>(i));
  }
  const IndexedNodes nodes =
      index_nodes(graph.sources, graph.targets, graph.timestamps);
  const ConsoleSink quiet{.announce_batches = false,
                          .batch = [](timestamp_t) {},
                          .lines = [](std::span<const LineRecord>) {}};
  const auto run = [&](bool is_directed, std::int32_t n, double pct,
                       const tarnwick::WorkLimits &limits) {
    const std::size_t size = graph.sources.size() * static_cast<std::size_t>(n);
    std::vector<node_id> sources(size);
    std::vector<node_id> targets(size);
    NegativeEdgeSampler sampler(is_directed, nodes.ids);
    sampler.set_work_limits(limits);
    // A run's first act may reseed the generator (a new process): done
    // first, so that the seed below holds.
    tarnwick::note_process();
    tarnwick::thread_generator().seed(77U);
    capture_stdout([&] {
      sampler.sample_sources(
          {.sources = nodes.sources,
           .targets = nodes.targets,
           .timestamps = graph.timestamps,
           .nodes_before = nodes.nodes_before,
           .sampled = {},
           .keys = {}},
          n, pct, {.sources = sources.data(), .targets = targets.data()},
          quiet);
    });
    return targets;
  };
  tbb::task_arena one_thread(1);
  one_thread.execute([&] {
    for (const bool is_directed : {true, false}) {
      for (const auto &[n, pct] :
           {std::pair{1, 0.5}, std::pair{1, 1.0}, std::pair{7, 0.5},
            std::pair{5, 1.0}, std::pair{3, 0.0}}) {
        EXPECT_EQ(run(is_directed, n, pct, {}),
                  run(is_directed, n, pct, {.hub_draws = 1}))
            << (is_directed ? "directed" : "undirected") << ", n = " << n
            << ", share " << pct;
        // Every node's walk split (planned and folded first, then drawn
        // against its history as of each batch), lone links and general
        // batches alike: on one thread the same draws as the walk in order.
        const tarnwick::WorkLimits parallel{.parallel_draws = 1};
        const tarnwick::WorkLimits split{.parallel_draws = 1,
                                         .split_draws = 1,
                                         .split_share = std::size_t{1} << 30U};
        EXPECT_EQ(run(is_directed, n, pct, parallel),
                  run(is_directed, n, pct, split))
            << "split, " << (is_directed ? "directed" : "undirected")
            << ", n = " << n << ", share " << pct;
      }
    }
  });
}

} // namespace
