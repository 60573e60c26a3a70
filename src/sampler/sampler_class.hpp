#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <thread>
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

// The ids of a call's edges, remapped to dense node indices.
struct IndexedNodes {
  std::vector<node_id> ids; // index -> id, in order of first appearance
  std::vector<node_index> sources;
  std::vector<node_index> targets;
};

// Gives every distinct id of sources, then targets, the next free index.
IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets);

// The nodes one node was linked to in processed batches, in the order they
// were first linked. Indexable, so a uniform draw is one index; membership
// is a scan while the set is small and an open-addressing probe after that.
// One allocation holds both the items and the table.
class NodeHistory {
public:
  NodeHistory() = default;
  NodeHistory(NodeHistory &&) noexcept = default;
  NodeHistory &operator=(NodeHistory &&) noexcept = default;

  bool contains(node_index node) const noexcept;
  // False when the node was already there.
  bool insert(node_index node);
  std::uint32_t size() const noexcept { return size_; }
  std::span<const node_index> items() const noexcept {
    return {data_.get(), size_};
  }

private:
  void grow();
  void table_insert(node_index node) noexcept;

  std::unique_ptr<node_index[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// True when `node` is in `sorted`, an ascending list without repeats.
bool sorted_contains(std::span<const node_index> sorted,
                     node_index node) noexcept;

// One batch's links, grouped by node: for every source its targets, and in
// undirected mode also for every target its sources. Each key's neighbours
// are sorted and distinct. The buffers are reused from batch to batch.
class BatchAdjacency {
public:
  void build(std::span<const node_index> sources,
             std::span<const node_index> targets, bool is_directed,
             std::size_t num_nodes);

  std::size_t key_count() const noexcept { return keys_.size(); }
  node_index key(std::size_t slot) const noexcept { return keys_[slot]; }
  // Position of `node` among the keys; valid only for a key of this batch.
  std::uint32_t slot_of(node_index node) const noexcept { return slots_[node]; }
  std::span<const node_index> neighbours(std::size_t slot) const noexcept {
    return {neighbours_.data() + offsets_[slot],
            offsets_[slot + 1] - offsets_[slot]};
  }
  // The batch neighbours of any node; empty for a node not in the batch.
  std::span<const node_index> neighbours_of(node_index node) const noexcept;
  std::span<const node_index> all_neighbours() const noexcept {
    return neighbours_;
  }
  std::span<const node_index> keys() const noexcept { return keys_; }

private:
  std::vector<std::uint64_t> pairs_;
  std::vector<node_index> keys_;
  std::vector<std::size_t> offsets_;
  std::vector<node_index> neighbours_;
  std::vector<std::uint32_t> slots_;
};

// Where one quota's draws come from, decided once per source and batch from
// exact counts. A rejection kind draws from a larger list and rejects the
// excluded nodes; it is chosen only while at least a quarter of that list
// qualifies, so a draw costs O(1) expected tries. Otherwise the candidates
// are listed, which then costs O(the source's degree).
struct Pool {
  enum class Kind : std::uint8_t {
    empty,
    known_nodes, // known, not the source, not in its history or batch
    all_nodes,   // not the source, not in its batch
    history,     // in its history, not in its batch
    listed,
  };
  Kind kind = Kind::empty;
  std::uint32_t size = 0; // the exact number of candidates
  std::vector<node_index> listed;
};

// What every edge of one source draws from in the current batch.
struct SourcePlan {
  Pool random;
  Pool historical;         // empty: the historical quota uses `random`
  bool random_is_fallback; // each random-candidate request writes a line
};

class NegativeEdgeSampler {
public:
  // `all_nodes` lists every distinct id of the call; node index k is
  // all_nodes[k].
  NegativeEdgeSampler(bool is_directed, std::vector<node_id> all_nodes);

  NegativeEdgeSampler(const NegativeEdgeSampler &) = delete;
  NegativeEdgeSampler &operator=(const NegativeEdgeSampler &) = delete;

  // Samples one timestamp batch against the batches before it, then folds
  // the batch into the history. Writes B * n sources and targets (as ids)
  // to the two outputs, n per edge in edge order. A negative n throws
  // std::length_error before anything is drawn. With a poller, long batches
  // poll it and stop with Interrupted.
  void sample_negative_edges_per_batch(
      std::span<const node_index> batch_sources,
      std::span<const node_index> batch_targets, timestamp_t timestamp,
      std::int32_t num_negatives_per_positive,
      double historical_negative_percentage, node_id *neg_sources,
      node_id *neg_targets, StopPoller *stop = nullptr);

  // Every node fit to be a random negative of `source` in the batch, in no
  // particular order. Writes the fallback line when no known node
  // qualifies; never changes the sampler.
  std::vector<node_index>
  get_random_candidates(node_index source,
                        const BatchAdjacency &batch_adjacency) const;

  // The random and historical pools of `source`, by counting; lists only
  // what a rejection draw could not sample cheaply.
  void plan_source(node_index source, std::span<const node_index> current,
                   bool with_historical, SourcePlan &plan) const;

  void update_state(const BatchAdjacency &batch_adjacency);

  // The fallback line that a random-candidate request for `source` writes
  // when no known node qualifies.
  void write_fallback_line(node_index source) const;

  bool is_directed;
  std::vector<node_id> all_nodes;
  std::vector<std::uint8_t> is_known;  // by node index
  std::vector<node_index> known_nodes; // append-only, in no fixed order
  std::vector<NodeHistory> historical_adjacency; // by node index

private:
  // Lists the random candidates: known ones, else (fallback) all nodes.
  void list_random_candidates(node_index source,
                              std::span<const node_index> current,
                              bool fallback,
                              std::vector<node_index> &out) const;

  BatchAdjacency batch_;
  std::vector<SourcePlan> plans_;
  std::vector<std::uint8_t> is_batch_source_;
};

// Everything the per-edge operation reads and writes for one batch.
struct BatchContext {
  const NegativeEdgeSampler &sampler;
  std::span<const node_index> batch_sources;
  const BatchAdjacency &batch_adjacency;
  std::span<const SourcePlan> plans; // by key slot
  timestamp_t timestamp;
  std::int32_t num_historical;
  std::int32_t num_random;
  std::int32_t num_negatives_per_positive;
  node_id *neg_sources;
  node_id *neg_targets;
};

// Chooses the negatives of edge i and writes exactly its n output slots.
void sample_negatives_for_edge(const BatchContext &context, std::size_t i);

} // namespace tarnwick
