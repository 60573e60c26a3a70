#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sampler/node_slots.hpp"
#include "sampler/stop_poller.hpp"
#include "types/types.hpp"

namespace tarnwick {

// One batch's links, grouped by node: for every source its targets, and in
// undirected mode also for every target its sources. Keys come in order of
// first appearance; each key's neighbours are sorted and distinct. The
// buffers are reused from batch to batch. Its table by node is indexed by
// the nodes' slots in `node_slots`.
class BatchAdjacency {
public:
  void build(std::span<const node_index> sources,
             std::span<const node_index> targets, bool is_directed,
             const NodeSlots &node_slots, StopPoller *stop = nullptr);
  // With every node index its own slot, for `num_nodes` nodes.
  void build(std::span<const node_index> sources,
             std::span<const node_index> targets, bool is_directed,
             std::size_t num_nodes, StopPoller *stop = nullptr) {
    build(sources, targets, is_directed, NodeSlots(num_nodes), stop);
  }

  std::size_t key_count() const noexcept { return keys_.size(); }
  node_index key(std::size_t slot) const noexcept { return keys_[slot]; }
  // Position among the keys of the node in slot `local` of the NodeSlots
  // the batch was built with; valid only for a key of this batch.
  std::uint32_t slot_of(node_index local) const noexcept {
    return slots_[local];
  }
  std::span<const node_index> neighbours(std::size_t slot) const noexcept {
    return {neighbours_.data() + offsets_[slot],
            offsets_[slot + 1] - offsets_[slot]};
  }
  // The batch neighbours of any node; empty for a node not in the batch.
  // Only for a batch built with every node index its own slot.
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

} // namespace tarnwick
