#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "types/types.hpp"

namespace tarnwick {

// The first pass of a counting sort of links by node. Returns the slot of
// `key` among the keys seen so far, in order of first appearance, and
// counts one more link for it. `slots` is a table by node that is never
// cleared between sorts: an entry counts only while its key agrees.
template <typename Count>
std::uint32_t count_key(node_index key, std::vector<std::uint32_t> &slots,
                        std::vector<node_index> &keys,
                        std::vector<Count> &counts) {
  std::uint32_t slot = slots[key];
  if (slot >= keys.size() || keys[slot] != key) {
    slot = static_cast<std::uint32_t>(keys.size());
    slots[key] = slot;
    keys.push_back(key);
    counts.push_back(0);
  }
  ++counts[slot];
  return slot;
}

// Turns the counts into offsets (each the sum of the counts before it) and
// appends the total.
template <typename Count> void counts_to_offsets(std::vector<Count> &counts) {
  Count total = 0;
  for (Count &count : counts) {
    total += std::exchange(count, total);
  }
  counts.push_back(total);
}

} // namespace tarnwick
