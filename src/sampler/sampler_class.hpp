#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace tarnwick {

// Per-edge quotas of one batch: the first num_historical negatives of an
// edge come from its history, the next num_random from random candidates.
struct Quotas {
  std::int32_t num_historical;
  std::int32_t num_random;
};

// n times the percentage, truncated toward zero, and the rest of n. Throws
// std::invalid_argument when the percentage is not finite or a quota would
// leave the 32-bit range, since the per-edge draws rely on the two adding up
// to n.
Quotas compute_quotas(std::int32_t num_negatives_per_positive,
                      double historical_negative_percentage);

// Thrown out of a batch when the caller's stop callback asks to stop.
struct Interrupted : std::exception {
  const char *what() const noexcept override { return "interrupted"; }
};

// Lets a long batch ask its caller, every few milliseconds of the calling
// thread's work, whether to stop. Only the thread that created the poller
// calls the callback, so the callback may use state tied to that thread.
class StopPoller {
public:
  explicit StopPoller(std::function<bool()> should_stop,
                      std::chrono::steady_clock::duration interval =
                          std::chrono::milliseconds(2));

  // Throws Interrupted when the callback asks to stop.
  void poll();

private:
  std::function<bool()> should_stop_;
  std::thread::id owner_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point next_;
};

class NegativeEdgeSampler {
public:
  NegativeEdgeSampler(bool is_directed,
                      const std::unordered_set<node_id> &node_universe);

  NegativeEdgeSampler(const NegativeEdgeSampler &) = delete;
  NegativeEdgeSampler &operator=(const NegativeEdgeSampler &) = delete;

  // Samples one timestamp batch against the batches before it, then folds
  // the batch into the history. Returns B * n sources and targets. With a
  // poller, the batch's loops poll it and stop with Interrupted.
  std::pair<std::vector<node_id>, std::vector<node_id>>
  sample_negative_edges_per_batch(const std::vector<node_id> &batch_sources,
                                  const std::vector<node_id> &batch_targets,
                                  timestamp_t timestamp,
                                  std::int32_t num_negatives_per_positive,
                                  double historical_negative_percentage,
                                  StopPoller *stop = nullptr);

  // Nodes fit to be random negatives of `source` in the current batch. May
  // print a fallback line; never changes the sampler.
  std::vector<node_id>
  get_random_candidates(node_id source, const AdjacencyMap &batch_adjacency);

  void update_state(const AdjacencyMap &batch_adjacency);

  bool is_directed;
  NodeSet all_nodes;
  NodeSet known_nodes;
  AdjacencyMap historical_adjacency;
};

// Everything the per-edge operation reads and writes for one batch.
struct BatchContext {
  NegativeEdgeSampler &sampler;
  const std::vector<node_id> &batch_sources;
  const AdjacencyMap &batch_adjacency;
  timestamp_t timestamp;
  std::int32_t num_historical;
  std::int32_t num_random;
  std::int32_t num_negatives_per_positive;
  std::vector<node_id> &neg_sources;
  std::vector<node_id> &neg_targets;
};

// Chooses the negatives of edge i and writes exactly its n output slots.
void sample_negatives_for_edge(const BatchContext &context, std::size_t i);

} // namespace tarnwick
