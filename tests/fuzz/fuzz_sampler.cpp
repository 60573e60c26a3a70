// Coverage-guided fuzzing of the sampler core. The input bytes become a small
// temporal graph and the call's arguments; the batches run the way the driver
// runs them, and every output row is checked against a serial model of the
// candidate pools. Any disagreement aborts, so the fuzzer keeps the input.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "sampler/sampler_class.hpp"

namespace {

using tarnwick::NegativeEdgeSampler;
using tarnwick::node_id;
using tarnwick::timestamp_t;

using Adjacency = std::map<node_id, std::set<node_id>>;
using Nodes = std::set<node_id>;

// Few distinct values, so duplicates, self-loops and shared neighbours are
// common; the extremes catch sign and overflow slips.
constexpr auto kNodes =
    std::to_array<node_id>({std::numeric_limits<node_id>::min(),
                            std::numeric_limits<node_id>::min() + 1, -2, -1, 0,
                            1, 2, 3, 7, std::numeric_limits<node_id>::max() - 1,
                            std::numeric_limits<node_id>::max()});

constexpr auto kTimestamps =
    std::to_array<timestamp_t>({std::numeric_limits<timestamp_t>::min(), -7, 0,
                                1, 2, std::numeric_limits<timestamp_t>::max()});

constexpr auto kPercentages = std::to_array<double>(
    {0.0, -0.0, 0.5, 0.29, 1.0, 1.5, -0.5, 1e300, -1e300, 5e8, -5e8,
     std::numeric_limits<double>::denorm_min(),
     -std::numeric_limits<double>::denorm_min(),
     std::numeric_limits<double>::min() / 4, std::numeric_limits<double>::max(),
     std::numeric_limits<double>::quiet_NaN(),
     std::numeric_limits<double>::infinity(),
     -std::numeric_limits<double>::infinity()});

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

void check(bool condition, const char *what) {
  if (!condition) {
    fail(what);
  }
}

node_id pick_node(FuzzedDataProvider &in) {
  const auto index =
      in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNodes));
  return index < std::size(kNodes) ? kNodes[index]
                                   : in.ConsumeIntegral<node_id>();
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
  if (product < -2147483648.0 || product > 2147483647.0) {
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

// What the sampler must know between batches, kept in ordered containers.
struct Model {
  bool is_directed;
  Nodes all;
  Nodes known;
  Adjacency history;

  [[nodiscard]] static const Nodes &neighbours(const Adjacency &adjacency,
                                               node_id v) {
    static const Nodes empty;
    const auto found = adjacency.find(v);
    return found == adjacency.end() ? empty : found->second;
  }

  [[nodiscard]] Nodes random_pool(node_id source,
                                  const Adjacency &batch) const {
    const Nodes &past = neighbours(history, source);
    const Nodes &now = neighbours(batch, source);
    Nodes pool;
    for (const node_id v : known) {
      if (v != source && !past.contains(v) && !now.contains(v)) {
        pool.insert(v);
      }
    }
    if (pool.empty()) {
      for (const node_id v : all) {
        if (v != source && !now.contains(v)) {
          pool.insert(v);
        }
      }
    }
    return pool;
  }

  [[nodiscard]] Nodes historical_pool(node_id source,
                                      const Adjacency &batch) const {
    const Nodes &now = neighbours(batch, source);
    Nodes pool;
    for (const node_id v : neighbours(history, source)) {
      if (!now.contains(v)) {
        pool.insert(v);
      }
    }
    return pool.empty() ? random_pool(source, batch) : pool;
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
    check(pool.contains(target), "a target is outside its pool");
  }
}

// Every row of a batch against the model's pools.
void check_rows(const Model &model, const Adjacency &batch,
                const std::vector<node_id> &batch_sources,
                const std::vector<node_id> &neg_sources,
                const std::vector<node_id> &neg_targets, std::int32_t n,
                std::int64_t num_historical) {
  const auto slots = static_cast<std::size_t>(n);
  check(neg_sources.size() == batch_sources.size() * slots &&
            neg_targets.size() == batch_sources.size() * slots,
        "the output does not have B * n rows");
  // Historical draws fill the first slots, up to n; random ones the rest.
  const auto historical_slots =
      static_cast<std::size_t>(std::clamp<std::int64_t>(num_historical, 0, n));
  for (std::size_t i = 0; i < batch_sources.size(); ++i) {
    const node_id source = batch_sources[i];
    const Nodes historical = model.historical_pool(source, batch);
    const Nodes random = model.random_pool(source, batch);
    for (std::size_t k = 0; k < slots; ++k) {
      check(neg_sources[i * slots + k] == source,
            "a negative source is not its edge's source");
      check_slot(neg_targets[i * slots + k],
                 k < historical_slots ? historical : random);
    }
  }
}

void check_state(const NegativeEdgeSampler &sampler, const Model &model) {
  check(Nodes(sampler.known_nodes.begin(), sampler.known_nodes.end()) ==
            model.known,
        "known nodes differ from the model");
  Adjacency history;
  for (const auto &[key, targets] : sampler.historical_adjacency) {
    history[key].insert(targets.begin(), targets.end());
  }
  check(history == model.history, "history differs from the model");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool is_directed = in.ConsumeBool();
  const auto n = in.ConsumeIntegralInRange<std::int32_t>(-3, 40);
  const double pct = pick_percentage(in);
  const auto num_edges = in.ConsumeIntegralInRange<std::size_t>(1, 48);
  std::vector<node_id> sources;
  std::vector<node_id> targets;
  std::vector<timestamp_t> timestamps;
  for (std::size_t i = 0; i < num_edges && in.remaining_bytes() > 0; ++i) {
    sources.push_back(pick_node(in));
    targets.push_back(pick_node(in));
    timestamps.push_back(kTimestamps[in.ConsumeIntegralInRange<std::size_t>(
        0, std::size(kTimestamps) - 1)]);
  }
  if (sources.empty()) {
    return 0; // no batch runs, so nothing of the sampler is reached
  }

  // As the driver does: the quotas are checked once, before any batch.
  const std::optional<std::int64_t> model_historical =
      model_num_historical(n, pct);
  std::optional<tarnwick::Quotas> quotas;
  try {
    quotas = tarnwick::compute_quotas(n, pct);
  } catch (const std::invalid_argument &) {
    quotas.reset(); // refused: the model must refuse too
  }
  if (!quotas.has_value() || !model_historical.has_value()) {
    check(!model_historical.has_value(), "compute_quotas refused good quotas");
    check(!quotas.has_value(), "compute_quotas accepted a bad quota");
    return 0;
  }
  const std::int64_t num_historical = *model_historical;
  check(quotas->num_historical == num_historical &&
            quotas->num_random == n - num_historical,
        "compute_quotas gives other quotas than the model");

  std::unordered_set<node_id> unique_nodes(sources.begin(), sources.end());
  unique_nodes.insert(targets.begin(), targets.end());
  // std::map keeps the timestamps ascending and each batch in input order.
  std::map<timestamp_t, std::vector<std::pair<node_id, node_id>>> batches;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    batches[timestamps[i]].emplace_back(sources[i], targets[i]);
  }

  NegativeEdgeSampler sampler(is_directed, unique_nodes);
  Model model{.is_directed = is_directed,
              .all = Nodes(unique_nodes.begin(), unique_nodes.end()),
              .known = {},
              .history = {}};
  for (const auto &[timestamp, edges] : batches) {
    std::vector<node_id> batch_sources;
    std::vector<node_id> batch_targets;
    Adjacency batch;
    for (const auto &[source, target] : edges) {
      batch_sources.push_back(source);
      batch_targets.push_back(target);
      batch[source].insert(target);
      if (!is_directed) {
        batch[target].insert(source);
      }
    }

    if (n < 0) {
      bool thrown = false;
      try {
        sampler.sample_negative_edges_per_batch(batch_sources, batch_targets,
                                                timestamp, n, pct);
      } catch (const std::length_error &) {
        thrown = true;
      }
      check(thrown, "a negative n did not throw std::length_error");
      check(sampler.known_nodes.empty() && sampler.historical_adjacency.empty(),
            "a refused batch changed the history");
      return 0;
    }

    const auto [neg_sources, neg_targets] =
        sampler.sample_negative_edges_per_batch(batch_sources, batch_targets,
                                                timestamp, n, pct);
    check_rows(model, batch, batch_sources, neg_sources, neg_targets, n,
               num_historical);
    model.absorb(batch);
    check_state(sampler, model);
  }
  return 0;
}
