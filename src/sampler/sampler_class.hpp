#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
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

// Writes one console line to the C standard output in a single call, so that
// lines from different threads never mix; flushes when asked. The text is
// built from pieces and decimal numbers.
class ConsoleLine {
public:
  ConsoleLine &operator<<(std::string_view text) noexcept;
  ConsoleLine &operator<<(std::int64_t number) noexcept;
  void write(bool flush) const noexcept;

private:
  char text_[192];
  std::size_t size_ = 0;
};

// The ids of a call's edges, remapped to dense node indices.
struct IndexedNodes {
  std::vector<node_id> ids; // index -> id
  std::vector<node_index> sources;
  std::vector<node_index> targets;
};

// Numbers the distinct ids in order of first appearance, edge by edge and
// source before target. With edges in timestamp order, the nodes of the
// batches processed so far are then exactly the indices 0 .. K-1, so a
// uniform known node is one uniform index and "known" one comparison.
IndexedNodes index_nodes(std::span<const node_id> sources,
                         std::span<const node_id> targets,
                         StopPoller *stop = nullptr);

// The nodes one node was linked to in processed batches, in the order they
// were first linked. Indexable, so a uniform draw is one index. Membership is
// a scan while the set is small, then an open-addressing probe, and for a
// hub a bitmap over all nodes, whichever is smaller. One allocation holds the
// items and the index.
class NodeHistory {
public:
  NodeHistory() = default;
  NodeHistory(NodeHistory &&) noexcept = default;
  NodeHistory &operator=(NodeHistory &&) noexcept = default;

  bool contains(node_index node) const noexcept {
    const node_index *items = data_.get();
    switch (index_) {
    case Index::scan:
      for (std::uint32_t k = 0; k < size_; ++k) {
        if (items[k] == node) {
          return true;
        }
      }
      return false;
    case Index::bitmap:
      return ((items[capacity_ + node / kWordBits] >> (node % kWordBits)) &
              1U) != 0;
    case Index::table:
      break;
    }
    const node_index *table = items + capacity_;
    const std::size_t mask = index_words_ - 1;
    for (std::size_t slot = home_slot(node, index_words_);;
         slot = (slot + 1) & mask) {
      if (table[slot] == node) {
        return true;
      }
      if (table[slot] == kEmptySlot) {
        return false;
      }
    }
  }
  // False when the node was already there. `num_nodes` is the size of the
  // node universe, which bounds the bitmap.
  bool insert(node_index node, std::size_t num_nodes);
  std::uint32_t size() const noexcept { return size_; }
  std::span<const node_index> items() const noexcept {
    return {data_.get(), size_};
  }
  // The membership bitmap, one bit per node index in 32-bit words; empty
  // unless the history is large enough to keep one.
  std::span<const node_index> bitmap() const noexcept {
    if (index_ != Index::bitmap) {
      return {};
    }
    return {data_.get() + capacity_, index_words_};
  }

  static constexpr node_index kEmptySlot = ~node_index{0};
  static constexpr unsigned kWordBits = 32;
  // Fibonacci hashing: the top bits of the product spread nearby indices.
  static std::size_t home_slot(node_index node, std::size_t slots) noexcept {
    const auto shift = static_cast<unsigned>(64 - std::countr_zero(slots));
    return static_cast<std::size_t>(
        (std::uint64_t{node} * 0x9E3779B97F4A7C15ULL) >> shift);
  }

private:
  enum class Index : std::uint8_t { scan, table, bitmap };
  void grow(std::size_t num_nodes);
  void index_insert(node_index node) noexcept;

  std::unique_ptr<node_index[]> data_;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t index_words_ = 0;
  Index index_ = Index::scan;
};

// A source's batch neighbours with O(1) membership: a scan of the sorted
// list while it is short, else a small open-addressing table built from it
// once per source and batch.
class NeighbourSet {
public:
  void assign(std::span<const node_index> sorted);
  bool contains(node_index node) const noexcept {
    if (table_.empty()) {
      return std::ranges::any_of(
          sorted_, [node](node_index member) { return member == node; });
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t slot = NodeHistory::home_slot(node, table_.size());;
         slot = (slot + 1) & mask) {
      if (table_[slot] == node) {
        return true;
      }
      if (table_[slot] == NodeHistory::kEmptySlot) {
        return false;
      }
    }
  }
  std::span<const node_index> items() const noexcept { return sorted_; }

private:
  std::span<const node_index> sorted_;
  std::vector<node_index> table_;
};

// One batch's links, grouped by node: for every source its targets, and in
// undirected mode also for every target its sources. Keys come in order of
// first appearance; each key's neighbours are sorted and distinct. The
// buffers are reused from batch to batch.
class BatchAdjacency {
public:
  void build(std::span<const node_index> sources,
             std::span<const node_index> targets, bool is_directed,
             std::size_t num_nodes, StopPoller *stop = nullptr);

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
  // Sorts each key's neighbours, drops repeats and closes the gaps.
  void dedupe_neighbours(StopPoller *stop);

  std::vector<node_index> keys_;
  std::vector<std::size_t> offsets_;
  std::vector<std::size_t> ends_;
  std::vector<node_index> neighbours_;
  std::vector<std::uint32_t> slots_;
};

// Where one quota's draws come from, decided once per source and batch from
// exact counts. A rejection kind draws from a larger list and rejects the
// excluded nodes; it is chosen only while at least half of that list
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
  NeighbourSet current; // the source's neighbours in this batch
  Pool random;
  Pool historical;         // empty: the historical quota uses `random`
  bool random_is_fallback; // each random-candidate request writes a line
};

class NegativeEdgeSampler {
public:
  // `all_nodes` lists every distinct id of the call; node index k is
  // all_nodes[k]. Batches must number their nodes as index_nodes does.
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
  void plan_source(node_index source,
                   std::span<const node_index> batch_neighbours,
                   bool with_historical, SourcePlan &plan) const;

  void update_state(const BatchAdjacency &batch_adjacency);

  // The fallback line that a random-candidate request for `source` writes
  // when no known node qualifies.
  void write_fallback_line(node_index source) const;

  // Whether a node was in a processed batch: batches come in timestamp
  // order and nodes are numbered by first appearance (index_nodes), so the
  // known nodes are exactly the indices below known_nodes.
  bool is_known(node_index node) const noexcept { return node < known_nodes; }

  bool is_directed;
  std::vector<node_id> all_nodes;
  node_index known_nodes = 0;
  std::vector<NodeHistory> historical_adjacency; // by node index

private:
  // Lists the random candidates: known ones, else (fallback) all nodes.
  void list_random_candidates(node_index source, const NeighbourSet &current,
                              bool fallback,
                              std::vector<node_index> &out) const;

  BatchAdjacency batch_;
  std::vector<SourcePlan> plans_;
  std::vector<std::size_t> edges_per_key_;
  std::vector<std::size_t> edge_order_;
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
