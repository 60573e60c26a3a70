// Coverage-guided fuzzing of the sampler core. The input bytes become a small
// temporal graph and the call's arguments; the graph runs the way the driver
// runs it (a stable sort by timestamp, index_nodes, sample_sources, whole or
// split by source), and batch by batch through one sampler, and every plan,
// output row and state is checked against a serial model of the candidate
// pools. Any disagreement aborts, so the fuzzer keeps the input.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../cpp/sampler_internals.hpp"
#include "sampler/sampler_class.hpp"

namespace {

using tarnwick::BatchAdjacency;
using tarnwick::NegativeEdgeSampler;
using tarnwick::node_id;
using tarnwick::node_index;
using tarnwick::NodeHistory;
using tarnwick::Pool;
using tarnwick::SamplerInternals;
using tarnwick::SourcePlan;
using tarnwick::timestamp_t;

using Adjacency = std::map<node_id, std::set<node_id>>;
using Nodes = std::set<node_id>;

// Few distinct values, so duplicates, self-loops and shared neighbours are
// common; the extremes catch sign and overflow slips.
constexpr node_id kNodes[] = {std::numeric_limits<node_id>::min(),
                              std::numeric_limits<node_id>::min() + 1,
                              -2,
                              -1,
                              0,
                              1,
                              2,
                              3,
                              7,
                              std::numeric_limits<node_id>::max() - 1,
                              std::numeric_limits<node_id>::max()};

constexpr timestamp_t kTimestamps[] = {
    std::numeric_limits<timestamp_t>::min(), -7, 0, 1, 2,
    std::numeric_limits<timestamp_t>::max()};

constexpr double kPercentages[] = {0.0,
                                   -0.0,
                                   0.5,
                                   0.29,
                                   1.0,
                                   1.5,
                                   -0.5,
                                   1e300,
                                   -1e300,
                                   5e8,
                                   -5e8,
                                   std::numeric_limits<double>::denorm_min(),
                                   -std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::min() / 4,
                                   std::numeric_limits<double>::max(),
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()};

// Fills the output before a batch: a slot still holding it was never
// written, and the slots of later batches must keep it.
constexpr node_id kUnwritten = 0x5EED5EED;
constexpr std::size_t kGuard = 4;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void check(bool condition, const char *what) {
  if (!condition) {
    fail(what);
  }
}

// Besides the fixed values, any id, or one of a run of small ids: enough
// distinct nodes for a history to outgrow its scan and keep a bitmap.
node_id pick_node(FuzzedDataProvider &in) {
  const auto index =
      in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNodes) + 1);
  if (index < std::size(kNodes)) {
    return kNodes[index];
  }
  if (index == std::size(kNodes)) {
    return in.ConsumeIntegral<node_id>();
  }
  return 100 + in.ConsumeIntegralInRange<node_id>(0, 63);
}

double pick_percentage(FuzzedDataProvider &in) {
  const auto index =
      in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPercentages));
  return index < std::size(kPercentages)
             ? kPercentages[index]
             : std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
}

// The historical quota, or nothing where the call must be refused: a
// percentage that is not finite, or quotas outside the 32-bit range.
std::optional<std::int64_t> model_num_historical(std::int32_t n, double pct) {
  if (!std::isfinite(pct)) {
    return std::nullopt;
  }
  const double product = std::trunc(static_cast<double>(n) * pct);
  const bool in_range = product >= -2147483648.0 && product <= 2147483647.0;
  if (!in_range) {
    return std::nullopt;
  }
  const auto num_historical = static_cast<std::int64_t>(product);
  const std::int64_t num_random = n - num_historical;
  if (num_random < std::numeric_limits<std::int32_t>::min() ||
      num_random > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return num_historical;
}

// What the sampler must know between batches, in ids and ordered
// containers, with the pools by brute force.
struct Model {
  bool is_directed;
  Nodes all;
  Nodes known;
  Adjacency history;

  static const Nodes &neighbours(const Adjacency &adjacency, node_id v) {
    static const Nodes empty;
    const auto found = adjacency.find(v);
    return found == adjacency.end() ? empty : found->second;
  }

  Adjacency links(std::span<const node_id> sources,
                  std::span<const node_id> targets) const {
    Adjacency batch;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      batch[sources[i]].insert(targets[i]);
      if (!is_directed) {
        batch[targets[i]].insert(sources[i]);
      }
    }
    return batch;
  }

  // Known nodes not linked to the source, else (fallback) all nodes but the
  // source and its batch neighbours.
  std::pair<Nodes, bool> random_pool(node_id source,
                                     const Adjacency &batch) const {
    const Nodes &past = neighbours(history, source);
    const Nodes &now = neighbours(batch, source);
    Nodes pool;
    for (const node_id v : known) {
      if (v != source && !past.contains(v) && !now.contains(v)) {
        pool.insert(v);
      }
    }
    if (!pool.empty()) {
      return {pool, false};
    }
    for (const node_id v : all) {
      if (v != source && !now.contains(v)) {
        pool.insert(v);
      }
    }
    return {pool, true};
  }

  // The source's history minus its batch neighbours (empty: the historical
  // quota uses the random pool).
  Nodes historical_pool(node_id source, const Adjacency &batch) const {
    const Nodes &now = neighbours(batch, source);
    Nodes pool;
    for (const node_id v : neighbours(history, source)) {
      if (!now.contains(v)) {
        pool.insert(v);
      }
    }
    return pool;
  }

  void absorb(const Adjacency &batch) {
    for (const auto &[key, targets] : batch) {
      known.insert(key);
      for (const node_id v : targets) {
        known.insert(v);
        history[key].insert(v);
      }
    }
  }
};

// A slot of an empty pool keeps the zero fill; otherwise it holds a member.
void check_slot(node_id target, const Nodes &pool) {
  if (pool.empty()) {
    check(target == 0, "a slot of an empty pool is not 0");
  } else {
    check(pool.count(target) == 1, "a target is outside its pool");
  }
}

Nodes as_ids(const NegativeEdgeSampler &sampler,
             std::span<const node_index> indices) {
  Nodes result;
  for (const node_index v : indices) {
    check(v < SamplerInternals::ids(sampler).size(),
          "a node index out of range");
    result.insert(SamplerInternals::ids(sampler)[v]);
  }
  check(result.size() == indices.size(), "a node listed twice");
  return result;
}

// The numbering index_nodes must give: ids by first appearance, edge by
// edge, source before target.
void check_indexing(const std::vector<node_id> &sources,
                    const std::vector<node_id> &targets,
                    const tarnwick::IndexedNodes &nodes) {
  std::unordered_map<node_id, node_index> index;
  std::vector<node_id> ids;
  const auto number = [&](node_id id) {
    const auto [found, fresh] =
        index.try_emplace(id, static_cast<node_index>(ids.size()));
    if (fresh) {
      ids.push_back(id);
    }
    return found->second;
  };
  check(nodes.sources.size() == sources.size() &&
            nodes.targets.size() == targets.size(),
        "index_nodes lost edges");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    check(nodes.sources[i] == number(sources[i]),
          "a source is not numbered by first appearance");
    check(nodes.targets[i] == number(targets[i]),
          "a target is not numbered by first appearance");
  }
  check(nodes.ids == ids, "index_nodes ids differ from first appearance");
}

// The batch's adjacency and the plan of every key, against the model.
void check_plans(const NegativeEdgeSampler &sampler, const Model &model,
                 const Adjacency &batch, std::span<const node_index> sources,
                 std::span<const node_index> targets) {
  BatchAdjacency adjacency;
  adjacency.build(sources, targets, model.is_directed,
                  SamplerInternals::ids(sampler).size());
  check(adjacency.key_count() == batch.size(), "batch keys differ");
  for (std::size_t slot = 0; slot < adjacency.key_count(); ++slot) {
    const node_index key = adjacency.key(slot);
    const node_id id = SamplerInternals::ids(sampler)[key];
    const auto found = batch.find(id);
    check(found != batch.end(), "a batch key the batch does not have");
    check(adjacency.slot_of(key) == slot, "a key's slot is wrong");
    const std::span<const node_index> neighbours = adjacency.neighbours(slot);
    check(std::is_sorted(neighbours.begin(), neighbours.end()),
          "batch neighbours not sorted");
    check(as_ids(sampler, neighbours) == found->second,
          "batch neighbours differ");

    const auto [random, fallback] = model.random_pool(id, batch);
    const Nodes historical = model.historical_pool(id, batch);
    for (const bool with_historical : {true, false}) {
      SourcePlan plan;
      SamplerInternals::plan_source(sampler, key, neighbours, with_historical,
                                    plan);
      check(plan.random_is_fallback == fallback, "fallback differs");
      check(plan.random.size == random.size(), "random pool size differs");
      check((plan.random.kind == Pool::Kind::empty) == random.empty(),
            "random pool emptiness differs");
      check(plan.random.kind !=
                (fallback ? Pool::Kind::known_nodes : Pool::Kind::all_nodes),
            "random pool kind does not match the fallback");
      if (plan.random.kind == Pool::Kind::listed) {
        check(as_ids(sampler, plan.random.listed) == random,
              "listed random pool differs");
      }
      if (!with_historical) {
        check(plan.historical.kind == Pool::Kind::empty,
              "historical pool without a historical quota");
        continue;
      }
      check(plan.historical.size == historical.size(),
            "historical pool size differs");
      check((plan.historical.kind == Pool::Kind::empty) == historical.empty(),
            "historical pool emptiness differs");
      check(plan.historical.kind == Pool::Kind::empty ||
                plan.historical.kind == Pool::Kind::history ||
                plan.historical.kind == Pool::Kind::listed,
            "historical pool of a random kind");
      if (plan.historical.kind == Pool::Kind::listed) {
        check(as_ids(sampler, plan.historical.listed) == historical,
              "listed historical pool differs");
      }
    }
  }
}

// The sampler's known nodes and histories against the model; histories
// keep first-linked order, so the items before the batch stay a prefix.
void check_state(const NegativeEdgeSampler &sampler, const Model &model,
                 std::vector<std::vector<node_index>> &before) {
  Nodes known;
  for (node_index v = 0; v < SamplerInternals::processed_nodes(sampler); ++v) {
    known.insert(SamplerInternals::ids(sampler)[v]);
  }
  check(known == model.known, "known nodes differ from the model");
  Adjacency history;
  for (node_index v = 0; v < SamplerInternals::histories(sampler).size(); ++v) {
    const std::span<const node_index> items =
        SamplerInternals::histories(sampler)[v].items();
    check(items.size() >= before[v].size() &&
              std::equal(before[v].begin(), before[v].end(), items.begin()),
          "a history lost its first-linked order");
    before[v].assign(items.begin(), items.end());
    if (!items.empty()) {
      history[SamplerInternals::ids(sampler)[v]] = as_ids(sampler, items);
    }
  }
  check(history == model.history, "history differs from the model");
}

} // namespace

// Checks the rows of one batch's edges: historical draws fill the first
// slots, up to n, random ones the rest; every row keeps its edge's source.
void check_rows(const Model &model, const Adjacency &batch,
                std::span<const node_id> sources, const node_id *row_sources,
                const node_id *row_targets, std::size_t slots,
                std::size_t historical_slots, bool marker_is_id) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Nodes own_historical = model.historical_pool(sources[i], batch);
    const Nodes random = model.random_pool(sources[i], batch).first;
    const Nodes &historical = own_historical.empty() ? random : own_historical;
    for (std::size_t k = 0; k < slots; ++k) {
      const node_id row_source = row_sources[i * slots + k];
      const node_id row_target = row_targets[i * slots + k];
      check(marker_is_id ||
                (row_source != kUnwritten && row_target != kUnwritten),
            "a slot was never written");
      check(row_source == sources[i],
            "a negative source is not its edge's source");
      check_slot(row_target, k < historical_slots ? historical : random);
    }
  }
}

// The same graph through sample_sources, the path of the whole call: in one
// run, or with the sources split over `parts` runs that get only the links
// of their own sources (and, undirected, those ending at them) and the known
// counts of the whole graph. Every row is checked against the model walked
// batch by batch, and every line must come after its own batch's
// announcement.
void check_sources_run(bool is_directed, std::int32_t n, double pct,
                       std::size_t parts, const std::vector<node_id> &all_nodes,
                       const tarnwick::IndexedNodes &nodes,
                       const std::vector<node_id> &sources,
                       const std::vector<node_id> &targets,
                       const std::vector<timestamp_t> &timestamps,
                       std::size_t historical_slots,
                       tarnwick::StopPoller &stop) {
  const std::size_t edges = sources.size();
  const std::size_t slots = static_cast<std::size_t>(std::max(n, 0));
  const tarnwick::Buffer<node_index> &known = nodes.nodes_before;
  std::vector<node_id> rows_sources(edges * slots, kUnwritten);
  std::vector<node_id> rows_targets(edges * slots, kUnwritten);
  const bool marker_is_id = std::find(all_nodes.begin(), all_nodes.end(),
                                      kUnwritten) != all_nodes.end();
  for (std::size_t part = 0; part < parts; ++part) {
    std::vector<node_index> part_sources;
    std::vector<node_index> part_targets;
    std::vector<timestamp_t> part_timestamps;
    std::vector<std::uint8_t> sampled;
    std::vector<node_index> part_known;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0, batch = 0; i < edges; ++i) {
      if (i > 0 && timestamps[i] != timestamps[i - 1]) {
        ++batch;
      }
      const bool own = nodes.sources[i] % parts == part;
      if (!own && (is_directed || nodes.targets[i] % parts != part)) {
        continue;
      }
      if (part_timestamps.empty() || part_timestamps.back() != timestamps[i]) {
        part_known.push_back(known[batch]);
      }
      part_sources.push_back(nodes.sources[i]);
      part_targets.push_back(nodes.targets[i]);
      part_timestamps.push_back(timestamps[i]);
      sampled.push_back(own ? 1 : 0);
      if (own) {
        positions.push_back(i);
      }
    }
    std::vector<node_id> out_sources(positions.size() * slots, kUnwritten);
    std::vector<node_id> out_targets(positions.size() * slots, kUnwritten);
    std::vector<timestamp_t> announced;
    bool in_order = true;
    const tarnwick::ConsoleSink sink{
        .announce_batches = true,
        .batch =
            [&](timestamp_t timestamp) {
              in_order = in_order &&
                         (announced.empty() || announced.back() < timestamp);
              announced.push_back(timestamp);
            },
        .lines =
            [&](std::span<const tarnwick::LineRecord> records) {
              for (const tarnwick::LineRecord &record : records) {
                in_order = in_order && !announced.empty() &&
                           announced.back() == record.timestamp &&
                           record.count > 0;
              }
            }};
    NegativeEdgeSampler sampler(is_directed, all_nodes);
    bool refused = false;
    try {
      sampler.sample_sources(
          {.sources = part_sources,
           .targets = part_targets,
           .timestamps = part_timestamps,
           .nodes_before = part_known,
           .sampled = sampled},
          n, pct,
          {.sources = out_sources.data(), .targets = out_targets.data()}, sink,
          &stop);
    } catch (const std::length_error &) {
      refused = true;
    } catch (const tarnwick::Interrupted &) {
      return; // the driver drops the sampler and raises
    }
    check(in_order, "a line came outside its own batch");
    check(refused == (n < 0 && !part_sources.empty()),
          "a negative n did not fail, or a good one did");
    if (refused) {
      check(announced.size() == 1 && announced[0] == part_timestamps[0],
            "a negative n did not fail right after the first announcement");
      return;
    }
    for (std::size_t k = 0; k < positions.size(); ++k) {
      std::copy_n(out_sources.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows_sources.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
      std::copy_n(out_targets.begin() + static_cast<std::ptrdiff_t>(k * slots),
                  slots,
                  rows_targets.begin() +
                      static_cast<std::ptrdiff_t>(positions[k] * slots));
    }
  }
  if (n < 0) {
    return;
  }

  Model model{is_directed, Nodes(all_nodes.begin(), all_nodes.end()), {}, {}};
  for (std::size_t first = 0; first < edges;) {
    std::size_t last = first + 1;
    while (last < edges && timestamps[last] == timestamps[first]) {
      ++last;
    }
    const std::size_t count = last - first;
    const Adjacency batch =
        model.links(std::span(sources).subspan(first, count),
                    std::span(targets).subspan(first, count));
    check_rows(model, batch, std::span(sources).subspan(first, count),
               rows_sources.data() + first * slots,
               rows_targets.data() + first * slots, slots, historical_slots,
               marker_is_id);
    model.absorb(batch);
    first = last;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool is_directed = in.ConsumeBool();
  const auto n = in.ConsumeIntegralInRange<std::int32_t>(-3, 40);
  const double pct = pick_percentage(in);
  const bool one_buffer = in.ConsumeBool();
  // Now and then a poller that stops the call after a few polls.
  const auto stop_after = in.ConsumeIntegralInRange<int>(-1, 8);
  // The sources split over this many runs of sample_sources.
  const auto parts = in.ConsumeIntegralInRange<std::size_t>(1, 3);
  const auto extra_nodes = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const auto num_edges = in.ConsumeIntegralInRange<std::size_t>(1, 64);
  std::vector<node_id> extras;
  extras.reserve(extra_nodes);
  for (std::size_t k = 0; k < extra_nodes; ++k) {
    extras.push_back(pick_node(in));
  }
  std::vector<node_id> input_sources;
  std::vector<node_id> input_targets;
  std::vector<timestamp_t> input_timestamps;
  // A hub: linked at once to a run of nodes (enough for a bitmap history
  // covering most known nodes), and the source of every second edge.
  const bool hub = in.ConsumeBool();
  const node_id hub_node = hub ? pick_node(in) : 0;
  const auto hub_links =
      hub ? in.ConsumeIntegralInRange<node_id>(0, 40) : node_id{0};
  const timestamp_t hub_time =
      kTimestamps[in.ConsumeIntegralInRange<std::size_t>(
          0, std::size(kTimestamps) - 1)];
  for (node_id j = 0; j < hub_links; ++j) {
    input_sources.push_back(hub_node);
    input_targets.push_back(100 + j);
    input_timestamps.push_back(hub_time);
  }
  for (std::size_t i = 0; i < num_edges && in.remaining_bytes() > 0; ++i) {
    input_sources.push_back(hub && i % 2 == 1 ? hub_node : pick_node(in));
    input_targets.push_back(pick_node(in));
    input_timestamps.push_back(
        kTimestamps[in.ConsumeIntegralInRange<std::size_t>(
            0, std::size(kTimestamps) - 1)]);
  }
  if (input_sources.empty()) {
    return 0; // no batch runs, so nothing of the sampler is reached
  }
  const std::size_t edges = input_sources.size();

  // As the driver does: edges in stable timestamp order, ids numbered once.
  std::vector<std::size_t> order(edges);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     return input_timestamps[a] < input_timestamps[b];
                   });
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps;
  for (const std::size_t i : order) {
    sources.push_back(input_sources[i]);
    targets.push_back(input_targets[i]);
    timestamps.push_back(input_timestamps[i]);
  }
  int polls = 0;
  tarnwick::StopPoller stop(
      [&] { return stop_after >= 0 && polls++ >= stop_after; },
      std::chrono::steady_clock::duration::zero());
  tarnwick::IndexedNodes nodes;
  try {
    nodes = tarnwick::index_nodes(sources, targets, timestamps, &stop);
  } catch (const tarnwick::Interrupted &) {
    return 0;
  }
  check_indexing(sources, targets, nodes);
  // Nodes that no edge has come after all the others.
  std::vector<node_id> all_nodes = nodes.ids;
  {
    const Nodes seen(all_nodes.begin(), all_nodes.end());
    for (const node_id v : Nodes(extras.begin(), extras.end())) {
      if (!seen.contains(v)) {
        all_nodes.push_back(v);
      }
    }
  }
  const bool marker_is_id = std::find(all_nodes.begin(), all_nodes.end(),
                                      kUnwritten) != all_nodes.end();

  // The driver checks the quotas once, before any batch; the sampler
  // refuses them too, before writing anything.
  const std::optional<std::int64_t> num_historical =
      model_num_historical(n, pct);
  try {
    const tarnwick::Quotas quotas = tarnwick::compute_quotas(n, pct);
    check(num_historical.has_value(), "compute_quotas accepted a bad quota");
    // check() aborts above when there is no value.
    const std::int64_t expected = num_historical.value_or(0);
    check(quotas.num_historical == expected &&
              quotas.num_random == n - expected,
          "compute_quotas gives other quotas than the model");
  } catch (const std::invalid_argument &) {
    check(!num_historical.has_value(), "compute_quotas refused good quotas");
    NegativeEdgeSampler sampler(is_directed, all_nodes);
    node_id unwritten[2] = {kUnwritten, kUnwritten};
    bool thrown = false;
    try {
      sampler.sample_negative_edges_per_batch(
          std::span(nodes.sources).first(1), std::span(nodes.targets).first(1),
          timestamps[0], n, pct, unwritten, unwritten + 1);
    } catch (const std::invalid_argument &) {
      thrown = true;
    }
    check(thrown, "a batch accepted quotas compute_quotas refused");
    check(SamplerInternals::processed_nodes(sampler) == 0 &&
              unwritten[0] == kUnwritten && unwritten[1] == kUnwritten,
          "a refused batch left a trace");
    return 0;
  }

  const auto historical_slots = static_cast<std::size_t>(
      std::clamp<std::int64_t>(num_historical.value_or(0), 0, std::max(n, 0)));
  check_sources_run(is_directed, n, pct, parts, all_nodes, nodes, sources,
                    targets, timestamps, historical_slots, stop);

  const std::size_t slots = static_cast<std::size_t>(std::max(n, 0));
  // One buffer for the whole call, as the driver has, or one per batch.
  std::vector<node_id> call_sources(edges * slots + kGuard, kUnwritten);
  std::vector<node_id> call_targets(edges * slots + kGuard, kUnwritten);

  NegativeEdgeSampler sampler(is_directed, all_nodes);
  Model model{is_directed, Nodes(all_nodes.begin(), all_nodes.end()), {}, {}};
  std::vector<std::vector<node_index>> before(all_nodes.size());

  for (std::size_t first = 0; first < edges;) {
    std::size_t last = first + 1;
    while (last < edges && timestamps[last] == timestamps[first]) {
      ++last;
    }
    const std::size_t count = last - first;
    const std::span<const node_index> batch_sources =
        std::span(nodes.sources).subspan(first, count);
    const std::span<const node_index> batch_targets =
        std::span(nodes.targets).subspan(first, count);
    const Adjacency batch =
        model.links(std::span(sources).subspan(first, count),
                    std::span(targets).subspan(first, count));
    check_plans(sampler, model, batch, batch_sources, batch_targets);

    std::vector<node_id> own_sources(count * slots + 2 * kGuard, kUnwritten);
    std::vector<node_id> own_targets(count * slots + 2 * kGuard, kUnwritten);
    node_id *const out_sources = one_buffer
                                     ? call_sources.data() + first * slots
                                     : own_sources.data() + kGuard;
    node_id *const out_targets = one_buffer
                                     ? call_targets.data() + first * slots
                                     : own_targets.data() + kGuard;
    const auto untouched = [&](std::size_t from, std::size_t to) {
      const std::vector<node_id> &s = one_buffer ? call_sources : own_sources;
      const std::vector<node_id> &t = one_buffer ? call_targets : own_targets;
      for (std::size_t k = from; k < to; ++k) {
        if (s[k] != kUnwritten || t[k] != kUnwritten) {
          return false;
        }
      }
      return true;
    };

    if (n < 0) {
      bool thrown = false;
      try {
        sampler.sample_negative_edges_per_batch(
            batch_sources, batch_targets, timestamps[first], n, pct,
            out_sources, out_targets, &stop);
      } catch (const std::length_error &) {
        thrown = true;
      } catch (const tarnwick::Interrupted &) {
        return 0;
      }
      check(thrown, "a negative n did not throw std::length_error");
      check(SamplerInternals::processed_nodes(sampler) == 0,
            "a refused batch made nodes known");
      for (const NodeHistory &history : SamplerInternals::histories(sampler)) {
        check(history.size() == 0, "a refused batch changed the history");
      }
      check(untouched(0, one_buffer ? call_sources.size() : kGuard * 2),
            "a refused batch wrote to the output");
      return 0;
    }

    try {
      sampler.sample_negative_edges_per_batch(batch_sources, batch_targets,
                                              timestamps[first], n, pct,
                                              out_sources, out_targets, &stop);
    } catch (const tarnwick::Interrupted &) {
      return 0; // the driver drops the sampler and raises
    }
    if (one_buffer) {
      check(untouched(last * slots, call_sources.size()),
            "a batch wrote past its own rows");
    } else {
      check(untouched(0, kGuard) &&
                untouched(kGuard + count * slots, own_sources.size()),
            "a batch wrote outside its rows");
    }
    check_rows(model, batch, std::span(sources).subspan(first, count),
               out_sources, out_targets, slots, historical_slots, marker_is_id);

    model.absorb(batch);
    check_state(sampler, model, before);
    first = last;
  }
  return 0;
}
