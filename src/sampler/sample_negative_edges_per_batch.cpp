#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <tbb/parallel_for.h>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

Quotas compute_quotas(std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage) {
  if (!std::isfinite(historical_negative_percentage)) {
    // The sign of a NaN (inf - inf gives a negative one) means nothing here.
    const char *value = std::isnan(historical_negative_percentage) ? "nan"
                        : historical_negative_percentage > 0       ? "inf"
                                                                   : "-inf";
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
  return {num_historical, static_cast<std::int32_t>(num_random)};
}

std::pair<std::vector<node_id>, std::vector<node_id>>
NegativeEdgeSampler::sample_negative_edges_per_batch(
    const std::vector<node_id> &batch_sources,
    const std::vector<node_id> &batch_targets, timestamp_t timestamp,
    std::int32_t num_negatives_per_positive,
    double historical_negative_percentage, StopPoller *stop) {
  const Quotas quotas = compute_quotas(num_negatives_per_positive,
                                       historical_negative_percentage);
  const std::size_t batch_size = batch_sources.size();

  AdjacencyMap batch_adjacency;
  const auto poll = [stop] {
    if (stop != nullptr) {
      stop->poll();
    }
  };

  tbb::parallel_for(std::size_t{0}, batch_size, [&](std::size_t i) {
    poll();
    const node_id source = batch_sources[i];
    const node_id target = batch_targets[i];
    batch_adjacency[source].insert(target);
    if (!is_directed) {
      batch_adjacency[target].insert(source);
    }
  });

  // A negative n wraps to a huge unsigned count, so the vector refuses it
  // with the standard length error before any negative is chosen.
  const auto slot_count = static_cast<std::size_t>(
      static_cast<std::uint64_t>(batch_size) *
      static_cast<std::uint64_t>(
          static_cast<std::int64_t>(num_negatives_per_positive)));
  std::vector<node_id> neg_sources(slot_count);
  std::vector<node_id> neg_targets(slot_count);

  const BatchContext context{*this,
                             batch_sources,
                             batch_adjacency,
                             timestamp,
                             quotas.num_historical,
                             quotas.num_random,
                             num_negatives_per_positive,
                             neg_sources,
                             neg_targets};
  tbb::parallel_for(std::size_t{0}, batch_size, [&](std::size_t i) {
    poll();
    sample_negatives_for_edge(context, i);
  });

  update_state(batch_adjacency);
  return {std::move(neg_sources), std::move(neg_targets)};
}

} // namespace tarnwick
