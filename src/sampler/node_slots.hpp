#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <vector>

#include "sampler/node_history.hpp"
#include "types/types.hpp"

namespace tarnwick {

// Where a node's state lives in the sampler's tables by node (its history,
// its slot in a batch or a window). A whole graph's sampler keeps a row for
// every node: the slot is the node index itself, and no table is kept. A
// partition's sampler keeps rows only for the nodes its own links and
// histories name, numbered in order of first appearance, so that its memory
// follows its links and not the graph's node count; a drawn node is still
// a node index of the whole graph.
class NodeSlots {
public:
  // Every node index its own slot, for `count` nodes.
  explicit NodeSlots(std::size_t count) noexcept
      : count_(count), local_(false) {}
  // A local numbering, with no slot yet: number() gives them.
  NodeSlots() = default;

  bool local() const noexcept { return local_; }
  // The number of slots, so of rows a table by node needs.
  std::size_t size() const noexcept { return count_; }

  // The slot of a node. A local numbering requires the node to be numbered.
  node_index operator()(node_index node) const noexcept {
    if (!local_) {
      return node;
    }
    const std::size_t mask = table_.size() - 1;
    for (std::size_t at = NodeHistory::home_slot(node, table_.size());;
         at = (at + 1) & mask) {
      if (table_[at].node == node) {
        return table_[at].slot;
      }
    }
  }

  // Gives the nodes without a slot the next ones, in order. Only for a
  // local numbering.
  void number(std::span<const node_index> nodes) {
    for (const node_index node : nodes) {
      if (2 * (count_ + 1) > table_.size()) {
        grow();
      }
      const std::size_t mask = table_.size() - 1;
      std::size_t at = NodeHistory::home_slot(node, table_.size());
      while (table_[at].node != kNone && table_[at].node != node) {
        at = (at + 1) & mask;
      }
      if (table_[at].node == kNone) {
        table_[at] = {.node = node, .slot = static_cast<node_index>(count_)};
        ++count_;
      }
    }
  }

private:
  static constexpr node_index kNone = ~node_index{0};
  struct Entry {
    node_index node;
    node_index slot;
  };

  // Doubles the table (at most half full), keeping every slot.
  void grow() {
    if (count_ >= kNone / 2) {
      throw std::length_error("too many distinct nodes");
    }
    const std::size_t size =
        std::max<std::size_t>(64, std::bit_ceil(std::size_t{4} * (count_ + 1)));
    std::vector<Entry> table(size, {.node = kNone, .slot = 0});
    const std::size_t mask = size - 1;
    for (const Entry &entry : table_) {
      if (entry.node == kNone) {
        continue;
      }
      std::size_t at = NodeHistory::home_slot(entry.node, size);
      while (table[at].node != kNone) {
        at = (at + 1) & mask;
      }
      table[at] = entry;
    }
    table_.swap(table);
  }

  std::size_t count_ = 0;
  bool local_ = true;
  std::vector<Entry> table_; // open addressing by node
};

} // namespace tarnwick
