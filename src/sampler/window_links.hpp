#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "types/types.hpp"

namespace tarnwick {

// One window's links grouped by node, in time order within each node: a
// source's own links, and in undirected mode a target's too. Two of them
// let the next window be grouped while the current one is walked.
struct WindowLinks {
  struct Entry {
    std::uint32_t
        link; // within the window; kTargetSide: the node is its target
    node_index neighbour;
  };
  static constexpr std::uint32_t kTargetSide = std::uint32_t{1} << 31U;

  std::vector<node_index> keys;       // in order of first appearance
  std::vector<std::uint32_t> offsets; // per key, then the total
  std::vector<Entry> entries;
  std::vector<std::uint32_t> batch; // per link: its batch within the window
  std::vector<std::size_t> rows;    // per link: its first output row

  std::span<const Entry> entries_of(std::size_t slot) const noexcept {
    return {entries.data() + offsets[slot], offsets[slot + 1] - offsets[slot]};
  }
  std::uint32_t batch_of(const Entry &entry) const noexcept {
    return batch[entry.link & ~kTargetSide];
  }
};

// Scratch for putting a window's heaviest nodes first.
struct HeavyFirst {
  std::vector<std::uint32_t> order;
  std::vector<node_index> keys;
  std::vector<std::uint32_t> counts;
};

} // namespace tarnwick
