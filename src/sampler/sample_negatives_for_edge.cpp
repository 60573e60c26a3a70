#include <algorithm>
#include <iostream>
#include <random>

#include "sampler/sampler_class.hpp"

namespace tarnwick {

namespace {

thread_local std::mt19937 thread_generator;
thread_local bool thread_generator_seeded = false;

void seed_thread_generator() {
  std::random_device device;
  thread_generator.seed(device());
  thread_generator_seeded = true;
}

// Lemire's multiply-and-reject: unbiased, and usually one generator output
// and no division per draw. Requires 1 <= m < 2^31.
std::uint32_t uniform_index(std::uint32_t m) {
  std::uint64_t product = std::uint64_t{thread_generator()} * m;
  auto low = static_cast<std::uint32_t>(product);
  if (low < m) {
    const std::uint32_t threshold = (0U - m) % m;
    while (low < threshold) {
      product = std::uint64_t{thread_generator()} * m;
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32U);
}

void warn_no_candidates(const char *kind, node_id source,
                        timestamp_t timestamp) {
  std::cout << "Could not found candidates for " << kind
            << " negatives. Source " << source << "Timestamp " << timestamp
            << '\n'
            << std::flush;
}

} // namespace

void sample_negatives_for_edge(const BatchContext &context, std::size_t i) {
  if (!thread_generator_seeded) {
    seed_thread_generator();
  }
  NegativeEdgeSampler &sampler = context.sampler;
  const node_id source = context.batch_sources[i];
  const auto n = static_cast<std::size_t>(
      std::max(context.num_negatives_per_positive, std::int32_t{0}));
  const std::size_t first_slot = i * n;
  for (std::size_t k = 0; k < n; ++k) {
    context.neg_sources[first_slot + k] = source;
  }

  // Draws go straight into the edge's slots, historical ones first. Draws
  // beyond the n slots would be discarded, so they are not made: a quota far
  // above n (a large percentage) must not cost time or memory. An empty list
  // draws nothing and its slots keep the zero fill.
  node_id *const targets = context.neg_targets.data() + first_slot;
  std::size_t filled = 0;
  const auto draw = [&](const std::vector<node_id> &candidates,
                        std::int32_t quota) {
    if (candidates.empty()) {
      return;
    }
    const std::size_t count =
        std::min(static_cast<std::size_t>(quota), n - filled);
    const auto size = static_cast<std::uint32_t>(candidates.size());
    for (std::size_t k = 0; k < count; ++k) {
      targets[filled++] = candidates[uniform_index(size)];
    }
  };

  if (context.num_historical > 0) {
    std::vector<node_id> historical_candidates;
    const auto history = sampler.historical_adjacency.find(source);
    if (history != sampler.historical_adjacency.end()) {
      // Every source of the batch has an entry here.
      const NodeSet &current = context.batch_adjacency.find(source)->second;
      for (const node_id candidate : history->second) {
        if (current.count(candidate) == 0) {
          historical_candidates.push_back(candidate);
        }
      }
    }
    if (historical_candidates.empty()) {
      historical_candidates =
          sampler.get_random_candidates(source, context.batch_adjacency);
    }
    if (historical_candidates.empty()) {
      warn_no_candidates("historical", source, context.timestamp);
    }
    draw(historical_candidates, context.num_historical);
  }

  if (context.num_random > 0) {
    const std::vector<node_id> random_candidates =
        sampler.get_random_candidates(source, context.batch_adjacency);
    if (random_candidates.empty()) {
      warn_no_candidates("random", source, context.timestamp);
    }
    draw(random_candidates, context.num_random);
  }
}

} // namespace tarnwick
