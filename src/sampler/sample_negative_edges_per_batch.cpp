#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <algorithm>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

Quotas compute_quotas(std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage) {
  if (!std::isfinite(historical_negative_percentage)) {
    // The sign of a NaN (inf - inf gives a negative one) means nothing here.
    const char *value = "nan";
    if (!std::isnan(historical_negative_percentage)) {
      value = historical_negative_percentage > 0 ? "inf" : "-inf";
    }
    throw std::invalid_argument(
        std::string("historical_negative_percentage must be a finite number, "
                    "got ") +
        value);
  }
  constexpr double lowest = std::numeric_limits<std::int32_t>::min();
  constexpr double highest = std::numeric_limits<std::int32_t>::max();
  const double product = static_cast<double>(num_negatives_per_positive) *
                         historical_negative_percentage;
  const double truncated = std::trunc(product);
  const auto out_of_range = [] {
    return std::invalid_argument(
        "historical_negative_percentage times num_negatives_per_positive "
        "gives a quota outside the 32-bit integer range");
  };
  if (truncated < lowest || truncated > highest) {
    throw out_of_range();
  }
  const auto num_historical = static_cast<std::int32_t>(truncated);
  const std::int64_t num_random =
      static_cast<std::int64_t>(num_negatives_per_positive) - num_historical;
  if (num_random < std::numeric_limits<std::int32_t>::min() ||
      num_random > std::numeric_limits<std::int32_t>::max()) {
    throw out_of_range();
  }
  return {.num_historical = num_historical,
          .num_random = static_cast<std::int32_t>(num_random)};
}

namespace {

// Below this many draws or links a batch runs on the calling thread alone:
// the machinery of a parallel loop would cost more than it saves.
constexpr std::size_t kParallelWork = 2048;
constexpr std::size_t kGrain = 16;

template <typename Body>
void for_each_index(std::size_t count, bool parallel, StopPoller *stop,
                    const Body &body) {
  if (!parallel) {
    for (std::size_t i = 0; i < count; ++i) {
      body(i);
    }
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, kGrain),
                    [&](const tbb::blocked_range<std::size_t> &range) {
                      for (std::size_t i = range.begin(); i != range.end();
                           ++i) {
                        if (stop != nullptr) {
                          stop->poll();
                        }
                        body(i);
                      }
                    });
}

} // namespace

void BatchAdjacency::build(std::span<const node_index> sources,
                           std::span<const node_index> targets,
                           bool is_directed, std::size_t num_nodes,
                           StopPoller *stop) {
  // A counting sort by key, linear in the batch: no comparison sort of
  // the links, and every pass can poll.
  const auto poll = [stop](std::size_t i) {
    if (stop != nullptr && (i & 0xFFFFU) == 0) {
      stop->poll();
    }
  };
  if (slots_.size() < num_nodes) {
    slots_.resize(num_nodes, ~std::uint32_t{0});
  }
  keys_.clear();
  offsets_.clear();
  // slots_ is never cleared: an entry counts only if its key agrees.
  const auto slot_for = [this](node_index key) {
    std::uint32_t slot = slots_[key];
    if (slot < keys_.size() && keys_[slot] == key) {
      return slot;
    }
    slot = static_cast<std::uint32_t>(keys_.size());
    slots_[key] = slot;
    keys_.push_back(key);
    offsets_.push_back(0);
    return slot;
  };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    poll(i);
    ++offsets_[slot_for(sources[i])];
    if (!is_directed) {
      ++offsets_[slot_for(targets[i])];
    }
  }
  std::size_t total = 0;
  for (std::size_t &offset : offsets_) {
    total += std::exchange(offset, total);
  }
  offsets_.push_back(total);

  neighbours_.resize(total);
  ends_.assign(offsets_.begin(), offsets_.end() - 1);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    poll(i);
    neighbours_[ends_[slots_[sources[i]]]++] = targets[i];
    if (!is_directed) {
      neighbours_[ends_[slots_[targets[i]]]++] = sources[i];
    }
  }

  dedupe_neighbours(stop);
}

void BatchAdjacency::dedupe_neighbours(StopPoller *stop) {
  // Repeated links leave one copy each.
  const std::size_t keys = keys_.size();
  const auto dedupe = [this](std::size_t slot) {
    node_index *first = neighbours_.data() + offsets_[slot];
    node_index *last = neighbours_.data() + ends_[slot];
    std::sort(first, last);
    ends_[slot] =
        static_cast<std::size_t>(std::unique(first, last) - neighbours_.data());
  };
  if (neighbours_.size() >= kParallelWork) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, keys, 64),
                      [&](const tbb::blocked_range<std::size_t> &range) {
                        if (stop != nullptr) {
                          stop->poll();
                        }
                        for (std::size_t slot = range.begin();
                             slot != range.end(); ++slot) {
                          dedupe(slot);
                        }
                      });
  } else {
    for (std::size_t slot = 0; slot < keys; ++slot) {
      dedupe(slot);
    }
  }
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < keys; ++slot) {
    const std::size_t first = offsets_[slot];
    const std::size_t count = ends_[slot] - first;
    offsets_[slot] = kept;
    if (first == kept) { // already in place; std::copy may not overlap so
      kept += count;
      continue;
    }
    std::copy(neighbours_.begin() + static_cast<std::ptrdiff_t>(first),
              neighbours_.begin() + static_cast<std::ptrdiff_t>(first + count),
              neighbours_.begin() + static_cast<std::ptrdiff_t>(kept));
    kept += count;
  }
  offsets_[keys] = kept;
  neighbours_.resize(kept);
}

std::span<const node_index>
BatchAdjacency::neighbours_of(node_index node) const noexcept {
  if (node >= slots_.size()) {
    return {};
  }
  const std::uint32_t slot = slots_[node];
  if (slot >= keys_.size() || keys_[slot] != node) {
    return {}; // left over from an earlier batch
  }
  return neighbours(slot);
}

void NegativeEdgeSampler::sample_negative_edges_per_batch(
    std::span<const node_index> batch_sources,
    std::span<const node_index> batch_targets, timestamp_t timestamp,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage, node_id *neg_sources,
    node_id *neg_targets, StopPoller *stop) {
  const Quotas quotas = compute_quotas(num_negatives_per_positive,
                                       historical_negative_percentage);
  const std::size_t batch_size = batch_sources.size();
  if (batch_size == 0) {
    return;
  }
  batch_.build(batch_sources, batch_targets, is_directed, all_nodes.size(),
               stop);

  if (num_negatives_per_positive < 0) {
    // The message a vector of B * n (wrapped to a huge count) gives.
    throw std::length_error("cannot create std::vector larger than max_size()");
  }
  const auto n = static_cast<std::size_t>(num_negatives_per_positive);

  if (n > 0) {
    const std::size_t keys = batch_.key_count();
    if (plans_.size() < keys) {
      plans_.resize(keys);
    }
    // Edges grouped by source (a counting sort by key slot), so that the
    // edges of a hub run one after another while its history is in cache.
    // A key with no edge of its own (undirected mode) needs no plan.
    edges_per_key_.assign(keys + 1, 0);
    for (const node_index source : batch_sources) {
      ++edges_per_key_[batch_.slot_of(source) + 1];
    }
    const bool with_historical = quotas.num_historical > 0;
    for_each_index(keys, batch_.all_neighbours().size() >= kParallelWork, stop,
                   [&](std::size_t slot) {
                     if (edges_per_key_[slot + 1] != 0) {
                       plan_source(batch_.key(slot), batch_.neighbours(slot),
                                   with_historical, plans_[slot]);
                     }
                   });
    for (std::size_t slot = 0; slot < keys; ++slot) {
      edges_per_key_[slot + 1] += edges_per_key_[slot];
    }
    edge_order_.resize(batch_size);
    for (std::size_t i = 0; i < batch_size; ++i) {
      edge_order_[edges_per_key_[batch_.slot_of(batch_sources[i])]++] = i;
    }

    const BatchContext context{.sampler = *this,
                               .batch_sources = batch_sources,
                               .batch_adjacency = batch_,
                               .plans = plans_,
                               .timestamp = timestamp,
                               .num_historical = quotas.num_historical,
                               .num_random = quotas.num_random,
                               .num_negatives_per_positive =
                                   num_negatives_per_positive,
                               .neg_sources = neg_sources,
                               .neg_targets = neg_targets};
    for_each_index(batch_size, batch_size * n >= kParallelWork, stop,
                   [&](std::size_t j) {
                     sample_negatives_for_edge(context, edge_order_[j]);
                   });
  }

  update_state(batch_);
}

} // namespace tarnwick
