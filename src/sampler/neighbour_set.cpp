#include "sampler/neighbour_set.hpp"

#include <bit>

namespace tarnwick {

namespace {

// Up to this many neighbours a scan is as fast as a table.
constexpr std::size_t kNeighbourScan = 8;

} // namespace

void NeighbourSet::assign(std::span<const node_index> sorted) {
  sorted_ = sorted;
  table_.clear();
  if (sorted.size() <= kNeighbourScan) {
    return;
  }
  table_.assign(std::bit_ceil(2 * sorted.size()), NodeHistory::kEmptySlot);
  const std::size_t mask = table_.size() - 1;
  for (const node_index node : sorted) {
    std::size_t slot = NodeHistory::home_slot(node, table_.size());
    while (table_[slot] != NodeHistory::kEmptySlot) {
      slot = (slot + 1) & mask;
    }
    table_[slot] = node;
  }
}

} // namespace tarnwick
