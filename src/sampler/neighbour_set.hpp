#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "sampler/node_history.hpp"
#include "types/types.hpp"

namespace tarnwick {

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

} // namespace tarnwick
