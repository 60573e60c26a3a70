#include "sampler/neighbour_set.hpp"

#include <bit>

namespace tarnwick {

void NeighbourSet::index(std::size_t num_nodes) {
  const std::span<const node_index> sorted = sorted_;
  // A table at most half full; a bitmap instead when it takes no more than
  // twice the table's words, since a bitmap test has no probe loop.
  const std::size_t slots = std::bit_ceil(2 * sorted.size());
  const std::size_t bitmap_words =
      (num_nodes + NodeHistory::kWordBits - 1) / NodeHistory::kWordBits;
  if (bitmap_words <= 2 * slots) {
    index_ = Index::bitmap;
    words_.assign(bitmap_words, 0);
    for (const node_index node : sorted) {
      words_[node / NodeHistory::kWordBits] |=
          node_index{1} << (node % NodeHistory::kWordBits);
    }
    return;
  }
  index_ = Index::table;
  words_.assign(slots, NodeHistory::kEmptySlot);
  const std::size_t mask = slots - 1;
  for (const node_index node : sorted) {
    std::size_t slot = NodeHistory::home_slot(node, slots);
    while (words_[slot] != NodeHistory::kEmptySlot) {
      slot = (slot + 1) & mask;
    }
    words_[slot] = node;
  }
}

} // namespace tarnwick
